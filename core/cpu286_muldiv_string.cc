// Multiply and divide (F6/F7 /4-/7, IMUL 69/6B) with the divide error, and the string
// instructions MOVS, CMPS, STOS, LODS, SCAS with the REP repetition shared by INS and OUTS:
// one element per step, IP moved back to the first prefix while elements remain.
#include <type_traits>

#include "core/cpu286.h"
#include "core/cpu286_inline_ops.h"
#include "core/cpu286_handlers.h"

namespace pellorn::core {

// --- Multiply and divide ---------------------------------------------------------------------
// MUL and IMUL set CF = OF = "the upper half carries information"; SF, ZF, AF, PF keep their
// values. DIV and IDIV change no flag at all.

void CPU286::Div8(uint8_t divisor) {
  if (divisor == 0) return detail::RaiseDivideError(*this);
  const unsigned q = AX / divisor;
  if (q > 0xFF) return detail::RaiseDivideError(*this);
  AX = static_cast<uint16_t>(((AX % divisor) << 8) | q);
}

void CPU286::Div16(uint16_t divisor) {
  if (divisor == 0) return detail::RaiseDivideError(*this);
  const uint32_t n = (static_cast<uint32_t>(DX) << 16) | AX;
  const uint32_t q = n / divisor;
  if (q > 0xFFFF) return detail::RaiseDivideError(*this);
  DX = static_cast<uint16_t>(n % divisor);
  AX = static_cast<uint16_t>(q);
}

// Quotients truncate toward zero and the remainder takes the dividend's sign. The 80286 accepts
// the most negative quotient (80h, 8000h), which the 8086 refused.
void CPU286::Idiv8(uint8_t divisor) {
  const int32_t d = static_cast<int8_t>(divisor);
  if (d == 0) return detail::RaiseDivideError(*this);
  const int32_t n = static_cast<int16_t>(AX);
  const int32_t q = n / d;
  if (q < -128 || q > 127) return detail::RaiseDivideError(*this);
  AX = static_cast<uint16_t>(((n % d) & 0xFF) << 8 | (q & 0xFF));
}

void CPU286::Idiv16(uint16_t divisor) {
  const int64_t d = static_cast<int16_t>(divisor);
  if (d == 0) return detail::RaiseDivideError(*this);
  const int64_t n = static_cast<int32_t>((static_cast<uint32_t>(DX) << 16) | AX);
  const int64_t q = n / d;
  if (q < -32768 || q > 32767) return detail::RaiseDivideError(*this);
  DX = static_cast<uint16_t>(n % d);
  AX = static_cast<uint16_t>(q);
}

namespace detail {

void RaiseDivideError(CPU286& cpu) {
  // CS:IP go back to the faulting instruction's first byte, so the handler can retry it.
  cpu.CS = cpu.state_.insn_cs;
  cpu.IP = cpu.state_.insn_ip;
  cpu.cs_base_ = cpu.cs_cache_.valid ? cpu.cs_cache_.base : static_cast<uint32_t>(cpu.CS) << 4;
  if (cpu.msw_ & 1) {
    cpu.RaiseProtectedFaultFromStep(0, 0, false, "DE", cpu.CS, cpu.IP, 0);
    return;
  }
  CPUState& s = cpu.state_;
  s.exception_count += 1;
  s.exception_vector = 0;
  s.exception_error_code = 0;
  s.exception_cs = cpu.CS;
  s.exception_ip = cpu.IP;
  s.exception_opcode = 0;
  s.exception_has_error_code = 0;
  s.exception_escalated = 0;
  s.exception_shutdown = 0;
  DeliverRealModeVector(cpu, 0, cpu.CS, cpu.IP);
  cpu.prefetch_penalty_ = 1;
  cpu.extra_cycles_ = 23;
}

void RaiseAamDivideError(CPU286& cpu, const CPU286::StepFrame& f) {
  cpu.CS = f.cs;
  cpu.IP = f.ip;
  cpu.cs_base_ = cpu.cs_cache_.valid ? cpu.cs_cache_.base : static_cast<uint32_t>(cpu.CS) << 4;
  if (cpu.msw_ & 1) {
    cpu.RaiseProtectedModeFaultStep(0, 0, false, "DE", f.cs, f.ip, 0xD4);
    return;
  }
  // AAM's own delivery keeps no exception record and charges only the step's last clock.
  DeliverRealModeVector(cpu, 0, f.cs, f.ip);
}

}  // namespace detail

namespace {

// Clocks [reg - 4][register, memory] for bytes (F6) and words (F7).
constexpr uint8_t kMulDivClocks[2][4][2] = {
    {{13, 16}, {13, 16}, {14, 17}, {17, 20}},
    {{21, 24}, {21, 24}, {22, 25}, {25, 28}},
};

using MulDiv8Fn = void (CPU286::*)(uint8_t);
using MulDiv16Fn = void (CPU286::*)(uint16_t);
constexpr MulDiv8Fn kMulDiv8[4] = {&CPU286::Mul8, &CPU286::Imul8, &CPU286::Div8, &CPU286::Idiv8};
constexpr MulDiv16Fn kMulDiv16[4] = {&CPU286::Mul16, &CPU286::Imul16, &CPU286::Div16, &CPU286::Idiv16};

}  // namespace

void CPU286::ExecMulDivStep(StepFrame& f, const ModRM& modrm) {
  const unsigned k = (modrm.reg - 4) & 3;
  const bool word = f.opcode & 1;
  if (word) {
    uint16_t v;
    if (!detail::ReadRm16(*this, modrm, f, v)) return;
    (this->*kMulDiv16[k])(v);
  } else {
    uint8_t v;
    if (!detail::ReadRm8(*this, modrm, f, v)) return;
    (this->*kMulDiv8[k])(v);
  }
  // Charged after a divide error as well: the error adds its delivery cost on top.
  detail::Charge(*this, kMulDivClocks[word][k][modrm.mod != 3]);
}

void CPU286::ExecImulImmediateStep(StepFrame& f) {
  ModRM m{};
  if (!detail::FetchModrm(*this, m, f)) return;
  // The operand is read (and its displacement fetched) before the immediate that follows it.
  uint16_t source;
  if (!detail::ReadRm16(*this, m, f, source)) return;
  uint16_t imm;
  if (f.opcode == 0x69) {
    if (!detail::FetchWord(*this, imm, f)) return;
  } else {
    uint8_t b;
    if (!detail::FetchByte(*this, b, f)) return;
    imm = static_cast<uint16_t>(static_cast<int8_t>(b));
  }
  const int32_t p = static_cast<int32_t>(static_cast<int16_t>(source)) * static_cast<int16_t>(imm);
  detail::Word(*this, m.reg) = static_cast<uint16_t>(p);
  CF = OF = p != static_cast<int16_t>(p);
  detail::Charge(*this, m.mod != 3 ? 24 : 21);
}

// --- String elements -------------------------------------------------------------------------

namespace {

// Flags of a - b at 8 or 16 bits (CMPS, SCAS); the difference itself is discarded.
inline void CompareFlags8(CPU286& cpu, uint8_t a, uint8_t b) {
  const unsigned r = (a - b) & 0x1FF;
  const uint8_t r8 = static_cast<uint8_t>(r);
  cpu.CF = (r >> 8) & 1;
  cpu.ZF = r8 == 0;
  cpu.SF = r8 >> 7;
  cpu.OF = (((a ^ b) & (a ^ r8)) >> 7) & 1;
  cpu.AF = ((a ^ b ^ r8) >> 4) & 1;
  cpu.PF = kParityTable[r8];
}
inline void CompareFlags16(CPU286& cpu, uint16_t a, uint16_t b) {
  const uint32_t r = (static_cast<uint32_t>(a) - b) & 0x1FFFF;
  const uint16_t r16 = static_cast<uint16_t>(r);
  cpu.CF = (r >> 16) & 1;
  cpu.ZF = r16 == 0;
  cpu.SF = r16 >> 15;
  cpu.OF = (((a ^ b) & (a ^ r16)) >> 15) & 1;
  cpu.AF = ((a ^ b ^ r16) >> 4) & 1;
  cpu.PF = kParityTable[r16 & 0xFF];
}

// The checked elements, one template per operation and width (W = 1 or 2 bytes), inlined into
// the REP handler and into the member functions. In protected mode every operand is tested
// (source first) before the first access, so a faulting element has changed nothing; real mode
// follows the 80286 (see RaiseStringWordWrap). Each answers false after a fault was delivered.
template <unsigned W>
using Unit = std::conditional_t<W == 1, uint8_t, uint16_t>;

template <unsigned W>
[[gnu::always_inline]] inline Unit<W> Load(const Bus& bus, uint32_t linear) {
  if constexpr (W == 1) return bus.Read8(linear);
  else return bus.Read16(linear);
}
template <unsigned W>
[[gnu::always_inline]] inline void Store(Bus& bus, uint32_t linear, Unit<W> v) {
  if constexpr (W == 1) bus.Write8(linear, v);
  else bus.Write16(linear, v);
}
template <unsigned W>
[[gnu::always_inline]] inline void CompareFlags(CPU286& c, Unit<W> a, Unit<W> b) {
  if constexpr (W == 1) CompareFlags8(c, a, b);
  else CompareFlags16(c, a, b);
}
constexpr unsigned StepOnWrap(unsigned W, unsigned pointers) { return W == 2 ? pointers : 0; }
// How an element uses ES:DI: MOVS and STOS store there, CMPS and SCAS only read.
constexpr access::Access kStore = access::Access::kWrite;
constexpr access::Access kLoad = access::Access::kRead;

template <unsigned W>
[[nodiscard, gnu::always_inline]] inline bool MovsElement(CPU286& c, int segment, uint16_t cs, uint16_t ip,
                                                         uint8_t op) {
  using namespace detail;
  uint32_t src, dst;
  if (!CheckedStringSource(c, segment, c.SI, W, StepOnWrap(W, kStepSi), cs, ip, op, src) ||
      !CheckedStringDest(c, c.DI, W, kStore, StepOnWrap(W, kStepSi | kStepDi), cs, ip, op, dst))
    return false;
  Store<W>(*c.bus_, dst + c.DI, Load<W>(*c.bus_, src + c.SI));
  const uint16_t d = StringDelta(c, W);
  c.SI = static_cast<uint16_t>(c.SI + d);
  c.DI = static_cast<uint16_t>(c.DI + d);
  return true;
}

template <unsigned W>
[[nodiscard, gnu::always_inline]] inline bool CmpsElement(CPU286& c, int segment, uint16_t cs, uint16_t ip,
                                                         uint8_t op) {
  using namespace detail;
  uint32_t src, dst;
  if (c.msw_ & 1) [[unlikely]] {
    if (!CheckedStringSource(c, segment, c.SI, W, 0, cs, ip, op, src) ||
        !CheckedStringDest(c, c.DI, W, kLoad, 0, cs, ip, op, dst))
      return false;
  } else {
    // In real mode the 80286 issues the ES:DI access of CMPS first.
    if (!CheckedStringDest(c, c.DI, W, kLoad, StepOnWrap(W, kStepDi), cs, ip, op, dst) ||
        !CheckedStringSource(c, segment, c.SI, W, StepOnWrap(W, kStepSi | kStepDi), cs, ip, op, src))
      return false;
  }
  const Unit<W> a = Load<W>(*c.bus_, src + c.SI);
  CompareFlags<W>(c, a, Load<W>(*c.bus_, dst + c.DI));
  const uint16_t d = StringDelta(c, W);
  c.SI = static_cast<uint16_t>(c.SI + d);
  c.DI = static_cast<uint16_t>(c.DI + d);
  return true;
}

template <unsigned W>
[[nodiscard, gnu::always_inline]] inline bool LodsElement(CPU286& c, int segment, uint16_t cs, uint16_t ip,
                                                         uint8_t op) {
  using namespace detail;
  uint32_t src;
  if (!CheckedStringSource(c, segment, c.SI, W, StepOnWrap(W, kStepSi), cs, ip, op, src)) return false;
  if constexpr (W == 1) SetAL(c, Load<1>(*c.bus_, src + c.SI));
  else c.AX = Load<2>(*c.bus_, src + c.SI);
  c.SI = static_cast<uint16_t>(c.SI + StringDelta(c, W));
  return true;
}

template <unsigned W>
[[nodiscard, gnu::always_inline]] inline bool StosElement(CPU286& c, uint16_t cs, uint16_t ip, uint8_t op) {
  using namespace detail;
  uint32_t dst;
  if (!CheckedStringDest(c, c.DI, W, kStore, StepOnWrap(W, kStepDi), cs, ip, op, dst)) return false;
  Store<W>(*c.bus_, dst + c.DI, static_cast<Unit<W>>(c.AX));
  c.DI = static_cast<uint16_t>(c.DI + StringDelta(c, W));
  return true;
}

template <unsigned W>
[[nodiscard, gnu::always_inline]] inline bool ScasElement(CPU286& c, uint16_t cs, uint16_t ip, uint8_t op) {
  using namespace detail;
  uint32_t dst;
  if (!CheckedStringDest(c, c.DI, W, kLoad, StepOnWrap(W, kStepDi), cs, ip, op, dst)) return false;
  CompareFlags<W>(c, static_cast<Unit<W>>(c.AX), Load<W>(*c.bus_, dst + c.DI));
  c.DI = static_cast<uint16_t>(c.DI + StringDelta(c, W));
  return true;
}

}  // namespace

bool CPU286::Movs8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return MovsElement<1>(*this, segment, cs, ip, opcode);
}
bool CPU286::Movs16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return MovsElement<2>(*this, segment, cs, ip, opcode);
}
bool CPU286::Cmps8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return CmpsElement<1>(*this, segment, cs, ip, opcode);
}
bool CPU286::Cmps16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return CmpsElement<2>(*this, segment, cs, ip, opcode);
}
bool CPU286::Lods8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return LodsElement<1>(*this, segment, cs, ip, opcode);
}
bool CPU286::Lods16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  return LodsElement<2>(*this, segment, cs, ip, opcode);
}
bool CPU286::Stos8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  return StosElement<1>(*this, cs, ip, opcode);
}
bool CPU286::Stos16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  return StosElement<2>(*this, cs, ip, opcode);
}
bool CPU286::Scas8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  return ScasElement<1>(*this, cs, ip, opcode);
}
bool CPU286::Scas16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  return ScasElement<2>(*this, cs, ip, opcode);
}

// Unchecked elements: real-mode addressing in every mode, no test, never a fault. A word at
// offset FFFFh takes its high byte from the segment base + 10000h.
void CPU286::Movs8(int segment) {
  bus_->Write8(detail::SegBase(es_cache_, ES) + DI, bus_->Read8(detail::SourceBase(*this, segment) + SI));
  const uint16_t d = detail::StringDelta(*this, 1);
  SI = static_cast<uint16_t>(SI + d);
  DI = static_cast<uint16_t>(DI + d);
}

void CPU286::Movs16(int segment) {
  bus_->Write16(detail::SegBase(es_cache_, ES) + DI, bus_->Read16(detail::SourceBase(*this, segment) + SI));
  const uint16_t d = detail::StringDelta(*this, 2);
  SI = static_cast<uint16_t>(SI + d);
  DI = static_cast<uint16_t>(DI + d);
}

void CPU286::Cmps8(int segment) {
  const uint8_t a = bus_->Read8(detail::SourceBase(*this, segment) + SI);
  CompareFlags8(*this, a, bus_->Read8(detail::SegBase(es_cache_, ES) + DI));
  const uint16_t d = detail::StringDelta(*this, 1);
  SI = static_cast<uint16_t>(SI + d);
  DI = static_cast<uint16_t>(DI + d);
}

void CPU286::Cmps16(int segment) {
  const uint16_t a = bus_->Read16(detail::SourceBase(*this, segment) + SI);
  CompareFlags16(*this, a, bus_->Read16(detail::SegBase(es_cache_, ES) + DI));
  const uint16_t d = detail::StringDelta(*this, 2);
  SI = static_cast<uint16_t>(SI + d);
  DI = static_cast<uint16_t>(DI + d);
}

void CPU286::Lods8(int segment) {
  detail::SetAL(*this, bus_->Read8(detail::SourceBase(*this, segment) + SI));
  SI = static_cast<uint16_t>(SI + detail::StringDelta(*this, 1));
}

void CPU286::Lods16(int segment) {
  AX = bus_->Read16(detail::SourceBase(*this, segment) + SI);
  SI = static_cast<uint16_t>(SI + detail::StringDelta(*this, 2));
}

void CPU286::Scas8() {
  CompareFlags8(*this, static_cast<uint8_t>(AX), bus_->Read8(detail::SegBase(es_cache_, ES) + DI));
  DI = static_cast<uint16_t>(DI + detail::StringDelta(*this, 1));
}

void CPU286::Scas16() {
  CompareFlags16(*this, AX, bus_->Read16(detail::SegBase(es_cache_, ES) + DI));
  DI = static_cast<uint16_t>(DI + detail::StringDelta(*this, 2));
}

// --- REP repetition --------------------------------------------------------------------------

namespace {

// Clocks of one step, the step's last clock included.
struct StringClocks {
  uint8_t plain;        // without a repeat prefix
  uint8_t rep_cx0;      // repeat prefix, CX = 0, not resumed (resumed: 1)
  uint8_t rep_first;    // repeat element, not resumed (pays the setup)
  uint8_t rep_resumed;  // repeat element, resumed
  uint8_t compares;     // CMPS, SCAS: REPE/REPNE also end on ZF
  uint8_t marks;        // sets the resume marker (REP LODS does not: its clocks never depend on it)
};

enum StringKind : uint8_t { kMovs, kCmps, kStos, kLods, kScas, kIns, kOuts };

constexpr StringClocks kStringClocks[7] = {
    {5, 4, 8, 4, 0, 1},   // MOVS
    {8, 5, 14, 9, 1, 1},  // CMPS
    {3, 4, 7, 3, 0, 1},   // STOS
    {5, 1, 4, 4, 0, 0},   // LODS
    {7, 5, 13, 8, 1, 1},  // SCAS
    {5, 4, 8, 4, 0, 1},   // INS
    {5, 4, 8, 4, 0, 1},   // OUTS
};

constexpr StringKind KindOf(uint8_t opcode) {
  switch (opcode & 0xFE) {
    case 0x6C: return kIns;
    case 0x6E: return kOuts;
    case 0xA4: return kMovs;
    case 0xA6: return kCmps;
    case 0xAA: return kStos;
    case 0xAC: return kLods;
    default: return kScas;
  }
}

// How far a real-mode REP element counts CX down before its accesses. The 80286 counts once
// before the element; when the element then faults on a word at offset FFFFh, a store to ES:DI
// has counted a second time and CMPSW's first access (ES:DI) none at all. Those elements always
// fault, so their count is known before the element runs.
unsigned RealModeRepCount(uint8_t op, uint16_t si, uint16_t di) {
  switch (op) {
    case 0xA5: return si != 0xFFFF && di == 0xFFFF ? 2 : 1;  // MOVSW: the source is read first
    case 0xAB:                                               // STOSW
    case 0x6D: return di == 0xFFFF ? 2 : 1;                  // INSW
    case 0xA7: return di == 0xFFFF ? 0 : 1;                  // CMPSW
    default: return 1;
  }
}

}  // namespace

void CPU286::ExecStringStep(StepFrame& f) {
  const uint8_t op = f.opcode;
  const StringKind kind = KindOf(op);
  // INS and OUTS test the I/O privilege first, even when a REP prefix finds CX = 0.
  if (kind >= kIns && f.pe && IOPL < f.cpl) {
    RaiseGeneralProtectionStep(0, f.cs, f.ip, op);
    return;
  }
  const StringClocks& clk = kStringClocks[kind];
  if (f.rep != 0 && CX == 0) {
    detail::Charge(*this, f.resumed ? 1 : clk.rep_cx0);
    return;
  }
  // Real mode: the 80286 counts CX down before the element, so an element that faults on a
  // word at offset FFFFh leaves CX decremented. Protected mode keeps CX until the element is done.
  const bool count_first = f.rep != 0 && !f.pe;
  if (count_first) CX = static_cast<uint16_t>(CX - RealModeRepCount(op, SI, DI));
  bool done;
  switch (op) {  // one element; a fault (delivered) ends the instruction here
    case 0xA4: done = MovsElement<1>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xA5: done = MovsElement<2>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xA6: done = CmpsElement<1>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xA7: done = CmpsElement<2>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xAA: done = StosElement<1>(*this, f.cs, f.ip, op); break;
    case 0xAB: done = StosElement<2>(*this, f.cs, f.ip, op); break;
    case 0xAC: done = LodsElement<1>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xAD: done = LodsElement<2>(*this, f.segment, f.cs, f.ip, op); break;
    case 0xAE: done = ScasElement<1>(*this, f.cs, f.ip, op); break;
    case 0xAF: done = ScasElement<2>(*this, f.cs, f.ip, op); break;
    case 0x6C: done = Ins8CheckedStep(f.cs, f.ip, op); break;
    case 0x6D: done = Ins16CheckedStep(f.cs, f.ip, op); break;
    case 0x6E: done = Outs8CheckedStep(f.segment, f.cs, f.ip, op); break;
    default: done = Outs16CheckedStep(f.segment, f.cs, f.ip, op); break;
  }
  if (!done) return;
  if (f.rep == 0) {
    detail::Charge(*this, clk.plain);
    return;
  }
  if (!count_first) CX = static_cast<uint16_t>(CX - 1);
  detail::Charge(*this, f.resumed ? clk.rep_resumed : clk.rep_first);
  // REPE (F3h) goes on while ZF = 1, REPNE (F2h) while ZF = 0; the others count CX alone.
  const bool more = CX != 0 && (!clk.compares || ZF == (f.rep == 1));
  if (!more) return;
  IP = f.ip;  // decode the whole instruction again in the next step
  if (clk.marks) rep_resume_ = {1, f.cs, f.ip, op, f.rep};
}

}  // namespace pellorn::core

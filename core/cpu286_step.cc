// CPU286::Step: interrupt acceptance, the prefix loop, the 256-way opcode dispatch with the
// integer, data-movement, stack, near-transfer and flag instructions, and the common exit with
// the single-step trap and the 80286 clock model.
//
// Speed. One step keeps its working set in locals (StepExec, never addressed, so it lives in
// registers): a host pointer to the instruction's code bytes when they are plain RAM, the A20
// mask and the plain-RAM bound read once from the bus, the offset into the instruction and the
// handler's clock charge. RAM accesses are served inline against that bound; everything else
// goes through the bus's own operations. Faults are delivered and then unwind to Step as
// StepDataAccessFaultAbort, so the normal path tests no status.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

namespace {

using access::Access;
using Abort = CPU286::StepDataAccessFaultAbort;

// Prefix bytes: 1-4 segment override ES/CS/SS/DS, 5 REP (F3h), 6 REPNE (F2h), 7 LOCK.
constexpr std::array<uint8_t, 256> kPrefixKind = [] {
  std::array<uint8_t, 256> t{};
  t[0x26] = 1;
  t[0x2E] = 2;
  t[0x36] = 3;
  t[0x3E] = 4;
  t[0xF3] = 5;
  t[0xF2] = 6;
  t[0xF0] = 7;
  return t;
}();

// Shape of each one-byte opcode for the length rule: bit 0 a ModRM byte follows, bits 4-7 the
// immediate bytes after the ModRM operand. F6/F7 /0 /1 and the 0Fh forms are special-cased.
constexpr std::array<uint8_t, 256> kOpcodeShape = [] {
  std::array<uint8_t, 256> t{};
  auto modrm = [&](unsigned op) { t[op] |= 1; };
  auto imm = [&](unsigned op, unsigned n) { t[op] = static_cast<uint8_t>(t[op] | n << 4); };
  for (unsigned op = 0; op < 0x40; op += 8) {
    for (unsigned k = 0; k < 4; ++k) modrm(op + k);
    imm(op + 4, 1);
    imm(op + 5, 2);
  }
  for (unsigned op : {0x62u, 0x63u, 0x69u, 0x6Bu, 0xC0u, 0xC1u, 0xC4u, 0xC5u, 0xC6u, 0xC7u, 0xD0u, 0xD1u, 0xD2u,
                      0xD3u, 0xF6u, 0xF7u, 0xFEu, 0xFFu})
    modrm(op);
  for (unsigned op = 0x80; op <= 0x8F; ++op) modrm(op);
  for (unsigned op = 0xD8; op <= 0xDF; ++op) modrm(op);
  for (unsigned op : {0x6Au, 0x6Bu, 0x80u, 0x82u, 0x83u, 0xA8u, 0xC0u, 0xC1u, 0xC6u, 0xCDu, 0xD4u, 0xD5u, 0xEBu})
    imm(op, 1);
  for (unsigned op = 0x70; op <= 0x7F; ++op) imm(op, 1);
  for (unsigned op = 0xB0; op <= 0xB7; ++op) imm(op, 1);
  for (unsigned op = 0xE0; op <= 0xE7; ++op) imm(op, 1);
  for (unsigned op : {0x68u, 0x69u, 0x81u, 0xA9u, 0xC2u, 0xC7u, 0xCAu, 0xE8u, 0xE9u}) imm(op, 2);
  for (unsigned op = 0xA0; op <= 0xA3; ++op) imm(op, 2);
  for (unsigned op = 0xB8; op <= 0xBF; ++op) imm(op, 2);
  imm(0xC8, 3);
  imm(0x9A, 4);
  imm(0xEA, 4);
  return t;
}();

// Code bytes one step may look at: an instruction that executes has at most 10 bytes, and the
// prefix loop stops at the 11th; the length decoder reads two more.
constexpr unsigned kCodeWindow = 16;

// Length of the instruction whose opcode is code[at - 1], after `prefixes` prefix bytes. Used
// only when enough prefixes are stacked that the 80286's 10-byte limit can be exceeded.
unsigned DecodedLength(const uint8_t* code, unsigned at, uint8_t op, unsigned prefixes) {
  if (kPrefixKind[op] != 0) return prefixes + 1;  // more prefixes than the loop consumed
  unsigned n = prefixes + 1;
  unsigned shape = kOpcodeShape[op];
  unsigned extra = 0;
  if (op == 0x0F) {
    const uint8_t op2 = code[at++];
    n += 1;
    shape = (op2 <= 0x03 || op2 == 0x20 || op2 == 0x22) ? 1 : (op2 >= 0x80 && op2 <= 0x8F) ? 0x20 : 0;
  }
  if (shape & 1) {
    const ModRM m = access::Decode(code[at]);
    n += 1 + access::DisplacementSize(m);
    if ((op == 0xF6 || op == 0xF7) && m.reg < 2) extra = op == 0xF6 ? 1 : 2;
  }
  return n + (shape >> 4) + extra;
}

// Word register n (encoding order AX CX DX BX SP BP SI DI) in the stored order AX BX CX DX SP
// BP SI DI: the index comes from a nibble table held in a constant, so no table is loaded.
[[gnu::always_inline]] inline uint16_t& R16(CPU286& c, unsigned n) {
  const unsigned index = (0x76541320u >> ((n & 7) * 4)) & 7;
  return *reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(&c.AX) + 2 * index);
}
// Byte register n: AL CL DL BL, then AH CH DH BH.
[[gnu::always_inline]] inline uint8_t& R8(CPU286& c, unsigned n) {
  const unsigned index = (0x1320u >> ((n & 3) * 4)) & 7;
  return *(reinterpret_cast<uint8_t*>(&c.AX) + 2 * index + ((n >> 2) & 1));
}

// Stores CF, PF, AF and ZF with one write: they are adjacent bytes of the CPU.
[[gnu::always_inline]] inline void StoreLowFlags(CPU286& c, uint32_t cf, uint32_t pf, uint32_t af, uint32_t zf) {
  const uint32_t packed = cf | pf << 8 | af << 16 | zf << 24;
  std::memcpy(&c.CF, &packed, 4);
}

// Jcc condition n (the opcode's low four bits).
[[gnu::always_inline]] inline bool Condition(const CPU286& c, unsigned n) {
  bool r;
  switch ((n >> 1) & 7) {
    case 0: r = c.OF; break;
    case 1: r = c.CF; break;
    case 2: r = c.ZF; break;
    case 3: r = c.CF | c.ZF; break;
    case 4: r = c.SF; break;
    case 5: r = c.PF; break;
    case 6: r = c.SF != c.OF; break;
    default: r = c.ZF | (c.SF != c.OF); break;
  }
  return r != static_cast<bool>(n & 1);
}

// The eight two-operand operations (0 ADD, 1 OR, 2 ADC, 3 SBB, 4 AND, 5 SUB, 6 XOR, 7 CMP) on
// w-bit values; sets all six arithmetic flags and returns the result.
template <int kOp, unsigned kBits>
[[gnu::always_inline]] inline uint32_t Alu(CPU286& c, uint32_t a, uint32_t b) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  constexpr unsigned kTop = kBits - 1;
  uint32_t r, cf, af, of;
  if constexpr (kOp == 0 || kOp == 2) {
    const uint32_t s = a + b + (kOp == 2 ? c.CF : 0u);  // b + carry is not truncated
    r = s & kMask;
    cf = (s >> kBits) & 1;
    af = ((a ^ b ^ r) >> 4) & 1;
    of = ((~(a ^ b) & (a ^ r)) >> kTop) & 1;
  } else if constexpr (kOp == 3 || kOp == 5 || kOp == 7) {
    const uint32_t s = a - b - (kOp == 3 ? c.CF : 0u);  // a borrow sets every bit from kBits up
    r = s & kMask;
    cf = (s >> kBits) & 1;
    af = ((a ^ b ^ r) >> 4) & 1;
    of = (((a ^ b) & (a ^ r)) >> kTop) & 1;
  } else {
    r = kOp == 1 ? (a | b) : kOp == 4 ? (a & b) : (a ^ b);
    cf = af = of = 0;
  }
  StoreLowFlags(c, cf, kParityTable[r & 0xFF], af, r == 0);
  c.SF = static_cast<uint8_t>((r >> kTop) & 1);
  c.OF = static_cast<uint8_t>(of);
  return r;
}

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t IncDec(CPU286& c, uint32_t a, bool dec) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  constexpr uint32_t kMsb = 1u << (kBits - 1);
  const uint32_t r = (dec ? a - 1 : a + 1) & kMask;
  StoreLowFlags(c, c.CF, kParityTable[r & 0xFF], ((a ^ r) >> 4) & 1, r == 0);  // CF unchanged
  c.SF = static_cast<uint8_t>((r >> (kBits - 1)) & 1);
  c.OF = dec ? a == kMsb : a == kMsb - 1;
  return r;
}

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t Neg(CPU286& c, uint32_t a) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  const uint32_t r = (0u - a) & kMask;
  StoreLowFlags(c, a != 0, kParityTable[r & 0xFF], ((a ^ r) >> 4) & 1, r == 0);
  c.SF = static_cast<uint8_t>((r >> (kBits - 1)) & 1);
  c.OF = a == (1u << (kBits - 1));
  return r;
}

// Interrupt acceptance and the halted state at the start of a step (rare: shadow, queued
// vector or HLT). Returns true when the step is over.
[[gnu::noinline]] bool AcceptInterruptOrIdle(CPU286& c, uint8_t entry_shadow) {
  if (entry_shadow != 0) {
    c.irq_shadow_ = static_cast<uint8_t>(entry_shadow - 1);
  } else if (c.IF && c.has_pending_vector_) {
    c.halted_ = 0;
    c.insn_length_ = 0;
    const uint8_t vector = c.pending_vectors_.front();
    c.pending_vectors_.pop_front();
    c.has_pending_vector_ = !c.pending_vectors_.empty();
    c.state_.cycle_count += c.HandleExternalInterrupt(vector);
    c.extra_cycles_ = 0;  // a fault raised by the delivery is paid by its fixed result
    return true;
  }
  if (c.halted_) {
    c.insn_length_ = 0;
    c.state_.cycle_count += 1;
    return true;
  }
  return false;
}

// Interrupt 1 after an instruction that began with TF set. The vector-table path serves real
// mode and a protected-mode IDT too small to hold entry 1; it has no checks and adds no clocks.
[[gnu::noinline, gnu::cold]] void DeliverSingleStepTrap(CPU286& c) {
  if ((c.msw_ & 1) == 0 || c.idtr_.limit < 15) {
    access::DeliverThroughVectorTable(c, 1, c.CS, c.IP);
    return;
  }
  // Protected mode through IDT entry 1 is delivered by the protected-mode layer; without it no
  // trap is taken, which is the outcome the 80286 gives for every refused check.
}

// Where a fault is reported: the instruction's start and how many bytes it had fetched.
struct FaultSite {
  uint16_t cs, ip;
  uint8_t opcode;
  uint16_t length;
};

[[gnu::noinline, gnu::cold, noreturn]] void ThrowCodeLimitFault(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.RaiseProtectedFaultFromStep(13, 0, true, "GP", s.cs, s.ip, s.opcode);
  throw Abort{};
}
[[gnu::noinline, gnu::cold, noreturn]] void ThrowInvalidOpcode(CPU286& c, FaultSite s, uint8_t op2) {
  c.insn_length_ = s.length;
  c.RaiseInvalidOpcodeStep(s.opcode, op2, s.cs, s.ip, s.opcode);
  throw Abort{};
}
[[gnu::noinline, gnu::cold, noreturn]] void ThrowGeneralProtection(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.RaiseGeneralProtectionStep(0, s.cs, s.ip, s.opcode);
  throw Abort{};
}
[[gnu::noinline, gnu::cold, noreturn]] void ThrowStackFault(CPU286& c, FaultSite s, uint16_t offset) {
  c.insn_length_ = s.length;
  access::StackWordFault(c, offset, s.cs, s.ip, s.opcode);
  throw Abort{};  // not reached: StackWordFault throws
}
[[gnu::noinline, gnu::cold]] void CheckDataAccessCold(CPU286& c, FaultSite s, int segment, uint16_t offset,
                                                     unsigned size, Access kind) {
  c.insn_length_ = s.length;
  access::CheckDataAccessSlow(c, segment, offset, size, kind, s.cs, s.ip, s.opcode);
}
// A segment load that returned false has delivered its fault (or, in protected mode without
// the descriptor layer, refused the load); the instruction ends with CS:IP at its start.
[[gnu::noinline, gnu::cold, noreturn]] void ThrowLoadRefused(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.IP = s.ip;
  throw Abort{};
}

// Fills `buf` with the code bytes at cs_base + ip, ip + 1, ... through the bus, IP wrapping at
// 16 bits: the path for code that is not plain RAM or that runs into the end of the segment.
[[gnu::noinline]] void FetchCodeWindowSlow(const CPU286& c, uint32_t cs_base, uint16_t ip, uint8_t* buf) {
  for (unsigned i = 0; i < kCodeWindow; ++i) buf[i] = c.bus_->Read8(cs_base + static_cast<uint16_t>(ip + i));
}

// The working set of one instruction. Only ever used by value inside Step (its members are
// always inlined), so the compiler keeps it in registers.
struct StepExec {
  CPU286& c;
  const uint8_t* pc;   // code bytes from the instruction's first byte (first prefix)
  uint8_t* ram;        // PhysicalMemory::data_
  uint32_t mask;       // A20 mask
  uint32_t ram_limit;  // masked addresses below this are installed RAM outside every region
  uint16_t cs, start_ip;
  uint16_t k = 0;          // code bytes consumed so far
  uint16_t uncounted = 0;  // displacement bytes the clock model does not count (LES, LDS, C6/C7)
  uint32_t clk = 0;        // the handler's charge: the form's clocks less the exit's final one
  int8_t segment = -1;
  uint8_t rep = 0;
  uint8_t opcode = 0;
  bool pe;
  uint8_t cpl;

  [[gnu::always_inline]] uint16_t Ip() const { return static_cast<uint16_t>(start_ip + k); }
  [[gnu::always_inline]] uint16_t Length() const { return static_cast<uint16_t>(k - uncounted); }
  [[gnu::always_inline]] FaultSite Site() const { return {cs, start_ip, opcode, Length()}; }

  [[gnu::always_inline]] void InvalidOpcode(uint8_t op2 = 0xFF) { ThrowInvalidOpcode(c, Site(), op2); }
  [[gnu::always_inline]] void GeneralProtection() { ThrowGeneralProtection(c, Site()); }

  // --- code stream ---
  [[gnu::always_inline]] uint8_t Fetch8() {
    if (pe && Ip() > c.cs_cache_.limit) [[unlikely]] ThrowCodeLimitFault(c, Site());
    return pc[k++];
  }
  [[gnu::always_inline]] uint16_t Fetch16() {
    if (pe && static_cast<uint32_t>(Ip()) + 1 > c.cs_cache_.limit) [[unlikely]] ThrowCodeLimitFault(c, Site());
    uint16_t v;
    std::memcpy(&v, pc + k, 2);
    k = static_cast<uint16_t>(k + 2);
    return v;
  }
  [[gnu::always_inline]] ModRM FetchModrm() {
    const ModRM m = access::Decode(Fetch8());
    if (pe) [[unlikely]] {
      // The displacement is read without a limit test, so its last byte is checked now.
      const unsigned n = access::DisplacementSize(m);
      if (n != 0 && static_cast<uint32_t>(Ip()) + n - 1 > c.cs_cache_.limit) ThrowCodeLimitFault(c, Site());
    }
    return m;
  }
  [[gnu::always_inline]] uint16_t Displacement(const ModRM& m) {
    if (m.mod == 1) return static_cast<uint16_t>(static_cast<int8_t>(pc[k++]));
    if (m.mod == 2 || m.rm == 6) {  // mod 0 rm 6 is the direct address
      uint16_t d;
      std::memcpy(&d, pc + k, 2);
      k = static_cast<uint16_t>(k + 2);
      return d;
    }
    return 0;
  }
  // Consumes the displacement of a form that is refused once decoded.
  [[gnu::always_inline]] void SkipDisplacement(const ModRM& m) {
    k = static_cast<uint16_t>(k + access::DisplacementSize(m));
  }

  // --- memory: RAM inline, everything else through the bus ---
  [[gnu::always_inline]] uint8_t Rd8(uint32_t linear) {
    const uint32_t a = linear & mask;
    if (a < ram_limit) [[likely]] return ram[a];
    return c.bus_->Read8(linear);
  }
  [[gnu::always_inline]] uint16_t Rd16(uint32_t linear) {
    const uint32_t a = linear & mask;
    if (a + 1 < ram_limit) [[likely]] {
      uint16_t v;
      std::memcpy(&v, ram + a, 2);
      return v;
    }
    return c.bus_->Read16(linear);
  }
  [[gnu::always_inline]] void Wr8(uint32_t linear, uint8_t v) {
    const uint32_t a = linear & mask;
    if (a < ram_limit) [[likely]] {
      ram[a] = v;
      return;
    }
    c.bus_->Write8(linear, v);
  }
  [[gnu::always_inline]] void Wr16(uint32_t linear, uint16_t v) {
    const uint32_t a = linear & mask;
    if (a + 1 < ram_limit) [[likely]] {
      std::memcpy(ram + a, &v, 2);
      return;
    }
    c.bus_->Write16(linear, v);
  }

  // --- data operands ---
  [[gnu::always_inline]] void Check(int seg, uint16_t offset, unsigned size, Access kind) {
    if (pe || (size == 2 && offset == 0xFFFF)) [[unlikely]]
      CheckDataAccessCold(c, Site(), seg, offset, size, kind);
  }
  // Linear address of the ModRM memory operand (mod != 3) after the checks for `size` bytes.
  [[gnu::always_inline]] uint32_t Mem(const ModRM& m, unsigned size, Access kind) {
    const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
    const int seg = access::OperandSegment(segment, m);
    Check(seg, off, size, kind);
    return access::SegmentBase(c, seg) + off;
  }
  // Address of a direct-offset or XLAT operand: the override, else DS.
  [[gnu::always_inline]] uint32_t Direct(uint16_t off, unsigned size, Access kind) {
    const int seg = segment >= 0 ? segment : 3;
    Check(seg, off, size, kind);
    return access::SegmentBase(c, seg) + off;
  }

  // --- stack ---
  [[gnu::always_inline]] void Push(uint16_t v) {
    const uint16_t n = static_cast<uint16_t>(c.SP - 2);
    if (!access::StackWordOk(c, pe, n)) [[unlikely]] ThrowStackFault(c, Site(), n);
    Wr16(access::StackBase(c) + n, v);
    c.SP = n;
  }
  [[gnu::always_inline]] uint16_t Pop() {
    const uint16_t sp = c.SP;
    if (!access::StackWordOk(c, pe, sp)) [[unlikely]] ThrowStackFault(c, Site(), sp);
    const uint16_t v = Rd16(access::StackBase(c) + sp);
    c.SP = static_cast<uint16_t>(sp + 2);
    return v;
  }
  // The stack word at `offset`, tested but not popped.
  [[gnu::always_inline]] uint16_t Peek(uint16_t offset) {
    if (!access::StackWordOk(c, pe, offset)) [[unlikely]] ThrowStackFault(c, Site(), offset);
    return Rd16(access::StackBase(c) + offset);
  }

  // --- segment registers (0 ES, 1 CS, 2 SS, 3 DS) ---
  [[gnu::always_inline]] void LoadData(uint16_t sel, uint16_t& reg, CPU286::SegDescCache& cache, const char* tag) {
    if (!pe) {
      cache = {static_cast<uint32_t>(sel) << 4, 0xFFFF, 0x93, 1};
    } else if (!c.LoadDataSegCacheForSelectorStep(sel, cache, tag, cs, start_ip, opcode)) {
      ThrowLoadRefused(c, Site());
    }
    reg = sel;
  }
  [[gnu::always_inline]] void LoadStack(uint16_t sel, const char* tag) {
    if (!pe) {
      c.ss_cache_ = {static_cast<uint32_t>(sel) << 4, 0xFFFF, 0x93, 1};
    } else if (!c.LoadStackSegCacheForSelectorStep(sel, c.ss_cache_, tag, cs, start_ip, opcode)) {
      ThrowLoadRefused(c, Site());
    }
    c.SS = sel;
    c.irq_shadow_ = 1;  // no interrupt between the SS load and the next instruction (the SP load)
  }
  [[gnu::always_inline]] uint16_t SegReg(unsigned n) {
    switch (n & 3) {
      case 0: return c.ES;
      case 1: return c.CS;
      case 2: return c.SS;
      default: return c.DS;
    }
  }

  // Hands the instruction to a group handler that works on the CPU's own fields: IP, the
  // length fetched so far and the frame go to the CPU first.
  [[gnu::always_inline]] void Handoff(CPU286::StepFrame& f) {
    c.IP = Ip();
    c.insn_length_ = Length();
    c.ea_memo_.valid = 0;
    f.cs = cs;
    f.ip = start_ip;
    f.opcode = opcode;
    f.segment = segment;
    f.rep = rep;
    f.pe = pe;
    f.cpl = cpl;
  }

  // ---------------------------------------------------------------- arithmetic and logic
  // op r/m, reg (00h + 8 op, 01h + 8 op)
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] void AluRmReg() {
    const ModRM m = FetchModrm();
    if (m.mod == 3) {
      if constexpr (kBits == 8) {
        const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, R8(c, m.rm), R8(c, m.reg)));
        if (kOp != 7) R8(c, m.rm) = r;
      } else {
        const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, R16(c, m.rm), R16(c, m.reg)));
        if (kOp != 7) R16(c, m.rm) = r;
      }
      clk += 1;
      return;
    }
    const uint32_t a = Mem(m, kBits / 8, kOp == 7 ? Access::kRead : Access::kReadWrite);
    if constexpr (kBits == 8) {
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, Rd8(a), R8(c, m.reg)));
      if (kOp != 7) Wr8(a, r);
    } else {
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, Rd16(a), R16(c, m.reg)));
      if (kOp != 7) Wr16(a, r);
    }
    clk += 6;
  }
  // op reg, r/m (02h + 8 op, 03h + 8 op)
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] void AluRegRm() {
    const ModRM m = FetchModrm();
    uint32_t b;
    if (m.mod == 3) {
      b = kBits == 8 ? R8(c, m.rm) : R16(c, m.rm);
      clk += 1;
    } else {
      const uint32_t a = Mem(m, kBits / 8, Access::kRead);
      b = kBits == 8 ? Rd8(a) : Rd16(a);
      clk += kOp == 7 ? 5 : 6;
    }
    if constexpr (kBits == 8) {
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, R8(c, m.reg), b));
      if (kOp != 7) R8(c, m.reg) = r;
    } else {
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, R16(c, m.reg), b));
      if (kOp != 7) R16(c, m.reg) = r;
    }
  }
  // op AL, imm8 / op AX, imm16
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] void AluAccImm() {
    if constexpr (kBits == 8) {
      const uint8_t imm = Fetch8();
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, c.AX & 0xFF, imm));
      if (kOp != 7) c.AX = static_cast<uint16_t>((c.AX & 0xFF00) | r);
    } else {
      const uint16_t imm = Fetch16();
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, c.AX, imm));
      if (kOp != 7) c.AX = r;
    }
    clk += 2;
  }
  // 80h-83h: the r/m operand is read before the immediate is fetched, CMP included.
  template <int kOp, unsigned kBits, bool kImm8>
  [[gnu::always_inline]] void AluRmImmOp(const ModRM& m) {
    if (m.mod == 3) {
      if constexpr (kBits == 8) {
        const uint8_t imm = Fetch8();
        const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, R8(c, m.rm), imm));
        if (kOp != 7) R8(c, m.rm) = r;
      } else {
        const uint16_t imm = kImm8 ? static_cast<uint16_t>(static_cast<int8_t>(Fetch8())) : Fetch16();
        const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, R16(c, m.rm), imm));
        if (kOp != 7) R16(c, m.rm) = r;
      }
      clk += 2;
      return;
    }
    const uint32_t a = Mem(m, kBits / 8, kOp == 7 ? Access::kRead : Access::kReadWrite);
    if constexpr (kBits == 8) {
      const uint8_t v = Rd8(a);
      const uint8_t imm = Fetch8();
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, v, imm));
      if (kOp != 7) Wr8(a, r);
    } else {
      const uint16_t v = Rd16(a);
      const uint16_t imm = kImm8 ? static_cast<uint16_t>(static_cast<int8_t>(Fetch8())) : Fetch16();
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, v, imm));
      if (kOp != 7) Wr16(a, r);
    }
    clk += kOp == 7 ? 5 : 6;
  }
  template <unsigned kBits, bool kImm8>
  [[gnu::always_inline]] void AluRmImm() {
    const ModRM m = FetchModrm();
    switch (m.reg) {
      case 0: return AluRmImmOp<0, kBits, kImm8>(m);
      case 1: return AluRmImmOp<1, kBits, kImm8>(m);
      case 2: return AluRmImmOp<2, kBits, kImm8>(m);
      case 3: return AluRmImmOp<3, kBits, kImm8>(m);
      case 4: return AluRmImmOp<4, kBits, kImm8>(m);
      case 5: return AluRmImmOp<5, kBits, kImm8>(m);
      case 6: return AluRmImmOp<6, kBits, kImm8>(m);
      default: return AluRmImmOp<7, kBits, kImm8>(m);
    }
  }
  template <unsigned kBits>
  [[gnu::always_inline]] void TestRmReg() {
    const ModRM m = FetchModrm();
    uint32_t a;
    if (m.mod == 3) {
      a = kBits == 8 ? R8(c, m.rm) : R16(c, m.rm);
      clk += 1;
    } else {
      const uint32_t at = Mem(m, kBits / 8, Access::kRead);
      a = kBits == 8 ? Rd8(at) : Rd16(at);
      clk += 5;
    }
    Alu<4, kBits>(c, a, kBits == 8 ? R8(c, m.reg) : R16(c, m.reg));
  }
  // F6h / F7h: /0 /1 TEST imm, /2 NOT, /3 NEG, /4-/7 multiply and divide (handed off). Returns
  // true when the handler of its own ran.
  template <unsigned kBits>
  [[gnu::always_inline]] bool Group3(CPU286::StepFrame& f) {
    const ModRM m = FetchModrm();
    if (m.reg >= 4) {
      Handoff(f);
      c.ExecMulDivStep(f, m);
      return true;
    }
    constexpr uint32_t kMask = (1u << kBits) - 1;
    uint32_t at = 0;
    uint32_t v;
    if (m.mod == 3) {
      v = kBits == 8 ? R8(c, m.rm) : R16(c, m.rm);
    } else {
      at = Mem(m, kBits / 8, m.reg < 2 ? Access::kRead : Access::kReadWrite);
      v = kBits == 8 ? Rd8(at) : Rd16(at);
    }
    if (m.reg < 2) {
      const uint32_t imm = kBits == 8 ? Fetch8() : Fetch16();
      Alu<4, kBits>(c, v, imm);
      clk += m.mod == 3 ? 2 : 5;
      return false;
    }
    const uint32_t r = m.reg == 2 ? (~v & kMask) : Neg<kBits>(c, v);
    clk += m.mod == 3 ? 1 : 6;
    if (m.mod == 3) {
      if constexpr (kBits == 8) R8(c, m.rm) = static_cast<uint8_t>(r);
      else R16(c, m.rm) = static_cast<uint16_t>(r);
    } else if constexpr (kBits == 8) {
      Wr8(at, static_cast<uint8_t>(r));
    } else {
      Wr16(at, static_cast<uint16_t>(r));
    }
    return false;
  }
  // FEh: /0 INC, /1 DEC r/m8; the other forms are invalid on the 80286.
  [[gnu::always_inline]] void Group4() {
    const ModRM m = FetchModrm();
    if (m.reg >= 2) {
      SkipDisplacement(m);
      InvalidOpcode();
    }
    if (m.mod == 3) {
      R8(c, m.rm) = static_cast<uint8_t>(IncDec<8>(c, R8(c, m.rm), m.reg == 1));
      clk += 1;
      return;
    }
    const uint32_t a = Mem(m, 1, Access::kReadWrite);
    Wr8(a, static_cast<uint8_t>(IncDec<8>(c, Rd8(a), m.reg == 1)));
    clk += 6;
  }
  // FFh: /0 INC, /1 DEC, /2 CALL near, /3 CALL far, /4 JMP near, /5 JMP far, /6 /7 PUSH.
  // Returns true when the far forms' handler ran.
  [[gnu::always_inline]] bool Group5(CPU286::StepFrame& f) {
    const ModRM m = FetchModrm();
    switch (m.reg) {
      case 0:
      case 1: {
        if (m.mod == 3) {
          R16(c, m.rm) = static_cast<uint16_t>(IncDec<16>(c, R16(c, m.rm), m.reg == 1));
          clk += 1;
          return false;
        }
        const uint32_t a = Mem(m, 2, Access::kReadWrite);
        Wr16(a, static_cast<uint16_t>(IncDec<16>(c, Rd16(a), m.reg == 1)));
        clk += 6;
        return false;
      }
      case 2:
      case 4: {
        uint16_t target;
        if (m.mod == 3) {
          target = R16(c, m.rm);
          clk += 6;
        } else {
          target = Rd16(Mem(m, 2, Access::kRead));
          clk += 10;
        }
        if (m.reg == 2) Push(Ip());
        JumpTo(target);
        c.prefetch_penalty_ = 1;
        return false;
      }
      case 3:
      case 5:
        if (m.mod == 3) InvalidOpcode();  // a far pointer cannot live in a register
        Handoff(f);
        c.ExecFarIndirectStep(f, m);
        return true;
      default: {
        const uint16_t v = m.mod == 3 ? R16(c, m.rm) : Rd16(Mem(m, 2, Access::kRead));
        Push(v);
        clk += 4;
        return false;
      }
    }
  }

  // ---------------------------------------------------------------- data movement
  template <unsigned kBits>
  [[gnu::always_inline]] void MovRmReg() {
    const ModRM m = FetchModrm();
    if (m.mod == 3) {
      if constexpr (kBits == 8) R8(c, m.rm) = R8(c, m.reg);
      else R16(c, m.rm) = R16(c, m.reg);
      clk += 1;
      return;
    }
    const uint32_t a = Mem(m, kBits / 8, Access::kWrite);
    if constexpr (kBits == 8) Wr8(a, R8(c, m.reg));
    else Wr16(a, R16(c, m.reg));
    clk += 2;
  }
  template <unsigned kBits>
  [[gnu::always_inline]] void MovRegRm() {
    const ModRM m = FetchModrm();
    if (m.mod == 3) {
      if constexpr (kBits == 8) R8(c, m.reg) = R8(c, m.rm);
      else R16(c, m.reg) = R16(c, m.rm);
      clk += 1;
      return;
    }
    const uint32_t a = Mem(m, kBits / 8, Access::kRead);
    if constexpr (kBits == 8) R8(c, m.reg) = Rd8(a);
    else R16(c, m.reg) = Rd16(a);
    clk += 4;
  }
  template <unsigned kBits>
  [[gnu::always_inline]] void XchgRmReg() {
    const ModRM m = FetchModrm();
    if (m.mod == 3) {
      if constexpr (kBits == 8) std::swap(R8(c, m.rm), R8(c, m.reg));
      else std::swap(R16(c, m.rm), R16(c, m.reg));
      clk += 2;
      return;
    }
    const uint32_t a = Mem(m, kBits / 8, Access::kReadWrite);  // formed before the register changes
    if constexpr (kBits == 8) {
      const uint8_t old = R8(c, m.reg);
      R8(c, m.reg) = Rd8(a);
      Wr8(a, old);
    } else {
      const uint16_t old = R16(c, m.reg);
      R16(c, m.reg) = Rd16(a);
      Wr16(a, old);
    }
    clk += 4;
  }
  // 8Ch: MOV r/m16, Sreg. reg 4-7 name no segment register on the 80286.
  [[gnu::always_inline]] void MovRmSreg() {
    const ModRM m = FetchModrm();
    if (m.reg >= 4) {
      SkipDisplacement(m);
      InvalidOpcode();
    }
    const uint16_t v = SegReg(m.reg);
    if (m.mod == 3) {
      R16(c, m.rm) = v;
      clk += 1;
      return;
    }
    Wr16(Mem(m, 2, Access::kWrite), v);
    clk += 2;
  }
  // 8Eh: MOV Sreg, r/m16. CS (reg 1) and reg 4-7 are invalid.
  [[gnu::always_inline]] void MovSregRm() {
    const ModRM m = FetchModrm();
    if (m.reg == 1 || m.reg >= 4) {
      SkipDisplacement(m);
      InvalidOpcode();
    }
    uint16_t v;
    if (m.mod == 3) {
      v = R16(c, m.rm);
      clk += pe ? 16 : 1;
    } else {
      v = Rd16(Mem(m, 2, Access::kRead));
      clk += pe ? 18 : 4;
    }
    switch (m.reg) {
      case 0: LoadData(v, c.ES, c.es_cache_, "ES"); break;
      case 2: LoadStack(v, "SS"); break;
      default: LoadData(v, c.DS, c.ds_cache_, "DS"); break;
    }
  }
  [[gnu::always_inline]] void Lea() {
    const ModRM m = FetchModrm();
    if (m.mod == 3) InvalidOpcode();
    uint16_t disp = 0;
    if (m.mod == 1) disp = static_cast<uint16_t>(static_cast<int8_t>(Fetch8()));
    else if (m.mod == 2 || m.rm == 6) disp = Fetch16();
    R16(c, m.reg) = static_cast<uint16_t>(access::BaseIndexSum(c, m) + disp);
    clk += 2;
  }
  // C4h LES, C5h LDS: offset word, then selector word at offset + 2 within the segment.
  [[gnu::always_inline]] void LoadFarPointer(bool ds) {
    const ModRM m = FetchModrm();
    if (m.mod == 3) InvalidOpcode();
    const uint16_t before = k;
    const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
    uncounted = static_cast<uint16_t>(k - before);
    const int seg = access::OperandSegment(segment, m);
    const uint16_t off2 = static_cast<uint16_t>(off + 2);
    Check(seg, off, 2, Access::kRead);
    Check(seg, off2, 2, Access::kRead);
    const uint32_t base = access::SegmentBase(c, seg);
    const uint16_t value = Rd16(base + off);
    const uint16_t sel = Rd16(base + off2);
    if (ds)
      LoadData(sel, c.DS, c.ds_cache_, "LDS");
    else
      LoadData(sel, c.ES, c.es_cache_, "LES");
    R16(c, m.reg) = value;
    clk += pe ? 20 : 6;
  }
  // C6h / C7h: MOV r/m, imm. reg 1-7 are invalid on the 80286.
  template <unsigned kBits>
  [[gnu::always_inline]] void MovRmImm() {
    const ModRM m = FetchModrm();
    if (m.reg != 0) {
      SkipDisplacement(m);
      InvalidOpcode();
    }
    if (m.mod == 3) {
      if constexpr (kBits == 8) R8(c, m.rm) = Fetch8();
      else R16(c, m.rm) = Fetch16();
      clk += 1;
      return;
    }
    const uint16_t before = k;
    const uint32_t a = Mem(m, kBits / 8, Access::kWrite);
    uncounted = static_cast<uint16_t>(k - before);
    if constexpr (kBits == 8) Wr8(a, Fetch8());
    else Wr16(a, Fetch16());
    clk += 2;
  }

  // ---------------------------------------------------------------- stack
  [[gnu::always_inline]] void PopSreg(unsigned n) {
    const uint16_t v = Peek(c.SP);
    switch (n) {
      case 0: LoadData(v, c.ES, c.es_cache_, "POP ES"); break;
      case 2: LoadStack(v, "POP SS"); break;
      default: LoadData(v, c.DS, c.ds_cache_, "POP DS"); break;
    }
    c.SP = static_cast<uint16_t>(c.SP + 2);
    clk += pe ? 19 : 4;
  }
  [[gnu::always_inline]] void Pusha() {
    const uint16_t t = c.SP;
    Push(c.AX);
    Push(c.CX);
    Push(c.DX);
    Push(c.BX);
    Push(t);
    Push(c.BP);
    Push(c.SI);
    Push(c.DI);
    clk += 16;
  }
  [[gnu::always_inline]] void Popa() {
    c.DI = Pop();
    c.SI = Pop();
    c.BP = Pop();
    c.SP = static_cast<uint16_t>(c.SP + 2);  // the saved SP is skipped
    c.BX = Pop();
    c.DX = Pop();
    c.CX = Pop();
    c.AX = Pop();
    clk += 18;
  }
  [[gnu::always_inline]] void PopRm() {
    const ModRM m = FetchModrm();
    if (m.reg != 0) {
      SkipDisplacement(m);
      InvalidOpcode();
    }
    const uint16_t v = Pop();
    if (m.mod == 3) {
      R16(c, m.rm) = v;
    } else {
      Wr16(Mem(m, 2, Access::kWrite), v);  // SP stays raised when this write faults
    }
    clk += 4;
  }
  // Returns true when the preflight refused the frame (its fault ends the step).
  [[gnu::always_inline]] bool Enter() {
    const uint16_t size = Fetch16();
    const uint8_t level = Fetch8() & 0x1F;
    c.insn_length_ = Length();
    if (!c.PreflightEnterStackStep(size, level, cs, start_ip, opcode)) return true;
    const uint32_t base = access::StackBase(c);
    c.SP = static_cast<uint16_t>(c.SP - 2);
    Wr16(base + c.SP, c.BP);
    const uint16_t t = c.SP;
    for (unsigned i = 1; i < level; ++i) {
      c.BP = static_cast<uint16_t>(c.BP - 2);
      const uint16_t w = Rd16(base + c.BP);
      c.SP = static_cast<uint16_t>(c.SP - 2);
      Wr16(base + c.SP, w);
    }
    if (level >= 1) {
      c.SP = static_cast<uint16_t>(c.SP - 2);
      Wr16(base + c.SP, t);
    }
    c.SP = static_cast<uint16_t>(c.SP - size);
    c.BP = t;
    clk += level == 0 ? 10 : level == 1 ? 14 : 4u * level + 11;
    return false;
  }
  [[gnu::always_inline]] void Leave() {
    const uint16_t v = Peek(c.BP);  // SP = BP happens only once the word is readable
    c.SP = static_cast<uint16_t>(c.BP + 2);
    c.BP = v;
    clk += 4;
  }

  // ---------------------------------------------------------------- transfers
  // Continues at `target` in the current code segment: the offset is rebased so that Ip() is
  // the target, and `uncounted` absorbs the difference so that Length() stays the bytes fetched.
  [[gnu::always_inline]] void JumpTo(uint16_t target) {
    const uint16_t length = Length();
    k = static_cast<uint16_t>(target - start_ip);
    uncounted = static_cast<uint16_t>(k - length);
  }

  // ---------------------------------------------------------------- flags
  [[gnu::always_inline]] void Popf() {
    const uint16_t v = Pop();
    StoreLowFlags(c, v & 1, (v >> 2) & 1, (v >> 4) & 1, (v >> 6) & 1);
    c.SF = (v >> 7) & 1;
    c.TF = (v >> 8) & 1;
    c.DF = (v >> 10) & 1;
    c.OF = (v >> 11) & 1;
    if (!pe) {
      c.IF = (v >> 9) & 1;  // IOPL and NT cannot change in real mode
    } else {
      const uint8_t now_cpl = c.CurrentCpl();
      if (c.IOPL >= now_cpl) c.IF = (v >> 9) & 1;
      if (now_cpl == 0) c.IOPL = (v >> 12) & 3;
      c.NT = (v >> 14) & 1;
    }
    clk += 4;
  }
  [[gnu::always_inline]] void Sahf() {
    const uint32_t ah = c.AX >> 8;
    StoreLowFlags(c, ah & 1, (ah >> 2) & 1, (ah >> 4) & 1, (ah >> 6) & 1);
    c.SF = (ah >> 7) & 1;
    clk += 1;
  }
  [[gnu::always_inline]] void Lahf() {
    const uint8_t ah = static_cast<uint8_t>(c.SF << 7 | c.ZF << 6 | c.AF << 4 | c.PF << 2 | 2 | c.CF);
    c.AX = static_cast<uint16_t>((c.AX & 0x00FF) | ah << 8);
    clk += 1;
  }

  // ---------------------------------------------------------------- two-byte opcodes
  // Returns true when LOADALL's handler ran.
  [[gnu::always_inline]] bool TwoByte(CPU286::StepFrame& f) {
    const uint8_t op2 = Fetch8();
    if (op2 >= 0x80 && op2 <= 0x8F) {
      // Jcc rel16: one clock whether taken or not, no prefetch flag.
      const uint16_t d = Fetch16();
      if (Condition(c, op2 & 15)) JumpTo(static_cast<uint16_t>(Ip() + d));
      return false;
    }
    switch (op2) {
      case 0x01:
        SystemGroup01();
        return false;
      case 0x05:
        Handoff(f);
        c.ExecLoadallStep(f);
        return true;
      case 0x06:
        if (pe && cpl != 0) GeneralProtection();
        c.msw_ &= static_cast<uint16_t>(~8u);
        return false;
      case 0x20:
      case 0x22: {
        const uint8_t b = Fetch8();
        if (b != 0xC0) InvalidOpcode(op2);
        if (op2 == 0x20) c.AX = c.msw_;
        else LoadMsw(c.AX);
        return false;
      }
      default:
        // 0F 00 (SLDT ... VERW), LAR and LSL exist only in protected mode; their protected-mode
        // forms come with the descriptor-table layer.
        InvalidOpcode(op2);
        return false;
    }
  }
  [[gnu::always_inline]] void LoadMsw(uint16_t v) {
    // Bits 1-3 (MP, EM, TS) are loaded; PE can be set but never cleared; 4-15 stay.
    c.msw_ = static_cast<uint16_t>((c.msw_ & 0xFFF0) | (c.msw_ & 1) | (v & 0x0F));
  }
  // 0F 01: SGDT, SIDT, LGDT, LIDT, SMSW, LMSW.
  [[gnu::always_inline]] void SystemGroup01() {
    const ModRM m = FetchModrm();
    switch (m.reg) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (m.mod == 3) return;  // no register form: nothing happens
        if (m.reg >= 2 && pe && cpl != 0) GeneralProtection();
        CPU286::DescTableReg& t = (m.reg & 1) ? c.idtr_ : c.gdtr_;
        const uint16_t before = k;
        const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
        uncounted = static_cast<uint16_t>(k - before);
        const uint32_t base = access::SegmentBase(c, access::OperandSegment(segment, m));
        if (m.reg < 2) {
          const uint8_t image[6] = {static_cast<uint8_t>(t.limit), static_cast<uint8_t>(t.limit >> 8),
                                    static_cast<uint8_t>(t.base), static_cast<uint8_t>(t.base >> 8),
                                    static_cast<uint8_t>(t.base >> 16), 0xFF};
          for (unsigned i = 0; i < 6; ++i) c.bus_->Write8(base + static_cast<uint16_t>(off + i), image[i]);
        } else {
          uint8_t image[5];
          for (unsigned i = 0; i < 5; ++i) image[i] = c.bus_->Read8(base + static_cast<uint16_t>(off + i));
          t.limit = static_cast<uint16_t>(image[0] | image[1] << 8);
          t.base = static_cast<uint32_t>(image[2]) | static_cast<uint32_t>(image[3]) << 8 |
                   static_cast<uint32_t>(image[4]) << 16;
        }
        return;
      }
      case 4:
        if (m.mod == 3) R16(c, m.rm) = c.msw_;
        else Wr16(Mem(m, 2, Access::kWrite), c.msw_);
        return;
      case 6: {
        if (pe && cpl != 0) GeneralProtection();
        const uint16_t v = m.mod == 3 ? R16(c, m.rm) : Rd16(Mem(m, 2, Access::kRead));
        LoadMsw(v);
        return;
      }
      default:
        return;  // /5 and /7 do nothing
    }
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPU286, PF) == offsetof(CPU286, CF) + 1 && offsetof(CPU286, AF) == offsetof(CPU286, CF) + 2 &&
                  offsetof(CPU286, ZF) == offsetof(CPU286, CF) + 3,
              "StoreLowFlags writes CF, PF, AF and ZF as one word");
static_assert(offsetof(CPU286, halted_) == offsetof(CPU286, irq_shadow_) + 1, "the step's entry test reads both");
static_assert(offsetof(CPU286, BX) == offsetof(CPU286, AX) + 2 && offsetof(CPU286, DI) == offsetof(CPU286, AX) + 14,
              "word registers are indexed from AX");
#pragma GCC diagnostic pop

}  // namespace

void CPU286::Step() {
  if (bus_ == nullptr) [[unlikely]] PanicCpu286StepNullBus();
  uint16_t shadow_and_halt;  // irq_shadow_ and halted_, adjacent bytes
  std::memcpy(&shadow_and_halt, &irq_shadow_, 2);
  if ((shadow_and_halt | static_cast<uint16_t>(has_pending_vector_)) != 0) [[unlikely]] {
    if (AcceptInterruptOrIdle(*this, irq_shadow_)) return;
  }
  const uint8_t entry_shadow = static_cast<uint8_t>(shadow_and_halt);
  const uint8_t entry_tf = TF;
  const uint8_t entry_prefetch = prefetch_penalty_;
  if (entry_prefetch) prefetch_penalty_ = 0;

  // The bus's view of plain RAM for this step: masked addresses below ram_limit are installed
  // RAM outside every memory-mapped region (the regions are bounded below by mmio_low_).
  const Bus& bus = *bus_;
  const uint32_t mask = bus.address_mask_;
  uint64_t limit = bus.memory_->size_;
  if (bus.mmio_low_ < limit) limit = bus.mmio_low_;
  if (static_cast<uint64_t>(mask) + 1 < limit) limit = static_cast<uint64_t>(mask) + 1;

  const bool pe = msw_ & 1;
  StepExec x{*this, nullptr, PhysicalMemory::data_, mask, static_cast<uint32_t>(limit), CS, IP, 0, 0, 0, -1, 0, 0,
             pe, static_cast<uint8_t>(pe ? CurrentCpl() : 0)};
  uint8_t window[kCodeWindow];
  {
    const uint32_t a = (cs_base_ + x.start_ip) & mask;
    if (x.start_ip <= 0x10000 - kCodeWindow && a + kCodeWindow <= x.ram_limit) [[likely]] {
      x.pc = x.ram + a;
    } else {
      FetchCodeWindowSlow(*this, cs_base_, x.start_ip, window);
      x.pc = window;
    }
  }

  uint8_t op = x.pc[0];
  x.k = 1;
  bool limit_fault = pe && x.start_ip > cs_cache_.limit;
  unsigned prefixes = 0;
  while (kPrefixKind[op] != 0) [[unlikely]] {
    const uint8_t kind = kPrefixKind[op];
    if (kind <= 4) x.segment = static_cast<int8_t>(kind - 1);
    else if (kind == 5) x.rep = 1;
    else if (kind == 6) x.rep = 2;
    if (++prefixes > 10) break;  // already past the 10-byte limit; stop reading
    if (pe && x.Ip() > cs_cache_.limit) limit_fault = true;
    op = x.pc[x.k++];
  }
  x.opcode = op;
  bool resumed = false;
  if (rep_resume_.active) [[unlikely]] {
    resumed = rep_resume_.cs == x.cs && rep_resume_.ip == x.start_ip && rep_resume_.opcode == op &&
              rep_resume_.rep == x.rep;
    rep_resume_.active = 0;
  }
  state_.instruction_count += 1;
  state_.insn_cs = x.cs;
  state_.insn_ip = x.start_ip;
  state_.insn_opcode = op;

  if (limit_fault) [[unlikely]] {
    insn_length_ = x.Length();
    RaiseGeneralProtectionStep(0, x.cs, x.start_ip, op);
    state_.cycle_count += std::max<uint64_t>(extra_cycles_, 1);
    extra_cycles_ = 0;
    return;
  }

  StepFrame f;  // filled when an opcode group's own handler takes over (StepExec::Handoff)
  f.resumed = resumed;
  f.no_trap = false;
  try {
    // The 80286 refuses an instruction longer than 10 bytes with #GP(0) before executing it;
    // only stacked prefixes can make one that long.
    if (prefixes >= 5) [[unlikely]] {
      if (DecodedLength(x.pc, x.k, op, prefixes) > 10) x.GeneralProtection();
    }
    switch (op) {
      // --- arithmetic and logic (op r/m,r / op r,r/m / op acc,imm) ---
      case 0x00: x.AluRmReg<0, 8>(); break;
      case 0x01: x.AluRmReg<0, 16>(); break;
      case 0x02: x.AluRegRm<0, 8>(); break;
      case 0x03: x.AluRegRm<0, 16>(); break;
      case 0x04: x.AluAccImm<0, 8>(); break;
      case 0x05: x.AluAccImm<0, 16>(); break;
      case 0x08: x.AluRmReg<1, 8>(); break;
      case 0x09: x.AluRmReg<1, 16>(); break;
      case 0x0A: x.AluRegRm<1, 8>(); break;
      case 0x0B: x.AluRegRm<1, 16>(); break;
      case 0x0C: x.AluAccImm<1, 8>(); break;
      case 0x0D: x.AluAccImm<1, 16>(); break;
      case 0x10: x.AluRmReg<2, 8>(); break;
      case 0x11: x.AluRmReg<2, 16>(); break;
      case 0x12: x.AluRegRm<2, 8>(); break;
      case 0x13: x.AluRegRm<2, 16>(); break;
      case 0x14: x.AluAccImm<2, 8>(); break;
      case 0x15: x.AluAccImm<2, 16>(); break;
      case 0x18: x.AluRmReg<3, 8>(); break;
      case 0x19: x.AluRmReg<3, 16>(); break;
      case 0x1A: x.AluRegRm<3, 8>(); break;
      case 0x1B: x.AluRegRm<3, 16>(); break;
      case 0x1C: x.AluAccImm<3, 8>(); break;
      case 0x1D: x.AluAccImm<3, 16>(); break;
      case 0x20: x.AluRmReg<4, 8>(); break;
      case 0x21: x.AluRmReg<4, 16>(); break;
      case 0x22: x.AluRegRm<4, 8>(); break;
      case 0x23: x.AluRegRm<4, 16>(); break;
      case 0x24: x.AluAccImm<4, 8>(); break;
      case 0x25: x.AluAccImm<4, 16>(); break;
      case 0x28: x.AluRmReg<5, 8>(); break;
      case 0x29: x.AluRmReg<5, 16>(); break;
      case 0x2A: x.AluRegRm<5, 8>(); break;
      case 0x2B: x.AluRegRm<5, 16>(); break;
      case 0x2C: x.AluAccImm<5, 8>(); break;
      case 0x2D: x.AluAccImm<5, 16>(); break;
      case 0x30: x.AluRmReg<6, 8>(); break;
      case 0x31: x.AluRmReg<6, 16>(); break;
      case 0x32: x.AluRegRm<6, 8>(); break;
      case 0x33: x.AluRegRm<6, 16>(); break;
      case 0x34: x.AluAccImm<6, 8>(); break;
      case 0x35: x.AluAccImm<6, 16>(); break;
      case 0x38: x.AluRmReg<7, 8>(); break;
      case 0x39: x.AluRmReg<7, 16>(); break;
      case 0x3A: x.AluRegRm<7, 8>(); break;
      case 0x3B: x.AluRegRm<7, 16>(); break;
      case 0x3C: x.AluAccImm<7, 8>(); break;
      case 0x3D: x.AluAccImm<7, 16>(); break;
      case 0x80:
      case 0x82: x.AluRmImm<8, true>(); break;
      case 0x81: x.AluRmImm<16, false>(); break;
      case 0x83: x.AluRmImm<16, true>(); break;
      case 0x84: x.TestRmReg<8>(); break;
      case 0x85: x.TestRmReg<16>(); break;
      case 0xA8: Alu<4, 8>(*this, AX & 0xFF, x.Fetch8()); x.clk += 2; break;
      case 0xA9: Alu<4, 16>(*this, AX, x.Fetch16()); x.clk += 2; break;
      case 0xF6: if (x.Group3<8>(f)) goto member_exit; break;
      case 0xF7: if (x.Group3<16>(f)) goto member_exit; break;
      case 0xFE: x.Group4(); break;
      case 0xFF: if (x.Group5(f)) goto member_exit; break;
      case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
        R16(*this, op) = static_cast<uint16_t>(IncDec<16>(*this, R16(*this, op), false));
        x.clk += 1;
        break;
      case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
        R16(*this, op) = static_cast<uint16_t>(IncDec<16>(*this, R16(*this, op), true));
        x.clk += 1;
        break;

      // --- stack ---
      case 0x06: x.Push(ES); x.clk += 2; break;
      case 0x0E: x.Push(CS); x.clk += 2; break;
      case 0x16: x.Push(SS); x.clk += 2; break;
      case 0x1E: x.Push(DS); x.clk += 2; break;
      case 0x07: x.PopSreg(0); break;
      case 0x17: x.PopSreg(2); break;
      case 0x1F: x.PopSreg(3); break;
      case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        x.Push(R16(*this, op));  // PUSH SP stores the value before the push
        x.clk += 2;
        break;
      case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
        const uint16_t v = x.Pop();
        R16(*this, op) = v;  // POP SP keeps the popped word
        x.clk += 4;
        break;
      }
      case 0x60: x.Pusha(); break;
      case 0x61: x.Popa(); break;
      case 0x68: x.Push(x.Fetch16()); x.clk += 2; break;
      case 0x6A: x.Push(static_cast<uint16_t>(static_cast<int8_t>(x.Fetch8()))); x.clk += 2; break;
      case 0x8F: x.PopRm(); break;
      case 0xC8: if (x.Enter()) goto member_exit; break;
      case 0xC9: x.Leave(); break;

      // --- data movement ---
      case 0x86: x.XchgRmReg<8>(); break;
      case 0x87: x.XchgRmReg<16>(); break;
      case 0x88: x.MovRmReg<8>(); break;
      case 0x89: x.MovRmReg<16>(); break;
      case 0x8A: x.MovRegRm<8>(); break;
      case 0x8B: x.MovRegRm<16>(); break;
      case 0x8C: x.MovRmSreg(); break;
      case 0x8D: x.Lea(); break;
      case 0x8E: x.MovSregRm(); break;
      case 0x90: x.clk += 2; break;
      case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
        std::swap(AX, R16(*this, op));
        x.clk += 2;
        break;
      case 0x98: AX = static_cast<uint16_t>(static_cast<int8_t>(AX & 0xFF)); x.clk += 1; break;
      case 0x99: DX = (AX & 0x8000) ? 0xFFFF : 0; x.clk += 1; break;
      case 0xA0: R8(*this, 0) = x.Rd8(x.Direct(x.Fetch16(), 1, Access::kRead)); x.clk += 4; break;
      case 0xA1: AX = x.Rd16(x.Direct(x.Fetch16(), 2, Access::kRead)); x.clk += 4; break;
      case 0xA2: x.Wr8(x.Direct(x.Fetch16(), 1, Access::kWrite), static_cast<uint8_t>(AX)); x.clk += 2; break;
      case 0xA3: x.Wr16(x.Direct(x.Fetch16(), 2, Access::kWrite), AX); x.clk += 2; break;
      case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        R8(*this, op) = x.Fetch8();
        x.clk += 1;
        break;
      case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
        R16(*this, op) = x.Fetch16();
        x.clk += 1;
        break;
      case 0xC4: x.LoadFarPointer(false); break;
      case 0xC5: x.LoadFarPointer(true); break;
      case 0xC6: x.MovRmImm<8>(); break;
      case 0xC7: x.MovRmImm<16>(); break;
      case 0xD6: R8(*this, 0) = CF ? 0xFF : 0x00; break;
      case 0xD7:
        R8(*this, 0) = x.Rd8(x.Direct(static_cast<uint16_t>(BX + (AX & 0xFF)), 1, Access::kRead));
        x.clk += 4;
        break;

      // --- near transfers ---
      case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
        const int8_t d = static_cast<int8_t>(x.Fetch8());
        if (Condition(*this, op & 15)) {
          x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
          x.clk += 6;
        } else {
          x.clk += 2;
        }
        break;
      }
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
        const int8_t d = static_cast<int8_t>(x.Fetch8());
        bool taken;
        if (op == 0xE3) {
          taken = CX == 0;
        } else {
          CX = static_cast<uint16_t>(CX - 1);
          taken = CX != 0 && (op == 0xE2 || ZF == (op == 0xE1));
        }
        if (taken) {
          x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
          x.clk += 7;
        } else {
          x.clk += 3;
        }
        break;
      }
      case 0xE8: {
        const uint16_t d = x.Fetch16();
        x.Push(x.Ip());
        x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
        x.clk += 6;
        prefetch_penalty_ = 1;
        break;
      }
      case 0xE9: {
        const uint16_t d = x.Fetch16();
        x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
        x.clk += 6;
        prefetch_penalty_ = 1;
        break;
      }
      case 0xEB: {
        const int8_t d = static_cast<int8_t>(x.Fetch8());
        x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
        x.clk += 6;
        prefetch_penalty_ = 1;
        break;
      }
      case 0xC2: {
        const uint16_t n = x.Fetch16();
        const uint16_t target = x.Pop();
        SP = static_cast<uint16_t>(SP + n);
        x.JumpTo(target);
        x.clk += 10;
        prefetch_penalty_ = 1;
        break;
      }
      case 0xC3: x.JumpTo(x.Pop()); x.clk += 10; prefetch_penalty_ = 1; break;

      // --- flags and HLT ---
      case 0x9C: x.Push(PackFlags()); x.clk += 2; break;
      case 0x9D: x.Popf(); break;
      case 0x9E: x.Sahf(); break;
      case 0x9F: x.Lahf(); break;
      case 0xF4:
        if (pe && x.cpl != 0) x.GeneralProtection();
        halted_ = 1;
        x.clk += 1;
        break;
      case 0xF5: CF ^= 1; x.clk += 1; break;
      case 0xF8: CF = 0; x.clk += 1; break;
      case 0xF9: CF = 1; x.clk += 1; break;
      case 0xFA: IF = 0; x.clk += 2; break;
      case 0xFB: IF = 1; irq_shadow_ = 1; x.clk += 1; break;
      case 0xFC: DF = 0; x.clk += 1; break;
      case 0xFD: DF = 1; x.clk += 1; break;

      case 0x0F: if (x.TwoByte(f)) goto member_exit; break;

      // --- opcode groups with handlers of their own (they work on the CPU's fields) ---
      case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
        x.Handoff(f);
        ExecShiftGroupStep(f);
        goto member_exit;
      case 0x27: case 0x2F: case 0x37: case 0x3F: case 0xD4: case 0xD5:
        x.Handoff(f);
        ExecDecimalAdjustStep(f);
        goto member_exit;
      case 0x69: case 0x6B:
        x.Handoff(f);
        ExecImulImmediateStep(f);
        goto member_exit;
      case 0x6C: case 0x6D: case 0x6E: case 0x6F:
      case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        x.Handoff(f);
        ExecStringStep(f);
        goto member_exit;
      case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEC: case 0xED: case 0xEE: case 0xEF:
        x.Handoff(f);
        ExecPortIoStep(f);
        goto member_exit;
      case 0xCC: case 0xCD: case 0xCE:
        x.Handoff(f);
        ExecSoftwareInterruptStep(f);
        goto member_exit;
      case 0xCF:
        x.Handoff(f);
        ExecIretStep(f);
        goto member_exit;
      case 0x9A: case 0xCA: case 0xCB: case 0xEA:
        x.Handoff(f);
        ExecFarTransferStep(f);
        goto member_exit;
      case 0x62: case 0x63: case 0x9B:
      case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
        x.Handoff(f);
        ExecEscapeStep(f);
        goto member_exit;

      // 64h-67h, F1h and the prefix bytes (which never get here) are invalid on the 80286.
      default: x.InvalidOpcode(); break;
    }
  } catch (const StepDataAccessFaultAbort&) {
    goto member_exit;
  }
  // The instruction ran in the locals: IP and its length go back to the CPU.
  IP = x.Ip();
  insn_length_ = x.Length();
  {
    uint64_t total = x.clk + 1;
    if (entry_prefetch) total += x.Length();
    if (entry_tf && entry_shadow == 0) [[unlikely]] DeliverSingleStepTrap(*this);
    state_.cycle_count += total;
  }
  return;

member_exit:
  // A handler of its own or a fault finished the instruction on the CPU's fields.
  if (entry_tf && entry_shadow == 0 && !f.no_trap) [[unlikely]] DeliverSingleStepTrap(*this);
  {
    uint64_t total = x.clk + std::max<uint64_t>(extra_cycles_, 1);
    if (entry_prefetch) total += insn_length_;
    state_.cycle_count += total;
  }
  extra_cycles_ = 0;
}

}  // namespace pellorn::core

// CPU286::Step and CPU286::RunSteps: interrupt acceptance, the prefix loop, the 256-way opcode
// dispatch and the common exit with the single-step trap and the 80286 clock model.
//
// Three paths share the instruction bodies of cpu286_step_exec.h:
// - the fast path, for what most steps are: real mode, no prefix, no trap, shadow, halt,
//   pending vector or REP resume, and the instruction's bytes in directly readable RAM. Step
//   tests that in a few loads and tail-calls one small function per opcode, which keeps the
//   instruction in registers and ends with a handful of merged stores;
// - the general path for everything else (prefixes, protected mode, traps, interrupts, code
//   outside plain RAM): one function with the whole frame, dispatching through a table;
// - the batch (RunSteps): the fast path's bodies inlined into one loop that keeps IP, the
//   counters and the record's CS in registers and tests the fast conditions only where they
//   can change; every other step it hands to the two paths above.
// All end the step identically: same registers, memory, counters and clocks.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_exec.h"

namespace pellorn::core {

namespace exec {
namespace {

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

// Code bytes one step may look at: an instruction that executes has at most 10 bytes, the
// prefix loop stops at the 11th, and the length decoder reads two more.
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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPU286, halted_) == offsetof(CPU286, irq_shadow_) + 1 &&
                  offsetof(CPU286, msw_) == offsetof(CPU286, irq_shadow_) + 2,
              "the step's entry test reads the shadow, halt and MSW bytes as one word");
static_assert(offsetof(CPU286, prefetch_penalty_) == offsetof(CPU286, insn_length_) + 2 &&
                  offsetof(CPU286, extra_cycles_) >= offsetof(CPU286, insn_length_) + 4,
              "the fast exit stores insn_length_ and prefetch_penalty_ as one word");
#pragma GCC diagnostic pop
static_assert(offsetof(CPUState, cycle_count) == offsetof(CPUState, instruction_count) + 8);
static_assert(offsetof(CPUState, insn_ip) == offsetof(CPUState, insn_cs) + 2 &&
                  offsetof(CPUState, insn_opcode) == offsetof(CPUState, insn_cs) + 4 &&
                  offsetof(CPUState, reserved2) >= offsetof(CPUState, insn_cs) + 8,
              "insn_cs, insn_ip and insn_opcode are stored as one word (the rest is padding)");

// instruction_count += 1 and cycle_count += clocks, each a single add to memory (the empty
// asm keeps the compiler from merging the two into a longer vector sequence).
[[gnu::always_inline]] inline void CountInstruction(CPU286& c, uint64_t clocks) {
  c.state_.instruction_count += 1;
  asm("" : "+m"(c.state_.instruction_count));
  c.state_.cycle_count += clocks;
}
[[gnu::always_inline]] inline void RecordInstruction(CPU286& c, uint16_t cs, uint16_t ip, uint8_t opcode) {
  const uint64_t v = cs | static_cast<uint64_t>(ip) << 16 | static_cast<uint64_t>(opcode) << 32;
  std::memcpy(reinterpret_cast<char*>(&c.state_) + offsetof(CPUState, insn_cs), &v, 8);
}

// Interrupt acceptance and the halted state at the start of a step (rare: shadow, queued
// vector or HLT). Returns true when the step is over.
bool AcceptInterruptOrIdle(CPU286& c, uint8_t entry_shadow) {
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
[[gnu::cold]] void DeliverSingleStepTrap(CPU286& c) {
  if ((c.msw_ & 1) == 0 || c.idtr_.limit < 15) {
    access::DeliverThroughVectorTable(c, 1, c.CS, c.IP);
    return;
  }
  // Protected mode through IDT entry 1 is delivered by the protected-mode layer; without it no
  // trap is taken, which is the outcome the 80286 gives for every refused check.
}

// Fills `buf` with the code bytes at cs_base + ip, ip + 1, ... through the bus, IP wrapping at
// 16 bits: the path for code that is not plain RAM or that runs into the end of the segment.
void FetchCodeWindowSlow(const CPU286& c, uint32_t cs_base, uint16_t ip, uint8_t* buf) {
  for (unsigned i = 0; i < kCodeWindow; ++i) buf[i] = c.bus_->Read8(cs_base + static_cast<uint16_t>(ip + i));
}

// ----------------------------------------------------------------------------- general path

using GeneralHandler = Flow (*)(StepExec<false>&, CPU286::StepFrame&);

template <unsigned kOp>
Flow GeneralOp(StepExec<false>& x, CPU286::StepFrame& f) {
  return Execute<kOp, false>(x, f);
}

template <size_t... I>
constexpr std::array<GeneralHandler, 256> MakeGeneralTable(std::index_sequence<I...>) {
  return {{&GeneralOp<I>...}};
}
constexpr std::array<GeneralHandler, 256> kGeneralTable = MakeGeneralTable(std::make_index_sequence<256>{});

[[gnu::noinline]] void GeneralStep(CPU286& c) {
  if (c.bus_ == nullptr) [[unlikely]] PanicCpu286StepNullBus();
  const uint8_t entry_shadow = c.irq_shadow_;
  c.insn_length_ = 0;
  c.ea_memo_.valid = 0;
  if ((entry_shadow | c.halted_ | static_cast<uint8_t>(c.has_pending_vector_)) != 0) {
    if (AcceptInterruptOrIdle(c, entry_shadow)) return;
  }
  const uint8_t entry_tf = c.TF;
  const uint8_t entry_prefetch = c.prefetch_penalty_;
  c.prefetch_penalty_ = 0;

  const Bus& bus = *c.bus_;
  const uint32_t mask = bus.address_mask_;
  const uint32_t limit = bus.plain_ram_end_;
  const bool pe = c.msw_ & 1;
  StepExec<false> x{c,    nullptr, PhysicalMemory::data_, mask, limit, c.CS, c.IP, 1, 0, 0,
                    -1,   0,       0,                     pe,   static_cast<uint8_t>(pe ? c.CurrentCpl() : 0),
                    entry_prefetch};
  uint8_t window[kCodeWindow];
  const uint32_t a = (c.cs_base_ + x.start_ip) & mask;
  if (x.start_ip <= 0x10000 - kCodeWindow && a + kCodeWindow <= x.ram_limit) {
    x.pc = x.ram + a;
  } else {
    FetchCodeWindowSlow(c, c.cs_base_, x.start_ip, window);
    x.pc = window;
  }

  uint8_t op = x.pc[0];
  bool limit_fault = pe && x.start_ip > c.cs_cache_.limit;
  unsigned prefixes = 0;
  while (kPrefixKind[op] != 0) {
    const uint8_t kind = kPrefixKind[op];
    if (kind <= 4) x.segment = static_cast<int8_t>(kind - 1);
    else if (kind == 5) x.rep = 1;
    else if (kind == 6) x.rep = 2;
    if (++prefixes > 10) break;  // already past the 10-byte limit; stop reading
    if (pe && x.Ip() > c.cs_cache_.limit) limit_fault = true;
    op = x.pc[x.k++];
  }
  x.opcode = op;
  CPU286::StepFrame f;  // the frame an opcode group's own handler receives (StepExec::Group)
  f.resumed = false;
  f.no_trap = false;
  if (c.rep_resume_.active) {
    f.resumed = c.rep_resume_.cs == x.cs && c.rep_resume_.ip == x.start_ip && c.rep_resume_.opcode == op &&
                c.rep_resume_.rep == x.rep;
    c.rep_resume_.active = 0;
  }
  c.state_.instruction_count += 1;
  RecordInstruction(c, x.cs, x.start_ip, op);

  if (limit_fault) {
    // A prefix or opcode byte beyond the CS limit: #GP(0) before anything runs; no trap and no
    // prefetch charge.
    c.insn_length_ = x.Length();
    c.RaiseGeneralProtectionStep(0, x.cs, x.start_ip, op);
    c.state_.cycle_count += std::max<uint64_t>(c.extra_cycles_, 1);
    c.extra_cycles_ = 0;
    return;
  }

  try {
    // The 80286 refuses an instruction longer than 10 bytes with #GP(0) before executing it;
    // only stacked prefixes can make one that long.
    if (prefixes >= 5 && DecodedLength(x.pc, x.k, op, prefixes) > 10) x.GeneralProtection();
    if (kGeneralTable[op](x, f) == Flow::kGroup) goto member_exit;
  } catch (const Abort&) {
    goto member_exit;
  }
  // The instruction ran in the exec record: IP, its length and the prefetch flag go back.
  c.IP = x.Ip();
  c.insn_length_ = x.Length();
  if (x.transfer) c.prefetch_penalty_ = 1;
  if (entry_tf && entry_shadow == 0) DeliverSingleStepTrap(c);
  c.state_.cycle_count += x.clk + 1 + (entry_prefetch ? x.Length() : 0);
  return;

member_exit:
  // A handler of its own or a fault finished the instruction on the CPU's fields.
  if (entry_tf && entry_shadow == 0 && !f.no_trap) DeliverSingleStepTrap(c);
  c.state_.cycle_count +=
      x.clk + std::max<uint64_t>(c.extra_cycles_, 1) + (entry_prefetch ? c.insn_length_ : 0);
  c.extra_cycles_ = 0;
}

// ----------------------------------------------------------------------------- fast path

using FastHandler = void (*)(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t);

// One instruction of the fast path: `pc` points at its opcode in RAM, `ram`, `mask` and
// `limit` are the step's RAM view. No exception can leave it; besides the CPU's own members
// that cannot fault (shifts, multiplies, the return-frame match) it calls only the group
// handlers and, to bail out, the general path, both as its last act. kForm tells what is known
// of the ModRM byte: 0 nothing (or none), 1 a register operand, 2 a memory operand; the
// register forms then need no saved registers at all. Each starts on a cache line of its own,
// which keeps the hot handlers' placement (and the speed) from depending on the size of others.
template <unsigned kOp, int kForm>
[[gnu::noinline, gnu::aligned(64)]] void FastStepForm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  if constexpr (kForm == 1) {
    if (pc[1] < 0xC0) __builtin_unreachable();
  } else if constexpr (kForm == 2) {
    if (pc[1] >= 0xC0) __builtin_unreachable();
  }
  StepExec<true> x{c, pc, ram, mask, limit, c.CS, static_cast<uint16_t>(ip), 1, 0, 0, -1, 0,
                   static_cast<uint8_t>(kOp), false, 0, c.prefetch_penalty_};
  CPU286::StepFrame unused;  // the fast path hands groups their frame by value
  const Flow flow = Execute<kOp, true>(x, unused);
  if (flow == Flow::kGroup) return;
  if (flow == Flow::kBail) return GeneralStep(c);  // nothing was changed: run it again there
  const uint16_t length = x.Length();
  c.IP = x.Ip();
  CountInstruction(c, x.clk + 1 + (length & (0u - x.entry_prefetch)));  // + length after a transfer
  RecordInstruction(c, x.cs, x.start_ip, static_cast<uint8_t>(kOp));
  const uint32_t length_and_prefetch = length | static_cast<uint32_t>(x.transfer) << 16;
  std::memcpy(&c.insn_length_, &length_and_prefetch, 4);
}

// Opcodes with a ModRM byte: the register and the memory form are separate functions, so that
// the register form, which touches no memory operand, needs no saved registers.
template <unsigned kOp>
void FastStepModrm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  if (pc[1] >= 0xC0) return FastStepForm<kOp, 1>(c, pc, ram, mask, limit, ip);
  return FastStepForm<kOp, 2>(c, pc, ram, mask, limit, ip);
}

void ToGeneralStep(CPU286& c, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t) { GeneralStep(c); }

constexpr bool IsStringOpcode(uint8_t op) {
  return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || (op >= 0x6C && op <= 0x6F);
}

// F3h or F2h directly followed by a string opcode, the one prefixed form common enough to
// deserve the fast path: one element per step, every element a step of its own. Anything else
// behind a REP prefix takes the general path. The REP resume marker is tested and cleared here
// as the general path does (Step sends a set marker here only for this form).
void FastRepString(CPU286& c, const uint8_t* pc, uint8_t*, uint32_t, uint32_t, uint32_t ip) {
  const uint8_t op = pc[1];
  if (!IsStringOpcode(op)) return GeneralStep(c);
  const uint8_t rep = pc[0] == 0xF3 ? 1 : 2;
  bool resumed = false;
  if (c.rep_resume_.active) {
    resumed = c.rep_resume_.cs == c.CS && c.rep_resume_.ip == ip && c.rep_resume_.opcode == op &&
              c.rep_resume_.rep == rep;
    c.rep_resume_.active = 0;
  }
  const uint64_t site = c.CS | static_cast<uint64_t>(ip) << 16 | static_cast<uint64_t>((ip + 2) & 0xFFFF) << 32 |
                        static_cast<uint64_t>(2) << 48;
  const uint32_t what = op | static_cast<uint32_t>(Group::kString) << 8 |
                        static_cast<uint32_t>(c.prefetch_penalty_ & 1) << 16 | static_cast<uint32_t>(rep) << 24 |
                        static_cast<uint32_t>(resumed) << 26;
  RunGroupFast(c, site, what, 0);
}

void FastSegmentOverride(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip);

template <unsigned kOp>
constexpr FastHandler FastEntry() {
  if constexpr (kOp == 0xF3 || kOp == 0xF2)
    return &FastRepString;
  else if constexpr (kPrefixKind[kOp] >= 1 && kPrefixKind[kOp] <= 4)
    return &FastSegmentOverride;  // a segment override before a memory operand
  else if constexpr (kPrefixKind[kOp] != 0)
    return &ToGeneralStep;  // LOCK takes the general path
  else
    return (kOpcodeShape[kOp] & 1) ? &FastStepModrm<kOp> : &FastStepForm<kOp, 0>;
}
template <size_t... I>
constexpr std::array<FastHandler, 256> MakeFastTable(std::index_sequence<I...>) {
  return {{FastEntry<I>()...}};
}
constexpr std::array<FastHandler, 256> kFastTable = MakeFastTable(std::make_index_sequence<256>{});

// Step's first test failed. Two common cases keep the fast path: a REP string instruction
// between two of its elements (only the resume marker is set), and the instruction after STI,
// MOV SS or POP SS (only the interrupt shadow is set, no vector is queued): its shadow ends as
// the general path would end it, before the instruction runs, and the instruction takes the
// fast path (a bail there finds the general path with nothing left to accept or trap).
// Everything else goes to the general path.
[[gnu::noinline]] void StepWithConditions(CPU286& c, uint32_t shadow_halt_msw) {
  const Bus* bus = c.bus_;
  if ((shadow_halt_msw & 0x0001FFFF) == 1 &&
      (static_cast<uint32_t>(c.has_pending_vector_) | c.TF | c.rep_resume_.active) == 0 && bus != nullptr) {
    c.irq_shadow_ = 0;
    return c.Step();  // now passes Step's fast test
  }
  if (((shadow_halt_msw & 0x0001FFFF) | static_cast<uint32_t>(c.has_pending_vector_) | c.TF) != 0 || bus == nullptr)
    return GeneralStep(c);
  const uint32_t ip = c.IP;
  const uint32_t a = (c.cs_base_ + ip) & bus->address_mask_;
  if (ip > 0x10000 - kCodeWindow || a + kCodeWindow > bus->plain_ram_end_) return GeneralStep(c);
  uint8_t* ram = PhysicalMemory::data_;
  const uint8_t* pc = ram + a;
  if (pc[0] != 0xF3 && pc[0] != 0xF2) return GeneralStep(c);
  return FastRepString(c, pc, ram, bus->address_mask_, bus->plain_ram_end_, ip);
}

// Step's fast test failed on the code window (masked linear address `a`): code above every
// memory-mapped region (the ROM) still takes the fast path when it is installed RAM and does
// not run into the end of the segment; anything else takes the general path.
[[gnu::noinline]] void StepOutsidePlainRam(CPU286& c, uint32_t a) {
  const Bus& bus = *c.bus_;
  const uint32_t ip = c.IP;
  const uint64_t installed = std::min<uint64_t>(bus.memory_->size_, static_cast<uint64_t>(bus.address_mask_) + 1);
  if (ip > 0x10000 - kCodeWindow || a <= bus.mmio_high_ || a + kCodeWindow > installed) return GeneralStep(c);
  uint8_t* ram = PhysicalMemory::data_;
  const uint8_t* pc = ram + a;
  return kFastTable[pc[0]](c, pc, ram, bus.address_mask_, bus.plain_ram_end_, ip);
}

}  // namespace

// ----------------------------------------------------------------------------- out-of-line parts

void ThrowCodeLimit(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.RaiseProtectedFaultFromStep(13, 0, true, "GP", s.cs, s.ip, s.opcode);
  throw Abort{};
}

void ThrowInvalidOpcode(CPU286& c, FaultSite s, uint8_t op2) {
  c.insn_length_ = s.length;
  c.RaiseInvalidOpcodeStep(s.opcode, op2, s.cs, s.ip, s.opcode);
  throw Abort{};
}

void ThrowGeneralProtection(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.RaiseGeneralProtectionStep(0, s.cs, s.ip, s.opcode);
  throw Abort{};
}

void ThrowStackFault(CPU286& c, FaultSite s, uint16_t offset) {
  c.insn_length_ = s.length;
  access::StackWordFault(c, offset, s.cs, s.ip, s.opcode);
  throw Abort{};  // not reached: StackWordFault throws after the delivery
}

void CheckDataAccessOrThrow(CPU286& c, FaultSite s, int segment, uint16_t offset, unsigned size, Access kind) {
  c.insn_length_ = s.length;
  access::CheckDataAccessSlow(c, segment, offset, size, kind, s.cs, s.ip, s.opcode);
}

void ThrowAlreadyRaised(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.IP = s.ip;
  throw Abort{};
}

void CallGroup(CPU286& c, CPU286::StepFrame& f, Group g, const ModRM& m) {
  switch (g) {
    case Group::kShift: c.ExecShiftGroupStep(f); break;
    case Group::kDecimal: c.ExecDecimalAdjustStep(f); break;
    case Group::kImulImmediate: c.ExecImulImmediateStep(f); break;
    case Group::kString: c.ExecStringStep(f); break;
    case Group::kPortIo: c.ExecPortIoStep(f); break;
    case Group::kSoftwareInterrupt: c.ExecSoftwareInterruptStep(f); break;
    case Group::kIret: c.ExecIretStep(f); break;
    case Group::kFarTransfer: c.ExecFarTransferStep(f); break;
    case Group::kEscape: c.ExecEscapeStep(f); break;
    case Group::kMulDiv: c.ExecMulDivStep(f, m); break;
    case Group::kFarIndirect: c.ExecFarIndirectStep(f, m); break;
    case Group::kLoadall: c.ExecLoadallStep(f); break;
  }
}

void RunGroupFast(CPU286& c, uint64_t site, uint32_t what, uint32_t modrm) {
  CPU286::StepFrame f;
  f.cs = static_cast<uint16_t>(site);
  f.ip = static_cast<uint16_t>(site >> 16);
  f.opcode = static_cast<uint8_t>(what);
  f.segment = -1;
  f.rep = static_cast<uint8_t>(what >> 24 & 3);
  f.pe = 0;
  f.cpl = 0;
  f.resumed = (what >> 26 & 1) != 0;
  f.no_trap = false;
  const Group g = static_cast<Group>(what >> 8 & 0xFF);
  const uint8_t entry_prefetch = static_cast<uint8_t>(what >> 16 & 1);
  const ModRM m{static_cast<uint8_t>(modrm), static_cast<uint8_t>(modrm >> 8), static_cast<uint8_t>(modrm >> 16)};
  c.IP = static_cast<uint16_t>(site >> 32);
  c.insn_length_ = static_cast<uint16_t>(site >> 48);
  c.ea_memo_.valid = 0;
  // Handlers read the instruction record (the divide error reports insn_cs:insn_ip), so it is
  // written before they run.
  c.state_.instruction_count += 1;
  RecordInstruction(c, f.cs, f.ip, f.opcode);
  c.prefetch_penalty_ = 0;
  try {
    CallGroup(c, f, g, m);
  } catch (const Abort&) {
  }
  // TF was clear when the instruction began: no trap, whatever the handler did to TF.
  c.state_.cycle_count += std::max<uint64_t>(c.extra_cycles_, 1) + (entry_prefetch ? c.insn_length_ : 0);
  c.extra_cycles_ = 0;
}

// ----------------------------------------------------------------------------- batches

namespace {

// Bytes a batch stops before, as prefix or opcode: the instruction runs as a batch of its own.
// Port I/O and INS/OUTS (a device may raise a request or read the machine's clocks), software
// interrupts (host hooks), HLT, LOCK, the 0Fh forms, BOUND/ARPL, WAIT and the escapes.
constexpr std::array<uint8_t, 256> kBatchStop = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op : {0x0Fu, 0x62u, 0x63u, 0x6Cu, 0x6Du, 0x6Eu, 0x6Fu, 0x9Bu, 0xCCu, 0xCDu, 0xCEu, 0xE4u, 0xE5u,
                      0xE6u, 0xE7u, 0xECu, 0xEDu, 0xEEu, 0xEFu, 0xF0u, 0xF4u})
    t[op] = 1;
  for (unsigned op = 0xD8; op <= 0xDF; ++op) t[op] = 1;
  return t;
}();

// First bytes that the batch's own fast step leaves to BatchPiece: the stops and the prefixes.
constexpr std::array<uint8_t, 256> kBatchSpecial = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op = 0; op < 256; ++op) t[op] = kBatchStop[op] != 0 || kPrefixKind[op] != 0;
  return t;
}();

// ----------------------------------------------------------------------------- batch fast path

// Opcodes after which the batch tests whether Step's fast conditions or CS changed: the loads
// of SS (an interrupt shadow), POPF (TF), STI (a shadow), IRET (TF, CS) and the real-mode far
// transfers (CS), FF /3 and /5 among them. No other instruction the batch runs itself can
// change them.
constexpr std::array<uint8_t, 256> kBatchRecheck = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op : {0x17u, 0x8Eu, 0x9Au, 0x9Du, 0xCAu, 0xCBu, 0xCFu, 0xEAu, 0xFBu, 0xFFu}) t[op] = 1;
  return t;
}();

// The batch keeps insn_length_ and the prefetch flag as one word: the length in the low half,
// the flag in the top bit, so that an arithmetic shift makes the mask that charges the length.
constexpr uint32_t kBatchPrefetchBit = 0x80000000u;

// A batch's own step of the fast path: the same instruction bodies, inlined into the batch's
// dispatch, but IP and the length and prefetch word (the next step pays its length after a
// transfer) stay in the batch's `ip` and `length_prefetch`, which it keeps
// in registers and writes to the CPU with the record's CS. Returns the instruction's clocks
// (never 0), or 0 when it changed nothing (those two included) and must run again through
// Step's fast path (a bail or a group).
// The batch's step bodies are inlined into its dispatch; instrumented builds, for which that
// function would take the compiler many minutes, call them out of line instead.
#if defined(PELLORN_OUT_OF_LINE_BATCH_STEPS)
#define PELLORN_BATCH_STEP_BODY [[gnu::noinline]]
#else
#define PELLORN_BATCH_STEP_BODY [[gnu::always_inline]] inline
#endif

template <unsigned kOp, int kForm, bool kPrefixed = false>
PELLORN_BATCH_STEP_BODY uint32_t BatchStepForm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask,
                                                     uint32_t limit, uint32_t& ip, uint32_t& length_prefetch) {
  // All ones after a transfer: the step also pays its length (see kBatchPrefetchBit).
  const uint32_t prefetch_mask = static_cast<uint32_t>(static_cast<int32_t>(length_prefetch) >> 31);
  // With a segment override first, the opcode is the second byte and its operand uses the
  // override's segment.
  constexpr uint16_t kAfterOpcode = kPrefixed ? 2 : 1;
  const int8_t segment = kPrefixed ? static_cast<int8_t>(kPrefixKind[pc[0]] - 1) : -1;
  StepExec<true> x{c, pc, ram, mask, limit, c.CS, static_cast<uint16_t>(ip), kAfterOpcode, 0, 0, segment, 0,
                   static_cast<uint8_t>(kOp), false, 0, static_cast<uint8_t>(prefetch_mask & 1), false, true};
  if constexpr (kForm == 1) {
    if (pc[kAfterOpcode] < 0xC0) __builtin_unreachable();
  } else if constexpr (kForm == 2) {
    if (pc[kAfterOpcode] >= 0xC0) __builtin_unreachable();
  }
  CPU286::StepFrame unused;
  if (Execute<kOp, true>(x, unused) != Flow::kNext) return 0;
  const uint16_t length = x.Length();
  ip = x.Ip();
  length_prefetch = length | (x.transfer ? kBatchPrefetchBit : 0u);
  return x.clk + 1 + (length & prefetch_mask);
}

// One batch step for opcode kOp: the register and the memory form of a ModRM opcode are
// compiled apart, so that each keeps only what it needs. Stops and prefixes return 0.
template <unsigned kOp>
[[gnu::always_inline]] inline uint32_t BatchStep(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask,
                                                 uint32_t limit, uint32_t& ip, uint32_t& length_prefetch) {
  if constexpr (kPrefixKind[kOp] != 0 || kBatchStop[kOp] != 0) {
    return 0;
  } else if constexpr ((kOpcodeShape[kOp] & 1) != 0) {
    if (pc[1] >= 0xC0) return BatchStepForm<kOp, 1>(c, pc, ram, mask, limit, ip, length_prefetch);
    return BatchStepForm<kOp, 2>(c, pc, ram, mask, limit, ip, length_prefetch);
  } else {
    return BatchStepForm<kOp, 0>(c, pc, ram, mask, limit, ip, length_prefetch);
  }
}

// Opcodes that run on the fast path behind a segment override: those with a memory operand
// (ModRM or a direct offset, XLAT) that the batch may run itself. Others behind an override,
// and anything behind two prefixes, take the general path.
constexpr bool FastBehindOverride(unsigned op) {
  return kPrefixKind[op] == 0 && kBatchStop[op] == 0 &&
         ((kOpcodeShape[op] & 1) != 0 || (op >= 0xA0 && op <= 0xA3) || op == 0xD7);
}

// A segment override (pc[0]) and opcode kOp (pc[1]) as one step of the fast path, with the
// batch's conventions (IP and the length and prefetch word by reference; the clocks, or 0
// when it changed nothing and must run through the general path). Groups bail here: their
// handlers would not see the override.
using PrefixedStepFn = uint32_t (*)(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t&, uint32_t&);
template <unsigned kOp>
[[gnu::noinline]] uint32_t PrefixedStep(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit,
                                        uint32_t& ip, uint32_t& length_prefetch) {
  if constexpr ((kOpcodeShape[kOp] & 1) != 0) {
    if (pc[2] >= 0xC0) return BatchStepForm<kOp, 1, true>(c, pc, ram, mask, limit, ip, length_prefetch);
    return BatchStepForm<kOp, 2, true>(c, pc, ram, mask, limit, ip, length_prefetch);
  } else {
    return BatchStepForm<kOp, 0, true>(c, pc, ram, mask, limit, ip, length_prefetch);
  }
}
uint32_t NotPrefixedFast(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t&, uint32_t&) { return 0; }
template <size_t... I>
constexpr std::array<PrefixedStepFn, 256> MakePrefixedTable(std::index_sequence<I...>) {
  return {{(FastBehindOverride(I) ? &PrefixedStep<I> : &NotPrefixedFast)...}};
}
constexpr std::array<PrefixedStepFn, 256> kPrefixedTable = MakePrefixedTable(std::make_index_sequence<256>{});

// Step's fast path for a segment override prefix.
void FastSegmentOverride(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  const uint8_t op = pc[1];
  uint32_t next_ip = ip;
  uint32_t length_prefetch = c.prefetch_penalty_ != 0 ? kBatchPrefetchBit : 0u;
  const uint32_t clocks = kPrefixedTable[op](c, pc, ram, mask, limit, next_ip, length_prefetch);
  if (clocks == 0) return GeneralStep(c);
  c.IP = static_cast<uint16_t>(next_ip);
  CountInstruction(c, clocks);
  RecordInstruction(c, c.CS, static_cast<uint16_t>(ip), op);
  c.insn_length_ = static_cast<uint16_t>(length_prefetch);
  c.prefetch_penalty_ = (length_prefetch & kBatchPrefetchBit) != 0;
}

// The code window of a segment: Step's fast path runs an instruction whose 16-byte window lies
// inside the segment (IP <= FFF0h) and in directly readable RAM, plain RAM or installed RAM
// above every memory-mapped region, without wrapping the A20 mask (reading the bytes through
// the bus could disturb a device). For one code segment base that is the IPs below the value
// returned here (0: none).
uint32_t CodeWindowEnd(const Bus& bus, uint64_t base) {
  uint64_t end = bus.plain_ram_end_;  // the directly readable RAM the segment starts in
  if (base >= end) {
    end = std::min<uint64_t>(bus.memory_->size_, static_cast<uint64_t>(bus.address_mask_) + 1);
    if (base <= bus.mmio_high_) return 0;
  }
  if (base + kCodeWindow > end) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(0x10000 - kCodeWindow + 1, end - kCodeWindow - base + 1));
}

// The next instruction's bytes when they lie in the code window; else null.
const uint8_t* BatchCode(const CPU286& c) {
  if (c.IP >= CodeWindowEnd(*c.bus_, c.cs_base_)) return nullptr;
  return PhysicalMemory::data_ + c.cs_base_ + c.IP;
}

constexpr bool IsRepMoveStore(uint8_t op) { return op == 0xA4 || op == 0xA5 || op == 0xAA || op == 0xAB; }

// Elements of REP MOVS or REP STOS (no segment override, real mode, CX != 0) whose operands
// all lie in plain RAM without wrapping an offset, and whose stores stay clear of the
// instruction's own bytes: run here in one go, with the registers, counters, clocks, record
// and resume marker that as many steps leave. Returns the elements run, 0 when this case
// does not apply (then the step runs normally).
uint64_t RepMoveStoreRun(CPU286& c, const uint8_t* code, uint64_t room, uint64_t cycle_limit) {
  const uint8_t op = code[1];
  const uint8_t rep = code[0] == 0xF3 ? 1 : 2;
  const bool movs = op <= 0xA5;
  const uint32_t w = (op & 1) + 1;
  const uint16_t cs = c.CS, ip = c.IP;
  const bool resumed = c.rep_resume_.active && c.rep_resume_.cs == cs && c.rep_resume_.ip == ip &&
                       c.rep_resume_.opcode == op && c.rep_resume_.rep == rep;
  // The element clocks of the string handler: MOVS 8 first, 4 resumed; STOS 7 and 3. The
  // first element also pays the two bytes of a prefetch after a transfer.
  const uint64_t resumed_clk = movs ? 4 : 3;
  const uint64_t first_clk = (resumed ? resumed_clk : (movs ? 8 : 7)) + (c.prefetch_penalty_ ? 2 : 0);

  uint64_t k = std::min<uint64_t>(c.CX, room);
  const unsigned shift = w - 1;  // elements of w bytes: a shift, not a divide
  auto fit = [&](uint32_t off) -> uint64_t {
    if (!c.DF) return (0x10000u - off) >> shift;
    return off + w > 0x10000u ? 0 : (off >> shift) + 1;
  };
  k = std::min(k, fit(c.DI));
  if (movs) k = std::min(k, fit(c.SI));
  const uint64_t c0 = c.state_.cycle_count;
  if (k == 0) return 0;
  if (c0 + first_clk >= cycle_limit) {
    k = 1;
  } else if (const uint64_t left = cycle_limit - c0 - first_clk; left < (k - 1) * resumed_clk) {
    k = 1 + (left + resumed_clk - 1) / resumed_clk;  // the element that reaches the limit is the last
  }

  const uint32_t span = static_cast<uint32_t>(k) * w;
  const uint32_t back = c.DF ? span - w : 0;  // lowest element below the first one
  const uint32_t dlo = access::Base(c.es_cache_, c.ES) + c.DI - back;
  const uint32_t slo = access::Base(c.ds_cache_, c.DS) + c.SI - back;
  const uint32_t ram_end = c.bus_->plain_ram_end_;
  if (dlo + span > ram_end || (movs && slo + span > ram_end)) return 0;
  const uint32_t ca = static_cast<uint32_t>(code - PhysicalMemory::data_);
  if (dlo < ca + kCodeWindow && ca < dlo + span) return 0;

  uint8_t* ram = PhysicalMemory::data_;
  if (movs) {
    if (slo + span <= dlo || dlo + span <= slo) {
      std::memcpy(ram + dlo, ram + slo, span);  // disjoint: the order of the elements is invisible
    } else {
      const uint32_t d = c.DF ? 0u - w : w;
      uint32_t di = dlo + back, si = slo + back;
      for (uint64_t j = 0; j < k; ++j, di += d, si += d) {
        uint8_t unit[2];
        std::memcpy(unit, ram + si, w);
        std::memcpy(ram + di, unit, w);
      }
    }
  } else if (w == 1) {
    std::memset(ram + dlo, static_cast<uint8_t>(c.AX), span);
  } else {
    const uint16_t v = c.AX;
    for (uint32_t j = 0; j < span; j += 2) std::memcpy(ram + dlo + j, &v, 2);
  }

  const uint16_t step = static_cast<uint16_t>(c.DF ? 0u - span : span);
  c.DI = static_cast<uint16_t>(c.DI + step);
  if (movs) c.SI = static_cast<uint16_t>(c.SI + step);
  c.CX = static_cast<uint16_t>(c.CX - k);
  c.state_.instruction_count += k;
  c.state_.cycle_count += first_clk + (k - 1) * resumed_clk;
  RecordInstruction(c, cs, ip, op);
  c.ea_memo_.valid = 0;
  c.prefetch_penalty_ = 0;
  c.insn_length_ = 2;
  c.extra_cycles_ = 0;
  if (c.CX != 0) {
    c.IP = ip;  // the next element decodes the instruction again
    c.rep_resume_ = {1, cs, ip, op, rep};
  } else {
    c.IP = static_cast<uint16_t>(ip + 2);
    if (k >= 2) c.rep_resume_ = {0, cs, ip, op, rep};  // set by the element before the last
    else c.rep_resume_.active = 0;
  }
  return k;
}

// One piece of a batch: the steps it ran, or 0 for a stop before the next instruction (never
// when `first`). `stop` is set when the batch must end after this piece.
uint64_t BatchPiece(CPU286& c, uint64_t room, uint64_t cycle_limit, uint32_t stop_cs, bool first, bool& stop) {
  if (!first && c.CS == stop_cs) return 0;
  if (c.bus_ == nullptr) {
    c.Step();  // reports the missing bus
    stop = true;
    return 1;
  }
  if (c.halted_ && c.irq_shadow_ == 0 && !c.has_pending_vector_) {
    // Idle steps of one clock each, as GeneralStep takes them.
    const uint64_t c0 = c.state_.cycle_count;
    const uint64_t k = cycle_limit > c0 ? std::min(room, cycle_limit - c0) : 1;
    c.insn_length_ = 0;
    c.ea_memo_.valid = 0;
    c.state_.cycle_count += k;
    return k;
  }
  const uint8_t* code = (c.msw_ & 1) ? nullptr : BatchCode(c);
  bool boundary = code == nullptr;
  unsigned prefixes = 0;
  uint8_t op = 0;
  if (!boundary) {
    op = code[0];
    while (kBatchStop[op] == 0 && kPrefixKind[op] != 0 && prefixes < 4) op = code[++prefixes];
    boundary = kBatchStop[op] != 0 || kPrefixKind[op] != 0;
  }
  if (boundary) {
    if (!first) return 0;
    c.Step();
    stop = true;
    return 1;
  }
  if (prefixes == 1 && (code[0] == 0xF3 || code[0] == 0xF2) && IsRepMoveStore(op) &&
      c.CX != 0 && c.irq_shadow_ == 0 && !c.has_pending_vector_ && c.TF == 0) {
    const uint64_t k = RepMoveStoreRun(c, code, room, cycle_limit);
    if (k != 0) return k;
  }
  c.Step();
  return 1;
}

}  // namespace

}  // namespace exec

namespace exec {
namespace {

// The 256 opcodes as literal tokens, for the labels of the batch's threaded dispatch.
#define PELLORN_HEX16(X, h) \
  X(h##0) X(h##1) X(h##2) X(h##3) X(h##4) X(h##5) X(h##6) X(h##7) \
  X(h##8) X(h##9) X(h##A) X(h##B) X(h##C) X(h##D) X(h##E) X(h##F)
#define PELLORN_HEX256(X) \
  PELLORN_HEX16(X, 0x0) PELLORN_HEX16(X, 0x1) PELLORN_HEX16(X, 0x2) PELLORN_HEX16(X, 0x3) \
  PELLORN_HEX16(X, 0x4) PELLORN_HEX16(X, 0x5) PELLORN_HEX16(X, 0x6) PELLORN_HEX16(X, 0x7) \
  PELLORN_HEX16(X, 0x8) PELLORN_HEX16(X, 0x9) PELLORN_HEX16(X, 0xA) PELLORN_HEX16(X, 0xB) \
  PELLORN_HEX16(X, 0xC) PELLORN_HEX16(X, 0xD) PELLORN_HEX16(X, 0xE) PELLORN_HEX16(X, 0xF)
#define PELLORN_BATCH_LABEL(n) &&op_##n,

// The batch's next own step: the step budget, the cycle limit and the code window are tested,
// then the opcode's case is entered directly (each case ends in its own dispatch).
#define PELLORN_BATCH_NEXT()                                   \
  do {                                                         \
    if (left == 0) goto done;                                  \
    if (kCycleLimit && cycles >= cycle_limit) goto done;       \
    if (ip >= ip_end) [[unlikely]] goto piece;                 \
    pc = code + ip;                                            \
    goto *kCase[pc[0]];                                        \
  } while (0)

// One case: an inlined batch step; the opcodes of kBatchRecheck leave through `recheck`, a
// step that changed nothing through `not_own`.
#define PELLORN_BATCH_CASE(n)                                                              \
  op_##n : {                                                                               \
    const uint32_t this_ip = ip;                                                           \
    uint8_t op_record = (n);                                                               \
    uint32_t clocks;                                                                       \
    if constexpr (kPrefixKind[(n)] >= 1 && kPrefixKind[(n)] <= 4) {                        \
      op_record = pc[1]; /* a segment override: the opcode after it runs out of line */    \
      clocks = kPrefixedTable[op_record](c, pc, ram, mask, limit, ip, length_prefetch);    \
    } else {                                                                               \
      clocks = BatchStep<(n)>(c, pc, ram, mask, limit, ip, length_prefetch);               \
    }                                                                                      \
    if (clocks == 0) goto not_own;                                                         \
    c.state_.insn_ip = static_cast<uint16_t>(this_ip);                                     \
    c.state_.insn_opcode = op_record;                                                      \
    cycles += clocks;                                                                      \
    --left;                                                                                \
    if (kBatchRecheck[op_record] != 0) goto recheck;                                       \
    PELLORN_BATCH_NEXT();                                                                  \
  }

// The batch loop, compiled with and without a cycle limit, so that the usual batch tests none
// per step (a watched CS is tested where the view is read). The batch's own steps write the
// record's IP and opcode and keep IP, the length and prefetch word, the counters and the
// record's CS in locals; those are written to the CPU (write_own) before any other step
// (Step's fast path, BatchPiece), which alone can reach a device, a hook or a fault, and
// before the batch returns. Step's fast conditions are tested only where they can have
// changed: after a step that was not the batch's own and after the opcodes of kBatchRecheck.
// The result is exactly that of as many Step() calls.
template <bool kCycleLimit>
uint64_t RunBatch(CPU286& c, uint64_t max_steps, uint64_t cycle_limit, uint32_t stop_cs) {
  static const void* const kCase[256] = {PELLORN_HEX256(PELLORN_BATCH_LABEL)};
  uint64_t left = max_steps;   // steps the batch may still run
  uint64_t left_at_view = 0;   // `left` when the view was read or the own steps written
  uint64_t cycles = 0;         // c.state_.cycle_count, kept here while own steps run
  uint32_t ip = 0;             // c.IP and the length/prefetch word, for the own steps
  uint32_t length_prefetch = 0;
  uint32_t cs = 0, mask = 0, limit = 0;
  uint32_t ip_end = 0;         // the batch runs its own steps for IP below this
  uint8_t* const ram = PhysicalMemory::data_;
  const uint8_t* code = ram;   // RAM at the code segment's base
  const uint8_t* pc = ram;     // the next instruction (IP `ip`)
  auto write_own = [&] {
    if (left == left_at_view) return;
    c.state_.instruction_count += left_at_view - left;
    c.state_.cycle_count = cycles;
    c.state_.insn_cs = static_cast<uint16_t>(cs);  // the own steps wrote the record's IP and opcode
    c.IP = static_cast<uint16_t>(ip);
    c.insn_length_ = static_cast<uint16_t>(length_prefetch);
    c.prefetch_penalty_ = (length_prefetch & kBatchPrefetchBit) != 0;
    left_at_view = left;
  };
  // What the batch keeps of the CPU and the bus: read again after every step that was not the
  // batch's own and after the opcodes of kBatchRecheck. The code window (CodeWindowEnd) is a
  // range of IPs from 0, so one compare per step tests it; when Step's fast conditions do not
  // hold (or there is no bus) it is empty, which sends the next step to BatchPiece.
  auto read_view = [&] {
    cs = c.CS;
    ip = c.IP;
    length_prefetch = c.insn_length_ | (c.prefetch_penalty_ != 0 ? kBatchPrefetchBit : 0u);
    cycles = c.state_.cycle_count;
    left_at_view = left;
    uint32_t shadow_halt_msw;
    std::memcpy(&shadow_halt_msw, &c.irq_shadow_, 4);
    const bool fast = ((shadow_halt_msw & 0x0001FFFF) | static_cast<uint32_t>(c.has_pending_vector_) | c.TF |
                       c.rep_resume_.active) == 0 &&
                      cs != stop_cs && c.bus_ != nullptr;
    ip_end = 0;
    if (!fast) return;
    mask = c.bus_->address_mask_;
    limit = c.bus_->plain_ram_end_;
    ip_end = CodeWindowEnd(*c.bus_, c.cs_base_);
    code = ram + c.cs_base_;
  };
  read_view();
  PELLORN_BATCH_NEXT();

  PELLORN_HEX256(PELLORN_BATCH_CASE)

recheck:
  if ((c.irq_shadow_ | c.TF) != 0 || c.CS != cs) {
    write_own();
    read_view();
  }
  PELLORN_BATCH_NEXT();

not_own: {
  // The instruction at `pc` (IP `ip`, which a step that changed nothing leaves as it was).
  const uint8_t op = pc[0];
  if ((op == 0xF3 || op == 0xF2) && IsRepMoveStore(pc[1]) && c.CX != 0) {
    // REP MOVS or STOS without an override: as many elements as fit, in one go.
    write_own();
    const uint64_t n = RepMoveStoreRun(c, pc, left, cycle_limit);
    if (n != 0) {
      left -= n;
      read_view();
      if (cycles >= cycle_limit) goto done;
      PELLORN_BATCH_NEXT();
    }
  }
  if (kBatchSpecial[op] == 0) {
    // A bail or a group: Step's fast path (whose conditions hold) runs it.
    write_own();
    kFastTable[op](c, pc, ram, mask, limit, ip);
    --left;
    read_view();
    PELLORN_BATCH_NEXT();
  }
}

piece: {
  write_own();
  bool stop = false;
  const uint64_t done_steps = BatchPiece(c, left, cycle_limit, stop_cs, left == max_steps, stop);
  left -= done_steps;
  read_view();
  if (done_steps == 0 || stop || cycles >= cycle_limit) goto done;
  PELLORN_BATCH_NEXT();
}

done:
  write_own();
  return max_steps - left;
}

#undef PELLORN_BATCH_CASE
#undef PELLORN_BATCH_NEXT
#undef PELLORN_BATCH_LABEL
#undef PELLORN_HEX256
#undef PELLORN_HEX16

}  // namespace
}  // namespace exec

uint64_t CPU286::RunSteps(uint64_t max_steps, uint64_t cycle_limit, uint32_t stop_cs) {
  return cycle_limit != UINT64_MAX ? exec::RunBatch<true>(*this, max_steps, cycle_limit, stop_cs)
                                   : exec::RunBatch<false>(*this, max_steps, cycle_limit, stop_cs);
}

void CPU286::Step() {
  // The fast path's conditions in a few loads: no shadow, not halted, real mode (the first
  // word covers irq_shadow_, halted_ and msw_), no queued vector, TF clear, no REP resume.
  uint32_t shadow_halt_msw;
  std::memcpy(&shadow_halt_msw, &irq_shadow_, 4);
  const Bus* bus = bus_;
  if (((shadow_halt_msw & 0x0001FFFF) | static_cast<uint32_t>(has_pending_vector_) | TF | rep_resume_.active) != 0 ||
      bus == nullptr) [[unlikely]]
    return exec::StepWithConditions(*this, shadow_halt_msw);
  // The instruction's bytes must be plain RAM (below every memory-mapped region, installed,
  // inside the A20 mask) and must not run into the end of the segment.
  const uint32_t ip = IP;
  const uint32_t mask = bus->address_mask_;
  const uint32_t limit = bus->plain_ram_end_;
  const uint32_t a = (cs_base_ + ip) & mask;
  if (ip > 0x10000 - exec::kCodeWindow || a + exec::kCodeWindow > limit) [[unlikely]]
    return exec::StepOutsidePlainRam(*this, a);
  uint8_t* ram = PhysicalMemory::data_;
  const uint8_t* pc = ram + a;
  return exec::kFastTable[pc[0]](*this, pc, ram, mask, limit, ip);
}

}  // namespace pellorn::core

// CPU286::Step and its fast path. Three paths share the instruction bodies (StepExec, by family;
// cpu286_step_exec.h and cpu286_step_dispatch.h):
// - the fast path (here), for what most steps are: real mode, no prefix but a segment
//   override or REP before a string, no trap, shadow, halt, pending vector or REP resume, and
//   the instruction's bytes in directly readable RAM. Step tests that in a few loads and
//   tail-calls one small function per opcode, which keeps the instruction in registers and
//   ends with a handful of merged stores. Protected mode has a table of its own (the same
//   bodies with its checks, no prefix but a segment override), entered when the code window
//   lies inside the CS limit;
// - the general path (cpu286_step_general.cc) for everything else (prefixes in protected mode,
//   whatever protected mode's fast path leaves, traps, interrupts, code outside plain RAM): one
//   function with the whole frame, dispatching through a table;
// - the batch (RunSteps, cpu286_step_batch.cc): the fast path's bodies inlined into one loop
//   (one for each mode) that keeps IP, the counters and the record's CS in registers and tests
//   the fast conditions only where they can change; every other step it hands to the two
//   paths above.
// All end the step identically: same registers, memory, counters and clocks.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_paths.h"

namespace pellorn::core {

namespace exec {
namespace {

// One instruction of the fast path: `pc` points at its opcode in RAM, `ram`, `mask` and
// `limit` are the step's RAM view. No exception can leave it; besides the CPU's own members
// that cannot fault (shifts, multiplies, the return-frame match) it calls only the group
// handlers and, to bail out, the general path, both as its last act. kForm tells what is known
// of the ModRM byte: 0 nothing (or none), 1 a register operand, 2 a memory operand; the
// register forms then need no saved registers at all. Each starts on a cache line of its own,
// which keeps the hot handlers' placement (and the speed) from depending on the size of others.
template <unsigned kOp, int kForm, bool kPm = false>
[[gnu::noinline, gnu::aligned(64)]] void FastStepForm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  if constexpr (kForm == 1) {
    if (pc[1] < 0xC0) __builtin_unreachable();
  } else if constexpr (kForm == 2) {
    if (pc[1] >= 0xC0) __builtin_unreachable();
  }
  StepExec<true, kPm> x{c, pc, ram, mask, limit, c.CS, static_cast<uint16_t>(ip), 1, 0, 0, -1, 0,
                        static_cast<uint8_t>(kOp), kPm, 0, c.prefetch_penalty_};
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
template <unsigned kOp, bool kPm = false>
void FastStepModrm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  if (pc[1] >= 0xC0) return FastStepForm<kOp, 1, kPm>(c, pc, ram, mask, limit, ip);
  return FastStepForm<kOp, 2, kPm>(c, pc, ram, mask, limit, ip);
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

// Protected mode: a segment override as in real mode; REP and LOCK take the general path.
template <unsigned kOp>
constexpr FastHandler PmFastEntry() {
  if constexpr (kPrefixKind[kOp] >= 1 && kPrefixKind[kOp] <= 4)
    return &FastSegmentOverridePm;
  else if constexpr (kPrefixKind[kOp] != 0)
    return &ToGeneralStep;
  else
    return (kOpcodeShape[kOp] & 1) ? &FastStepModrm<kOp, true> : &FastStepForm<kOp, 0, true>;
}
template <size_t... I>
constexpr std::array<FastHandler, 256> MakePmFastTable(std::index_sequence<I...>) {
  return {{PmFastEntry<I>()...}};
}

}  // namespace

constexpr std::array<FastHandler, 256> kFastTable = MakeFastTable(std::make_index_sequence<256>{});
constexpr std::array<FastHandler, 256> kPmFastTable = MakePmFastTable(std::make_index_sequence<256>{});

namespace {

// Step's first test failed. Two common cases keep the fast path: a REP string instruction
// between two of its elements (only the resume marker is set), and the instruction after STI,
// MOV SS or POP SS (only the interrupt shadow is set, no vector is queued): its shadow ends as
// the general path would end it, before the instruction runs, and the instruction takes the
// fast path (a bail there finds the general path with nothing left to accept or trap).
// Everything else goes to the general path.
[[gnu::noinline]] void StepWithConditions(CPU286& c, uint32_t shadow_halt_msw) {
  const Bus* bus = c.bus_;
  if ((shadow_halt_msw & 0x0001FFFF) == 0x10000 &&
      (static_cast<uint32_t>(c.has_pending_vector_) | c.TF | c.rep_resume_.active) == 0 && bus != nullptr) {
    // Protected mode and nothing else: the fast path when the code window lies in plain RAM
    // and inside the CS limit (so that no instruction byte it reads can be beyond it).
    const uint32_t ip = c.IP;
    const uint32_t a = (c.cs_base_ + ip) & bus->address_mask_;
    if (ip >= PmCodeWindowEnd(c.cs_cache_.limit) || a + kCodeWindow > bus->plain_ram_end_) return GeneralStep(c);
    uint8_t* ram = PhysicalMemory::data_;
    const uint8_t* pc = ram + a;
    return kPmFastTable[pc[0]](c, pc, ram, bus->address_mask_, bus->plain_ram_end_, ip);
  }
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

}  // namespace exec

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

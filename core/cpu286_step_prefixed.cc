// Segment overrides on the fast path and in the batch: an override before an opcode with a
// memory operand runs as one fast-path step with the override's segment, in real mode and,
// with protected mode's checks, in protected mode.
#include <array>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_paths.h"

namespace pellorn::core {

namespace exec {
namespace {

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
template <unsigned kOp, bool kPm>
[[gnu::noinline]] uint32_t PrefixedStep(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit,
                                        uint32_t& ip, uint32_t& length_prefetch) {
  if constexpr ((kOpcodeShape[kOp] & 1) != 0) {
    if (pc[2] >= 0xC0) return BatchStepForm<kOp, 1, true, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
    return BatchStepForm<kOp, 2, true, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
  } else {
    return BatchStepForm<kOp, 0, true, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
  }
}
uint32_t NotPrefixedFast(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t&, uint32_t&) { return 0; }
template <bool kPm, size_t... I>
constexpr std::array<PrefixedStepFn, 256> MakePrefixedTable(std::index_sequence<I...>) {
  return {{(FastBehindOverride(I) ? &PrefixedStep<I, kPm> : &NotPrefixedFast)...}};
}

}  // namespace

constexpr std::array<PrefixedStepFn, 256> kPrefixedTable = MakePrefixedTable<false>(std::make_index_sequence<256>{});
constexpr std::array<PrefixedStepFn, 256> kPmPrefixedTable = MakePrefixedTable<true>(std::make_index_sequence<256>{});

// Step's fast path for a segment override prefix (in protected mode: FastSegmentOverridePm).
template <bool kPm>
void SegmentOverrideStep(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  const uint8_t op = pc[1];
  const uint16_t cs = c.CS;  // the record's: a far transfer changes CS
  uint32_t next_ip = ip;
  uint32_t length_prefetch = c.prefetch_penalty_ != 0 ? kBatchPrefetchBit : 0u;
  const uint32_t clocks = (kPm ? kPmPrefixedTable : kPrefixedTable)[op](c, pc, ram, mask, limit, next_ip, length_prefetch);
  if (clocks == 0) return GeneralStep(c);
  c.IP = static_cast<uint16_t>(next_ip);
  CountInstruction(c, clocks);
  RecordInstruction(c, cs, static_cast<uint16_t>(ip), op);
  c.insn_length_ = static_cast<uint16_t>(length_prefetch);
  c.prefetch_penalty_ = (length_prefetch & kBatchPrefetchBit) != 0;
}

void FastSegmentOverride(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  SegmentOverrideStep<false>(c, pc, ram, mask, limit, ip);
}
void FastSegmentOverridePm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip) {
  SegmentOverrideStep<true>(c, pc, ram, mask, limit, ip);
}

}  // namespace exec

}  // namespace pellorn::core

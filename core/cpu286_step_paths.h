// What the step's paths share across their files (cpu286_step*.cc): the prefix and opcode
// tables, the record helpers, the batch's form of a fast-path step, and each path's entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_dispatch.h"

namespace pellorn::core::exec {

// Prefix bytes: 1-4 segment override ES/CS/SS/DS, 5 REP (F3h), 6 REPNE (F2h), 7 LOCK.
inline constexpr std::array<uint8_t, 256> kPrefixKind = [] {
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
inline constexpr std::array<uint8_t, 256> kOpcodeShape = [] {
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
inline constexpr unsigned kCodeWindow = 16;

// Protected mode: the fast path runs an instruction at IP only below this, where the whole code
// window lies inside the CS limit (IPs 0 to limit - 15), so that it need not test the limit.
[[gnu::always_inline]] inline uint32_t PmCodeWindowEnd(uint16_t cs_limit) {
  return cs_limit >= kCodeWindow - 1 ? cs_limit - (kCodeWindow - 2) : 0;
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

// The general path: everything, with the protection checks (cpu286_step_general.cc).
void GeneralStep(CPU286& c);

// The fast path, one handler per first byte (cpu286_step.cc): `pc` points at the instruction
// in RAM, `ram`, `mask` and `limit` are the step's RAM view, `ip` its IP.
using FastHandler = void (*)(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t);
extern const std::array<FastHandler, 256> kFastTable;
// The same for protected mode, for code whose window lies inside the CS limit (PmCodeWindowEnd).
extern const std::array<FastHandler, 256> kPmFastTable;

// Bytes a batch stops before, as prefix or opcode: the instruction runs as a batch of its own.
// Port I/O and INS/OUTS (a device may raise a request or read the machine's clocks), software
// interrupts (host hooks), HLT, LOCK, the 0Fh forms, BOUND/ARPL, WAIT and the escapes.
inline constexpr std::array<uint8_t, 256> kBatchStop = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op : {0x0Fu, 0x62u, 0x63u, 0x6Cu, 0x6Du, 0x6Eu, 0x6Fu, 0x9Bu, 0xCCu, 0xCDu, 0xCEu, 0xE4u, 0xE5u,
                      0xE6u, 0xE7u, 0xECu, 0xEDu, 0xEEu, 0xEFu, 0xF0u, 0xF4u})
    t[op] = 1;
  for (unsigned op = 0xD8; op <= 0xDF; ++op) t[op] = 1;
  return t;
}();

// The batch keeps insn_length_ and the prefetch flag as one word: the length in the low half,
// the flag in the top bit, so that an arithmetic shift makes the mask that charges the length.
inline constexpr uint32_t kBatchPrefetchBit = 0x80000000u;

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

template <unsigned kOp, int kForm, bool kPrefixed = false, bool kPm = false>
PELLORN_BATCH_STEP_BODY uint32_t BatchStepForm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask,
                                                     uint32_t limit, uint32_t& ip, uint32_t& length_prefetch) {
  // All ones after a transfer: the step also pays its length (see kBatchPrefetchBit).
  const uint32_t prefetch_mask = static_cast<uint32_t>(static_cast<int32_t>(length_prefetch) >> 31);
  // With a segment override first, the opcode is the second byte and its operand uses the
  // override's segment.
  constexpr uint16_t kAfterOpcode = kPrefixed ? 2 : 1;
  const int8_t segment = kPrefixed ? static_cast<int8_t>(kPrefixKind[pc[0]] - 1) : -1;
  StepExec<true, kPm> x{c, pc, ram, mask, limit, c.CS, static_cast<uint16_t>(ip), kAfterOpcode, 0, 0, segment, 0,
                        static_cast<uint8_t>(kOp), kPm, 0, static_cast<uint8_t>(prefetch_mask & 1), false, true};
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

// A segment override (pc[0]) and opcode pc[1] as one step of the fast path, with the batch's
// conventions (cpu286_step_prefixed.cc).
using PrefixedStepFn = uint32_t (*)(CPU286&, const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t&, uint32_t&);
extern const std::array<PrefixedStepFn, 256> kPrefixedTable;
extern const std::array<PrefixedStepFn, 256> kPmPrefixedTable;  // the same in protected mode
// Step's fast path for a segment override prefix, in real and in protected mode.
void FastSegmentOverride(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip);
void FastSegmentOverridePm(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask, uint32_t limit, uint32_t ip);

}  // namespace pellorn::core::exec

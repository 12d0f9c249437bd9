// CPU286::RunSteps: batches of steps with the fast path's instruction bodies inlined into one
// threaded dispatch, REP MOVS/STOS runs in one go, and the pieces a batch hands to Step.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_paths.h"

namespace pellorn::core {

namespace exec {
namespace {

// First bytes that the batch's own fast step leaves to BatchPiece: the stops and the prefixes.
constexpr std::array<uint8_t, 256> kBatchSpecial = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op = 0; op < 256; ++op) t[op] = kBatchStop[op] != 0 || kPrefixKind[op] != 0;
  return t;
}();

// ----------------------------------------------------------------------------- batch fast path

// Opcodes after which the batch tests whether Step's fast conditions, CS or the code segment's
// base changed: the loads of SS (an interrupt shadow), POPF (TF), STI (a shadow), IRET (TF, CS)
// and the real-mode far transfers (CS and its base), FF /3 and /5 among them. No other
// instruction the batch runs itself can change them.
constexpr std::array<uint8_t, 256> kBatchRecheck = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned op : {0x17u, 0x8Eu, 0x9Au, 0x9Du, 0xCAu, 0xCBu, 0xCFu, 0xEAu, 0xFBu, 0xFFu}) t[op] = 1;
  return t;
}();

// One batch step for opcode kOp: the register and the memory form of a ModRM opcode are
// compiled apart, so that each keeps only what it needs. Stops and prefixes return 0.
template <unsigned kOp, bool kPm>
[[gnu::always_inline]] inline uint32_t BatchStep(CPU286& c, const uint8_t* pc, uint8_t* ram, uint32_t mask,
                                                 uint32_t limit, uint32_t& ip, uint32_t& length_prefetch) {
  if constexpr (kPrefixKind[kOp] != 0 || kBatchStop[kOp] != 0) {
    return 0;
  } else if constexpr ((kOpcodeShape[kOp] & 1) != 0) {
    if (pc[1] >= 0xC0) return BatchStepForm<kOp, 1, false, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
    return BatchStepForm<kOp, 2, false, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
  } else {
    return BatchStepForm<kOp, 0, false, kPm>(c, pc, ram, mask, limit, ip, length_prefetch);
  }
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

// Prefixes before the opcode at `code` (up to 4), or -1 when the batch stops before the
// instruction: a stop byte among them or as the opcode, or a fifth prefix.
int PrefixesBeforeOwnOpcode(const uint8_t* code) {
  unsigned prefixes = 0;
  uint8_t op = code[0];
  while (kBatchStop[op] == 0 && kPrefixKind[op] != 0 && prefixes < 4) op = code[++prefixes];
  return kBatchStop[op] != 0 || kPrefixKind[op] != 0 ? -1 : static_cast<int>(prefixes);
}

// A REP string instruction in protected mode, after one of its elements: its further elements
// (the same instruction, resumed) take the general path one step each, and run here without a
// return to the batch, where the batch would have run them too (BatchPiece's tests). Returns
// the steps run, at most `room`.
[[gnu::noinline]] uint64_t ProtectedRepElements(CPU286& c, uint64_t room, uint64_t cycle_limit, uint32_t stop_cs) {
  uint64_t n = 0;
  while (c.rep_resume_.active && n < room && c.state_.cycle_count < cycle_limit && c.CS != stop_cs &&
         (c.TF | c.irq_shadow_ | c.halted_) == 0 && !c.has_pending_vector_ && (c.msw_ & 1) != 0) {
    const uint8_t* next = BatchCode(c);
    if (next == nullptr || PrefixesBeforeOwnOpcode(next) < 0) break;
    c.Step();
    ++n;
  }
  return n;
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
  const uint8_t* code = BatchCode(c);
  const int prefixes = code != nullptr ? PrefixesBeforeOwnOpcode(code) : -1;
  if (prefixes < 0) {
    if (!first) return 0;
    c.Step();
    stop = true;
    return 1;
  }
  const uint8_t op = code[prefixes];
  if ((c.msw_ & 1) == 0 && prefixes == 1 && (code[0] == 0xF3 || code[0] == 0xF2) && IsRepMoveStore(op) &&
      c.CX != 0 && c.irq_shadow_ == 0 && !c.has_pending_vector_ && c.TF == 0) {
    const uint64_t k = RepMoveStoreRun(c, code, room, cycle_limit);
    if (k != 0) return k;
  }
  c.Step();
  if ((c.msw_ & 1) != 0 && c.rep_resume_.active) [[unlikely]]
    return 1 + ProtectedRepElements(c, room - 1, cycle_limit, stop_cs);
  return 1;
}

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
    if (ip >= view.ip_end) [[unlikely]] goto piece;            \
    pc = view.code + ip;                                       \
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
      /* a segment override: the opcode after it runs out of line, on copies of the two */ \
      /* words (their addresses taken would keep them out of registers everywhere) */      \
      op_record = pc[1];                                                                   \
      uint32_t next_ip = ip, next_lp = length_prefetch;                                    \
      clocks = (kPm ? kPmPrefixedTable : kPrefixedTable)[op_record](c, pc, ram, mask, limit, next_ip, next_lp); \
      ip = next_ip;                                                                        \
      length_prefetch = next_lp;                                                           \
    } else {                                                                               \
      clocks = BatchStep<(n), kPm>(c, pc, ram, mask, limit, ip, length_prefetch);          \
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
//
// kPm compiles it for protected mode: the own steps are protected mode's fast path (no
// prefix but a segment override; REP goes to BatchPiece), the code window also ends where it
// would reach beyond the CS limit, and the steps that are not its own go to protected mode's
// fast table. After a step that changes PE the batch goes on as the other mode's (PE is
// cleared only by a reset, set only by LMSW or LOADALL, which end a batch: at most two changes).
// `first_call`: no step of this RunSteps call has run yet.
template <bool kCycleLimit, bool kPm>
[[gnu::noinline]] uint64_t RunBatch(CPU286& c, uint64_t max_steps, uint64_t cycle_limit, uint32_t stop_cs,
                                    bool if_watch, bool first_call) {
  static const void* const kCase[256] = {PELLORN_HEX256(PELLORN_BATCH_LABEL)};
  uint64_t left = max_steps;   // steps the batch may still run
  uint64_t left_at_view = 0;   // `left` when the view was read or the own steps written
  uint64_t cycles = 0;         // c.state_.cycle_count, kept here while own steps run
  uint32_t ip = 0;             // c.IP and the length/prefetch word, for the own steps
  uint32_t length_prefetch = 0;
  uint32_t cs = 0, mask = 0, limit = 0;
  uint8_t* const ram = PhysicalMemory::data_;
  // The code window, kept in memory: each step takes it as an operand of its compare and add
  // (in registers it would only be spilled and reloaded).
  struct {
    uint32_t ip_end = 0;          // the batch runs its own steps for IP below this
    const uint8_t* code = nullptr;  // RAM at the code segment's base
  } view;
  asm("" : : "r"(&view) : "memory");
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
    // PE (bit 16) must be the batch's mode, the other conditions clear.
    const bool fast = (((shadow_halt_msw & 0x0001FFFF) ^ (kPm ? 0x10000u : 0u)) |
                       static_cast<uint32_t>(c.has_pending_vector_) | c.TF | c.rep_resume_.active) == 0 &&
                      cs != stop_cs && c.bus_ != nullptr;
    view.ip_end = 0;
    if (!fast) return;
    mask = c.bus_->address_mask_;
    limit = c.bus_->plain_ram_end_;
    view.ip_end = CodeWindowEnd(*c.bus_, c.cs_base_);
    if constexpr (kPm) view.ip_end = std::min(view.ip_end, PmCodeWindowEnd(c.cs_cache_.limit));
    view.code = ram + c.cs_base_;
  };
  read_view();
  PELLORN_BATCH_NEXT();

  PELLORN_HEX256(PELLORN_BATCH_CASE)

recheck:
  // A far transfer may keep CS and still change its base (from one that LOADALL left). STI,
  // POPF and IRET are among these opcodes: the only own steps that can set IF.
  if ((c.irq_shadow_ | c.TF) != 0 || c.CS != cs || view.code != ram + c.cs_base_) {
    write_own();
    read_view();
  }
  if (if_watch && c.IF) goto done;
  PELLORN_BATCH_NEXT();

not_own: {
  // The instruction at `pc` (IP `ip`, which a step that changed nothing leaves as it was).
  const uint8_t op = pc[0];
  if (!kPm && (op == 0xF3 || op == 0xF2) && IsRepMoveStore(pc[1]) && c.CX != 0) {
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
    (kPm ? kPmFastTable : kFastTable)[op](c, pc, ram, mask, limit, ip);
    --left;
    read_view();
    if (if_watch && c.IF) goto done;
    PELLORN_BATCH_NEXT();
  }
}

piece: {
  write_own();
  if (((c.msw_ & 1) != 0) != kPm) [[unlikely]] {
    return (max_steps - left) +
           RunBatch<kCycleLimit, !kPm>(c, left, cycle_limit, stop_cs, if_watch,
                                       first_call && left == max_steps);
  }
  bool stop = false;
  const uint64_t done_steps = BatchPiece(c, left, cycle_limit, stop_cs, first_call && left == max_steps, stop);
  left -= done_steps;
  read_view();
  if (done_steps == 0 || stop || cycles >= cycle_limit || (if_watch && c.IF)) goto done;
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

uint64_t CPU286::RunSteps(uint64_t max_steps, uint64_t cycle_limit, uint32_t stop_cs, bool stop_when_if_set) {
  const bool pm = (msw_ & 1) != 0;
  if (cycle_limit != UINT64_MAX) {
    return pm ? exec::RunBatch<true, true>(*this, max_steps, cycle_limit, stop_cs, stop_when_if_set, true)
              : exec::RunBatch<true, false>(*this, max_steps, cycle_limit, stop_cs, stop_when_if_set, true);
  }
  return pm ? exec::RunBatch<false, true>(*this, max_steps, cycle_limit, stop_cs, stop_when_if_set, true)
            : exec::RunBatch<false, false>(*this, max_steps, cycle_limit, stop_cs, stop_when_if_set, true);
}

}  // namespace pellorn::core

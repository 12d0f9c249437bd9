// Data movement of the step, both paths (see cpu286_step_exec.h): MOV in its ModRM forms (88h-
// 8Eh, C6h, C7h), XCHG, LEA, LES and LDS, the stack (POP Sreg, PUSHA, POPA, POP r/m, ENTER,
// LEAVE) and the flags images (POPF, SAHF, LAHF). The rule: every access is resolved and checked
// before the first write, so a fault leaves the instruction undone (in protected mode also
// PUSHA and POP r/m, whose real-mode forms commit word by word as the 80286 does there); a
// segment-register load (MOV Sreg, POP Sreg, LES, LDS) and POPF, whose protected-mode rules
// differ, bail from protected mode's fast path. The one-byte forms (MOV r,imm, XCHG AX, PUSH
// and POP, MOV between the accumulator and a direct offset, XLAT) are written in place in the
// opcode map (cpu286_step_dispatch.h). Included only by the step's files.
#pragma once

#include <cstdint>
#include <utility>

#include "core/cpu286_step_exec.h"

namespace pellorn::core::exec {

template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::MovRmReg() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) {
    if constexpr (kBits == 8) RmB() = RegB();
    else RmW() = RegW();
    clk += 1;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, kBits / 8, Access::kWrite, a)) return Flow::kBail;
  if constexpr (kBits == 8) Wr8(a, RegB());
  else Wr16(a, RegW());
  clk += 2;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::MovRegRm() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) {
    if constexpr (kBits == 8) RegB() = RmB();
    else RegW() = RmW();
    clk += 1;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, kBits / 8, Access::kRead, a)) return Flow::kBail;
  if constexpr (kBits == 8) RegB() = Rd8(a);
  else RegW() = Rd16(a);
  clk += 4;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::XchgRmReg() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) {
    if constexpr (kBits == 8) std::swap(RmB(), RegB());
    else std::swap(RmW(), RegW());
    clk += 2;
    return Flow::kNext;
  }
  uint32_t a;  // formed before the register changes
  if (!Mem(m, kBits / 8, Access::kReadWrite, a)) return Flow::kBail;
  if constexpr (kBits == 8) {
    const uint8_t old = RegB();
    RegB() = Rd8(a);
    Wr8(a, old);
  } else {
    const uint16_t old = RegW();
    RegW() = Rd16(a);
    Wr16(a, old);
  }
  clk += 4;
  return Flow::kNext;
}

// 8Ch: MOV r/m16, Sreg. reg 4-7 name no segment register on the 80286.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::MovRmSreg() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg >= 4) {
    SkipDisplacement(m);
    return InvalidOpcode();
  }
  const uint16_t v = SegReg(m.reg);
  if (m.mod == 3) {
    RmW() = v;
    clk += 1;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, 2, Access::kWrite, a)) return Flow::kBail;
  Wr16(a, v);
  clk += 2;
  return Flow::kNext;
}

// 8Eh: MOV Sreg, r/m16. CS (reg 1) and reg 4-7 are invalid.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::MovSregRm() {
  if constexpr (kFastPm) return Flow::kBail;  // a descriptor load
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg == 1 || m.reg >= 4) {
    SkipDisplacement(m);
    return InvalidOpcode();
  }
  uint16_t v;
  if (m.mod == 3) {
    v = RmW();
    clk += Pe() ? 16 : 1;
  } else {
    uint32_t a;
    if (!Mem(m, 2, Access::kRead, a)) return Flow::kBail;
    v = Rd16(a);
    clk += Pe() ? 18 : 4;
  }
  return LoadSegment(m.reg, v) ? Flow::kNext : Flow::kBail;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Lea() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) return InvalidOpcode();
  uint16_t disp = 0;
  if (m.mod == 1) {
    if (!FetchImm<true>(disp)) return Flow::kBail;
  } else if (m.mod == 2 || m.rm == 6) {
    if (!Fetch16(disp)) return Flow::kBail;
  }
  RegW() = static_cast<uint16_t>(access::BaseIndexSum(c, m) + disp);
  clk += 2;
  return Flow::kNext;
}

// C4h LES, C5h LDS: offset word, then selector word at offset + 2 within the segment.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::LoadFarPointer(bool ds) {
  if constexpr (kFastPm) return Flow::kBail;  // a descriptor load
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) return InvalidOpcode();
  const uint16_t before = k;
  const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
  uncounted = static_cast<uint16_t>(k - before);
  const int seg = access::OperandSegment(segment, m);
  uint32_t a_off, a_sel;
  if (!Checked(seg, off, 2, Access::kRead, a_off)) return Flow::kBail;
  if (!Checked(seg, static_cast<uint16_t>(off + 2), 2, Access::kRead, a_sel)) return Flow::kBail;
  const uint16_t value = Rd16(a_off);
  const uint16_t sel = Rd16(a_sel);
  if (!(ds ? LoadData(sel, c.DS, c.ds_cache_) : LoadData(sel, c.ES, c.es_cache_))) return Flow::kBail;
  RegW() = value;
  clk += Pe() ? 20 : 6;
  return Flow::kNext;
}

// C6h / C7h: MOV r/m, imm. reg 1-7 are invalid on the 80286.
template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::MovRmImm() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg != 0) {
    SkipDisplacement(m);
    return InvalidOpcode();
  }
  if (m.mod == 3) {
    if constexpr (kBits == 8) {
      if (!Fetch8(RmB())) return Flow::kBail;
    } else if (!Fetch16(RmW())) {
      return Flow::kBail;
    }
    clk += 1;
    return Flow::kNext;
  }
  const uint16_t before = k;
  uint32_t a;
  if (!Mem(m, kBits / 8, Access::kWrite, a)) return Flow::kBail;
  uncounted = static_cast<uint16_t>(k - before);
  if constexpr (kBits == 8) {
    uint8_t v;
    if (!Fetch8(v)) return Flow::kBail;
    Wr8(a, v);
  } else {
    uint16_t v;
    if (!Fetch16(v)) return Flow::kBail;
    Wr16(a, v);
  }
  clk += 2;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::PopSreg(unsigned n) {
  if constexpr (kFastPm) return Flow::kBail;  // a descriptor load
  uint16_t v;
  if (!Peek(c.SP, v)) return Flow::kBail;
  if (!LoadSegment(n, v)) return Flow::kBail;
  c.SP = static_cast<uint16_t>(c.SP + 2);
  clk += Pe() ? 19 : 4;
  return Flow::kNext;
}

// PUSHA and POPA test and commit word by word in real mode, as the 80286 does there; in
// protected mode every word is tested before the first is committed, so that a fault leaves
// the instruction undone and a system can grow the stack on #SS and restart it. The fast path
// takes them only when the whole 16-byte frame is plain RAM without a wrap, so that no word
// can refuse.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Pusha() {
  if constexpr (kFastPm) return Flow::kBail;  // the stack limit applies word by word
  if (kFast && !StackBlockInRam(static_cast<uint32_t>(c.SP) - 16, 16)) return Flow::kBail;
  if (Pe()) {
    uint32_t a;
    for (unsigned i = 1; i <= 8; ++i)
      if (!StackWord(static_cast<uint16_t>(c.SP - 2 * i), a)) return Flow::kBail;
  }
  const uint16_t t = c.SP;
  const uint16_t words[8] = {c.AX, c.CX, c.DX, c.BX, t, c.BP, c.SI, c.DI};
  for (uint16_t w : words)
    if (!Push(w)) return Flow::kBail;
  clk += 16;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Popa() {
  if constexpr (kFastPm) return Flow::kBail;
  if (kFast && !StackBlockInRam(c.SP, 16)) return Flow::kBail;
  if (Pe()) {
    uint32_t a;
    for (unsigned i = 0; i < 8; ++i)  // the saved SP is not read
      if (i != 3 && !StackWord(static_cast<uint16_t>(c.SP + 2 * i), a)) return Flow::kBail;
  }
  if (!Pop(c.DI) || !Pop(c.SI) || !Pop(c.BP)) return Flow::kBail;
  c.SP = static_cast<uint16_t>(c.SP + 2);  // the saved SP is skipped
  if (!Pop(c.BX) || !Pop(c.DX) || !Pop(c.CX) || !Pop(c.AX)) return Flow::kBail;
  clk += 18;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::PopRm() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg != 0) {
    SkipDisplacement(m);
    return InvalidOpcode();
  }
  if (m.mod == 3) {
    uint16_t v;
    if (!Pop(v)) return Flow::kBail;
    RmW() = v;
    clk += 4;
    return Flow::kNext;
  }
  if (kFast || pe) {
    // Both accesses are resolved before anything changes (the destination uses no SP): in
    // protected mode a refused destination leaves SP as it was.
    uint32_t src, dst;
    if (!StackWord(c.SP, src) || !Mem(m, 2, Access::kWrite, dst)) return Flow::kBail;
    Wr16(dst, Rd16(src));
    c.SP = static_cast<uint16_t>(c.SP + 2);
  } else {
    uint16_t v;
    if (!Pop(v)) return Flow::kBail;
    uint32_t dst;
    if (!Mem(m, 2, Access::kWrite, dst)) return Flow::kBail;  // real mode: SP stays raised
    Wr16(dst, v);
  }
  clk += 4;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Enter() {
  if constexpr (kFast) return Flow::kBail;  // its preflight belongs to the general path
  uint16_t size;
  uint8_t level;
  if (!Fetch16(size) || !Fetch8(level)) return Flow::kBail;
  level &= 0x1F;
  c.insn_length_ = Length();
  if (!c.PreflightEnterStackStep(size, level, cs, start_ip, opcode)) {  // it delivered the fault
    c.insn_length_ = Length();
    return Flow::kBail;
  }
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
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Leave() {
  uint16_t v;
  if (!Peek(c.BP, v)) return Flow::kBail;  // SP = BP happens only once the word is readable
  c.SP = static_cast<uint16_t>(c.BP + 2);
  c.BP = v;
  clk += 4;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Popf() {
  if constexpr (kFastPm) return Flow::kBail;  // IF and IOPL follow the privilege level
  uint16_t v;
  if (!Pop(v)) return Flow::kBail;
  StoreFlags(c, v & 1, (v >> 2) & 1, (v >> 4) & 1, (v >> 6) & 1, (v >> 7) & 1, (v >> 11) & 1);
  c.TF = (v >> 8) & 1;
  c.DF = (v >> 10) & 1;
  if (!Pe()) {
    c.IF = (v >> 9) & 1;  // IOPL and NT cannot change in real mode
  } else {
    const uint8_t now_cpl = c.CurrentCpl();
    if (c.IOPL >= now_cpl) c.IF = (v >> 9) & 1;
    if (now_cpl == 0) c.IOPL = (v >> 12) & 3;
    c.NT = (v >> 14) & 1;
  }
  clk += 4;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Sahf() {
  const uint32_t ah = c.AX >> 8;
  StoreFlags(c, ah & 1, (ah >> 2) & 1, (ah >> 4) & 1, (ah >> 6) & 1, (ah >> 7) & 1, c.OF);
  clk += 1;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Lahf() {
  const uint8_t ah = static_cast<uint8_t>(c.SF << 7 | c.ZF << 6 | c.AF << 4 | c.PF << 2 | 2 | c.CF);
  c.AX = static_cast<uint16_t>((c.AX & 0x00FF) | ah << 8);
  clk += 1;
  return Flow::kNext;
}

}  // namespace pellorn::core::exec

// Control transfer of the step, both paths (see cpu286_step_exec.h): the Jcc conditions and the
// FFh group (CALL and JMP near and far through r/m, with INC, DEC and PUSH r/m16, which share
// its ModRM byte). The rule: a near target beyond the CS limit is #GP(0) at the branch
// (NearTargetOk), tested before the stack, CX or IP change, so a refused transfer is left
// undone; a far transfer on the fast path is real mode's, everything of protected mode's goes
// to the far-transfer group; every taken JMP, CALL and RET sets the prefetch flag. The opcode
// map (cpu286_step_dispatch.h) writes the other transfers in place under the same rule (Jcc
// rel8, LOOP, JCXZ, CALL, JMP and RET near, and real mode's far CALL, JMP, RETF and IRET):
// moved out of it into functions of their own, they change the compiler's code for the whole
// step, measurably slower. Included only by the step's files.
#pragma once

#include <cstdint>

#include "core/cpu286_step_alu.h"
#include "core/cpu286_step_exec.h"

namespace pellorn::core::exec {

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

// FFh: /0 INC, /1 DEC, /2 CALL near, /3 CALL far, /4 JMP near, /5 JMP far, /6 /7 PUSH.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Group5(CPU286::StepFrame& f) {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  switch (m.reg) {
    case 0:
    case 1: {
      if (m.mod == 3) {
        RmW() = static_cast<uint16_t>(IncDec<16>(c, RmW(), m.reg == 1));
        clk += 1;
        return Flow::kNext;
      }
      uint32_t a;
      if (!Mem(m, 2, Access::kReadWrite, a)) return Flow::kBail;
      Wr16(a, static_cast<uint16_t>(IncDec<16>(c, Rd16(a), m.reg == 1)));
      clk += 6;
      return Flow::kNext;
    }
    case 2:
    case 4: {
      uint16_t target;
      if (m.mod == 3) {
        target = RmW();
        clk += 6;
      } else {
        uint32_t a;
        if (!Mem(m, 2, Access::kRead, a)) return Flow::kBail;
        target = Rd16(a);
        clk += 10;
      }
      if (!NearTargetOk(target)) return Flow::kBail;
      if (m.reg == 2 && !Push(Ip())) return Flow::kBail;
      JumpTo(target);
      transfer = true;
      return Flow::kNext;
    }
    case 3:
    case 5:
      if (m.mod == 3) return InvalidOpcode();  // a far pointer cannot live in a register
      if constexpr (kFast && !kPm) {
        // Real mode: the pointer (offset, then selector) and for CALL both stack words are
        // checked before anything changes; CALL 16 clocks, JMP 15. The length leaves out the
        // displacement, as for LES and LDS.
        uint32_t a;
        const uint16_t before = k;
        if (!FarPointer(m, a)) return Flow::kBail;
        uncounted = static_cast<uint16_t>(k - before);
        const uint16_t offset = Rd16(a);
        const uint16_t selector = Rd16(a + 2);
        if (m.reg == 3) {
          const uint16_t s1 = static_cast<uint16_t>(c.SP - 2), s2 = static_cast<uint16_t>(c.SP - 4);
          uint32_t a1, a2;
          if (!StackWord(s1, a1) || !StackWord(s2, a2)) return Flow::kBail;
          Wr16(a1, c.CS);
          Wr16(a2, Ip());
          c.SP = s2;
        }
        c.CS = selector;
        c.cs_base_ = static_cast<uint32_t>(selector) << 4;
        c.cs_cache_ = {c.cs_base_, 0xFFFF, 0x9B, 1};
        JumpTo(offset);
        clk += m.reg == 3 ? 15 : 14;
        transfer = true;
        return Flow::kNext;
      }
      return Group(f, Group::kFarIndirect, m);
    default: {
      uint16_t v;
      if (m.mod == 3) {
        v = RmW();
      } else {
        uint32_t a;
        if (!Mem(m, 2, Access::kRead, a)) return Flow::kBail;
        v = Rd16(a);
      }
      if (!Push(v)) return Flow::kBail;
      clk += 4;
      return Flow::kNext;
    }
  }
}

}  // namespace pellorn::core::exec

// The two-byte opcodes (0Fh) and the system instructions of the step's general path (see
// cpu286_step_exec.h): Jcc rel16 (both paths), SLDT, STR, LLDT, LTR, VERR, VERW (0F 00), SGDT,
// SIDT, LGDT, LIDT, SMSW, LMSW (0F 01), LAR, LSL, CLTS, LOADALL (to its group) and the MSW moves
// 0F 20/22. The rule: the fast path takes only Jcc rel16 and bails on the rest; the protected-
// mode-only forms are #UD in real mode; the loading forms are privileged (#GP(0) above CPL 0);
// a memory operand is checked like any other access (SGDT and SIDT as stores).
// Included only by the step's files.
#pragma once

#include <cstdint>

#include "core/cpu286_descriptors.h"
#include "core/cpu286_step_control.h"
#include "core/cpu286_step_exec.h"

namespace pellorn::core::exec {

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::TwoByte(CPU286::StepFrame& f) {
  uint8_t op2;
  if (!Fetch8(op2)) return Flow::kBail;
  if (op2 >= 0x80 && op2 <= 0x8F) {
    // Jcc rel16: one clock whether taken or not, no prefetch flag.
    uint16_t d;
    if (!Fetch16(d)) return Flow::kBail;
    if (Condition(c, op2 & 15)) {
      const uint16_t target = static_cast<uint16_t>(Ip() + d);
      if (!NearTargetOk(target)) return Flow::kBail;
      JumpTo(target);
    }
    return Flow::kNext;
  }
  if constexpr (kFast) return Flow::kBail;  // the system instructions take the general path
  switch (op2) {
    case 0x00:
      return SystemGroup00(op2);
    case 0x02:
    case 0x03:
      return LarLsl(op2);
    case 0x01:
      return SystemGroup01();
    case 0x05:
      return Group(f, Group::kLoadall);
    case 0x06:
      if (pe && cpl != 0) return GeneralProtection();
      c.msw_ &= static_cast<uint16_t>(~8u);
      return Flow::kNext;
    case 0x20:
    case 0x22: {
      uint8_t b;
      if (!Fetch8(b)) return Flow::kBail;
      if (b != 0xC0) return InvalidOpcode(op2);
      if (op2 == 0x20) {
        c.AX = c.msw_;
      } else {
        if (pe && cpl != 0) return GeneralProtection();  // privileged as LMSW is
        LoadMsw(c.AX);
      }
      return Flow::kNext;
    }
    default:
      return InvalidOpcode(op2);
  }
}

// The r/m16 operand of a system instruction: a register, or a checked memory word; false
// when the access faulted (delivered).
template <bool kFast, bool kPm>
[[nodiscard, gnu::always_inline]] inline bool StepExec<kFast, kPm>::ReadRmWord(const ModRM& m, uint16_t& v) {
  if (m.mod == 3) {
    v = RmW();
    return true;
  }
  uint32_t a;
  if (!Mem(m, 2, Access::kRead, a)) return false;
  v = Rd16(a);
  return true;
}

template <bool kFast, bool kPm>
[[nodiscard, gnu::always_inline]] inline bool StepExec<kFast, kPm>::WriteRmWord(const ModRM& m, uint16_t v) {
  if (m.mod == 3) {
    RmW() = v;
    return true;
  }
  uint32_t a;
  if (!Mem(m, 2, Access::kWrite, a)) return false;
  Wr16(a, v);
  return true;
}

// 0F 00: SLDT, STR, LLDT, LTR, VERR, VERW (general path only). They exist only in protected
// mode; LLDT and LTR are privileged.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::SystemGroup00(uint8_t op2) {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg >= 6) return Flow::kNext;  // nothing happens; the displacement is not consumed
  if (!pe) {
    SkipDisplacement(m);
    return InvalidOpcode(op2);
  }
  if ((m.reg == 2 || m.reg == 3) && cpl != 0) return GeneralProtection();
  if (m.reg <= 1) return WriteRmWord(m, m.reg == 0 ? c.ldtr_ : c.tr_) ? Flow::kNext : Flow::kBail;
  uint16_t sel;
  if (!ReadRmWord(m, sel)) return Flow::kBail;
  switch (m.reg) {
    case 2:
      if (!pm::LoadLdtRegister(c, sel, cs, start_ip, opcode)) {
        c.insn_length_ = Length();
        return Flow::kBail;
      }
      break;
    case 3:
      if (!pm::LoadTaskRegister(c, sel, cs, start_ip, opcode)) {
        c.insn_length_ = Length();
        return Flow::kBail;
      }
      break;
    default: c.ZF = pm::VerifySegment(c, sel, m.reg == 5, cpl); break;
  }
  return Flow::kNext;
}

// 0F 02 LAR, 0F 03 LSL (protected mode only): 14 clocks with a register source, 16 with memory.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::LarLsl(uint8_t op2) {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (!pe) {
    SkipDisplacement(m);
    return InvalidOpcode(op2);
  }
  uint16_t sel, out;
  if (!ReadRmWord(m, sel)) return Flow::kBail;
  c.ZF = pm::LoadAccessRightsOrLimit(c, sel, op2 == 0x03, cpl, out);
  if (c.ZF) RegW() = out;
  clk += m.mod == 3 ? 13 : 15;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
[[gnu::always_inline]] inline void StepExec<kFast, kPm>::LoadMsw(uint16_t v) {
  // Bits 1-3 (MP, EM, TS) are loaded; PE can be set but never cleared; 4-15 stay.
  c.msw_ = static_cast<uint16_t>((c.msw_ & 0xFFF0) | (c.msw_ & 1) | (v & 0x0F));
}

// 0F 01: SGDT, SIDT, LGDT, LIDT, SMSW, LMSW (general path only).
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::SystemGroup01() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  switch (m.reg) {
    case 0:
    case 1:
    case 2:
    case 3: {
      if (m.mod == 3) return Flow::kNext;  // no register form: nothing happens
      if (m.reg >= 2 && pe && cpl != 0) return GeneralProtection();
      CPU286::DescTableReg& t = (m.reg & 1) ? c.idtr_ : c.gdtr_;
      const uint16_t before = k;
      const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
      uncounted = static_cast<uint16_t>(k - before);
      const uint32_t base = access::SegmentBase(c, access::OperandSegment(segment, m));
      // In protected mode the six-byte image is a store like any other (null DS or ES,
      // limit, writable data; #SS through SS). LGDT and LIDT read theirs untested.
      uint32_t image_at;
      if (m.reg < 2 && pe && !Checked(access::OperandSegment(segment, m), off, 6, Access::kWrite, image_at))
        return Flow::kBail;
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
      return Flow::kNext;
    }
    case 4:
      return WriteRmWord(m, c.msw_) ? Flow::kNext : Flow::kBail;
    case 6: {
      if (pe && cpl != 0) return GeneralProtection();
      uint16_t v;
      if (!ReadRmWord(m, v)) return Flow::kBail;
      LoadMsw(v);
      return Flow::kNext;
    }
    default:
      return Flow::kNext;  // /5 and /7 do nothing
  }
}

}  // namespace pellorn::core::exec

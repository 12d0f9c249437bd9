// The opcode map of the step, both paths (see cpu286_step_exec.h): one row per first byte, naming
// the form and the member of its family that executes it (cpu286_step_alu.h, _control.h,
// _data.h, _string.h, _system.h) or the group handler it goes to. The short forms are written
// in place, each under its family's rule: INC, DEC, PUSH, POP and XCHG of a register, MOV r,imm,
// MOV between the accumulator and a direct offset, XLAT, the near branches, real mode's far
// transfers and IRET, HLT, CLI, STI and the flag bits (the compiler's code for the step depends
// on where these bodies are; see cpu286_step_control.h). Included only by the step's files
// (through cpu286_step_paths.h).
#pragma once

#include <cstdint>
#include <utility>

#include "core/cpu286_step_alu.h"
#include "core/cpu286_step_control.h"
#include "core/cpu286_step_data.h"
#include "core/cpu286_step_exec.h"
#include "core/cpu286_step_string.h"
#include "core/cpu286_step_system.h"

namespace pellorn::core::exec {

// One instruction with opcode kOp, its prefixes and opcode byte consumed.
template <unsigned kOp, bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow Execute(StepExec<kFast, kPm>& x, CPU286::StepFrame& f) {
  CPU286& c = x.c;
  if constexpr (kOp < 0x40 && (kOp & 7) < 6) {
    // The eight ALU operations: op r/m,r; op r,r/m; op AL/AX,imm (26h, 2Eh, 36h, 3Eh are
    // prefixes and never get here).
    constexpr int kAlu = kOp >> 3;
    constexpr unsigned kBits = (kOp & 1) ? 16 : 8;
    if constexpr ((kOp & 6) == 0) return x.template AluRmReg<kAlu, kBits>();
    else if constexpr ((kOp & 6) == 2) return x.template AluRegRm<kAlu, kBits>();
    else return x.template AluAccImm<kAlu, kBits>();
  } else if constexpr (kOp >= 0x40 && kOp <= 0x4F) {
    R16(c, kOp) = static_cast<uint16_t>(IncDec<16>(c, R16(c, kOp), kOp >= 0x48));
    x.clk += 1;
    return Flow::kNext;
  } else if constexpr (kOp >= 0x50 && kOp <= 0x57) {
    if (!x.Push(R16(c, kOp))) return Flow::kBail;  // PUSH SP stores the value before the push
    x.clk += 2;
    return Flow::kNext;
  } else if constexpr (kOp >= 0x58 && kOp <= 0x5F) {
    uint16_t v;
    if (!x.Pop(v)) return Flow::kBail;
    R16(c, kOp) = v;  // POP SP keeps the popped word
    x.clk += 4;
    return Flow::kNext;
  } else if constexpr (kOp >= 0x70 && kOp <= 0x7F) {
    uint8_t b;
    if (!x.Fetch8(b)) return Flow::kBail;
    const int8_t d = static_cast<int8_t>(b);
    if (Condition(c, kOp & 15)) {
      const uint16_t target = static_cast<uint16_t>(x.Ip() + d);
      if (!x.NearTargetOk(target)) return Flow::kBail;
      x.JumpTo(target);
      x.clk += 6;
    } else {
      x.clk += 2;
    }
    return Flow::kNext;
  } else if constexpr (kOp >= 0x91 && kOp <= 0x97) {
    std::swap(c.AX, R16(c, kOp));
    x.clk += 2;
    return Flow::kNext;
  } else if constexpr (kOp >= 0xB0 && kOp <= 0xB7) {
    if (!x.Fetch8(R8(c, kOp))) return Flow::kBail;
    x.clk += 1;
    return Flow::kNext;
  } else if constexpr (kOp >= 0xB8 && kOp <= 0xBF) {
    if (!x.Fetch16(R16(c, kOp))) return Flow::kBail;
    x.clk += 1;
    return Flow::kNext;
  } else if constexpr (kOp >= 0xE0 && kOp <= 0xE3) {
    uint8_t b;
    if (!x.Fetch8(b)) return Flow::kBail;
    const int8_t d = static_cast<int8_t>(b);
    bool taken;
    if constexpr (kOp == 0xE3) {
      taken = c.CX == 0;
      if (taken && !x.NearTargetOk(static_cast<uint16_t>(x.Ip() + d))) return Flow::kBail;
    } else {
      const uint16_t cx = static_cast<uint16_t>(c.CX - 1);
      taken = cx != 0 && (kOp == 0xE2 || c.ZF == (kOp == 0xE1));
      if (taken && !x.NearTargetOk(static_cast<uint16_t>(x.Ip() + d))) return Flow::kBail;
      c.CX = cx;
    }
    if (taken) {
      x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
      x.clk += 7;
    } else {
      x.clk += 3;
    }
    return Flow::kNext;
  } else if constexpr (kOp == 0xC0 || kOp == 0xC1 || (kOp >= 0xD0 && kOp <= 0xD3)) {
    return x.template Shift<kOp>(f);
  } else if constexpr (kOp == 0x27 || kOp == 0x2F || kOp == 0x37 || kOp == 0x3F || kOp == 0xD4 || kOp == 0xD5) {
    return x.Group(f, Group::kDecimal);
  } else if constexpr (kOp == 0x69 || kOp == 0x6B) {
    return x.Group(f, Group::kImulImmediate);
  } else if constexpr ((kOp >= 0xA4 && kOp <= 0xA7) || (kOp >= 0xAA && kOp <= 0xAF)) {
    if constexpr (kFast) {
      if (x.rep == 0) return x.template StringElement<kOp>();
    }
    return x.Group(f, Group::kString);
  } else if constexpr (kOp >= 0x6C && kOp <= 0x6F) {
    return x.Group(f, Group::kString);
  } else if constexpr ((kOp >= 0xE4 && kOp <= 0xE7) || (kOp >= 0xEC && kOp <= 0xEF)) {
    return x.Group(f, Group::kPortIo);
  } else if constexpr (kOp == 0xCC || kOp == 0xCD || kOp == 0xCE) {
    return x.Group(f, Group::kSoftwareInterrupt);
  } else if constexpr (kOp == 0xCF) {
    if constexpr (kFast && !kPm) {
      // Real-mode IRET: IP, CS and the flags image from the stack, each word checked before
      // anything changes (a word at FFFFh or outside plain RAM bails to the group); IOPL and
      // NT keep their values. 17 clocks.
      const uint16_t sp = c.SP;
      uint16_t ip, cs, image;
      if (!x.Peek(sp, ip) || !x.Peek(static_cast<uint16_t>(sp + 2), cs) ||
          !x.Peek(static_cast<uint16_t>(sp + 4), image))
        return Flow::kBail;
      c.SP = static_cast<uint16_t>(sp + 6);
      c.IP = ip;
      c.CS = cs;
      c.cs_base_ = static_cast<uint32_t>(cs) << 4;
      c.cs_cache_ = {c.cs_base_, 0xFFFF, 0x9B, 1};
      x.JumpTo(ip);
      c.LoadFlagBits(image);
      c.MatchSwIntReturn(cs, ip, x.cs, x.start_ip);
      x.clk += 16;
      x.transfer = true;
      return Flow::kNext;
    }
    return x.Group(f, Group::kIret);
  } else if constexpr (kOp == 0x9A || kOp == 0xCA || kOp == 0xCB || kOp == 0xEA) {
    if constexpr (kFast && !kPm) {
      // Real mode: the far transfers of the group, checked in full before anything changes
      // (a stack word at FFFFh or outside plain RAM bails to the group), with its clocks:
      // CALL 13, JMP 11, RETF 15.
      auto load_cs = [&](uint16_t selector) {
        c.CS = selector;
        c.cs_base_ = static_cast<uint32_t>(selector) << 4;
        c.cs_cache_ = {c.cs_base_, 0xFFFF, 0x9B, 1};
      };
      if constexpr (kOp == 0x9A || kOp == 0xEA) {
        uint16_t offset, selector;
        if (!x.Fetch16(offset) || !x.Fetch16(selector)) return Flow::kBail;
        if constexpr (kOp == 0x9A) {
          const uint16_t s1 = static_cast<uint16_t>(c.SP - 2), s2 = static_cast<uint16_t>(c.SP - 4);
          uint32_t a1, a2;
          if (!x.StackWord(s1, a1) || !x.StackWord(s2, a2)) return Flow::kBail;
          x.Wr16(a1, c.CS);
          x.Wr16(a2, x.Ip());
          c.SP = s2;
        }
        load_cs(selector);
        x.JumpTo(offset);
        x.clk += kOp == 0x9A ? 12 : 10;
      } else {
        uint16_t n = 0;
        if (kOp == 0xCA && !x.Fetch16(n)) return Flow::kBail;
        const uint16_t sp = c.SP;
        uint16_t ip, cs;
        if (!x.Peek(sp, ip) || !x.Peek(static_cast<uint16_t>(sp + 2), cs)) return Flow::kBail;
        c.SP = static_cast<uint16_t>(sp + 4 + n);
        load_cs(cs);
        c.IP = ip;
        x.JumpTo(ip);
        c.MatchSwIntReturn(cs, ip, x.cs, x.start_ip);
        x.clk += 14;
      }
      x.transfer = true;
      return Flow::kNext;
    }
    return x.Group(f, Group::kFarTransfer);
  } else if constexpr (kOp == 0x62 || kOp == 0x63 || kOp == 0x9B || (kOp >= 0xD8 && kOp <= 0xDF)) {
    return x.Group(f, Group::kEscape);
  } else {
    switch (kOp) {
      case 0x80:
      case 0x82: return x.template AluRmImm<8, true>();
      case 0x81: return x.template AluRmImm<16, false>();
      case 0x83: return x.template AluRmImm<16, true>();
      case 0x84: return x.template TestRmReg<8>();
      case 0x85: return x.template TestRmReg<16>();
      case 0xA8:
      case 0xA9: {
        uint16_t imm;
        if (!x.template FetchImm<kOp == 0xA8, false>(imm)) return Flow::kBail;
        Alu<4, kOp == 0xA8 ? 8 : 16>(c, kOp == 0xA8 ? c.AX & 0xFF : c.AX, imm);
        x.clk += 2;
        return Flow::kNext;
      }
      case 0xF6: return x.template Group3<8>(f);
      case 0xF7: return x.template Group3<16>(f);
      case 0xFE: return x.Group4();
      case 0xFF: return x.Group5(f);

      case 0x06: if (!x.Push(c.ES)) return Flow::kBail; x.clk += 2; return Flow::kNext;
      case 0x0E: if (!x.Push(c.CS)) return Flow::kBail; x.clk += 2; return Flow::kNext;
      case 0x16: if (!x.Push(c.SS)) return Flow::kBail; x.clk += 2; return Flow::kNext;
      case 0x1E: if (!x.Push(c.DS)) return Flow::kBail; x.clk += 2; return Flow::kNext;
      case 0x07: return x.PopSreg(0);
      case 0x17: return x.PopSreg(2);
      case 0x1F: return x.PopSreg(3);
      case 0x60: return x.Pusha();
      case 0x61: return x.Popa();
      case 0x68:
      case 0x6A: {
        uint16_t v;
        if (!x.template FetchImm<kOp == 0x6A>(v) || !x.Push(v)) return Flow::kBail;
        x.clk += 2;
        return Flow::kNext;
      }
      case 0x8F: return x.PopRm();
      case 0xC8: return x.Enter();
      case 0xC9: return x.Leave();

      case 0x86: return x.template XchgRmReg<8>();
      case 0x87: return x.template XchgRmReg<16>();
      case 0x88: return x.template MovRmReg<8>();
      case 0x89: return x.template MovRmReg<16>();
      case 0x8A: return x.template MovRegRm<8>();
      case 0x8B: return x.template MovRegRm<16>();
      case 0x8C: return x.MovRmSreg();
      case 0x8D: return x.Lea();
      case 0x8E: return x.MovSregRm();
      case 0x90: x.clk += 2; return Flow::kNext;
      case 0x98: c.AX = static_cast<uint16_t>(static_cast<int8_t>(c.AX & 0xFF)); x.clk += 1; return Flow::kNext;
      case 0x99: c.DX = (c.AX & 0x8000) ? 0xFFFF : 0; x.clk += 1; return Flow::kNext;
      case 0xA0:
      case 0xA1:
      case 0xA2:
      case 0xA3: {
        constexpr unsigned kSize = (kOp & 1) ? 2 : 1;
        constexpr bool kStore = kOp >= 0xA2;
        uint16_t off;
        uint32_t a;
        if (!x.Fetch16(off) || !x.Direct(off, kSize, kStore ? Access::kWrite : Access::kRead, a)) return Flow::kBail;
        if constexpr (kOp == 0xA0) R8(c, 0) = x.Rd8(a);
        else if constexpr (kOp == 0xA1) c.AX = x.Rd16(a);
        else if constexpr (kOp == 0xA2) x.Wr8(a, static_cast<uint8_t>(c.AX));
        else x.Wr16(a, c.AX);
        x.clk += kStore ? 2 : 4;
        return Flow::kNext;
      }
      case 0xC4: return x.LoadFarPointer(false);
      case 0xC5: return x.LoadFarPointer(true);
      case 0xC6: return x.template MovRmImm<8>();
      case 0xC7: return x.template MovRmImm<16>();
      case 0xD6: R8(c, 0) = c.CF ? 0xFF : 0x00; return Flow::kNext;
      case 0xD7: {
        uint32_t a;
        if (!x.Direct(static_cast<uint16_t>(c.BX + (c.AX & 0xFF)), 1, Access::kRead, a)) return Flow::kBail;
        R8(c, 0) = x.Rd8(a);
        x.clk += 4;
        return Flow::kNext;
      }

      case 0xE8: {
        uint16_t d;
        if (!x.Fetch16(d)) return Flow::kBail;
        const uint16_t target = static_cast<uint16_t>(x.Ip() + d);
        if (!x.NearTargetOk(target)) return Flow::kBail;
        if (!x.Push(x.Ip())) return Flow::kBail;
        x.JumpTo(target);
        x.clk += 6;
        x.transfer = true;
        return Flow::kNext;
      }
      case 0xE9: {
        uint16_t d;
        if (!x.Fetch16(d)) return Flow::kBail;
        if (!x.NearTargetOk(static_cast<uint16_t>(x.Ip() + d))) return Flow::kBail;
        x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
        x.clk += 6;
        x.transfer = true;
        return Flow::kNext;
      }
      case 0xEB: {
        uint8_t b;
        if (!x.Fetch8(b)) return Flow::kBail;
        const int8_t d = static_cast<int8_t>(b);
        if (!x.NearTargetOk(static_cast<uint16_t>(x.Ip() + d))) return Flow::kBail;
        x.JumpTo(static_cast<uint16_t>(x.Ip() + d));
        x.clk += 6;
        x.transfer = true;
        return Flow::kNext;
      }
      case 0xC2:
      case 0xC3: {
        uint16_t n = 0;
        if (kOp == 0xC2 && !x.Fetch16(n)) return Flow::kBail;
        uint16_t target;
        // The target is tested before SP moves, so that a refused return is left undone.
        if (!x.Peek(c.SP, target) || !x.NearTargetOk(target)) return Flow::kBail;
        c.SP = static_cast<uint16_t>(c.SP + 2);
        c.SP = static_cast<uint16_t>(c.SP + n);
        x.JumpTo(target);
        x.clk += 10;
        x.transfer = true;
        return Flow::kNext;
      }

      case 0x9C: if (!x.Push(c.PackFlags())) return Flow::kBail; x.clk += 2; return Flow::kNext;
      case 0x9D: return x.Popf();
      case 0x9E: return x.Sahf();
      case 0x9F: return x.Lahf();
      case 0xF4:
        if constexpr (kFast && kPm) return Flow::kBail;  // privileged
        if (x.Pe() && x.cpl != 0) return x.GeneralProtection();
        c.halted_ = 1;
        x.clk += 1;
        return Flow::kNext;
      case 0xF5: c.CF ^= 1; x.clk += 1; return Flow::kNext;
      case 0xF8: c.CF = 0; x.clk += 1; return Flow::kNext;
      case 0xF9: c.CF = 1; x.clk += 1; return Flow::kNext;
      // CLI and STI are I/O-privileged: in protected mode, above IOPL they fault.
      case 0xFA:
        if constexpr (kFast && kPm) return Flow::kBail;  // I/O-privileged
        if (x.Pe() && x.cpl > c.IOPL) return x.GeneralProtection();
        c.IF = 0;
        x.clk += 2;
        return Flow::kNext;
      case 0xFB:
        if constexpr (kFast && kPm) return Flow::kBail;
        if (x.Pe() && x.cpl > c.IOPL) return x.GeneralProtection();
        c.IF = 1;
        c.irq_shadow_ = 1;
        x.clk += 1;
        return Flow::kNext;
      case 0xFC: c.DF = 0; x.clk += 1; return Flow::kNext;
      case 0xFD: c.DF = 1; x.clk += 1; return Flow::kNext;

      case 0x0F: return x.TwoByte(f);

      // 64h-67h, F1h and the prefix bytes (which never get here) are invalid on the 80286.
      default: return x.InvalidOpcode();
    }
  }
}

}  // namespace pellorn::core::exec

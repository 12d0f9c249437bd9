// Arithmetic, logic and shifts of the step, both paths (see cpu286_step_exec.h): the eight ALU
// operations (00h-3Dh, 80h-83h), TEST (84h, 85h, F6/F7 /0 /1), NOT and NEG (F6/F7 /2 /3), INC
// and DEC of a byte (FE), and the register forms of the shifts and rotates on the fast path.
// The rule: a read-modify-write memory operand is checked once, for the write, before it is
// read, so a refused write leaves the flags and the operand as they were; an immediate that
// follows a memory operand is fetched after it; the flags come from the host's own instruction
// (x86-64) or from portable arithmetic, the same six either way. Multiply and divide go to
// their group, but for the register forms the fast path takes (those cannot fault).
// Included only by the step's files.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/cpu286_step_exec.h"

namespace pellorn::core::exec {

#if defined(__x86_64__)
// The host's arithmetic flags after one of its own instructions are the 80286's for these
// operations (CF, PF, AF, ZF, SF and OF mean the same). LAHF leaves SF ZF AF PF CF in AH; this
// table spreads them into bytes CF PF AF ZF SF (the CPU's adjacent CF PF AF ZF take one store),
// so that one load replaces the bit arithmetic.
inline constexpr std::array<uint64_t, 256> kLahfToFlagBytes = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t ah = 0; ah < 256; ++ah)
    t[ah] = (ah & 1) | ((ah >> 2) & 1) << 8 | ((ah >> 4) & 1) << 16 | ((ah >> 6) & 1) << 24 | ((ah >> 7) & 1) << 32;
  return t;
}();

// Stores the flags an instruction left in AH (LAHF, `ah` its value 0-255) and OF. `keep_af`
// false clears AF, as the logic operations do (the host leaves it undefined there).
[[gnu::always_inline]] inline void StoreHostFlags(CPU286& c, uint64_t ah, uint8_t of, bool keep_af = true) {
  uint64_t packed = kLahfToFlagBytes[ah];
  if (!keep_af) packed &= ~uint64_t{0xFF0000};
  const uint32_t low = static_cast<uint32_t>(packed);
  std::memcpy(&c.CF, &low, 4);
  c.SF = static_cast<uint8_t>(packed >> 32);
  c.OF = of;
}

// After the host instruction: LAHF, SETO, and AH moved to EAX (the output `ah`, 0-255).
#define PELLORN_HOST_FLAGS_OUT "\n\tlahf\n\tseto %[of]\n\tmovzbl %%ah, %%eax"

// One host ALU instruction on w-bit operands followed by LAHF and SETO. With a carry in (ADC,
// SBB and the carry-preserving INC and DEC) the host's carry flag is set from `cf` first.
#define PELLORN_HOST_ALU(insn8, insn16)                                                                                \
  if constexpr (kBits == 8) {                                                                                          \
    uint8_t r8 = static_cast<uint8_t>(a);                                                                              \
    if constexpr (kCarryIn)                                                                                            \
      asm("btl $0, %k[cf]\n\t" insn8 " %b[b], %b[r]" PELLORN_HOST_FLAGS_OUT                                            \
          : [r] "+q"(r8), "=&a"(ah), [of] "=&q"(of)                                                                    \
          : [b] "q"(static_cast<uint8_t>(b)), [cf] "r"(static_cast<uint32_t>(c.CF))                                    \
          : "cc");                                                                                                     \
    else                                                                                                               \
      asm(insn8 " %b[b], %b[r]" PELLORN_HOST_FLAGS_OUT                                                                 \
          : [r] "+q"(r8), "=&a"(ah), [of] "=&q"(of)                                                                    \
          : [b] "q"(static_cast<uint8_t>(b))                                                                           \
          : "cc");                                                                                                     \
    r = r8;                                                                                                            \
  } else {                                                                                                             \
    uint16_t r16 = static_cast<uint16_t>(a);                                                                           \
    if constexpr (kCarryIn)                                                                                            \
      asm("btl $0, %k[cf]\n\t" insn16 " %w[b], %w[r]" PELLORN_HOST_FLAGS_OUT                                           \
          : [r] "+r"(r16), "=&a"(ah), [of] "=&q"(of)                                                                   \
          : [b] "r"(static_cast<uint16_t>(b)), [cf] "r"(static_cast<uint32_t>(c.CF))                                   \
          : "cc");                                                                                                     \
    else                                                                                                               \
      asm(insn16 " %w[b], %w[r]" PELLORN_HOST_FLAGS_OUT                                                                \
          : [r] "+r"(r16), "=&a"(ah), [of] "=&q"(of)                                                                   \
          : [b] "r"(static_cast<uint16_t>(b))                                                                          \
          : "cc");                                                                                                     \
    r = r16;                                                                                                           \
  }

// The eight two-operand operations (0 ADD, 1 OR, 2 ADC, 3 SBB, 4 AND, 5 SUB, 6 XOR, 7 CMP) on
// w-bit values; sets all six arithmetic flags and returns the result.
template <int kOp, unsigned kBits>
[[gnu::always_inline]] inline uint32_t Alu(CPU286& c, uint32_t a, uint32_t b) {
  uint32_t r;
  uint64_t ah;  // AH after the instruction
  uint8_t of;
  constexpr bool kCarryIn = kOp == 2 || kOp == 3;
  if constexpr (kOp == 0) { PELLORN_HOST_ALU("addb", "addw") }
  else if constexpr (kOp == 1) { PELLORN_HOST_ALU("orb", "orw") }
  else if constexpr (kOp == 2) { PELLORN_HOST_ALU("adcb", "adcw") }
  else if constexpr (kOp == 3) { PELLORN_HOST_ALU("sbbb", "sbbw") }
  else if constexpr (kOp == 4) { PELLORN_HOST_ALU("andb", "andw") }
  else if constexpr (kOp == 5) { PELLORN_HOST_ALU("subb", "subw") }
  else if constexpr (kOp == 6) { PELLORN_HOST_ALU("xorb", "xorw") }
  else { PELLORN_HOST_ALU("cmpb", "cmpw") }
  StoreHostFlags(c, ah, of, !(kOp == 1 || kOp == 4 || kOp == 6));
  return kOp == 7 ? a : r;
}

// A host unary instruction (INC, DEC, NEG) on w-bit operands followed by LAHF and SETO; with a
// carry in the host's carry is set from `cf` first, so INC and DEC hand the CPU's CF back.
#define PELLORN_HOST_UNARY(insn8, insn16)                                                                              \
  if constexpr (kBits == 8) {                                                                                          \
    uint8_t r8 = static_cast<uint8_t>(a);                                                                              \
    if constexpr (kCarryIn)                                                                                            \
      asm("btl $0, %k[cf]\n\t" insn8 " %b[r]" PELLORN_HOST_FLAGS_OUT                                                   \
          : [r] "+q"(r8), "=&a"(ah), [of] "=&q"(of)                                                                    \
          : [cf] "r"(static_cast<uint32_t>(c.CF))                                                                      \
          : "cc");                                                                                                     \
    else                                                                                                               \
      asm(insn8 " %b[r]" PELLORN_HOST_FLAGS_OUT : [r] "+q"(r8), "=&a"(ah), [of] "=&q"(of) : : "cc");                   \
    r = r8;                                                                                                            \
  } else {                                                                                                             \
    uint16_t r16 = static_cast<uint16_t>(a);                                                                           \
    if constexpr (kCarryIn)                                                                                            \
      asm("btl $0, %k[cf]\n\t" insn16 " %w[r]" PELLORN_HOST_FLAGS_OUT                                                  \
          : [r] "+r"(r16), "=&a"(ah), [of] "=&q"(of)                                                                   \
          : [cf] "r"(static_cast<uint32_t>(c.CF))                                                                      \
          : "cc");                                                                                                     \
    else                                                                                                               \
      asm(insn16 " %w[r]" PELLORN_HOST_FLAGS_OUT : [r] "+r"(r16), "=&a"(ah), [of] "=&q"(of) : : "cc");                 \
    r = r16;                                                                                                           \
  }

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t IncDec(CPU286& c, uint32_t a, bool dec) {
  uint32_t r;
  uint64_t ah;  // AH after the instruction
  uint8_t of;
  constexpr bool kCarryIn = true;
  if (dec) { PELLORN_HOST_UNARY("decb", "decw") }
  else { PELLORN_HOST_UNARY("incb", "incw") }
  StoreHostFlags(c, ah, of);
  return r;
}

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t Neg(CPU286& c, uint32_t a) {
  uint32_t r;
  uint64_t ah;  // AH after the instruction
  uint8_t of;
  constexpr bool kCarryIn = false;
  PELLORN_HOST_UNARY("negb", "negw")
  StoreHostFlags(c, ah, of);
  return r;
}

// SHL, SHR or SAR (ModRM reg 4, 5 or 7) by one on the host, whose CF, PF, ZF, SF and OF after a
// one-bit shift are the 80286's. AF, which the host leaves undefined, keeps its value, as the
// shift members leave it.
template <unsigned kReg, unsigned kBits>
[[gnu::always_inline]] inline uint32_t HostShiftBy1(CPU286& c, uint32_t a) {
  uint32_t r;
  uint64_t ah;
  uint8_t of;
  constexpr bool kCarryIn = false;
  if constexpr (kReg == 5) { PELLORN_HOST_UNARY("shrb $1,", "shrw $1,") }
  else if constexpr (kReg == 7) { PELLORN_HOST_UNARY("sarb $1,", "sarw $1,") }
  else { PELLORN_HOST_UNARY("shlb $1,", "shlw $1,") }
  const uint8_t af = c.AF;
  StoreHostFlags(c, ah, of);
  c.AF = af;
  return r;
}
#undef PELLORN_HOST_UNARY
#undef PELLORN_HOST_ALU
#undef PELLORN_HOST_FLAGS_OUT

#else  // portable flag arithmetic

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
  StoreFlags(c, cf, kParityTable[r & 0xFF], af, r == 0, (r >> kTop) & 1, of);
  return r;
}

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t IncDec(CPU286& c, uint32_t a, bool dec) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  constexpr uint32_t kMsb = 1u << (kBits - 1);
  const uint32_t r = (dec ? a - 1 : a + 1) & kMask;
  const uint32_t of = dec ? a == kMsb : a == kMsb - 1;
  StoreFlags(c, c.CF, kParityTable[r & 0xFF], ((a ^ r) >> 4) & 1, r == 0, (r >> (kBits - 1)) & 1, of);
  return r;
}

template <unsigned kBits>
[[gnu::always_inline]] inline uint32_t Neg(CPU286& c, uint32_t a) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  const uint32_t r = (0u - a) & kMask;
  StoreFlags(c, a != 0, kParityTable[r & 0xFF], ((a ^ r) >> 4) & 1, r == 0, (r >> (kBits - 1)) & 1,
             a == (1u << (kBits - 1)));
  return r;
}

// SHL, SHR or SAR (ModRM reg 4, 5 or 7) by one.
template <unsigned kReg, unsigned kBits>
[[gnu::always_inline]] inline uint32_t HostShiftBy1(CPU286& c, uint32_t a) {
  if constexpr (kBits == 8) {
    const uint8_t v = static_cast<uint8_t>(a);
    return kReg == 5 ? c.Shr8(v, 1) : kReg == 7 ? c.Sar8(v, 1) : c.Shl8(v, 1);
  } else {
    const uint16_t v = static_cast<uint16_t>(a);
    return kReg == 5 ? c.Shr16(v, 1) : kReg == 7 ? c.Sar16(v, 1) : c.Shl16(v, 1);
  }
}
#endif

// C0, C1, D0-D3. The register forms run here on the fast path (the shift members set the
// flags; the clocks are the group's: 2 for a count of 1, 5 for CL or an immediate); the
// memory forms and the general path go to the shift group.
template <bool kFast, bool kPm>
template <unsigned kOp>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Shift(CPU286::StepFrame& f) {
  if constexpr (kFast) {
    if (pc[k] >= 0xC0) {
      ModRM m;
      if (!FetchModrm(m)) return Flow::kBail;
      constexpr unsigned kSource = kOp < 0xD0 ? 0 : (kOp & 2) ? 2 : 1;  // imm8, 1, CL
      uint8_t count = kSource == 1 ? 1 : static_cast<uint8_t>(c.CX);
      if (kSource == 0 && !Fetch8(count)) return Flow::kBail;
      if constexpr (kOp & 1) {
        uint16_t& r = RmW();
        switch (m.reg) {
          case 0: r = c.Rol16Step(r, count); break;
          case 1: r = c.Ror16Step(r, count); break;
          case 2: r = c.Rcl16Step(r, count); break;
          case 3: r = c.Rcr16Step(r, count); break;
          case 5: r = kSource == 1 ? HostShiftBy1<5, 16>(c, r) : c.Shr16(r, count); break;
          case 7: r = kSource == 1 ? HostShiftBy1<7, 16>(c, r) : c.Sar16(r, count); break;
          default: r = kSource == 1 ? HostShiftBy1<4, 16>(c, r) : c.Shl16(r, count); break;  // 4 and 6
        }
      } else {
        uint8_t& r = RmB();
        switch (m.reg) {
          case 0: r = c.Rol8Step(r, count); break;
          case 1: r = c.Ror8Step(r, count); break;
          case 2: r = c.Rcl8Step(r, count); break;
          case 3: r = c.Rcr8Step(r, count); break;
          case 5: r = kSource == 1 ? HostShiftBy1<5, 8>(c, r) : c.Shr8(r, count); break;
          case 7: r = kSource == 1 ? HostShiftBy1<7, 8>(c, r) : c.Sar8(r, count); break;
          default: r = kSource == 1 ? HostShiftBy1<4, 8>(c, r) : c.Shl8(r, count); break;
        }
      }
      clk += kSource == 1 ? 1 : 4;
      return Flow::kNext;
    }
  }
  return Group(f, Group::kShift);
}

// op r/m, reg (00h + 8 op, 01h + 8 op)
template <bool kFast, bool kPm>
template <int kOp, unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::AluRmReg() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.mod == 3) {
    if constexpr (kBits == 8) {
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, RmB(), RegB()));
      if (kOp != 7) RmB() = r;
    } else {
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, RmW(), RegW()));
      if (kOp != 7) RmW() = r;
    }
    clk += 1;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, kBits / 8, kOp == 7 ? Access::kRead : Access::kReadWrite, a)) return Flow::kBail;
  if constexpr (kBits == 8) {
    const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, Rd8(a), RegB()));
    if (kOp != 7) Wr8(a, r);
  } else {
    const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, Rd16(a), RegW()));
    if (kOp != 7) Wr16(a, r);
  }
  clk += 6;
  return Flow::kNext;
}

// op reg, r/m (02h + 8 op, 03h + 8 op)
template <bool kFast, bool kPm>
template <int kOp, unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::AluRegRm() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  uint32_t b;
  if (m.mod == 3) {
    b = kBits == 8 ? RmB() : RmW();
    clk += 1;
  } else {
    uint32_t a;
    if (!Mem(m, kBits / 8, Access::kRead, a)) return Flow::kBail;
    b = kBits == 8 ? Rd8(a) : Rd16(a);
    clk += kOp == 7 ? 5 : 6;
  }
  if constexpr (kBits == 8) {
    const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, RegB(), b));
    if (kOp != 7) RegB() = r;
  } else {
    const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, RegW(), b));
    if (kOp != 7) RegW() = r;
  }
  return Flow::kNext;
}

// op AL, imm8 / op AX, imm16
template <bool kFast, bool kPm>
template <int kOp, unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::AluAccImm() {
  if constexpr (kBits == 8) {
    uint8_t imm;
    if (!Fetch8(imm)) return Flow::kBail;
    const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, c.AX & 0xFF, imm));
    if (kOp != 7) c.AX = static_cast<uint16_t>((c.AX & 0xFF00) | r);
  } else {
    uint16_t imm;
    if (!Fetch16(imm)) return Flow::kBail;
    const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, c.AX, imm));
    if (kOp != 7) c.AX = r;
  }
  clk += 2;
  return Flow::kNext;
}

// 80h-83h: the r/m operand is read before the immediate is fetched, CMP included.
template <bool kFast, bool kPm>
template <int kOp, unsigned kBits, bool kImm8>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::AluRmImmOp(const ModRM& m) {
  if (m.mod == 3) {
    if constexpr (kBits == 8) {
      uint8_t imm;
      if (!Fetch8(imm)) return Flow::kBail;
      const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, RmB(), imm));
      if (kOp != 7) RmB() = r;
    } else {
      uint16_t imm;
      if (!FetchImm<kImm8>(imm)) return Flow::kBail;
      const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, RmW(), imm));
      if (kOp != 7) RmW() = r;
    }
    clk += 2;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, kBits / 8, kOp == 7 ? Access::kRead : Access::kReadWrite, a)) return Flow::kBail;
  if constexpr (kBits == 8) {
    const uint8_t v = Rd8(a);
    uint8_t imm;
    if (!Fetch8(imm)) return Flow::kBail;
    const uint8_t r = static_cast<uint8_t>(Alu<kOp, 8>(c, v, imm));
    if (kOp != 7) Wr8(a, r);
  } else {
    const uint16_t v = Rd16(a);
    uint16_t imm;
    if (!FetchImm<kImm8>(imm)) return Flow::kBail;
    const uint16_t r = static_cast<uint16_t>(Alu<kOp, 16>(c, v, imm));
    if (kOp != 7) Wr16(a, r);
  }
  clk += kOp == 7 ? 5 : 6;
  return Flow::kNext;
}

template <bool kFast, bool kPm>
template <unsigned kBits, bool kImm8>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::AluRmImm() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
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

template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::TestRmReg() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  uint32_t a;
  if (m.mod == 3) {
    a = kBits == 8 ? RmB() : RmW();
    clk += 1;
  } else {
    uint32_t at;
    if (!Mem(m, kBits / 8, Access::kRead, at)) return Flow::kBail;
    a = kBits == 8 ? Rd8(at) : Rd16(at);
    clk += 5;
  }
  Alu<4, kBits>(c, a, kBits == 8 ? RegB() : RegW());
  return Flow::kNext;
}

// F6h / F7h: /0 /1 TEST imm, /2 NOT, /3 NEG, /4-/7 multiply and divide (handed off).
template <bool kFast, bool kPm>
template <unsigned kBits>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Group3(CPU286::StepFrame& f) {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg >= 4) {
    if constexpr (kFast) {
      // MUL and IMUL of a register cannot fault: done here, with the group's clocks (13 for
      // a byte, 21 for a word).
      if (m.mod == 3 && m.reg < 6) {
        if constexpr (kBits == 8) {
          if (m.reg == 4) c.Mul8(RmB());
          else c.Imul8(RmB());
        } else {
          if (m.reg == 4) c.Mul16(RmW());
          else c.Imul16(RmW());
        }
        clk += kBits == 8 ? 12 : 20;
        return Flow::kNext;
      }
      // DIV of a register whose quotient fits (no divide error): 14 clocks for a byte, 22
      // for a word; the flags stay.
      if (m.mod == 3 && m.reg == 6) {
        if constexpr (kBits == 8) {
          const uint32_t d = RmB();
          if (d != 0 && (c.AX >> 8) < d) {
            c.AX = static_cast<uint16_t>((c.AX % d) << 8 | c.AX / d);
            clk += 13;
            return Flow::kNext;
          }
        } else {
          const uint32_t d = RmW();
          if (d != 0 && c.DX < d) {
            const uint32_t n = static_cast<uint32_t>(c.DX) << 16 | c.AX;
            c.DX = static_cast<uint16_t>(n % d);
            c.AX = static_cast<uint16_t>(n / d);
            clk += 21;
            return Flow::kNext;
          }
        }
      }
    }
    return Group(f, Group::kMulDiv, m);
  }
  constexpr uint32_t kMask = (1u << kBits) - 1;
  uint32_t at = 0;
  uint32_t v;
  if (m.mod == 3) {
    v = kBits == 8 ? RmB() : RmW();
  } else {
    if (!Mem(m, kBits / 8, m.reg < 2 ? Access::kRead : Access::kReadWrite, at)) return Flow::kBail;
    v = kBits == 8 ? Rd8(at) : Rd16(at);
  }
  if (m.reg < 2) {
    uint16_t imm;
    if (!FetchImm<kBits == 8, false>(imm)) return Flow::kBail;
    Alu<4, kBits>(c, v, imm);
    clk += m.mod == 3 ? 2 : 5;
    return Flow::kNext;
  }
  const uint32_t r = m.reg == 2 ? (~v & kMask) : Neg<kBits>(c, v);
  clk += m.mod == 3 ? 1 : 6;
  if (m.mod == 3) {
    if constexpr (kBits == 8) RmB() = static_cast<uint8_t>(r);
    else RmW() = static_cast<uint16_t>(r);
  } else if constexpr (kBits == 8) {
    Wr8(at, static_cast<uint8_t>(r));
  } else {
    Wr16(at, static_cast<uint16_t>(r));
  }
  return Flow::kNext;
}

// FEh: /0 INC, /1 DEC r/m8; the other forms are invalid on the 80286.
template <bool kFast, bool kPm>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::Group4() {
  ModRM m;
  if (!FetchModrm(m)) return Flow::kBail;
  if (m.reg >= 2) {
    SkipDisplacement(m);
    return InvalidOpcode();
  }
  if (m.mod == 3) {
    RmB() = static_cast<uint8_t>(IncDec<8>(c, RmB(), m.reg == 1));
    clk += 1;
    return Flow::kNext;
  }
  uint32_t a;
  if (!Mem(m, 1, Access::kReadWrite, a)) return Flow::kBail;
  Wr8(a, static_cast<uint8_t>(IncDec<8>(c, Rd8(a), m.reg == 1)));
  clk += 6;
  return Flow::kNext;
}

}  // namespace pellorn::core::exec

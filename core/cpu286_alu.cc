// Shifts and rotates (C0, C1, D0-D3) with their flags, and the decimal adjusts DAA, DAS, AAA,
// AAS, AAM and AAD. The 80286 masks every shift count to 5 bits; a masked count of 0 changes
// neither the value nor a flag.
#include "core/cpu286.h"
#include "core/cpu286_handlers.h"

namespace pellorn::core {

namespace {

constexpr unsigned kCountMask = 0x1F;

inline void SetSzp8(CPU286& cpu, uint8_t r) {
  cpu.ZF = r == 0;
  cpu.SF = r >> 7;
  cpu.PF = kParityTable[r];
}
inline void SetSzp16(CPU286& cpu, uint16_t r) {
  cpu.ZF = r == 0;
  cpu.SF = r >> 15;
  cpu.PF = kParityTable[r & 0xFF];
}

}  // namespace

// SHL: counts up to the width shift bits out into CF (a count equal to the width leaves bit 0 of
// the operand in CF); larger counts clear everything. Computed in 64 bits, so no branch.
uint8_t CPU286::Shl8(uint8_t value, uint8_t count) {
  const unsigned c = count & kCountMask;
  if (c == 0) return value;
  const uint64_t wide = static_cast<uint64_t>(value) << c;
  const uint8_t r = static_cast<uint8_t>(wide);
  CF = (wide >> 8) & 1;
  SetSzp8(*this, r);
  if (c == 1) OF = CF ^ (r >> 7);
  return r;
}

uint16_t CPU286::Shl16(uint16_t value, uint8_t count) {
  const unsigned c = count & kCountMask;
  if (c == 0) return value;
  const uint64_t wide = static_cast<uint64_t>(value) << c;
  const uint16_t r = static_cast<uint16_t>(wide);
  CF = (wide >> 16) & 1;
  SetSzp16(*this, r);
  if (c == 1) OF = CF ^ (r >> 15);
  return r;
}

// SHR: the 80286 keeps shifting for counts equal to the width, so CF gets the operand's top bit
// for SHR by 8 (bytes) or 16 (words); beyond that CF is 0.
uint8_t CPU286::Shr8(uint8_t value, uint8_t count) {
  const unsigned c = count & kCountMask;
  if (c == 0) return value;
  const uint8_t r = static_cast<uint8_t>(static_cast<uint32_t>(value) >> c);
  CF = (static_cast<uint32_t>(value) >> (c - 1)) & 1;
  SetSzp8(*this, r);
  if (c == 1) OF = value >> 7;
  return r;
}

uint16_t CPU286::Shr16(uint16_t value, uint8_t count) {
  const unsigned c = count & kCountMask;
  if (c == 0) return value;
  const uint16_t r = static_cast<uint16_t>(static_cast<uint32_t>(value) >> c);
  CF = (static_cast<uint32_t>(value) >> (c - 1)) & 1;
  SetSzp16(*this, r);
  if (c == 1) OF = value >> 15;
  return r;
}

// SAR: counts at or beyond the width fill the result with the sign and leave it in CF.
uint8_t CPU286::Sar8(uint8_t value, uint8_t count) {
  unsigned c = count & kCountMask;
  if (c == 0) return value;
  if (c > 8) c = 8;
  const int32_t sv = static_cast<int8_t>(value);
  const uint8_t r = static_cast<uint8_t>(sv >> c);
  CF = (sv >> (c - 1)) & 1;
  SetSzp8(*this, r);
  if (c == 1) OF = 0;
  return r;
}

uint16_t CPU286::Sar16(uint16_t value, uint8_t count) {
  unsigned c = count & kCountMask;
  if (c == 0) return value;
  if (c > 16) c = 16;
  const int32_t sv = static_cast<int16_t>(value);
  const uint16_t r = static_cast<uint16_t>(sv >> c);
  CF = (sv >> (c - 1)) & 1;
  SetSzp16(*this, r);
  if (c == 1) OF = 0;
  return r;
}

// ROL and ROR change only CF and OF. A count that is a non-zero multiple of the width leaves
// the value but still sets CF from it.
uint8_t CPU286::Rol8Step(uint8_t value, uint8_t count) {
  if ((count & kCountMask) == 0) return value;
  const unsigned k = count & 7;
  const uint8_t r = static_cast<uint8_t>((value << k) | (value >> ((8 - k) & 7)));
  CF = r & 1;
  if (k == 1) OF = CF ^ (r >> 7);
  return r;
}

uint16_t CPU286::Rol16Step(uint16_t value, uint8_t count) {
  if ((count & kCountMask) == 0) return value;
  const unsigned k = count & 15;
  const uint16_t r = static_cast<uint16_t>((value << k) | (value >> ((16 - k) & 15)));
  CF = r & 1;
  if (k == 1) OF = CF ^ (r >> 15);
  return r;
}

uint8_t CPU286::Ror8Step(uint8_t value, uint8_t count) {
  if ((count & kCountMask) == 0) return value;
  const unsigned k = count & 7;
  const uint8_t r = static_cast<uint8_t>((value >> k) | (value << ((8 - k) & 7)));
  CF = r >> 7;
  if (k == 1) OF = (r >> 7) ^ ((r >> 6) & 1);
  return r;
}

uint16_t CPU286::Ror16Step(uint16_t value, uint8_t count) {
  if ((count & kCountMask) == 0) return value;
  const unsigned k = count & 15;
  const uint16_t r = static_cast<uint16_t>((value >> k) | (value << ((16 - k) & 15)));
  CF = r >> 15;
  if (k == 1) OF = (r >> 15) ^ ((r >> 14) & 1);
  return r;
}

// RCL and RCR rotate the w + 1 bits of CF and the operand; the period is 9 (bytes) or 17 (words).
uint8_t CPU286::Rcl8Step(uint8_t value, uint8_t count) {
  const unsigned r = (count & kCountMask) % 9;
  if (r == 0) return value;
  uint32_t x = (static_cast<uint32_t>(CF) << 8) | value;
  x = ((x << r) | (x >> (9 - r))) & 0x1FF;
  const uint8_t result = static_cast<uint8_t>(x);
  CF = x >> 8;
  if (r == 1) OF = CF ^ (result >> 7);
  return result;
}

uint16_t CPU286::Rcl16Step(uint16_t value, uint8_t count) {
  const unsigned r = (count & kCountMask) % 17;
  if (r == 0) return value;
  uint32_t x = (static_cast<uint32_t>(CF) << 16) | value;
  x = ((x << r) | (x >> (17 - r))) & 0x1FFFF;
  const uint16_t result = static_cast<uint16_t>(x);
  CF = x >> 16;
  if (r == 1) OF = CF ^ (result >> 15);
  return result;
}

uint8_t CPU286::Rcr8Step(uint8_t value, uint8_t count) {
  const unsigned r = (count & kCountMask) % 9;
  if (r == 0) return value;
  if (r == 1) OF = (value >> 7) ^ CF;
  uint32_t x = (static_cast<uint32_t>(CF) << 8) | value;
  x = ((x >> r) | (x << (9 - r))) & 0x1FF;
  CF = x >> 8;
  return static_cast<uint8_t>(x);
}

uint16_t CPU286::Rcr16Step(uint16_t value, uint8_t count) {
  const unsigned r = (count & kCountMask) % 17;
  if (r == 0) return value;
  if (r == 1) OF = (value >> 15) ^ CF;
  uint32_t x = (static_cast<uint32_t>(CF) << 16) | value;
  x = ((x >> r) | (x << (17 - r))) & 0x1FFFF;
  CF = x >> 16;
  return static_cast<uint16_t>(x);
}

namespace {

// Plain function pointers rather than member pointers: one indirect call, nothing to adjust.
using Shift8Fn = uint8_t (*)(CPU286&, uint8_t, uint8_t);
using Shift16Fn = uint16_t (*)(CPU286&, uint16_t, uint8_t);
template <auto kOp>
constexpr auto kCall = [](CPU286& c, auto v, uint8_t n) { return (c.*kOp)(v, n); };

// ModRM reg: ROL ROR RCL RCR SHL SHR SHL(/6, a second encoding) SAR.
constexpr Shift8Fn kShift8[8] = {
    kCall<&CPU286::Rol8Step>, kCall<&CPU286::Ror8Step>, kCall<&CPU286::Rcl8Step>, kCall<&CPU286::Rcr8Step>,
    kCall<&CPU286::Shl8>,     kCall<&CPU286::Shr8>,     kCall<&CPU286::Shl8>,     kCall<&CPU286::Sar8>};
constexpr Shift16Fn kShift16[8] = {
    kCall<&CPU286::Rol16Step>, kCall<&CPU286::Ror16Step>, kCall<&CPU286::Rcl16Step>, kCall<&CPU286::Rcr16Step>,
    kCall<&CPU286::Shl16>,     kCall<&CPU286::Shr16>,     kCall<&CPU286::Shl16>,     kCall<&CPU286::Sar16>};

// Clocks by count source [imm8, 1, CL] and operand [register, memory]. The count never adds
// clocks of its own.
constexpr uint8_t kShiftClocks[3][2] = {{5, 8}, {2, 7}, {5, 8}};

}  // namespace

void CPU286::ExecShiftGroupStep(StepFrame& f) {
  const uint8_t op = f.opcode;
  ModRM m{};
  if (!detail::FetchModrm(*this, m, f)) return;
  // C0/C1 take an immediate count, D0/D1 a count of 1, D2/D3 CL (read before the operand, so
  // SHL CL, CL shifts by the old CL).
  const unsigned source = op < 0xD0 ? 0 : (op & 2) ? 2 : 1;
  uint8_t count = source == 1 ? 1 : static_cast<uint8_t>(CX);
  if (op & 1) {
    uint16_t v = detail::ReadRm16(*this, m, f);
    // The immediate follows the displacement, which the operand read has fetched.
    if (source == 0 && !detail::FetchByte(*this, count, f)) return;
    v = kShift16[m.reg](*this, v, count);
    detail::WriteRm16(*this, m, v, f);
  } else {
    uint8_t v = detail::ReadRm8(*this, m, f);
    if (source == 0 && !detail::FetchByte(*this, count, f)) return;
    v = kShift8[m.reg](*this, v, count);
    detail::WriteRm8(*this, m, v, f);
  }
  detail::Charge(*this, kShiftClocks[source][m.mod != 3]);
}

void CPU286::ExecDecimalAdjustStep(StepFrame& f) {
  const uint8_t al = static_cast<uint8_t>(AX);
  switch (f.opcode) {
    case 0x27:    // DAA
    case 0x2F: {  // DAS
      const int dir = f.opcode == 0x27 ? 1 : -1;
      const uint8_t old_cf = CF;
      unsigned v = al;
      CF = 0;
      if ((al & 0x0F) > 9 || AF) {
        v = (v + dir * 6) & 0x1FF;
        CF = old_cf | (v >> 8);
        AF = 1;
      } else {
        AF = 0;
      }
      if (al > 0x99 || old_cf) {
        v = v + dir * 0x60;
        CF = 1;
      }
      const uint8_t r = static_cast<uint8_t>(v);
      detail::SetAL(*this, r);
      SetSzp8(*this, r);
      detail::Charge(*this, 3);
      return;
    }
    case 0x37:    // AAA
    case 0x3F: {  // AAS
      // The 80286 adjusts the whole of AX (a carry or borrow of AL reaches AH) and then steps AH.
      if ((al & 0x0F) > 9 || AF) {
        const int dir = f.opcode == 0x37 ? 1 : -1;
        AX = static_cast<uint16_t>(AX + dir * 6 + dir * 0x100);
        AF = CF = 1;
      } else {
        AF = CF = 0;
      }
      AX &= 0xFF0F;
      detail::Charge(*this, 3);
      return;
    }
    case 0xD4: {  // AAM imm8
      uint8_t base;
      if (!detail::FetchByte(*this, base, f)) return;
      if (base == 0) {
        detail::RaiseAamDivideError(*this, f);
        return;
      }
      detail::SetAH(*this, static_cast<uint8_t>(al / base));
      const uint8_t r = static_cast<uint8_t>(al % base);
      detail::SetAL(*this, r);
      SetSzp8(*this, r);
      detail::Charge(*this, 16);
      return;
    }
    default: {  // D5: AAD imm8
      uint8_t base;
      if (!detail::FetchByte(*this, base, f)) return;
      const uint8_t r = static_cast<uint8_t>((AX >> 8) * base + al);
      AX = r;
      SetSzp8(*this, r);
      detail::Charge(*this, 14);
      return;
    }
  }
}

}  // namespace pellorn::core

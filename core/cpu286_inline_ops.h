// The shift, rotate and multiply members of CPU286 with their flags, inline so that the
// instruction step compiles them into its register forms. The 80286 masks every shift count to
// 5 bits; a masked count of 0 changes neither the value nor a flag.
#pragma once

#include <cstdint>

#include "core/cpu286.h"

namespace pellorn::core {

namespace shifts {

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

}  // namespace shifts

// SHL: counts up to the width shift bits out into CF (a count equal to the width leaves bit 0 of
// the operand in CF); larger counts clear everything. Computed in 64 bits, so no branch.
inline uint8_t CPU286::Shl8(uint8_t value, uint8_t count) {
  const unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  const uint64_t wide = static_cast<uint64_t>(value) << c;
  const uint8_t r = static_cast<uint8_t>(wide);
  CF = (wide >> 8) & 1;
  shifts::SetSzp8(*this, r);
  if (c == 1) OF = CF ^ (r >> 7);
  return r;
}

inline uint16_t CPU286::Shl16(uint16_t value, uint8_t count) {
  const unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  const uint64_t wide = static_cast<uint64_t>(value) << c;
  const uint16_t r = static_cast<uint16_t>(wide);
  CF = (wide >> 16) & 1;
  shifts::SetSzp16(*this, r);
  if (c == 1) OF = CF ^ (r >> 15);
  return r;
}

// SHR: the 80286 keeps shifting for counts equal to the width, so CF gets the operand's top bit
// for SHR by 8 (bytes) or 16 (words); beyond that CF is 0.
inline uint8_t CPU286::Shr8(uint8_t value, uint8_t count) {
  const unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  const uint8_t r = static_cast<uint8_t>(static_cast<uint32_t>(value) >> c);
  CF = (static_cast<uint32_t>(value) >> (c - 1)) & 1;
  shifts::SetSzp8(*this, r);
  if (c == 1) OF = value >> 7;
  return r;
}

inline uint16_t CPU286::Shr16(uint16_t value, uint8_t count) {
  const unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  const uint16_t r = static_cast<uint16_t>(static_cast<uint32_t>(value) >> c);
  CF = (static_cast<uint32_t>(value) >> (c - 1)) & 1;
  shifts::SetSzp16(*this, r);
  if (c == 1) OF = value >> 15;
  return r;
}

// SAR: counts at or beyond the width fill the result with the sign and leave it in CF.
inline uint8_t CPU286::Sar8(uint8_t value, uint8_t count) {
  unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  if (c > 8) c = 8;
  const int32_t sv = static_cast<int8_t>(value);
  const uint8_t r = static_cast<uint8_t>(sv >> c);
  CF = (sv >> (c - 1)) & 1;
  shifts::SetSzp8(*this, r);
  if (c == 1) OF = 0;
  return r;
}

inline uint16_t CPU286::Sar16(uint16_t value, uint8_t count) {
  unsigned c = count & shifts::kCountMask;
  if (c == 0) return value;
  if (c > 16) c = 16;
  const int32_t sv = static_cast<int16_t>(value);
  const uint16_t r = static_cast<uint16_t>(sv >> c);
  CF = (sv >> (c - 1)) & 1;
  shifts::SetSzp16(*this, r);
  if (c == 1) OF = 0;
  return r;
}

// ROL and ROR change only CF and OF. A count that is a non-zero multiple of the width leaves
// the value but still sets CF from it.
inline uint8_t CPU286::Rol8Step(uint8_t value, uint8_t count) {
  if ((count & shifts::kCountMask) == 0) return value;
  const unsigned k = count & 7;
  const uint8_t r = static_cast<uint8_t>((value << k) | (value >> ((8 - k) & 7)));
  CF = r & 1;
  if (k == 1) OF = CF ^ (r >> 7);
  return r;
}

inline uint16_t CPU286::Rol16Step(uint16_t value, uint8_t count) {
  if ((count & shifts::kCountMask) == 0) return value;
  const unsigned k = count & 15;
  const uint16_t r = static_cast<uint16_t>((value << k) | (value >> ((16 - k) & 15)));
  CF = r & 1;
  if (k == 1) OF = CF ^ (r >> 15);
  return r;
}

inline uint8_t CPU286::Ror8Step(uint8_t value, uint8_t count) {
  if ((count & shifts::kCountMask) == 0) return value;
  const unsigned k = count & 7;
  const uint8_t r = static_cast<uint8_t>((value >> k) | (value << ((8 - k) & 7)));
  CF = r >> 7;
  if (k == 1) OF = (r >> 7) ^ ((r >> 6) & 1);
  return r;
}

inline uint16_t CPU286::Ror16Step(uint16_t value, uint8_t count) {
  if ((count & shifts::kCountMask) == 0) return value;
  const unsigned k = count & 15;
  const uint16_t r = static_cast<uint16_t>((value >> k) | (value << ((16 - k) & 15)));
  CF = r >> 15;
  if (k == 1) OF = (r >> 15) ^ ((r >> 14) & 1);
  return r;
}

// RCL and RCR rotate the w + 1 bits of CF and the operand; the period is 9 (bytes) or 17 (words).
inline uint8_t CPU286::Rcl8Step(uint8_t value, uint8_t count) {
  const unsigned r = (count & shifts::kCountMask) % 9;
  if (r == 0) return value;
  uint32_t x = (static_cast<uint32_t>(CF) << 8) | value;
  x = ((x << r) | (x >> (9 - r))) & 0x1FF;
  const uint8_t result = static_cast<uint8_t>(x);
  CF = x >> 8;
  if (r == 1) OF = CF ^ (result >> 7);
  return result;
}

inline uint16_t CPU286::Rcl16Step(uint16_t value, uint8_t count) {
  const unsigned r = (count & shifts::kCountMask) % 17;
  if (r == 0) return value;
  uint32_t x = (static_cast<uint32_t>(CF) << 16) | value;
  x = ((x << r) | (x >> (17 - r))) & 0x1FFFF;
  const uint16_t result = static_cast<uint16_t>(x);
  CF = x >> 16;
  if (r == 1) OF = CF ^ (result >> 15);
  return result;
}

inline uint8_t CPU286::Rcr8Step(uint8_t value, uint8_t count) {
  const unsigned r = (count & shifts::kCountMask) % 9;
  if (r == 0) return value;
  if (r == 1) OF = (value >> 7) ^ CF;
  uint32_t x = (static_cast<uint32_t>(CF) << 8) | value;
  x = ((x >> r) | (x << (9 - r))) & 0x1FF;
  CF = x >> 8;
  return static_cast<uint8_t>(x);
}

inline uint16_t CPU286::Rcr16Step(uint16_t value, uint8_t count) {
  const unsigned r = (count & shifts::kCountMask) % 17;
  if (r == 0) return value;
  if (r == 1) OF = (value >> 15) ^ CF;
  uint32_t x = (static_cast<uint32_t>(CF) << 16) | value;
  x = ((x >> r) | (x << (17 - r))) & 0x1FFFF;
  CF = x >> 16;
  return static_cast<uint16_t>(x);
}

// MUL and IMUL into AX (bytes) or DX:AX (words): CF and OF tell whether the upper half holds
// more than the lower half's extension.
inline void CPU286::Mul8(uint8_t source) {
  AX = static_cast<uint16_t>((AX & 0xFF) * source);
  CF = OF = (AX >> 8) != 0;
}

inline void CPU286::Mul16(uint16_t source) {
  const uint32_t p = static_cast<uint32_t>(AX) * source;
  AX = static_cast<uint16_t>(p);
  DX = static_cast<uint16_t>(p >> 16);
  CF = OF = DX != 0;
}

inline void CPU286::Imul8(uint8_t source) {
  const int16_t p = static_cast<int16_t>(static_cast<int8_t>(AX) * static_cast<int8_t>(source));
  AX = static_cast<uint16_t>(p);
  CF = OF = p != static_cast<int8_t>(p);
}

inline void CPU286::Imul16(uint16_t source) {
  const int32_t p = static_cast<int32_t>(static_cast<int16_t>(AX)) * static_cast<int16_t>(source);
  AX = static_cast<uint16_t>(p);
  DX = static_cast<uint16_t>(static_cast<uint32_t>(p) >> 16);
  CF = OF = p != static_cast<int16_t>(p);
}

}  // namespace pellorn::core

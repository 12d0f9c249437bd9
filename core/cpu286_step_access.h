// Inline operand plumbing of the instruction step: register fields, segment bases, effective
// addresses and the data-access checks, shared by the dispatch and the out-of-line helpers.
// Internal to the CPU; nothing outside core/ includes it.
#pragma once

#include <bit>
#include <cstdint>

#include "core/cpu286.h"

namespace pellorn::core::access {

static_assert(std::endian::native == std::endian::little, "byte registers alias the low/high half of a word");

// Word registers in instruction-encoding order (AX CX DX BX SP BP SI DI); the CPU stores them
// as AX BX CX DX SP BP SI DI.
inline constexpr uint16_t CPU286::* kReg16[8] = {&CPU286::AX, &CPU286::CX, &CPU286::DX, &CPU286::BX,
                                                 &CPU286::SP, &CPU286::BP, &CPU286::SI, &CPU286::DI};

[[gnu::always_inline]] inline uint16_t& R16(CPU286& c, unsigned n) { return c.*kReg16[n & 7]; }
// Byte register n: AL CL DL BL (low halves) then AH CH DH BH (high halves).
[[gnu::always_inline]] inline uint8_t& R8(CPU286& c, unsigned n) {
  return reinterpret_cast<uint8_t*>(&(c.*kReg16[n & 3]))[(n >> 2) & 1];
}

[[gnu::always_inline]] inline uint32_t Base(const CPU286::SegDescCache& cache, uint16_t selector) {
  return cache.valid ? cache.base : static_cast<uint32_t>(selector) << 4;
}
[[gnu::always_inline]] inline uint32_t StackBase(const CPU286& c) { return Base(c.ss_cache_, c.SS); }

// Segment numbers: 0 ES, 1 CS, 2 SS, 3 DS (the prefix loop's override values).
[[gnu::always_inline]] inline uint32_t SegmentBase(const CPU286& c, int segment) {
  switch (segment) {
    case 0: return Base(c.es_cache_, c.ES);
    case 1: return c.cs_base_;
    case 2: return Base(c.ss_cache_, c.SS);
    default: return Base(c.ds_cache_, c.DS);
  }
}

// The segment of a ModRM memory operand: the override when there is one, else SS for the
// BP-based forms (rm 2, 3, and 6 except the direct address mod 0 rm 6), else DS.
[[gnu::always_inline]] inline int OperandSegment(int override_segment, const ModRM& m) {
  if (override_segment >= 0) return override_segment;
  const bool bp_based = m.rm == 2 || m.rm == 3 || (m.rm == 6 && m.mod != 0);
  return bp_based ? 2 : 3;
}

// The register part of a 16-bit effective address (the displacement is added by the caller).
[[gnu::always_inline]] inline uint16_t BaseIndexSum(const CPU286& c, const ModRM& m) {
  switch (m.rm) {
    case 0: return static_cast<uint16_t>(c.BX + c.SI);
    case 1: return static_cast<uint16_t>(c.BX + c.DI);
    case 2: return static_cast<uint16_t>(c.BP + c.SI);
    case 3: return static_cast<uint16_t>(c.BP + c.DI);
    case 4: return c.SI;
    case 5: return c.DI;
    case 6: return m.mod == 0 ? 0 : c.BP;
    default: return c.BX;
  }
}

// Displacement bytes that follow a ModRM byte.
[[gnu::always_inline]] inline unsigned DisplacementSize(const ModRM& m) {
  if (m.mod == 1) return 1;
  if (m.mod == 2 || (m.mod == 0 && m.rm == 6)) return 2;
  return 0;
}

[[gnu::always_inline]] inline ModRM Decode(uint8_t b) {
  return ModRM{static_cast<uint8_t>(b >> 6), static_cast<uint8_t>((b >> 3) & 7), static_cast<uint8_t>(b & 7)};
}

enum class Access : uint8_t { kRead, kWrite, kReadWrite };

// The segment checks of one data access that the inline test below could not pass: protected
// mode (limits, null DS/ES, segment types) and the real-mode word at offset FFFFh, which the
// 80286 refuses with interrupt 13 instead of wrapping. False when the access may proceed;
// otherwise delivers the fault against the instruction at cs:ip and answers true.
[[nodiscard]] bool DataAccessFaultRaised(CPU286& c, int segment, uint16_t offset, unsigned size, Access kind, uint16_t cs,
                           uint16_t ip, uint8_t opcode);

// The operand helpers of the groups: true when the access may proceed, else the fault was
// delivered (DataAccessFaultRaised) and the caller ends the instruction. Real mode passes
// everything but a word at FFFFh without a call.
[[nodiscard, gnu::always_inline]] inline bool DataAccessAllowed(CPU286& c, bool pe, int segment, uint16_t offset,
                                                                unsigned size, Access kind, uint16_t cs, uint16_t ip,
                                                                uint8_t opcode) {
  if (pe || (size == 2 && offset == 0xFFFF)) [[unlikely]]
    return !DataAccessFaultRaised(c, segment, offset, size, kind, cs, ip, opcode);
  return true;
}

// Protected mode: whether DataAccessFaultRaised would pass the access without a doubt, tested
// inline for the usual case (no cache: no checks; else a non-null selector for ES and DS and an
// expand-up data segment, writable for a write, whose limit covers the access). False sends
// the access to DataAccessFaultRaised, which decides every case.
[[gnu::always_inline]] inline bool PmDataAccessPasses(const CPU286& c, int segment, uint16_t offset, unsigned size,
                                                      Access kind) {
  const CPU286::SegDescCache* cache;
  switch (segment) {
    case 0: cache = &c.es_cache_; if (c.ES < 4) return cache->valid == 0; break;
    case 1: cache = &c.cs_cache_; break;
    case 2: cache = &c.ss_cache_; break;
    default: cache = &c.ds_cache_; if (c.DS < 4) return cache->valid == 0; break;
  }
  if (!cache->valid) return true;
  const uint8_t a = cache->access;
  if ((a & 0x0C) != 0 || (kind != Access::kRead && (a & 0x02) == 0)) return false;
  return static_cast<uint32_t>(offset) + size - 1 <= cache->limit;
}

// The per-word stack test of pushes, pops and near transfers. Real mode refuses only offset
// FFFFh (interrupt 13, as for any word); protected mode with a valid SS cache applies the limit
// (#SS with SS AND FFFCh); RaiseStackWordFault delivers that fault.
void RaiseStackWordFault(CPU286& c, uint16_t cs, uint16_t ip, uint8_t opcode);
[[gnu::always_inline]] inline bool StackWordOk(const CPU286& c, bool pe, uint16_t offset) {
  if (!pe) return offset != 0xFFFF;
  if (!c.ss_cache_.valid) return true;
  if (offset == 0xFFFF) return false;
  if ((c.ss_cache_.access & 0x1C) == 0x14) return offset > c.ss_cache_.limit;
  return static_cast<uint32_t>(offset) + 1 <= c.ss_cache_.limit;
}

// Real-mode delivery through the vector table that IDTR locates (protected mode's fallbacks:
// the table at physical 0): reads the entry first, pushes FLAGS, CS and IP at the stack base +
// SP without limit test, clears TF and IF and loads CS:IP with a real-mode code cache. Records
// and charges nothing. In real mode an entry beyond the IDT limit raises interrupt 8 instead,
// and that beyond the limit too shuts the processor down.
void DeliverThroughVectorTable(CPU286& c, uint8_t vector, uint16_t ret_cs, uint16_t ret_ip);

}  // namespace pellorn::core::access

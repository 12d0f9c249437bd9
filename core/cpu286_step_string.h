// String instructions of the step's fast path (see cpu286_step_exec.h): one element of MOVS,
// CMPS, STOS, LODS or SCAS without a repeat prefix, on plain RAM. The rule: both operands are
// checked (source first) before anything changes; a word at offset FFFFh, an operand outside
// plain RAM, a repeat prefix, INS and OUTS go to the string group (cpu286_muldiv_string.cc),
// which repeats elements and holds the 80286's real-mode fault rules.
// Included only by the step's files.
#pragma once

#include <cstdint>

#include "core/cpu286_step_alu.h"
#include "core/cpu286_step_exec.h"

namespace pellorn::core::exec {

// MOVS, CMPS, STOS, LODS and SCAS without a repeat prefix on the fast path: one element on
// plain RAM with the group's clocks (MOVS 5, CMPS 8, STOS 3, LODS 5, SCAS 7). A word at
// offset FFFFh or an operand outside plain RAM bails to the group, before anything changed.
template <bool kFast, bool kPm>
template <unsigned kOp>
[[gnu::always_inline]] inline Flow StepExec<kFast, kPm>::StringElement() {
  constexpr unsigned kW = (kOp & 1) + 1;
  constexpr unsigned kKind = kOp & 0xFE;  // A4 MOVS, A6 CMPS, AA STOS, AC LODS, AE SCAS
  constexpr bool kSource = kKind == 0xA4 || kKind == 0xA6 || kKind == 0xAC;  // DS:SI (or the override)
  constexpr bool kDest = kKind != 0xAC;                                     // ES:DI
  uint32_t src = 0, dst = 0;
  if (kSource && !Checked(segment >= 0 ? segment : 3, c.SI, kW, Access::kRead, src)) return Flow::kBail;
  if (kDest && !Checked(0, c.DI, kW, kKind == 0xA4 || kKind == 0xAA ? Access::kWrite : Access::kRead, dst))
    return Flow::kBail;
  auto load = [&](uint32_t a) -> uint32_t { return kW == 1 ? Rd8(a) : Rd16(a); };
  auto store = [&](uint32_t a, uint32_t v) {
    if constexpr (kW == 1) Wr8(a, static_cast<uint8_t>(v));
    else Wr16(a, static_cast<uint16_t>(v));
  };
  const uint16_t d = static_cast<uint16_t>(c.DF ? 0u - kW : kW);
  if constexpr (kKind == 0xA4) {
    store(dst, load(src));
    clk += 4;
  } else if constexpr (kKind == 0xA6) {
    Alu<7, kW * 8>(c, load(src), load(dst));
    clk += 7;
  } else if constexpr (kKind == 0xAA) {
    store(dst, c.AX);
    clk += 2;
  } else if constexpr (kKind == 0xAC) {
    if constexpr (kW == 1) c.AX = static_cast<uint16_t>((c.AX & 0xFF00) | load(src));
    else c.AX = static_cast<uint16_t>(load(src));
    clk += 4;
  } else {
    Alu<7, kW * 8>(c, kW == 1 ? (c.AX & 0xFF) : c.AX, load(dst));
    clk += 6;
  }
  if constexpr (kSource) c.SI = static_cast<uint16_t>(c.SI + d);
  if constexpr (kDest) c.DI = static_cast<uint16_t>(c.DI + d);
  return Flow::kNext;
}

}  // namespace pellorn::core::exec

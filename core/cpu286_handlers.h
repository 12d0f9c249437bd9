// Helpers shared by the opcode handlers of the CPU: registers by field number, segment bases, the
// clock charge and the real-mode vector-table delivery. The CPU stores its word registers as
// AX BX CX DX SP BP SI DI; the encodings count AX CX DX BX SP BP SI DI.
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core::detail {

inline constexpr uint16_t CPU286::* kWordReg[8] = {&CPU286::AX, &CPU286::CX, &CPU286::DX, &CPU286::BX,
                                                    &CPU286::SP, &CPU286::BP, &CPU286::SI, &CPU286::DI};

// Word register n (0-7, encoding order).
inline uint16_t& Word(CPU286& cpu, unsigned n) { return cpu.*kWordReg[n & 7]; }

// Byte register n (0-7: AL CL DL BL AH CH DH BH).
inline uint8_t Byte(const CPU286& cpu, unsigned n) {
  const uint16_t w = cpu.*kWordReg[n & 3];
  return static_cast<uint8_t>((n & 4) ? w >> 8 : w);
}
inline void SetByte(CPU286& cpu, unsigned n, uint8_t v) {
  uint16_t& w = cpu.*kWordReg[n & 3];
  w = (n & 4) ? static_cast<uint16_t>((w & 0x00FF) | (v << 8)) : static_cast<uint16_t>((w & 0xFF00) | v);
}

inline void SetAL(CPU286& cpu, uint8_t v) { cpu.AX = static_cast<uint16_t>((cpu.AX & 0xFF00) | v); }
inline void SetAH(CPU286& cpu, uint8_t v) { cpu.AX = static_cast<uint16_t>((cpu.AX & 0x00FF) | (v << 8)); }

// Linear base of a data segment register: its cache base when the cache is valid, else
// selector * 16. Segment numbers as the prefix loop leaves them: 0 ES, 1 CS, 2 SS, 3 DS.
inline uint32_t SegBase(const CPU286::SegDescCache& cache, uint16_t selector) {
  return cache.valid ? cache.base : static_cast<uint32_t>(selector) << 4;
}
inline uint32_t SourceBase(const CPU286& cpu, int segment) {
  switch (segment) {
    case 0: return SegBase(cpu.es_cache_, cpu.ES);
    case 1: return cpu.cs_base_;
    case 2: return SegBase(cpu.ss_cache_, cpu.SS);
    default: return SegBase(cpu.ds_cache_, cpu.DS);
  }
}
inline uint32_t StackBase(const CPU286& cpu) { return SegBase(cpu.ss_cache_, cpu.SS); }

// Instruction-stream fetches of the handlers: inline in real mode, where no limit applies; the
// checked fetch in protected mode. False after a fault was delivered.
[[nodiscard]] inline bool FetchByte(CPU286& cpu, uint8_t& out, const CPU286::StepFrame& f) {
  if (f.pe) [[unlikely]]
    return cpu.FetchCode8CheckedStep(out, f.cs, f.ip, f.opcode);
  out = cpu.bus_->Read8(cpu.cs_base_ + cpu.IP);
  cpu.IP = static_cast<uint16_t>(cpu.IP + 1);
  cpu.insn_length_ = static_cast<uint16_t>(cpu.insn_length_ + 1);
  return true;
}
[[nodiscard]] inline bool FetchWord(CPU286& cpu, uint16_t& out, const CPU286::StepFrame& f) {
  if (f.pe) [[unlikely]]
    return cpu.FetchCode16CheckedStep(out, f.cs, f.ip, f.opcode);
  out = cpu.bus_->Read16(cpu.cs_base_ + cpu.IP);
  cpu.IP = static_cast<uint16_t>(cpu.IP + 2);
  cpu.insn_length_ = static_cast<uint16_t>(cpu.insn_length_ + 2);
  return true;
}
[[nodiscard]] inline bool FetchModrm(CPU286& cpu, ModRM& out, const CPU286::StepFrame& f) {
  if (f.pe) [[unlikely]]
    return cpu.FetchModrmCheckedStep(out, nullptr, f.cs, f.ip, f.opcode);
  uint8_t b;
  if (!FetchByte(cpu, b, f)) return false;  // never in real mode
  out = ModRM{static_cast<uint8_t>(b >> 6), static_cast<uint8_t>((b >> 3) & 7), static_cast<uint8_t>(b & 7)};
  return true;
}

// ModRM operands: registers inline, memory through the checked operand access. False after
// the access's fault was delivered.
[[nodiscard]] inline bool ReadRm8(CPU286& cpu, const ModRM& m, const CPU286::StepFrame& f, uint8_t& out) {
  if (m.mod == 3) {
    out = Byte(cpu, m.rm);
    return true;
  }
  return cpu.ReadRM8ForStep(out, m, f.segment, f.cs, f.ip, f.opcode);
}
[[nodiscard]] inline bool ReadRm16(CPU286& cpu, const ModRM& m, const CPU286::StepFrame& f, uint16_t& out) {
  if (m.mod == 3) {
    out = Word(cpu, m.rm);
    return true;
  }
  return cpu.ReadRM16ForStep(out, m, f.segment, f.cs, f.ip, f.opcode);
}
[[nodiscard]] inline bool WriteRm8(CPU286& cpu, const ModRM& m, uint8_t v, const CPU286::StepFrame& f) {
  if (m.mod == 3) {
    SetByte(cpu, m.rm, v);
    return true;
  }
  return cpu.WriteRM8ForStep(m, v, f.segment, f.cs, f.ip, f.opcode);
}
[[nodiscard]] inline bool WriteRm16(CPU286& cpu, const ModRM& m, uint16_t v, const CPU286::StepFrame& f) {
  if (m.mod == 3) {
    Word(cpu, m.rm) = v;
    return true;
  }
  return cpu.WriteRM16ForStep(m, v, f.segment, f.cs, f.ip, f.opcode);
}

// Adds the clocks of an n-clock form less the one the common exit of the step adds.
inline void Charge(CPU286& cpu, uint64_t n) { cpu.state_.cycle_count += n - 1; }

// Real-mode interrupt through the vector table (access::DeliverThroughVectorTable): reads the
// entry through IDTR first, then pushes the FLAGS image, ret_cs and ret_ip at the stack base +
// SP (SP wraps at 16 bits, no limit test), clears TF and IF and loads CS:IP with a real-mode
// code cache. It records nothing and charges nothing; the caller decides clocks and the
// prefetch flag.
void DeliverRealModeVector(CPU286& cpu, uint8_t vector, uint16_t ret_cs, uint16_t ret_ip);

// The divide error of DIV and IDIV (vector 0), pushed with the CS:IP of the instruction's first
// byte; and the shorter path of AAM with a zero base.
void RaiseDivideError(CPU286& cpu);
void RaiseAamDivideError(CPU286& cpu, const CPU286::StepFrame& f);

// A real-mode word access at offset FFFFh: the 80286 raises interrupt 13 instead of wrapping.
// Delivers it against the instruction at cs:ip; the caller then ends the instruction.
inline void RaiseRealModeWordWrap(CPU286& cpu, uint16_t cs, uint16_t ip, uint8_t opcode) {
  cpu.RaiseGeneralProtectionStep(0, cs, ip, opcode);
}

// The pointer step of one element: +size with DF clear, -size with DF set.
inline uint16_t StringDelta(const CPU286& cpu, uint16_t size) {
  return cpu.DF ? static_cast<uint16_t>(-size) : size;
}

// String pointers that a real-mode element has already stepped when its word access at offset
// FFFFh faults: the 80286 updates each pointer as it issues the access, so the fault leaves
// the pointer of the faulting operand (and of any operand before it) stepped.
enum StringPointers : uint8_t { kStepSi = 1, kStepDi = 2 };
inline void RaiseStringWordWrap(CPU286& cpu, unsigned stepped, uint16_t cs, uint16_t ip,
                                             uint8_t opcode) {
  const uint16_t d = StringDelta(cpu, 2);
  if (stepped & kStepSi) cpu.SI = static_cast<uint16_t>(cpu.SI + d);
  if (stepped & kStepDi) cpu.DI = static_cast<uint16_t>(cpu.DI + d);
  RaiseRealModeWordWrap(cpu, cs, ip, opcode);
}

// Linear base of a string source (segment: the override, negative for DS) or destination (always
// ES) for an element of `size` bytes at offset `off`, after the segment checks, in `base`;
// false when a check failed and its fault was delivered (the element then ends). `stepped`: the
// pointers a real-mode fault leaves stepped. The destination's `kind` says whether the element
// stores there (MOVS, STOS, INS) or only reads (CMPS, SCAS): in protected mode a store needs
// writable data, as every write does.
[[nodiscard]] inline bool CheckedStringSource(CPU286& cpu, int segment, uint16_t off, uint16_t size,
                                              unsigned stepped, uint16_t cs, uint16_t ip, uint8_t opcode,
                                              uint32_t& base) {
  if (cpu.msw_ & 1) [[unlikely]] {
    const CPU286::StepDataSegmentInfo seg = cpu.ResolveDataSegmentForRmStep(segment < 0 ? 3 : segment, false);
    base = seg.base;
    return cpu.EnforceDataAccessLimitForRmStep(seg, off, size, cs, ip, opcode);
  }
  if (size == 2 && off == 0xFFFF) [[unlikely]] {
    RaiseStringWordWrap(cpu, stepped, cs, ip, opcode);
    return false;
  }
  base = SourceBase(cpu, segment);
  return true;
}
[[nodiscard]] inline bool CheckedStringDest(CPU286& cpu, uint16_t off, uint16_t size, access::Access kind,
                                            unsigned stepped, uint16_t cs, uint16_t ip, uint8_t opcode,
                                            uint32_t& base) {
  if (cpu.msw_ & 1) [[unlikely]] {
    base = SegBase(cpu.es_cache_, cpu.ES);
    return !access::DataAccessFaultRaised(cpu, 0, off, size, kind, cs, ip, opcode);
  }
  if (size == 2 && off == 0xFFFF) [[unlikely]] {
    RaiseStringWordWrap(cpu, stepped, cs, ip, opcode);
    return false;
  }
  base = SegBase(cpu.es_cache_, cpu.ES);
  return true;
}

// The real-mode code-segment load of a far transfer: CS, its cache {CS * 16, FFFFh, 9Bh} and
// the fetch base.
inline void LoadRealModeCs(CPU286& cpu, uint16_t selector) {
  cpu.CS = selector;
  cpu.cs_base_ = static_cast<uint32_t>(selector) << 4;
  cpu.cs_cache_ = {cpu.cs_base_, 0xFFFF, 0x9B, 1};
}

}  // namespace pellorn::core::detail

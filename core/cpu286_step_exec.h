// The instructions of the step, written once for its two paths (cpu286_step*.cc):
// - StepExec<true>, the fast path: real mode, no prefix, the instruction's bytes in plain RAM.
//   It never faults and never calls into the bus: an access that is not plain RAM, or any
//   condition that would fault, makes the instruction *bail* (return Flow::kBail) before it
//   has changed anything, and the general path executes it again from the start;
// - StepExec<true, true>, the same fast path in protected mode, for code whose bytes lie inside
//   the CS limit (the caller's code window tests that): data and stack accesses pass inline
//   where the general path would pass them without a further check (an expand-up segment of
//   the right kind whose limit covers the access); everything else bails, and so does every
//   instruction whose protected-mode rules differ from real mode's (segment loads, far
//   transfers, IRET, POPF, CLI, STI, HLT, PUSHA, POPA, the groups) and every near transfer
//   whose target lies beyond the CS limit;
// - StepExec<false>, the general path: everything, with the protection checks. A fault is
//   delivered where it is found, and the instruction ends as a bail would: Flow::kBail, which
//   on this path means that the fault was delivered. Every helper that can fault (a code
//   fetch, an operand or stack access, a segment load) answers false after the delivery and
//   is [[nodiscard]]; the groups' own handlers end the same way, by returning. Nothing throws.
// So every handler first decodes, then resolves and checks all its accesses, and only then
// writes. Included only by the step's files (through cpu286_step_paths.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <cstring>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_descriptors.h"
#include "core/cpu286_inline_ops.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core::exec {

using access::Access;

// How an instruction ended: normally (the step's exit stores its state), through an opcode
// group's own handler (which completed the step), or by bailing out of the fast path.
enum class Flow : uint8_t { kNext, kGroup, kBail };

// Opcode groups executed by handlers that work on the CPU's own fields.
enum class Group : uint8_t {
  kShift, kDecimal, kImulImmediate, kString, kPortIo, kSoftwareInterrupt, kIret, kFarTransfer, kEscape,
  kMulDiv, kFarIndirect, kLoadall
};

// Where a general-path fault is reported: the instruction's start, its opcode, bytes fetched.
struct FaultSite {
  uint16_t cs, ip;
  uint8_t opcode;
  uint16_t length;
};

// General path, out of line (cpu286_step_general.cc): each delivers its fault against the site.
void RaiseInvalidOpcodeAt(CPU286& c, FaultSite s, uint8_t op2);
void RaiseGeneralProtectionAt(CPU286& c, FaultSite s);
void RaiseStackWordFaultAt(CPU286& c, FaultSite s);
// The access checks the inline test could not pass; true when they refused it (the fault is
// delivered).
bool DataAccessRefused(CPU286& c, FaultSite s, int segment, uint16_t offset, unsigned size, Access kind);
// Calls the group's handler (general path; a fault ends the handler after its delivery).
void CallGroup(CPU286& c, CPU286::StepFrame& f, Group g, const ModRM& m);
// Fast path: the whole rest of the step of a group handler (bookkeeping, the call, its faults).
// `site` packs cs | start ip << 16 | current ip << 32 | length << 48; `what` packs opcode |
// group << 8 | entry prefetch flag << 16; `modrm` is mod | reg << 8 | rm << 16.
void RunGroupFast(CPU286& c, uint64_t site, uint32_t what, uint32_t modrm);

// Register fields (encoding order: word AX CX DX BX SP BP SI DI, byte AL CL DL BL AH CH DH BH)
// as byte offsets from AX in the stored order AX BX CX DX SP BP SI DI.
inline constexpr uint8_t kWordRegOffset[8] = {0, 4, 6, 2, 8, 10, 12, 14};
inline constexpr uint8_t kByteRegOffset[8] = {0, 4, 6, 2, 1, 5, 7, 3};

[[gnu::always_inline]] inline uint16_t& R16(CPU286& c, unsigned n) {
  return *reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(&c.AX) + kWordRegOffset[n & 7]);
}
[[gnu::always_inline]] inline uint8_t& R8(CPU286& c, unsigned n) {
  return *(reinterpret_cast<uint8_t*>(&c.AX) + kByteRegOffset[n & 7]);
}

// The register fields of every ModRM byte as those offsets (reg bits 5-3, r/m bits 2-0), so
// that a register operand takes one lookup of the byte.
template <unsigned kShift, bool kWord>
inline constexpr std::array<uint8_t, 256> kModrmRegOffset = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = (kWord ? kWordRegOffset : kByteRegOffset)[(b >> kShift) & 7];
  return t;
}();

// The six arithmetic flags; CF PF AF ZF are adjacent bytes of the CPU and take one write.
[[gnu::always_inline]] inline void StoreFlags(CPU286& c, uint32_t cf, uint32_t pf, uint32_t af, uint32_t zf,
                                              uint32_t sf, uint32_t of) {
  const uint32_t packed = cf | pf << 8 | af << 16 | zf << 24;
  std::memcpy(&c.CF, &packed, 4);
  c.SF = static_cast<uint8_t>(sf);
  c.OF = static_cast<uint8_t>(of);
}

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

template <bool kFast, bool kPm = false>
struct StepExec {
  // The fast path in protected mode: what differs from real mode bails (see the top).
  static constexpr bool kFastPm = kFast && kPm;
  CPU286& c;
  const uint8_t* pc;   // code bytes from the instruction's first byte (first prefix)
  uint8_t* ram;        // PhysicalMemory::data_
  uint32_t mask;       // A20 mask (the general path's; see InRam)
  uint32_t ram_limit;  // masked addresses below this are installed RAM outside every region
  uint16_t cs, start_ip;
  uint16_t k;          // code bytes consumed so far
  uint16_t uncounted;  // bytes the clock model does not count (LES, LDS, C6/C7, SGDT... displacement)
  uint32_t clk;        // the handler's charge: the form's clocks less the exit's final one
  int8_t segment;      // override: -1 none, 0 ES, 1 CS, 2 SS, 3 DS
  uint8_t rep;
  uint8_t opcode;
  bool pe;
  uint8_t cpl;
  uint8_t entry_prefetch;  // the prefetch flag as the instruction found it
  bool transfer = false;   // sets the prefetch flag for the next instruction
  // Fast path inside a batch: a group handler is not called but the instruction bails, to run
  // again through Step's fast path once the batch has written its deferred bookkeeping back.
  bool batch = false;
  uint8_t modrm_byte = 0;  // the ModRM byte FetchModrm read
  // General path in protected mode: the code window runs past the CS limit, so a fetch may
  // cross it (set by the step before the instruction runs).
  bool code_limit = false;

  [[gnu::always_inline]] uint16_t Ip() const { return static_cast<uint16_t>(start_ip + k); }
  [[gnu::always_inline]] uint16_t Length() const { return static_cast<uint16_t>(k - uncounted); }
  [[gnu::always_inline]] FaultSite Site() const { return {cs, start_ip, opcode, Length()}; }
  [[nodiscard, gnu::always_inline]] bool Pe() const { return !kFast && pe; }

  // Invalid forms and #GP(0): the general path raises them, the fast path leaves them to it;
  // either way the instruction ends here.
  [[gnu::always_inline]] Flow InvalidOpcode(uint8_t op2 = 0xFF) {
    if constexpr (!kFast) RaiseInvalidOpcodeAt(c, Site(), op2);
    return Flow::kBail;
  }
  [[gnu::always_inline]] Flow GeneralProtection() {
    if constexpr (!kFast) RaiseGeneralProtectionAt(c, Site());
    return Flow::kBail;
  }

  // --- code stream. The window holds the whole instruction. Real mode has no code limit, and
  // in protected mode a fetch can cross the CS limit only when the window runs past it
  // (`code_limit`, rare); only then are the fetches tested. False: the fetch crossed the limit
  // and its #GP(0) was delivered (the general path; the fast path's fetches never fail) ---
  [[nodiscard, gnu::always_inline]] bool LimitChecked() const { return !kFast && code_limit; }
  [[gnu::always_inline]] bool CodeLimitFault() {
    GeneralProtection();
    return false;
  }
  [[nodiscard, gnu::always_inline]] bool Fetch8(uint8_t& v) {
    if (LimitChecked() && Ip() > c.cs_cache_.limit) [[unlikely]] return CodeLimitFault();
    v = pc[k++];
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool Fetch16(uint16_t& v) {
    if (LimitChecked() && static_cast<uint32_t>(Ip()) + 1 > c.cs_cache_.limit) [[unlikely]]
      return CodeLimitFault();
    std::memcpy(&v, pc + k, 2);
    k = static_cast<uint16_t>(k + 2);
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool FetchModrm(ModRM& m) {
    if (!Fetch8(modrm_byte)) return false;
    m = access::Decode(modrm_byte);
    if (LimitChecked()) [[unlikely]] {
      // The displacement is read without a limit test, so its last byte is checked now.
      const unsigned n = access::DisplacementSize(m);
      if (n != 0 && static_cast<uint32_t>(Ip()) + n - 1 > c.cs_cache_.limit) return CodeLimitFault();
    }
    return true;
  }
  [[gnu::always_inline]] uint16_t Displacement(const ModRM& m) {
    if (m.mod == 1) return static_cast<uint16_t>(static_cast<int8_t>(pc[k++]));
    if (m.mod == 2 || m.rm == 6) {  // mod 0 rm 6 is the direct address
      uint16_t d;
      std::memcpy(&d, pc + k, 2);
      k = static_cast<uint16_t>(k + 2);
      return d;
    }
    return 0;
  }
  // An immediate word, or a byte (kByte) sign-extended to a word, or zero-extended when
  // kSignExtend is false.
  template <bool kByte, bool kSignExtend = true>
  [[nodiscard, gnu::always_inline]] bool FetchImm(uint16_t& v) {
    if constexpr (kByte) {
      uint8_t b;
      if (!Fetch8(b)) return false;
      v = kSignExtend ? static_cast<uint16_t>(static_cast<int8_t>(b)) : b;
      return true;
    } else {
      return Fetch16(v);
    }
  }
  // Consumes the displacement of a form that is refused once decoded.
  [[gnu::always_inline]] void SkipDisplacement(const ModRM& m) {
    k = static_cast<uint16_t>(k + access::DisplacementSize(m));
  }

  // The register operands of the fetched ModRM byte (reg field, and r/m when mod is 3).
  [[gnu::always_inline]] uint16_t& RegW() const { return RegAt<uint16_t>(kModrmRegOffset<3, true>[modrm_byte]); }
  [[gnu::always_inline]] uint16_t& RmW() const { return RegAt<uint16_t>(kModrmRegOffset<0, true>[modrm_byte]); }
  [[gnu::always_inline]] uint8_t& RegB() const { return RegAt<uint8_t>(kModrmRegOffset<3, false>[modrm_byte]); }
  [[gnu::always_inline]] uint8_t& RmB() const { return RegAt<uint8_t>(kModrmRegOffset<0, false>[modrm_byte]); }
  template <typename T>
  [[gnu::always_inline]] T& RegAt(unsigned offset) const {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&c.AX) + offset);
  }

  // --- memory: plain RAM inline; the general path sends everything else to the bus ---
  // Fast path: whether `size` bytes at `linear` are plain RAM (the caller bails if not). The
  // limit never exceeds the A20 mask + 1, so below it the mask changes nothing and the fast
  // path need not apply it; an address the mask would wrap goes to the general path.
  [[nodiscard, gnu::always_inline]] bool InRam(uint32_t linear, unsigned size) const {
    return linear + size <= ram_limit;
  }
  [[gnu::always_inline]] uint32_t Masked(uint32_t linear) const { return kFast ? linear : linear & mask; }
  [[gnu::always_inline]] uint8_t Rd8(uint32_t linear) {
    const uint32_t a = Masked(linear);
    if (kFast || a < ram_limit) [[likely]] return ram[a];
    return c.bus_->Read8(linear);
  }
  [[gnu::always_inline]] uint16_t Rd16(uint32_t linear) {
    const uint32_t a = Masked(linear);
    if (kFast || a + 1 < ram_limit) [[likely]] {
      uint16_t v;
      std::memcpy(&v, ram + a, 2);
      return v;
    }
    return c.bus_->Read16(linear);
  }
  [[gnu::always_inline]] void Wr8(uint32_t linear, uint8_t v) {
    const uint32_t a = Masked(linear);
    if (kFast || a < ram_limit) [[likely]] {
      ram[a] = v;
      return;
    }
    c.bus_->Write8(linear, v);
  }
  [[gnu::always_inline]] void Wr16(uint32_t linear, uint16_t v) {
    const uint32_t a = Masked(linear);
    if (kFast || a + 1 < ram_limit) [[likely]] {
      std::memcpy(ram + a, &v, 2);
      return;
    }
    c.bus_->Write16(linear, v);
  }

  // --- data operands: resolve and check; false means bail (the fast path) or that the fault
  // was delivered (the general path): either way the instruction ends with Flow::kBail ---
  [[nodiscard, gnu::always_inline]] bool Checked(int seg, uint16_t offset, unsigned size, Access kind, uint32_t& linear) {
    if constexpr (kFastPm) {
      // A loaded (non-null, cached) expand-up data segment of the right kind whose limit covers
      // the access: the general path passes it without a further check. Anything else (CS, a
      // code segment, no cache) it decides itself.
      const CPU286::SegDescCache* d;
      switch (seg) {
        case 0: d = &c.es_cache_; if (c.ES < 4) return false; break;
        case 1: return false;
        case 2: d = &c.ss_cache_; break;
        default: d = &c.ds_cache_; if (c.DS < 4) return false; break;
      }
      linear = d->base + offset;
      const uint8_t a = d->access;
      if (!d->valid || (a & 0x0C) != 0 || (kind != Access::kRead && (a & 0x02) == 0)) return false;
      return static_cast<uint32_t>(offset) + size - 1 <= d->limit && InRam(linear, size);
    }
    linear = access::SegmentBase(c, seg) + offset;
    if constexpr (kFast) {
      // Real mode: a word at FFFFh is interrupt 13, for the general path to raise.
      if (size == 2 && offset == 0xFFFF) return false;
      return InRam(linear, size);
    } else {
      if (pe) {
        // The slow check's record of the length is kept on its usual pass too.
        c.insn_length_ = Length();
        if (!access::PmDataAccessPasses(c, seg, offset, size, kind)) [[unlikely]]
          return !DataAccessRefused(c, Site(), seg, offset, size, kind);
      } else if (size == 2 && offset == 0xFFFF) [[unlikely]] {
        return !DataAccessRefused(c, Site(), seg, offset, size, kind);
      }
      return true;
    }
  }
  // The ModRM memory operand (mod != 3), after the checks for `size` bytes.
  [[nodiscard, gnu::always_inline]] bool Mem(const ModRM& m, unsigned size, Access kind, uint32_t& linear) {
    const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
    return Checked(access::OperandSegment(segment, m), off, size, kind, linear);
  }
  // Fast path: the four bytes of a far pointer (mod != 3), offset word then selector word,
  // neither of which may wrap the segment or sit at offset FFFFh (the caller bails if not).
  [[nodiscard, gnu::always_inline]] bool FarPointer(const ModRM& m, uint32_t& linear) {
    const uint16_t off = static_cast<uint16_t>(access::BaseIndexSum(c, m) + Displacement(m));
    if (off > 0xFFFC) return false;
    return Checked(access::OperandSegment(segment, m), off, 4, Access::kRead, linear);
  }
  // A direct-offset or XLAT operand: the override, else DS.
  [[nodiscard, gnu::always_inline]] bool Direct(uint16_t off, unsigned size, Access kind, uint32_t& linear) {
    return Checked(segment >= 0 ? segment : 3, off, size, kind, linear);
  }

  // --- stack ---
  [[nodiscard, gnu::always_inline]] bool StackWord(uint16_t offset, uint32_t& linear) {
    linear = access::StackBase(c) + offset;
    if constexpr (kFastPm) {
      // An expand-up stack whose limit covers the word (and so never offset FFFFh); anything
      // else, a stack without a cache included, the general path decides.
      const CPU286::SegDescCache& ss = c.ss_cache_;
      return ss.valid && (ss.access & 0x04) == 0 && static_cast<uint32_t>(offset) + 1 <= ss.limit &&
             InRam(linear, 2);
    } else if constexpr (kFast) {
      return offset != 0xFFFF && InRam(linear, 2);
    } else {
      if (!access::StackWordOk(c, pe, offset)) [[unlikely]] {
        RaiseStackWordFaultAt(c, Site());
        return false;
      }
      return true;
    }
  }
  [[nodiscard, gnu::always_inline]] bool Push(uint16_t v) {
    const uint16_t n = static_cast<uint16_t>(c.SP - 2);
    uint32_t a;
    if (!StackWord(n, a)) return false;
    Wr16(a, v);
    c.SP = n;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool Pop(uint16_t& v) {
    const uint16_t sp = c.SP;
    uint32_t a;
    if (!StackWord(sp, a)) return false;
    v = Rd16(a);
    c.SP = static_cast<uint16_t>(sp + 2);
    return true;
  }
  // The stack word at `offset`, checked but not popped.
  [[nodiscard, gnu::always_inline]] bool Peek(uint16_t offset, uint16_t& v) {
    uint32_t a;
    if (!StackWord(offset, a)) return false;
    v = Rd16(a);
    return true;
  }
  // Fast path: whether the `size` bytes of stack from offset `low` lie in plain RAM with no
  // 16-bit wrap and no word at FFFFh (PUSHA, POPA). `low` is SP - 16 for PUSHA, which is past
  // 4 GiB when SP is below 16 (the pushes would wrap): no sum, so that it cannot overflow.
  [[nodiscard, gnu::always_inline]] bool StackBlockInRam(uint32_t low, unsigned size) const {
    return low <= 0xFFFFu - size && InRam(access::StackBase(c) + low, size);
  }

  // --- segment registers (0 ES, 1 CS, 2 SS, 3 DS) ---
  // False: the load was refused and its fault delivered (the caller ends the instruction with
  // Flow::kBail, changing nothing more).
  [[nodiscard, gnu::always_inline]] bool LoadData(uint16_t sel, uint16_t& reg, CPU286::SegDescCache& cache) {
    if (!Pe()) {
      cache = {static_cast<uint32_t>(sel) << 4, 0xFFFF, 0x93, 1};
    } else if (!c.LoadDataSegCacheForSelectorStep(sel, cache, cs, start_ip, opcode)) [[unlikely]] {
      c.insn_length_ = Length();
      return false;
    }
    reg = sel;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool LoadStack(uint16_t sel) {
    if (!Pe()) {
      c.ss_cache_ = {static_cast<uint32_t>(sel) << 4, 0xFFFF, 0x93, 1};
    } else if (!c.LoadStackSegCacheForSelectorStep(sel, c.ss_cache_, cs, start_ip, opcode)) [[unlikely]] {
      c.insn_length_ = Length();
      return false;
    }
    c.SS = sel;
    c.irq_shadow_ = 1;  // no interrupt between the SS load and the next instruction (the SP load)
    return true;
  }
  // The load of segment register n (0 ES, 2 SS, else DS); false as above.
  [[nodiscard, gnu::always_inline]] bool LoadSegment(unsigned n, uint16_t sel) {
    switch (n) {
      case 0: return LoadData(sel, c.ES, c.es_cache_);
      case 2: return LoadStack(sel);
      default: return LoadData(sel, c.DS, c.ds_cache_);
    }
  }
  [[gnu::always_inline]] uint16_t SegReg(unsigned n) {
    switch (n & 3) {
      case 0: return c.ES;
      case 1: return c.CS;
      case 2: return c.SS;
      default: return c.DS;
    }
  }

  // Hands the instruction to a group handler that works on the CPU's own fields. The general
  // path fills the step's frame and calls it; the fast path passes everything by value to
  // RunGroupFast, which completes the step.
  [[gnu::always_inline]] Flow Group(CPU286::StepFrame& f, exec::Group g, const ModRM& m = ModRM{0, 0, 0}) {
    if constexpr (kFast) {
      // The groups' own handlers know protected mode only through the general path's frame.
      if (kFastPm || batch) return Flow::kBail;
      const uint64_t site = cs | static_cast<uint64_t>(start_ip) << 16 | static_cast<uint64_t>(Ip()) << 32 |
                            static_cast<uint64_t>(Length()) << 48;
      const uint32_t what = opcode | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(entry_prefetch) << 16;
      RunGroupFast(c, site, what, m.mod | static_cast<uint32_t>(m.reg) << 8 | static_cast<uint32_t>(m.rm) << 16);
    } else {
      c.IP = Ip();
      c.insn_length_ = Length();
      c.ea_memo_.valid = 0;
      f.cs = cs;
      f.ip = start_ip;
      f.opcode = opcode;
      f.segment = segment;
      f.rep = rep;
      f.pe = pe;
      f.cpl = cpl;
      CallGroup(c, f, g, m);
    }
    return Flow::kGroup;
  }

  // MOVS, CMPS, STOS, LODS and SCAS without a repeat prefix on the fast path: one element on
  // plain RAM with the group's clocks (MOVS 5, CMPS 8, STOS 3, LODS 5, SCAS 7). A word at
  // offset FFFFh or an operand outside plain RAM bails to the group, before anything changed.
  template <unsigned kOp>
  [[gnu::always_inline]] Flow StringElement() {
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

  // C0, C1, D0-D3. The register forms run here on the fast path (the shift members set the
  // flags; the clocks are the group's: 2 for a count of 1, 5 for CL or an immediate); the
  // memory forms and the general path go to the shift group.
  template <unsigned kOp>
  [[gnu::always_inline]] Flow Shift(CPU286::StepFrame& f) {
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

  // A near branch target beyond the CS limit is #GP(0) at the branch itself, as on the 80286,
  // not at the target's fetch: the general path delivers it here and answers false, the fast
  // path answers false to bail. Callers test it before they touch the stack, CX or IP, so that
  // a refused branch is left undone.
  [[nodiscard, gnu::always_inline]] bool NearTargetOk(uint16_t target) {
    if constexpr (kFastPm) {
      return target <= c.cs_cache_.limit;
    } else if constexpr (!kFast) {
      if (pe && target > c.cs_cache_.limit) [[unlikely]] {
        RaiseGeneralProtectionAt(c, Site());
        return false;
      }
    }
    return true;
  }
  // Continues at `target` in the current code segment: the offset is rebased so that Ip() is
  // the target, and `uncounted` absorbs the difference so that Length() stays the bytes fetched.
  [[gnu::always_inline]] void JumpTo(uint16_t target) {
    const uint16_t length = Length();
    k = static_cast<uint16_t>(target - start_ip);
    uncounted = static_cast<uint16_t>(k - length);
  }

  // ---------------------------------------------------------------- arithmetic and logic
  // op r/m, reg (00h + 8 op, 01h + 8 op)
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluRmReg() {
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
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluRegRm() {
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
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluAccImm() {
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
  template <int kOp, unsigned kBits, bool kImm8>
  [[gnu::always_inline]] Flow AluRmImmOp(const ModRM& m) {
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
  template <unsigned kBits, bool kImm8>
  [[gnu::always_inline]] Flow AluRmImm() {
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
  template <unsigned kBits>
  [[gnu::always_inline]] Flow TestRmReg() {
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
  template <unsigned kBits>
  [[gnu::always_inline]] Flow Group3(CPU286::StepFrame& f) {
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
  [[gnu::always_inline]] Flow Group4() {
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
  // FFh: /0 INC, /1 DEC, /2 CALL near, /3 CALL far, /4 JMP near, /5 JMP far, /6 /7 PUSH.
  [[gnu::always_inline]] Flow Group5(CPU286::StepFrame& f) {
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

  // ---------------------------------------------------------------- data movement
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRmReg() {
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
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRegRm() {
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
  template <unsigned kBits>
  [[gnu::always_inline]] Flow XchgRmReg() {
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
  [[gnu::always_inline]] Flow MovRmSreg() {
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
  [[gnu::always_inline]] Flow MovSregRm() {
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
  [[gnu::always_inline]] Flow Lea() {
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
  [[gnu::always_inline]] Flow LoadFarPointer(bool ds) {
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
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRmImm() {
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

  // ---------------------------------------------------------------- stack
  [[gnu::always_inline]] Flow PopSreg(unsigned n) {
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
  [[gnu::always_inline]] Flow Pusha() {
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
  [[gnu::always_inline]] Flow Popa() {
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
  [[gnu::always_inline]] Flow PopRm() {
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
  [[gnu::always_inline]] Flow Enter() {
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
  [[gnu::always_inline]] Flow Leave() {
    uint16_t v;
    if (!Peek(c.BP, v)) return Flow::kBail;  // SP = BP happens only once the word is readable
    c.SP = static_cast<uint16_t>(c.BP + 2);
    c.BP = v;
    clk += 4;
    return Flow::kNext;
  }

  // ---------------------------------------------------------------- flags
  [[gnu::always_inline]] Flow Popf() {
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
  [[gnu::always_inline]] Flow Sahf() {
    const uint32_t ah = c.AX >> 8;
    StoreFlags(c, ah & 1, (ah >> 2) & 1, (ah >> 4) & 1, (ah >> 6) & 1, (ah >> 7) & 1, c.OF);
    clk += 1;
    return Flow::kNext;
  }
  [[gnu::always_inline]] Flow Lahf() {
    const uint8_t ah = static_cast<uint8_t>(c.SF << 7 | c.ZF << 6 | c.AF << 4 | c.PF << 2 | 2 | c.CF);
    c.AX = static_cast<uint16_t>((c.AX & 0x00FF) | ah << 8);
    clk += 1;
    return Flow::kNext;
  }

  // ---------------------------------------------------------------- two-byte opcodes
  [[gnu::always_inline]] Flow TwoByte(CPU286::StepFrame& f) {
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
  [[nodiscard, gnu::always_inline]] bool ReadRmWord(const ModRM& m, uint16_t& v) {
    if (m.mod == 3) {
      v = RmW();
      return true;
    }
    uint32_t a;
    if (!Mem(m, 2, Access::kRead, a)) return false;
    v = Rd16(a);
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool WriteRmWord(const ModRM& m, uint16_t v) {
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
  [[gnu::always_inline]] Flow SystemGroup00(uint8_t op2) {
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
  [[gnu::always_inline]] Flow LarLsl(uint8_t op2) {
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
  [[gnu::always_inline]] void LoadMsw(uint16_t v) {
    // Bits 1-3 (MP, EM, TS) are loaded; PE can be set but never cleared; 4-15 stay.
    c.msw_ = static_cast<uint16_t>((c.msw_ & 0xFFF0) | (c.msw_ & 1) | (v & 0x0F));
  }
  // 0F 01: SGDT, SIDT, LGDT, LIDT, SMSW, LMSW (general path only).
  [[gnu::always_inline]] Flow SystemGroup01() {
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
};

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPU286, PF) == offsetof(CPU286, CF) + 1 && offsetof(CPU286, AF) == offsetof(CPU286, CF) + 2 &&
                  offsetof(CPU286, ZF) == offsetof(CPU286, CF) + 3,
              "StoreFlags writes CF PF AF ZF as one word");
static_assert(offsetof(CPU286, BX) == offsetof(CPU286, AX) + 2 && offsetof(CPU286, DI) == offsetof(CPU286, AX) + 14,
              "word registers are indexed from AX");
#pragma GCC diagnostic pop

}  // namespace pellorn::core::exec

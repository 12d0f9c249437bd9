// The shared core of the step's instructions: StepExec, one record per instruction with the
// instruction's decoding state and the helpers every instruction uses (code fetch, operands,
// memory, stack, segment loads, near branch targets, the hand-off to a group handler). The
// instructions themselves are members of StepExec defined by family, each file stating its
// rule: cpu286_step_alu.h (arithmetic, logic, shifts), cpu286_step_control.h (control
// transfer), cpu286_step_data.h (data movement, stack, flags images), cpu286_step_string.h,
// cpu286_step_system.h (0Fh forms and system instructions); cpu286_step_dispatch.h is the
// opcode map. Every instruction is written once for the step's two paths (cpu286_step*.cc):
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
// group << 8 | entry prefetch flag << 16 | REP kind << 24 | resumed << 26 | protected mode << 27;
// `modrm` is mod | reg << 8 | rm << 16.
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
  // path fills the step's frame and calls it; the fast path (in either mode: it has no prefix,
  // no REP and no trap, so the frame holds nothing else) passes everything by value to
  // RunGroupFast, which completes the step. A batch hands it to Step's fast path.
  [[gnu::always_inline]] Flow Group(CPU286::StepFrame& f, exec::Group g, const ModRM& m = ModRM{0, 0, 0}) {
    if constexpr (kFast) {
      if (batch) return Flow::kBail;
      const uint64_t site = cs | static_cast<uint64_t>(start_ip) << 16 | static_cast<uint64_t>(Ip()) << 32 |
                            static_cast<uint64_t>(Length()) << 48;
      const uint32_t what = opcode | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(entry_prefetch) << 16 |
                            static_cast<uint32_t>(kFastPm) << 27;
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

  // ---------------------------------------------------------------- the instructions
  // One family per file, each defined there as members of this template.

  // Arithmetic, logic and shifts (cpu286_step_alu.h)
  template <unsigned kOp>
  [[gnu::always_inline]] Flow Shift(CPU286::StepFrame& f);
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluRmReg();
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluRegRm();
  template <int kOp, unsigned kBits>
  [[gnu::always_inline]] Flow AluAccImm();
  template <int kOp, unsigned kBits, bool kImm8>
  [[gnu::always_inline]] Flow AluRmImmOp(const ModRM& m);
  template <unsigned kBits, bool kImm8>
  [[gnu::always_inline]] Flow AluRmImm();
  template <unsigned kBits>
  [[gnu::always_inline]] Flow TestRmReg();
  template <unsigned kBits>
  [[gnu::always_inline]] Flow Group3(CPU286::StepFrame& f);
  [[gnu::always_inline]] Flow Group4();

  // Control transfer (cpu286_step_control.h)
  [[gnu::always_inline]] Flow Group5(CPU286::StepFrame& f);

  // Data movement, stack and flags images (cpu286_step_data.h)
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRmReg();
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRegRm();
  template <unsigned kBits>
  [[gnu::always_inline]] Flow XchgRmReg();
  [[gnu::always_inline]] Flow MovRmSreg();
  [[gnu::always_inline]] Flow MovSregRm();
  [[gnu::always_inline]] Flow Lea();
  [[gnu::always_inline]] Flow LoadFarPointer(bool ds);
  template <unsigned kBits>
  [[gnu::always_inline]] Flow MovRmImm();
  [[gnu::always_inline]] Flow PopSreg(unsigned n);
  [[gnu::always_inline]] Flow Pusha();
  [[gnu::always_inline]] Flow Popa();
  [[gnu::always_inline]] Flow PopRm();
  [[gnu::always_inline]] Flow Enter();
  [[gnu::always_inline]] Flow Leave();
  [[gnu::always_inline]] Flow Popf();
  [[gnu::always_inline]] Flow Sahf();
  [[gnu::always_inline]] Flow Lahf();

  // String elements (cpu286_step_string.h)
  template <unsigned kOp>
  [[gnu::always_inline]] Flow StringElement();

  // Two-byte opcodes and system instructions (cpu286_step_system.h)
  [[gnu::always_inline]] Flow TwoByte(CPU286::StepFrame& f);
  [[nodiscard, gnu::always_inline]] bool ReadRmWord(const ModRM& m, uint16_t& v);
  [[nodiscard, gnu::always_inline]] bool WriteRmWord(const ModRM& m, uint16_t v);
  [[gnu::always_inline]] Flow SystemGroup00(uint8_t op2);
  [[gnu::always_inline]] Flow LarLsl(uint8_t op2);
  [[gnu::always_inline]] void LoadMsw(uint16_t v);
  [[gnu::always_inline]] Flow SystemGroup01();
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPU286, PF) == offsetof(CPU286, CF) + 1 && offsetof(CPU286, AF) == offsetof(CPU286, CF) + 2 &&
                  offsetof(CPU286, ZF) == offsetof(CPU286, CF) + 3,
              "StoreFlags writes CF PF AF ZF as one word");
static_assert(offsetof(CPU286, BX) == offsetof(CPU286, AX) + 2 && offsetof(CPU286, DI) == offsetof(CPU286, AX) + 14,
              "word registers are indexed from AX");
#pragma GCC diagnostic pop

}  // namespace pellorn::core::exec

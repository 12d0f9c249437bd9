// The 80286's protected-mode formats and the helpers every protected-mode path shares: selector
// and access-byte fields, the descriptor lookup through the GDT or LDT, the accessed-bit write,
// the room test of a stack frame and the plain word push of a delivery. Internal to the CPU.
//
// Selector: bits 15-3 index, bit 2 TI (1 = LDT), bits 1-0 RPL; 0-3 is the null selector.
// Descriptor (8 bytes): 0-1 limit, 2-4 base, 5 access byte, 6-7 reserved. A gate keeps its
// target offset in the limit word, its target selector in base bits 0-15 and its word count in
// base bits 16-20.
// Access byte: 80h P, 60h DPL, 10h S (code or data), 08h code, 04h conforming / expand-down,
// 02h readable / writable, 01h accessed. With S clear, bits 3-0 are the system type.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/cpu286.h"

namespace pellorn::core::pm {

using Cache = CPU286::SegDescCache;
using Table = CPU286::DescTableReg;

inline constexpr uint8_t kPresent = 0x80;
inline constexpr uint8_t kSegment = 0x10;  // S: code or data
inline constexpr uint8_t kCode = 0x08;
inline constexpr uint8_t kConforming = 0x04;
inline constexpr uint8_t kReadWrite = 0x02;
inline constexpr uint8_t kAccessed = 0x01;

// System types, compared with (access AND 1Fh), so that S must be clear.
enum SystemType : uint8_t {
  kAvailableTss = 1,
  kLdtDescriptor = 2,
  kBusyTss = 3,
  kCallGate = 4,
  kTaskGate = 5,
  kInterruptGate = 6,
  kTrapGate = 7,
};

// The smallest limit of a TSS a task switch loads: the 44 bytes 00h-2Bh.
inline constexpr uint16_t kTssMinLimit = 0x2B;

// A null cache with its valid bit set: what a DS or ES load of a null selector leaves, so that
// a later access through it faults.
inline constexpr Cache kNullDataCache{0, 0xFFFF, 0, 1};
// The cache a task switch writes before it loads the new segments: base counts as selector * 16.
inline constexpr Cache kInvalidCache{0, 0xFFFF, 0, 0};

inline uint8_t Dpl(uint8_t access) { return (access >> 5) & 3; }
inline uint8_t Rpl(uint16_t selector) { return selector & 3; }
inline bool IsPresent(uint8_t access) { return access & kPresent; }
inline bool IsSegment(uint8_t access) { return access & kSegment; }
inline bool IsCodeSegment(uint8_t access) { return (access & 0x18) == 0x18; }
inline bool IsDataSegment(uint8_t access) { return (access & 0x18) == 0x10; }
inline bool IsConforming(uint8_t access) { return access & kConforming; }
inline bool IsReadWrite(uint8_t access) { return access & kReadWrite; }
inline bool IsExpandDown(uint8_t access) { return (access & 0x1C) == 0x14; }
// What DS and ES may hold, in a load and in a task switch alike: any data segment (read-only or
// writable, expand-up or down) or readable code.
inline bool IsDataOrReadableCode(uint8_t access) {
  return IsSegment(access) && (!(access & kCode) || IsReadWrite(access));
}
inline uint8_t SystemTypeOf(uint8_t access) { return access & 0x1F; }
inline bool IsNull(uint16_t selector) { return selector < 4; }
// The selector form of an error code: RPL bits cleared.
inline uint16_t SelectorError(uint16_t selector) { return selector & 0xFFFC; }
inline uint8_t Max(uint8_t a, uint8_t b) { return a > b ? a : b; }

// Bytes 0-5 of a descriptor slot and where it lies.
struct Descriptor {
  uint32_t base;    // 24 bits; for a gate: selector in bits 0-15, word count in 16-20
  uint16_t limit;   // for a gate: the target offset
  uint8_t access;
  uint32_t linear;  // table base + index * 8, before the A20 mask
  uint16_t GateSelector() const { return static_cast<uint16_t>(base); }
  uint8_t GateWordCount() const { return (base >> 16) & 0x1F; }
  Cache ToCache(uint8_t with_access) const { return {base, limit, with_access, 1}; }
  // Limit, base and access from bytes 0-5 of the slot.
  void FromBytes(const uint8_t* b) {
    uint16_t l;
    uint32_t b24;
    std::memcpy(&l, b, 2);
    std::memcpy(&b24, b + 2, 4);  // bytes 2-5: the base and the access byte
    limit = l;
    base = b24 & 0xFFFFFF;
    access = b[5];
  }
};

// The LDT that TI=1 selectors index, or null while none is loaded (LDTR null): every LDT
// reference is then refused.
inline const Table* LdtOf(const CPU286& c) { return IsNull(c.ldtr_) ? nullptr : &c.ldt_cache_; }

// Whether the selector's whole slot lies inside its table (index * 8 + 7 <= limit).
inline bool SlotInTable(const Table& t, uint16_t selector) {
  return static_cast<uint32_t>(selector & 0xFFF8) + 7 <= t.limit;
}

// Reads bytes 0-5 of the slot at table base + index * 8 through the bus (one host read when
// they are plain RAM; the same result either way).
void ReadSlotThroughBus(const Bus& bus, Descriptor& d);
inline void ReadSlot(const CPU286& c, const Table& t, uint16_t selector, Descriptor& d) {
  d.linear = t.base + (selector & 0xFFF8u);
  if (const uint8_t* ram = c.bus_->PlainRam(d.linear, 6)) [[likely]]
    d.FromBytes(ram);
  else
    ReadSlotThroughBus(*c.bus_, d);
}

// The one descriptor lookup, used by every reader of a selector's descriptor: refused for a null
// selector (0-3), for an LDT selector when `ldt` is null (no LDT loaded), and for a slot outside
// its table. LDT entry 0 (selectors 4-7) is an ordinary slot. `table` receives the table.
inline bool FindSlot(const CPU286& c, const Table* ldt, uint16_t selector, const Table*& table) {
  if (selector & 4) {
    table = ldt;
    if (ldt == nullptr) return false;
  } else {
    table = &c.gdtr_;
    if (IsNull(selector)) return false;
  }
  return SlotInTable(*table, selector);
}

// FindSlot, then the descriptor read. LDT selectors index `ldt` (a task switch checks the new
// task's segments against the new task's LDT).
inline bool LookupIn(const CPU286& c, const Table* ldt, uint16_t selector, Descriptor& d) {
  const Table* t;
  if (!FindSlot(c, ldt, selector, t)) return false;
  ReadSlot(c, *t, selector, d);
  return true;
}
inline bool Lookup(const CPU286& c, uint16_t selector, Descriptor& d) { return LookupIn(c, LdtOf(c), selector, d); }

// Sets the accessed bit of a code or data descriptor: the access byte is read again from the
// table and, when S is set and A clear, written back with A set. Returns the validated access
// byte `d.access` with A set, which is what the cache keeps: memory may have changed since (a
// frame or a TSS written over the table), and a cache with another access byte would give
// another CPL.
void MarkAccessedThroughBus(Bus& bus, uint32_t linear);
inline uint8_t MarkAccessed(CPU286& c, const Descriptor& d) {
  if (uint8_t* ram = c.bus_->PlainRam(d.linear + 5, 1)) [[likely]] {
    if ((*ram & (kSegment | kAccessed)) == kSegment) *ram |= kAccessed;
  } else {
    MarkAccessedThroughBus(*c.bus_, d.linear);
  }
  return IsSegment(d.access) ? static_cast<uint8_t>(d.access | kAccessed) : d.access;
}

// Whether a frame of `size` bytes fits below stack pointer `sp` in a stack segment with this
// access byte and limit: no wrap through offset 0, and inside the limit (above it when the
// segment expands down).
inline bool FrameFits(uint16_t sp, unsigned size, uint8_t access, uint16_t limit) {
  const uint32_t low = static_cast<uint16_t>(sp - size);
  if (low + size - 1 > 0xFFFF) return false;
  if (IsExpandDown(access)) return limit < low;
  return limit >= low + size - 1;
}

// Pushes one word of an already validated frame: SP -= 2 (wrapping), then a bus word write at
// the stack base + SP.
inline void PushFrameWord(CPU286& c, uint16_t value) {
  c.SP = static_cast<uint16_t>(c.SP - 2);
  const uint32_t base = c.ss_cache_.valid ? c.ss_cache_.base : static_cast<uint32_t>(c.SS) << 4;
  c.bus_->Write16(base + c.SP, value);
}

// Pushes the n words of an already validated frame, words[0] first, as n PushFrameWord calls
// would: in one go when the frame lies in plain RAM without wrapping SP through 0 (the order of
// plain RAM writes is invisible), else word by word through the bus.
inline void PushFrameWords(CPU286& c, const uint16_t* words, unsigned n) {
  const uint16_t low = static_cast<uint16_t>(c.SP - 2 * n);
  const uint32_t base = c.ss_cache_.valid ? c.ss_cache_.base : static_cast<uint32_t>(c.SS) << 4;
  uint8_t* ram = low + 2 * n <= 0x10000u ? c.bus_->PlainRam(base + low, 2 * n) : nullptr;
  if (ram == nullptr) {
    for (unsigned i = 0; i < n; ++i) PushFrameWord(c, words[i]);
    return;
  }
  for (unsigned i = 0; i < n; ++i) std::memcpy(ram + 2 * (n - 1 - i), &words[i], 2);
  c.SP = low;
}

// Loads CS with a validated cache: selector, cache and the fetch base.
inline void CommitCs(CPU286& c, uint16_t selector, uint16_t ip, const Cache& cache) {
  c.IP = ip;
  c.CS = selector;
  c.cs_cache_ = cache;
  c.cs_base_ = cache.valid ? cache.base : static_cast<uint32_t>(selector) << 4;
}

}  // namespace pellorn::core::pm

namespace pellorn::core::pm {

// What a far JMP or CALL reached, which decides its clocks: a code segment directly, a TSS, a
// task gate, a call gate at the same level, or a call gate inward (with its word count).
struct FarTarget {
  enum Kind : uint8_t { kCode, kTss, kTaskGate, kGate, kInnerGate } kind = kCode;
  uint8_t words = 0;
};
// CPU286::ResolveFarControlTargetStep (cpu286_far_gates.cc), which also reports in `found` what
// it reached when it answers true.
bool ResolveFarTarget(CPU286& c, uint16_t selector, uint16_t offset, Cache& cache, uint16_t& out_cs,
                      uint16_t& out_ip, bool is_jmp, uint16_t cs, uint16_t ip, uint8_t opcode, FarTarget& found);

// The system instructions that read descriptors (cpu286_descriptor_checks.cc). `cpl` is the
// CPL at the start of the instruction. None of them faults on the selector.
// VERR (write false) and VERW (write true): the ZF they leave; memory is not written.
bool VerifySegment(CPU286& c, uint16_t selector, bool write, uint8_t cpl);
// LAR (limit false) and LSL (limit true): false when the descriptor is refused; else `out` is
// the access byte * 256 (LAR) or the limit word (LSL).
bool LoadAccessRightsOrLimit(CPU286& c, uint16_t selector, bool limit, uint8_t cpl, uint16_t& out);
// LLDT and LTR: true when loaded; false after delivering the fault against cs:ip, nothing
// changed. LLDT of a null selector empties the LDT; TI=1, a slot outside the GDT or not an LDT
// descriptor #GP(sel), not present #NP(sel). LTR of a null selector #GP(0); TI=1, outside the
// GDT or anything but an available TSS #GP(sel), not present #NP(sel); it marks the TSS busy.
bool LoadLdtRegister(CPU286& c, uint16_t selector, uint16_t cs, uint16_t ip, uint8_t opcode);
bool LoadTaskRegister(CPU286& c, uint16_t selector, uint16_t cs, uint16_t ip, uint8_t opcode);

}  // namespace pellorn::core::pm

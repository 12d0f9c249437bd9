// Fuzz target: random code on the bare CPU, in real mode and in protected mode over full
// descriptor tables. Each input runs three ways, one Step at a time, in RunSteps batches and with
// all of memory behind the bus (every access on the general path); the three final states
// (registers, caches, descriptor-table registers, counters, memory) must be equal. The run behind
// the bus also checks after every protected-mode step what the 80286 always keeps true: CS is a
// present code segment of its privilege, SS writable data at CPL, a step without a fault or a
// transfer writes only inside writable segments, and a step that took one exception changed only
// what its delivery changes.
//
// The protected-mode world (built by BuildWorld, then changed by the input's patches): a GDT with
// code, data and stack segments for all four levels (conforming, execute-only, read-only,
// expand-down, not present, small limits), an LDT, three TSSs with inner stacks, call gates with
// parameter words, task gates, an IDT of 256 gates whose handlers skip the faulting byte and
// IRET (some of them in a handler task), and a loaded task register.
//
// Input: byte 0 mode (bit 0 protected mode, bits 1-2 CPL, bit 3 A20 on, bit 4 enter in the LDT's
// code segment, bit 5 enter in a conforming segment, bit 6 TF set, bit 7 no LDT loaded); 14
// words AX BX CX DX SP BP SI DI IP FLAGS CS DS ES SS (in protected mode DS and ES pick from the
// entry data segments, CS and SS are unused); then in protected mode a patch count (5 bits) and
// that many patches of three bytes (a 14-bit offset into the tables at 20000h and the byte to
// store there), an injection count (3 bits) and that many injections of three bytes (the step
// before which the word names, and the external vector); last the code, placed at CS:IP.
//
// PELLORN_FUZZ_SKIP_CHECKS turns checks off for local triage of a class that is known to fail:
// names from kCheckNames (or "all") separated by commas or spaces, each alone or as NAME@XX for
// one opcode (the first byte after the prefixes in hex, 0FXX for the two-byte forms), e.g.
// "writes@AB,fault-flags". PELLORN_FUZZ_TRACE prints every step of the checked run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "fuzz/fuzz_reader.h"

namespace {

using pellorn::core::Bus;
using pellorn::core::CPU286;
using pellorn::core::PhysicalMemory;
using Cache = CPU286::SegDescCache;

constexpr uint64_t kRam = 0x40000;  // 256 KiB: small enough to compare in full per input
constexpr int kSteps = 3000;
constexpr size_t kMaxCode = 2048;

// --- Checks, each with a name for PELLORN_FUZZ_SKIP_CHECKS --------------------------------------
enum Check : unsigned {
  kBatch,        // RunSteps ends as Step does
  kBus,          // all of memory behind the bus ends as Step does
  kCs,           // CS is a present code segment; CPL is its RPL, its DPL unless conforming
  kCsOverwritten,  // the same in a step that wrote over the CS descriptor
  kSs,           // SS is present writable data with DPL and RPL = CPL
  kWrites,       // a step without a fault or transfer writes only inside writable segments
  kNullWrites,   // the same for a write where a null DS or ES with an unloaded cache points
  kFaultRegs,    // a fault leaves the registers as before, the frame holds the old CS:IP, SS:SP
  kFaultFlags,   // a fault leaves the arithmetic flags as before; the frame holds the old FLAGS
  kFaultMemory,  // a fault writes only its frame (and accessed or busy bits)
  kTr,           // a step that changes TR leaves it naming a busy TSS in the GDT
  kCheckCount
};
constexpr const char* kCheckNames[kCheckCount] = {
    "batch", "bus", "cs", "cs-overwritten", "ss", "writes", "null-writes", "fault-regs", "fault-flags",
    "fault-memory", "tr"};

// A skipped check, for every instruction or for one opcode: "name" or "name@XX" (XX the first
// opcode byte after the prefixes in hex, 0FXX for the two-byte forms).
struct Skip {
  unsigned check;
  int opcode;  // -1: every instruction
};

const std::vector<Skip>& SkippedChecks() {
  static const std::vector<Skip> skipped = [] {
    std::vector<Skip> list;
    const char* env = std::getenv("PELLORN_FUZZ_SKIP_CHECKS");
    const std::string_view text(env != nullptr ? env : "");
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find_first_of(", ", at), text.size());
      const std::string_view item = text.substr(at, end - at);
      const size_t sign = item.find('@');
      const std::string_view name = item.substr(0, sign);
      const int opcode = sign == std::string_view::npos
                             ? -1
                             : static_cast<int>(std::strtol(std::string(item.substr(sign + 1)).c_str(), nullptr, 16));
      for (unsigned i = 0; i < kCheckCount; ++i)
        if (name == kCheckNames[i] || name == "all") list.push_back({i, opcode});
      at = end + 1;
    }
    return list;
  }();
  return skipped;
}

bool On(Check check, int opcode = -1) {
  for (const Skip& s : SkippedChecks())
    if (s.check == check && (s.opcode == -1 || s.opcode == opcode)) return false;
  return true;
}

// --- The protected-mode world --------------------------------------------------------------------
constexpr uint32_t kCodeBase = 0x10000;     // the fuzzed code, shared by the code segments of all levels
constexpr uint32_t kTables = 0x20000;       // patches land in kTables .. kTables + 3FFFh
constexpr uint32_t kGdt = 0x20000, kLdt = 0x20800, kIdt = 0x21000, kTss = 0x22000;
constexpr uint32_t kHandlers = 0x23000;     // handler code
constexpr uint32_t kStacks = 0x30000;       // one 4 KiB stack per level, then the task stacks
constexpr uint32_t kData = 0x38000;
constexpr uint16_t kGdtSlots = 40, kLdtSlots = 8;
constexpr uint16_t kTssStride = 0x100;
constexpr uint16_t kInnerSp = 0x0FF0;

// GDT slots (selector = slot * 8).
enum Slot : uint16_t {
  kCode0 = 1, kCode1, kCode2, kCode3,  // non-conforming readable code at levels 0-3
  kConforming0, kConforming3,          // conforming code, DPL 0 and 3
  kExecOnly3, kExecOnly0,              // execute-only code
  kStack0, kStack1, kStack2, kStack3,  // 4 KiB stacks, one per level
  kData3, kReadOnly3, kData0, kExpandDown3, kSmall3, kExpandDownStack3, kAbsentData3, kAbsentCode3,
  kLdtSlot, kTss0, kTss1, kTss2,
  kCallGate0, kCallGate1, kCallGateConforming, kTaskGate2,
  kTablesAlias0,       // level-0 data over the descriptor tables
  kStackOverGdt0,      // a level-0 stack whose frames land on the GDT
  kHandlerCode0, kHandlerConforming,
  kTss0Alias0,         // the handler task's view of task 0's TSS
  kTaskStack0, kCallGate2, kData2, kReadOnly1, kCode2Small, kAbsentStack3
};
static_assert(kAbsentStack3 < kGdtSlots);

// Handler code at kHandlers (offsets in the handler segments).
constexpr uint16_t kSkipHandler = 0x00, kSkipErrorHandler = 0x10, kIretHandler = 0x20, kTaskHandler = 0x30;
constexpr uint8_t kHandlerCode[] = {
    // 00: step the return IP over one byte: PUSH BP; MOV BP,SP; INC WORD [BP+2]; POP BP; IRET
    0x55, 0x89, 0xE5, 0xFF, 0x46, 0x02, 0x5D, 0xCF, 0, 0, 0, 0, 0, 0, 0, 0,
    // 10: the same after dropping the error code: ADD SP,2
    0x83, 0xC4, 0x02, 0x55, 0x89, 0xE5, 0xFF, 0x46, 0x02, 0x5D, 0xCF, 0, 0, 0, 0, 0,
    // 20: IRET
    0xCF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 30: the handler task: MOV SP,200h; INC WORD [0Eh] (task 0's saved IP); IRET; JMP 30h
    0xBC, 0x00, 0x02, 0xFF, 0x06, 0x0E, 0x00, 0xCF, 0xEB, 0xF6};

struct SegmentSpec {
  uint16_t slot;
  uint32_t base;
  uint16_t limit;
  uint8_t access;  // accessed bit set where the segment is loaded at entry
};
constexpr SegmentSpec kSegments[] = {
    {kCode0, kCodeBase, 0xFFFF, 0x9B},           {kCode1, kCodeBase, 0xFFFF, 0xBB},
    {kCode2, kCodeBase, 0xFFFF, 0xDB},           {kCode3, kCodeBase, 0xFFFF, 0xFB},
    {kConforming0, kCodeBase, 0xFFFF, 0x9F},     {kConforming3, kCodeBase, 0xFFFF, 0xFF},
    {kExecOnly3, kCodeBase, 0xFFFF, 0xF9},       {kExecOnly0, kCodeBase, 0x0FFF, 0x98},
    {kStack0, kStacks, 0x0FFF, 0x93},            {kStack1, kStacks + 0x1000, 0x0FFF, 0xB3},
    {kStack2, kStacks + 0x2000, 0x0FFF, 0xD3},   {kStack3, kStacks + 0x3000, 0x0FFF, 0xF3},
    {kData3, kData, 0xFFFF, 0xF3},               {kReadOnly3, kData, 0xFFFF, 0xF1},
    {kData0, kData, 0xFFFF, 0x93},               {kExpandDown3, kData, 0x7FFF, 0xF7},
    {kSmall3, kData + 0x4000, 0x000F, 0xF3},     {kExpandDownStack3, kStacks + 0x4000, 0xF000, 0xF7},
    {kAbsentData3, kData, 0xFFFF, 0x73},         {kAbsentCode3, kCodeBase, 0xFFFF, 0x7B},
    {kLdtSlot, kLdt, kLdtSlots * 8 - 1, 0x82},   {kTss0, kTss, 0x2B, 0x83},
    {kTss1, kTss + kTssStride, 0x2B, 0x81},      {kTss2, kTss + 2 * kTssStride, 0x2F, 0x81},
    {kTablesAlias0, kTables, 0x3FFF, 0x93},      {kStackOverGdt0, kGdt, 0x01FF, 0x93},
    {kHandlerCode0, kHandlers, 0x00FF, 0x9B},    {kHandlerConforming, kHandlers, 0x00FF, 0x9F},
    {kTss0Alias0, kTss, 0x2B, 0x93},             {kTaskStack0, kStacks + 0x5000, 0x01FF, 0x93},
    {kData2, kData, 0xFFFF, 0xD3},               {kReadOnly1, kData, 0x3FFF, 0xB1},
    {kCode2Small, kCodeBase, 0x00FF, 0xDB},      {kAbsentStack3, kStacks + 0x3000, 0x0FFF, 0x73},
};

struct GateSpec {
  uint16_t slot;
  uint16_t selector, offset;
  uint8_t access, words;
};
constexpr GateSpec kGates[] = {
    {kCallGate0, kCode0 * 8, 0x0040, 0xE4, 2},            // level 3 into level 0, two parameter words
    {kCallGate1, kCode1 * 8 + 1, 0x0080, 0xE4, 0},        // into level 1, no parameters
    {kCallGateConforming, kConforming0 * 8, 0x00C0, 0xE4, 1},
    {kTaskGate2, kTss2 * 8, 0, 0xE5, 0},                  // to task 2
    {kCallGate2, kCode2 * 8 + 2, 0x0100, 0xC4, 31},       // DPL 2, the most parameter words
};

// LDT slots: 0 data (an ordinary slot), 1 level-3 code, 2 level-3 stack, 3 a call gate, 4 read-only.
constexpr SegmentSpec kLdtSegments[] = {
    {0, kData, 0xFFFF, 0xF3},         {1, kCodeBase, 0xFFFF, 0xFB},         {2, kStacks + 0x3000, 0x0FFF, 0xF3},
    {4, kData + 0x2000, 0x0FFF, 0xF1}, {5, kHandlers, 0x00FF, 0x9B},
};
constexpr GateSpec kLdtGates[] = {{3, kCode0 * 8, 0x0140, 0xE4, 3}};

// The tasks' TSS images (286 layout): back link, SP0 SS0 SP1 SS1 SP2 SS2, IP FLAGS, AX CX DX BX
// SP BP SI DI, ES CS SS DS, LDT.
struct TaskSpec {
  uint16_t words[22];
};
constexpr uint16_t kLdtSelector = kLdtSlot * 8;
constexpr TaskSpec kTasks[] = {
    // Task 0, the one running at entry: only its inner stacks matter before its first save.
    {{0, kInnerSp, kStack0 * 8, kInnerSp, kStack1 * 8 + 1, kInnerSp, kStack2 * 8 + 2, 0, 2, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, kLdtSelector}},
    // Task 1, the handler task of the IDT's task gates: level 0, DS over task 0's TSS.
    {{0, kInnerSp, kStack0 * 8, kInnerSp, kStack1 * 8 + 1, kInnerSp, kStack2 * 8 + 2, kTaskHandler, 2, 0, 0, 0, 0,
      0x0200, 0, 0, 0, 0, kHandlerCode0 * 8, kTaskStack0 * 8, kTss0Alias0 * 8, 0}},
    // Task 2, reached through the task gate in the GDT: the fuzzed code at level 3 on the
    // expand-down stack, in the LDT's code segment, interrupts on.
    {{0, kInnerSp, kStack0 * 8, kInnerSp, kStack1 * 8 + 1, kInnerSp, kStack2 * 8 + 2, 0x0080, 0x0202, 1, 2, 3, 4,
      0xFF00, 5, 6, 7, kReadOnly3 * 8 + 3, 0x0C | 3, kExpandDownStack3 * 8 + 3, kData3 * 8 + 3, kLdtSelector}},
};

void PutSegment(uint32_t at, const SegmentSpec& s) {
  uint8_t* d = PhysicalMemory::data_ + at + s.slot * 8u;
  d[0] = static_cast<uint8_t>(s.limit), d[1] = static_cast<uint8_t>(s.limit >> 8);
  d[2] = static_cast<uint8_t>(s.base), d[3] = static_cast<uint8_t>(s.base >> 8), d[4] = static_cast<uint8_t>(s.base >> 16);
  d[5] = s.access;
}

void PutGate(uint32_t at, const GateSpec& g) {
  uint8_t* d = PhysicalMemory::data_ + at + g.slot * 8u;
  d[0] = static_cast<uint8_t>(g.offset), d[1] = static_cast<uint8_t>(g.offset >> 8);
  d[2] = static_cast<uint8_t>(g.selector), d[3] = static_cast<uint8_t>(g.selector >> 8);
  d[4] = g.words, d[5] = g.access;
}

// The IDT: the processor's vectors (0-31) go to the byte-skipping handlers at level 0 (#TS and a
// few others through the handler task), with DPL 3 where software may raise them (INT3, INTO,
// BOUND); the others mix interrupt and trap gates, levels, a conforming handler and task gates.
GateSpec IdtGate(unsigned v) {
  constexpr uint16_t kTaskGateTo1 = kTss1 * 8;
  const bool error_code = v == 8 || (v >= 10 && v <= 13);
  const uint8_t v8 = static_cast<uint8_t>(v);
  if (v < 32) {
    if (v == 5 || v == 10 || v == 19 || v == 26) return {v8, kTaskGateTo1, 0, 0x85, 0};
    const uint8_t dpl = (v == 3 || v == 4 || v == 5) ? 0x60 : 0;
    return {v8, kHandlerCode0 * 8, error_code ? kSkipErrorHandler : kSkipHandler,
            static_cast<uint8_t>((v & 1 ? 0x87 : 0x86) | dpl), 0};
  }
  switch (v & 7) {
    case 0: return {v8, kHandlerCode0 * 8, kIretHandler, 0xE6, 0};
    case 1: return {v8, kHandlerCode0 * 8, kIretHandler, 0x87, 0};
    case 2: return {v8, kHandlerConforming * 8, kIretHandler, 0xE7, 0};
    case 3: return {v8, kTaskGateTo1, 0, 0xE5, 0};
    case 4: return {v8, kHandlerCode0 * 8, kIretHandler, 0xC6, 0};
    case 5: return {v8, 0x2C, kIretHandler, 0xE6, 0};  // the LDT's level-0 handler segment
    case 6: return {v8, kHandlerCode0 * 8, kIretHandler, 0x66, 0};  // not present
    default: return {v8, kTaskGateTo1, 0, 0x65, 0};                  // not present
  }
}

void BuildWorld() {
  for (const SegmentSpec& s : kSegments) PutSegment(kGdt, s);
  for (const GateSpec& g : kGates) PutGate(kGdt, g);
  for (const SegmentSpec& s : kLdtSegments) PutSegment(kLdt, s);
  for (const GateSpec& g : kLdtGates) PutGate(kLdt, g);
  for (unsigned v = 0; v < 256; ++v) {
    GateSpec g = IdtGate(v);
    g.slot = static_cast<uint16_t>(v);
    PutGate(kIdt, g);
  }
  for (size_t t = 0; t < std::size(kTasks); ++t)
    for (int w = 0; w < 22; ++w) {
      uint8_t* p = PhysicalMemory::data_ + kTss + t * kTssStride + w * 2;
      p[0] = static_cast<uint8_t>(kTasks[t].words[w]), p[1] = static_cast<uint8_t>(kTasks[t].words[w] >> 8);
    }
  std::memcpy(PhysicalMemory::data_ + kHandlers, kHandlerCode, sizeof kHandlerCode);
}

// The cache a load of the GDT or LDT slot gives (the world's own descriptors are valid).
Cache CacheOf(uint16_t selector) {
  const uint8_t* d = PhysicalMemory::data_ + ((selector & 4) ? kLdt : kGdt) + (selector & 0xFFF8);
  return {static_cast<uint32_t>(d[2] | d[3] << 8 | d[4] << 16), static_cast<uint16_t>(d[0] | d[1] << 8),
          static_cast<uint8_t>(d[5] | 1), 1};
}

// Entry data segments for DS and ES; one whose DPL is below the CPL is entered as null.
constexpr uint16_t kEntryData[] = {0,           kData3 * 8 + 3, kReadOnly3 * 8 + 3, kData0 * 8,      kExpandDown3 * 8 + 3,
                                   kSmall3 * 8 + 3, kCode3 * 8 + 3, 0x04 | 3,       kTablesAlias0 * 8, kData2 * 8 + 2,
                                   kReadOnly1 * 8 + 1, 0x24 | 3,  kConforming0 * 8};

// --- The input ---------------------------------------------------------------------------------
using pellorn::fuzz::Reader;

struct Patch {
  uint16_t offset;  // from kTables
  uint8_t value;
};
struct Injection {
  int step;
  uint8_t vector;
};

// Everything an input sets up, so that each of the three runs starts from the same state.
struct Setup {
  uint8_t mode = 0;
  uint16_t regs[14] = {};
  std::vector<Patch> patches;
  std::vector<Injection> injections;  // by step
  std::vector<uint8_t> code;
  bool Protected() const { return mode & 1; }
};

Setup Parse(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Setup s;
  s.mode = r.Byte();
  for (uint16_t& reg : s.regs) reg = r.Word();
  if (s.Protected()) {
    for (int i = r.Byte() & 31; i > 0; --i) {
      const uint16_t offset = r.Word() & 0x3FFF;
      s.patches.push_back({offset, r.Byte()});
    }
    for (int i = r.Byte() & 7; i > 0; --i) {
      const int step = r.Word() % kSteps;
      s.injections.push_back({step, r.Byte()});
    }
    std::stable_sort(s.injections.begin(), s.injections.end(),
                     [](const Injection& a, const Injection& b) { return a.step < b.step; });
  }
  s.code.assign(r.p, r.p + std::min(r.n, kMaxCode));
  return s;
}

uint8_t PassRead(uint32_t address, void*) { return address < kRam ? PhysicalMemory::data_[address] : 0xFF; }

// The writes of the current step on the rig behind the bus, for the invariant checks.
struct Write {
  uint32_t address;
  uint8_t old_value, new_value;
};
std::vector<Write> step_writes;
uint32_t address_mask = 0xFFFFF;  // the bus's A20 mask of the current run

void PassWrite(uint32_t address, uint8_t value, void*) {
  const uint8_t old_value = address < kRam ? PhysicalMemory::data_[address] : 0xFF;
  step_writes.push_back({address, old_value, value});
  if (address < kRam) PhysicalMemory::data_[address] = value;
}

void LoadReal(uint16_t& reg, Cache& cache, uint16_t value, uint8_t access) {
  reg = value;
  cache = {static_cast<uint32_t>(value) << 4, 0xFFFF, access, 1};
}

void EnterProtected(CPU286& c, const Setup& s) {
  BuildWorld();
  const uint8_t cpl = s.mode >> 1 & 3;
  const uint16_t f = s.regs[9];
  c.IOPL = f >> 12 & 3;
  c.NT = f >> 14 & 1;
  c.msw_ = 0xFFF1;
  c.gdtr_ = {kGdt, kGdtSlots * 8 - 1};
  c.idtr_ = {kIdt, 256 * 8 - 1};
  c.tr_ = kTss0 * 8;
  c.tss_cache_ = {kTss, 0x2B};
  if ((s.mode & 0x80) == 0) {
    c.ldtr_ = kLdtSelector;
    c.ldt_cache_ = {kLdt, kLdtSlots * 8 - 1};
  }
  // Entry code: the level's own segment, the LDT's level-3 segment, or a conforming one.
  uint16_t cs = static_cast<uint16_t>(kCode0 + cpl) * 8 | cpl;
  if ((s.mode & 0x10) && cpl == 3 && c.ldtr_ != 0) cs = 0x0C | 3;
  if (s.mode & 0x20) cs = static_cast<uint16_t>((cpl == 3 ? kConforming3 : kConforming0) * 8 | cpl);
  c.CS = cs;
  c.cs_cache_ = CacheOf(cs);
  c.cs_base_ = c.cs_cache_.base;
  c.IP = s.regs[8] & 0x00FF;
  c.SS = static_cast<uint16_t>(kStack0 + cpl) * 8 | cpl;
  c.ss_cache_ = CacheOf(c.SS);
  c.SP = static_cast<uint16_t>(0x0400 + (s.regs[4] & 0x0BFE));
  const auto load_data = [&](uint16_t& reg, Cache& cache, uint16_t pick) {
    uint16_t sel = kEntryData[pick % std::size(kEntryData)];
    if ((sel & 4) && c.ldtr_ == 0) sel = 0;
    const Cache d = CacheOf(sel);
    const bool conforming = (d.access & 0x1C) == 0x1C;
    if (sel < 4 || (!conforming && (d.access >> 5 & 3) < std::max<int>(cpl, sel & 3))) {
      reg = 0;
      cache = {0, 0xFFFF, 0, 1};  // what a load of a null selector leaves
    } else {
      reg = sel;
      cache = d;
    }
  };
  load_data(c.DS, c.ds_cache_, s.regs[11]);
  load_data(c.ES, c.es_cache_, s.regs[12]);
  for (const Patch& p : s.patches) PhysicalMemory::data_[kTables + p.offset] = p.value;
}

void Prepare(CPU286& c, Bus& bus, const Setup& s) {
  std::memset(PhysicalMemory::data_, 0, kRam);
  c.Reset();
  bus.SetA20((s.mode & 8) != 0);
  address_mask = (s.mode & 8) ? 0xFFFFFF : 0xFFFFF;
  c.AX = s.regs[0], c.BX = s.regs[1], c.CX = s.regs[2], c.DX = s.regs[3];
  c.SP = s.regs[4], c.BP = s.regs[5], c.SI = s.regs[6], c.DI = s.regs[7];
  c.IP = s.regs[8];
  const uint16_t f = s.regs[9];
  c.CF = f & 1, c.PF = f >> 2 & 1, c.AF = f >> 4 & 1, c.ZF = f >> 6 & 1, c.SF = f >> 7 & 1;
  c.TF = s.mode >> 6 & 1, c.IF = f >> 9 & 1, c.DF = f >> 10 & 1, c.OF = f >> 11 & 1;
  c.IOPL = 0, c.NT = 0;
  uint32_t code_at;
  if (!s.Protected()) {
    c.TF = 0;
    LoadReal(c.CS, c.cs_cache_, s.regs[10], 0x9B);
    LoadReal(c.DS, c.ds_cache_, s.regs[11], 0x93);
    LoadReal(c.ES, c.es_cache_, s.regs[12], 0x93);
    LoadReal(c.SS, c.ss_cache_, s.regs[13], 0x93);
    c.cs_base_ = c.cs_cache_.base;
    code_at = c.cs_base_ + c.IP;
  } else {
    EnterProtected(c, s);
    code_at = kCodeBase + c.IP;
  }
  const uint32_t mask = (s.mode & 8) ? 0xFFFFFF : 0xFFFFF;
  for (size_t i = 0; i < s.code.size(); ++i) {
    const uint32_t a = (code_at + static_cast<uint32_t>(i)) & mask;
    if (a < kRam) PhysicalMemory::data_[a] = s.code[i];
  }
}

// --- The per-step invariants ----------------------------------------------------------------------
// A cache that a faulting task switch left unloaded (valid 0) addresses selector * 16 with a
// limit of FFFFh.
uint32_t BaseOf(uint16_t selector, const Cache& c) { return c.valid ? c.base : static_cast<uint32_t>(selector) << 4; }

struct Snapshot {
  uint16_t ax, bx, cx, dx, sp, bp, si, di, ip, cs, ds, es, ss, tr, flags;
  Cache cs_cache, ds_cache, es_cache, ss_cache;
  CPU286::DescTableReg gdtr, ldt, tss;
  uint64_t exceptions, ints;
  size_t pending;
  int opcode;  // of the instruction at CS:IP, after its prefixes (0Fxx for the two-byte forms)
};

// The opcode at CS:IP after the prefixes, read without the bus.
int OpcodeAt(const CPU286& c) {
  const uint32_t base = BaseOf(c.CS, c.cs_cache_);
  for (uint16_t i = 0; i < 11; ++i) {
    const uint32_t a = (base + static_cast<uint16_t>(c.IP + i)) & 0xFFFFFF;
    const uint8_t op = a < kRam ? PhysicalMemory::data_[a] : 0xFF;
    constexpr uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3};
    if (std::find(std::begin(kPrefixes), std::end(kPrefixes), op) != std::end(kPrefixes)) continue;
    if (op != 0x0F) return op;
    const uint32_t b = (base + static_cast<uint16_t>(c.IP + i + 1)) & 0xFFFFFF;
    return 0x0F00 | (b < kRam ? PhysicalMemory::data_[b] : 0xFF);
  }
  return -1;
}

Snapshot Snap(const CPU286& c) {
  const auto st = c.state();
  return {c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI, c.IP, c.CS, c.DS, c.ES, c.SS, c.tr_, c.PackFlags(),
          c.cs_cache_, c.ds_cache_, c.es_cache_, c.ss_cache_, c.gdtr_, c.ldt_cache_, c.tss_cache_, st.exception_count,
          st.int_count, c.pending_vectors_.size(), OpcodeAt(c)};
}

bool SameCache(const Cache& a, const Cache& b) {
  return a.base == b.base && a.limit == b.limit && a.access == b.access && a.valid == b.valid;
}

bool WritableData(const Cache& c) { return c.valid && (c.access & 0x9A) == 0x92; }

// Whether the linear address is inside the segment at an offset its limit allows. The address
// is the one the bus saw, after the A20 mask, so the base is compared under that mask too.
bool Inside(const Cache& c, uint32_t address) {
  const uint32_t offset = (address - c.base) & address_mask;
  if (offset > 0xFFFF) return false;
  const bool expand_down = (c.access & 0x04) != 0;
  return expand_down ? offset > c.limit : offset <= c.limit;
}

// Whether a write through the segment register may reach the address. A null DS or ES never
// addresses memory, whatever its cache holds. An SS whose cache is not loaded is the state a
// task switch that faulted on the new task's SS leaves: its fault is delivered on that stack,
// which addresses its selector times 16 until SS is loaded again.
bool WritableAt(uint16_t selector, const Cache& c, uint32_t address, bool stack) {
  if (selector < 4 && !(stack && !c.valid)) return false;
  if (!c.valid) return ((address - BaseOf(selector, c)) & address_mask) <= 0xFFFF;
  return WritableData(c) && Inside(c, address);
}

// A write that only sets an accessed bit or changes a TSS's busy bit in a descriptor's access byte.
bool DescriptorBitWrite(const Snapshot& pre, const Write& w) {
  if ((w.old_value ^ w.new_value) & 0xFC) return false;
  const CPU286::DescTableReg tables[2] = {pre.gdtr, pre.ldt};
  for (const auto& t : tables) {
    const uint32_t offset = w.address - t.base;
    if (w.address >= t.base && offset <= t.limit && offset % 8 == 5) return true;
  }
  return false;
}

// A byte as the step left it: the last write to it, else memory (a write beyond RAM is dropped
// but still tells what the CPU stored).
uint8_t ByteAfterStep(uint32_t address) {
  address &= address_mask;
  for (auto w = step_writes.rbegin(); w != step_writes.rend(); ++w)
    if (w->address == address) return w->new_value;
  return address < kRam ? PhysicalMemory::data_[address] : 0xFF;
}

uint16_t WordAfterStep(uint32_t address) {
  return static_cast<uint16_t>(ByteAfterStep(address) | ByteAfterStep(address + 1) << 8);
}

[[noreturn]] void Fail(Check check, const char* what, int step, const Snapshot& pre, const CPU286& c) {
  std::fprintf(stderr, "cpu_fuzz: check %s failed at step %d: %s\n", kCheckNames[check], step, what);
  std::fprintf(stderr, "  before %04X:%04X SS:SP %04X:%04X DS %04X ES %04X FLAGS %04X; after %04X:%04X SS:SP %04X:%04X FLAGS %04X\n",
               pre.cs, pre.ip, pre.ss, pre.sp, pre.ds, pre.es, pre.flags, c.CS, c.IP, c.SS, c.SP, c.PackFlags());
  std::fprintf(stderr, "  CS cache %06X %04X %02X %u, SS cache %06X %04X %02X %u, last exception %u (%04X)\n",
               c.cs_cache_.base, c.cs_cache_.limit, c.cs_cache_.access, c.cs_cache_.valid, c.ss_cache_.base,
               c.ss_cache_.limit, c.ss_cache_.access, c.ss_cache_.valid, c.state().exception_vector,
               c.state().exception_error_code);
  std::fprintf(stderr, "  code at %06X:", (pre.cs_cache.base + pre.ip) & 0xFFFFFF);
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t a = pre.cs_cache.base + ((pre.ip + i) & 0xFFFF);
    std::fprintf(stderr, " %02X", a < kRam ? PhysicalMemory::data_[a] : 0xFF);
  }
  for (const Write& w : step_writes)
    std::fprintf(stderr, "\n  wrote %06X: %02X -> %02X", w.address, w.old_value, w.new_value);
  std::fprintf(stderr, "\n  (PELLORN_FUZZ_SKIP_CHECKS=%s or %s@%0*X skips this check)\n", kCheckNames[check],
               kCheckNames[check], pre.opcode > 0xFF ? 4 : 2, pre.opcode);
  std::abort();
}

constexpr uint16_t kArithmeticFlags = 0x3CD5;  // CF PF AF ZF SF DF OF and IOPL

// What a step that took exactly one exception, delivered through an interrupt or trap gate,
// may change: CS:IP, SS:SP and their caches, TF, IF and NT, its frame on the handler's stack
// and the accessed bits of what it loaded. The frame holds the state from before the
// instruction (the 80286 leaves a faulting instruction undone).
void CheckFault(const Snapshot& pre, const CPU286& c, int step) {
  const auto check = [&](Check which, bool ok, const char* what) {
    if (!ok && On(which, pre.opcode)) Fail(which, what, step, pre, c);
  };
  const uint8_t vector = c.state().exception_vector;
  const bool error_code = vector == 8 || (vector >= 10 && vector <= 13);
  const bool inner = c.SS != pre.ss;
  const uint32_t frame = BaseOf(c.SS, c.ss_cache_) + c.SP;
  const unsigned frame_bytes = (error_code ? 8 : 6) + (inner ? 4 : 0);
  const unsigned at = error_code ? 2 : 0;
  check(kFaultRegs,
        c.AX == pre.ax && c.BX == pre.bx && c.CX == pre.cx && c.DX == pre.dx && c.BP == pre.bp && c.SI == pre.si &&
            c.DI == pre.di,
        "a general register changed");
  check(kFaultRegs, c.DS == pre.ds && c.ES == pre.es && SameCache(c.ds_cache_, pre.ds_cache) &&
                        SameCache(c.es_cache_, pre.es_cache),
        "DS or ES changed");
  if (inner) {
    check(kFaultRegs, WordAfterStep(frame + at + 6) == pre.sp && WordAfterStep(frame + at + 8) == pre.ss,
          "the frame's SS:SP is not the one before the instruction");
  } else {
    check(kFaultRegs, static_cast<uint16_t>(pre.sp - c.SP) == frame_bytes, "SP is not the old SP less the frame");
  }
  // Traps (the single step, INT3, INTO) return after the instruction; faults to its start.
  if (vector != 1 && vector != 3 && vector != 4)
    check(kFaultRegs, WordAfterStep(frame + at) == pre.ip && WordAfterStep(frame + at + 2) == pre.cs,
          "the frame's CS:IP is not the faulting instruction");
  check(kFaultFlags, (c.PackFlags() & kArithmeticFlags) == (pre.flags & kArithmeticFlags),
        "the arithmetic flags changed");
  if (vector != 1 && vector != 3 && vector != 4)
    check(kFaultFlags, WordAfterStep(frame + at + 4) == pre.flags, "the frame's FLAGS are not the ones before the instruction");
  for (const Write& w : step_writes) {
    const uint32_t offset = (w.address - frame) & address_mask;
    check(kFaultMemory, offset < frame_bytes || DescriptorBitWrite(pre, w), "a write outside the delivery's frame");
  }
}

// The same for a fault delivered through a task gate: the old task's TSS holds the state from
// before the instruction, and the switch writes only that TSS, the new one's back link, the
// busy and accessed bits and the error code on the new task's stack.
void CheckTaskFault(const Snapshot& pre, const CPU286& c, int step) {
  const auto check = [&](Check which, bool ok, const char* what) {
    if (!ok && On(which, pre.opcode)) Fail(which, what, step, pre, c);
  };
  const uint8_t vector = c.state().exception_vector;
  const uint32_t old_tss = pre.tss.base, new_stack = BaseOf(c.SS, c.ss_cache_) + c.SP;
  // TSS words from 0Eh: IP FLAGS AX CX DX BX SP BP SI DI ES CS SS DS.
  const uint16_t saved[] = {pre.ip, pre.flags, pre.ax, pre.cx, pre.dx, pre.bx, pre.sp,
                            pre.bp, pre.si,    pre.di, pre.es, pre.cs, pre.ss, pre.ds};
  for (unsigned i = 0; i < std::size(saved); ++i) {
    if (i == 0 && (vector == 1 || vector == 3 || vector == 4)) continue;  // traps save the next IP
    check(i == 1 ? kFaultFlags : kFaultRegs, WordAfterStep(old_tss + 0x0E + 2 * i) == saved[i],
          "the old TSS does not hold the state from before the instruction");
  }
  for (const Write& w : step_writes) {
    const bool ok = ((w.address - old_tss) & address_mask) < 0x2C ||
                    ((w.address - c.tss_cache_.base) & address_mask) < 2 ||
                    ((w.address - new_stack) & address_mask) < 2 || DescriptorBitWrite(pre, w);
    check(kFaultMemory, ok, "a write outside the task switch's TSSs and error code");
  }
}

// Whether the step saved the task it began in (a task switch, perhaps one of two that leave TR
// as it was).
bool SavedTask(const Snapshot& pre) {
  for (const Write& w : step_writes)
    if (((w.address - pre.tss.base - 0x0E) & address_mask) < 0x1C) return true;
  return false;
}

// Whether the step's one exception was delivered through its IDT task gate, straight from the
// task that ran the instruction: the handler task's back link names it. (When the instruction's
// own task switch faulted in the task it entered, the fault left from that task, whose state is
// not the one before the instruction.)
bool DeliveredThroughTaskGate(const Snapshot& pre, const CPU286& c) {
  const auto st = c.state();
  const uint32_t gate = c.idtr_.base + st.exception_vector * 8u;
  return (ByteAfterStep(gate + 5) & 0x1F) == 0x05 &&
         (WordAfterStep(gate + 2) & 0xFFFC) == (c.tr_ & 0xFFFC) && c.tss_cache_.base != pre.tss.base &&
         (WordAfterStep(c.tss_cache_.base) & 0xFFFC) == (pre.tr & 0xFFFC);
}

bool ss_unloaded = false;  // since a faulting task switch left the SS cache unloaded

// The checks after one protected-mode step of the rig behind the bus.
void CheckStep(const Snapshot& pre, const CPU286& c, int step) {
  const auto check = [&](Check which, bool ok, const char* what) {
    if (!ok && On(which, pre.opcode)) Fail(which, what, step, pre, c);
  };
  const uint8_t rpl = c.CS & 3;
  const Cache& cs = c.cs_cache_;
  const uint8_t cs_dpl = cs.access >> 5 & 3;
  const uint32_t cs_slot = ((c.CS & 4) ? c.ldt_cache_.base : c.gdtr_.base) + (c.CS & 0xFFF8u);
  const bool over_cs = std::any_of(step_writes.begin(), step_writes.end(),
                                   [&](const Write& w) { return ((w.address - cs_slot) & address_mask) < 8; });
  const Check cs_check = over_cs ? kCsOverwritten : kCs;
  check(cs_check, cs.valid && (cs.access & 0x98) == 0x98, "CS is not a present code segment");
  check(cs_check, (cs.access & 0x04) ? cs_dpl <= rpl : cs_dpl == rpl, "the DPL of CS does not fit its RPL");
  check(cs_check, c.CurrentCpl() == rpl, "CPL is not the RPL of CS");
  const Cache& ss = c.ss_cache_;
  const auto st = c.state();
  // A fault of a task switch after its commit is taken in the new task before it loaded SS: the
  // cache stays unloaded until the next SS load.
  if (c.tr_ != pre.tr && st.exception_count != pre.exceptions && !ss.valid) ss_unloaded = true;
  if (ss.valid) ss_unloaded = false;
  if (!ss_unloaded) {
    check(kSs, WritableData(ss) && (ss.access & 0x80), "SS is not present writable data");
    check(kSs, (ss.access >> 5 & 3) == rpl && (c.SS & 3) == rpl, "SS is not at CPL");
  }

  if (c.tr_ != pre.tr) {
    const uint32_t slot = c.gdtr_.base + (c.tr_ & 0xFFF8u);
    check(kTr, (c.tr_ & 4) == 0 && (c.tr_ | 7u) <= c.gdtr_.limit && (ByteAfterStep(slot + 5) & 0x9F) == 0x83,
          "TR does not name a present busy TSS in the GDT");
  }
  const uint64_t exceptions = st.exception_count - pre.exceptions;
  const bool transfer = c.CS != pre.cs || !SameCache(cs, pre.cs_cache) || c.SS != pre.ss || c.tr_ != pre.tr ||
                        st.int_count != pre.ints || c.pending_vectors_.size() != pre.pending;
  if (exceptions == 0 && !transfer) {
    const std::pair<uint16_t, const Cache*> writable[3] = {
        {pre.ds, &pre.ds_cache}, {pre.es, &pre.es_cache}, {pre.ss, &pre.ss_cache}};
    // A null selector whose cache a task switch left unloaded addresses 0-FFFFh if anything.
    const bool unloaded_null = (pre.ds < 4 && !pre.ds_cache.valid) || (pre.es < 4 && !pre.es_cache.valid);
    for (const Write& w : step_writes) {
      bool ok = DescriptorBitWrite(pre, w);
      for (const auto& [selector, seg] : writable) ok = ok || WritableAt(selector, *seg, w.address, seg == &pre.ss_cache);
      if (!ok && unloaded_null && w.address <= 0x10000)
        check(kNullWrites, false, "a write through a null selector that a task switch loaded");
      else
        check(kWrites, ok, "a write outside every writable segment");
    }
  }
  // With TF set the single-step trap follows a fault within the same step; the frames of the two
  // are not told apart here.
  const bool traced = (pre.flags & 0x100) != 0;
  // Raised at this instruction (not in a task that a switch of this step entered).
  const bool raised_here = st.exception_cs == pre.cs && st.exception_ip == pre.ip;
  if (exceptions == 1 && raised_here && !traced && !st.exception_escalated && !st.exception_shutdown) {
    // A switch into a task that then faults in the new task is checked no further.
    if (c.tr_ == pre.tr && !SavedTask(pre)) CheckFault(pre, c, step);
    else if (DeliveredThroughTaskGate(pre, c)) CheckTaskFault(pre, c, step);
  }
}

// --- The three runs -----------------------------------------------------------------------------
struct Final {
  uint16_t regs[15];
  Cache caches[4];
  CPU286::DescTableReg tables[4];
  uint16_t msw, ldtr, tr;
  uint8_t halted;
  uint64_t instructions, cycles;
  std::vector<uint8_t> memory;
};

Final Take(const CPU286& c) {
  Final f{{c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI, c.IP, c.PackFlags(), c.CS, c.DS, c.ES, c.SS, 0},
          {c.cs_cache_, c.ds_cache_, c.es_cache_, c.ss_cache_},
          {c.gdtr_, c.idtr_, c.ldt_cache_, c.tss_cache_},
          c.msw_,
          c.ldtr_,
          c.tr_,
          c.halted_,
          c.state().instruction_count,
          c.state().cycle_count,
          std::vector<uint8_t>(PhysicalMemory::data_, PhysicalMemory::data_ + kRam)};
  return f;
}

bool Same(const Final& a, const Final& b) {
  for (int i = 0; i < 4; ++i) {
    if (!SameCache(a.caches[i], b.caches[i])) return false;
    const auto &p = a.tables[i], &q = b.tables[i];
    if (p.base != q.base || p.limit != q.limit) return false;
  }
  return std::memcmp(a.regs, b.regs, sizeof a.regs) == 0 && a.msw == b.msw && a.ldtr == b.ldtr && a.tr == b.tr &&
         a.halted == b.halted && a.instructions == b.instructions && a.cycles == b.cycles && a.memory == b.memory;
}

void Report(Check check, const char* what, const Final& a, const Final& b) {
  if (!On(check)) return;
  std::fprintf(stderr, "cpu_fuzz: check %s failed: %s differs from Step:\n", kCheckNames[check], what);
  static const char* const kNames[] = {"AX", "BX", "CX", "DX", "SP", "BP", "SI", "DI",
                                       "IP", "FLAGS", "CS", "DS", "ES", "SS", "-"};
  for (int i = 0; i < 14; ++i)
    if (a.regs[i] != b.regs[i]) std::fprintf(stderr, "  %s %04X vs %04X\n", kNames[i], a.regs[i], b.regs[i]);
  if (a.instructions != b.instructions || a.cycles != b.cycles)
    std::fprintf(stderr, "  instructions %llu vs %llu, cycles %llu vs %llu\n",
                 static_cast<unsigned long long>(a.instructions), static_cast<unsigned long long>(b.instructions),
                 static_cast<unsigned long long>(a.cycles), static_cast<unsigned long long>(b.cycles));
  for (size_t i = 0; i < a.memory.size(); ++i)
    if (a.memory[i] != b.memory[i]) {
      std::fprintf(stderr, "  first memory difference at %06zX: %02X vs %02X\n", i, a.memory[i], b.memory[i]);
      break;
    }
  std::abort();
}

// One CPU over its own memory object and bus; the process-wide stores are shared. The region
// table is process-wide too, but a bus consults it only within the window its own
// registrations set, so the plain rig never sees the other rig's region.
struct Rig {
  PhysicalMemory memory{kRam};
  Bus bus{memory};
  std::unique_ptr<CPU286> cpu = std::make_unique<CPU286>(&bus);
  explicit Rig(bool through_bus) {
    // A fault that escalates to shutdown keeps the state it left rather than resetting.
    cpu->SetShutdownHook([](CPU286*, void*) { return true; }, nullptr);
    if (through_bus) bus.RegisterMMIO(0, 0xFFFFFF, &PassRead, &PassWrite, nullptr);
  }
};

enum class Way { kStepped, kBatched, kChecked };

// PELLORN_FUZZ_TRACE=1 prints every step of the checked run, for triage of one input.
bool Tracing() {
  static const bool on = std::getenv("PELLORN_FUZZ_TRACE") != nullptr;
  return on;
}

void Trace(const Snapshot& pre, const CPU286& c, int step) {
  std::fprintf(stderr, "%4d %04X:%04X op %02X SS:SP %04X:%04X DS %04X ES %04X AX %04X BX %04X SI %04X DI %04X -> %04X:%04X",
               step, pre.cs, pre.ip, pre.opcode, pre.ss, pre.sp, pre.ds, pre.es, pre.ax, pre.bx, pre.si, pre.di, c.CS, c.IP);
  if (c.state().exception_count != pre.exceptions)
    std::fprintf(stderr, " exception %u (%04X)", c.state().exception_vector, c.state().exception_error_code);
  for (const Write& w : step_writes) std::fprintf(stderr, " [%06X]=%02X", w.address, w.new_value);
  std::fprintf(stderr, "\n");
}

// Runs kSteps steps with the input's external interrupts queued before their steps. The checked
// way steps one at a time and checks every protected-mode step until the first shutdown or
// LOADALL (after which the state is whatever the failed delivery or LOADALL's table left).
Final Run(Rig& rig, const Setup& s, Way way) {
  CPU286& c = *rig.cpu;
  Prepare(c, rig.bus, s);
  size_t next = 0;
  bool checking = way == Way::kChecked && s.Protected();
  ss_unloaded = false;
  for (int done = 0; done < kSteps;) {
    while (next < s.injections.size() && s.injections[next].step <= done) c.InjectInterrupt(s.injections[next++].vector);
    const int until = next < s.injections.size() ? s.injections[next].step : kSteps;
    if (way == Way::kBatched) {
      done += static_cast<int>(c.RunSteps(static_cast<uint64_t>(until - done)));
      continue;
    }
    const Snapshot pre = checking || (way == Way::kChecked && Tracing()) ? Snap(c) : Snapshot{};
    step_writes.clear();
    c.Step();
    if (way == Way::kChecked && Tracing()) Trace(pre, c, done);
    if (checking) {
      // After a shutdown the state is whatever the failed delivery left; after LOADALL (which
      // only level 0 runs) it is whatever its table held, caches included.
      const bool raised = c.state().exception_count != pre.exceptions;
      if ((c.state().exception_shutdown && raised) || (pre.opcode == 0x0F05 && !raised)) checking = false;
      else CheckStep(pre, c, done);
    }
    ++done;
  }
  return Take(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig plain(false);
  static Rig all_through_bus(true);
  const Setup s = Parse(data, size);
  const Final stepped = Run(plain, s, Way::kStepped);
  const Final batched = Run(plain, s, Way::kBatched);
  if (!Same(stepped, batched)) Report(kBatch, "RunSteps", stepped, batched);
  const Final through_bus = Run(all_through_bus, s, Way::kChecked);
  if (!Same(stepped, through_bus)) Report(kBus, "the all-through-the-bus path", stepped, through_bus);
  return 0;
}

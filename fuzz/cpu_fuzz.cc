// Fuzz target: random code on the bare CPU, in real mode and in protected mode with random and
// half-valid descriptor tables. Each input runs three ways, one Step at a time, in RunSteps
// batches and with all of memory behind the bus (every access on the general path); the three
// final states (registers, caches, descriptor-table registers, counters, memory) must be equal.
//
// Input: byte 0 mode (bit 0 protected mode, bits 1-2 CPL, bit 3 A20 on), 14 register words
// (AX BX CX DX SP BP SI DI IP FLAGS CS DS ES SS), then in protected mode a 16-bit mask and 16
// GDT descriptors, a 16-bit mask and 8 IDT gates (a set mask bit makes its entry well formed),
// and last the code, placed at CS:IP.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace {

using pellorn::core::Bus;
using pellorn::core::CPU286;
using pellorn::core::PhysicalMemory;

constexpr uint64_t kRam = 0x40000;  // 256 KiB: small enough to compare in full per input
constexpr uint32_t kGdt = 0x20000, kIdt = 0x21000, kCodeBase = 0x10000, kStackBase = 0x30000, kDataBase = 0x38000;
constexpr int kSteps = 200;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() { return n > 0 ? (--n, *p++) : 0; }
  uint16_t Word() {
    const uint8_t lo = Byte();
    return static_cast<uint16_t>(lo | Byte() << 8);
  }
};

// Everything an input sets up, so that each of the three runs starts from the same state.
struct Setup {
  uint8_t mode = 0;
  uint16_t regs[14] = {};
  uint8_t gdt[17 * 8] = {};  // slot 0 stays null
  uint8_t idt[8 * 8] = {};
  std::vector<uint8_t> code;
};

// Well-formed descriptor access bytes: code, conforming code, data, expand-down data, read-only
// data at levels 0 and 3, an LDT, an available and a busy TSS, call, task, interrupt and trap gates.
constexpr uint8_t kDescriptorTypes[] = {0x9B, 0x9F, 0xFB, 0x93, 0x97, 0xF3, 0x91, 0x82,
                                        0x81, 0x83, 0x84, 0xE4, 0x85, 0x86, 0x87, 0xEF};

Setup Parse(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Setup s;
  s.mode = r.Byte();
  for (uint16_t& reg : s.regs) reg = r.Word();
  if (s.mode & 1) {
    const uint16_t gdt_mask = r.Word();
    for (int i = 1; i <= 16; ++i) {
      uint8_t* d = s.gdt + i * 8;
      for (int k = 0; k < 8; ++k) d[k] = r.Byte();
      if (gdt_mask >> (i - 1) & 1) {
        // Half-valid: present, a type from the table, base and limit inside RAM; the rest random.
        d[5] = kDescriptorTypes[d[5] & 15];
        d[4] = static_cast<uint8_t>(d[4] & 0x03);  // base below 40000h
        d[1] |= 0x0F;
        if ((d[5] & 0x10) == 0 && (d[5] & 0x04)) {  // a gate: a selector of the table, few words
          d[2] = static_cast<uint8_t>((d[2] & 0x78) | (d[2] & 3));
          d[3] = 0;
          d[4] &= 0x1F;
        }
      }
    }
    const uint16_t idt_mask = r.Word();
    for (int i = 0; i < 8; ++i) {
      uint8_t* g = s.idt + i * 8;
      for (int k = 0; k < 8; ++k) g[k] = r.Byte();
      if (idt_mask >> i & 1) {
        g[5] = static_cast<uint8_t>(0x86 | (g[5] & 0x61));  // present interrupt or trap gate, any DPL
        g[2] = 0x08;                                        // the code segment of slot 1
        g[3] = 0;
      }
    }
  }
  s.code.assign(r.p, r.p + std::min<size_t>(r.n, 512));
  return s;
}

uint8_t PassRead(uint32_t address, void*) { return address < kRam ? PhysicalMemory::data_[address] : 0xFF; }
void PassWrite(uint32_t address, uint8_t value, void*) {
  if (address < kRam) PhysicalMemory::data_[address] = value;
}

void LoadReal(uint16_t& reg, CPU286::SegDescCache& cache, uint16_t value, uint8_t access) {
  reg = value;
  cache = {static_cast<uint32_t>(value) << 4, 0xFFFF, access, 1};
}

void Prepare(CPU286& c, Bus& bus, const Setup& s) {
  std::memset(PhysicalMemory::data_, 0, kRam);
  c.Reset();
  bus.SetA20((s.mode & 8) != 0);
  c.AX = s.regs[0], c.BX = s.regs[1], c.CX = s.regs[2], c.DX = s.regs[3];
  c.SP = s.regs[4], c.BP = s.regs[5], c.SI = s.regs[6], c.DI = s.regs[7];
  c.IP = s.regs[8];
  const uint16_t f = s.regs[9];
  c.CF = f & 1, c.PF = f >> 2 & 1, c.AF = f >> 4 & 1, c.ZF = f >> 6 & 1, c.SF = f >> 7 & 1;
  c.TF = 0, c.IF = f >> 9 & 1, c.DF = f >> 10 & 1, c.OF = f >> 11 & 1;
  c.IOPL = 0, c.NT = 0;
  uint32_t code_at;
  if ((s.mode & 1) == 0) {
    LoadReal(c.CS, c.cs_cache_, s.regs[10], 0x9B);
    LoadReal(c.DS, c.ds_cache_, s.regs[11], 0x93);
    LoadReal(c.ES, c.es_cache_, s.regs[12], 0x93);
    LoadReal(c.SS, c.ss_cache_, s.regs[13], 0x93);
    c.cs_base_ = c.cs_cache_.base;
    code_at = c.cs_base_ + c.IP;
  } else {
    const uint8_t cpl = s.mode >> 1 & 3;
    std::memcpy(PhysicalMemory::data_ + kGdt, s.gdt, sizeof s.gdt);
    std::memcpy(PhysicalMemory::data_ + kIdt, s.idt, sizeof s.idt);
    c.IOPL = f >> 12 & 3;
    c.NT = f >> 14 & 1;
    c.msw_ = 0xFFF1;
    c.gdtr_ = {kGdt, sizeof s.gdt - 1};
    c.idtr_ = {kIdt, sizeof s.idt - 1};
    c.CS = static_cast<uint16_t>((s.regs[10] & 0xFFF8) | cpl);
    c.cs_cache_ = {kCodeBase, 0xFFFF, static_cast<uint8_t>(0x9B | cpl << 5), 1};
    c.cs_base_ = kCodeBase;
    c.SS = static_cast<uint16_t>((s.regs[13] & 0xFFF8) | cpl);
    c.ss_cache_ = {kStackBase, 0xFFFF, static_cast<uint8_t>(0x93 | cpl << 5), 1};
    c.DS = s.regs[11];
    c.ES = s.regs[12];
    c.ds_cache_ = c.es_cache_ = {kDataBase, 0xFFFF, 0xF3, 1};
    code_at = kCodeBase + c.IP;
  }
  const uint32_t mask = (s.mode & 8) ? 0xFFFFFF : 0xFFFFF;
  for (size_t i = 0; i < s.code.size(); ++i) {
    const uint32_t a = (code_at + static_cast<uint32_t>(i)) & mask;
    if (a < kRam) PhysicalMemory::data_[a] = s.code[i];
  }
}

struct Final {
  uint16_t regs[15];
  CPU286::SegDescCache caches[4];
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
    const auto &x = a.caches[i], &y = b.caches[i];
    if (x.base != y.base || x.limit != y.limit || x.access != y.access || x.valid != y.valid) return false;
    const auto &p = a.tables[i], &q = b.tables[i];
    if (p.base != q.base || p.limit != q.limit) return false;
  }
  return std::memcmp(a.regs, b.regs, sizeof a.regs) == 0 && a.msw == b.msw && a.ldtr == b.ldtr && a.tr == b.tr &&
         a.halted == b.halted && a.instructions == b.instructions && a.cycles == b.cycles && a.memory == b.memory;
}

void Report(const char* what, const Final& a, const Final& b) {
  std::fprintf(stderr, "cpu_fuzz: %s differs from Step:\n", what);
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

Final RunStepped(Rig& rig, const Setup& s, bool batched) {
  CPU286& c = *rig.cpu;
  Prepare(c, rig.bus, s);
  if (batched) {
    for (uint64_t done = 0; done < kSteps;) done += c.RunSteps(kSteps - done);
  } else {
    for (int i = 0; i < kSteps; ++i) c.Step();
  }
  return Take(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig plain(false);
  static Rig all_through_bus(true);
  const Setup s = Parse(data, size);
  const Final stepped = RunStepped(plain, s, false);
  const Final batched = RunStepped(plain, s, true);
  if (!Same(stepped, batched)) Report("RunSteps", stepped, batched);
  const Final through_bus = RunStepped(all_through_bus, s, false);
  if (!Same(stepped, through_bus)) Report("the all-through-the-bus path", stepped, through_bus);
  return 0;
}

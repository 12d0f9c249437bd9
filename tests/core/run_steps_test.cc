// CPU286::RunSteps against Step, and Step's fast path against its general path: the same guest
// programs run in batches and one step per call, or with every access through the bus, end in
// identical registers, flags, counters, records and memory; and the batches stop where the
// host must be able to look (cycle limit, watched CS, port I/O, software interrupts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

// Everything a step can change that a host can see.
struct Snapshot {
  uint16_t regs[8], segs[4], ip, flags, insn_length;
  uint8_t shadow, halted, prefetch, rep_active, rep_opcode;
  uint64_t instructions, cycles, ints, returns;
  uint16_t insn_cs, insn_ip;
  uint8_t insn_opcode;
  std::vector<uint8_t> memory;
  // Protected mode: MSW, TR, LDTR, the CS base and the four segment caches.
  uint16_t msw, tr, ldtr;
  uint32_t cs_base;
  CPU286::SegDescCache caches[4];
};

Snapshot Take(const CPU286& c, bool with_memory = true) {
  Snapshot s{{c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI},
             {c.CS, c.DS, c.ES, c.SS},
             c.IP,
             c.PackFlags(),
             c.insn_length_,
             c.irq_shadow_,
             c.halted_,
             c.prefetch_penalty_,
             c.rep_resume_.active,
             c.rep_resume_.opcode,
             c.state_.instruction_count,
             c.state_.cycle_count,
             c.state_.int_count,
             c.state_.ret_match_count,
             c.state_.insn_cs,
             c.state_.insn_ip,
             c.state_.insn_opcode,
             {},
             c.msw_,
             c.tr_,
             c.ldtr_,
             c.cs_base_,
             {c.cs_cache_, c.ds_cache_, c.es_cache_, c.ss_cache_}};
  if (with_memory) s.memory.assign(PhysicalMemory::data_, PhysicalMemory::data_ + 0x110000);
  return s;
}

void ExpectSame(const Snapshot& a, const Snapshot& b, const char* name) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.regs[i], b.regs[i]) << name << ": register " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.segs[i], b.segs[i]) << name << ": segment " << i;
  EXPECT_EQ(a.ip, b.ip) << name;
  EXPECT_EQ(a.flags, b.flags) << name;
  EXPECT_EQ(a.insn_length, b.insn_length) << name;
  EXPECT_EQ(a.shadow, b.shadow) << name;
  EXPECT_EQ(a.halted, b.halted) << name;
  EXPECT_EQ(a.prefetch, b.prefetch) << name;
  EXPECT_EQ(a.rep_active, b.rep_active) << name;
  EXPECT_EQ(a.rep_opcode, b.rep_opcode) << name;
  EXPECT_EQ(a.instructions, b.instructions) << name;
  EXPECT_EQ(a.cycles, b.cycles) << name;
  EXPECT_EQ(a.ints, b.ints) << name;
  EXPECT_EQ(a.returns, b.returns) << name;
  EXPECT_EQ(a.insn_cs, b.insn_cs) << name;
  EXPECT_EQ(a.insn_ip, b.insn_ip) << name;
  EXPECT_EQ(a.insn_opcode, b.insn_opcode) << name;
  EXPECT_TRUE(a.memory == b.memory) << name << ": memory differs";
  EXPECT_EQ(a.msw, b.msw) << name;
  EXPECT_EQ(a.tr, b.tr) << name;
  EXPECT_EQ(a.ldtr, b.ldtr) << name;
  EXPECT_EQ(a.cs_base, b.cs_base) << name;
  for (int i = 0; i < 4; ++i) {
    const CPU286::SegDescCache &x = a.caches[i], &y = b.caches[i];
    EXPECT_TRUE(x.base == y.base && x.limit == y.limit && x.access == y.access && x.valid == y.valid)
        << name << ": segment cache " << i;
  }
}

// The loop at 1000:0000: REP MOVSW over overlapping operands, REP STOSB downwards, REP STOSW,
// a segment-override REP MOVSB, a software interrupt, port I/O, STI/CLI, shifts, MUL, DIV, a
// far call, and a REP STOSB into the code ahead of it (rewriting the next instruction).
// DS = ES = 3000h; INT 60h's handler at 0000:0500 is INC BP; IRET.
constexpr uint8_t kLoop[] = {
    0xB9, 0x28, 0x00,              // 00 mov cx, 40
    0x31, 0xF6,                    // 03 xor si, si
    0xBF, 0x10, 0x00,              // 05 mov di, 0010h
    0xF3, 0xA5,                    // 08 rep movsw (overlapping: replicates the first 16 bytes)
    0xB9, 0x07, 0x00,              // 0A mov cx, 7
    0xFD,                          // 0D std
    0xF3, 0xAA,                    // 0E rep stosb (downwards)
    0xFC,                          // 10 cld
    0xB1, 0x03,                    // 11 mov cl, 3
    0xF3, 0xAB,                    // 13 rep stosw
    0xB1, 0x02,                    // 15 mov cl, 2
    0x26, 0xF3, 0xA4,              // 17 es: rep movsb
    0xCD, 0x60,                    // 1A int 60h
    0xE6, 0x80,                    // 1C out 80h, al
    0xE4, 0x80,                    // 1E in al, 80h
    0xFB,                          // 20 sti
    0xD1, 0xE0,                    // 21 shl ax, 1
    0xFA,                          // 23 cli
    0xC1, 0xCB, 0x03,              // 24 ror bx, 3
    0xBB, 0x07, 0x00,              // 27 mov bx, 7
    0xF7, 0xE3,                    // 2A mul bx
    0xF7, 0xF3,                    // 2C div bx
    0xFF, 0x06, 0x00, 0x02,        // 2E inc word [0200h]
    0x9A, 0x60, 0x00, 0x00, 0x10,  // 32 call far 1000:0060
    0x8C, 0xC8,                    // 37 mov ax, cs
    0x8E, 0xC0,                    // 39 mov es, ax
    0xBF, 0x45, 0x00,              // 3B mov di, 0045h
    0xB0, 0x90,                    // 3E mov al, 90h
    0xB9, 0x02, 0x00,              // 40 mov cx, 2
    0xF3, 0xAA,                    // 43 rep stosb (writes NOPs over 0045h-0046h)
    0xF4, 0xF4,                    // 45 hlt; hlt, which run as nop; nop
    0x8C, 0xD8,                    // 47 mov ax, ds
    0x8E, 0xC0,                    // 49 mov es, ax
    0xEB, 0xB3,                    // 4B jmp 0000
};
constexpr uint8_t kFar[] = {0x45, 0xCB};  // 1000:0060: inc bp; retf

void Load(BareCpu& b) {
  std::memset(PhysicalMemory::data_, 0, 0x110000);
  std::memcpy(PhysicalMemory::data_ + 0x10000, kLoop, sizeof(kLoop));
  std::memcpy(PhysicalMemory::data_ + 0x10060, kFar, sizeof(kFar));
  b.Poke(0x500, {0x45, 0xCF});  // inc bp; iret
  b.SetVector(0x60, 0x0000, 0x0500);
  b.SetVector(0x08, 0x0000, 0x0500);
  for (uint32_t i = 0; i < 16; ++i) PhysicalMemory::data_[0x30000 + i] = static_cast<uint8_t>(0x11 * i + 1);
  CPU286& c = b.cpu();
  c.DS = c.ES = 0x3000;
  c.AX = 0x1234;
  c.BX = 0x0F0F;
}

TEST(RunSteps, BatchesEndWhereStepsDo) {
  // Batch sizes and cycle limits chosen to cut REP runs and instructions at odd places; an
  // external interrupt is queued between some batches.
  struct Case {
    const char* name;
    uint64_t batch;
    uint64_t cycle_room;  // cycle limit = cycles before the batch + this (0: none)
  } cases[] = {{"batches of 1", 1, 0},       {"batches of 7", 7, 0},  {"batches of 1000", 1000, 0},
               {"cycle limit 5", 1000, 5},   {"cycle limit 61", 97, 61}};
  for (const Case& k : cases) {
    std::vector<uint64_t> sizes;
    std::vector<uint8_t> inject;
    Snapshot batched;
    {
      BareCpu b;
      Load(b);
      CPU286& c = b.cpu();
      for (uint64_t total = 0, i = 0; total < 20000; ++i) {
        const bool irq = i % 5 == 3;
        if (irq) c.InjectInterrupt(0x08);
        const uint64_t limit = k.cycle_room ? c.state_.cycle_count + k.cycle_room : UINT64_MAX;
        const uint64_t n = c.RunSteps(k.batch, limit);
        ASSERT_GE(n, 1u) << k.name;
        ASSERT_LE(n, k.batch) << k.name;
        sizes.push_back(n);
        inject.push_back(irq);
        total += n;
      }
      batched = Take(c);
    }
    BareCpu b;
    Load(b);
    CPU286& c = b.cpu();
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (inject[i]) c.InjectInterrupt(0x08);
      for (uint64_t j = 0; j < sizes[i]; ++j) c.Step();
    }
    ExpectSame(batched, Take(c), k.name);
    EXPECT_GT(c.state_.int_count, 50u) << k.name << ": the loop ran its INT many times";
  }
}

// Random bytes as code, data and vector table (HLT bytes made NOPs so the runs keep going):
// whatever the instructions do (prefixes, faults, far jumps into the data, segment loads, a
// LOADALL now and then), batches of random sizes and cycle limits, with external interrupts
// queued between some of them, end where as many steps do.
// A device that keeps its bytes (scrambled) in the RAM beneath it: reading it straight from RAM
// gives other bytes than reading it through the bus.
uint8_t ScrambledRead(uint32_t address, void*) { return PhysicalMemory::data_[address] ^ 0x5A; }
void ScrambledWrite(uint32_t address, uint8_t value, void*) { PhysicalMemory::data_[address] = value ^ 0x5A; }

// Random bytes everywhere (HLT made NOP), random registers, IP and DF, IF set.
void LoadRandom(BareCpu& b, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t a = 0; a < 0x110000; ++a) {
    const uint8_t v = static_cast<uint8_t>(rng());
    PhysicalMemory::data_[a] = v == 0xF4 ? 0x90 : v;
  }
  CPU286& c = b.cpu();
  for (uint16_t* r : {&c.AX, &c.BX, &c.CX, &c.DX, &c.BP, &c.SI, &c.DI}) *r = static_cast<uint16_t>(rng());
  c.IP = static_cast<uint16_t>(rng());
  c.DF = rng() & 1;
  c.IF = 1;
}

TEST(RunSteps, RandomProgramsMatchSteps) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    auto load = [&](BareCpu& b) {
      // Odd seeds put a memory-mapped region at A0000h-BFFFFh, so that code runs from it and
      // from the installed RAM above it, outside plain RAM.
      if (seed & 1) b.bus().RegisterMMIO(0xA0000, 0xBFFFF, &ScrambledRead, &ScrambledWrite, nullptr);
      LoadRandom(b, seed);
    };
    std::mt19937 sizes(seed * 7919u);
    struct Batch {
      uint64_t steps;
      int vector;  // queued before the batch, -1 none
      Snapshot after;  // without memory
    };
    std::vector<Batch> batches;
    Snapshot batched;
    {
      BareCpu b;
      load(b);
      CPU286& c = b.cpu();
      for (uint64_t total = 0; total < 4000;) {
        const uint64_t want = 1 + sizes() % 300, room = sizes() % 3 == 0 ? 1 + sizes() % 200 : 0;
        // Only when it can be taken: a vector queued while IF is clear stays pending, and a
        // pending vector keeps every step off the batch's own path.
        const uint32_t pick = sizes();
        const int vector = pick % 4 == 0 && c.IF && !c.has_pending_vector_ ? static_cast<int>(pick >> 8 & 0xFF) : -1;
        if (vector >= 0) c.InjectInterrupt(static_cast<uint8_t>(vector));
        const uint64_t n = c.RunSteps(want, room ? c.state_.cycle_count + room : UINT64_MAX);
        ASSERT_GE(n, 1u) << "seed " << seed;
        batches.push_back({n, vector, Take(c, false)});
        total += n;
      }
      batched = Take(c);
    }
    BareCpu b;
    load(b);
    CPU286& c = b.cpu();
    for (const Batch& k : batches) {
      if (k.vector >= 0) c.InjectInterrupt(static_cast<uint8_t>(k.vector));
      for (uint64_t j = 0; j < k.steps; ++j) c.Step();
      ExpectSame(k.after, Take(c, false), ("seed " + std::to_string(seed)).c_str());
      if (::testing::Test::HasFailure()) return;
    }
    ExpectSame(batched, Take(c), ("seed " + std::to_string(seed)).c_str());

  }
}

// Protected mode with everything a step there can run into. GDT at 20000h:
//   08h code DPL 0 and 18h code DPL 3, both at 10000h (the program); 10h, 20h level-0 and
//   level-3 stacks at 30000h and 60000h; 28h handler code DPL 0 at 70000h; 30h the running
//   task's TSS at 80000h (busy), 38h a second task's at 81000h; 40h data DPL 3 at 40000h with
//   limit FFFh; 48h read-only data DPL 3 at 50000h; 50h the second task's code at 90000h;
//   58h a call gate DPL 3 to 28h:0800h; 60h data not present; 68h a task gate DPL 3 to 38h
//   (which a far call refuses); 70h data DPL 0 at 48000h.
// IDT at 24000h: 64 interrupt gates DPL 3 to 28h:(vector * 16), but for a task gate to 38h at
// vector 37h. A fault's handler steps its
// return IP one byte on (past the error code when there is one), so that faults move the
// program on; the others INC DX. The gate's routine is INC DI; RETF; the second task's code
// INC SI; IRET in a loop. The program is random instruction forms (ALU, loads and stores
// within and past the data limit, PUSH/POP, near CALL/RET, Jcc, LOOP, REP MOVSB/STOSW,
// segment loads of good and bad selectors, far calls through the gates, INT, port I/O,
// STI/CLI, MOV SS, TF set and cleared, a divide by zero) with random bytes between them, run
// at level 0 or 3.
void LoadProtectedRandom(BareCpu& b, uint32_t seed) {
  std::mt19937 rng(seed);
  std::memset(PhysicalMemory::data_, 0, 0x110000);
  auto put = [&](uint32_t a, std::initializer_list<uint8_t> bytes) { b.Poke(a, bytes); };
  auto desc = [&](uint16_t sel, uint32_t base, uint16_t limit, uint8_t access) {
    put(0x20000 + sel, {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(base),
                        static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16), access, 0, 0});
  };
  desc(0x08, 0x10000, 0xFFFF, 0x9B);
  desc(0x10, 0x30000, 0xFFFF, 0x93);
  desc(0x18, 0x10000, 0xFFFF, 0xFB);
  desc(0x20, 0x60000, 0xFFFF, 0xF3);
  desc(0x28, 0x70000, 0x0FFF, 0x9B);
  desc(0x30, 0x80000, 0x2B, 0x83);
  desc(0x38, 0x81000, 0x2B, 0x81);
  desc(0x40, 0x40000, 0x0FFF, 0xF3);
  desc(0x48, 0x50000, 0xFFFF, 0xF1);
  desc(0x50, 0x90000, 0x0FFF, 0x9B);
  put(0x20058, {0x00, 0x08, 0x28, 0x00, 0x00, 0xE4, 0, 0});  // call gate to 28h:0800h
  desc(0x60, 0x40000, 0xFFFF, 0x73);
  put(0x20068, {0x00, 0x00, 0x38, 0x00, 0x00, 0xE5, 0, 0});  // task gate to 38h
  desc(0x70, 0x48000, 0xFFFF, 0x93);
  for (uint32_t v = 0; v < 64; ++v) {
    const uint16_t off = static_cast<uint16_t>(v * 16);
    put(0x24000 + v * 8, {static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8), 0x28, 0x00, 0, 0xE6, 0, 0});
    const bool error_code = v == 8 || (v >= 10 && v <= 13);
    if (v >= 32 || v == 1)
      put(0x70000 + off, {0x42, 0xCF});  // inc dx; iret (the single-step trap returns past its instruction)
    else if (error_code)
      put(0x70000 + off, {0x89, 0xE5, 0xFF, 0x46, 0x02, 0x83, 0xC4, 0x02, 0xCF});  // mov bp,sp; inc [bp+2]; add sp,2; iret
    else
      put(0x70000 + off, {0x89, 0xE5, 0xFF, 0x46, 0x00, 0xCF});  // mov bp,sp; inc [bp+0]; iret
  }
  put(0x24000 + 0x37 * 8, {0x00, 0x00, 0x38, 0x00, 0x00, 0xE5, 0, 0});  // vector 37h: task gate to 38h
  put(0x70800, {0x47, 0xCB});              // inc di; retf
  put(0x90000, {0x46, 0xCF, 0xEB, 0xFC});  // inc si; iret; jmp 0000
  put(0x80002, {0x00, 0x20, 0x10, 0x00});  // SS0:SP0 = 10h:2000h
  const uint16_t task2[15] = {0x0000, 0x0002, 0x1111, 0x2222, 0x3333, 0x4444, 0x3000, 0x6666,
                              0x7777, 0x8888, 0x70, 0x50, 0x70, 0x70, 0};  // IP FLAGS AX..DI ES CS SS DS LDT
  for (unsigned i = 0; i < 15; ++i) put(0x81000 + 0x0E + 2 * i, {static_cast<uint8_t>(task2[i]), static_cast<uint8_t>(task2[i] >> 8)});
  for (uint32_t a = 0x40000; a < 0x50000; ++a) PhysicalMemory::data_[a] = static_cast<uint8_t>(rng());

  const uint8_t cpl = (seed & 1) ? 3 : 0;
  std::vector<uint8_t> code;
  auto emit = [&](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
  auto reg = [&] { const uint8_t r = rng() % 7; return static_cast<uint8_t>(r >= 4 ? r + 1 : r); };  // not SP
  const uint16_t selectors[] = {0x43, 0x4B, 0x00, 0x63, 0x73, 0x1B, 0x23, static_cast<uint16_t>(rng())};
  while (code.size() < 0xF000) {
    switch (rng() % 22) {
      case 0: case 1: emit({static_cast<uint8_t>(8 * (rng() % 8) + 1), static_cast<uint8_t>(0xC0 | reg() << 3 | reg())}); break;
      case 2: emit({static_cast<uint8_t>(0xB8 + reg()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() & 0x1F)}); break;
      case 3: case 4: {  // mov r16,[bx+si+disp16] or the store, mostly inside the 40h segment's limit
        const uint16_t d = static_cast<uint16_t>(rng() % 0x1200);
        emit({static_cast<uint8_t>(rng() & 1 ? 0x8B : 0x89), static_cast<uint8_t>(0x80 | reg() << 3),
              static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8)});
        break;
      }
      case 5: { const uint8_t r = reg(); emit({static_cast<uint8_t>(0x50 + r), static_cast<uint8_t>(0x58 + reg())}); break; }
      case 6: emit({0xE8, 0x02, 0x00, 0xEB, 0x01, 0xC3}); break;                 // call; jmp over; ret
      case 7: emit({static_cast<uint8_t>(0x70 + rng() % 16), 0x02, 0x40, 0x4B}); break;  // jcc over inc ax; dec bx
      case 8: emit({0xB9, static_cast<uint8_t>(1 + rng() % 4), 0x00, 0xE2, 0xFE}); break;  // mov cx,n; loop $
      case 9: {  // mov ds/es, a good or bad selector
        const uint16_t sel = selectors[rng() % 8];
        emit({0xB8, static_cast<uint8_t>(sel), static_cast<uint8_t>(sel >> 8), 0x8E, static_cast<uint8_t>(rng() & 1 ? 0xD8 : 0xC0)});
        break;
      }
      case 10: emit({0x1E, 0x07}); break;                              // push ds; pop es
      case 11: emit({0x9A, 0x00, 0x00, 0x5B, 0x00}); break;            // call far through the call gate
      case 12: if (rng() % 4 == 0) emit({0x9A, 0x00, 0x00, 0x6B, 0x00}); break;  // call far to a task gate: #GP
      case 13: emit({0xCD, static_cast<uint8_t>(0x30 + rng() % 8)}); break;
      case 14: emit({static_cast<uint8_t>(rng() & 1 ? 0xE4 : 0xE6), 0x80}); break;
      case 15: emit({static_cast<uint8_t>(rng() & 1 ? 0xFB : 0xFA)}); break;
      case 16: emit({0x8C, 0xD0, 0x8E, 0xD0}); break;                  // mov ax,ss; mov ss,ax
      case 17:  // TF set for two instructions, through PUSHF/POPF
        emit({0x9C, 0x58, 0x0D, 0x00, 0x01, 0x50, 0x9D, 0x43, 0x9C, 0x58, 0x25, 0xFF, 0xFE, 0x50, 0x9D});
        break;
      case 18: emit({0x31, 0xC9, 0xF7, 0xF1}); break;                  // xor cx,cx; div cx
      case 19: {  // mov cx,n; rep movsb or rep stosw, often running past the 40h segment's limit
        const uint16_t n = static_cast<uint16_t>(rng() % 0x300);
        emit({0xB9, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xF3, static_cast<uint8_t>(rng() & 1 ? 0xA4 : 0xAB)});
        break;
      }
      default:
        for (unsigned n = 1 + rng() % 6; n > 0; --n) {
          const uint8_t v = static_cast<uint8_t>(rng());
          code.push_back(v == 0xF4 ? 0x90 : v);
        }
    }
  }
  emit({0xE9});  // jmp 0000
  const uint16_t back = static_cast<uint16_t>(0 - (code.size() + 2));
  emit({static_cast<uint8_t>(back), static_cast<uint8_t>(back >> 8)});
  std::memcpy(PhysicalMemory::data_ + 0x10000, code.data(), code.size());

  CPU286& c = b.cpu();
  c.SetShutdownHook([](CPU286*, void*) { return true; }, nullptr);  // keep the state a shutdown left
  c.msw_ = 0xFFF1;
  c.gdtr_ = {0x20000, 0xFF};
  c.idtr_ = {0x24000, 0x1FF};
  c.ldt_cache_ = {0, 0xFFFF};
  c.ldtr_ = 0;
  c.tr_ = 0x30;
  c.tss_cache_ = {0x80000, 0x2B};
  c.CS = cpl ? 0x1B : 0x08;
  c.cs_base_ = 0x10000;
  c.cs_cache_ = {0x10000, 0xFFFF, static_cast<uint8_t>(cpl ? 0xFB : 0x9B), 1};
  c.IP = 0;
  c.SS = cpl ? 0x23 : 0x10;
  c.ss_cache_ = {cpl ? 0x60000u : 0x30000u, 0xFFFF, static_cast<uint8_t>(cpl ? 0xF3 : 0x93), 1};
  c.SP = 0x8000;
  c.DS = c.ES = 0x43;
  c.ds_cache_ = c.es_cache_ = {0x40000, 0x0FFF, 0xF3, 1};
  for (uint16_t* r : {&c.AX, &c.BX, &c.CX, &c.DX, &c.BP, &c.SI, &c.DI}) *r = static_cast<uint16_t>(rng() & 0x7FF);
  c.IF = 1;
}

TEST(RunSteps, RandomProtectedModeProgramsMatchSteps) {
  uint64_t steps = 0, protected_batches = 0, protected_steps_in_long_batches = 0;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 sizes(seed * 104729u);
    struct Batch {
      uint64_t steps;
      int vector;  // queued before the batch, -1 none
      Snapshot after;  // without memory
    };
    std::vector<Batch> batches;
    Snapshot batched;
    {
      BareCpu b;
      LoadProtectedRandom(b, seed);
      CPU286& c = b.cpu();
      for (uint64_t total = 0; total < 6000;) {
        const uint64_t want = 1 + sizes() % 300, room = sizes() % 3 == 0 ? 1 + sizes() % 400 : 0;
        const uint32_t pick = sizes();
        const int vector = pick % 3 == 0 && c.IF && !c.has_pending_vector_ ? static_cast<int>(0x20 + (pick >> 8) % 32) : -1;
        if (vector >= 0) c.InjectInterrupt(static_cast<uint8_t>(vector));
        const uint32_t watch = pick % 7 == 0 ? 0x28 : pick % 7 == 1 ? 0x1B : 0x10000;
        const bool pe = c.msw_ & 1;
        const uint64_t n = c.RunSteps(want, room ? c.state_.cycle_count + room : UINT64_MAX, watch);
        ASSERT_GE(n, 1u) << "seed " << seed;
        ASSERT_LE(n, want) << "seed " << seed;
        protected_batches += pe;
        if (pe && n >= 8) protected_steps_in_long_batches += n;
        batches.push_back({n, vector, Take(c, false)});
        total += n;
      }
      batched = Take(c);
      steps += c.state_.instruction_count;
    }
    BareCpu b;
    LoadProtectedRandom(b, seed);
    CPU286& c = b.cpu();
    for (size_t i = 0; i < batches.size(); ++i) {
      const Batch& k = batches[i];
      if (k.vector >= 0) c.InjectInterrupt(static_cast<uint8_t>(k.vector));
      for (uint64_t j = 0; j < k.steps; ++j) c.Step();
      ExpectSame(k.after, Take(c, false), ("seed " + std::to_string(seed) + " batch " + std::to_string(i)).c_str());
      if (::testing::Test::HasFailure()) return;
    }
    ExpectSame(batched, Take(c), ("seed " + std::to_string(seed)).c_str());
  }
  // The batches ran through protected mode rather than stopping at every step.
  EXPECT_GT(protected_batches, 1000u);
  EXPECT_GT(protected_steps_in_long_batches, steps / 4);
}

// In protected mode too a batch runs on through its steps and stops only where the host must
// look: before a software interrupt and port I/O, which run as batches of their own, before a
// step in a watched code segment and after the step that reaches the cycle limit.
TEST(RunSteps, ProtectedModeBatchesStopWhereTheHostMustLook) {
  BareCpu b;
  LoadProtectedRandom(b, 2);  // level 0
  b.Poke(0x10000, {0xB9, 0x05, 0x00,              // 00 mov cx, 5
                   0x40,                          // 03 inc ax
                   0xE2, 0xFD,                    // 04 loop 0003
                   0xCD, 0x30,                    // 06 int 30h (28h:0300h: inc dx; iret)
                   0xE6, 0x80,                    // 08 out 80h, al
                   0x01, 0xC3,                    // 0A add bx, ax
                   0x9A, 0x00, 0x00, 0x5B, 0x00,  // 0C call far through the gate (28h:0800h: inc di; retf)
                   0x43,                          // 11 inc bx
                   0xEB, 0xFE});                  // 12 jmp 0012
  CPU286& c = b.cpu();
  EXPECT_EQ(c.RunSteps(1000), 11u) << "MOV, five INC and LOOP, then a stop before INT";
  EXPECT_EQ(c.IP, 0x0006);
  EXPECT_EQ(c.RunSteps(1000), 1u) << "INT 30h";
  EXPECT_EQ(c.CS, 0x28);
  EXPECT_EQ(c.RunSteps(1000), 2u) << "INC DX; IRET, then a stop before OUT";
  EXPECT_EQ(c.IP, 0x0008);
  EXPECT_EQ(c.RunSteps(1000), 1u) << "OUT";
  EXPECT_EQ(c.RunSteps(1000, UINT64_MAX, 0x28), 2u) << "ADD, CALL FAR, then a stop in the watched segment";
  EXPECT_EQ(c.CS, 0x28);
  EXPECT_EQ(c.IP, 0x0800);
  EXPECT_EQ(c.RunSteps(3, UINT64_MAX, 0x28), 1u) << "INC DI, the first step, and a stop before RETF there";
  EXPECT_EQ(c.RunSteps(3, UINT64_MAX, 0x28), 3u) << "RETF, INC BX, JMP";
  EXPECT_EQ(c.IP, 0x0012);
  const uint64_t before = c.state_.cycle_count;
  const uint64_t n = c.RunSteps(1000, before + 20);
  EXPECT_GE(c.state_.cycle_count, before + 20);
  EXPECT_LT(c.state_.cycle_count - before, 20u + 20u) << "stopped right after the limit";
  EXPECT_GT(n, 1u);
}

// A device that is all of memory: every access goes through the bus, so every step takes the
// general path. The same random programs, stepped on plain RAM (the fast path wherever it
// applies), must leave the same state after every step.
uint8_t IdentityRead(uint32_t address, void*) { return PhysicalMemory::data_[address]; }
void IdentityWrite(uint32_t address, uint8_t value, void*) { PhysicalMemory::data_[address] = value; }

TEST(FastPath, RandomProgramsMatchTheGeneralPath) {
  struct Mode {
    const char* name;
    void (*load)(BareCpu&, uint32_t);
  } modes[] = {{"real mode", &LoadRandom}, {"protected mode", &LoadProtectedRandom}};
  for (const Mode& mode : modes) {
    for (uint32_t seed = 101; seed <= 116; ++seed) {
      std::vector<Snapshot> steps[2];
      Snapshot end[2];
      for (int general = 0; general < 2; ++general) {
        BareCpu b;
        if (general) b.bus().RegisterMMIO(0, 0x10FFFF, &IdentityRead, &IdentityWrite, nullptr);
        mode.load(b, seed);
        CPU286& c = b.cpu();
        for (int i = 0; i < 3000; ++i) {
          c.Step();
          steps[general].push_back(Take(c, false));
        }
        end[general] = Take(c);
      }
      const std::string name = std::string(mode.name) + " seed " + std::to_string(seed);
      for (size_t i = 0; i < steps[0].size(); ++i) {
        ExpectSame(steps[0][i], steps[1][i], (name + " step " + std::to_string(i)).c_str());
        if (::testing::Test::HasFailure()) return;
      }
      ExpectSame(end[0], end[1], name.c_str());
    }
  }
}

// The edges of protected mode's fast path: accesses it must leave to the general path (a word
// at the limit, expand-down, null, read-only and code segments, the stack limit) and near
// transfers to an IP beyond the CS limit. Each case runs one step per call on plain RAM, as one
// batch, and one step per call with every access through the bus (the general path); all
// three must agree after every step.
TEST(FastPath, ProtectedModeEdgesMatchTheGeneralPath) {
  struct Case {
    const char* name;
    uint16_t ip;
    std::vector<uint8_t> code;
    void (*setup)(CPU286&);
  } cases[] = {
      {"word at the DS limit", 0x100, {0xBB, 0xFF, 0x0F, 0x88, 0x07, 0x8B, 0x47, 0xFF, 0x89, 0x07},  // bx=FFFh; mov [bx],al; mov ax,[bx-1]; mov [bx],ax
       [](CPU286& c) { c.ds_cache_ = {0x40000, 0x0FFF, 0x93, 1}; }},
      {"expand-down DS", 0x100, {0xBB, 0xFF, 0x0F, 0x8A, 0x07, 0x43, 0x8A, 0x07, 0x89, 0x07},  // mov al,[bx]; inc bx; mov al,[bx]; mov [bx],ax
       [](CPU286& c) { c.ds_cache_ = {0x40000, 0x0FFF, 0x97, 1}; }},
      {"null DS", 0x100, {0xA0, 0x10, 0x00, 0x88, 0x07},  // mov al,[0010h]; mov [bx],al
       [](CPU286& c) { c.DS = 0; c.ds_cache_ = {0, 0xFFFF, 0, 1}; }},
      {"read-only DS", 0x100, {0x8A, 0x07, 0xFE, 0x07, 0x88, 0x07},  // mov al,[bx]; inc byte [bx]; mov [bx],al
       [](CPU286& c) { c.BX = 0x10; c.ds_cache_ = {0x40000, 0xFFFF, 0x91, 1}; }},
      {"readable code in DS", 0x100, {0x8A, 0x07, 0x88, 0x07},  // mov al,[bx]; mov [bx],al
       [](CPU286& c) { c.BX = 0x10; c.ds_cache_ = {0x10000, 0xFFFF, 0x9B, 1}; }},
      {"null ES under STOSB", 0x100, {0xAA, 0xAE},  // stosb; scasb
       [](CPU286& c) { c.ES = 0; c.es_cache_ = {0, 0xFFFF, 0, 1}; }},
      {"stack limit", 0x100, {0x50, 0x50, 0x50},  // push ax (twice inside the limit, then past it)
       [](CPU286& c) { c.SP = 0x1002; c.ss_cache_ = {0x30000, 0x0FFF, 0x93, 1}; }},
      {"overrides: ES null, CS execute-only, SS past its limit", 0x100,
       {0x26, 0x8A, 0x07, 0x2E, 0x8A, 0x07, 0x36, 0x88, 0x07, 0x26, 0x88, 0x47, 0x01},  // es:, cs:, ss: [bx]; es: [bx+1]
       [](CPU286& c) {
         c.BX = 0x2000;
         c.ES = 0;
         c.es_cache_ = {0, 0xFFFF, 0, 1};
         c.cs_cache_.access = 0x99;
         c.ss_cache_ = {0x30000, 0x0FFF, 0x93, 1};
       }},
      {"overrides inside the limits", 0x100, {0x26, 0x8A, 0x07, 0x36, 0x88, 0x07, 0x3E, 0x8B, 0x47, 0x02},
       [](CPU286& c) { c.BX = 0x0100; }},
      {"JMP rel16 beyond the CS limit", 0xF00, {0xE9, 0x00, 0x02},
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; }},
      {"CALL beyond the CS limit", 0xF00, {0xE8, 0x00, 0x02},
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; }},
      {"Jcc, LOOP and JCXZ beyond the CS limit", 0xFD0, {0x74, 0x7F, 0xE2, 0x7F, 0xE3, 0x7F},
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; c.ZF = 0; c.CX = 1; }},
      {"RET beyond the CS limit", 0x100, {0x68, 0x00, 0x20, 0xC3},  // push 2000h; ret
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; }},
      {"JMP r/m beyond the CS limit", 0x100, {0xB8, 0x00, 0x30, 0xFF, 0xE0},  // mov ax,3000h; jmp ax
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; }},
      {"code in the last bytes before the CS limit", 0xFF8, {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40},
       [](CPU286& c) { c.cs_cache_.limit = 0x0FFF; }},
  };
  constexpr int kSteps = 8;
  for (const Case& k : cases) {
    auto load = [&](BareCpu& b) {
      LoadProtectedRandom(b, 2);  // level 0, an IDT whose handlers return
      std::memset(PhysicalMemory::data_ + 0x10000, 0x90, 0x2000);
      std::memcpy(PhysicalMemory::data_ + 0x10000 + k.ip, k.code.data(), k.code.size());
      b.cpu().IP = k.ip;
      k.setup(b.cpu());
    };
    std::vector<Snapshot> steps[2];
    for (int general = 0; general < 2; ++general) {
      BareCpu b;
      if (general) b.bus().RegisterMMIO(0, 0x10FFFF, &IdentityRead, &IdentityWrite, nullptr);
      load(b);
      for (int i = 0; i < kSteps; ++i) {
        b.cpu().Step();
        steps[general].push_back(Take(b.cpu()));
      }
    }
    BareCpu b;
    load(b);
    for (uint64_t n = 0; n < kSteps;) n += b.cpu().RunSteps(kSteps - n);
    for (int i = 0; i < kSteps; ++i)
      ExpectSame(steps[0][i], steps[1][i], (std::string(k.name) + ", step " + std::to_string(i)).c_str());
    ExpectSame(steps[0].back(), Take(b.cpu()), (std::string(k.name) + ", batched").c_str());
  }
}

// A batch stops after the step that reaches the cycle limit, before a step in a watched code
// segment, and before port I/O or a software interrupt, which run as a batch of their own.
TEST(RunSteps, StopsWhereTheHostMustLook) {
  BareCpu b;
  Load(b);
  CPU286& c = b.cpu();
  // Up to the INT at 001Ah (REP elements included), then the INT alone, OUT alone, IN alone.
  uint64_t n = c.RunSteps(100000);
  EXPECT_EQ(c.IP, 0x001A);
  EXPECT_GT(n, 40u);
  EXPECT_EQ(c.RunSteps(100000), 1u) << "INT 60h";
  EXPECT_EQ(c.CS, 0x0000);
  EXPECT_EQ(c.RunSteps(100000), 2u) << "INC BP; IRET, then a stop before OUT";
  EXPECT_EQ(c.IP, 0x001C);
  EXPECT_EQ(c.RunSteps(100000), 1u) << "OUT";
  EXPECT_EQ(c.RunSteps(100000), 1u) << "IN";
  // The far call enters 1000:0060 in the same segment; watching CS 0000h stops nothing here.
  const uint64_t before = c.state_.cycle_count;
  n = c.RunSteps(100000, before + 20);
  EXPECT_GE(c.state_.cycle_count, before + 20);
  EXPECT_LT(c.state_.cycle_count - before, 20u + 40u) << "stopped right after the limit";
  // Watched segment: a batch from the INT's handler back stops before the first step in CS 1000h.
  c.CS = 0x0000;
  c.cs_base_ = 0;
  c.IP = 0x0500;
  c.SP = 0x0FFA;  // an IRET frame: 1000:0000, flags 0002h
  b.Poke(b.Linear(c.SS, 0x0FFA), {0x00, 0x00, 0x00, 0x10, 0x02, 0x00});
  EXPECT_EQ(c.RunSteps(100000, UINT64_MAX, 0x1000), 2u);
  EXPECT_EQ(c.CS, 0x1000);
  EXPECT_EQ(c.IP, 0x0000);
}

// A halted CPU idles one clock per step in a batch, up to the cycle limit, as Step does.
// A batch that begins in protected mode goes on in real mode after a shutdown has reset the
// processor (the batch's own steps change mode with it), and LMSW brings protected mode back;
// the batches end as the steps do.
TEST(RunSteps, ModeChangesInsideABatchMatchSteps) {
  auto load = [](BareCpu& b) {
    LoadProtectedRandom(b, 2);
    CPU286& c = b.cpu();
    c.SetShutdownHook(nullptr, nullptr);
    c.idtr_ = {0x24000, 0};  // nothing deliverable: the #GP ends in shutdown, which resets the CPU
    b.Poke(0x467, {0x00, 0x01, 0x00, 0x10});
    b.Poke(0x10000, {0x40, 0xB8, 0xF8, 0xFF, 0x8E, 0xC0});  // inc ax; mov ax, FFF8h; mov es, ax (#GP)
    b.Poke(0xFFFF0, {0xEA, 0x00, 0x01, 0x00, 0x10});        // jmp far 1000:0100
    b.Poke(0x10100, {0x40, 0x40, 0xB8, 0x01, 0x00, 0x0F, 0x01, 0xF0,  // inc ax (2); mov ax, 1; lmsw ax
                     0x40, 0x43, 0x43, 0xEB, 0xFE});                   // inc ax; inc bx (2); jmp $
  };
  BareCpu stepped;
  load(stepped);
  BareCpu batched;
  load(batched);
  std::vector<uint64_t> sizes;
  for (uint64_t total = 0; total < 40;) {
    const uint64_t n = batched.cpu().RunSteps(40 - total);
    sizes.push_back(n);
    total += n;
    for (uint64_t i = 0; i < n; ++i) stepped.cpu().Step();
    ExpectSame(Take(stepped.cpu()), Take(batched.cpu()), ("after batch " + std::to_string(sizes.size())).c_str());
  }
  EXPECT_EQ(batched.cpu().msw_ & 1, 1) << "back in protected mode";
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_GE(sizes[0], 7u) << "the first batch ran on from protected into real mode, up to LMSW";
}

TEST(RunSteps, HaltedIdleMatchesSteps) {
  BareCpu b;
  b.Code({0xF4});
  CPU286& c = b.cpu();
  c.Step();
  ASSERT_TRUE(c.halted_);
  const uint64_t start = c.state_.cycle_count;
  EXPECT_EQ(c.RunSteps(50), 50u);
  EXPECT_EQ(c.state_.cycle_count, start + 50);
  EXPECT_EQ(c.RunSteps(50, start + 60), 10u);
  EXPECT_EQ(c.state_.cycle_count, start + 60);
  EXPECT_EQ(c.state_.instruction_count, 1u);
}

// Segment bases that are not selector * 16 (as LOADALL leaves them) change inside a batch when
// the guest loads the segment again, even with the same selector: a far jump to the same CS
// and PUSH DS, POP DS. Operands and code must come from the new bases, as with Step.
TEST(RunSteps, SegmentReloadsWithTheSameSelectorTakeTheNewBase) {
  auto run = [](bool batched) {
    BareCpu b;
    CPU286& c = b.cpu();
    c.cs_base_ = 0x50000;  // CS = 1000h
    c.cs_cache_ = {0x50000, 0xFFFF, 0x9B, 1};
    c.ds_cache_ = {0x60000, 0xFFFF, 0x93, 1};  // DS = 3000h
    c.ss_cache_ = {0x20000, 0xFFFF, 0x93, 1};
    c.es_cache_ = {0x40000, 0xFFFF, 0x93, 1};
    b.Poke(0x50000, {0xA1, 0x00, 0x00,              // mov ax, [0000h] (DS base 60000h)
                     0x1E, 0x1F,                    // push ds; pop ds (base 30000h)
                     0x8B, 0x1E, 0x00, 0x00,        // mov bx, [0000h]
                     0xEA, 0x20, 0x00, 0x00, 0x10,  // jmp far 1000:0020 (base 10000h)
                     0x90});
    b.Poke(0x50020, {0xB9, 0x11, 0x11, 0xF4});  // mov cx, 1111h; hlt (the old base)
    b.Poke(0x10020, {0xB9, 0x22, 0x22, 0xF4});  // mov cx, 2222h; hlt
    b.Poke(0x60000, {0x34, 0x12});
    b.Poke(0x30000, {0x78, 0x56});
    EXPECT_EQ(b.Run(6, batched), 6u);
    return Take(c);
  };
  const Snapshot stepped = run(false);
  EXPECT_EQ(stepped.regs[0], 0x1234);
  EXPECT_EQ(stepped.regs[1], 0x5678);
  EXPECT_EQ(stepped.regs[2], 0x2222);
  ExpectSame(run(true), stepped, "batch");
}

// A device behind memory-mapped I/O sees the counters and the instruction record that many
// Step() calls leave, however the batch keeps its own steps' bookkeeping: data accesses and a
// memory shift into the region sit between plain steps.
struct CounterLog {
  CPU286* cpu = nullptr;
  std::vector<uint64_t> seen;
  void Note(uint32_t address) {
    const CPUState& s = cpu->state_;
    seen.insert(seen.end(), {address, s.instruction_count, s.cycle_count,
                             static_cast<uint64_t>(s.insn_cs) << 32 | s.insn_ip << 8 | s.insn_opcode});
  }
};

uint8_t LogRead(uint32_t address, void* ctx) {
  auto* log = static_cast<CounterLog*>(ctx);
  log->Note(address);
  return static_cast<uint8_t>(log->cpu->state_.cycle_count);
}
void LogWrite(uint32_t address, uint8_t, void* ctx) { static_cast<CounterLog*>(ctx)->Note(address); }

std::vector<uint64_t> RunWithDevice(uint64_t batch) {
  BareCpu b;
  CounterLog log;
  log.cpu = &b.cpu();
  b.bus().RegisterMMIO(0xA0000, 0xA0FFF, &LogRead, &LogWrite, &log);
  b.Code({0xB8, 0x00, 0xA0,              // 00 mov ax, A000h
          0x8E, 0xD8,                    // 03 mov ds, ax
          0x40,                          // 05 inc ax
          0xA1, 0x10, 0x00,              // 06 mov ax, [0010h]
          0x01, 0xC3,                    // 09 add bx, ax
          0xA3, 0x20, 0x00,              // 0B mov [0020h], ax
          0xD1, 0x26, 0x30, 0x00,        // 0E shl word [0030h], 1
          0x43,                          // 12 inc bx
          0xEB, 0xF0});                  // 13 jmp 0005
  CPU286& c = b.cpu();
  for (uint64_t total = 0; total < 3000;) total += batch == 0 ? (c.Step(), 1) : c.RunSteps(std::min(batch, 3000 - total));
  log.seen.insert(log.seen.end(), {c.state_.instruction_count, c.state_.cycle_count, c.BX, c.IP});
  return log.seen;
}

TEST(RunSteps, DevicesSeeTheCountersOfSteps) {
  const std::vector<uint64_t> stepped = RunWithDevice(0);
  EXPECT_GT(stepped.size(), 1000u);
  for (uint64_t batch : {7u, 1000u}) {
    const std::vector<uint64_t> batched = RunWithDevice(batch);
    ASSERT_EQ(batched.size(), stepped.size()) << "batches of " << batch;
    for (size_t i = 0; i < stepped.size(); ++i)
      ASSERT_EQ(batched[i], stepped[i]) << "batches of " << batch << ", entry " << i;
  }
}

}  // namespace
}  // namespace pellorn::core

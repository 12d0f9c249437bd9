// A bare CPU in protected mode with a GDT, an IDT, a running task and a second task built
// directly in memory, for the tests of exception, interrupt and task-switch delivery.
//
// GDT at 20000h (limit FFh), IDT at 24000h (limit 7FFh), no LDT loaded. Selectors:
//   08h code DPL 0 at 10000h (the interrupted code)   18h code DPL 3 at 50000h
//   10h data DPL 0 at 30000h (level-0 stack)          20h data DPL 3 at 60000h (level-3 stack)
//   28h handler code DPL 0 at 70000h, limit 0FFFh, A clear
//   30h TSS of the running task at 80000h (busy)      38h TSS of task 2 at 81000h (available)
//   40h LDT at 22000h, limit 7Fh                      48h data DPL 0 at 90000h, A clear
//   50h code DPL 0 at A0000h, limit 0FFFh, A clear (task 2's code)
// The running task's SS0:SP0 is 0010:2000. Task 2 starts at 0050:0100 with SS = DS = ES = 48h,
// SP 3000h, AX..DI 1111h..8888h, FLAGS 0002h and no LDT.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bare_cpu.h"
#include "core/cpu286.h"

namespace pellorn::core::testing {

inline constexpr uint32_t kGdt = 0x20000, kLdt = 0x22000, kIdt = 0x24000, kTss1 = 0x80000, kTss2 = 0x81000;
inline constexpr uint16_t kCode0 = 0x08, kStack0 = 0x10, kCode3 = 0x18, kStack3 = 0x20, kHandler = 0x28,
                          kTssSel1 = 0x30, kTssSel2 = 0x38, kLdtSel = 0x40, kData0 = 0x48, kTaskCode = 0x50;
inline constexpr uint32_t kHandlerBase = 0x70000;

class IdtFixture : public ::testing::Test, public BareCpu {
 public:
  uint32_t Slot(uint16_t selector) const { return ((selector & 4) ? kLdt : kGdt) + (selector & 0xFFF8u); }
  void Seg(uint16_t selector, uint32_t base, uint16_t limit, uint8_t access) {
    Poke(Slot(selector), {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(base),
                          static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16), access, 0, 0});
  }
  void Gate(uint8_t vector, uint16_t selector, uint16_t offset, uint8_t access) {
    Poke(kIdt + vector * 8u, {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(selector), static_cast<uint8_t>(selector >> 8), 0, access, 0, 0});
  }
  void PokeWord(uint32_t a, uint16_t v) { Poke(a, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  uint8_t AccessByte(uint16_t selector) const { return Peek(Slot(selector) + 5); }
  std::vector<uint8_t> Snapshot(uint32_t a, unsigned n) const {
    return std::vector<uint8_t>(PhysicalMemory::data_ + a, PhysicalMemory::data_ + a + n);
  }
  // Task 2's word at TSS offset `off`.
  void Task2(unsigned off, uint16_t v) { PokeWord(kTss2 + off, v); }

  void SetUp() override {
    Seg(kCode0, 0x10000, 0xFFFF, 0x9B);
    Seg(kStack0, 0x30000, 0xFFFF, 0x93);
    Seg(kCode3, 0x50000, 0xFFFF, 0xFB);
    Seg(kStack3, 0x60000, 0xFFFF, 0xF3);
    Seg(kHandler, kHandlerBase, 0x0FFF, 0x9A);
    Seg(kTssSel1, kTss1, 0x2B, 0x83);
    Seg(kTssSel2, kTss2, 0x2B, 0x81);
    Seg(kLdtSel, kLdt, 0x7F, 0x82);
    Seg(kData0, 0x90000, 0xFFFF, 0x92);
    Seg(kTaskCode, 0xA0000, 0x0FFF, 0x9A);
    PokeWord(kTss1 + 0x02, 0x2000);  // SP0
    PokeWord(kTss1 + 0x04, kStack0);  // SS0
    const uint16_t task2[15] = {0x0100, 0x0002, 0x1111, 0x2222, 0x3333, 0x4444, 0x3000, 0x6666,
                                0x7777, 0x8888, kData0, kTaskCode, kData0, kData0, 0};
    for (unsigned i = 0; i < 15; ++i) Task2(0x0E + 2 * i, task2[i]);
    EnterPm(0);
  }

  // Protected mode at level `cpl` (0 or 3) with SS:SP = level stack:1000h, DS = ES = SS.
  void EnterPm(uint8_t cpl) {
    CPU286& c = cpu();
    c.msw_ = 0xFFF1;
    c.gdtr_ = {kGdt, 0xFF};
    c.idtr_ = {kIdt, 0x7FF};
    c.ldt_cache_ = {0, 0xFFFF};
    c.ldtr_ = 0;
    c.tr_ = kTssSel1;
    c.tss_cache_ = {kTss1, 0x2B};
    const uint16_t code = cpl ? kCode3 | 3 : kCode0, stack = cpl ? kStack3 | 3 : kStack0;
    c.CS = code;
    c.cs_base_ = cpl ? 0x50000 : 0x10000;
    c.cs_cache_ = {c.cs_base_, 0xFFFF, static_cast<uint8_t>(cpl ? 0xFB : 0x9B), 1};
    c.IP = 0;
    c.SS = c.DS = c.ES = stack;
    c.ss_cache_ = c.ds_cache_ = c.es_cache_ = {cpl ? 0x60000u : 0x30000u, 0xFFFF,
                                               static_cast<uint8_t>(cpl ? 0xF3 : 0x93), 1};
    c.SP = 0x1000;
    c.IF = 1;
    c.TF = 0;
    c.NT = 0;
  }
  uint32_t StackLinear() { return (cpu().ss_cache_.valid ? cpu().ss_cache_.base : cpu().SS * 16u) + cpu().SP; }
  // The word k words above SS:SP.
  uint16_t Top(unsigned k) { return PeekWord(StackLinear() + 2 * k); }

  // A shutdown hook that counts its calls and answers `answer`.
  struct HookRecord {
    int calls = 0;
    bool answer = true;
  };
  HookRecord hook_;
  void InstallHook(bool answer) {
    hook_.answer = answer;
    cpu().SetShutdownHook(
        [](CPU286*, void* ctx) {
          auto* h = static_cast<HookRecord*>(ctx);
          h->calls += 1;
          return h->answer;
        },
        &hook_);
  }
};

}  // namespace pellorn::core::testing

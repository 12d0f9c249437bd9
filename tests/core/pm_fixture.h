// A bare CPU in protected mode at a chosen privilege level, with a GDT at 20000h, an LDT at
// 22000h and helpers that write descriptors, for the tests of segment loads, far transfers
// and the descriptor instructions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "bare_cpu.h"

namespace pellorn::core::testing {

inline constexpr uint32_t kPmGdt = 0x20000, kPmLdt = 0x22000;

class ProtectedModeFixture : public ::testing::Test, protected BareCpu {
 protected:
  // Slot of `selector` in the GDT or LDT (by its TI bit).
  uint32_t Slot(uint16_t selector) const { return ((selector & 4) ? kPmLdt : kPmGdt) + (selector & 0xFFF8u); }
  void Descriptor(uint16_t selector, uint32_t base, uint16_t limit, uint8_t access) {
    Poke(Slot(selector), {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(base),
                          static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16), access, 0, 0});
  }
  void Gate(uint16_t selector, uint16_t target, uint16_t offset, uint8_t words, uint8_t access) {
    Poke(Slot(selector), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8), words, access, 0, 0});
  }
  uint8_t AccessByte(uint16_t selector) const { return Peek(Slot(selector) + 5); }
  // Code at the current CS:IP of protected mode (through the CS base).
  void PmCode(std::initializer_list<uint8_t> bytes) { Poke(cpu().cs_base_ + cpu().IP, bytes); }

  // Protected mode at level `cpl`: CS and SS are level-cpl segments (cached as such), the GDT
  // holds 40h slots, the LDT 10h, DS and ES a flat level-3 data segment.
  void EnterProtectedMode(uint8_t cpl) {
    CPU286& c = cpu();
    // The IDT is empty: a fault escalates to shutdown, and this hook keeps the state the fault
    // left (CS:IP rolled back) instead of the halt fallback, so that later steps still run.
    c.SetShutdownHook([](CPU286*, void*) { return true; }, nullptr);
    c.msw_ = 0xFFF1;
    c.gdtr_ = {kPmGdt, 0x1FF};
    c.ldt_cache_ = {kPmLdt, 0x7F};
    c.ldtr_ = 0x0100;
    c.idtr_ = {0x24000, 0x7FF};
    c.CS = static_cast<uint16_t>(0x08 | cpl);
    c.cs_cache_ = {0x10000, 0xFFFF, static_cast<uint8_t>(0x9B | cpl << 5), 1};
    c.cs_base_ = 0x10000;
    c.IP = 0;
    c.SS = static_cast<uint16_t>(0x10 | cpl);
    c.ss_cache_ = {0x30000, 0xFFFF, static_cast<uint8_t>(0x93 | cpl << 5), 1};
    c.SP = 0x1000;
    c.DS = c.ES = 0x1B;
    c.ds_cache_ = c.es_cache_ = {0x40000, 0xFFFF, 0xF3, 1};
  }

};

}  // namespace pellorn::core::testing

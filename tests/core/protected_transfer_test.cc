// Protected-mode INT through an IDT gate, IRET, an outward RETF with the DS/ES usability rule,
// and interrupt 7 through a trap gate or, with a short IDT, the vector table.
#include <gtest/gtest.h>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

constexpr uint32_t kGdt = 0x20000, kIdt = 0x21000;
constexpr uint16_t kCode0 = 0x08, kData0 = 0x10, kCode3 = 0x1B, kData3 = 0x23;

class ProtectedTransferTest : public ::testing::Test, protected testing::BareCpu {
 protected:
  void Descriptor(uint32_t table, uint16_t selector, uint32_t base, uint16_t limit, uint8_t access) {
    Poke(table + (selector & 0xFFF8), {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8),
                                       static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                                       static_cast<uint8_t>(base >> 16), access, 0, 0});
  }
  void Gate(uint8_t vector, uint16_t selector, uint16_t offset, uint8_t access) {
    Poke(kIdt + vector * 8u, {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(selector), static_cast<uint8_t>(selector >> 8), 0, access, 0, 0});
  }
  void SetUp() override {
    Descriptor(kGdt, kCode0, 0x10000, 0xFFFF, 0x9A);  // DPL 0 code, accessed bit clear
    Descriptor(kGdt, kData0, 0x30000, 0xFFFF, 0x92);
    Descriptor(kGdt, kCode3, 0x50000, 0xFFFF, 0xFB);
    Descriptor(kGdt, kData3, 0x60000, 0xFFFF, 0xF3);
    CPU286& c = cpu();
    c.msw_ = 0xFFF1;
    c.gdtr_ = {kGdt, 0x3F};
    c.idtr_ = {kIdt, 0x7FF};
    c.CS = kCode0;
    c.cs_cache_ = {0x10000, 0xFFFF, 0x9B, 1};
    c.cs_base_ = 0x10000;
    c.IP = 0;
    c.SS = c.DS = kData0;
    c.ss_cache_ = c.ds_cache_ = {0x30000, 0xFFFF, 0x93, 1};
    c.ES = kData3;
    c.es_cache_ = {0x60000, 0xFFFF, 0xF3, 1};
    c.SP = 0x1000;
    c.IF = 1;
  }
  // The word k words above SS:SP on the level-0 stack (base 30000h).
  uint16_t Stack0(unsigned k) { return PeekWord(0x30000 + cpu().SP + 2 * k); }
};

TEST_F(ProtectedTransferTest, IntThroughInterruptGateAndIretBack) {
  Gate(0x40, kCode0, 0x0100, 0x86);  // present, DPL 0, interrupt gate
  Poke(0x10000, {0xCD, 0x40});
  Poke(0x10100, {0xCF});
  EXPECT_EQ(StepClocks(), 40u);
  CPU286& c = cpu();
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.IP, 0x0100);
  EXPECT_EQ(c.SP, 0x0FFA);
  EXPECT_EQ(Stack0(0), 2);
  EXPECT_EQ(Stack0(1), kCode0);
  EXPECT_EQ(Stack0(2) & 0x0200, 0x0200);
  EXPECT_EQ(c.IF, 0);
  EXPECT_EQ(Peek(kGdt + 8 + 5), 0x9B) << "accessed bit of the handler's code segment";
  EXPECT_EQ(c.cs_cache_.access, 0x9B);
  EXPECT_EQ(StepClocks(), 31u + 1);
  EXPECT_EQ(c.IP, 2);
  EXPECT_EQ(c.SP, 0x1000);
  EXPECT_EQ(c.IF, 1);
  EXPECT_EQ(c.state().ret_match_count, 1u);
}

TEST_F(ProtectedTransferTest, IntBeyondTheIdtLimitRaisesGpWithTheIdtErrorCode) {
  cpu().idtr_.limit = 0x20F;
  Poke(0x10000, {0x90, 0xCD, 0x42});
  StepClocks();
  StepClocks();
  const CPUState s = cpu().state();
  EXPECT_EQ(s.exception_vector, 13);
  EXPECT_EQ(s.exception_error_code, 0x42 * 8 + 2);
  EXPECT_EQ(s.exception_ip, 1);
  EXPECT_EQ(s.exception_opcode, 0xCD);
}

TEST_F(ProtectedTransferTest, OutwardRetfSwitchesStacksAndEmptiesDsOfTheInnerLevel) {
  Poke(0x30000 + 0x1000, {0x10, 0x00, kCode3, 0x00, 0x00, 0x08, kData3, 0x00});  // IP CS SP SS
  Poke(0x10000, {0xCB});
  EXPECT_EQ(StepClocks(), 55u);
  CPU286& c = cpu();
  EXPECT_EQ(c.CS, kCode3);
  EXPECT_EQ(c.IP, 0x0010);
  EXPECT_EQ(c.cs_base_, 0x50000u);
  EXPECT_EQ(c.SS, kData3);
  EXPECT_EQ(c.SP, 0x0800);
  EXPECT_EQ(c.ss_cache_.base, 0x60000u);
  EXPECT_EQ(c.CurrentCpl(), 3);
  EXPECT_EQ(c.DS, 0) << "a DPL 0 data segment is not usable at level 3";
  // A valid null cache, so that the next access through DS faults.
  EXPECT_EQ(c.ds_cache_.valid, 1);
  EXPECT_EQ(c.ds_cache_.access, 0);
  EXPECT_EQ(c.ES, kData3);
}

TEST_F(ProtectedTransferTest, RetfToANonPresentSegmentRaisesNpAndChangesNothing) {
  Descriptor(kGdt, kCode0, 0x10000, 0xFFFF, 0x1A);  // not present
  Poke(0x30000 + 0x1000, {0x10, 0x00, kCode0, 0x00});
  Poke(0x10000, {0xCB});
  StepClocks();
  const CPUState s = cpu().state();
  EXPECT_EQ(s.exception_vector, 11);
  EXPECT_EQ(s.exception_error_code, kCode0);
  EXPECT_EQ(cpu().SP, 0x1000);
}

TEST_F(ProtectedTransferTest, Interrupt7ThroughATrapGateOrTheVectorTable) {
  cpu().msw_ = 0xFFF5;  // PE and EM
  Gate(7, kCode0, 0x0200, 0x87);  // trap gate: IF stays
  Poke(0x10000, {0x26, 0xD8, 0xC0});
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(cpu().IP, 0x0200);
  EXPECT_EQ(cpu().IF, 1);
  EXPECT_EQ(Stack0(0), 0) << "the first prefix of the escape";
  EXPECT_EQ(cpu().state().exception_count, 0u);

  // An IDT too short for entry 7: the vector table at 1Ch, with a real-mode code cache.
  SetUp();
  cpu().msw_ = 0xFFF5;
  cpu().idtr_.limit = 0x3E;
  SetVector(7, 0x0700, 0x0010);
  Poke(0x10000, {0xD8, 0xC0});
  StepClocks();
  EXPECT_EQ(cpu().CS, 0x0700);
  EXPECT_EQ(cpu().IP, 0x0010);
  EXPECT_EQ(cpu().cs_base_, 0x7000u);
  EXPECT_EQ(cpu().msw_ & 1, 1);
}

}  // namespace
}  // namespace pellorn::core

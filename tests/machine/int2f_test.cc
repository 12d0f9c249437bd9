// INT 2Fh repairs: the DOS extender's dead chain, a self-referencing handler, passing calls to
// the earlier handler (only a live one), and the null VxD entry point while the ROM owns INT 2Fh.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

constexpr uint16_t kDosxSeg = 0x1335, kDosxOff = 0x0940;

class Int2f : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Reset();
    cpu().CS = 0x0500;
    cpu().cs_cache_ = {0x5000, 0xFFFF, 0x9B, 1};
    cpu().IP = 0x0102;  // after an INT 2Fh at 0500:0100
    cpu().state_.insn_cs = 0x0500;
    cpu().state_.insn_ip = 0x0100;
    cpu().SS = 0x0700;
    cpu().ss_cache_ = {0x7000, 0xFFFF, 0x93, 1};
    cpu().SP = 0x0100;
    cpu().IF = 1;
  }
  void SetVector(uint16_t seg, uint16_t off) {
    m.WriteMemory(0xBC, std::vector<uint8_t>{static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                                             static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8)});
  }
  // The far pointer at seg:3FEAh, where the handler in segment seg keeps its chain.
  void SetChain(uint16_t seg, uint16_t chain_seg, uint16_t chain_off) {
    m.WriteMemory(uint32_t{seg} * 16 + 0x3FEA,
                  std::vector<uint8_t>{static_cast<uint8_t>(chain_off), static_cast<uint8_t>(chain_off >> 8),
                                       static_cast<uint8_t>(chain_seg), static_cast<uint8_t>(chain_seg >> 8)});
  }
  bool Call(uint16_t ax, uint16_t bx = 0) {
    cpu().AX = ax;
    cpu().BX = bx;
    return BiosInterruptHook(0x2F, &cpu(), &ImplOf(m)->bios_ctx);
  }
  // A vector the hook has seen, then the DOS extender with a dead chain: P is the first one.
  void DosxAfter(uint16_t seg, uint16_t off) {
    SetVector(seg, off);
    Call(0x1234);
    SetVector(kDosxSeg, kDosxOff);
    SetChain(kDosxSeg, 0, 0);
  }
  bool ChainedTo(uint16_t seg, uint16_t off) { return cpu().CS == seg && cpu().IP == off; }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  ScratchDir dir;
  Machine m{16u << 20, 256 * 1024};
};

TEST_F(Int2f, DeadDosxChainIsAnswered) {
  SetVector(kDosxSeg, kDosxOff);
  SetChain(kDosxSeg, 0, 0);
  const struct {
    uint16_t ax, bx;
    uint16_t ax_after;
    uint8_t cf;
  } cases[] = {
      {0x1100, 0x1111, 0x0000, 0},  // redirector installation check: not installed (BX = 0 too)
      {0x1122, 0x0000, 0x0001, 1},  // any other redirector call fails: DOS goes on by itself
      {0x1123, 0x0000, 0x0001, 1},
      {0x1607, 0x0015, 0x4001, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.ax, c.bx)) << std::hex << c.ax;
    EXPECT_EQ(cpu().AX, c.ax_after) << std::hex << c.ax;
    EXPECT_EQ(cpu().CF, c.cf) << std::hex << c.ax;
    EXPECT_TRUE(ChainedTo(0x0500, 0x0102)) << "served in place";
  }
  EXPECT_EQ(cpu().SP, 0x0100) << "nothing pushed";
  EXPECT_FALSE(Call(0x1200)) << "not a repaired call: the guest's handler runs";
}

TEST_F(Int2f, DeadDosxChainPassesSomeCallsToTheEarlierHandler) {
  m.WriteMemory(0x10234, std::vector<uint8_t>{0xCF});  // 0F00:1234: a live IRET
  DosxAfter(0x0F00, 0x1234);
  ASSERT_TRUE(Call(0x1607, 0x0015));
  EXPECT_TRUE(ChainedTo(0x0F00, 0x1234));
  EXPECT_EQ(cpu().cs_base_, 0xF000u);
  EXPECT_EQ(cpu().SP, 0x00FA);
  const auto word = [&](uint32_t a) { return m.ReadMemory(a) | m.ReadMemory(a + 1) << 8; };
  EXPECT_EQ(word(0x70FA), 0x0102) << "IP";
  EXPECT_EQ(word(0x70FC), 0x0500) << "CS";
  EXPECT_EQ(word(0x70FE) & 0x0200, 0x0200) << "FLAGS with the caller's IF";
  EXPECT_EQ(cpu().IF, 0);
  EXPECT_EQ(cpu().TF, 0);
  const core::CPU286& c = cpu();
  ASSERT_GE(c.sw_int_depth_, 1u);
  const core::CPU286::SwIntFrame& f = c.sw_int_frames_[c.sw_int_depth_ - 1];
  EXPECT_EQ(f.vector, 0x2F);
  EXPECT_EQ(f.resume_cs, 0x0500);
  EXPECT_EQ(f.resume_ip, 0x0102);
  EXPECT_EQ(f.caller_ip, 0x0100);

  SetUp();
  DosxAfter(0x0F00, 0x1234);
  ASSERT_TRUE(Call(0x1122));
  EXPECT_EQ(cpu().AX, 0x0001) << "other calls are answered unless every call is to be passed on";
}

TEST_F(Int2f, OnlyALiveHandlerIsChainedTo) {
  // 0F00:1234 holds eight zero bytes: a dead handler; the call is answered instead.
  m.WriteMemory(0x10234, std::vector<uint8_t>(8, 0));
  DosxAfter(0x0F00, 0x1234);
  ASSERT_TRUE(Call(0x1607, 0x0015));
  EXPECT_TRUE(ChainedTo(0x0500, 0x0102));
  EXPECT_EQ(cpu().AX, 0x4001);
  // Protected mode never chains: the call is declined and goes through the IDT.
  SetUp();
  m.WriteMemory(0x10234, std::vector<uint8_t>{0xCF});
  DosxAfter(0x0F00, 0x1234);
  cpu().msw_ |= 1;
  EXPECT_FALSE(Call(0x1607, 0x0015));
  EXPECT_EQ(cpu().SP, 0x0100);
}

TEST_F(Int2f, WhatCountsAsADeadChain) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;  // at 2000:0000
    bool dead;
  } cases[] = {
      {"eight zero bytes", std::vector<uint8_t>(8, 0), true},
      {"seven zeros and a code byte", {0, 0, 0, 0, 0, 0, 0, 0xCF}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    m.WriteMemory(0x20000, c.bytes);
    SetVector(kDosxSeg, kDosxOff);
    SetChain(kDosxSeg, 0x2000, 0x0000);
    EXPECT_EQ(Call(0x1100, 0x1111), c.dead) << c.what;
  }
}

// A chain pointer whose eight bytes reach beyond the installed RAM is not dead.
TEST(Int2fSmallRam, ChainPointerBeyondTheRamIsNotDead) {
  ScratchDir dir;
  Machine m(1u << 20, 256 * 1024);
  m.Reset();
  core::CPU286& cpu = ImplOf(m)->cpu;
  m.WriteMemory(0xBC, std::vector<uint8_t>{0x40, 0x09, 0x35, 0x13});
  m.WriteMemory(0x13350 + 0x3FEA, std::vector<uint8_t>{0xFC, 0xFF, 0xFF, 0xFF});  // FFFF:FFFC
  cpu.AX = 0x1100;
  EXPECT_FALSE(BiosInterruptHook(0x2F, &cpu, &ImplOf(m)->bios_ctx));
}

TEST_F(Int2f, SelfChainAnswersRedirectorCalls) {
  SetVector(0x3000, 0x0010);
  SetChain(0x3000, 0x3000, 0x0010);
  ASSERT_TRUE(Call(0x1100, 0x5555));
  EXPECT_EQ(cpu().AX, 0x0000);
  EXPECT_EQ(cpu().BX, 0x0000);
  EXPECT_EQ(cpu().CF, 0);
  ASSERT_TRUE(Call(0x1116));
  EXPECT_EQ(cpu().AX, 0x0001);
  EXPECT_EQ(cpu().CF, 1) << "no redirector carried the call out";
  ASSERT_TRUE(Call(0x1607, 0x0015));
  EXPECT_EQ(cpu().AX, 0x0000);
  EXPECT_EQ(cpu().CF, 0);
}

TEST_F(Int2f, TracksThePreviousVector) {
  BiosIntContext& c = ImplOf(m)->bios_ctx;
  SetVector(0x1000, 0x0001);  // A
  Call(0x1234);
  EXPECT_FALSE(c.int2f_vector_changed) << "the first call only records";
  SetVector(0x2000, 0x0002);  // B
  Call(0x1234);
  EXPECT_TRUE(c.int2f_vector_changed);
  EXPECT_EQ(c.int2f_previous_segment, 0x1000);
  SetVector(0x1000, 0x0001);  // back to A
  Call(0x1234);
  EXPECT_EQ(c.int2f_previous_segment, 0x2000);
  EXPECT_EQ(c.int2f_previous_offset, 0x0002);
  m.Reset();
  EXPECT_FALSE(c.int2f_vector_recorded);
  EXPECT_FALSE(c.int2f_vector_changed);
}

TEST_F(Int2f, NullVxdEntryPointWhileTheRomOwnsTheVector) {
  SetVector(0xF000, 0xFF53);
  cpu().ES = cpu().DI = 0x1234;
  ASSERT_TRUE(Call(0x1684, 0x0015));
  EXPECT_EQ(cpu().ES, 0);
  EXPECT_EQ(cpu().DI, 0);
  EXPECT_EQ(cpu().AX, 0x1684) << "AX and BX unchanged";
  EXPECT_EQ(cpu().BX, 0x0015);
  SetVector(0x0800, 0x0000);
  EXPECT_FALSE(Call(0x1684, 0x0015)) << "a guest handler answers for itself";
}

}  // namespace
}  // namespace pellorn::machine

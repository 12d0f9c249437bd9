// 8253: control words, count and latch byte orders, gate edges.
#include "devices/pit8253.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellorn::devices {
namespace {

class PIT8253Test : public ::testing::Test {
 protected:
  void SetUp() override { pit_.Reset(); }
  std::vector<int> Read(uint16_t port, int n) {
    std::vector<int> bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(pit_.ReadPort(port));
    return bytes;
  }
  PIT8253 pit_;
};

TEST_F(PIT8253Test, ResetState) {
  const PIT8253::Channel& timer = pit_.channels[0];
  EXPECT_EQ(timer.reload, 100u);
  EXPECT_EQ(timer.counter, 100u);
  EXPECT_EQ(timer.mode, 2);
  EXPECT_EQ(timer.access, 3);
  EXPECT_TRUE(timer.counting);
  EXPECT_EQ(timer.phase_ticks_left, 99u);
  EXPECT_TRUE(timer.out);
  for (int c = 1; c <= 2; ++c) {
    const PIT8253::Channel& ch = pit_.channels[c];
    EXPECT_EQ(ch.reload, 0u);
    EXPECT_FALSE(ch.counting);
    EXPECT_TRUE(ch.gate);
    EXPECT_TRUE(ch.out);
    EXPECT_EQ(ch.phase_ticks_left, 0u);
  }
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x64, 0x00}));
  EXPECT_EQ(pit_.ReadPort(0x43), 0xFF);
  EXPECT_EQ(pit_.ReadPort(0x44), 0xFF);
  PIC8259 pic;
  pit_.pic = &pic;
  pit_.Reset();
  EXPECT_EQ(pit_.pic, &pic);  // Reset leaves the wiring alone
}

// A control word, the data bytes after it on the channel's port, and the
// channel afterwards. Channel 0 first holds the count 1234h (mode 2).
TEST_F(PIT8253Test, ControlWordsAndCountWrites) {
  struct Case {
    const char* name;
    uint8_t control;
    std::vector<uint8_t> data;
    int channel;
    uint8_t mode, access;
    uint32_t reload;
    bool counting;
    uint32_t phase;
  };
  const Case cases[] = {
      {"mode 3, count 0 is 65536", 0x36, {0x00, 0x00}, 0, 3, 3, 65536, true, 32768},
      {"mode 2, 2E9Ch", 0x34, {0x9C, 0x2E}, 0, 2, 3, 11932, true, 11931},
      {"mode 7 is mode 3", 0x3E, {0x10, 0x00}, 0, 3, 3, 16, true, 8},
      {"mode 6 is mode 2", 0x3C, {0x10, 0x00}, 0, 2, 3, 16, true, 15},
      {"mode 3 odd count: the high half is longer", 0x36, {0x05, 0x00}, 0, 3, 3, 5, true, 3},
      {"mode 2 count 1 keeps a one-tick phase", 0x34, {0x01, 0x00}, 0, 2, 3, 1, true, 1},
      {"low byte only keeps the high byte", 0x10, {0x20}, 0, 0, 1, 0x1220, true, 0},
      {"high byte only keeps the low byte", 0x24, {0x05}, 0, 2, 2, 0x0534, true, 0x0533},
      {"a control word alone stops the channel", 0x12, {}, 0, 1, 1, 0x1234, false, 0},
      {"half a count: the channel stays stopped", 0x34, {0x99}, 0, 2, 3, 0x1234, false, 0x1233},
      {"BCD bit ignored", 0x35, {0x10, 0x00}, 0, 2, 3, 16, true, 15},
      {"read-back (SC = 3) ignored", 0xC0, {}, 0, 2, 3, 0x1234, true, 0x1233},
      {"channel 2 square wave", 0xB6, {0xA9, 0x04}, 2, 3, 3, 0x04A9, true, 0x0255},
      {"channel 1 mode 0", 0x50, {0x12}, 1, 0, 1, 0x12, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pit_.Reset();
    pit_.WritePort(0x43, 0x34);
    pit_.WritePort(0x40, 0x34);
    pit_.WritePort(0x40, 0x12);
    pit_.WritePort(0x43, c.control);
    for (uint8_t b : c.data) pit_.WritePort(static_cast<uint16_t>(0x40 + c.channel), b);
    const PIT8253::Channel& ch = pit_.channels[c.channel];
    EXPECT_EQ(ch.mode, c.mode);
    EXPECT_EQ(ch.access, c.access);
    EXPECT_EQ(ch.reload, c.reload);
    EXPECT_EQ(ch.counting, c.counting);
    EXPECT_EQ(ch.phase_ticks_left, c.phase);
    if (c.counting) {
      EXPECT_EQ(ch.counter, c.reload);
      EXPECT_TRUE(ch.out);
      EXPECT_FALSE(ch.terminal);
    }
  }
}

TEST_F(PIT8253Test, ControlWordStopsTheChannelAndClearsItsState) {
  PIT8253::Channel& ch = pit_.channels[0];
  ch.counter = 40;  // as if the run loop had counted
  ch.out = false;
  ch.terminal = true;
  ch.read_msb_next = true;
  pit_.WritePort(0x43, 0x30);  // mode 0
  EXPECT_FALSE(ch.counting);
  EXPECT_TRUE(ch.out);
  EXPECT_FALSE(ch.terminal);
  EXPECT_FALSE(ch.read_msb_next);
  EXPECT_EQ(ch.counter, 40u);  // the count itself stays until a new one is written
  EXPECT_EQ(ch.reload, 100u);
}

TEST_F(PIT8253Test, LiveCountByteOrders) {
  PIT8253::Channel& ch = pit_.channels[0];
  ch.counter = 0xBEEF;
  EXPECT_EQ(Read(0x40, 5), (std::vector<int>{0xEF, 0xBE, 0xEF, 0xBE, 0xEF}));
  // The toggle persists: the next read is the high byte, even after the count moves.
  ch.counter = 0x1357;
  EXPECT_EQ(pit_.ReadPort(0x40), 0x13);
  // A completed count write resets the read toggle.
  EXPECT_EQ(pit_.ReadPort(0x40), 0x57);
  pit_.WritePort(0x40, 0x00);
  pit_.WritePort(0x40, 0x00);  // 65536 reads as 0000h
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x00, 0x00}));

  pit_.WritePort(0x43, 0x10);  // low byte only
  ch.counter = 0xABCD;
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0xCD, 0xCD}));
  pit_.WritePort(0x43, 0x20);  // high byte only
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0xAB, 0xAB}));
}

TEST_F(PIT8253Test, LatchedCountByteOrders) {
  PIT8253::Channel& ch = pit_.channels[0];
  ch.counter = 0x4321;
  pit_.WritePort(0x43, 0x00);  // latch channel 0
  ch.counter = 0x0001;
  pit_.WritePort(0x40, 0x88);  // a new count does not disturb the latch
  pit_.WritePort(0x40, 0x77);
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x21, 0x43}));
  EXPECT_FALSE(ch.latched);
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x88, 0x77}));  // live again

  // A second latch before reading replaces the first.
  ch.counter = 0x1111;
  pit_.WritePort(0x43, 0x00);
  ch.counter = 0x2222;
  pit_.WritePort(0x43, 0x00);
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x22, 0x22}));

  // One-byte access modes release the latch after one read.
  pit_.WritePort(0x43, 0x20);  // channel 0, high byte only
  ch.counter = 0x5A66;
  pit_.WritePort(0x43, 0x00);
  ch.counter = 0;
  EXPECT_EQ(Read(0x40, 2), (std::vector<int>{0x5A, 0x00}));
  pit_.WritePort(0x43, 0x50);  // channel 1, low byte only
  pit_.channels[1].counter = 0x1234;
  pit_.WritePort(0x43, 0x40);
  pit_.channels[1].counter = 0x5678;
  EXPECT_EQ(Read(0x41, 2), (std::vector<int>{0x34, 0x78}));
}

TEST_F(PIT8253Test, GateEdges) {
  pit_.WritePort(0x43, 0xB6);  // channel 2, mode 3
  pit_.WritePort(0x42, 0x00);
  pit_.WritePort(0x42, 0x10);  // reload 1000h
  PIT8253::Channel& ch = pit_.channels[2];
  ch.counter = 5;  // mid-period, output low
  ch.out = false;
  ch.phase_ticks_left = 3;

  pit_.SetChannelGate(2, true);  // no edge: nothing happens
  EXPECT_FALSE(ch.out);
  EXPECT_EQ(ch.counter, 5u);

  pit_.SetChannelGate(2, false);
  EXPECT_FALSE(ch.gate);
  EXPECT_TRUE(ch.out);
  EXPECT_EQ(ch.phase_ticks_left, 0u);
  EXPECT_TRUE(ch.counting);
  EXPECT_EQ(ch.counter, 5u);
  EXPECT_TRUE(pit_.DebugChannelOutput(2));

  pit_.SetChannelGate(2, true);  // restarts the period from reload
  EXPECT_EQ(ch.counter, 0x1000u);
  EXPECT_EQ(ch.phase_ticks_left, 0x800u);
  EXPECT_TRUE(ch.out);

  // Mode 2 restarts with its own phase length.
  pit_.WritePort(0x43, 0xB4);
  pit_.WritePort(0x42, 0x0A);
  pit_.WritePort(0x42, 0x00);
  ch.counter = 3;
  pit_.SetChannelGate(2, false);
  pit_.SetChannelGate(2, true);
  EXPECT_EQ(ch.counter, 10u);
  EXPECT_EQ(ch.phase_ticks_left, 9u);

  // A stopped channel only records the level.
  pit_.WritePort(0x43, 0xB6);
  pit_.SetChannelGate(2, false);
  pit_.SetChannelGate(2, true);
  EXPECT_TRUE(ch.gate);
  EXPECT_EQ(ch.counter, 10u);
  EXPECT_EQ(ch.phase_ticks_left, 0u);  // the falling edge paused it

  // Other modes only record the level.
  pit_.WritePort(0x43, 0xB0);  // mode 0
  pit_.WritePort(0x42, 0x05);
  pit_.WritePort(0x42, 0x00);
  ch.counter = 2;
  ch.out = false;
  pit_.SetChannelGate(2, false);
  pit_.SetChannelGate(2, true);
  EXPECT_EQ(ch.counter, 2u);
  EXPECT_FALSE(ch.out);

  pit_.SetChannelGate(3, false);  // no such channel
  EXPECT_FALSE(pit_.DebugChannelOutput(3));
}

TEST_F(PIT8253Test, DirectLoads) {
  pit_.LoadChannelValue(1, 0);
  EXPECT_EQ(pit_.channels[1].reload, 65536u);
  EXPECT_TRUE(pit_.channels[1].counting);
  pit_.LoadChannelValue(7, 5);  // ignored

  struct Case {
    uint64_t ticks;
    uint32_t reload;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{1000, 1000}, Case{65536, 65536}, Case{70000, 65536}}) {
    pit_.Reset();
    pit_.SetTicksPerIRQ(c.ticks);
    EXPECT_EQ(pit_.channels[0].reload, c.reload);
    EXPECT_EQ(pit_.channels[0].phase_ticks_left, (c.reload < 2 ? 2 : c.reload) - 1);
    EXPECT_EQ(pit_.channels[0].mode, 2);
  }
  // The phase follows the mode the channel had before the call.
  pit_.WritePort(0x43, 0x36);
  pit_.SetTicksPerIRQ(1000);
  EXPECT_EQ(pit_.channels[0].phase_ticks_left, 500u);
  EXPECT_EQ(pit_.channels[0].mode, 2);
  pit_.WritePort(0x43, 0x30);
  pit_.SetTicksPerIRQ(1000);
  EXPECT_EQ(pit_.channels[0].phase_ticks_left, 0u);
}

}  // namespace
}  // namespace pellorn::devices

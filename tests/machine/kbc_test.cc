// The 8042 keyboard controller, its keyboard and the PS/2 auxiliary device through ports
// 60h and 64h, with real interrupt controllers and a bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/pic8259.h"
#include "machine/keyboard_controller.h"
#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {
namespace {

class KbcTest : public ::testing::Test {
 protected:
  core::PhysicalMemory memory{0x100000};
  core::Bus bus{memory};
  core::CPU286 cpu{&bus};
  devices::PIC8259 master, slave;
  KbcState kbc;

  void SetUp() override {
    master.Reset();
    slave.Reset();
    ResetKeyboardController(kbc, &master, &slave, &bus, &cpu);
    RegisterKeyboardControllerPorts(bus, kbc);
  }
  void Command(uint8_t value) { bus.WritePort8(0x64, value); }
  void Data(uint8_t value) { bus.WritePort8(0x60, value); }
  uint8_t ReadData() { return bus.ReadPort8(0x60); }
  uint8_t ReadStatus() { return bus.ReadPort8(0x64); }
  bool Irq1() const { return (master.irr & 0x02) != 0; }
  bool Irq12() const { return (slave.irr & 0x10) != 0; }
  void ClearIrqs() {
    master.irr = 0;
    slave.irr = 0;
  }
  // Reads every byte waiting, as "XX/s" with s = k (keyboard), c (controller) or a (aux).
  std::string Drain() {
    std::string out;
    while (kbc.output_count != 0) {
      const KbcState::Source source = kbc.output[kbc.output_head].source;
      char buf[8];
      std::snprintf(buf, sizeof buf, "%s%02X/%c", out.empty() ? "" : " ", ReadData(),
                    source == KbcState::Keyboard ? 'k' : source == KbcState::Aux ? 'a' : 'c');
      out += buf;
    }
    return out;
  }
};

// One step of a sequence the guest sends: a controller command (port 64h) or a data byte (60h).
struct Op {
  bool command;
  uint8_t value;
};
constexpr Op C(uint8_t v) { return {true, v}; }
constexpr Op D(uint8_t v) { return {false, v}; }

struct Sequence {
  const char* name;
  std::vector<Op> ops;
  const char* replies;
};

TEST_F(KbcTest, CommandAndReplySequences) {
  const Sequence cases[] = {
      {"read command byte", {C(0x20)}, "45/c"},
      {"write then read command byte", {C(0x60), D(0x47), C(0x20)}, "47/c"},
      {"controller self-test", {C(0xAA)}, "55/c"},
      {"interface tests", {C(0xA9), C(0xAB)}, "00/c 00/c"},
      {"output port", {C(0xD0)}, "01/c"},
      {"unserved commands", {C(0xAC), C(0xC0), C(0xD2), C(0xF0)}, ""},
      {"keyboard identify", {D(0xF2)}, "FA/k AB/k 83/k"},
      {"keyboard echo", {D(0xEE)}, "EE/k"},
      {"keyboard reset", {D(0xFF)}, "FA/k AA/k"},
      {"keyboard LEDs", {D(0xED), D(0x07)}, "FA/k FA/k"},
      {"typematic", {D(0xF3), D(0x7F)}, "FA/k FA/k"},
      {"scan set query", {D(0xF0), D(0x00)}, "FA/k FA/k 02/k"},
      {"scan set change", {D(0xF0), D(0x03), D(0xF0), D(0x00)}, "FA/k FA/k FA/k FA/k 03/k"},
      {"scan set out of range", {D(0xF0), D(0x07), D(0xF0), D(0x00)}, "FA/k FA/k FA/k FA/k 02/k"},
      {"ignored keyboard bytes", {D(0x00), D(0xEC), D(0xEF), D(0xF1), D(0xFE)}, ""},
      {"disable/enable scanning", {D(0xF5), D(0xF4), D(0xF6)}, "FA/k FA/k FA/k"},
      {"expectation survives a command", {D(0xF3), C(0x20), D(0x00)}, "FA/k 45/c FA/k"},
      {"aux identify", {C(0xD4), D(0xF2)}, "FA/a 00/a"},
      {"aux status after reset", {C(0xD4), D(0xE9)}, "FA/a 00/a 02/a 64/a"},
      {"aux settings then status",
       {C(0xD4), D(0xF3), C(0xD4), D(0x28), C(0xD4), D(0xE8), C(0xD4), D(0x03), C(0xD4), D(0xE7), C(0xD4),
        D(0xF4), C(0xD4), D(0xE9)},
       "FA/a FA/a FA/a FA/a FA/a FA/a FA/a 30/a 03/a 28/a"},
      {"aux read data", {C(0xD4), D(0xEB)}, "FA/a 08/a 00/a 00/a"},
      {"aux reset", {C(0xD4), D(0xFF)}, "FA/a AA/a 00/a"},
      {"aux resend", {C(0xD4), D(0xF2), C(0xD4), D(0xFE)}, "FA/a 00/a 00/a"},
      {"aux other commands", {C(0xD4), D(0x10), C(0xD4), D(0xEA), C(0xD4), D(0xF8)}, "FA/a FA/a FA/a"},
  };
  for (const Sequence& s : cases) {
    SetUp();
    for (const Op& op : s.ops) op.command ? Command(op.value) : Data(op.value);
    EXPECT_EQ(s.replies, Drain()) << s.name;
  }
}

TEST_F(KbcTest, KeyboardSettingsFollowTheirCommands) {
  Data(0xF3);
  Data(0x5D);
  EXPECT_EQ(0x5D, kbc.typematic);
  Data(0xF5);
  EXPECT_FALSE(kbc.scanning);
  kbc.repeat_active = true;
  Data(0xFF);  // reset: scanning again, defaults, repeat stopped
  EXPECT_TRUE(kbc.scanning);
  EXPECT_EQ(0x20, kbc.typematic);
  EXPECT_FALSE(kbc.repeat_active);
  Command(0xA7);
  EXPECT_TRUE(kbc.aux_disabled);
  EXPECT_EQ(0x65, kbc.command_byte);
  Command(0xA8);
  EXPECT_FALSE(kbc.aux_disabled);
  EXPECT_EQ(0x45, kbc.command_byte);
}

TEST_F(KbcTest, StatusImage) {
  EXPECT_EQ(0x04, ReadStatus());  // system flag only
  Command(0xD4);
  Data(0xF2);
  // The guest never sees input-full or command/data; the state keeps bit 1 until the read.
  EXPECT_EQ(0x02, kbc.status & 0x0A);
  EXPECT_EQ(0x25, ReadStatus());  // output full, from the auxiliary device
  EXPECT_EQ(0, kbc.status & 0x02);
  Command(0xAD);
  EXPECT_EQ(0x0A, kbc.status & 0x0A);
  EXPECT_EQ(0x35, ReadStatus());  // keyboard disabled shows as bit 4
  Drain();
  EXPECT_EQ(0x14, ReadStatus());
  EXPECT_EQ(0xFF, ReadData());  // empty queue
}

TEST_F(KbcTest, OneKeyboardInterruptPerByte) {
  ASSERT_TRUE(KbcQueueKeyboardOrDefer(kbc, 0x1E));
  EXPECT_TRUE(Irq1());
  ClearIrqs();
  ASSERT_TRUE(KbcQueueKeyboardOrDefer(kbc, 0x9E));
  EXPECT_FALSE(Irq1()) << "the second byte waits behind the first";
  EXPECT_EQ(0x1E, ReadData());
  EXPECT_TRUE(Irq1()) << "the read requests the byte still waiting";
  ClearIrqs();
  EXPECT_EQ(0x9E, ReadData());
  EXPECT_FALSE(Irq1());
  // Controller replies raise nothing.
  Command(0x20);
  EXPECT_FALSE(Irq1());
  EXPECT_FALSE(Irq12());
}

TEST_F(KbcTest, FullOutputQueueDropsTheSeventeenthByte) {
  for (int i = 0; i < 17; ++i) KbcQueueByte(kbc, static_cast<uint8_t>(i), KbcState::Keyboard);
  EXPECT_EQ(16, kbc.output_count);
  EXPECT_EQ(0x01, ReadStatus() & 0x01);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i, ReadData());
  EXPECT_EQ(0xFF, ReadData());
}

TEST_F(KbcTest, DisabledKeyboardDefersKeysUntilEnabled) {
  Command(0xAD);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(KbcQueueKeyboardOrDefer(kbc, static_cast<uint8_t>(0x10 + i)));
  EXPECT_FALSE(KbcQueueKeyboardOrDefer(kbc, 0x30));
  EXPECT_EQ(0, kbc.output_count);
  EXPECT_FALSE(Irq1());
  EXPECT_EQ(0xFF, ReadData());  // an empty output queue does not pull deferred bytes
  EXPECT_EQ(16, kbc.deferred_count);
  Command(0xAE);
  EXPECT_TRUE(Irq1());
  EXPECT_EQ(16, kbc.output_count);
  EXPECT_EQ(0, kbc.deferred_count);
  EXPECT_EQ(0x10, ReadData());
}

TEST_F(KbcTest, DeferredBytesFollowReadsWhenTheQueueWasFull) {
  for (int i = 0; i < 16; ++i) KbcQueueByte(kbc, static_cast<uint8_t>(i), KbcState::Controller);
  ASSERT_TRUE(KbcQueueKeyboardOrDefer(kbc, 0x1C));
  EXPECT_EQ(1, kbc.deferred_count);
  ReadData();
  EXPECT_EQ(0, kbc.deferred_count);
  EXPECT_EQ(16, kbc.output_count);
  EXPECT_EQ(KbcState::Keyboard, kbc.output[(kbc.output_head + 15) % 16].source);
}

TEST_F(KbcTest, CommandByteWriteRequestsWaitingAuxByte) {
  Command(0xD4);
  Data(0xF2);  // FAh 00h from the device; aux interrupts still off (command byte 45h)
  EXPECT_FALSE(Irq12());
  Command(0x60);
  Data(0x67);  // aux interrupt on, but the aux port disabled
  EXPECT_FALSE(Irq12());
  Command(0x60);
  Data(0x47);
  EXPECT_TRUE(Irq12());
  ClearIrqs();
  EXPECT_EQ(0xFA, ReadData());
  EXPECT_TRUE(Irq12());
  EXPECT_FALSE(Irq1());
  ClearIrqs();
  kbc.aux_irq_line = 9;  // beyond the slave's lines: no request at all
  ReadData();
  Command(0xD4);
  Data(0xF2);
  EXPECT_EQ(0, slave.irr);
}

TEST_F(KbcTest, OutputPortSwitchesTheA20Gate) {
  Command(0xD1);
  Data(0x03);
  EXPECT_TRUE(bus.a20_enabled_);
  EXPECT_EQ(0x00FFFFFFu, bus.address_mask_);
  Command(0xD0);
  EXPECT_EQ(0x03, ReadData());
  bus.SetA20(false);  // as port 92h does: seen at the next D0h
  EXPECT_EQ(0x03, kbc.output_port);
  Command(0xD0);
  EXPECT_EQ(0x01, ReadData());
  Command(0xD1);
  Data(0xDD);
  EXPECT_FALSE(bus.a20_enabled_);
}

TEST_F(KbcTest, ResetPulseRestartsTheProcessor) {
  cpu.CS = 0x1234;
  cpu.IP = 0x5678;
  cpu.msw_ = 0xFFF1;
  cpu.AX = 0xBEEF;
  memory.WriteRaw8(0x500, 0x77);
  Command(0xFE);
  EXPECT_EQ(0xF000, cpu.CS);
  EXPECT_EQ(0xFFF0, cpu.IP);
  EXPECT_EQ(0xFFF0, cpu.msw_);  // back in real mode
  EXPECT_EQ(0xBEEF, cpu.AX);
  EXPECT_EQ(0x77, memory.ReadRaw8(0x500));  // memory survives
  EXPECT_EQ(0x45, kbc.command_byte);        // and so does the controller
}

TEST_F(KbcTest, TypematicTimes) {
  EXPECT_EQ(15'000'000u, KbcTypematicDelaySteps(0x20, 30'000'000));   // 250 ms
  EXPECT_EQ(1'000'000u, KbcTypematicPeriodSteps(0x20, 30'000'000));   // 8 / 240 s
  EXPECT_EQ(30'000'000u, KbcTypematicDelaySteps(0x60, 30'000'000));   // 1000 ms
  EXPECT_EQ(15'000'000u, KbcTypematicPeriodSteps(0x1F, 30'000'000));  // (8 + 7) * 8 / 240 s
  EXPECT_EQ(1u, KbcTypematicPeriodSteps(0x00, 1));                    // never 0
  EXPECT_EQ(1u, KbcTypematicDelaySteps(0x00, 1));
}

// A guest in protected mode pulses the reset line: the processor restarts at F000:FFF0 in real
// mode while memory and the A20 gate stay as they were.
TEST(KbcMachineTest, GuestResetPulseRestartsTheProcessor) {
  Machine m(0x100000, 0x40000);
  m.Reset();
  // MOV AL,D1h; OUT 64h,AL; MOV AL,03h; OUT 60h,AL (A20 on); MOV AL,FEh; OUT 64h,AL; HLT
  m.WriteMemory(0x7C00, {0xB0, 0xD1, 0xE6, 0x64, 0xB0, 0x03, 0xE6, 0x60, 0xB0, 0xFE, 0xE6, 0x64, 0xF4});
  m.SetRegister(0, 0x0000);
  m.SetRegister(1, 0x7C00);
  m.RunTicks(5);
  ASSERT_TRUE(m.GetA20Enabled());
  ImplOf(m)->cpu.msw_ |= 1;  // as if the guest had entered protected mode
  const uint64_t cycles = m.GetCPUState().cycle_count;
  const uint64_t instructions = m.GetCPUState().instruction_count;
  m.RunTicks(1);
  EXPECT_GT(m.GetCPUState().cycle_count, cycles) << "the clock count runs on: events are scheduled on it";
  EXPECT_EQ(m.GetCPUState().instruction_count, instructions + 1) << "so does the instruction count";
  EXPECT_EQ(0xF000, m.GetRegister(Machine::Register::kCS));
  EXPECT_EQ(0xFFF0, m.GetRegister(Machine::Register::kIP));
  EXPECT_EQ(0, m.GetCpuMsw() & 1);
  EXPECT_TRUE(m.GetA20Enabled());
  EXPECT_EQ(0xF4, m.ReadMemory(0x7C0C));
}

}  // namespace
}  // namespace pellorn::machine

// Keyboard input from the host into the BIOS keyboard buffer, the shift flags and the 8042.
#include <gtest/gtest.h>

#include "machine/keyboard_controller.h"
#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {
namespace {

class KeyboardInjectionTest : public ::testing::Test {
 protected:
  Machine m{0x100000, 0x40000};
  KbcState& kbc() { return ImplOf(m)->kbc; }

  void SetUp() override {
    ASSERT_TRUE(m.IsUsable());
    m.Reset();
    SetBuffer(0x1E, 0x1E);
    m.WriteMemory(0x0417, 0x00);
  }
  void SetBuffer(uint16_t head, uint16_t tail) {
    m.WriteMemory(0x041A, {static_cast<uint8_t>(head), static_cast<uint8_t>(head >> 8),
                           static_cast<uint8_t>(tail), static_cast<uint8_t>(tail >> 8)});
  }
  uint16_t Word(uint32_t a) { return static_cast<uint16_t>(m.ReadMemory(a) | m.ReadMemory(a + 1) << 8); }
  uint8_t Flags() { return m.ReadMemory(0x0417); }
  // The controller's waiting bytes, oldest first (without reading them).
  std::vector<uint8_t> Queued() {
    std::vector<uint8_t> out;
    for (uint8_t i = 0; i < kbc().output_count; ++i) out.push_back(kbc().output[(kbc().output_head + i) % 16].byte);
    return out;
  }
  bool Irq1Pending() { return (m.GetPicIRR() & 0x02) != 0; }
};

// The members' table: which destinations each one reaches.
TEST_F(KeyboardInjectionTest, EachMemberReachesItsDestinations) {
  struct Case {
    const char* name;
    bool (*inject)(Machine&);
    bool bios_buffer;
    std::vector<uint8_t> queued;
    uint8_t flags;  // 0417h after the call, from 00h (or 02h for the breaks)
    bool repeat;
  };
  const Case cases[] = {
      {"InjectKeyboardKey", [](Machine& x) { return x.InjectKeyboardKey('a', 0x1E); }, true, {0x1E}, 0, true},
      {"InjectKeyboardBiosKey", [](Machine& x) { return x.InjectKeyboardBiosKey('a', 0x1E); }, true, {}, 0, false},
      {"InjectHostKeyboardKey", [](Machine& x) { return x.InjectHostKeyboardKey('a', 0x1E); }, false, {0x1E}, 0, true},
      {"InjectKeyboardScancodeMake", [](Machine& x) { return x.InjectKeyboardScancodeMake(0x2A); }, false, {0x2A},
       0x02, false},
      {"InjectHostKeyboardScancodeMake", [](Machine& x) { return x.InjectHostKeyboardScancodeMake(0x1E); }, false,
       {0x1E}, 0, true},
      {"InjectHostKeyboardKey shift", [](Machine& x) { return x.InjectHostKeyboardKey(0, 0x2A); }, false, {0x2A}, 0,
       false},
      {"InjectKeyboardBreak", [](Machine& x) { return x.InjectKeyboardBreak(0x2A); }, false, {0xAA}, 0, false},
      {"InjectHostKeyboardBreak", [](Machine& x) { return x.InjectHostKeyboardBreak(0x2A); }, false, {0xAA}, 0,
       false},
      {"InjectKeyboardScancodeBreak", [](Machine& x) { return x.InjectKeyboardScancodeBreak(0x2A); }, false, {0xAA},
       0, false},
      {"InjectHostKeyboardScancodeBreak", [](Machine& x) { return x.InjectHostKeyboardScancodeBreak(0x2A); }, false,
       {0xAA}, 0, false},
  };
  for (const Case& c : cases) {
    SetUp();
    const bool is_break = std::string(c.name).find("Break") != std::string::npos;
    m.WriteMemory(0x0417, is_break ? 0x02 : 0x00);
    EXPECT_TRUE(c.inject(m)) << c.name;
    EXPECT_EQ(c.bios_buffer ? 0x20 : 0x1E, Word(0x041C)) << c.name;
    if (c.bios_buffer) {
      EXPECT_EQ(0x1E61, Word(0x041E)) << c.name;
    }
    EXPECT_EQ(c.queued, Queued()) << c.name;
    EXPECT_EQ(c.flags, Flags()) << c.name;
    EXPECT_EQ(c.repeat, kbc().repeat_active) << c.name;
    EXPECT_EQ(!c.queued.empty(), Irq1Pending()) << c.name;
  }
}

TEST_F(KeyboardInjectionTest, BiosBufferFillsToFifteenKeys) {
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(m.InjectKeyboardBiosKey('a', 0x1E)) << i;
  EXPECT_FALSE(m.InjectKeyboardBiosKey('a', 0x1E));
  EXPECT_EQ(0x3C, Word(0x041C));
  EXPECT_EQ(0x1E61, Word(0x043A));
  // InjectKeyboardKey with a full buffer still reaches the controller: true.
  EXPECT_TRUE(m.InjectKeyboardKey('b', 0x30));
  EXPECT_EQ(std::vector<uint8_t>{0x30}, Queued());
  EXPECT_FALSE(m.InjectKeyboardKey('b', 0x00));  // nothing takes a key without a scan code

  // The tail wraps from the last slot to the first.
  SetBuffer(0x20, 0x3C);
  EXPECT_TRUE(m.InjectKeyboardBiosKey('z', 0x2C));
  EXPECT_EQ(0x1E, Word(0x041C));
  EXPECT_EQ(0x2C7A, Word(0x043C));
  EXPECT_FALSE(m.InjectKeyboardBiosKey('z', 0x2C)) << "the slot after the tail is the head: full";
  // A broken (odd) head counts as 1Eh: with tail 3Ch that is a full buffer.
  SetBuffer(0x0041, 0x3C);
  EXPECT_FALSE(m.InjectKeyboardBiosKey('z', 0x2C));
  SetBuffer(0x0041, 0x1E);
  EXPECT_TRUE(m.InjectKeyboardBiosKey('z', 0x2C));
  SetBuffer(0x1E, 0x1E);
  EXPECT_TRUE(m.InjectKeyboardBiosKey('A', 0x00));
  EXPECT_EQ(0x0041, Word(0x041E));
}

TEST_F(KeyboardInjectionTest, ModifiersAndToggles) {
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x2A));
  EXPECT_EQ(0x02, Flags());
  EXPECT_EQ(0x1E, Word(0x041C)) << "a modifier takes no buffer slot";
  EXPECT_FALSE(kbc().repeat_active);
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x1D));
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x38));
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x36));
  EXPECT_EQ(0x0F, Flags());
  EXPECT_TRUE(m.InjectKeyboardBreak(0x1D));
  EXPECT_EQ(0x0B, Flags());

  m.WriteMemory(0x0417, 0x00);
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x3A));  // Caps Lock toggles and is also a key
  EXPECT_EQ(0x40, Flags());
  EXPECT_EQ(0x3A00, Word(0x041E));
  EXPECT_TRUE(m.InjectKeyboardKey(0, 0x52));  // Insert toggles
  EXPECT_EQ(0xC0, Flags());
  EXPECT_TRUE(m.InjectKeyboardKey('0', 0x52));  // keypad 0 does not
  EXPECT_EQ(0xC0, Flags());
}

TEST_F(KeyboardInjectionTest, TypematicArmsAtTheDelayAndStopsOnBreak) {
  m.RunTicks(5);
  ASSERT_TRUE(m.InjectKeyboardScancodeMake(0x1E));
  EXPECT_TRUE(kbc().repeat_active);
  EXPECT_EQ(0x1E, kbc().repeat_scancode);
  EXPECT_EQ(5u + 15'000'000u, kbc().next_repeat_tick);  // 250 ms at 30 MHz
  ASSERT_TRUE(m.InjectKeyboardScancodeBreak(0x30));     // another key: the repeat goes on
  EXPECT_TRUE(kbc().repeat_active);
  ASSERT_TRUE(m.InjectKeyboardScancodeBreak(0x1E));
  EXPECT_FALSE(kbc().repeat_active);
  EXPECT_EQ((std::vector<uint8_t>{0x1E, 0xB0, 0x9E}), Queued());

  ASSERT_TRUE(m.InjectKeyboardScancodeMake(0x9E));  // codes from 80h up are sent, never repeated
  EXPECT_FALSE(kbc().repeat_active);
}

TEST_F(KeyboardInjectionTest, ScanningOffAcceptsAndDrops) {
  Machine::Impl& impl = *ImplOf(m);
  KbcWriteData(0x60, 0xF5, &impl.kbc);
  KbcReadData(0x60, &impl.kbc);  // the FAh reply
  ASSERT_TRUE(m.InjectKeyboardScancodeMake(0x1E));
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(kbc().repeat_active) << "the repeat is armed all the same";
  EXPECT_FALSE(m.InjectKeyboardScancodeMake(0));
  EXPECT_FALSE(m.InjectHostKeyboardKey(0x41, 0));
  EXPECT_FALSE(m.InjectKeyboardBreak(0));
}

TEST_F(KeyboardInjectionTest, FullDeferredQueueRefusesWithoutSideEffects) {
  KbcWriteCommand(0x64, 0xAD, &kbc());  // keyboard disabled: codes wait
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(m.InjectKeyboardScancodeMake(0x10)) << i;
  kbc().repeat_active = false;
  EXPECT_FALSE(m.InjectKeyboardScancodeMake(0x2A));
  EXPECT_EQ(0x00, Flags()) << "no shift flag";
  EXPECT_FALSE(kbc().repeat_active);
  EXPECT_EQ(16, kbc().deferred_count);
  EXPECT_FALSE(Irq1Pending());

  m.WriteMemory(0x0417, 0x08);
  EXPECT_FALSE(m.InjectKeyboardBreak(0x38));
  EXPECT_EQ(0x00, Flags()) << "InjectKeyboardBreak clears the flag before it queues";
  m.WriteMemory(0x0417, 0x08);
  EXPECT_FALSE(m.InjectKeyboardScancodeBreak(0x38));
  EXPECT_EQ(0x08, Flags());

  // A full deferred queue leaves InjectKeyboardKey with the buffer's answer.
  EXPECT_TRUE(m.InjectKeyboardKey('a', 0x1E));
  EXPECT_EQ(0x20, Word(0x041C));
}

TEST_F(KeyboardInjectionTest, BreakWithoutDeliveryLeavesIrq1Pending) {
  ASSERT_TRUE(m.InjectKeyboardBreak(0x38));
  EXPECT_TRUE(Irq1Pending());  // masked after Reset in any case; it waits in the PIC
}

}  // namespace
}  // namespace pellorn::machine

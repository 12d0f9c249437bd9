// The host's mouse injections and the roads they take: the INT 33h pointer and events, the
// serial mouse's packets, and the PS/2 auxiliary device's packets with IRQ 12.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

class MouseInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Reset();
    ImplOf(m)->com1.mcr = 0x03;  // the serial mouse on COM1 is awake
  }
  Machine::Impl& impl() { return *ImplOf(m); }
  MouseState& mouse() { return impl().mouse; }
  std::vector<uint8_t> SerialBytes() {
    std::vector<uint8_t> bytes;
    while ((impl().bus.ReadPort8(0x3FD) & 1) != 0) bytes.push_back(impl().bus.ReadPort8(0x3F8));
    return bytes;
  }
  std::vector<uint8_t> Ps2Bytes() {
    std::vector<uint8_t> bytes;
    KbcState& k = impl().kbc;
    while (k.output_count != 0) bytes.push_back(impl().bus.ReadPort8(0x60));
    return bytes;
  }
  void AuxReporting() {
    KbcState& k = impl().kbc;
    KbcHandleAuxWrite(k, 0xF4);
    Ps2Bytes();  // the acknowledgement
    impl().pic_slave.irr = 0;
  }

  ScratchDir dir;
  Machine m{16 << 20, 256 * 1024};
};

TEST_F(MouseInjection, RelativeMotionMovesThePointerInsideItsWindow) {
  mouse().x = 635;
  m.InjectMouseDelta(10, 0);
  EXPECT_EQ(mouse().x, 639);
  EXPECT_EQ(mouse().mickey_x, 4) << "the counters follow the pointer";
  EXPECT_EQ(mouse().pending_events, 0x01);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x40, 0x0A, 0x00})) << "the serial mouse gets the whole motion";
  EXPECT_EQ(mouse().host_x, 330);

  mouse().pending_events = 0;
  m.InjectMouseDelta(0, 0);
  EXPECT_EQ(mouse().pending_events, 0);
  EXPECT_EQ(SerialBytes(), std::vector<uint8_t>{});
  m.InjectMouseDelta(5, 0);  // at the edge: no movement, no motion event, still a packet
  EXPECT_EQ(mouse().pending_events, 0);
  EXPECT_EQ(SerialBytes().size(), 3u);

  mouse().mickey_y = 32760;
  mouse().max_y = 0xFFFF;
  m.InjectMouseDelta(0, 20);
  EXPECT_EQ(mouse().mickey_y, 32767) << "saturates";
  EXPECT_EQ(Ps2Bytes(), std::vector<uint8_t>{}) << "no PS/2 road for driver motion";
}

TEST_F(MouseInjection, AbsolutePositionSendsTheChangeSinceTheLastHostPosition) {
  m.InjectMouseAbsolute(700, 50);
  EXPECT_EQ(mouse().x, 639);
  EXPECT_EQ(mouse().y, 50);
  EXPECT_EQ(mouse().mickey_x, 319);
  EXPECT_EQ(mouse().mickey_y, -50);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x4D, 0x3F, 0x0E, 0x41, 0x3F, 0x00, 0x41, 0x3E, 0x00}))
      << "dx 380, dy -50 as (127, -50), (127, 0), (126, 0)";
  m.InjectMouseAbsolute(700, 50);
  EXPECT_EQ(SerialBytes(), std::vector<uint8_t>{}) << "no change since the last host position";
  m.InjectMouseAbsolute(690, 50);
  EXPECT_EQ(mouse().x, 639);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x43, 0x36, 0x00})) << "-10 from the host's 700";
}

TEST_F(MouseInjection, ButtonsReachEveryRoadOncePerChange) {
  AuxReporting();
  m.InjectMouseButtons(1);
  m.InjectMouseButtons(1);
  EXPECT_EQ(mouse().event_count, 1);
  EXPECT_EQ(mouse().press_count[0], 1);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x60, 0x00, 0x00})) << "one packet";
  EXPECT_EQ(Ps2Bytes(), (std::vector<uint8_t>{0x09, 0x00, 0x00})) << "the PS/2 device reports the press itself";
  EXPECT_EQ(impl().kbc.aux_buttons, 1);
  m.InjectMouseButtons(6);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x50, 0x00, 0x00})) << "right only: middle is not sent";
  EXPECT_EQ(Ps2Bytes(), (std::vector<uint8_t>{0x0E, 0x00, 0x00}));
}

TEST_F(MouseInjection, Ps2PacketBytes) {
  KbcState& k = impl().kbc;
  struct Case {
    const char* name;
    int32_t dx, dy;
    uint8_t buttons;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"dx 300: two packets, no overflow bits", 300, 0, 0, {0x08, 0xFF, 0x00, 0x08, 0x2D, 0x00}},
      {"dx -300", -300, 0, 0, {0x18, 0x01, 0x00, 0x18, 0xD3, 0x00}},
      {"dy 10 goes out negated", 0, 10, 0, {0x28, 0x00, 0xF6}},
      {"dy -600", 0, -600, 0, {0x08, 0x00, 0xFF, 0x08, 0x00, 0xFF, 0x08, 0x00, 0x5A}},
      {"no motion, buttons", 0, 0, 5, {0x0D, 0x00, 0x00}},
      {"both signs", -1, 1, 2, {0x3A, 0xFF, 0xFF}},
  };
  AuxReporting();
  for (const Case& c : cases) {
    k.aux_buttons = c.buttons;
    KbcQueueAuxMotion(k, c.dx, c.dy);
    EXPECT_EQ(Ps2Bytes(), c.bytes) << c.name;
  }
  // Packets go whole or not at all; the motion left over is lost.
  for (int i = 0; i < 14; ++i) KbcQueueByte(k, 0xAA, KbcState::Controller);
  EXPECT_EQ(KbcQueueAuxMotion(k, 1, 0), 0) << "two free entries";
  KbcReadData(0x60, &k);
  EXPECT_EQ(KbcQueueAuxMotion(k, 600, 0), 1) << "three free entries: one packet of three";
  EXPECT_EQ(k.output_count, 16);
  // Nothing while reporting is off or the port is disabled.
  KbcClearQueues(k);
  k.aux_reporting = false;
  EXPECT_EQ(KbcQueueAuxMotion(k, 1, 0), 0);
  k.aux_reporting = true;
  k.aux_disabled = true;
  EXPECT_EQ(KbcQueueAuxMotion(k, 1, 0), 0);
}

// IRQ 12 follows the controller's rule: a packet that finds the queue empty requests it when
// command-byte bit 1 is set; a keyboard byte at the head keeps it back until that byte is read.
TEST_F(MouseInjection, HardwareMotionRaisesIrq12ByTheControllersRule) {
  KbcState& k = impl().kbc;
  devices::PIC8259& slave = impl().pic_slave;
  m.InjectHardwareMouseDelta(3, 0);
  EXPECT_EQ(k.output_count, 0) << "reporting off: no PS/2 packet";
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x40, 0x03, 0x00})) << "the serial road takes it";
  EXPECT_EQ(slave.irr, 0);

  AuxReporting();
  m.InjectHardwareMouseDelta(0, 0);
  EXPECT_EQ(SerialBytes(), (std::vector<uint8_t>{0x40, 0x00, 0x00})) << "a packet repeating the buttons";
  EXPECT_EQ(k.output_count, 3);
  EXPECT_EQ(slave.irr & 0x10, 0) << "command byte 45h: auxiliary interrupt off";
  EXPECT_EQ(mouse().x, 320) << "the INT 33h pointer does not move";
  Ps2Bytes();

  k.command_byte |= 0x02;
  KbcQueueByte(k, 0x1E, KbcState::Keyboard);
  impl().pic_master.irr = 0;
  m.InjectHardwareMouseDelta(1, 0);
  EXPECT_EQ(slave.irr & 0x10, 0) << "a keyboard byte is at the head: its IRQ 1 handler must not read a mouse byte";
  EXPECT_EQ(impl().bus.ReadPort8(0x60), 0x1E);
  EXPECT_NE(slave.irr & 0x10, 0) << "now the packet asks for IRQ 12";
  Ps2Bytes();
  slave.irr = 0;
  m.InjectHardwareMouseDelta(1, 0);
  EXPECT_NE(slave.irr & 0x10, 0);
}

// End to end on the bare machine: a guest IRQ 12 handler, one byte per interrupt as on the
// 8042, receives the three bytes of the packet the host's hardware motion sends.
TEST_F(MouseInjection, GuestIrq12HandlerReadsTheWholePacket) {
  // Slave and master unmasked for IRQ 12 (slave line 4, cascade 2); vector 74h -> 0000:3000.
  m.WriteMemory(0x74 * 4, {0x00, 0x30, 0x00, 0x00});
  const std::vector<uint8_t> handler = {
      0xE4, 0x60, 0xAA,  // in al, 60h; stosb
      0xB0, 0x20, 0xE6, 0xA0, 0xE6, 0x20,  // mov al, 20h; out A0h, al; out 20h, al
      0xCF,                                // iret
  };
  m.WriteMemory(0x3000, handler);
  impl().pic_master.imr = 0xFB;
  impl().pic_slave.imr = 0xEF;
  AuxReporting();
  impl().kbc.command_byte |= 0x02;
  m.SetRegister(11, 0);
  m.SetRegister(9, 0x4000);
  m.SetRegister(12, 0);
  m.SetRegister(6, 0x8000);
  m.WriteMemory(0x1000, {0xFB, 0xEB, 0xFE});  // sti; jmp $
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x1000);
  m.RunTicks(5);
  m.InjectHardwareMouseDelta(-4, 2);
  m.RunTicks(100);
  EXPECT_EQ(m.GetRegister(9), 0x4003);
  EXPECT_EQ(m.ReadMemory(0x4000), 0x38);
  EXPECT_EQ(m.ReadMemory(0x4001), 0xFC);
  EXPECT_EQ(m.ReadMemory(0x4002), 0xFE);
}

}  // namespace
}  // namespace pellorn::machine

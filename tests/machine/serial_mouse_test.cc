// The two 8250 serial ports and the serial mouse: registers, the 64-byte receive FIFO and its
// interrupt, the modem lines, the mouse's identification and packets, the settings from the
// environment and the BIOS data-area words; and a guest that reads COM1 itself.
#include <cstdlib>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

class SerialPorts : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  void TearDown() override {
    for (const char* v : {"PELLORN_DISABLE_SERIAL_PORTS", "PELLORN_DISABLE_SERIAL_MOUSE", "PELLORN_SERIAL_MOUSE_PORT",
                          "PELLORN_BDA_EQUIPMENT"})
      unsetenv(v);
  }
  uint8_t In(uint16_t port) { return ImplOf(m)->bus.ReadPort8(port); }
  void Out(uint16_t port, uint8_t v) { ImplOf(m)->bus.WritePort8(port, v); }
  std::vector<uint8_t> Drain(uint16_t base) {
    std::vector<uint8_t> bytes;
    while ((In(base + 5) & 1) != 0) bytes.push_back(In(base));
    return bytes;
  }
  uint16_t Word(uint32_t a) const { return static_cast<uint16_t>(m.ReadMemory(a) | m.ReadMemory(a + 1) << 8); }
  bool Irq(int line) const { return (ImplOf(m)->pic_master.irr >> line) & 1; }

  ScratchDir dir;
  Machine m{16 << 20, 256 * 1024};
};

TEST_F(SerialPorts, MouseIdentifiesItselfWhenDtrAndRtsRise) {
  EXPECT_EQ(In(0x3FE), 0x33) << "CTS and DSR up, both changed since power-on";
  EXPECT_EQ(In(0x3FE), 0x30) << "a read clears the change bits";
  EXPECT_EQ(In(0x3FD), 0x60);
  EXPECT_EQ(In(0x3FA), 0x01);
  EXPECT_EQ(In(0x3F8), 0x00) << "an empty FIFO reads 0";

  Out(0x3FC, 0x03);
  EXPECT_EQ(In(0x3FD), 0x61);
  EXPECT_EQ(In(0x3FA), 0x01) << "no interrupt while IER is 0";
  EXPECT_FALSE(Irq(4));
  EXPECT_EQ(In(0x3F8), 'M');
  EXPECT_EQ(In(0x3FD), 0x60);
  EXPECT_TRUE(m.GetMouseDriverInfo().serial_mouse_ready);

  Out(0x3FC, 0x03);
  EXPECT_EQ(In(0x3FD) & 1, 0) << "DTR and RTS were already up: no second M";
  Out(0x3FC, 0x00);
  EXPECT_FALSE(m.GetMouseDriverInfo().serial_mouse_ready);
  Out(0x3F9, 0x01);  // received-data interrupt on
  Out(0x3FC, 0x0B);  // DTR, RTS, OUT2
  EXPECT_EQ(In(0x3FA), 0x04);
  EXPECT_TRUE(Irq(4));
  EXPECT_EQ(Drain(0x3F8), std::vector<uint8_t>{'M'});
  EXPECT_EQ(In(0x3FA), 0x01);
  EXPECT_EQ(Drain(0x2F8), std::vector<uint8_t>{}) << "COM2's mouse is not awake";
}

TEST_F(SerialPorts, RegistersDivisorScratchAndLoopback) {
  Out(0x2FB, 0x83);  // DLAB
  Out(0x2F8, 0x60);
  Out(0x2F9, 0x01);
  EXPECT_EQ(In(0x2F8), 0x60);
  EXPECT_EQ(In(0x2F9), 0x01);
  Out(0x2FB, 0x03);
  EXPECT_EQ(In(0x2F9), 0x00) << "IER, not the latch";
  Out(0x2F9, 0xFF);
  EXPECT_EQ(In(0x2F9), 0x0F);
  EXPECT_EQ(In(0x2FB), 0x03);
  Out(0x2FF, 0x5A);
  EXPECT_EQ(In(0x2FF), 0x5A);
  for (uint16_t ignored : {0x2FA, 0x2FD, 0x2FE}) Out(ignored, 0x00);
  EXPECT_EQ(In(0x2FD), 0x60);

  // Loopback: no M; bytes written come back; the lines follow the modem control bits.
  Out(0x2F9, 0x00);
  Out(0x2FC, 0x13);
  EXPECT_EQ(In(0x2FD) & 1, 0);
  EXPECT_EQ(In(0x2FE) & 0xF0, 0x30);
  Out(0x2FC, 0x1F);
  EXPECT_EQ(In(0x2FE) & 0xF0, 0xF0);
  Out(0x2F8, 0x42);
  Out(0x2F8, 0x43);
  EXPECT_EQ(Drain(0x2F8), (std::vector<uint8_t>{0x42, 0x43}));
  m.InjectMouseDelta(3, 3);
  EXPECT_EQ(Drain(0x2F8), std::vector<uint8_t>{}) << "in loopback the mouse is not ready";
}

TEST_F(SerialPorts, PacketBytes) {
  SerialMousePortState& p = ImplOf(m)->com1;
  p.mcr = 0x03;
  struct Case {
    const char* name;
    int32_t dx, dy;
    uint8_t buttons;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"left, 1, -1", 1, -1, 1, {0x6C, 0x01, 0x3F}},
      {"right, no motion", 0, 0, 2, {0x50, 0x00, 0x00}},
      {"middle is not sent", 0, 0, 4, {0x40, 0x00, 0x00}},
      {"-128, 127", -128, 127, 0, {0x46, 0x00, 0x3F}},
      {"dx 200: 127 then 73", 200, 0, 0, {0x41, 0x3F, 0x00, 0x41, 0x09, 0x00}},
      {"dx -300: -128, -128, -44", -300, 0, 0, {0x42, 0x00, 0x00, 0x42, 0x00, 0x00, 0x43, 0x14, 0x00}},
      {"dx 380, dy -50", 380, -50, 0, {0x4D, 0x3F, 0x0E, 0x41, 0x3F, 0x00, 0x41, 0x3E, 0x00}},
  };
  for (const Case& c : cases) {
    SerialMouseQueuePacket(p, c.dx, c.dy, c.buttons);
    EXPECT_EQ(Drain(0x3F8), c.bytes) << c.name;
  }
}

TEST_F(SerialPorts, FifoHoldsSixtyFourBytesAndNeverCutsAPacket) {
  SerialMousePortState& p = ImplOf(m)->com1;
  p.mcr = 0x13;  // loopback fills the FIFO
  for (int i = 0; i < 70; ++i) Out(0x3F8, static_cast<uint8_t>(i));
  EXPECT_EQ(p.rx_count, 64) << "bytes beyond 64 are lost";
  std::vector<uint8_t> bytes = Drain(0x3F8);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes[63], 63);

  p.mcr = 0x03;
  for (int i = 0; i < 20; ++i) SerialMouseQueuePacket(p, 1, 0, 0);
  EXPECT_EQ(p.rx_count, 60);
  for (int i = 0; i < 2; ++i) In(0x3F8);  // 58 left: two packets fit, then 64
  SerialMouseQueuePacket(p, 1, 0, 0);
  SerialMouseQueuePacket(p, 1, 0, 0);
  EXPECT_EQ(p.rx_count, 64);
  In(0x3F8);
  In(0x3F8);  // 62: a packet does not fit whole
  SerialMouseQueuePacket(p, 1, 0, 0);
  EXPECT_EQ(p.rx_count, 62);
  // A long motion stops when the FIFO is full; the packets it sent are whole.
  Drain(0x3F8);
  SerialMouseQueuePacket(p, 127 * 30, 0, 0);
  EXPECT_EQ(p.rx_count, 63);
  bytes = Drain(0x3F8);
  for (size_t i = 0; i < bytes.size(); i += 3) EXPECT_EQ(bytes[i] & 0x40, 0x40) << "a packet starts at " << i;

  // Each byte a mouse packet adds requests the interrupt again while IER bit 0 is set.
  Out(0x3F9, 0x01);
  ImplOf(m)->pic_master.irr = 0;
  SerialMouseQueuePacket(p, 0, 0, 0);
  EXPECT_TRUE(Irq(4));
  ImplOf(m)->pic_master.irr = 0;
  In(0x3F8);
  EXPECT_TRUE(Irq(4)) << "bytes still waiting ask again";
  In(0x3F8);
  ImplOf(m)->pic_master.irr = 0;
  In(0x3F8);
  EXPECT_FALSE(Irq(4));
  EXPECT_EQ(In(0x3FA), 0x01);
}

TEST_F(SerialPorts, SettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool com1_present, com1_mouse, com2_present, com2_mouse;
    uint16_t int33_cx;
    uint16_t ports_in_equipment;
  } cases[] = {
      {"defaults", {}, true, true, true, true, 0x0204, 2},
      {"mouse on COM2", {{"PELLORN_SERIAL_MOUSE_PORT", "2"}}, true, false, true, true, 0x0203, 2},
      {"mouse on COM1", {{"PELLORN_SERIAL_MOUSE_PORT", "1x"}}, true, true, true, false, 0x0204, 2},
      {"other port text", {{"PELLORN_SERIAL_MOUSE_PORT", "3"}}, true, true, true, true, 0x0204, 2},
      {"no mouse", {{"PELLORN_DISABLE_SERIAL_MOUSE", "1"}}, true, false, true, false, 0x00FF, 2},
      {"no ports", {{"PELLORN_DISABLE_SERIAL_PORTS", "yes"}}, false, false, false, false, 0x00FF, 0},
  };
  for (const Case& c : cases) {
    TearDown();
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    m.WriteMemory(0x0410, {0xFF, 0xFF});
    m.Reset();
    const Machine::Impl& i = *ImplOf(m);
    EXPECT_EQ(i.com1.present, c.com1_present) << c.name;
    EXPECT_EQ(i.com1.mouse_attached, c.com1_mouse) << c.name;
    EXPECT_EQ(i.com2.present, c.com2_present) << c.name;
    EXPECT_EQ(i.com2.mouse_attached, c.com2_mouse) << c.name;
    EXPECT_EQ(Word(0x0400), c.com1_present ? 0x3F8 : 0) << c.name;
    EXPECT_EQ(Word(0x0402), c.com2_present ? 0x2F8 : 0) << c.name;
    EXPECT_EQ(Word(0x0404) | Word(0x0406), 0) << c.name;
    EXPECT_EQ(Word(0x0410), 0xF1FF | c.ports_in_equipment << 9) << c.name;
    // What INT 33h AX=0024h reports.
    m.SetRegister(2, 0x0024);
    testing::RunSnippet(m, 0x1000, {0xCD, 0x33, 0xF4});
    EXPECT_EQ(m.GetRegister(4), c.int33_cx) << c.name;
    if (!c.com1_present) {
      bool all_ff = true;
      for (uint16_t port = 0; port < 8; ++port) all_ff &= In(0x3F8 + port) == 0xFF && In(0x2F8 + port) == 0xFF;
      EXPECT_TRUE(all_ff) << c.name;
      Out(0x3FF, 0x12);
      EXPECT_EQ(In(0x3FF), 0xFF) << c.name;
    }
  }
  TearDown();
  setenv("PELLORN_BDA_EQUIPMENT", "0x0021", 1);
  m.Reset();
  EXPECT_EQ(Word(0x0410), 0x0021) << "replaces the word even against the two ports";
}

// A guest reads COM1 itself: it raises DTR and RTS, then collects what the receive buffer
// brings, polling the line status, into 0000:2000.
TEST_F(SerialPorts, GuestReadingCom1SeesTheIdentificationThenThePackets) {
  const std::vector<uint8_t> code = {
      0xBA, 0xFC, 0x03,  // mov dx, 3FCh
      0xB0, 0x03,        // mov al, 03h (DTR, RTS)
      0xEE,              // out dx, al
      0xBF, 0x00, 0x20,  // mov di, 2000h
      // poll:
      0xBA, 0xFD, 0x03,  // mov dx, 3FDh
      0xEC,              // in al, dx
      0xA8, 0x01,        // test al, 1
      0x74, 0xF8,        // jz poll
      0xBA, 0xF8, 0x03,  // mov dx, 3F8h
      0xEC,              // in al, dx
      0xAA,              // stosb
      0x81, 0xFF, 0x07, 0x20,  // cmp di, 2007h
      0x75, 0xED,        // jne poll
      0xF4,              // hlt
  };
  m.SetRegister(11, 0x0000);
  m.WriteMemory(0x1000, code);
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x1000);
  ImplOf(m)->cpu.IF = 0;
  m.RunTicks(200);
  ASSERT_EQ(m.ReadMemory(0x2000), 'M');
  ASSERT_EQ(m.GetHalted(), 0) << "waiting for more";
  m.InjectMouseButtons(1);     // left down: 60h 00h 00h
  m.InjectMouseDelta(-2, 65);  // left held: 67h 3Eh 01h
  m.RunTicks(500);
  ASSERT_EQ(m.GetHalted(), 1);
  std::vector<uint8_t> seen;
  for (uint32_t a = 0x2000; a < 0x2007; ++a) seen.push_back(m.ReadMemory(a));
  EXPECT_EQ(seen, (std::vector<uint8_t>{'M', 0x60, 0x00, 0x00, 0x67, 0x3E, 0x01}));
  EXPECT_EQ(ImplOf(m)->com1.rx_count, 0);
}

}  // namespace
}  // namespace pellorn::machine

// The port map and memory windows that Reset installs, the system port handlers, the low-memory
// tables, and repeated resets.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using core::Bus;
using testing::ScratchDir;

// Resets a machine before each test, then drives its ports through the bus and compares what comes
// back with the state of the devices behind it. The bus tables are static, so the tests read them
// directly and rely on a single live machine having filled them. Device state is reached through
// the Impl, either to set up a condition without using a port or to see what a port write changed.
// The separate MachineReset tests build their own machines because they need other memory sizes.
class MachinePorts : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  uint8_t In(uint16_t port) { return bus().ReadPort8(port); }
  void Out(uint16_t port, uint8_t v) { bus().WritePort8(port, v); }
  Bus& bus() { return ImplOf(m)->bus; }
  Machine::Impl& impl() { return *ImplOf(m); }

  // Members are destroyed in reverse order, so the directory must come before the machine, which
  // saves its CMOS file there at the end.
  ScratchDir dir;
  // The video memory must not be zero here: without it Reset installs no memory windows.
  Machine m{16 << 20, 256 * 1024};
};

TEST_F(MachinePorts, PortMapAfterReset) {
  Machine::Impl& i = impl();
  struct Row {
    uint16_t port;
    bool read, write;
    void* ctx;
  };
  // The context shows which object serves a port. Plain latches have one byte per port, so 0Fh
  // must point at dma1[15] and DFh at d8_df[7], counted from D8h.
  const Row rows[] = {
      {0x20, true, true, &i.pic_master}, {0x21, true, true, &i.pic_master}, {0xA0, true, true, &i.pic_slave},
      {0xA1, true, true, &i.pic_slave},  {0x40, true, true, &i.pit},        {0x42, true, true, &i.pit},
      {0x43, false, true, &i.pit},       {0x00, true, true, &i.latches.dma1[0]},
      {0x0F, true, true, &i.latches.dma1[15]}, {0xC0, true, true, &i.latches.dma2[0]},
      {0x40F, true, true, &i.latches.p400[15]}, {0x92, true, true, &i.port92},
      {0x80, true, true, &i.latches.post_code}, {0x61, true, true, &i.port61},
      {0x60, true, true, &i.kbc},        {0x64, true, true, &i.kbc},        {0x3F8, true, true, &i.com1},
      {0x2FF, true, true, &i.com2},      {0x3F0, true, true, &i.latches.fdc[0]}, {0xD4, true, true, &i.latches.d4},
      {0xD6, true, true, &i.latches.d6}, {0xDF, true, true, &i.latches.d8_df[7]}, {0x70, true, true, &i},
      {0x71, true, true, &i},            {0x3C0, true, true, &i.vga},       {0x3DA, true, true, &i.vga},
      {0x3BA, true, true, &i.vga},       {0xE9, false, true, &i.vga},       {0xB2, false, true, &i.bios_ctx},
      {0xB3, false, true, &i.bios_ctx},  {0x238, true, true, &i.latches.probe238[0]},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Bus::pio_read_handlers_[r.port] != nullptr, r.read) << std::hex << r.port;
    EXPECT_EQ(Bus::pio_write_handlers_[r.port] != nullptr, r.write) << std::hex << r.port;
    EXPECT_EQ(Bus::pio_ctx_[r.port], r.ctx) << std::hex << r.port;
  }
  for (uint16_t unclaimed : {0x01F0, 0x0378, 0x00E0, 0x0044, 0x03C3}) {
    EXPECT_EQ(Bus::pio_read_handlers_[unclaimed], nullptr) << std::hex << unclaimed;
    EXPECT_EQ(In(unclaimed), 0xFF);
  }
  // These ports have a context and a write handler but no read handler, and they read like
  // unclaimed ones.
  for (uint16_t ff : {0x43, 0xE9, 0xB2, 0xB3}) EXPECT_EQ(In(ff), 0xFF) << std::hex << ff;
  EXPECT_EQ(Bus::mmio_region_count_, 3u);
  EXPECT_EQ(Bus::mmio_regions_[0].start, 0xA0000u);
  // Window 1 starts at B8000h and window 2 ends just below it, so with 256 KiB of video memory
  // each text window has its full 32 KiB.
  EXPECT_EQ(Bus::mmio_regions_[1].end, 0xBFFFFu);
  EXPECT_EQ(Bus::mmio_regions_[2].end, 0xB7FFFu);
  EXPECT_EQ(i.cpu.interrupt_hook_, &BiosInterruptHook);
  EXPECT_EQ(i.cpu.interrupt_hook_ctx_, &i.bios_ctx);
  EXPECT_EQ(i.cpu.shutdown_hook_ctx_, &i.shutdown_ctx);
  EXPECT_EQ(i.bios_ctx.impl, &i);
  EXPECT_EQ(i.bios_ctx.int10.num_calls, &i.int10_trace.num_calls);
}

TEST_F(MachinePorts, StateAfterReset) {
  EXPECT_EQ(m.GetRegister(0), 0xF000);
  EXPECT_EQ(m.GetRegister(1), 0xFFF0);
  EXPECT_FALSE(m.GetA20Enabled());
  EXPECT_EQ(m.GetPicMask(), 0xFF);
  EXPECT_EQ(m.GetSlavePicMask(), 0xFF);
  // IRQ 8-15 map to vectors 70h-77h.
  EXPECT_EQ(impl().pic_slave.vector_base, 0x70);
  EXPECT_EQ(m.GetPitReload(), 100u);
  EXPECT_EQ(impl().pit.pic, &impl().pic_master);
  // Diskette table and INT 1Eh, fixed-disk vectors, EBDA fields, tick count.
  const uint8_t diskette[11] = {0xDF, 0x02, 0x25, 0x02, 0x09, 0x2A, 0xFF, 0x50, 0xF6, 0x00, 0x00};
  for (int k = 0; k < 11; ++k) EXPECT_EQ(m.ReadMemory(0x800 + k), diskette[k]);
  // Vector n is at address 4 * n, so INT 1Eh is at 78h; its offset 0800h points at the table just
  // checked. INT 41h is at 104h and INT 46h at 118h.
  EXPECT_EQ(m.ReadMemory(0x78), 0x00);
  EXPECT_EQ(m.ReadMemory(0x79), 0x08);
  EXPECT_EQ(m.ReadMemory(0x104), 0x20);
  EXPECT_EQ(m.ReadMemory(0x118), 0x30);
  EXPECT_EQ(m.ReadMemory(0x119), 0x08);
  // The word at 40Eh is segment 9FC0h, which is address 9FC00h. That is 639 KiB, hence 7Fh as the
  // low byte of 027Fh at 413h.
  EXPECT_EQ(m.ReadMemory(0x40E), 0xC0);
  EXPECT_EQ(m.ReadMemory(0x40F), 0x9F);
  EXPECT_EQ(m.ReadMemory(0x413), 0x7F);
  EXPECT_EQ(m.ReadMemory(0x9FC00), 0x01);
  EXPECT_EQ(m.ReadMemory(0x400), 0xF8);
  EXPECT_EQ(m.ReadMemory(0x401), 0x03);
  EXPECT_EQ(m.ReadMemory(0x475), 0);
  int glyph_bits = 0;
  // Each glyph takes 16 bytes, so 'A' (41h) starts at C1600h + 410h = C1A10h. Any set bit is
  // enough; the shape is not fixed here.
  for (int k = 0; k < 16; ++k) glyph_bits += m.ReadMemory(0xC1600 + 0x41 * 16 + k);
  EXPECT_NE(glyph_bits, 0) << "the 8x16 font is written";
}

TEST_F(MachinePorts, Port61RefreshAndSpeakerGate) {
  const uint8_t first = In(0x61);
  // Bit 4 is the refresh toggle, so either value of it is accepted.
  EXPECT_TRUE(first == 0x20 || first == 0x30) << int(first);
  Out(0x61, 0xFF);
  EXPECT_EQ(In(0x61) & 0xCF, 0xCF) << "bits 4 and 5 are never stored";
  Out(0x61, 0x03);
  EXPECT_TRUE(impl().pit.channels[2].gate);
  // The refresh bit holds for 16 steps, then flips.
  Out(0x61, 0x00);
  const uint8_t start = m.GetPort61() & 0x10;
  int flips = 0;
  uint8_t last = start;
  for (int step = 0; step < 64; ++step) {
    // One tick per call, so that no flip can hide between two reads. Any 64 steps in a row contain
    // four multiples of 16.
    m.RunTicks(1);
    const uint8_t now = In(0x61) & 0x10;
    if (now != last) ++flips;
    last = now;
  }
  EXPECT_EQ(flips, 4);
}

TEST_F(MachinePorts, Port92AndA20) {
  Out(0x92, 0x02);
  EXPECT_TRUE(m.GetA20Enabled());
  EXPECT_EQ(In(0x92), 0x02);
  // Changes the line without touching port 92h: the next read must follow the live A20 state, not
  // the last value written.
  impl().bus.SetA20(false);  // as the keyboard controller would
  EXPECT_EQ(In(0x92), 0x00);
  // Switches A20 on again so that Reset has something to undo.
  Out(0x92, 0x02);
  m.Reset();
  EXPECT_FALSE(m.GetA20Enabled()) << "Reset switches A20 off";
  EXPECT_EQ(In(0x92) & 0x02, 0);
}

TEST_F(MachinePorts, Port92FastResetRestartsTheCpu) {
  m.SetRegister(0, 0x1234);
  m.SetRegister(1, 0x5678);
  // A nonzero count tells the two resets apart, since a restart through the port must not clear
  // it.
  impl().cpu.state_.cycle_count = 1000;
  Out(0x92, 0x01);
  EXPECT_EQ(impl().cpu.state_.cycle_count, 1000u) << "a guest reset keeps the clock count";
  EXPECT_EQ(m.GetRegister(0), 0xF000);
  EXPECT_EQ(m.GetRegister(1), 0xFFF0);
  m.SetRegister(0, 0x1234);
  // Bit 0 is still set from the write above, and only a change from 0 to 1 restarts the CPU.
  Out(0x92, 0x01);  // no new edge
  EXPECT_EQ(m.GetRegister(0), 0x1234);
}

TEST_F(MachinePorts, CmosPortsAndLatches) {
  impl().cmos[0x0F] = 0x5A;
  // 8Fh is index 0Fh with the NMI bit, 80h, on top; the data port must use the index without that
  // bit.
  Out(0x70, 0x8F);
  EXPECT_EQ(In(0x71), 0x5A);
  EXPECT_EQ(In(0x70), 0x8F) << "the NMI bit reads back";
  Out(0x71, 0x33);
  EXPECT_EQ(impl().cmos[0x0F], 0x33);
  Out(0x05, 0x42);
  Out(0x3F2, 0x0C);
  Out(0x80, 0x99);
  EXPECT_EQ(m.GetPostPort80Value(), 0x99);
  Out(0x238, 0x11);
  EXPECT_EQ(In(0x238), 0xFF) << "probe ports float while the switch is off";
  m.Reset();
  EXPECT_EQ(In(0x05), 0x42) << "DMA latches survive Reset";
  EXPECT_EQ(In(0x3F2), 0x0C);
  EXPECT_EQ(m.GetPostPort80Value(), 0) << "the POST code is cleared";
  EXPECT_EQ(In(0x70), 0x8F) << "Reset keeps the CMOS index";
}

TEST_F(MachinePorts, DebugConsoleWritesToTheScreen) {
  // The carriage return moves back to column 0, so 'H' replaces 'h' and 'i' stays.
  for (char c : std::string("hi\rH")) Out(0xE9, static_cast<uint8_t>(c));
  EXPECT_EQ(testing::ScreenText(m).substr(0, 2), "Hi");
}

TEST(MachineReset, RepeatedResetsKeepOneSetOfWindows) {
  ScratchDir dir;
  Machine m(16 << 20, 0x4000);
  m.Reset();
  m.WriteMemory(0x046C, std::vector<uint8_t>{1, 2, 3, 4, 1});
  m.Reset();
  EXPECT_EQ(m.ReadMemory(0x046C), 0) << "the tick count is cleared";
  // With the two resets above this makes 27; if each one added its windows anew there would be 81
  // instead of 3.
  for (int i = 0; i < 25; ++i) m.Reset();
  EXPECT_EQ(Bus::mmio_region_count_, 3u);
  EXPECT_EQ(Bus::mmio_regions_[1].start, 0xB8000u);
  // 16 KiB of video memory shortens the window: B8000h + 4000h - 1 = BBFFFh.
  EXPECT_EQ(Bus::mmio_regions_[1].end, 0xBBFFFu);
  EXPECT_EQ(Bus::mmio_regions_[2].end, 0xB3FFFu);
  EXPECT_EQ(m.GetTick(), 0u);
  EXPECT_EQ(m.RunTicks(10), 10u);
}

TEST(MachineReset, NoVgaMemoryMeansPlainRam) {
  ScratchDir dir;
  Machine m(1 << 20, 0);
  m.Reset();
  EXPECT_EQ(Bus::mmio_region_count_, 0u);
  // Written through the bus, where a window would catch it, and read back from RAM to show that
  // none did.
  ImplOf(m)->bus.Write8(0xB8000, 0x5A);
  EXPECT_EQ(m.ReadMemory(0xB8000), 0x5A);
}

TEST(MachineReset, SmallRamSkipsWhatDoesNotFit) {
  ScratchDir dir;
  Machine m(0x600, 0);  // the data area exists, the diskette table does not
  m.Reset();
  EXPECT_EQ(m.ReadMemory(0x475), 0);
  EXPECT_EQ(m.ReadMemory(0x800), 0xFF);
  // 80h is the low byte of 0280h, which is 640; with an EBDA the value is one less.
  EXPECT_EQ(m.ReadMemory(0x413), 0x80) << "no room for an EBDA: 640 KiB";
}

}  // namespace
}  // namespace pellorn::machine

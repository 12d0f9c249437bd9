// INT 15h served on the host: configuration table, EBDA, block move, extended memory, A20 gate
// and the pointing-device interface, whose handler the ROM's IRQ 12 code calls with packets.
#include <cstdlib>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Fixture that calls the INT 15h host service directly on a machine with 16 MiB of RAM unless a
// subclass passes another size. No ROM is loaded, so results that depend on one, such as feature
// byte 64h, are those of a ROM-less machine.
class Int15 : public ::testing::Test {
 protected:
  explicit Int15(uint64_t ram = 16u << 20) : m(ram, 256 * 1024) { m.Reset(); }
  // Enters the hook without running any guest instruction. True means the host answered, even with
  // an error in CF and AH; false leaves the call to the ROM. Only AX, BX and CX are set, so a test
  // that needs ES, SI or DX sets them first.
  bool Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0) {
    cpu().AX = ax;
    cpu().BX = bx;
    cpu().CX = cx;
    return BiosInterruptHook(0x15, &cpu(), &ImplOf(m)->bios_ctx);
  }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  KbcState& kbc() { return ImplOf(m)->kbc; }
  // A block-move GDT at 0000:0500 (ES:SI) with the given bases and limits.
  void Gdt(uint32_t source, uint32_t dest, uint16_t source_limit = 0xFFFF, uint16_t dest_limit = 0xFFFF) {
    // Six descriptors of 8 bytes, with the source at 10h and the destination at 18h. Each holds
    // its limit in bytes 0-1 and a 24-bit base in bytes 2-4, low byte first: base 200000h is
    // stored as 00 00 20. The rest stays zero.
    std::vector<uint8_t> g(0x30, 0);
    g[0x10] = static_cast<uint8_t>(source_limit);
    g[0x11] = static_cast<uint8_t>(source_limit >> 8);
    for (int i = 0; i < 3; ++i) g[0x12 + i] = static_cast<uint8_t>(source >> 8 * i);
    g[0x18] = static_cast<uint8_t>(dest_limit);
    g[0x19] = static_cast<uint8_t>(dest_limit >> 8);
    for (int i = 0; i < 3; ++i) g[0x1A + i] = static_cast<uint8_t>(dest >> 8 * i);
    m.WriteMemory(0x500, g);
    cpu().ES = 0;
    // The cached base is set together with the selector, so that both agree that ES:SI is address
    // 500h.
    cpu().es_cache_ = {0, 0xFFFF, 0x93, 1};
    cpu().SI = 0x500;
  }
  // Declared before m, so it is constructed first and destroyed after the machine.
  ScratchDir dir;
  Machine m;
};

// The answer is the RAM above 1 MiB in KiB: 16 MiB gives 15 * 1024 = 15360 = 3C00h. With 1 MiB or
// less it has to stop at 0, since 640 - 1024 would wrap around in a 16-bit register.
TEST(Int15Memory, ExtendedMemorySizeFollowsTheRam) {
  const struct {
    uint64_t ram;
    uint16_t kib;
  } cases[] = {{16u << 20, 0x3C00}, {2u << 20, 0x0400}, {1u << 20, 0}, {640u << 10, 0}};
  for (const auto& c : cases) {
    ScratchDir dir;
    Machine m(c.ram, 256 * 1024);
    m.Reset();
    core::CPU286& cpu = ImplOf(m)->cpu;
    cpu.AX = 0x8800;
    // CF starts out set, so the zero expected below proves that the call clears it.
    cpu.CF = 1;
    ASSERT_TRUE(BiosInterruptHook(0x15, &cpu, &ImplOf(m)->bios_ctx));
    EXPECT_EQ(cpu.AX, c.kib) << c.ram;
    EXPECT_EQ(cpu.CF, 0);
  }
}

TEST(Int15Memory, ConfigurationTableAndEbdaWithoutRoomForOne) {
  ScratchDir dir;
  {
  Machine m(1u << 20, 256 * 1024);
  m.Reset();
  core::CPU286& cpu = ImplOf(m)->cpu;
  // AL and ES start with values that the answer must respectively keep and replace.
  cpu.AX = 0xC0AA;
  cpu.ES = 0x1234;
  ASSERT_TRUE(BiosInterruptHook(0x15, &cpu, &ImplOf(m)->bios_ctx));
  EXPECT_EQ(cpu.AX, 0x00AA) << "AH = 0, AL kept";
  EXPECT_EQ(cpu.CF, 0);
  EXPECT_EQ(cpu.ES, 0);
  EXPECT_EQ(cpu.es_cache_.base, 0u);
  EXPECT_EQ(cpu.BX, 0x0840);
  // The first word, 0008h, is the count of bytes after it. The model byte FCh sits at 842h and
  // feature byte 1 at 845h, the addresses the later tests read.
  const uint8_t expected[10] = {0x08, 0x00, 0xFC, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.ReadMemory(0x840 + i), expected[i]) << i;
  }
  Machine small(512u << 10, 256 * 1024);
  small.Reset();
  core::CPU286& c2 = ImplOf(small)->cpu;
  c2.AX = 0xC100;
  ASSERT_TRUE(BiosInterruptHook(0x15, &c2, &ImplOf(small)->bios_ctx));
  EXPECT_EQ(c2.AX >> 8, 0x86) << "no room for an EBDA";
  EXPECT_EQ(c2.CF, 1);
}

// Feature byte 1 tells what the machine has: a second 8259 and the real-time clock always, the
// keyboard intercept with the library's own ROM (whose INT 9 calls AH=4Fh), the EBDA when there
// is one; PELLORN_INT15_C0_FEATURE1 still has the last word.
TEST(Int15Features, FeatureByteOneFromWhatTheMachineHas) {
  // The expected values differ by single bits: 74h against 70h shows the EBDA as 04h, and 74h
  // against 64h shows the keyboard intercept as 10h. The remaining 60h is in every unconfigured
  // case. A configured 18h replaces the computed byte and is not merged into it.
  struct Case {
    const char* name;
    bool own_rom;
    bool patched_rom;  // the own ROM with one byte changed: not known to call AH=4Fh
    const char* disable_ebda;
    const char* feature1;
    uint8_t expected;
  };
  const Case cases[] = {
      {"own ROM", true, false, nullptr, nullptr, 0x74},
      {"own ROM without EBDA", true, false, "1", nullptr, 0x70},
      {"another ROM", true, true, nullptr, nullptr, 0x64},
      {"no ROM", false, false, nullptr, nullptr, 0x64},
      {"configured", true, false, nullptr, "0x18", 0x18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Machine m(16u << 20, 256 * 1024);
    if (c.own_rom) {
      std::vector<uint8_t> rom = testing::BuiltinRom();
      if (c.patched_rom) rom[0] ^= 0xFF;
      ASSERT_TRUE(m.LoadBIOS(rom));
    }
    // This variable exists only during Reset, while the feature byte is set after Reset and exists
    // only during the call. The test therefore also fixes when each setting is read. Both are
    // removed so that they do not leak into the next case.
    if (c.disable_ebda != nullptr) setenv("PELLORN_DISABLE_INT15_EBDA", c.disable_ebda, 1);
    m.Reset();
    unsetenv("PELLORN_DISABLE_INT15_EBDA");
    if (c.feature1 != nullptr) setenv("PELLORN_INT15_C0_FEATURE1", c.feature1, 1);
    core::CPU286& cpu = ImplOf(m)->cpu;
    cpu.AX = 0xC000;
    ASSERT_TRUE(BiosInterruptHook(0x15, &cpu, &ImplOf(m)->bios_ctx));
    unsetenv("PELLORN_INT15_C0_FEATURE1");
    EXPECT_EQ(m.ReadMemory(0x845), c.expected);
  }
}

TEST_F(Int15, EbdaSegmentAndModelSettings) {
  ASSERT_TRUE(Call(0xC100));
  // 9FC0h * 16 = 9FC00h, the last KiB below 640 KiB. The same segment must be in the data area at
  // 40Eh.
  EXPECT_EQ(cpu().ES, 0x9FC0);
  EXPECT_EQ(cpu().es_cache_.base, 0x9FC00u);
  EXPECT_EQ(cpu().BX, 0);
  EXPECT_EQ(m.ReadMemory(0x40E) | m.ReadMemory(0x40F) << 8, 0x9FC0);
  EXPECT_TRUE(Call(0xC200) && cpu().CF == 1 && (cpu().AX >> 8) == 0x86) << "pointing device off with model FCh";

  // The model is taken over at Reset, so the variable can go before the calls that depend on it.
  setenv("PELLORN_INT15_C0_MODEL", "0xF8", 1);
  m.Reset();
  unsetenv("PELLORN_INT15_C0_MODEL");
  ASSERT_TRUE(Call(0xC000));
  EXPECT_EQ(m.ReadMemory(0x842), 0xF8);
  EXPECT_EQ(m.ReadMemory(0x845), 0x64) << "feature byte 1: the model byte does not change it";
  EXPECT_TRUE(Call(0xC204) && cpu().CF == 0) << "the pointing device is answered";
}

TEST_F(Int15, ProtectedModeDeclinesOnlyTheRealModeTables) {
  // Sets the protection enable bit directly. C0h and C1h hand back a real-mode segment in ES,
  // which would be no valid selector here; 88h returns a plain number and is still served.
  cpu().msw_ |= 1;
  EXPECT_FALSE(Call(0xC000));
  EXPECT_FALSE(Call(0xC100));
  EXPECT_TRUE(Call(0x8800));
  EXPECT_EQ(cpu().AX, 0x3C00);
  cpu().msw_ &= ~1;
  EXPECT_FALSE(Call(0x4F00)) << "the ROM serves the rest";
  EXPECT_FALSE(Call(0x8600));
}

// CX counts words, so 8000h is exactly 64 KiB. A limit is the last valid offset: 80h words are
// 100h bytes, which fit limit FFh but not FEh. FFFF00h plus 200h bytes runs past 24 bits and would
// continue at address 0.
TEST_F(Int15, BlockMoveLimitsAndEdges) {
  const struct {
    const char* what;
    uint32_t source, dest;
    uint16_t source_limit, dest_limit, words;
    bool ok;
    uint32_t copied;  // bytes that must have arrived
  } cases[] = {
      {"64 KiB with full limits", 0x200000, 0x300000, 0xFFFF, 0xFFFF, 0x8000, true, 0x10000},
      {"one word too many", 0x200000, 0x300000, 0xFFFF, 0xFFFF, 0x8001, false, 0},
      {"source limit too small", 0x200000, 0x300000, 0x00FE, 0xFFFF, 0x0080, false, 0},
      {"destination limit too small", 0x200000, 0x300000, 0xFFFF, 0x00FE, 0x0080, false, 0},
      {"limit exactly enough", 0x200000, 0x300000, 0x00FF, 0x00FF, 0x0080, true, 0x100},
      {"nothing to move", 0x200000, 0x300000, 0xFFFF, 0xFFFF, 0, true, 0},
      {"destination past 16 MiB would wrap", 0x200000, 0xFFFF00, 0xFFFF, 0xFFFF, 0x0100, false, 0},
      {"source past 16 MiB would wrap", 0xFFFF00, 0x300000, 0xFFFF, 0xFFFF, 0x0100, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pattern(0x10000);
    // The pattern is 1 at offset 0 and at every multiple of 256, while the destination is cleared
    // to 0. The count of matching bytes below therefore stops exactly at 0 or 100h when nothing
    // more was copied.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    m.WriteMemory(0x200000, pattern);
    m.WriteMemory(0x300000, std::vector<uint8_t>(0x10000, 0));
    m.WriteMemory(0x0000, std::vector<uint8_t>(4, 0x5A));  // the vector table's first bytes
    Gdt(c.source, c.dest, c.source_limit, c.dest_limit);
    ASSERT_TRUE(Call(0x8700, 0, c.words)) << c.what;
    EXPECT_EQ(cpu().AX, c.ok ? 0x0000 : 0x0080) << c.what;
    EXPECT_EQ(cpu().CF, c.ok ? 0 : 1) << c.what;
    // Measures the matching run from the start of the destination, which catches a move that is
    // too long as well as one that is too short.
    uint32_t arrived = 0;
    while (arrived < 0x10000 && m.ReadMemory(0x300000 + arrived) == pattern[arrived]) ++arrived;
    EXPECT_EQ(arrived, c.copied) << c.what;
    EXPECT_EQ(m.ReadMemory(0), 0x5A) << c.what << ": the vector table is never written";
  }
}

TEST_F(Int15, BlockMoveRestoresA20AndReachesDisplayMemory) {
  for (const bool a20 : {false, true}) {
    // The bus gate and bit 1 of the controller's output port describe the same state, so they are
    // set as a pair and both checked afterwards. With the gate closed, the move has to open it to
    // reach 100000h, then close it again.
    ImplOf(m)->bus.SetA20(a20);
    kbc().output_port = a20 ? 0x03 : 0x01;
    m.WriteMemory(0x100000, std::vector<uint8_t>{'H', 0x1F, 'i', 0x1F});
    Gdt(0x100000, 0x0B8000);  // above 1 MiB into the text screen's window
    ASSERT_TRUE(Call(0x8700, 0, 2));
    EXPECT_EQ(cpu().CF, 0);
    EXPECT_EQ(m.GetA20Enabled(), a20) << "A20 as it was";
    EXPECT_EQ((kbc().output_port & 0x02) != 0, a20);
    EXPECT_EQ(testing::ScreenText(m).substr(0, 2), "Hi") << "the copy went through the display window";
  }
}

TEST(Int15Memory, BlockMoveFromBeyondTheRamGivesFFh) {
  ScratchDir dir;
  Machine m(2u << 20, 256 * 1024);
  m.Reset();
  core::CPU286& cpu = ImplOf(m)->cpu;
  std::vector<uint8_t> g(0x30, 0);
  g[0x10] = g[0x11] = g[0x18] = g[0x19] = 0xFF;
  // Byte 14h is the top byte of the source base, giving 3 MiB on a machine with 2 MiB. The move
  // still succeeds and delivers FFh for each byte read there.
  g[0x14] = 0x30;  // source 300000h: not installed
  g[0x1C] = 0x10;  // destination 100000h
  m.WriteMemory(0x500, g);
  cpu.ES = 0;
  cpu.es_cache_ = {0, 0xFFFF, 0x93, 1};
  cpu.SI = 0x500;
  cpu.AX = 0x8700;
  cpu.CX = 4;
  ASSERT_TRUE(BiosInterruptHook(0x15, &cpu, &ImplOf(m)->bios_ctx));
  EXPECT_EQ(cpu.CF, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.ReadMemory(0x100000 + i), 0xFF) << i;
}

// The cases run in order on one machine: 2402h reports in AL the state the previous call left, so
// reordering them changes the expected values. Unknown subfunctions return 86h in AH, keep AL and
// leave the gate alone.
TEST_F(Int15, A20GateFunctions) {
  const struct {
    uint16_t ax;
    bool a20_after;
    uint16_t ax_after;
    uint8_t cf;
  } cases[] = {
      {0x2401, true, 0x0001, 0}, {0x2402, true, 0x0001, 0}, {0x2400, false, 0x0000, 0},
      {0x2402, false, 0x0000, 0}, {0x2404, false, 0x8604, 1}, {0x24FF, false, 0x86FF, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.ax)) << std::hex << c.ax;
    EXPECT_EQ(m.GetA20Enabled(), c.a20_after) << std::hex << c.ax;
    EXPECT_EQ((kbc().output_port & 0x02) != 0, c.a20_after) << std::hex << c.ax;
    EXPECT_EQ(cpu().AX, c.ax_after) << std::hex << c.ax;
    EXPECT_EQ(cpu().CF, c.cf) << std::hex << c.ax;
  }
  ASSERT_TRUE(Call(0x2403));
  EXPECT_EQ(cpu().BX, 0x0003) << "keyboard controller and port 92h";
}

class Int15PointingDevice : public Int15 {
 protected:
  // The base constructor has already reset the machine with the default model; this second reset
  // brings in the new one.
  void SetUp() override { ResetAsPs2(); }
  void ResetAsPs2() {  // a model other than the AT's FCh offers the pointing device
    setenv("PELLORN_INT15_C0_MODEL", "0xF8", 1);
    m.Reset();
    unsetenv("PELLORN_INT15_C0_MODEL");
  }
  // Offsets count from the EBDA at 9FC00h, which holds for the fixture's RAM size.
  uint8_t EbdaByte(uint32_t offset) { return m.ReadMemory(0x9FC00 + offset); }
};

TEST_F(Int15PointingDevice, FunctionsAndTheirErrors) {
  // The parameter travels in BH, and the rows probe both sides of each range: rate code 06h passes
  // and 07h fails. 6400h is also refused, because BH takes a code and not the rate 100. Status 01h
  // marks an unknown function or C206h subcode, 02h a bad parameter.
  const struct {
    uint16_t ax, bx;
    uint8_t ah;  // status
  } cases[] = {
      {0xC200, 0x0200, 0x02}, {0xC200, 0x0100, 0x00}, {0xC200, 0x0000, 0x00}, {0xC201, 0x0000, 0x00},
      {0xC202, 0x0600, 0x00}, {0xC202, 0x0700, 0x02}, {0xC202, 0x6400, 0x02}, {0xC203, 0x0300, 0x00},
      {0xC203, 0x0400, 0x02}, {0xC204, 0x0000, 0x00}, {0xC205, 0x0000, 0x02}, {0xC205, 0x0300, 0x00},
      {0xC205, 0x0900, 0x02}, {0xC206, 0x0000, 0x00}, {0xC206, 0x0200, 0x00}, {0xC206, 0x0300, 0x01},
      {0xC208, 0xF400, 0x00}, {0xC209, 0x0000, 0x00}, {0xC20A, 0x0000, 0x01},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.ax, c.bx)) << std::hex << c.ax << " " << c.bx;
    EXPECT_EQ(cpu().AX >> 8, c.ah) << std::hex << c.ax << " " << c.bx;
    EXPECT_EQ(cpu().CF, c.ah != 0) << std::hex << c.ax << " " << c.bx;
  }
}

TEST_F(Int15PointingDevice, SettingsReachTheDevice) {
  // Rate codes 00h-06h are 10, 20, 40, 60, 80, 100 and 200 reports per second.
  const uint8_t rates[7] = {10, 20, 40, 60, 80, 100, 200};
  for (uint8_t code = 0; code < 7; ++code) {
    ASSERT_TRUE(Call(0xC202, static_cast<uint16_t>(code << 8)));
    EXPECT_EQ(kbc().aux_sample_rate, rates[code]) << int(code);
  }
  ASSERT_TRUE(Call(0xC203, 0x0100));
  ASSERT_TRUE(Call(0xC206, 0x0200));  // scaling 2:1
  kbc().aux_buttons = 0x01;           // left
  ASSERT_TRUE(Call(0xC200, 0x0100));  // enable
  // IRQ 12 is input 4 of the second interrupt controller, hence mask 10h.
  EXPECT_EQ(ImplOf(m)->pic_slave.imr & 0x10, 0) << "IRQ 12 unmasked";
  EXPECT_EQ(kbc().command_byte & 0x22, 0x02) << "aux clock on, aux IRQ on";
  // Filling DX shows that only DL is written: FFFFh becomes FFC8h, where C8h is 200, the last rate
  // set by the loop above.
  cpu().DX = 0xFFFF;
  ASSERT_TRUE(Call(0xC206, 0x0000));  // status
  EXPECT_EQ(cpu().BX & 0xFF, 0x20 | 0x10 | 0x04) << "reporting, 2:1, left button in bit 2";
  EXPECT_EQ(cpu().CX & 0xFF, 0x01) << "resolution code";
  EXPECT_EQ(cpu().DX, 0xFFC8) << "200 per second";
  ASSERT_TRUE(Call(0xC200, 0x0000));  // disable
  EXPECT_NE(ImplOf(m)->pic_slave.imr & 0x10, 0);
  kbc().aux_last_byte = 0x42;
  ASSERT_TRUE(Call(0xC209));
  EXPECT_EQ(cpu().BX >> 8, 0x42);
}

TEST_F(Int15PointingDevice, HandlerIsKeptInTheEbda) {
  cpu().ES = 0x1234;
  ASSERT_TRUE(Call(0xC207, 0x5678));
  EXPECT_EQ(cpu().CF, 0);
  EXPECT_EQ(EbdaByte(0x22) | EbdaByte(0x23) << 8, 0x5678);
  EXPECT_EQ(EbdaByte(0x24) | EbdaByte(0x25) << 8, 0x1234);
  // In byte 27h, bit 7 says a handler is installed and bit 6 that the device is enabled. They
  // change independently, so removing the handler below leaves 40h.
  EXPECT_EQ(EbdaByte(0x27) & 0xC0, 0x80) << "installed, not yet enabled";
  ASSERT_TRUE(Call(0xC200, 0x0100));
  EXPECT_EQ(EbdaByte(0x27) & 0xC0, 0xC0);
  cpu().ES = 0;
  ASSERT_TRUE(Call(0xC207, 0x0000));
  EXPECT_EQ(EbdaByte(0x27) & 0xC0, 0x40) << "0000:0000 removes it";
}

// The ROM's IRQ 12 code gathers packets and calls the handler the guest installed.
TEST_F(Int15PointingDevice, RomCallsTheHandlerWithEachPacket) {
  // The ROM has to be loaded before the reset, so that its POST runs and installs the interrupt
  // vectors.
  ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
  ResetAsPs2();
  m.RunTicks(3'000'000);  // POST, then the boot-failure loop (no disks)
  // Vector 74h lies at 1D0h, and byte 3 is the high byte of its segment.
  ASSERT_EQ(m.ReadMemory(0x74 * 4 + 3), 0xF0) << "IRQ 12 vector in the ROM";
  // Handler at 0000:0700: copies its four stack words to 0000:0610 onward and counts calls at
  // 0000:0608, through CS (DS is the BIOS's). Program at 0000:0680: install, enable, then wait
  // with STI; HLT.
  m.WriteMemory(0x700, std::vector<uint8_t>{
                           0x55, 0x89, 0xE5,                    // push bp; mov bp, sp
                           0x8B, 0x46, 0x06, 0x2E, 0xA3, 0x10, 0x06,  // mov ax,[bp+6] (Z); mov [cs:0610h],ax
                           0x8B, 0x46, 0x08, 0x2E, 0xA3, 0x12, 0x06,  // Y
                           0x8B, 0x46, 0x0A, 0x2E, 0xA3, 0x14, 0x06,  // X
                           0x8B, 0x46, 0x0C, 0x2E, 0xA3, 0x16, 0x06,  // status
                           0x2E, 0xFF, 0x06, 0x08, 0x06,              // inc word [cs:0608h]
                           0x5D, 0xCB,                          // pop bp; retf
                       });
  m.WriteMemory(0x680, std::vector<uint8_t>{
                           0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0,  // xor ax,ax; mov ds,ax; mov es,ax
                           0xBB, 0x00, 0x07, 0xB8, 0x07, 0xC2, 0xCD, 0x15,  // ES:BX = 0:0700; C207h
                           0xBB, 0x00, 0x01, 0xB8, 0x00, 0xC2, 0xCD, 0x15,  // BH = 1; C200h: enable
                           0xFB, 0xF4, 0xEB, 0xFD,                          // sti; hlt; jmp
                       });
  // The 16 bytes from 608h cover the call counter and the four result words up to 617h.
  m.WriteMemory(0x608, std::vector<uint8_t>(16, 0));
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x680);
  m.SetRegister(12, 0);
  m.SetRegister(6, 0x7000);
  cpu().halted_ = 0;  // the boot-failure loop waits in HLT
  m.RunTicks(2000);
  // The setup code takes 22 bytes, which puts STI at 696h, HLT at 697h and the jump back at 698h.
  // A CPU waiting in HLT already points at the instruction after it.
  ASSERT_EQ(m.GetRegister(1), 0x698) << "installed and enabled, waiting";
  KbcState& k = kbc();
  // A stray byte without the sync bit is skipped; then two packets.
  for (const uint8_t b : {0x00, 0x09, 0x05, 0xFB, 0x08, 0x01, 0x02}) {
    KbcQueueByte(k, b, KbcState::Aux);
    // Gives the ROM time to take the interrupt and fetch this byte before the next one is queued.
    m.RunTicks(3000);
  }
  // 00h lacks bit 3 and is dropped; 09 05 FB and 08 01 02 are the two packets. Each call
  // overwrites the result words, so those checked below belong to the second.
  EXPECT_EQ(m.ReadMemory(0x608), 2) << "one call per complete packet";
  const auto word = [&](uint32_t a) { return m.ReadMemory(a) | m.ReadMemory(a + 1) << 8; };
  EXPECT_EQ(word(0x616), 0x08) << "status of the last packet";
  EXPECT_EQ(word(0x614), 0x01) << "X";
  EXPECT_EQ(word(0x612), 0x02) << "Y";
  EXPECT_EQ(word(0x610), 0x00) << "Z";
}

}  // namespace
}  // namespace pellorn::machine

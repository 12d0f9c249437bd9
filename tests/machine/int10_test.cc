// The host-side video service on a VGA adapter behind a bus with its memory windows.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/vga_text.h"
#include "machine/machine_int10.h"
#include "machine/video_fonts.h"

namespace pellorn::machine {
namespace {

using core::PhysicalMemory;
using devices::VGAText;

uint8_t WindowRead(uint32_t address, void* ctx) { return static_cast<VGAText*>(ctx)->Read8(address); }
void WindowWrite(uint32_t address, uint8_t value, void* ctx) { static_cast<VGAText*>(ctx)->Write8(address, value); }

class Int10Test : public ::testing::Test {
 protected:
  PhysicalMemory memory{0x200000};
  core::Bus bus{memory};
  core::CPU286 cpu{&bus};
  VGAText vga{0xB8000, 0x40000, 0xB0000, 0xA0000};
  Int10CallRecord record{};
  Int10Context ctx{};

  void SetUp() override {
    bus.RegisterMMIO(0xA0000, 0xAFFFF, WindowRead, WindowWrite, &vga);
    bus.RegisterMMIO(0xB8000, 0xBFFFF, WindowRead, WindowWrite, &vga);
    vga.Reset();
    LinkInt10Context(ctx, &vga, &bus, &record);
    cpu.CS = 0x1234;
    cpu.IP = 0x0102;
  }

  bool Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    cpu.AX = ax;
    cpu.BX = bx;
    cpu.CX = cx;
    cpu.DX = dx;
    return Int10Hook(cpu, ctx);
  }
  uint16_t Word(uint32_t address) { return ReadBdaWord(bus, address); }
  uint8_t Byte(uint32_t address) { return bus.Read8(address); }
  uint8_t Plane(unsigned p, uint32_t offset) { return VGAText::vram_[p * VGAText::kPlaneBytes + offset]; }
  uint16_t Cell(uint32_t index) { return Word(0xB8000 + 2 * index); }
};

TEST_F(Int10Test, TextModeSetWritesDataAreaAndBlanksScreen) {
  for (uint8_t mode : {0x03, 0x07}) {
    SCOPED_TRACE(mode);
    std::memset(VGAText::vram_, 0x41, 4000);
    WriteBdaCursorPos(bus, 0, 5, 5);
    bus.Write8(0x0462, 3);
    ASSERT_TRUE(Call(mode));
    EXPECT_EQ(mode, Byte(0x0449));
    EXPECT_EQ(80, Word(0x044A));
    EXPECT_EQ(4000, Word(0x044C));
    EXPECT_EQ(0x0000, Word(0x0450));
    EXPECT_EQ(0, Byte(0x0462));
    EXPECT_EQ(0x03D4, Word(0x0463));
    EXPECT_EQ(24, Byte(0x0484));
    EXPECT_EQ(16, Byte(0x0485));
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(0x0720, Cell(i)) << "cell " << i;
    EXPECT_EQ(0, vga.GetCursorInfo().position);
  }
}

TEST_F(Int10Test, Mode06ClearsPlanesAndUsesEightLineCells) {
  std::memset(VGAText::vram_, 0x5A, 4 * VGAText::kPlaneBytes);
  ASSERT_TRUE(Call(0x0006));
  EXPECT_EQ(0x06, Byte(0x0449));
  EXPECT_EQ(4000, Word(0x044C));
  EXPECT_EQ(8, Byte(0x0485));
  EXPECT_EQ(0x07, vga.crtc[0x09]);
  EXPECT_EQ(0x01, vga.seq[0x02]);
  for (unsigned p = 0; p < 4; ++p) {
    for (uint32_t off = 0; off < 0x8000; off += 0x7FF) ASSERT_EQ(0, Plane(p, off)) << p << ":" << off;
    EXPECT_EQ(0, Plane(p, 0x7FFF));
  }
  EXPECT_EQ(0x23, vga.misc);
}

TEST_F(Int10Test, Mode12ProgramsPlanarGraphicsAndEgaDac) {
  std::memset(VGAText::vram_, 0x5A, 4 * VGAText::kPlaneBytes);
  ASSERT_TRUE(Call(0x0012));
  EXPECT_EQ(0x12, Byte(0x0449));
  EXPECT_EQ(80, Word(0x044A));
  EXPECT_EQ(99, Byte(0x0484));
  EXPECT_EQ(1, Byte(0x0485));
  EXPECT_EQ(480, vga.scan_lines);
  EXPECT_EQ(0x0F, vga.seq[0x02]);
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(0, Plane(p, 0xFFFF));
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(i, vga.attr[i]);
  // DAC 8-15 repeat colours 0-7; the bright colours sit at 16-31 (EGA bit 4).
  VGAText reference{0xB8000, 0, 0xB0000, 0xA0000};  // no display memory of its own
  reference.Reset();
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(0, std::memcmp(vga.dac[8 + i], reference.dac[i], 3)) << i;
    EXPECT_EQ(0, std::memcmp(vga.dac[16 + i], reference.dac[8 + i], 3)) << i;
    EXPECT_EQ(0, std::memcmp(vga.dac[56 + i], reference.dac[8 + i], 3)) << i;
  }
}

TEST_F(Int10Test, DeclinedFunctionsLeaveTheAdapterAlone) {
  ASSERT_TRUE(Call(0x0003));
  uint8_t crtc_before[32];
  std::memcpy(crtc_before, vga.crtc, 32);
  for (uint16_t ax : {0x0083, 0x0013, 0x0004, 0x0600, 0x0700, 0x0A00, 0x0D00, 0x1300, 0x1900, 0x1B00, 0xFF00,
                      0x1004, 0x1100, 0x1A01}) {
    EXPECT_FALSE(Call(ax)) << std::hex << ax;
  }
  EXPECT_FALSE(Call(0x1200, 0x0020));  // AH=12h with another BL
  EXPECT_FALSE(Call(0x1203, 0x0030));  // BL=30h with AL=03h
  EXPECT_EQ(0, std::memcmp(crtc_before, vga.crtc, 32));
  EXPECT_EQ(0x03, Byte(0x0449));
}

TEST_F(Int10Test, CursorFunctions) {
  ASSERT_TRUE(Call(0x0003));
  // AH=01h: the adapter takes the shape, and the ROM still sees the call.
  EXPECT_FALSE(Call(0x0100, 0, 0x0607));
  EXPECT_EQ(0x06, vga.crtc[0x0A]);
  EXPECT_EQ(0x07, vga.crtc[0x0B]);

  // AH=02h for page 1: the one hardware cursor moves, page 1's data-area cursor is written.
  ASSERT_TRUE(Call(0x0200, 0x0100, 0, 0x0A14));
  EXPECT_EQ(10 * 80 + 20, vga.GetCursorInfo().position);
  EXPECT_EQ(0x14, Byte(0x0452));
  EXPECT_EQ(0x0A, Byte(0x0453));
  EXPECT_EQ(0x0000, Word(0x0450));

  // AH=03h reports the adapter's cursor whatever BH names.
  ASSERT_TRUE(Call(0x0300, 0x0500));
  EXPECT_EQ(0x0A14, cpu.DX);
  EXPECT_EQ(0x0607, cpu.CX);
  EXPECT_EQ(0x0300, cpu.AX);

  // AH=05h: page 1 starts at 2000 words; the cursor follows page 1's data-area cursor.
  ASSERT_TRUE(Call(0x0200, 0x0000, 0, 0x0000));
  ASSERT_TRUE(Call(0x0501));
  EXPECT_EQ(1, Byte(0x0462));
  EXPECT_EQ(0x07, vga.crtc[0x0C]);
  EXPECT_EQ(0xD0, vga.crtc[0x0D]);
  EXPECT_EQ(10 * 80 + 20, vga.GetCursorInfo().position);

  // AH=0Fh: columns, mode and the active page.
  ASSERT_TRUE(Call(0x0F00, 0x0022));
  EXPECT_EQ(0x5003, cpu.AX);
  EXPECT_EQ(0x0122, cpu.BX);
}

TEST_F(Int10Test, CharacterReadAndWriteAtPageCursor) {
  ASSERT_TRUE(Call(0x0003));
  ASSERT_TRUE(Call(0x0941, 0x001E, 3));  // 'A' on yellow-on-blue, three cells, page 0
  EXPECT_EQ(0x1E41, Word(0xB8000));
  EXPECT_EQ(0x1E41, Word(0xB8004));
  EXPECT_EQ(0x0720, Word(0xB8006));
  EXPECT_EQ(0, vga.GetCursorInfo().position);
  ASSERT_TRUE(Call(0x0800));
  EXPECT_EQ(0x1E41, cpu.AX);

  // Page 1 at row 1, column 2: 4000 bytes further, then (80 + 2) cells.
  WriteBdaCursorPos(bus, 1, 2, 1);
  ASSERT_TRUE(Call(0x0942, 0x0170, 1));
  EXPECT_EQ(0x7042, Word(0xB8000 + 4000 + 82 * 2));
  ASSERT_TRUE(Call(0x0800, 0x0100));
  EXPECT_EQ(0x7042, cpu.AX);
  ASSERT_TRUE(Call(0x0943, 0x0007, 0));  // CX = 0 writes nothing
  EXPECT_EQ(0x1E41, Word(0xB8000));
}

TEST_F(Int10Test, TextTeletypeKeepsAttributesAndScrollsInTheCursorCellsAttribute) {
  ASSERT_TRUE(Call(0x0003));
  ASSERT_TRUE(Call(0x0978, 0x001E, 3));  // "xxx" in yellow on blue at 0,0
  for (char ch : std::string("Hi\r\nA")) ASSERT_TRUE(Call(static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(ch))));
  EXPECT_EQ(0x1E48, Cell(0)) << "the teletype keeps the colour AH=09h gave the cell";
  EXPECT_EQ(0x1E69, Cell(1));
  EXPECT_EQ(0x1E78, Cell(2));
  EXPECT_EQ(0x0741, Cell(80));
  EXPECT_EQ(0x0101, Word(0x0450));  // row 1, column 1
  ASSERT_TRUE(Call(0x0E0A));
  EXPECT_EQ(0x0201, Word(0x0450)) << "a line feed keeps the column";
  EXPECT_EQ(161, vga.GetCursorInfo().position);

  // From the last row, a line feed scrolls everything up one row; the new row is blanks in
  // the attribute of the cursor's cell.
  ASSERT_TRUE(Call(0x0200, 0, 0, 0x1805));   // row 24, column 5
  ASSERT_TRUE(Call(0x095A, 0x004F, 1));      // 'Z' white on red there
  ASSERT_TRUE(Call(0x0E0A));
  EXPECT_EQ(0x0741, Cell(0));                // former row 1
  EXPECT_EQ(0x4F5A, Cell(23 * 80 + 5));      // former row 24
  for (uint32_t i = 24 * 80; i < 25 * 80; ++i) ASSERT_EQ(0x4F20, Cell(i)) << i;
  EXPECT_EQ(0x1805, Word(0x0450));
  // The mode byte is not consulted in text mode: BH/BL are ignored, the cell keeps its colour.
  ASSERT_TRUE(Call(0x0E21, 0x0F0F));
  EXPECT_EQ(0x4F21, Cell(24 * 80 + 5));
}

// Modes 00h-02h are themselves: 00h and 01h 40x25 (the CRTC's 40 columns, 2 KiB pages), 02h
// 80x25; AH=0Fh reports the mode and its width, and the teletype wraps at the 40th column.
TEST_F(Int10Test, TextModesZeroToTwoAreReportedAsThemselves) {
  struct Case {
    uint8_t mode;
    uint16_t columns, page_size;
  };
  const Case cases[] = {{0x00, 40, 0x0800}, {0x01, 40, 0x0800}, {0x02, 80, 4000}, {0x03, 80, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::memset(VGAText::vram_, 0x41, 4000);
    ASSERT_TRUE(Call(c.mode));
    EXPECT_EQ(c.mode, Byte(0x0449));
    EXPECT_EQ(c.columns, Word(0x044A));
    EXPECT_EQ(c.page_size, Word(0x044C));
    EXPECT_EQ(24, Byte(0x0484));
    EXPECT_EQ(c.columns, vga.text_cols);
    EXPECT_EQ(25, vga.text_rows);
    if (c.columns == 40) {
      EXPECT_EQ(0x27, vga.crtc[0x01]) << "horizontal display end: 40 columns";
    }
    for (uint32_t i = 0; i < c.columns * 25u; ++i) ASSERT_EQ(0x0720, Cell(i)) << "cell " << i;
    ASSERT_TRUE(Call(0x0F00));
    EXPECT_EQ((c.columns << 8) | c.mode, cpu.AX);
    EXPECT_EQ(0, cpu.BX >> 8);
    for (int i = 0; i < c.columns + 1; ++i) ASSERT_TRUE(Call(0x0E2E));
    EXPECT_EQ(0x0101, Word(0x0450)) << "the row ends at the last column";
    ASSERT_TRUE(Call(0x0200, 0, 0, 0x0203));  // row 2, column 3
    EXPECT_EQ(2 * c.columns + 3, vga.GetCursorInfo().position);
  }
  EXPECT_FALSE(Call(0x0081)) << "keep-memory requests still go to the ROM";
}

TEST_F(Int10Test, Mode06TeletypeDrawsErasesAndWraps) {
  ASSERT_TRUE(Call(0x0006));
  auto glyph_line = [&](uint32_t col, uint32_t row, uint32_t r) {
    const uint32_t line = 8 * row + r;
    return Plane(0, (line & 1) * 0x2000 + (line >> 1) * 80 + col);
  };
  ASSERT_TRUE(Call(0x0EC1, 0x0001));  // C1h draws the glyph of 41h
  for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(kInt10Font8x8['A' * 8 + r], glyph_line(0, 0, r)) << r;
  EXPECT_EQ(1, vga.GetCursorInfo().position);
  EXPECT_EQ(0x0001, Word(0x0450));

  ASSERT_TRUE(Call(0x0E08));          // back over it
  ASSERT_TRUE(Call(0x0E41, 0x0000));  // colour 0 erases the glyph's pixels
  for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(0, glyph_line(0, 0, r)) << r;

  // Line feed on the last row wraps to the top-left cell; nothing scrolls.
  ASSERT_TRUE(Call(0x0200, 0, 0, 0x1805));
  ASSERT_TRUE(Call(0x0E0A));
  EXPECT_EQ(0, vga.GetCursorInfo().position);
  ASSERT_TRUE(Call(0x0200, 0, 0, 0x0003));
  ASSERT_TRUE(Call(0x0E09));  // tab to the next multiple of 4
  EXPECT_EQ(4, vga.GetCursorInfo().position);
  ASSERT_TRUE(Call(0x0E0D));
  EXPECT_EQ(0, vga.GetCursorInfo().position);
  EXPECT_EQ(0x01, vga.seq[0x02]);  // the map mask is restored after drawing
}

TEST_F(Int10Test, Mode12TeletypeIsDeclined) {
  ASSERT_TRUE(Call(0x0012));
  EXPECT_FALSE(Call(0x0E41));
}

TEST_F(Int10Test, PaletteFunctions) {
  ASSERT_TRUE(Call(0x0003));
  vga.attr[0x10] = 0x0C;
  ASSERT_TRUE(Call(0x1003, 0x0000));  // blink off: bit 3 clears, the rest stays
  EXPECT_EQ(0x04, vga.attr[0x10]);
  ASSERT_TRUE(Call(0x1003, 0x0001));
  EXPECT_EQ(0x0C, vga.attr[0x10]);
  ASSERT_TRUE(Call(0x1000, 0x3F25));  // register 25h & 1Fh = 05h
  EXPECT_EQ(0x3F, vga.attr[0x05]);
  ASSERT_TRUE(Call(0x1001, 0x0900));
  EXPECT_EQ(0x09, vga.attr[0x11]);

  cpu.ES = 0x2000;
  cpu.es_cache_ = {0x20000, 0xFFFF, 0x93, 1};
  for (uint8_t i = 0; i < 17; ++i) bus.Write8(0x20010 + i, static_cast<uint8_t>(0x30 + i));
  ASSERT_TRUE(Call(0x1002, 0, 0, 0x0010));
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(0x30 + i, vga.attr[i]);
  EXPECT_EQ(0x40, vga.attr[0x11]);
}

TEST_F(Int10Test, CharacterGeneratorAndInformation) {
  ASSERT_TRUE(Call(0x0003));
  ASSERT_TRUE(Call(0x1130, 0x0000));
  EXPECT_EQ(16, cpu.CX);
  EXPECT_EQ(0xC000, cpu.ES);
  EXPECT_EQ(0xC0000u, cpu.es_cache_.base);
  EXPECT_EQ(1, cpu.es_cache_.valid);
  EXPECT_EQ(0x1600, cpu.BP);
  EXPECT_EQ(24, cpu.DX & 0xFF);
  ASSERT_TRUE(Call(0x1130, 0x0200));
  EXPECT_EQ(14, cpu.CX);
  EXPECT_EQ(0x0800, cpu.BP);

  ASSERT_TRUE(Call(0x1112));  // 8x8 cells: 50 rows
  EXPECT_EQ(8, Byte(0x0485));
  EXPECT_EQ(49, Byte(0x0484));
  ASSERT_TRUE(Call(0x1130, 0x0000));
  EXPECT_EQ(8, cpu.CX);
  EXPECT_EQ(0x0000, cpu.BP);
  ASSERT_TRUE(Call(0x1111));
  EXPECT_EQ(14, Byte(0x0485));
  EXPECT_EQ(27, Byte(0x0484));  // 400 / 14 = 28 rows
  ASSERT_TRUE(Call(0x1201, 0x0030));  // 350 lines: 25 rows of 14
  EXPECT_EQ(24, Byte(0x0484));
  ASSERT_TRUE(Call(0x1114));
  EXPECT_EQ(16, Byte(0x0485));
}

TEST_F(Int10Test, DisplayInformation) {
  ASSERT_TRUE(Call(0x1200, 0x0010));
  EXPECT_EQ(0x0003, cpu.BX);
  EXPECT_EQ(0x0000, cpu.CX);
  ASSERT_TRUE(Call(0x1A00));
  EXPECT_EQ(0x1A1A, cpu.AX);
  EXPECT_EQ(0x0008, cpu.BX) << "a colour VGA, no alternate display";
}

TEST_F(Int10Test, CallRecordKeepsTheFirstSixteenCalls) {
  for (uint16_t i = 0; i < 17; ++i) {
    cpu.IP = static_cast<uint16_t>(0x100 + i);
    Call(static_cast<uint16_t>(0x0400 + i));  // declined calls are recorded too
  }
  EXPECT_EQ(17u, record.num_calls);
  EXPECT_EQ(16, record.seq_count);
  EXPECT_EQ(0x04, record.last_ah);
  EXPECT_EQ(16, record.last_al);
  EXPECT_EQ(15, record.al_seq[15]);
  EXPECT_EQ(0x10F, record.ip_seq[15]);
  EXPECT_EQ(0x1234, record.cs_seq[0]);
  EXPECT_EQ(0x04, record.ah_seq[3]);
}

}  // namespace
}  // namespace pellorn::machine

// VGA ports: attribute flip-flop, input status retrace bits, DAC index wrap and
// 6-bit values, CRTC-derived text geometry, cursor, and the debug teletype.
#include "devices/vga_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellorn::devices {
namespace {

class VGATextTest : public ::testing::Test {
 protected:
  void SetUp() override { vga_.Reset(); }
  void Crtc(uint8_t index, uint8_t value, uint16_t port = 0x3D4) {
    vga_.WritePort(port, index);
    vga_.WritePort(static_cast<uint16_t>(port + 1), value);
  }
  uint16_t Cursor() const { return vga_.GetCursorInfo().position; }
  uint8_t Cell(uint32_t i, int part = 0) const { return VGAText::vram_[2 * i + part]; }

  VGAText vga_{0xB8000, 0x80000, 0xB0000, 0xA0000};
};

TEST_F(VGATextTest, ConstructionAndReset) {
  VGAText fresh(0xB8000, 0x100000, 0xB0000, 0xA0000);
  EXPECT_EQ(fresh.vram_size, 0x80000u);  // clamped to the block
  EXPECT_EQ(fresh.dac_mask, 0xFF);
  EXPECT_EQ(fresh.status_base, 0x08);
  EXPECT_EQ(fresh.attr[5], 0);  // palette only after Reset
  fresh.Reset();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh.attr[i], i);
  EXPECT_EQ(fresh.dac[6][0], 0x2A);
  EXPECT_EQ(fresh.dac[6][1], 0x15);
  EXPECT_EQ(fresh.dac[6][2], 0x00);
  EXPECT_EQ(fresh.dac[15][1], 0x3F);
  EXPECT_EQ(fresh.dac[16][0], 0);
  EXPECT_EQ(fresh.seq[2], 0x0F);
  EXPECT_EQ(fresh.gc[8], 0xFF);
  EXPECT_EQ(fresh.crtc[9], 0x0F);
  EXPECT_EQ(fresh.text_cols, 80);
  EXPECT_EQ(fresh.text_rows, 25);
  EXPECT_EQ(fresh.char_height, 16);
  EXPECT_EQ(fresh.scan_lines, 400);
}

TEST_F(VGATextTest, AttributeFlipFlop) {
  vga_.WritePort(0x3C0, 0x10);
  vga_.WritePort(0x3C0, 0x41);
  EXPECT_EQ(vga_.attr[0x10], 0x41);

  // A status read in between makes the second write an index write.
  vga_.WritePort(0x3C0, 0x11);
  vga_.ReadPort(0x3DA);
  vga_.WritePort(0x3C0, 0x12);
  vga_.WritePort(0x3C0, 0x77);
  EXPECT_EQ(vga_.attr[0x11], 0x00);
  EXPECT_EQ(vga_.attr[0x12], 0x77);

  vga_.WritePort(0x3C0, 0x30);  // bit 5 (palette source) is dropped from the index
  EXPECT_EQ(vga_.attr_index, 0x10);
  EXPECT_EQ(vga_.ReadPort(0x3C1), 0x41);
  vga_.WritePort(0x3C0, 0x99);
  EXPECT_EQ(vga_.attr[0x10], 0x99);
  EXPECT_EQ(vga_.ReadPort(0x3C0), 0);  // the index port reads 0
}

TEST_F(VGATextTest, InputStatusRetraceBits) {
  std::vector<int> reads;
  for (int i = 0; i < 8; ++i) reads.push_back(vga_.ReadPort(i % 2 ? 0x3BA : 0x3DA));
  EXPECT_EQ(reads, (std::vector<int>{0x01, 0x08, 0x09, 0x00, 0x01, 0x08, 0x09, 0x00}));
  vga_.status_base = 0xFF;  // bits 0 and 3 always come from the counter
  EXPECT_EQ(vga_.ReadPort(0x3DA), 0xF7);
  vga_.status_reads = 0xFFFFFFFF;  // the counter wraps
  EXPECT_EQ(vga_.ReadPort(0x3DA) & 0x09, 0x00);
}

TEST_F(VGATextTest, DacIndexWrapAndSixBitValues) {
  vga_.WritePort(0x3C8, 0xFF);
  vga_.WritePort(0x3C9, 0x7F);
  vga_.WritePort(0x3C9, 0x40);
  EXPECT_EQ(vga_.ReadPort(0x3C8), 0xFF);
  vga_.WritePort(0x3C9, 0x15);
  EXPECT_EQ(vga_.dac[255][0], 0x3F);
  EXPECT_EQ(vga_.dac[255][1], 0x00);
  EXPECT_EQ(vga_.dac[255][2], 0x15);
  EXPECT_EQ(vga_.ReadPort(0x3C8), 0x00);  // wrapped after blue
  vga_.WritePort(0x3C9, 0x01);            // entry 0 red
  EXPECT_EQ(vga_.dac[0][0], 0x01);

  // Reads advance the same way; a new index restarts at red.
  vga_.WritePort(0x3C7, 0xFF);
  EXPECT_EQ(vga_.ReadPort(0x3C7), 0xFF);  // the index, not a state code
  EXPECT_EQ(vga_.ReadPort(0x3C9), 0x3F);
  vga_.WritePort(0x3C7, 0xFF);
  std::vector<int> rgb;
  for (int i = 0; i < 4; ++i) rgb.push_back(vga_.ReadPort(0x3C9));
  EXPECT_EQ(rgb, (std::vector<int>{0x3F, 0x00, 0x15, 0x01}));
  EXPECT_EQ(vga_.dac_read_index, 0);
  vga_.dac_mask = 0x0F;  // the pixel mask does not act on reads
  vga_.WritePort(0x3C7, 0x0F);
  EXPECT_EQ(vga_.ReadPort(0x3C9), 0x3F);
}

TEST_F(VGATextTest, RegisterFilesAndOtherPorts) {
  vga_.WritePort(0x3C4, 0x0A);  // index masked to 0-7
  vga_.WritePort(0x3C5, 0x5A);
  EXPECT_EQ(vga_.seq[2], 0x5A);
  vga_.WritePort(0x3CE, 0x15);  // masked to 0-15
  vga_.WritePort(0x3CF, 0xA5);
  EXPECT_EQ(vga_.gc[5], 0xA5);
  EXPECT_EQ(vga_.ReadPort(0x3CF), 0xA5);
  vga_.WritePort(0x3C2, 0x67);
  EXPECT_EQ(vga_.ReadPort(0x3CC), 0x67);
  EXPECT_EQ(vga_.ReadPort(0x3C2), 0);
  vga_.WritePort(0x3D8, 0x29);
  vga_.WritePort(0x3D9, 0x30);
  EXPECT_EQ(vga_.cga_mode, 0x29);
  EXPECT_EQ(vga_.cga_color, 0x30);
  EXPECT_EQ(vga_.ReadPort(0x3D8), 0);
  // Mono and colour CRTC addresses reach one register file.
  Crtc(0x0B, 0x0E, 0x3B4);
  vga_.WritePort(0x3D4, 0x2B);  // index masked to 0-31
  EXPECT_EQ(vga_.ReadPort(0x3D5), 0x0E);
  vga_.WritePort(0x3C6, 0x3C);
  EXPECT_EQ(vga_.ReadPort(0x3C6), 0x3C);
  vga_.WritePort(0x3DA, 0xFF);  // read-only ports ignore writes
  EXPECT_EQ(vga_.ReadPort(0x3C3), 0);
}

TEST_F(VGATextTest, TextGeometryFollowsTheCrtc) {
  struct Write {
    uint8_t index, value;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    uint16_t cols, rows;
    uint8_t height;
    uint16_t lines;
  };
  const Case cases[] = {
      {"vde 144 with 8-line cells", {{0x09, 0x07}, {0x12, 0x8F}}, 80, 18, 8, 144},
      {"vde 144 double scanned", {{0x09, 0x87}, {0x12, 0x8F}}, 80, 36, 8, 288},
      {"vde 64 keeps the scan lines", {{0x12, 0x3F}}, 80, 25, 16, 400},
      {"vde 480 through overflow bit 8", {{0x07, 0x02}, {0x12, 0xDF}}, 80, 30, 16, 480},
      {"overflow bits 8 and 9", {{0x07, 0x42}, {0x12, 0xDF}}, 80, 62, 16, 992},
      {"double scan is capped at 1024 lines", {{0x07, 0x02}, {0x09, 0x87}, {0x12, 0xFF}}, 80, 100, 8, 1024},
      {"40 columns", {{0x01, 0x27}}, 40, 25, 16, 400},
      {"too few columns are ignored", {{0x01, 0x20}}, 80, 25, 16, 400},
      {"columns capped at 160", {{0x01, 0xFF}}, 160, 25, 16, 400},
      {"32-line cells", {{0x09, 0x1F}}, 80, 12, 32, 400},
      {"other registers leave the geometry", {{0x13, 0x28}, {0x00, 0x10}}, 80, 25, 16, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vga_.Reset();
    for (const Write& w : c.writes) Crtc(w.index, w.value);
    EXPECT_EQ(vga_.text_cols, c.cols);
    EXPECT_EQ(vga_.text_rows, c.rows);
    EXPECT_EQ(vga_.char_height, c.height);
    EXPECT_EQ(vga_.scan_lines, c.lines);
  }

  // The cursor stays on a shrunken screen.
  vga_.Reset();
  vga_.SetCursorPos(1999);
  Crtc(0x01, 0x27);
  EXPECT_EQ(Cursor(), 999);
  vga_.SetCursorPos(5000);
  EXPECT_EQ(Cursor(), 999);
}

TEST_F(VGATextTest, ExplicitGeometryClamps) {
  vga_.SetTextGeometry(0, 200, 0, 10);
  EXPECT_EQ(vga_.text_cols, 1);
  EXPECT_EQ(vga_.text_rows, 100);
  EXPECT_EQ(vga_.char_height, 1);
  EXPECT_EQ(vga_.scan_lines, 64);
  EXPECT_EQ(vga_.crtc[9], 0);

  vga_.SetTextGeometry(200, 50, 40, 2000);
  EXPECT_EQ(vga_.text_cols, 160);
  EXPECT_EQ(vga_.text_rows, 50);  // rows as given, not derived
  EXPECT_EQ(vga_.char_height, 32);
  EXPECT_EQ(vga_.scan_lines, 1024);
  EXPECT_EQ(vga_.crtc[9], 31);

  vga_.crtc[9] = 0x8F;  // SetCharHeight replaces the whole register, double scan included
  vga_.SetCharHeight(8);
  EXPECT_EQ(vga_.crtc[9], 0x07);
  EXPECT_EQ(vga_.text_rows, 100);  // 1024 / 8, capped
  vga_.SetScanLines(400);
  EXPECT_EQ(vga_.text_rows, 50);
  vga_.SetCharHeight(0);
  EXPECT_EQ(vga_.char_height, 1);
  vga_.SetScanLines(10);
  EXPECT_EQ(vga_.scan_lines, 64);
  EXPECT_EQ(vga_.text_rows, 64);
}

TEST_F(VGATextTest, CursorInfoAndStartAddress) {
  Crtc(0x0A, 0x2D);
  Crtc(0x0B, 0xEF);
  Crtc(0x0C, 0x07);
  Crtc(0x0D, 0xD0);
  vga_.SetCursorPos(0x0123);
  const VGAText::CursorInfo info = vga_.GetCursorInfo();
  EXPECT_FALSE(info.visible);
  EXPECT_EQ(info.position, 0x0123);
  EXPECT_EQ(info.start, 0x0D);
  EXPECT_EQ(info.end, 0x0F);
  EXPECT_EQ(vga_.GetStartAddress(), 0x07D0);
  EXPECT_EQ(vga_.GetActivePageOffset(), 0x07D0);
  Crtc(0x0A, 0x0D);
  EXPECT_TRUE(vga_.GetCursorInfo().visible);
}

// The PC BIOS teletype: characters keep their cell's attribute, a line feed keeps the column,
// and a scroll blanks the new row in the attribute of the cell the cursor lands on.
TEST_F(VGATextTest, DebugTeletype) {
  VGAText::vram_[1] = 0x1E;
  vga_.DebugWriteChar('A');
  EXPECT_EQ(Cell(0), 'A');
  EXPECT_EQ(Cell(0, 1), 0x1E) << "the attribute a program gave the cell stays";
  EXPECT_EQ(Cursor(), 1);

  struct Case {
    uint16_t from;
    uint8_t ch;
    uint16_t to;
  };
  const Case moves[] = {
      {0, 0x08, 0},     {5, 0x08, 4},    {5, 0x09, 8},   {8, 0x09, 12},  {85, 0x0A, 165},
      {85, 0x0D, 80},   {80, 0x0D, 80},  {7, 0x07, 7},   {1999, 0x09, 1920},
  };
  for (const Case& m : moves) {
    SCOPED_TRACE(::testing::Message() << m.from << " + " << int{m.ch});
    vga_.SetCursorPos(m.from);
    vga_.DebugWriteChar(m.ch);
    EXPECT_EQ(Cursor(), m.to);
  }

  // A line feed on the last row scrolls; the cursor stays in its column.
  vga_.Reset();
  for (uint32_t row = 0; row < 25; ++row) {
    VGAText::vram_[row * 160] = static_cast<uint8_t>('a' + row);
    VGAText::vram_[row * 160 + 1] = 0x1F;
  }
  VGAText::vram_[(24 * 80 + 3) * 2 + 1] = 0x4E;
  vga_.SetCursorPos(24 * 80 + 3);
  vga_.DebugWriteChar(0x0A);
  EXPECT_EQ(Cursor(), 24 * 80 + 3);
  EXPECT_EQ(Cell(0), 'b');
  EXPECT_EQ(Cell(23 * 80), 'y');
  EXPECT_EQ(Cell(23 * 80, 1), 0x1F);
  EXPECT_EQ(Cell(23 * 80 + 3, 1), 0x4E);
  for (uint32_t i = 24 * 80; i < 25 * 80; ++i) {
    ASSERT_EQ(Cell(i), 0x20);
    ASSERT_EQ(Cell(i, 1), 0x4E) << "blanks in the attribute of the cursor's cell";
  }
  // Printing into the last cell scrolls too, and the cursor goes to the last row's start.
  VGAText::vram_[1920 * 2 + 1] = 0x2A;
  VGAText::vram_[1999 * 2 + 1] = 0x5C;
  vga_.SetCursorPos(1999);
  vga_.DebugWriteChar('Z');
  EXPECT_EQ(Cursor(), 1920);
  EXPECT_EQ(Cell(1999 - 80), 'Z');
  EXPECT_EQ(Cell(1999 - 80, 1), 0x5C);
  EXPECT_EQ(Cell(1920), 0x20);
  EXPECT_EQ(Cell(1999, 1), 0x2A);

  // A 40-column screen scrolls by 40-cell rows.
  vga_.SetTextGeometry(40, 25, 16, 400);
  VGAText::vram_[40 * 2] = 'r';
  vga_.SetCursorPos(999);
  vga_.DebugWriteChar(0x0A);
  EXPECT_EQ(Cursor(), 999);
  EXPECT_EQ(Cell(0), 'r');
}

TEST_F(VGATextTest, DebugTeletypeWithTooLittleMemoryNeverWritesPastIt) {
  VGAText small(0xB8000, 100, 0xB0000, 0xA0000);
  small.Reset();
  VGAText::vram_[100] = 0xEE;  // first byte beyond the small memory
  small.SetCursorPos(49);      // bytes 98 and 99: the last cell that fits
  small.DebugWriteChar('x');
  EXPECT_EQ(VGAText::vram_[98], 'x');
  small.DebugWriteChar('y');  // bytes 100/101 do not exist: dropped
  EXPECT_EQ(VGAText::vram_[100], 0xEE);
  small.SetCursorPos(1999);
  small.DebugWriteChar(0x0A);  // too little memory to scroll: cursor only
  EXPECT_EQ(small.GetCursorInfo().position, 1999);
  EXPECT_EQ(VGAText::vram_[98], 'x');
  small.text_cols = 0;  // even a zeroed geometry must not crash the teletype
  small.text_rows = 0;
  small.DebugWriteChar(0x0A);
  small.DebugWriteChar('q');
}

TEST_F(VGATextTest, DebugClear) {
  VGAText::vram_[0x10000] = 1;
  VGAText::vram_[0x3FFFF] = 1;
  VGAText::vram_[0x40000] = 1;
  Crtc(0x0C, 0x12);
  vga_.SetCursorPos(300);
  vga_.DebugClear();
  EXPECT_EQ(Cell(0), 0x20);
  EXPECT_EQ(Cell(1999, 1), 0x07);
  EXPECT_EQ(Cell(2000), 0x00);
  EXPECT_EQ(Cursor(), 0);
  EXPECT_EQ(vga_.GetStartAddress(), 0);
  EXPECT_EQ(VGAText::vram_[0x10000], 0);
  EXPECT_EQ(VGAText::vram_[0x3FFFF], 0);
  EXPECT_EQ(VGAText::vram_[0x40000], 1);  // beyond planes 1-3
}

}  // namespace
}  // namespace pellorn::devices

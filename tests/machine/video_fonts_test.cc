// The font tables at C000:0000 and the data-area helpers of the video service.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bus.h"
#include "core/memory.h"
#include "devices/vga_text.h"
#include "machine/machine.h"
#include "machine/video_fonts.h"

namespace pellorn::machine {
namespace {

using core::PhysicalMemory;

// One glyph set as the tests see it: `glyphs` is the source array, `address` the physical place
// where the installed copy is expected. A glyph takes `height` bytes, one per scan line, so glyph
// n starts n * height bytes into either.
struct FontTable {
  const char* name;
  const uint8_t* glyphs;
  uint32_t height;
  uint32_t address;
};

const FontTable kTables[] = {
    {"8x8", kInt10Font8x8, 8, kInt10Font8x8Address},
    {"8x14", kInt10Font8x14, 14, kInt10Font8x14Address},
    {"8x16", kInt10Font8x16, 16, kInt10Font8x16Address},
};

// Scan line s of a glyph is byte code * height + s: 'A' (65) in the 8x14 table begins at byte 910.
// One non-zero byte is enough to count as ink.
bool GlyphBlank(const FontTable& t, unsigned code) {
  for (uint32_t s = 0; s < t.height; ++s) {
    if (t.glyphs[code * t.height + s] != 0) return false;
  }
  return true;
}

// A conversion that lost or shifted glyphs shows up here: every printable character has ink,
// the blanks are blank, and look-alike pairs stay apart.
TEST(VideoFontsTest, GlyphTablesLookLikeText) {
  for (const FontTable& t : kTables) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(GlyphBlank(t, 0x00));
    EXPECT_TRUE(GlyphBlank(t, 0x20));
    // Code 7Fh is in neither loop, so its glyph may be blank or not.
    for (unsigned code = 0x21; code < 0x7F; ++code) EXPECT_FALSE(GlyphBlank(t, code)) << std::hex << code;
    for (unsigned code = 0x01; code < 0x20; ++code) EXPECT_FALSE(GlyphBlank(t, code)) << std::hex << code;
    const unsigned pairs[][2] = {{'O', '0'}, {'l', '1'}, {'I', 'l'}, {',', '.'}, {'B', '8'}, {'a', 'o'}};
    for (const auto& p : pairs) {
      EXPECT_NE(0, std::memcmp(t.glyphs + p[0] * t.height, t.glyphs + p[1] * t.height, t.height))
          << static_cast<char>(p[0]) << " vs " << static_cast<char>(p[1]);
    }
    // Underscore sits low, the overline-like characters high: catches an upside-down table.
    uint32_t lowest_ink = 0;
    for (uint32_t s = 0; s < t.height; ++s) {
      if (t.glyphs['_' * t.height + s] != 0) lowest_ink = s;
    }
    EXPECT_GE(lowest_ink, t.height / 2);
    EXPECT_EQ(0, t.glyphs['_' * t.height]);
  }
}

TEST(VideoFontsTest, InstallWritesThreeTablesWithEmptyUpperHalf) {
  PhysicalMemory memory(0x100000);
  // The non-zero fill proves that the zeros in the upper halves were written by the install, and
  // leaves a marker behind the last table.
  std::memset(PhysicalMemory::data_ + 0xC0000, 0xEE, 0x3000);
  InstallSyntheticInt10Fonts(memory);
  for (const FontTable& t : kTables) {
    SCOPED_TRACE(t.name);
    // The source arrays are compared for codes 0 to 127 only; 8x8 gives 1024 bytes of glyphs, then
    // 1024 zeros.
    EXPECT_EQ(0, std::memcmp(PhysicalMemory::data_ + t.address, t.glyphs, 128 * t.height));
    for (uint32_t i = 128 * t.height; i < 256 * t.height; ++i) {
      ASSERT_EQ(0, PhysicalMemory::data_[t.address + i]) << "offset " << i;
    }
  }
  // The tables are adjacent but do not overlap: 8x8 ends at C0800h, 8x14 at C1600h.
  EXPECT_EQ(kInt10Font8x8Address + 256 * 8, kInt10Font8x14Address);
  EXPECT_EQ(kInt10Font8x14Address + 256 * 14, kInt10Font8x16Address);
  // The last table ends at C2600h, still inside the filled 3000h bytes, so a write past its end
  // would change this byte.
  EXPECT_EQ(0xEE, PhysicalMemory::data_[kInt10Font8x16Address + 256 * 16]);
}

TEST(VideoFontsTest, ResetPublishesTheFonts) {
  Machine m(0x100000, 0x40000);
  m.Reset();
  for (const FontTable& t : kTables) {
    for (uint32_t s = 0; s < t.height; ++s) {
      EXPECT_EQ(t.glyphs['A' * t.height + s], m.ReadMemory(t.address + 'A' * t.height + s)) << t.name << " " << s;
    }
  }
}

TEST(VideoFontsTest, InstallSkipsMemoryThatIsNotInstalled) {
  PhysicalMemory memory(0xA0000);  // 640 KiB: C0000h lies above the RAM
  // An install that ignored the memory size would put the top line of the 8x8 'A' over this
  // marker.
  PhysicalMemory::data_[0xC0000 + 'A' * 8] = 0x5A;
  InstallSyntheticInt10Fonts(memory);
  EXPECT_EQ(0x5A, PhysicalMemory::data_[0xC0000 + 'A' * 8]);
}

TEST(VideoFontsTest, OtherHeightsStretchTheSmallFont) {
  PhysicalMemory memory(0x100000);
  WriteSyntheticFontTable(memory, 0x10000, 10);
  for (uint32_t s = 0; s < 10; ++s) {
    EXPECT_EQ(kInt10Font8x8['A' * 8 + (8 * s / 10)], PhysicalMemory::data_[0x10000 + 'A' * 10 + s]) << s;
  }
  WriteSyntheticFontTable(memory, 0x20000, 0);  // height 0 counts as 1: one line per glyph
  EXPECT_EQ(kInt10Font8x8['A' * 8], PhysicalMemory::data_[0x20000 + 'A']);
}

class VideoBdaTest : public ::testing::Test {
 protected:
  // `bus` is built on `memory`, so `memory` has to be declared first.
  PhysicalMemory memory{0x100000};
  core::Bus bus{memory};
  devices::VGAText vga{0xB8000, 0x40000, 0xB0000, 0xA0000};
  void SetUp() override { vga.Reset(); }
};

TEST_F(VideoBdaTest, TextGeometryFields) {
  struct Case {
    uint16_t cols, rows;
    uint8_t height;
    uint16_t page_size;
    uint8_t rows_m1;
  };
  // The page size is cols * rows * 2 bytes, not rounded up: 80 * 25 * 2 = 4000 = 0FA0h.
  const Case cases[] = {{80, 25, 16, 0x0FA0, 24}, {80, 100, 1, 0x3E80, 99}, {160, 100, 8, 0x7D00, 99}};
  for (const Case& c : cases) {
    vga.SetTextGeometry(c.cols, c.rows, c.height, 400);
    SyncBdaTextGeometry(bus, vga);
    EXPECT_EQ(c.cols, ReadBdaWord(bus, 0x044A));
    EXPECT_EQ(c.page_size, ReadBdaWord(bus, 0x044C));
    EXPECT_EQ(c.rows_m1, bus.Read8(0x0484));
    EXPECT_EQ(c.height, bus.Read8(0x0485));
  }
}

TEST_F(VideoBdaTest, CursorFieldsPerPage) {
  // Each page has a word at 0450h + 2 * page, column in the low byte and row in the high byte.
  // Page 255 therefore lands at 064Eh.
  WriteBdaCursorPos(bus, 1, 7, 3);
  EXPECT_EQ(7, bus.Read8(0x0452));
  EXPECT_EQ(3, bus.Read8(0x0453));
  EXPECT_EQ(0x0307, ReadBdaCursorPos(bus, 1));
  WriteBdaCursorPos(bus, 255, 1, 2);  // pages are not limited
  EXPECT_EQ(0x0201, ReadBdaWord(bus, 0x064E));

  // The VGA position is a linear cell number: 319 in 80 columns is row 3, column 79 (4Fh).
  vga.SetCursorPos(3 * 80 + 79);
  SyncBdaCursorFromVga(bus, vga, 0);
  EXPECT_EQ(0x034F, ReadBdaCursorPos(bus, 0));
}

TEST_F(VideoBdaTest, FontInformationRule) {
  struct Case {
    uint8_t which, char_height;
    uint16_t offset, height;
  };
  // Selectors 2, 3, 4 and 6 name a font whatever the character height is; selector 0 follows it:
  // 15 and 16 give 8x16, 9 and 14 give 8x14.
  const Case cases[] = {{2, 16, 0x0800, 14}, {6, 8, 0x1600, 16}, {3, 16, 0x0000, 8}, {4, 14, 0x0000, 8},
                        {0, 16, 0x1600, 16}, {0, 15, 0x1600, 16}, {0, 14, 0x0800, 14}, {0, 9, 0x0800, 14},
                        {1, 8, 0x0000, 8},   {7, 4, 0x0000, 8}};
  for (const Case& c : cases) {
    vga.char_height = c.char_height;
    // The starting values match no expected result, so an output left unset fails. Offset 0 would
    // not do, as it is the right answer for 8x8.
    uint16_t segment = 0, offset = 0xFFFF, height = 0;
    SelectInt10FontInfo(vga, c.which, &segment, &offset, &height);
    EXPECT_EQ(0xC000, segment);
    EXPECT_EQ(c.offset, offset) << int(c.which) << "/" << int(c.char_height);
    EXPECT_EQ(c.height, height) << int(c.which) << "/" << int(c.char_height);
  }
}

}  // namespace
}  // namespace pellorn::machine

// VGA display memory: window decode by memory map (also with small or no
// display memory), odd/even, map mask, write modes 0-3 with set/reset,
// rotation, logical function and bit mask, latches, read modes 0 and 1.
#include "devices/vga_text.h"

#include <gtest/gtest.h>

#include <array>

namespace pellorn::devices {
namespace {

uint8_t& Plane(int p, uint32_t offset) { return VGAText::vram_[p * 0x10000u + offset]; }
std::array<int, 4> Planes(uint32_t offset) {
  return {Plane(0, offset), Plane(1, offset), Plane(2, offset), Plane(3, offset)};
}
void SetPlanes(uint32_t offset, std::array<uint8_t, 4> v) {
  for (int p = 0; p < 4; ++p) Plane(p, offset) = v[p];
}

class VGAMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { vga_.Reset(); }
  void Gc(uint8_t index, uint8_t value) {
    vga_.WritePort(0x3CE, index);
    vga_.WritePort(0x3CF, value);
  }
  void Seq(uint8_t index, uint8_t value) {
    vga_.WritePort(0x3C4, index);
    vga_.WritePort(0x3C5, value);
  }
  VGAText vga_{0xB8000, 0x80000, 0xB0000, 0xA0000};
};

TEST_F(VGAMemoryTest, ResetStateWritesAllFourPlanes) {
  vga_.Write8(0xA0001, 0x5A);
  EXPECT_EQ(Planes(1), (std::array<int, 4>{0x5A, 0x5A, 0x5A, 0x5A}));
  EXPECT_EQ(Planes(0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(vga_.Read8(0xA0001), 0x5A);  // read map 0
}

TEST_F(VGAMemoryTest, OddEvenAddressing) {
  Seq(4, 0x00);
  Gc(5, 0x10);
  vga_.Write8(0xA0003, 0x33);
  vga_.Write8(0xA0002, 0x22);
  EXPECT_EQ(Planes(1), (std::array<int, 4>{0x22, 0x33, 0x22, 0x33}));
  // The read plane comes from read map select only.
  EXPECT_EQ(vga_.Read8(0xA0003), 0x22);
  Gc(4, 1);
  EXPECT_EQ(vga_.Read8(0xA0002), 0x33);

  // Sequencer bit 1 switches odd/even off: all planes at the full offset.
  Seq(4, 0x02);
  vga_.Write8(0xA0003, 0x44);
  EXPECT_EQ(Planes(3), (std::array<int, 4>{0x44, 0x44, 0x44, 0x44}));

  // The offset form: odd/even covers 128 KiB of window offsets.
  Seq(4, 0x00);
  vga_.WriteGraphicsMode(0x1FFFF, 0x77);
  EXPECT_EQ(Planes(0xFFFF), (std::array<int, 4>{0, 0x77, 0, 0x77}));
  vga_.WriteGraphicsMode(0x20000, 0x88);  // beyond: ignored
  Seq(4, 0x02);
  vga_.WriteGraphicsMode(0x10000, 0x99);  // beyond 64 KiB without odd/even: ignored
  EXPECT_EQ(Planes(0), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST_F(VGAMemoryTest, MapMaskSelectsPlanes) {
  Seq(2, 0x06);
  vga_.Write8(0xA0010, 0xFF);
  EXPECT_EQ(Planes(0x10), (std::array<int, 4>{0, 0xFF, 0xFF, 0}));
  Seq(2, 0x00);
  vga_.Write8(0xA0011, 0xFF);
  EXPECT_EQ(Planes(0x11), (std::array<int, 4>{0, 0, 0, 0}));
  // Odd/even candidates and the map mask combine.
  Seq(4, 0x00);
  Gc(5, 0x10);
  Seq(2, 0x03);
  vga_.Write8(0xA0021, 0xAB);  // odd: planes 1 and 3, masked to plane 1
  EXPECT_EQ(Planes(0x10), (std::array<int, 4>{0, 0xAB, 0xFF, 0}));
}

// Write mode 0 over latches (0F0h, 0CCh, 0AAh, 055h) loaded from offset 0.
TEST_F(VGAMemoryTest, WriteMode0SetResetRotationFunctionBitMask) {
  struct Case {
    const char* name;
    uint8_t set_reset, enable, rotate_function, bit_mask, value;
    std::array<int, 4> result;
  };
  const Case cases[] = {
      {"replace", 0, 0, 0x00, 0xFF, 0x3C, {0x3C, 0x3C, 0x3C, 0x3C}},
      {"rotate right by 4", 0, 0, 0x04, 0xFF, 0x3A, {0xA3, 0xA3, 0xA3, 0xA3}},
      {"rotate right by 1", 0, 0, 0x01, 0xFF, 0x01, {0x80, 0x80, 0x80, 0x80}},
      {"AND", 0, 0, 0x08, 0xFF, 0x0F, {0x00, 0x0C, 0x0A, 0x05}},
      {"OR", 0, 0, 0x10, 0xFF, 0x0F, {0xFF, 0xCF, 0xAF, 0x5F}},
      {"XOR", 0, 0, 0x18, 0xFF, 0xFF, {0x0F, 0x33, 0x55, 0xAA}},
      {"bit mask keeps latch bits", 0, 0, 0x00, 0x0F, 0x00, {0xF0, 0xC0, 0xA0, 0x50}},
      {"set/reset on planes 0 and 2", 0x05, 0x0F, 0x00, 0xFF, 0x00, {0xFF, 0x00, 0xFF, 0x00}},
      {"enable set/reset on plane 1 only", 0x0F, 0x02, 0x00, 0xFF, 0x81, {0x81, 0xFF, 0x81, 0x81}},
      {"set/reset with XOR and mask", 0x0F, 0x0F, 0x18, 0xF0, 0x00, {0x00, 0x3C, 0x5A, 0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vga_.Reset();
    SetPlanes(0, {0xF0, 0xCC, 0xAA, 0x55});
    vga_.Read8(0xA0000);  // load the latches
    Gc(0, c.set_reset);
    Gc(1, c.enable);
    Gc(3, c.rotate_function);
    Gc(8, c.bit_mask);
    vga_.Write8(0xA0100, c.value);
    EXPECT_EQ(Planes(0x100), c.result);
    EXPECT_EQ(vga_.latch[0], 0xF0) << "a write changed the latches";
  }
}

TEST_F(VGAMemoryTest, WriteMode1CopiesTheLatches) {
  SetPlanes(0x40, {1, 2, 3, 4});
  vga_.Read8(0xA0040);
  Gc(5, 0x01);
  Gc(8, 0x00);  // the bit mask plays no part
  Gc(3, 0x18);  // nor does the function
  vga_.Write8(0xA0200, 0xFF);
  EXPECT_EQ(Planes(0x200), (std::array<int, 4>{1, 2, 3, 4}));
}

TEST_F(VGAMemoryTest, WriteMode2ExpandsTheValueBitsPerPlane) {
  SetPlanes(0, {0xA0, 0xB0, 0xC0, 0xD0});
  vga_.Read8(0xA0000);
  Gc(5, 0x02);
  Gc(8, 0x0F);
  Gc(3, 0x04);  // rotation does not apply to mode 2
  vga_.Write8(0xA0300, 0x05);
  EXPECT_EQ(Planes(0x300), (std::array<int, 4>{0xAF, 0xB0, 0xCF, 0xD0}));
}

TEST_F(VGAMemoryTest, WriteMode3MasksWithTheRotatedValue) {
  SetPlanes(0, {0x11, 0x22, 0x44, 0x88});
  vga_.Read8(0xA0000);
  Gc(5, 0x03);
  Gc(0, 0x0C);
  Gc(1, 0x00);  // enable set/reset plays no part
  vga_.Write8(0xA0400, 0xFF);
  EXPECT_EQ(Planes(0x400), (std::array<int, 4>{0x00, 0x00, 0xFF, 0xFF}));

  Gc(8, 0xF0);
  Gc(3, 0x04);  // value 0Fh rotated by 4 is F0h, ANDed with the bit mask
  vga_.Write8(0xA0401, 0x0F);
  EXPECT_EQ(Planes(0x401), (std::array<int, 4>{0x01, 0x02, 0xF4, 0xF8}));
}

TEST_F(VGAMemoryTest, ReadMode1ColourCompare) {
  SetPlanes(0x50, {0xFF, 0xF0, 0xCC, 0x0F});
  Gc(5, 0x08);
  Gc(2, 0x0F);
  Gc(7, 0x0F);
  EXPECT_EQ(vga_.Read8(0xA0050), 0x00);  // no bit has all four planes set
  SetPlanes(0x51, {0xFF, 0xF3, 0xC3, 0x3F});
  EXPECT_EQ(vga_.Read8(0xA0051), 0x03);
  Gc(7, 0x00);
  EXPECT_EQ(vga_.Read8(0xA0050), 0xFF);  // nothing cared about
  Gc(2, 0x01);
  Gc(7, 0x03);  // plane 0 set, plane 1 clear
  EXPECT_EQ(vga_.Read8(0xA0050), 0x0F);
  EXPECT_EQ(vga_.latch[1], 0xF0);
}

TEST_F(VGAMemoryTest, WindowDecodeByMemoryMap) {
  struct Case {
    const char* name;
    uint8_t gc6;
    uint32_t address;
    int plane_offset;  // planar offset written, -1 none
    int text_index;    // flat text byte written, -1 none
    int read_value;    // what a read of the address returns afterwards
  };
  const Case cases[] = {
      {"map 0 text: A0000h planar", 0x00, 0xA1234, 0x1234, -1, 0x5C},
      {"map 0 text: B8000h flat", 0x00, 0xB8010, -1, 0x10, 0x5C},
      {"map 0 graphics: B0000h aliases A0000h", 0x01, 0xB1234, 0x1234, -1, 0x5C},
      {"map 0 graphics: outside ignored", 0x01, 0xC0000, -1, -1, 0xFF},
      {"map 1 text: A0000h planar", 0x04, 0xA0010, 0x10, -1, 0x5C},
      {"map 1 text: B8000h flat", 0x04, 0xB8020, -1, 0x20, 0x5C},
      {"map 1 graphics: B8000h ignored", 0x05, 0xB8020, -1, -1, 0xFF},
      {"map 2 graphics: B0000h planar", 0x09, 0xB0100, 0x100, -1, 0x5C},
      {"map 2 graphics: B8000h ignored", 0x09, 0xB8000, -1, -1, 0xFF},
      {"map 2 text: every address flat, A0000h dropped", 0x08, 0xA0000, -1, -1, 0x00},
      {"map 2 text: B0000h flat", 0x08, 0xB0030, -1, 0x30, 0x5C},
      {"map 3 graphics: B8000h planar", 0x0D, 0xB8200, 0x200, -1, 0x5C},
      {"map 3 graphics: A0000h ignored", 0x0D, 0xA0000, -1, -1, 0xFF},
      {"map 3 text: A0000h dropped", 0x0C, 0xA0000, -1, -1, 0x00},
      {"map 3 text: B8000h + 0FA0h flat", 0x0C, 0xB8FA0, -1, 0xFA0, 0x5C},
      {"map 3 text: B0000h + 0FA0h flat", 0x0C, 0xB0FA0, -1, 0xFA0, 0x5C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vga_.Reset();
    Gc(6, c.gc6);
    vga_.Write8(c.address, 0x5C);
    int planar_hits = 0;
    int text_hits = 0;
    for (uint32_t i = 0; i < 0x40000; ++i) {
      if (VGAText::vram_[i] == 0) continue;
      if (c.plane_offset >= 0 && (i & 0xFFFF) == static_cast<uint32_t>(c.plane_offset)) {
        ++planar_hits;
      } else if (static_cast<int>(i) == c.text_index) {
        ++text_hits;
      } else {
        ADD_FAILURE() << "stray byte at " << std::hex << i;
      }
    }
    EXPECT_EQ(planar_hits, c.plane_offset >= 0 ? 4 : 0);
    EXPECT_EQ(text_hits, c.text_index >= 0 ? 1 : 0);
    EXPECT_EQ(vga_.Read8(c.address), c.read_value);
  }
}

TEST_F(VGAMemoryTest, SmallAndZeroDisplayMemory) {
  // 0x14000 bytes: plane 0 whole, plane 1 up to 3FFFh, planes 2 and 3 missing.
  VGAText small(0xB8000, 0x14000, 0xB0000, 0xA0000);
  small.Reset();
  VGAText::vram_[0x14000] = 0xEE;  // the first byte that does not exist
  small.Write8(0xA3FFF, 0x11);
  EXPECT_EQ(Planes(0x3FFF), (std::array<int, 4>{0x11, 0x11, 0, 0}));
  small.Write8(0xA4000, 0x22);
  EXPECT_EQ(Plane(0, 0x4000), 0x22);
  EXPECT_EQ(VGAText::vram_[0x14000], 0xEE);
  small.Read8(0xA4000);
  EXPECT_EQ(small.latch[1], 0);  // a missing plane byte latches as 0
  small.WritePort(0x3CE, 4);
  small.WritePort(0x3CF, 2);
  EXPECT_EQ(small.Read8(0xA0000), 0);  // read map on a missing plane
  // The flat text path stops at the memory size too.
  small.WritePort(0x3CE, 6);
  small.WritePort(0x3CF, 0x0C);
  small.Write8(0xB8000 + 0x14000, 0x33);
  EXPECT_EQ(VGAText::vram_[0x14000], 0xEE);
  EXPECT_EQ(small.Read8(0xB8000 + 0x13FFF), 0x11);  // the flat path spans the planes
  EXPECT_EQ(small.Read8(0xB8000 + 0x14000), 0);

  VGAText none(0xB8000, 0, 0xB0000, 0xA0000);
  none.Reset();
  VGAText::vram_[0] = 0xAB;
  VGAText::vram_[0x10000] = 0xCD;
  for (uint8_t gc6 : {0x00, 0x0C, 0x01, 0x0D}) {
    SCOPED_TRACE(int{gc6});
    none.gc[6] = gc6;
    for (uint32_t address : {0xA0000u, 0xB0000u, 0xB8000u}) {
      none.Write8(address, 0x12);
      const uint8_t read = none.Read8(address);
      const bool outside_graphics_window =
          (gc6 & 1) && !((gc6 == 0x01 && address < 0xC0000) || (gc6 == 0x0D && address >= 0xB8000));
      EXPECT_EQ(read, outside_graphics_window ? 0xFF : 0x00) << std::hex << address;
    }
  }
  EXPECT_EQ(VGAText::vram_[0], 0xAB);
  EXPECT_EQ(VGAText::vram_[0x10000], 0xCD);
}

TEST(VGAMemoryStorageTest, ProcessWideBlockIsSharedAndLimited) {
  VGAText::EnsureStorageAllocated();
  uint8_t* block = VGAText::vram_;
  ASSERT_NE(block, nullptr);
  VGAText a(0xB8000, 0x8000, 0xB0000, 0xA0000);
  VGAText b(0xB8000, 0x80000, 0, 0xA0000);
  EXPECT_EQ(VGAText::vram_, block);
  // With the mono window off, B0000h is no text window.
  b.Reset();
  b.gc[6] = 0x0C;
  b.Write8(0xB0005, 0x42);
  EXPECT_EQ(VGAText::vram_[5], 0);
  b.Write8(0xB8005, 0x42);
  // One block: `a` (map 0 text mode, never reset) sees the byte through its mono window.
  EXPECT_EQ(a.Read8(0xB0005), 0x42);
}

}  // namespace
}  // namespace pellorn::devices

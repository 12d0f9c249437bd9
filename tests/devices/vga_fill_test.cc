// The bulk fill of the VGA windows: for every register state and window it must leave display
// memory exactly as the same bytes written one at a time would.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "devices/vga_text.h"

namespace pellorn::devices {
namespace {

// Each round draws random registers, latches, span and value, then runs Write8 byte by byte and
// FillWindow in turn over the one static memory block, parking the first result in a vector for
// comparison.
TEST(VGAFillTest, MatchesByteWritesInEveryRegisterStateAndWindow) {
  std::mt19937 rng(0x5EED);
  // Some spans cross a window edge: 0x9FF00 + 0x300 starts 0x100 bytes below 0xA0000 and ends at
  // 0xA0200.
  struct Span {
    uint32_t address, count;
  } spans[] = {
      {0xA0000, 0x10000}, {0xB8000, 0x8000},  {0x9FF00, 0x300},  {0xAFFF0, 0x40},
      {0xB7FF7, 0x31},    {0xA0001, 0x1FFFF}, {0xBFFF0, 0x100}, {0xA8003, 5},
  };
  // Planes lie 0x10000 bytes apart, so 0x18000 ends halfway through plane 1 and 0x8000 halfway
  // through plane 0.
  const uint64_t sizes[] = {0x80000, 0x40000, 0x18000, 0x8000};
  for (uint64_t vram : sizes) {
    VGAText vga(0xB8000, vram, 0xB0000, 0xA0000);
    for (int round = 0; round < 120; ++round) {
      vga.Reset();
      for (int i = 0; i < 9; ++i) vga.gc[i] = static_cast<uint8_t>(rng());
      vga.seq[2] = static_cast<uint8_t>(rng());
      vga.seq[4] = static_cast<uint8_t>(rng());
      for (uint8_t& l : vga.latch) l = static_cast<uint8_t>(rng());
      const Span span = spans[rng() % (sizeof spans / sizeof spans[0])];
      const uint8_t value = static_cast<uint8_t>(rng());
      for (uint64_t i = 0; i < VGAText::kVramBytes; ++i) VGAText::vram_[i] = static_cast<uint8_t>(i * 7 + round);
      std::vector<uint8_t> expected(VGAText::vram_, VGAText::vram_ + VGAText::kVramBytes);
      std::swap_ranges(expected.begin(), expected.end(), VGAText::vram_);
      for (uint32_t i = 0; i < span.count; ++i) vga.Write8(span.address + i, value);
      // Moves the byte-written result into expected and puts the starting pattern back, so
      // FillWindow begins from the same memory.
      std::swap_ranges(expected.begin(), expected.end(), VGAText::vram_);
      vga.FillWindow(span.address, span.count, value);
      // Compares the whole block, so a stray byte outside the span or beyond the configured size
      // also fails.
      ASSERT_EQ(std::memcmp(expected.data(), VGAText::vram_, expected.size()), 0)
          << "vram " << vram << " round " << round << " at " << std::hex << span.address << " +" << span.count
          << " gc5 " << int(vga.gc[5]) << " gc6 " << int(vga.gc[6]) << " seq4 " << int(vga.seq[4]);
    }
  }
}

}  // namespace
}  // namespace pellorn::devices

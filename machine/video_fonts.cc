// BIOS data-area video fields and the font tables published at C000:0000.
#include "machine/video_fonts.h"

#include <algorithm>

namespace pellorn::machine {

// Copies text geometry and cursor position from the VGA adapter into the BIOS data area, and fills
// the font area at C0000h. The Sync functions read the adapter and store through the bus by way of
// the word and cursor helpers; nothing here writes back to the adapter. The font writer bypasses
// the bus and stores raw bytes. SelectInt10FontInfo reports offsets that match the addresses
// InstallSyntheticInt10Fonts fills, so both must change together.
uint16_t ReadBdaWord(core::Bus& bus, uint32_t address) {
  return static_cast<uint16_t>(bus.Read8(address) | (bus.Read8(address + 1) << 8));
}

void WriteBdaWord(core::Bus& bus, uint32_t address, uint16_t value) {
  bus.Write8(address, static_cast<uint8_t>(value));
  bus.Write8(address + 1, static_cast<uint8_t>(value >> 8));
}

uint16_t ReadBdaCursorPos(core::Bus& bus, uint8_t page) {
  const uint32_t at = kBdaCursorPos + 2u * page;
  return static_cast<uint16_t>(bus.Read8(at + 1) << 8 | bus.Read8(at));
}

void WriteBdaCursorPos(core::Bus& bus, uint8_t page, uint8_t column, uint8_t row) {
  const uint32_t at = kBdaCursorPos + 2u * page;
  bus.Write8(at, column);
  bus.Write8(at + 1, row);
}

void SyncBdaTextGeometry(core::Bus& bus, const devices::VGAText& vga) {
  const uint32_t cols = vga.text_cols;
  const uint32_t rows = vga.text_rows;
  WriteBdaWord(bus, kBdaTextColumns, static_cast<uint16_t>(cols));
  // Capped before narrowing, so a large geometry stores FFFFh and not its low 16 bits; 80 columns
  // by 25 rows give 4000.
  WriteBdaWord(bus, kBdaPageSize, static_cast<uint16_t>(std::min<uint32_t>(rows * cols * 2, 0xFFFF)));
  // Without the zero case, rows - 1 would store FFh.
  bus.Write8(kBdaTextRowsM1, static_cast<uint8_t>(rows == 0 ? 0 : rows - 1));
  bus.Write8(kBdaCharHeight, vga.char_height);
}

void SyncBdaCursorFromVga(core::Bus& bus, const devices::VGAText& vga, uint8_t page) {
  const uint32_t position = vga.GetCursorInfo().position;
  // Keeps the division below defined when there are no columns; the column is then 0.
  const uint32_t c = vga.text_cols == 0 ? 1 : vga.text_cols;
  // With 80 columns, position 165 gives column 5, row 2.
  WriteBdaCursorPos(bus, page, static_cast<uint8_t>(position % c), static_cast<uint8_t>(position / c));
}

void WriteSyntheticFontTable(core::PhysicalMemory& memory, uint32_t base, uint8_t height) {
  const uint32_t h = std::clamp<uint32_t>(height, 1, 32);
  const uint8_t* own = h == 8 ? kInt10Font8x8 : h == 14 ? kInt10Font8x14 : h == 16 ? kInt10Font8x16 : nullptr;
  for (uint32_t g = 0; g < 256; ++g) {
    for (uint32_t s = 0; s < h; ++s) {
      uint8_t line = 0;
      if (g < kInt10FontGlyphs) {
        line = own != nullptr ? own[g * h + s] : kInt10Font8x8[g * 8 + std::min<uint32_t>(8 * s / h, 7)];
      }
      // Also runs for glyphs 80h and up, so their old bytes are overwritten with zero.
      memory.WriteRaw8(base + g * h + s, line);
    }
  }
}

void InstallSyntheticInt10Fonts(core::PhysicalMemory& memory) {
  // The tables abut: 256 * 8 = 0800h bytes end where 8x14 starts, and 0800h + 256 * 14 = 1600h.
  WriteSyntheticFontTable(memory, kInt10Font8x8Address, 8);
  WriteSyntheticFontTable(memory, kInt10Font8x14Address, 14);
  WriteSyntheticFontTable(memory, kInt10Font8x16Address, 16);
}

void SelectInt10FontInfo(const devices::VGAText& vga, uint8_t which, uint16_t* segment, uint16_t* offset,
                         uint16_t* height) {
  uint16_t off = 0x0000, h = 8;
  switch (which) {
    case 2: off = 0x0800, h = 14; break;
    case 6: off = 0x1600, h = 16; break;
    case 3:
    case 4: break;
    default:
      if (vga.char_height >= 15) {
        off = 0x1600, h = 16;
      } else if (vga.char_height > 8) {
        off = 0x0800, h = 14;
      }
      break;
  }
  if (segment != nullptr) *segment = kInt10FontSegment;
  if (offset != nullptr) *offset = off;
  if (height != nullptr) *height = h;
}

}  // namespace pellorn::machine

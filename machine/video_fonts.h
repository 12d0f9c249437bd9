// The video fields of the BIOS data area, kept in step with the VGA adapter, and the
// character fonts that the video service publishes in the video ROM area at C000:0000.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/memory.h"
#include "devices/vga_text.h"

namespace pellorn::machine {

// Glyphs of code points 00h-7Fh (generated into video_font_data.cc from free fonts):
// `height` bytes per glyph at code * height, top scan line first, bit 7 the leftmost pixel.
// Code points 80h-FFh have no glyphs.
inline constexpr unsigned kInt10FontGlyphs = 128;
extern const uint8_t kInt10Font8x8[kInt10FontGlyphs * 8];
extern const uint8_t kInt10Font8x14[kInt10FontGlyphs * 14];
extern const uint8_t kInt10Font8x16[kInt10FontGlyphs * 16];

// Physical addresses of the published font tables (C000:0000, C000:0800, C000:1600).
inline constexpr uint32_t kInt10Font8x8Address = 0xC0000;
inline constexpr uint32_t kInt10Font8x14Address = 0xC0800;
inline constexpr uint32_t kInt10Font8x16Address = 0xC1600;
inline constexpr uint16_t kInt10FontSegment = 0xC000;

// BIOS data-area video fields (physical addresses).
inline constexpr uint32_t kBdaVideoMode = 0x0449;     // u8
inline constexpr uint32_t kBdaTextColumns = 0x044A;   // u16
inline constexpr uint32_t kBdaPageSize = 0x044C;      // u16, bytes
inline constexpr uint32_t kBdaCursorPos = 0x0450;     // u8 column, u8 row per page
inline constexpr uint32_t kBdaActivePage = 0x0462;    // u8
inline constexpr uint32_t kBdaCrtcBase = 0x0463;      // u16, always 03D4h
inline constexpr uint32_t kBdaTextRowsM1 = 0x0484;    // u8, rows - 1
inline constexpr uint32_t kBdaCharHeight = 0x0485;    // u8 (low byte of a word)

// Word access through the bus (A20 mask and memory-mapped windows apply): low byte at
// `address`, high byte at `address` + 1. Any guest address may be given.
uint16_t ReadBdaWord(core::Bus& bus, uint32_t address);
void WriteBdaWord(core::Bus& bus, uint32_t address, uint16_t value);
inline uint16_t ReadBusMemWord(core::Bus& bus, uint32_t address) { return ReadBdaWord(bus, address); }
inline void WriteBusMemWord(core::Bus& bus, uint32_t address, uint16_t value) {
  WriteBdaWord(bus, address, value);
}

// Cursor of `page` (not limited: page 255 is at 064Eh/064Fh). Read returns row << 8 | column.
uint16_t ReadBdaCursorPos(core::Bus& bus, uint8_t page);
void WriteBdaCursorPos(core::Bus& bus, uint8_t page, uint8_t column, uint8_t row);

// 044Ah columns, 044Ch page size (rows * cols * 2, at most 65535), 0484h rows - 1 (0 for no
// rows) and 0485h character height, all from the adapter's text geometry.
void SyncBdaTextGeometry(core::Bus& bus, const devices::VGAText& vga);
// The data-area cursor of `page` takes the adapter's cursor cell (column, row truncated to bytes).
void SyncBdaCursorFromVga(core::Bus& bus, const devices::VGAText& vga, uint8_t page);

// Writes one 256-glyph font table of `height` lines (limited to 1..32) at `base`, straight into
// the memory store, skipping bytes at or above the installed size. Heights 8, 14 and 16 take
// their own glyphs; any other height stretches the 8x8 glyphs (line s shows row 8s/height).
// Glyphs 80h-FFh are zero.
void WriteSyntheticFontTable(core::PhysicalMemory& memory, uint32_t base, uint8_t height);
// The three tables, 8x8 at C0000h, 8x14 at C0800h and 8x16 at C1600h, in this order.
void InstallSyntheticInt10Fonts(core::PhysicalMemory& memory);

// Font information rule of INT 10h AX=1130h: which 2 gives 0800h/14, 6 gives 1600h/16, 3 or 4
// give 0000h/8; anything else follows the adapter's char_height (9-14: 14, 15 and up: 16,
// otherwise 8). Segment is always C000h; null out-pointers are skipped.
void SelectInt10FontInfo(const devices::VGAText& vga, uint8_t which, uint16_t* segment, uint16_t* offset,
                         uint16_t* height);

}  // namespace pellorn::machine

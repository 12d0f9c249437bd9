// The CPU side of the VGA display memory: window decode by memory map select,
// odd/even addressing, the map mask, latches, write modes 0-3 with set/reset,
// rotation, logical function and bit mask, and read modes 0 and 1.
#include "devices/vga_text.h"

#include <algorithm>
#include <cstring>

namespace pellorn::devices {

namespace {

// Where an access lands after the graphics controller's memory map select.
enum class Route { kPlanar, kText, kNothing };

// gc 06h: bit 0 graphics mode, bits 3-2 memory map. With map 0 or 1 the
// A0000h window is planar even in a text mode; with map 2 or 3 in a text mode
// every address takes the flat text path. Outside the selected window a
// graphics mode answers nothing.
Route DecodeWindow(uint8_t gc6, uint32_t address, uint32_t& offset) {
  const bool graphics = (gc6 & 0x01) != 0;
  switch ((gc6 >> 2) & 3) {
    case 0:  // 128 KiB at A0000h; B0000h-BFFFFh aliases A0000h-AFFFFh
      if (address >= 0xA0000 && address <= (graphics ? 0xBFFFFu : 0xAFFFFu)) {
        offset = address & 0xFFFF;
        return Route::kPlanar;
      }
      break;
    case 1:
      if (address >= 0xA0000 && address <= 0xAFFFF) {
        offset = address - 0xA0000;
        return Route::kPlanar;
      }
      break;
    case 2:
      if (graphics && address >= 0xB0000 && address <= 0xB7FFF) {
        offset = address - 0xB0000;
        return Route::kPlanar;
      }
      break;
    default:
      if (graphics && address >= 0xB8000 && address <= 0xBFFFF) {
        offset = address - 0xB8000;
        return Route::kPlanar;
      }
      break;
  }
  return graphics ? Route::kNothing : Route::kText;
}

}  // namespace

void VGAText::WriteDecoded(uint32_t address, uint8_t value) {
  uint32_t offset = 0;
  switch (DecodeWindow(gc[6], address, offset)) {
    case Route::kPlanar: WriteGraphicsMode(offset, value); break;
    case Route::kText: WriteText(address, value); break;
    case Route::kNothing: break;
  }
}

uint8_t VGAText::ReadDecoded(uint32_t address) const {
  uint32_t offset = 0;
  switch (DecodeWindow(gc[6], address, offset)) {
    case Route::kPlanar: return ReadPlanar(offset);
    case Route::kText: return ReadText(address);
    case Route::kNothing: break;
  }
  return 0xFF;
}

void VGAText::WriteGraphicsMode(uint32_t offset, uint8_t value) {
  if (OddEvenInForce()) {
    // Even addresses go to planes 0 and 2, odd ones to 1 and 3, at offset / 2.
    if (offset > 0x1FFFF) return;
    WritePlanes(offset >> 1, (offset & 1) ? 0x0A : 0x05, value);
  } else {
    if (offset > 0xFFFF) return;
    WritePlanes(offset, 0x0F, value);
  }
}

namespace {

// The byte a planar write of `value` leaves in plane p: write modes 0-3 with set/reset,
// rotation (`rotated` is value rotated by gc 03h), the logical function and the bit mask.
// It depends on the registers and the plane's latch only, not on the address or on what the
// plane held: a run of writes of one value between two latch loads leaves one byte per plane.
inline uint8_t PlaneWriteResult(const VGAText& v, unsigned p, uint8_t value, uint8_t rotated) {
  const uint8_t function = (v.gc[0x03] >> 3) & 3;
  const uint8_t bit_mask = v.gc[0x08];
  const uint8_t set_reset = v.gc[0x00];
  const uint8_t enable_set_reset = v.gc[0x01];
  const uint8_t l = v.latch[p];
  const auto fill = [](bool bit) -> uint8_t { return bit ? 0xFF : 0x00; };
  switch (v.gc[0x05] & 3) {
    case 0: {
      const uint8_t d = (enable_set_reset >> p) & 1 ? fill((set_reset >> p) & 1) : rotated;
      return static_cast<uint8_t>((VGAText::RasterOp(d, l, function) & bit_mask) | (l & ~bit_mask));
    }
    case 1:  // latch copy
      return l;
    case 2: {
      const uint8_t d = fill((value >> p) & 1);
      return static_cast<uint8_t>((VGAText::RasterOp(d, l, function) & bit_mask) | (l & ~bit_mask));
    }
    default: {  // 3: the rotated data ANDs the bit mask; set/reset supplies the colour
      const uint8_t d = fill((set_reset >> p) & 1);
      const uint8_t m = bit_mask & rotated;
      return static_cast<uint8_t>((VGAText::RasterOp(d, l, function) & m) | (l & ~m));
    }
  }
}

}  // namespace

void VGAText::WritePlanes(uint32_t offset, uint8_t candidate_planes, uint8_t value) {
  const uint8_t planes = candidate_planes & seq[0x02] & 0x0F;  // map mask
  if (planes == 0) return;
  const uint8_t rotated = RotateRight8(value, gc[0x03] & 7);
  for (unsigned p = 0; p < 4; ++p) {
    if ((planes & (1u << p)) == 0) continue;
    const uint64_t index = offset + uint64_t{p} * kPlaneBytes;
    if (index >= vram_size) break;  // the higher planes do not exist either
    vram_[index] = PlaneWriteResult(*this, p, value, rotated);
  }
}

void VGAText::FillPlanes(uint32_t first, uint32_t count, uint8_t candidate_planes, uint8_t value) {
  const uint8_t planes = candidate_planes & seq[0x02] & 0x0F;
  if (planes == 0 || count == 0) return;
  const uint8_t rotated = RotateRight8(value, gc[0x03] & 7);
  for (unsigned p = 0; p < 4; ++p) {
    if ((planes & (1u << p)) == 0) continue;
    const uint64_t begin = first + uint64_t{p} * kPlaneBytes;
    const uint64_t end = std::min<uint64_t>(begin + count, vram_size);
    if (begin >= end) break;
    std::memset(vram_ + begin, PlaneWriteResult(*this, p, value, rotated), end - begin);
  }
}

void VGAText::FillPlanar(uint32_t offset, uint32_t count, uint8_t value) {
  if (!OddEvenInForce()) {
    if (offset > 0xFFFF) return;
    FillPlanes(offset, std::min<uint32_t>(count, kPlaneBytes - offset), 0x0F, value);
    return;
  }
  // Even offsets reach planes 0 and 2, odd ones 1 and 3, each at offset / 2.
  if (offset > 0x1FFFF) return;
  const uint32_t last = offset + std::min<uint32_t>(count, 0x20000 - offset) - 1;
  const uint32_t first_even = offset + (offset & 1), last_even = last & ~1u;
  const uint32_t first_odd = offset | 1, last_odd = (last & 1) ? last : last - 1;
  if (first_even <= last_even) FillPlanes(first_even >> 1, ((last_even - first_even) >> 1) + 1, 0x05, value);
  if (last >= 1 && first_odd <= last_odd) FillPlanes(first_odd >> 1, ((last_odd - first_odd) >> 1) + 1, 0x0A, value);
}

void VGAText::FillWindow(uint32_t address, uint32_t count, uint8_t value) {
  // Runs between these addresses decode alike: one route and consecutive offsets (or text
  // indexes), so each run is filled in one piece.
  const uint64_t bounds[] = {0xA0000,
                             0xB0000,
                             0xB8000,
                             0xC0000,
                             text_base,
                             text_base + vram_size,
                             mono_base,
                             mono_base + vram_size};
  uint64_t at = address;
  const uint64_t end = uint64_t{address} + count;
  while (at < end) {
    uint64_t run_end = end;
    for (uint64_t b : bounds)
      if (b > at && b < run_end) run_end = b;
    const uint32_t run = static_cast<uint32_t>(run_end - at);
    const uint32_t a = static_cast<uint32_t>(at);
    if ((gc[6] & 0x09) == 0x08) {
      FillText(a, run, value);
    } else {
      uint32_t offset = 0;
      switch (DecodeWindow(gc[6], a, offset)) {
        case Route::kPlanar: FillPlanar(offset, run, value); break;
        case Route::kText: FillText(a, run, value); break;
        case Route::kNothing: break;
      }
    }
    at = run_end;
  }
}

void VGAText::FillText(uint32_t address, uint32_t count, uint8_t value) {
  uint64_t index = 0;
  if (!TextIndex(address, index)) return;
  // Inside one run every address is in the same window, so the indexes are consecutive.
  std::memset(vram_ + index, value, static_cast<size_t>(std::min<uint64_t>(count, vram_size - index)));
}

void VGAText::LoadGraphicsLatches(uint32_t offset) const {
  if (offset >= kPlaneBytes) return;
  for (unsigned p = 0; p < 4; ++p) {
    const uint64_t index = offset + uint64_t{p} * kPlaneBytes;
    latch[p] = index < vram_size ? vram_[index] : 0;
  }
}

uint8_t VGAText::ReadGraphicsMode0(uint32_t offset) const {
  const uint64_t index = uint64_t{gc[0x04] & 3u} * kPlaneBytes + offset;
  return index < vram_size ? vram_[index] : 0;
}

uint8_t VGAText::ReadGraphicsMode1() const {
  // Colour compare: a result bit is 1 where every plane selected by colour
  // don't care matches the corresponding colour-compare bit.
  const uint8_t compare = gc[0x02];
  const uint8_t care = gc[0x07] & 0x0F;
  uint8_t mismatch = 0;
  for (unsigned p = 0; p < 4; ++p) {
    if ((care >> p) & 1) mismatch |= latch[p] ^ ((compare >> p) & 1 ? 0xFF : 0x00);
  }
  return static_cast<uint8_t>(~mismatch);
}

uint8_t VGAText::ReadPlanar(uint32_t offset) const {
  // With odd/even the plane comes from read map select alone; address bit 0
  // only selects nothing but is shifted out of the offset.
  if (OddEvenInForce()) offset >>= 1;
  LoadGraphicsLatches(offset);
  return (gc[0x05] & 0x08) ? ReadGraphicsMode1() : ReadGraphicsMode0(offset);
}

}  // namespace pellorn::devices

// The VGA register files, their ports, the text geometry and the debug teletype.
#include "devices/vga_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace pellorn::devices {

namespace {

// Owns the shared display memory for the life of the process.
std::unique_ptr<uint8_t[]> g_vga_vram_storage;

// DAC entries 0-15 after reset: the 16 CGA/EGA colours in 6-bit units.
constexpr uint8_t kStandardPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2A}, {0x00, 0x2A, 0x00}, {0x00, 0x2A, 0x2A},
    {0x2A, 0x00, 0x00}, {0x2A, 0x00, 0x2A}, {0x2A, 0x15, 0x00}, {0x2A, 0x2A, 0x2A},
    {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3F}, {0x15, 0x3F, 0x15}, {0x15, 0x3F, 0x3F},
    {0x3F, 0x15, 0x15}, {0x3F, 0x15, 0x3F}, {0x3F, 0x3F, 0x15}, {0x3F, 0x3F, 0x3F},
};

template <typename T>
T Clamp(T value, T lo, T hi) {
  return value < lo ? lo : value > hi ? hi : value;
}

}  // namespace

uint8_t* VGAText::vram_ = nullptr;

void VGAText::EnsureStorageAllocated() {
  if (vram_ != nullptr) return;
  g_vga_vram_storage = std::make_unique<uint8_t[]>(kVramBytes);  // value-initialised: zero
  vram_ = g_vga_vram_storage.get();
}

VGAText::VGAText(uint32_t text_base_address, uint64_t memory_size, uint32_t mono_base_address,
                 uint32_t graphics_base_address)
    : text_base(text_base_address),
      mono_base(mono_base_address),
      graphics_base(graphics_base_address),
      vram_size(memory_size) {
  EnsureStorageAllocated();
  vram_size = std::min<uint64_t>(vram_size, kVramBytes);
  std::memset(vram_, 0, vram_size);
}

void VGAText::Reset() {
  std::memset(vram_, 0, vram_size);
  std::memset(crtc, 0, sizeof crtc);
  std::memset(seq, 0, sizeof seq);
  std::memset(gc, 0, sizeof gc);
  std::memset(attr, 0, sizeof attr);
  std::memset(dac, 0, sizeof dac);
  std::memset(latch, 0, sizeof latch);
  crtc_index = seq_index = gc_index = attr_index = 0;
  attr_flip_flop = false;
  misc = 0;
  write_count = 0;
  status_reads = 0;
  cga_mode = 0;
  cga_color = 0;
  dac_write_index = dac_write_component = 0;
  dac_read_index = dac_read_component = 0;
  dac_mask = 0xFF;
  status_base = 0x08;
  for (uint8_t i = 0; i < 16; ++i) {
    attr[i] = i;  // identity palette
    std::memcpy(dac[i], kStandardPalette[i], 3);
  }
  seq[0x02] = 0x0F;   // map mask: all planes
  gc[0x08] = 0xFF;    // bit mask: all bits
  crtc[0x09] = 0x0F;  // 16-line character cells
  text_cols = 80;
  text_rows = 25;
  char_height = 16;
  scan_lines = 400;
}

uint8_t VGAText::ReadPort(uint16_t port) {
  switch (port) {
    case 0x3B5:
    case 0x3D5:
      return crtc[crtc_index & 0x1F];
    case 0x3BA:
    case 0x3DA: {
      // Input status 1. There is no raster: bit 0 (display disabled) flips on
      // every read and bit 3 (vertical retrace) is set two reads in four, so a
      // guest waiting for either edge of retrace sees it within a few polls.
      const uint32_t n = ++status_reads;
      attr_flip_flop = false;
      return static_cast<uint8_t>((status_base & 0xF6) | (n & 1) | ((n & 2) ? 0x08 : 0));
    }
    case 0x3C1:
      return attr[attr_index & 0x1F];
    case 0x3C5:
      return seq[seq_index & 7];
    case 0x3C6:
      return dac_mask;
    case 0x3C7:
      return dac_read_index;  // the index, not the DAC state of real hardware
    case 0x3C8:
      return dac_write_index;
    case 0x3C9: {
      const uint8_t value = dac[dac_read_index][dac_read_component];
      if (++dac_read_component == 3) {
        dac_read_component = 0;
        ++dac_read_index;  // wraps after 255
      }
      return value;
    }
    case 0x3CC:
      return misc;
    case 0x3CF:
      return gc[gc_index & 0x0F];
    default:
      return 0;
  }
}

void VGAText::WritePort(uint16_t port, uint8_t value) {
  switch (port) {
    case 0x3B4:
    case 0x3D4:
      crtc_index = value & 0x1F;
      break;
    case 0x3B5:
    case 0x3D5: {
      // Both CRTC addresses reach one register file; write protect is not honoured.
      const uint8_t index = crtc_index & 0x1F;
      crtc[index] = value;
      if (index == 0x01 || index == 0x07 || index == 0x09 || index == 0x12) {
        RecomputeTextGeometryFromCrtc();
      }
      break;
    }
    case 0x3C0:
      if (!attr_flip_flop) {
        attr_index = value & 0x1F;  // bit 5 (palette address source) is dropped
      } else {
        attr[attr_index & 0x1F] = value;
      }
      attr_flip_flop = !attr_flip_flop;
      break;
    case 0x3C2:
      misc = value;
      break;
    case 0x3C4:
      seq_index = value & 7;
      break;
    case 0x3C5:
      seq[seq_index & 7] = value;
      break;
    case 0x3C6:
      dac_mask = value;
      break;
    case 0x3C7:
      dac_read_index = value;
      dac_read_component = 0;
      break;
    case 0x3C8:
      dac_write_index = value;
      dac_write_component = 0;
      break;
    case 0x3C9:
      dac[dac_write_index][dac_write_component] = value & 0x3F;
      if (++dac_write_component == 3) {
        dac_write_component = 0;
        ++dac_write_index;  // wraps after 255
      }
      break;
    case 0x3CE:
      gc_index = value & 0x0F;
      break;
    case 0x3CF:
      gc[gc_index & 0x0F] = value;
      break;
    case 0x3D8:
      cga_mode = value;
      break;
    case 0x3D9:
      cga_color = value;
      break;
    default:
      break;
  }
}

void VGAText::ClampCursor() {
  const uint32_t cells = uint32_t{text_cols} * text_rows;
  const uint16_t position = static_cast<uint16_t>(crtc[0x0E] << 8 | crtc[0x0F]);
  const uint16_t clamped =
      cells == 0 ? 0 : static_cast<uint16_t>(std::min<uint32_t>(position, cells - 1));
  crtc[0x0E] = static_cast<uint8_t>(clamped >> 8);
  crtc[0x0F] = static_cast<uint8_t>(clamped);
}

void VGAText::RecomputeTextGeometryFromCrtc() {
  char_height = static_cast<uint8_t>((crtc[0x09] & 0x1F) + 1);
  const uint32_t vde = crtc[0x12] + 1u + ((crtc[0x07] & 0x02) ? 256u : 0u) +
                       ((crtc[0x07] & 0x40) ? 512u : 0u);
  // Tiny values are a CRTC caught half-programmed; keep the previous geometry.
  if (vde >= 128) {
    scan_lines = static_cast<uint16_t>((crtc[0x09] & 0x80) ? std::min<uint32_t>(vde * 2, 1024) : vde);
  }
  if (crtc[0x01] >= 39) text_cols = static_cast<uint16_t>(std::min(crtc[0x01] + 1, 160));
  text_rows = static_cast<uint16_t>(Clamp<uint32_t>(scan_lines / char_height, 1, 100));
  ClampCursor();
}

void VGAText::SetTextGeometry(uint16_t cols, uint16_t rows, uint8_t height, uint16_t lines) {
  text_cols = Clamp<uint16_t>(cols, 1, 160);
  text_rows = Clamp<uint16_t>(rows, 1, 100);
  char_height = Clamp<uint8_t>(height, 1, 32);
  crtc[0x09] = static_cast<uint8_t>(char_height - 1);
  scan_lines = Clamp<uint16_t>(lines, 64, 1024);
  ClampCursor();
}

void VGAText::RecomputeTextRowsFromGeometry() {
  text_cols = Clamp<uint16_t>(text_cols, 1, 160);
  char_height = Clamp<uint8_t>(char_height, 1, 32);
  crtc[0x09] = static_cast<uint8_t>(char_height - 1);
  scan_lines = Clamp<uint16_t>(scan_lines, 64, 1024);
  text_rows = static_cast<uint16_t>(std::min(scan_lines / char_height, 100));
  ClampCursor();
}

void VGAText::SetCharHeight(uint8_t height) {
  char_height = height;
  RecomputeTextRowsFromGeometry();
}

void VGAText::SetScanLines(uint16_t lines) {
  scan_lines = Clamp<uint16_t>(lines, 64, 1024);
  RecomputeTextRowsFromGeometry();
}

void VGAText::SetCursorPos(uint16_t position) {
  crtc[0x0E] = static_cast<uint8_t>(position >> 8);
  crtc[0x0F] = static_cast<uint8_t>(position);
  ClampCursor();
}

VGAText::CursorInfo VGAText::GetCursorInfo() const {
  return CursorInfo{(crtc[0x0A] & 0x20) == 0, static_cast<uint16_t>(crtc[0x0E] << 8 | crtc[0x0F]),
                    static_cast<uint8_t>(crtc[0x0A] & 0x1F), static_cast<uint8_t>(crtc[0x0B] & 0x1F)};
}

void VGAText::DebugWriteChar(uint8_t ch) {
  // Positions are cell indexes, 16-bit in the CRTC cursor registers.
  uint32_t pos = static_cast<uint32_t>(crtc[0x0E] << 8 | crtc[0x0F]);
  // The geometry fields are public; never divide by a zeroed one.
  const uint32_t cols = text_cols != 0 ? text_cols : 1;
  const uint32_t total = cols * (text_rows != 0 ? text_rows : 1);
  switch (ch) {
    case 0x07:  // bell
      break;
    case 0x08:  // backspace, nothing erased
      if (pos > 0) --pos;
      break;
    case 0x09:  // tab to the next multiple of 4 of the linear cell index
      pos = (pos + 4) & ~3u;
      break;
    case 0x0A:  // line feed: down one row, the column stays (a program sends CR for that)
      pos += cols;
      break;
    case 0x0D:
      pos -= pos % cols;
      break;
    default: {
      // The character only: the cell keeps the attribute a program gave it (AH=09h, a scroll).
      const uint64_t offset = uint64_t{pos} * 2;
      if (offset < vram_size) vram_[offset] = ch;
      ++pos;
      break;
    }
  }
  if (pos >= total) {
    // Onto the last row, in the column the cursor went to; the new row is blanks in the
    // attribute of that cell, as the PC BIOS scrolls for its teletype.
    pos = total - cols + (pos - total) % cols;
    const uint64_t row_bytes = uint64_t{cols} * 2;
    if (vram_size >= uint64_t{total} * 2) {
      const uint8_t attribute = vram_[uint64_t{pos} * 2 + 1];
      std::memmove(vram_, vram_ + row_bytes, (uint64_t{total} - cols) * 2);
      for (uint64_t at = (uint64_t{total} - cols) * 2; at < uint64_t{total} * 2; at += 2) {
        vram_[at] = 0x20;
        vram_[at + 1] = attribute;
      }
    }
  }
  crtc[0x0E] = static_cast<uint8_t>(pos >> 8);
  crtc[0x0F] = static_cast<uint8_t>(pos);
}

void VGAText::DebugClear() {
  const uint64_t total = uint64_t{text_cols} * text_rows;
  const uint64_t limit = std::min<uint64_t>(vram_size, total * 2);
  for (uint64_t i = 0; 2 * i + 1 < limit; ++i) {
    vram_[2 * i] = 0x20;
    vram_[2 * i + 1] = 0x07;
  }
  crtc[0x0C] = crtc[0x0D] = crtc[0x0E] = crtc[0x0F] = 0;
  const uint64_t end = std::min<uint64_t>(vram_size, 0x40000);
  if (end > kPlaneBytes) std::memset(vram_ + kPlaneBytes, 0, end - kPlaneBytes);
}

}  // namespace pellorn::devices

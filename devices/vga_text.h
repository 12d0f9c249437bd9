// The VGA adapter: CRTC, sequencer, graphics controller, attribute controller,
// DAC and the CGA registers behind their I/O ports, a text geometry kept in
// step with the CRTC, a debug teletype, and the CPU side of the four-plane
// display memory (write modes 0-3, latches, read modes 0/1).
#pragma once

#include <cstdint>

#include "core/device.h"
#include "devices/vga_cursor.h"

namespace pellorn::devices {

// The machine owns one VGAText, routes the VGA ports to ReadPort/WritePort and
// the A0000h, B0000h and B8000h windows to Read8/Write8. It draws nothing: the
// video service, the inspection interface and the host read its state back.
// Not thread-safe.
//
// Display memory is one process-wide block of 512 KiB (vram_), four planes of
// 64 KiB: plane p is bytes p * 10000h .. p * 10000h + FFFFh. Only the first
// vram_size bytes exist; the rest reads 0 and ignores writes. Text cells are
// plane 0 bytes, character at 2i and attribute at 2i + 1.
class VGAText : public core::Device {
 public:
  static constexpr uint64_t kVramBytes = 0x80000;  // 512 KiB
  static constexpr uint32_t kPlaneBytes = 0x10000;

  using CursorInfo = VgaTextCursorInfo;

  // Stores the window bases and the display-memory size (clamped to 512 KiB),
  // allocates the shared block on first use and zero-fills the used part.
  // Registers are all 0 (dac_mask FFh, status_base 08h) until Reset.
  VGAText(uint32_t text_base, uint64_t memory_size, uint32_t mono_base, uint32_t graphics_base);
  ~VGAText() override = default;
  VGAText(const VGAText&) = delete;
  VGAText& operator=(const VGAText&) = delete;

  // Power-on: display memory cleared, registers zeroed, then the identity
  // attribute palette, the 16 standard DAC colours, map mask 0Fh, bit mask FFh,
  // CRTC 09h = 0Fh and an 80 x 25 text screen of 16-line cells (400 lines).
  void Reset() override;
  // The adapter keeps no time.
  void Tick(uint64_t) override {}

  // Port reads and writes of 3B4h-3DAh (the ports the machine routes here).
  // Reading 3BAh/3DAh advances the retrace bits and resets the 3C0h flip-flop.
  uint8_t ReadPort(uint16_t port);
  void WritePort(uint16_t port, uint8_t value);

  // A CPU byte access at a physical address in a VGA window. Read8 loads the
  // latches from planar memory (hence they are mutable).
  void Write8(uint32_t address, uint8_t value) {
    // Text modes with memory map 2 or 3 (what every text mode programs) take
    // the flat text path for every address: a compare and a store.
    if ((gc[6] & 0x09) == 0x08) {
      WriteText(address, value);
      return;
    }
    WriteDecoded(address, value);
  }
  uint8_t Read8(uint32_t address) const {
    if ((gc[6] & 0x09) == 0x08) return ReadText(address);
    return ReadDecoded(address);
  }

  // The planar machinery on a window offset, as Write8/Read8 use it.
  // WriteGraphicsMode applies the odd/even split itself: with odd/even in force
  // offsets up to 1FFFFh are halved with the plane pair chosen by bit 0,
  // otherwise offsets up to FFFFh; larger offsets are ignored.
  void WriteGraphicsMode(uint32_t offset, uint8_t value);
  // The same as Write8(address + i, value) for i from 0 to count - 1, done in bulk (a memset
  // per plane and window run): clearing the graphics aperture at a mode set is 64 KiB.
  void FillWindow(uint32_t address, uint32_t count, uint8_t value);
  void LoadGraphicsLatches(uint32_t offset) const;  // offsets below 10000h
  uint8_t ReadGraphicsMode0(uint32_t offset) const;
  uint8_t ReadGraphicsMode1() const;
  static uint8_t RasterOp(uint8_t data, uint8_t latch_value, uint8_t function) {
    switch (function & 3) {
      case 1: return data & latch_value;
      case 2: return data | latch_value;
      case 3: return data ^ latch_value;
      default: return data;
    }
  }
  static uint8_t RotateRight8(uint8_t value, uint8_t count) {
    count &= 7;
    return static_cast<uint8_t>((value >> count) | (value << ((8 - count) & 7)));
  }

  // Text geometry. SetTextGeometry takes rows as given; the other three derive
  // rows from scan_lines / char_height. All clamp: cols 1-160, rows 1-100,
  // char_height 1-32, scan_lines 64-1024, and keep the cursor on screen.
  void SetTextGeometry(uint16_t cols, uint16_t rows, uint8_t height, uint16_t lines);
  void SetCharHeight(uint8_t height);
  void SetScanLines(uint16_t lines);
  void RecomputeTextRowsFromGeometry();
  // Follows CRTC 01h, 07h, 09h and 12h (called on writes to those registers).
  void RecomputeTextGeometryFromCrtc();

  // Cursor position (cell index), clamped to the screen.
  void SetCursorPos(uint16_t position);
  CursorInfo GetCursorInfo() const;
  uint16_t GetStartAddress() const { return static_cast<uint16_t>(crtc[0x0C] << 8 | crtc[0x0D]); }
  uint16_t GetActivePageOffset() const { return GetStartAddress(); }

  // Teletype into plane 0 text memory at the cursor, as the PC BIOS teletype:
  // a character is stored without touching the cell's attribute; BEL ignored,
  // BS, TAB (to a multiple of 4), LF (down one row, same column), CR. Running
  // off the last row scrolls the screen up one row and fills the new row with
  // blanks in the attribute of the cell the cursor lands on.
  void DebugWriteChar(uint8_t ch);
  // Blank screen (20h/07h), start address and cursor 0, planes 1-3 cleared.
  void DebugClear();

  // Allocates the shared display memory if no VGAText has yet.
  static void EnsureStorageAllocated();

  static uint8_t* vram_;  // process-wide, kVramBytes, zero-filled at allocation

  uint32_t text_base;      // colour text window (B8000h)
  uint32_t mono_base;      // monochrome text window (B0000h); 0 disables it
  uint32_t graphics_base;  // graphics window (A0000h); stored only
  mutable uint8_t latch[4] = {};  // graphics latches, loaded by planar reads
  uint64_t vram_size;      // usable display memory, <= 512 KiB; 0 = none
  uint64_t write_count = 0;        // never advanced
  uint32_t last_write_offset = 0;  // never updated
  uint8_t last_write_value = 0;    // never updated
  uint8_t crtc_index = 0;  // 0-31
  uint8_t seq_index = 0;   // 0-7
  uint8_t gc_index = 0;    // 0-15
  uint8_t attr_index = 0;  // 0-31
  bool attr_flip_flop = false;  // next 3C0h write is data (true) or index (false)
  uint8_t misc = 0;             // miscellaneous output
  uint8_t status_base = 0x08;   // input status 1 base
  uint32_t status_reads = 0;    // input status reads, drives the retrace bits
  uint8_t cga_mode = 0;         // 3D8h
  uint8_t cga_color = 0;        // 3D9h
  uint8_t dac_mask = 0xFF;      // 3C6h pixel mask
  uint8_t dac_write_index = 0;
  uint8_t dac_write_component = 0;  // 0 red, 1 green, 2 blue
  uint8_t dac_read_index = 0;
  uint8_t dac_read_component = 0;
  uint16_t last_write_cs = 0;  // set by the machine's window adapter; never read
  uint16_t last_write_ip = 0;
  uint8_t crtc[32] = {};
  uint8_t seq[8] = {};
  uint8_t gc[16] = {};
  uint8_t attr[32] = {};
  uint8_t dac[256][3] = {};  // 6 bits per component
  uint16_t text_cols = 80;   // 1-160
  uint16_t text_rows = 25;   // 1-100
  uint8_t char_height = 16;  // 1-32
  uint16_t scan_lines = 400; // 64-1024

 private:
  // Flat text path: either text window reaches display memory from byte 0.
  void WriteText(uint32_t address, uint8_t value) {
    uint64_t index;
    if (TextIndex(address, index)) vram_[index] = value;
  }
  uint8_t ReadText(uint32_t address) const {
    uint64_t index;
    return TextIndex(address, index) ? vram_[index] : 0;
  }
  bool TextIndex(uint32_t address, uint64_t& index) const {
    if (address >= text_base && address - text_base < vram_size) {
      index = address - text_base;
      return true;
    }
    if (mono_base != 0 && address >= mono_base && address - mono_base < vram_size) {
      index = address - mono_base;
      return true;
    }
    return false;
  }
  bool OddEvenInForce() const { return (seq[4] & 0x02) == 0 && (gc[5] & 0x10) != 0; }
  void WriteDecoded(uint32_t address, uint8_t value);
  uint8_t ReadDecoded(uint32_t address) const;
  void WritePlanes(uint32_t offset, uint8_t candidate_planes, uint8_t value);
  // Bulk forms of WritePlanes over plane offsets [first, first + count), of the planar write
  // over window offsets, and of the flat text path, for FillWindow.
  void FillPlanes(uint32_t first, uint32_t count, uint8_t candidate_planes, uint8_t value);
  void FillPlanar(uint32_t offset, uint32_t count, uint8_t value);
  void FillText(uint32_t address, uint32_t count, uint8_t value);
  uint8_t ReadPlanar(uint32_t offset) const;
  void ClampCursor();
};

}  // namespace pellorn::devices

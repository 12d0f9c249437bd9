// The host-side video service (INT 10h) on the VGA adapter and the BIOS data area.
#include "machine/machine_int10.h"

#include <algorithm>

#include "machine/video_fonts.h"

namespace pellorn::machine {

namespace {

using core::CPU286;
using devices::VGAText;

constexpr uint32_t kTextWindow = 0xB8000;
constexpr uint32_t kGraphicsWindow = 0xA0000;

// Register sets of the two graphics modes the service programs itself.
struct VgaModeRegs {
  // Each array is indexed by register number, so crtc[0x11] is CRTC register 11h. The lengths must
  // match the array references that ProgramVgaIndexedRegs takes, or the call does not compile.
  uint8_t misc;
  uint8_t seq[5];
  uint8_t crtc[25];
  uint8_t gc[9];
  uint8_t attr[21];
};

constexpr VgaModeRegs kMode06Regs = {
    0x23,
    {0x03, 0x01, 0x01, 0x00, 0x06},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x81, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x00, 0x96, 0xB9, 0xC2, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0F, 0xFF},
    {0x01, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F,
     0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x01, 0x00, 0x01, 0x00, 0x00},
};

// Bit 7 of crtc[0x11] is set here (8Ch), as in the table for mode 06h (8Eh), so CRTC registers
// 00h-07h end up write-protected once the table is loaded.
constexpr VgaModeRegs kMode12Regs = {
    0xE3,
    {0x03, 0x01, 0x0F, 0x00, 0x06},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
     0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x00, 0x0F, 0x00, 0x00},
};

// The adapter's 16 reset colours (6-bit red, green, blue), the source of the EGA DAC layout.
constexpr uint8_t kPalette16[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2A}, {0x00, 0x2A, 0x00}, {0x00, 0x2A, 0x2A},
    {0x2A, 0x00, 0x00}, {0x2A, 0x00, 0x2A}, {0x2A, 0x15, 0x00}, {0x2A, 0x2A, 0x2A},
    {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3F}, {0x15, 0x3F, 0x15}, {0x15, 0x3F, 0x3F},
    {0x3F, 0x15, 0x15}, {0x3F, 0x15, 0x3F}, {0x3F, 0x3F, 0x15}, {0x3F, 0x3F, 0x3F},
};

uint8_t Hi(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
uint8_t Lo(uint16_t r) { return static_cast<uint8_t>(r); }
void SetHi(uint16_t& r, uint8_t v) { r = static_cast<uint16_t>((r & 0x00FF) | (v << 8)); }
void SetLo(uint16_t& r, uint8_t v) { r = static_cast<uint16_t>((r & 0xFF00) | v); }
uint16_t Word(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }

// Asks the adapter's own graphics register 6, not the data area's mode byte. Both register tables
// above set bit 0 of it (0Dh and 05h), so after either graphics mode this is false.
bool InTextMode(const VGAText& vga) { return (vga.gc[6] & 0x01) == 0; }
// The result is used as a divisor in cursor arithmetic, so a width of zero counts as one column.
uint32_t CellsPerRow(const VGAText& vga) { return vga.text_cols == 0 ? 1u : vga.text_cols; }

// Must run before the call is served, because the results overwrite AX. Calls that are later
// declined are recorded too.
void RecordCall(CPU286& cpu, Int10Context& ctx) {
  *ctx.num_calls += 1;
  *ctx.last_ah = Hi(cpu.AX);
  *ctx.last_al = Lo(cpu.AX);
  if (ctx.ah_seq == nullptr || ctx.al_seq == nullptr || ctx.cs_seq == nullptr || ctx.ip_seq == nullptr ||
      ctx.seq_count == nullptr || *ctx.seq_count >= 16) {
    return;
  }
  // At most 15 here. The sixteenth call fills slot 15 and leaves the count at 16, which stops
  // further entries.
  const uint8_t i = *ctx.seq_count;
  (*ctx.ah_seq)[i] = Hi(cpu.AX);
  (*ctx.al_seq)[i] = Lo(cpu.AX);
  (*ctx.cs_seq)[i] = cpu.CS;
  (*ctx.ip_seq)[i] = cpu.IP;
  *ctx.seq_count = static_cast<uint8_t>(i + 1);
}

// The text modes, all colour text at B8000h in 16-line cells over 400 lines. Modes 00h and 01h
// are 40 columns wide (the CRTC's horizontal display end says so) with 2 KiB pages; the others
// take the page size of their screen.
struct TextMode {
  uint8_t mode;
  uint16_t columns;
  // A 40x25 screen fills 2000 bytes, but its pages lie 2048 bytes apart, so the product would give
  // a wrong start for page 1.
  uint16_t page_size;  // 0: columns x rows x 2
};
constexpr TextMode kTextModes[] = {
    {0x00, 40, 0x0800}, {0x01, 40, 0x0800}, {0x02, 80, 0}, {0x03, 80, 0}, {0x07, 80, 0},
};

// The match is exact: 83h does not find mode 03h and ends in the default case of SetMode. The
// pointer leads into a constant table, so it stays valid.
const TextMode* FindTextMode(uint8_t mode) {
  for (const TextMode& t : kTextModes)
    if (t.mode == mode) return &t;
  return nullptr;
}

// Mode-independent data-area fields of every served mode set.
void WriteModeBda(core::Bus& bus, const VGAText& vga, uint8_t mode) {
  bus.Write8(kBdaVideoMode, mode);
  bus.Write8(kBdaActivePage, 0);
  // Mode 07h reports the colour CRTC port as well, since it is run as a colour text mode here.
  WriteBdaWord(bus, kBdaCrtcBase, 0x03D4);
  // Reads columns, rows and cell height back from the adapter, so the caller has to set the
  // geometry first.
  SyncBdaTextGeometry(bus, vga);
  WriteBdaCursorPos(bus, 0, 0, 0);
}

bool SetTextMode(VGAText& vga, core::Bus& bus, const TextMode& text) {
  vga.Reset();
  // For 40 columns, 39 (27h) goes into CRTC register 01h. This comes after Reset, which would
  // otherwise undo it, and before SetTextGeometry, which then has the last word on the cell
  // layout.
  if (text.columns != 80) {  // the CRTC's 40 columns: horizontal display end = columns - 1
    vga.WritePort(0x3D4, 0x01);
    vga.WritePort(0x3D5, static_cast<uint8_t>(text.columns - 1));
  }
  vga.SetTextGeometry(text.columns, 25, 16, 400);
  vga.DebugClear();
  vga.SetCursorPos(0);
  Int10ModeTraceEmit(text.mode, 0, 0);
  WriteModeBda(bus, vga, text.mode);
  // Comes after WriteModeBda so that the 2 KiB page size replaces the one derived from the
  // geometry.
  if (text.page_size != 0) WriteBdaWord(bus, kBdaPageSize, text.page_size);
  return true;
}

bool SetMode(VGAText& vga, core::Bus& bus, uint8_t mode) {
  if (const TextMode* text = FindTextMode(mode)) return SetTextMode(vga, bus, *text);
  switch (mode) {
    case 0x06: {
      const VgaModeRegs& r = kMode06Regs;
      ProgramVgaIndexedRegs(vga, r.seq, r.crtc, r.gc, r.attr, r.misc);
      ProgramVgaEga64Dac(vga);
      // All four planes up to offset 7FFFh, then plane 0 alone: the teletype draws there.
      ClearGraphicsAperture(vga, kTextWindow, 0x8000, 0x0F, 0x01);
      // Set after the CRTC has been loaded, since those port writes change the geometry too.
      // Teletype and cursor functions then count in 80x25 cells of 8x8 pixels, which is 640x200.
      vga.SetTextGeometry(80, 25, 8, 400);
      break;
    }
    case 0x12: {
      const VgaModeRegs& r = kMode12Regs;
      ProgramVgaIndexedRegs(vga, r.seq, r.crtc, r.gc, r.attr, r.misc);
      ProgramVgaEga64Dac(vga);
      // With all four planes enabled, the 64 KiB window clears 256 KiB. Unlike in mode 06h, the
      // planes stay enabled afterwards.
      ClearGraphicsAperture(vga, kGraphicsWindow, 0x10000, 0x0F, 0x0F);
      // The CRTC writes left 80 columns of 1-line cells over 480 lines (100 rows).
      vga.SetScanLines(480);
      break;
    }
    default:
      // Leaves before the adapter or the data area has been touched, so the ROM starts from the
      // old state.
      return false;  // other modes (and 80h+ "keep memory" requests) go to the ROM
  }
  Int10ModeTraceEmit(mode, 0, 0);
  WriteModeBda(bus, vga, mode);
  return true;
}

// AH=08h/09h: the cell of page `page` under its data-area cursor.
uint32_t PageCursorAddress(core::Bus& bus, const VGAText& vga, uint8_t page) {
  const uint16_t cursor = ReadBdaCursorPos(bus, page);
  const uint32_t cell = static_cast<uint32_t>(Hi(cursor)) * CellsPerRow(vga) + Lo(cursor);
  return static_cast<uint32_t>(ReadBdaWord(bus, kBdaPageSize)) * page + kTextWindow + cell * 2;
}

bool Palette(CPU286& cpu, VGAText& vga, core::Bus& bus) {
  switch (Lo(cpu.AX)) {
    case 0x00:
      WriteVgaAttrReg(vga, Lo(cpu.BX) & 0x1F, Hi(cpu.BX));
      break;
    case 0x01:
      WriteVgaAttrReg(vga, 0x11, Hi(cpu.BX));
      break;
    case 0x02: {
      // The cached descriptor base has priority, because it need not equal ES x 16 once a selector
      // has been loaded in protected mode.
      const uint32_t base = cpu.es_cache_.valid ? cpu.es_cache_.base : static_cast<uint32_t>(cpu.ES) << 4;
      const uint32_t source = base + cpu.DX;
      // The caller's table has 17 bytes: sixteen palette registers, then the border colour for
      // register 11h.
      for (uint8_t i = 0; i < 16; ++i) WriteVgaAttrReg(vga, i, bus.Read8(source + i));
      WriteVgaAttrReg(vga, 0x11, bus.Read8(source + 16));
      break;
    }
    case 0x03:
      // Moves bit 0 of BX to bit 3, which chooses between blinking and bright backgrounds, and
      // keeps the other bits. A register value of 01h with BL = 1 becomes 09h.
      WriteVgaAttrReg(vga, 0x10, static_cast<uint8_t>((vga.attr[0x10] & ~0x08) | ((cpu.BX & 1) << 3)));
      break;
    default:
      return false;
  }
  // Selecting a palette register with bit 5 of the index clear blanks the screen, so each served
  // subfunction has to pass through here.
  FinishVgaAttrWrites(vga);
  return true;
}

// The three height functions change the cell height on the adapter and then copy the new geometry
// to the data area. No glyphs are loaded. Function 30h just reports, so it returns before that
// copy.
bool CharacterGenerator(CPU286& cpu, VGAText& vga, core::Bus& bus) {
  switch (Lo(cpu.AX)) {
    case 0x11: vga.SetCharHeight(14); break;
    case 0x12: vga.SetCharHeight(8); break;
    case 0x14: vga.SetCharHeight(16); break;
    case 0x30: {
      uint16_t segment = 0, offset = 0, height = 0;
      SelectInt10FontInfo(vga, Hi(cpu.BX), &segment, &offset, &height);
      cpu.CX = height;
      cpu.ES = segment;
      // The cached descriptor has to change together with ES, since memory accesses go by the
      // cache. Segment C000h gives base C0000h.
      cpu.es_cache_ = {static_cast<uint32_t>(segment) << 4, 0xFFFF, 0x93, 1};
      cpu.BP = offset;
      // DL is the number of the last row, 24 for 25 rows. The test for zero keeps it from wrapping
      // to FFh.
      SetLo(cpu.DX, static_cast<uint8_t>(vga.text_rows == 0 ? 0 : vga.text_rows - 1));
      return true;
    }
    default:
      return false;
  }
  SyncBdaTextGeometry(bus, vga);
  return true;
}

bool AlternateSelect(CPU286& cpu, VGAText& vga, core::Bus& bus) {
  switch (Lo(cpu.BX)) {
    case 0x10:  // EGA information: colour, 256 KiB, no feature bits
      cpu.BX = 0x0003;
      cpu.CX = 0x0000;
      return true;
    case 0x30:  // scan lines for the next text mode set
      // AL = 00h and AL = 02h both give 400 lines. Other values above 02h are declined before
      // anything changes.
      switch (Lo(cpu.AX)) {
        case 0x00:
        case 0x02: vga.SetScanLines(400); break;
        case 0x01: vga.SetScanLines(350); break;
        default: return false;
      }
      SyncBdaTextGeometry(bus, vga);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Stores plain pointers and takes no ownership, so the adapter, the bus and the record must
// outlive the context. The record must not be null, as its fields are addressed here.
void LinkInt10Context(Int10Context& ctx, VGAText* vga, core::Bus* bus, Int10CallRecord* record) {
  ctx.vga = vga;
  ctx.bus = bus;
  ctx.num_calls = &record->num_calls;
  ctx.last_ah = &record->last_ah;
  ctx.last_al = &record->last_al;
  ctx.ah_seq = &record->ah_seq;
  ctx.al_seq = &record->al_seq;
  ctx.cs_seq = &record->cs_seq;
  ctx.ip_seq = &record->ip_seq;
  ctx.seq_count = &record->seq_count;
}

bool Int10Hook(CPU286& cpu, Int10Context& ctx) {
  RecordCall(cpu, ctx);
  VGAText& vga = *ctx.vga;
  core::Bus& bus = *ctx.bus;
  const uint8_t ah = Hi(cpu.AX);
  const uint8_t al = Lo(cpu.AX);
  // Taken before the switch, so it is the width in force when the call arrives. The mode set does
  // not use it.
  const uint32_t c = CellsPerRow(vga);

  switch (ah) {
    case 0x00:
      return SetMode(vga, bus, al);

    case 0x01:  // cursor shape: the adapter follows at once, the ROM records it
      // Returning false after the change is deliberate: the ROM still runs and handles the same
      // call.
      vga.crtc[0x0A] = Hi(cpu.CX);
      vga.crtc[0x0B] = Lo(cpu.CX);
      return false;

    case 0x02:  // the adapter shows one cursor: it follows whatever page is named
      // With 80 columns, DX = 0C28h (row 12, column 40) gives position 12 x 80 + 40 = 1000.
      vga.SetCursorPos(static_cast<uint16_t>(Hi(cpu.DX) * c + Lo(cpu.DX)));
      WriteBdaCursorPos(bus, Hi(cpu.BX), Lo(cpu.DX), Hi(cpu.DX));
      return true;

    case 0x03: {
      // The position comes from the adapter, whatever page BH names. With 80 columns, 1000 splits
      // back into row 12 and column 40.
      const uint32_t position = vga.GetCursorInfo().position;
      cpu.DX = Word(static_cast<uint8_t>(position / c), static_cast<uint8_t>(position % c));
      cpu.CX = Word(vga.crtc[0x0A] & 0x1F, vga.crtc[0x0B] & 0x1F);
      return true;
    }

    case 0x05: {
      bus.Write8(kBdaActivePage, al);
      // The page size is in bytes, while the CRTC start address counts character cells, hence the
      // halving. Page 1 of a 2048-byte layout starts at 1024, so the registers receive 04h and
      // 00h.
      const uint32_t start = (static_cast<uint32_t>(ReadBdaWord(bus, kBdaPageSize)) * al) >> 1;
      vga.crtc[0x0C] = static_cast<uint8_t>(start >> 8);
      vga.crtc[0x0D] = static_cast<uint8_t>(start);
      const uint16_t cursor = ReadBdaCursorPos(bus, al);
      vga.SetCursorPos(static_cast<uint16_t>(Hi(cursor) * c + Lo(cursor)));
      return true;
    }

    case 0x08:
      // A cell holds the character in its low byte and the attribute in its high byte, so the word
      // fits AL and AH as it is.
      cpu.AX = ReadBdaWord(bus, PageCursorAddress(bus, vga, Hi(cpu.BX)));
      return true;

    case 0x09: {
      const uint32_t address = PageCursorAddress(bus, vga, Hi(cpu.BX));
      const uint16_t cell = Word(Lo(cpu.BX), al);
      // Runs on linearly across row ends and leaves the cursor where it was. CX = 0 writes
      // nothing.
      for (uint32_t i = 0; i < cpu.CX; ++i) WriteBdaWord(bus, address + 2 * i, cell);
      return true;
    }

    case 0x0E:
      if (InTextMode(vga)) {
        vga.DebugWriteChar(al);
        SyncBdaCursorFromVga(bus, vga, 0);
        return true;
      }
      // Mode 12h fails this test and is left to the ROM.
      if (bus.Read8(kBdaVideoMode) == 0x06) return Int10TeletypeMode6(vga, bus, al, Lo(cpu.BX));
      return false;

    case 0x0F:
      // Widths above 255 are reported as 255 instead of being cut to their low byte. Mode 03h with
      // 80 columns gives AX = 5003h.
      cpu.AX = Word(static_cast<uint8_t>(std::min<uint16_t>(vga.text_cols, 255)), bus.Read8(kBdaVideoMode));
      SetHi(cpu.BX, bus.Read8(kBdaActivePage));
      return true;

    case 0x10:
      return Palette(cpu, vga, bus);

    case 0x11:
      return CharacterGenerator(cpu, vga, bus);

    case 0x12:
      return AlternateSelect(cpu, vga, bus);

    case 0x1A:  // display combination: a colour VGA (08h), no alternate display
      if (al != 0x00) return false;
      // AL = 1Ah is how a caller recognises that the function exists.
      SetLo(cpu.AX, 0x1A);
      cpu.BX = 0x0008;
      return true;

    default:  // 04h, 06h, 07h, 0Ah-0Dh, 13h-19h and everything above 1Ah
      return false;
  }
}

void ProgramVgaIndexedRegs(VGAText& vga, const uint8_t (&seq)[5], const uint8_t (&crtc)[25],
                           const uint8_t (&gc)[9], const uint8_t (&attr)[21], uint8_t misc) {
  vga.WritePort(0x3C2, misc);
  for (uint8_t i = 0; i < 5; ++i) WriteVgaSeqReg(vga, i, seq[i]);
  // CRTC 11h bit 7 write-protects registers 00h-07h: lift it before loading them.
  vga.WritePort(0x3D4, 0x11);
  vga.WritePort(0x3D5, crtc[0x11] & 0x7F);
  // Ascending order matters: registers 00h-07h are loaded while unprotected, and the table's own
  // value for 11h restores its protection bit afterwards.
  for (uint8_t i = 0; i < 25; ++i) {
    vga.WritePort(0x3D4, i);
    vga.WritePort(0x3D5, crtc[i]);
  }
  for (uint8_t i = 0; i < 9; ++i) {
    vga.WritePort(0x3CE, i);
    vga.WritePort(0x3CF, gc[i]);
  }
  for (uint8_t i = 0; i < 21; ++i) WriteVgaAttrReg(vga, i, attr[i]);
  FinishVgaAttrWrites(vga);
}

void ProgramVgaEga64Dac(VGAText& vga) {
  vga.WritePort(0x3C6, 0xFF);
  // The DAC moves to the next entry after three data writes, so the index is set once for all 64
  // entries.
  vga.WritePort(0x3C8, 0x00);
  for (unsigned i = 0; i < 64; ++i) {
    // Entry 14h: (14h >> 1) & 8 = 8, and with the low bits 4 this selects colour 12, bright red.
    // Entry 06h selects colour 6, brown.
    const uint8_t* rgb = kPalette16[((i >> 1) & 8) | (i & 7)];
    for (unsigned k = 0; k < 3; ++k) vga.WritePort(0x3C9, rgb[k]);
  }
}

bool Int10TeletypeMode6(VGAText& vga, core::Bus& bus, uint8_t ch, uint8_t colour) {
  const uint32_t c = CellsPerRow(vga);
  const uint32_t total = std::min<uint32_t>(std::max<uint32_t>(vga.text_rows, 1), 25) * c;
  const uint32_t pos = vga.GetCursorInfo().position;
  // Stays at -1 for control characters, which keeps the drawing step below from running.
  int64_t draw_x = -1, draw_y = -1;
  uint32_t next;
  if (pos < total) {
    switch (ch) {
      case 0x07: next = pos; break;
      case 0x08: next = pos == 0 ? 0 : pos - 1; break;
      case 0x09:
        // Tab stops are four columns apart: position 5 moves to 8, and position 8 moves to 12.
        next = (pos + 4) & ~3u;
        if (next >= total) next -= next % c;
        break;
      case 0x0A:
        // Goes to the first column of the next row, so a line feed includes the carriage return:
        // with 80 columns, position 85 moves to 160.
        next = c * (pos / c + 1);
        if (next >= total) next = 0;  // back to the top: this teletype does not scroll
        break;
      case 0x0D: next = pos - pos % c; break;
      default:
        draw_x = pos % c;
        draw_y = pos / c;
        next = pos + 1 >= total ? 0 : pos + 1;
        break;
    }
  } else {
    // A cursor outside the screen, for example one set to row 30, is treated as if it stood in
    // cell 0.
    switch (ch) {
      case 0x07:
      case 0x08:
      case 0x0D: next = 0; break;
      case 0x09: next = 4 >= total ? 4 - 4 % c : 4; break;
      case 0x0A: next = c >= total ? 0 : c; break;
      default:
        draw_x = 0;
        draw_y = 0;
        next = total == 1 ? 0 : 1;
        break;
    }
  }

  // Matches the 640x200 picture. On a wider geometry the cells past column 79 are not drawn,
  // though the cursor still moves over them.
  if (draw_x >= 0 && draw_x < 80 && draw_y < 25) {
    // The font has 128 glyphs of eight bytes. Codes from 80h up repeat the lower half, so C1h
    // draws the same glyph as 41h.
    const uint8_t* glyph = &kInt10Font8x8[(ch & 0x7F) * 8];
    // The map mask is saved and put back after the glyph, so the caller's plane selection
    // survives.
    const uint8_t saved_mask = ReadVgaSeqReg(vga, 0x02);
    WriteVgaSeqReg(vga, 0x02, 0x01);
    for (uint32_t r = 0; r < 8; ++r) {
      const uint32_t line = 8 * static_cast<uint32_t>(draw_y) + r;
      const uint32_t offset = (line & 1) * 0x2000 + (line >> 1) * 80 + static_cast<uint32_t>(draw_x);
      // Protects the direct array read below from running past the video memory.
      if (offset >= vga.vram_size) continue;
      const uint8_t old = VGAText::vram_[offset];
      // Just the pixels set in the glyph change; the background shows through. With old F0h and
      // glyph 3Ch, drawing gives FCh and erasing gives C0h.
      const uint8_t v = (colour & 0x0F) != 0 ? old | glyph[r] : old & static_cast<uint8_t>(~glyph[r]);
      vga.Write8(kTextWindow + offset, v);
    }
    WriteVgaSeqReg(vga, 0x02, saved_mask);
  }

  vga.SetCursorPos(static_cast<uint16_t>(next));
  SyncBdaCursorFromVga(bus, vga, 0);
  return true;
}

// The sequencer index stays at this register afterwards, as it does after WriteVgaSeqReg.
uint8_t ReadVgaSeqReg(VGAText& vga, uint8_t index) {
  vga.WritePort(0x3C4, index);
  return vga.ReadPort(0x3C5);
}

void WriteVgaSeqReg(VGAText& vga, uint8_t index, uint8_t value) {
  vga.WritePort(0x3C4, index);
  vga.WritePort(0x3C5, value);
}

void WriteVgaAttrReg(VGAText& vga, uint8_t index, uint8_t value) {
  vga.ReadPort(0x3DA);
  // Port 3C0h takes index and value in turn, so the flip-flop must be reset before this write. The
  // mask also drops bit 5, which blanks the screen until FinishVgaAttrWrites.
  vga.WritePort(0x3C0, index & 0x1F);
  vga.WritePort(0x3C0, value);
}

void FinishVgaAttrWrites(VGAText& vga) {
  vga.ReadPort(0x3DA);
  vga.WritePort(0x3C0, 0x20);
}

void ClearGraphicsAperture(VGAText& vga, uint32_t start, uint32_t count, uint8_t map_mask_during,
                           uint8_t map_mask_after) {
  if (count == 0) return;
  // The mask decides which planes the fill reaches, so it has to be set before the fill and
  // changed after it.
  WriteVgaSeqReg(vga, 0x02, map_mask_during);
  vga.FillWindow(start, count, 0);  // in bulk: byte by byte it was most of a mode set's cost
  WriteVgaSeqReg(vga, 0x02, map_mask_after);
}

}  // namespace pellorn::machine

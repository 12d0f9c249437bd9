// The host-side video service (INT 10h): mode sets for colour text (40x25 in 00h and 01h,
// 80x25 in 02h, 03h and 07h, each reported as itself), CGA-style 640x200 two-colour graphics
// (06h) and 640x480 planar graphics (12h), cursor,
// page, character, teletype, palette, font and display-information functions on the VGA
// adapter and the BIOS data area. Functions it does not serve go on to the ROM.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/cpu286.h"
#include "devices/vga_text.h"

namespace pellorn::machine {

// Every INT 10h call is counted; the first 16 after a reset are kept in order.
// A member of Machine::Impl (int10_trace); Reset zeroes it.
struct Int10CallRecord {
  uint64_t num_calls = 0;
  uint8_t last_ah = 0;
  uint8_t last_al = 0;
  uint8_t ah_seq[16] = {};
  uint8_t al_seq[16] = {};
  uint16_t cs_seq[16] = {};
  uint16_t ip_seq[16] = {};  // IP after the INT instruction
  uint8_t seq_count = 0;     // 0-16; stops growing at 16 (never wraps)
};

// The leading part of BiosIntContext: what the video service needs. Reset points the record
// pointers into Machine::Impl's Int10CallRecord. The counters are required; with any sequence
// pointer (or seq_count) null the sequences are not kept.
struct Int10Context {
  devices::VGAText* vga = nullptr;
  core::Bus* bus = nullptr;  // data-area and guest-memory accesses of the service
  uint64_t* num_calls = nullptr;
  uint8_t* last_ah = nullptr;
  uint8_t* last_al = nullptr;
  uint8_t (*ah_seq)[16] = nullptr;
  uint8_t (*al_seq)[16] = nullptr;
  uint16_t (*cs_seq)[16] = nullptr;
  uint16_t (*ip_seq)[16] = nullptr;
  uint8_t* seq_count = nullptr;
};

// Points ctx at the adapter, the bus and the fields of `record`.
void LinkInt10Context(Int10Context& ctx, devices::VGAText* vga, core::Bus* bus, Int10CallRecord* record);

// Serves the INT 10h call in the CPU's registers. True: served, the registers hold the results
// and execution continues after the INT instruction. False: declined, the CPU delivers the
// interrupt through the vector table (the ROM's video code or a guest handler).
bool Int10Hook(core::CPU286& cpu, Int10Context& ctx);

// Loads a mode's register set through the adapter's ports: misc, sequencer 0-4, CRTC 0-18h
// (with the protection bit of 11h cleared first), graphics 0-8, attribute 00h-14h, and leaves
// the attribute index at 20h (display on).
void ProgramVgaIndexedRegs(devices::VGAText& vga, const uint8_t (&seq)[5], const uint8_t (&crtc)[25],
                           const uint8_t (&gc)[9], const uint8_t (&attr)[21], uint8_t misc);
// DAC entries 0-63 as an EGA's 6-bit colour values: bit 4 selects the bright half of the
// 16-colour palette, bits 3 and 5 are ignored. Entries 64-255 stay.
void ProgramVgaEga64Dac(devices::VGAText& vga);
// Teletype of mode 06h: draws 8x8 glyphs into plane 0 of the interleaved CGA layout (colour
// 0 erases), handles BEL, BS, TAB, LF (wraps to the top: nothing scrolls) and CR, and moves
// the adapter's and page 0's data-area cursor. Always true.
bool Int10TeletypeMode6(devices::VGAText& vga, core::Bus& bus, uint8_t ch, uint8_t colour);

// Port sequences of the service, usable on their own.
uint8_t ReadVgaSeqReg(devices::VGAText& vga, uint8_t index);
void WriteVgaSeqReg(devices::VGAText& vga, uint8_t index, uint8_t value);
// Resets the attribute flip-flop (reads 3DAh), then writes index & 1Fh and the value to 3C0h.
void WriteVgaAttrReg(devices::VGAText& vga, uint8_t index, uint8_t value);
// Reads 3DAh and writes 20h to 3C0h: the attribute controller shows the screen again.
void FinishVgaAttrWrites(devices::VGAText& vga);
// Map mask = map_mask_during, zero `count` bytes from `start` through the adapter's memory
// path, map mask = map_mask_after. Nothing happens for a count of 0.
void ClearGraphicsAperture(devices::VGAText& vga, uint32_t start, uint32_t count, uint8_t map_mask_during,
                           uint8_t map_mask_after);

// Trace points of the service: empty, and the switches report off.
inline void Int10ModeTraceEmit(uint8_t, uint16_t, uint16_t) {}
inline bool TraceInt10Enabled() { return false; }
inline bool VgaOpsTraceEnabled() { return false; }

}  // namespace pellorn::machine

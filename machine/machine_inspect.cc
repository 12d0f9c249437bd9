// The host's readers of the machine that machine.cc does not hold: flags and descriptor
// registers of the CPU, the descriptor lookup by selector, device registers, the firmware
// records and the mouse driver. Every one reads and changes nothing.
#include <algorithm>

#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

// Copies single values out of the live Machine::Impl on request, keeping no snapshot or state of
// its own, so results from separate calls are consistent only if the machine does not run between
// them. With a null impl_ the getters answer zero, false or an empty value, so the host needs no
// check first. Segment getters report what the CPU has loaded, with SegmentBase supplying a base
// when a cache is not valid, while the lookup by selector decodes a descriptor table entry from
// guest RAM. The getters at the end return constants and never touch impl_.
uint8_t CpuField(const Machine::Impl* m, uint8_t core::CPU286::*field) { return m != nullptr ? m->cpu.*field : 0; }

// The base is a parameter because it need not equal c.base: callers pass the one their base getter
// reports. Limit and access come from the cache as they stand, and the last member is true
// whatever c.valid holds.
Machine::CpuDescriptorInfo SegmentDescriptor(uint16_t selector, uint32_t base, const core::CPU286::SegDescCache& c) {
  return {selector, base, c.limit, c.access, true};
}

// N is deduced from the device's own array, so a getter whose declared size differs from the
// register file fails to compile instead of truncating the copy.
template <size_t N>
std::array<uint8_t, N> CopyOf(const uint8_t (&regs)[N]) {
  std::array<uint8_t, N> out{};
  std::copy(regs, regs + N, out.begin());
  return out;
}

}  // namespace

// --- CPU ---

uint8_t Machine::GetPF() const { return CpuField(impl_, &core::CPU286::PF); }
uint8_t Machine::GetSF() const { return CpuField(impl_, &core::CPU286::SF); }
uint8_t Machine::GetTF() const { return CpuField(impl_, &core::CPU286::TF); }
uint8_t Machine::GetDF() const { return CpuField(impl_, &core::CPU286::DF); }
uint8_t Machine::GetOF() const { return CpuField(impl_, &core::CPU286::OF); }
uint8_t Machine::GetNT() const { return CpuField(impl_, &core::CPU286::NT); }
// IOPL is a two-bit field, so the mask keeps the result in 0-3 whatever else the stored byte
// holds.
uint8_t Machine::GetIOPL() const { return impl_ != nullptr ? impl_->cpu.IOPL & 3 : 0; }
uint8_t Machine::GetCPL() const { return impl_ != nullptr ? impl_->cpu.CurrentCpl() : 0; }
// Bit 0 of the machine status word is PE, the protected-mode enable bit.
bool Machine::GetCpuProtectedMode() const { return impl_ != nullptr && (impl_->cpu.msw_ & 1) != 0; }
uint8_t Machine::GetIrqShadow() const { return CpuField(impl_, &core::CPU286::irq_shadow_); }

// CS has its base in a field of its own, cs_base_, which LoadRealModeSegment sets along with the
// cache. The other three segments have no such field and go through SegmentBase.
uint32_t Machine::GetCpuCsBase() const { return impl_ != nullptr ? impl_->cpu.cs_base_ : 0; }
// With a valid cache this is the cached base. Otherwise it is the real-mode rule, selector times
// 16: DS = 1234h gives 12340h.
uint32_t Machine::GetCpuDsBase() const { return impl_ != nullptr ? SegmentBase(impl_->cpu.DS, impl_->cpu.ds_cache_) : 0; }
uint32_t Machine::GetCpuEsBase() const { return impl_ != nullptr ? SegmentBase(impl_->cpu.ES, impl_->cpu.es_cache_) : 0; }
uint32_t Machine::GetCpuSsBase() const { return impl_ != nullptr ? SegmentBase(impl_->cpu.SS, impl_->cpu.ss_cache_) : 0; }

// Takes cs_base_, not cs_cache_.base, so the descriptor agrees with GetCpuCsBase.
Machine::CpuDescriptorInfo Machine::GetCpuCsDescriptor() const {
  if (impl_ == nullptr) return {};
  const core::CPU286& c = impl_->cpu;
  return SegmentDescriptor(c.CS, c.cs_base_, c.cs_cache_);
}
// Going through GetCpuDsBase gives the descriptor the same fallback base as the plain getter; ES
// and SS below follow the same pattern.
Machine::CpuDescriptorInfo Machine::GetCpuDsDescriptor() const {
  return impl_ != nullptr ? SegmentDescriptor(impl_->cpu.DS, GetCpuDsBase(), impl_->cpu.ds_cache_) : CpuDescriptorInfo{};
}
Machine::CpuDescriptorInfo Machine::GetCpuEsDescriptor() const {
  return impl_ != nullptr ? SegmentDescriptor(impl_->cpu.ES, GetCpuEsBase(), impl_->cpu.es_cache_) : CpuDescriptorInfo{};
}
Machine::CpuDescriptorInfo Machine::GetCpuSsDescriptor() const {
  return impl_ != nullptr ? SegmentDescriptor(impl_->cpu.SS, GetCpuSsBase(), impl_->cpu.ss_cache_) : CpuDescriptorInfo{};
}

uint32_t Machine::GetCpuGdtBase() const { return impl_ != nullptr ? impl_->cpu.gdtr_.base : 0; }
uint16_t Machine::GetCpuGdtLimit() const { return impl_ != nullptr ? impl_->cpu.gdtr_.limit : 0; }
uint32_t Machine::GetCpuIdtBase() const { return impl_ != nullptr ? impl_->cpu.idtr_.base : 0; }
uint16_t Machine::GetCpuIdtLimit() const { return impl_ != nullptr ? impl_->cpu.idtr_.limit : 0; }
// The LDT and TSS values come from the caches inside the CPU, not from the descriptor table, so a
// table entry the guest edits after loading the register does not show here.
// GetCpuDescriptorBySelector shows the entry in memory.
uint32_t Machine::GetCpuLdtBase() const { return impl_ != nullptr ? impl_->cpu.ldt_cache_.base : 0; }
uint16_t Machine::GetCpuLdtLimit() const { return impl_ != nullptr ? impl_->cpu.ldt_cache_.limit : 0; }
uint32_t Machine::GetCpuTssBase() const { return impl_ != nullptr ? impl_->cpu.tss_cache_.base : 0; }
uint16_t Machine::GetCpuTssLimit() const { return impl_ != nullptr ? impl_->cpu.tss_cache_.limit : 0; }
uint16_t Machine::GetCpuLdtrSelector() const { return impl_ != nullptr ? impl_->cpu.ldtr_ : 0; }
uint16_t Machine::GetCpuTrSelector() const { return impl_ != nullptr ? impl_->cpu.tr_ : 0; }
uint32_t Machine::GetCpuWin30DosxLowGdtBase() const { return impl_ != nullptr ? impl_->cpu.win30_dosx_low_gdt_base_ : 0; }

// On false, for an inert machine or a selector with no slot, out is left untouched, so the caller
// must test the result before using it.
bool Machine::GetCpuDescriptorBySelector(uint16_t selector, CpuDescriptorInfo& out) const {
  if (impl_ == nullptr) return false;
  const core::CPU286& c = impl_->cpu;
  uint32_t slot;
  if (!c.FindDescriptorSlot(selector, slot)) return false;
  // Straight from RAM at the address the CPU's own lookup uses (under the A20 mask), never
  // through the bus: a read inside the VGA windows would move the adapter's latches, and no
  // reader may change a device.
  uint8_t b[6];
  // The mask applies to each byte's address, not just to the slot, so an entry can wrap partway:
  // with bit 20 masked off, a slot at 0FFFFEh takes its third byte from address 0. Addresses
  // beyond RAM read as FFh. Six bytes suffice because the 286 leaves the last word of the
  // eight-byte descriptor reserved.
  for (uint32_t i = 0; i < 6; ++i) b[i] = RawRead8(impl_->memory, (slot + i) & impl_->bus.address_mask_);
  // Bytes 0-1 are the limit, 2-4 the 24-bit base, 5 the access byte, low byte first. FF FF 00 00
  // 01 93 decodes to limit FFFFh, base 010000h, access 93h.
  out = {selector, static_cast<uint32_t>(b[2] | b[3] << 8 | b[4] << 16), static_cast<uint16_t>(b[0] | b[1] << 8),
         b[5], true};
  // True means a slot was found; the present bit, bit 7 of the access byte, is passed on without
  // being tested here.
  return true;
}

bool Machine::GetIoTraceEnabled() const { return impl_ != nullptr && impl_->bus.IsIoTraceEnabled(); }

// --- Devices ---

bool Machine::GetPitEnabled() const { return impl_ != nullptr && impl_->pit.channels[0].counting; }
// Reads the stored count without SyncPeripheralsForAccess, since syncing would advance the timer.
// The value is therefore as of the last time the PIT was brought up to date.
uint32_t Machine::GetPitPhaseTicksLeft() const { return impl_ != nullptr ? impl_->pit.channels[0].phase_ticks_left : 0; }

uint8_t Machine::GetKbcStatus() const { return impl_ != nullptr ? impl_->kbc.status : 0; }
uint8_t Machine::GetKbcCommandByte() const { return impl_ != nullptr ? impl_->kbc.command_byte : 0; }
uint8_t Machine::GetKbcOutputPort() const { return impl_ != nullptr ? impl_->kbc.output_port : 0; }
uint8_t Machine::GetKbcQueueCount() const { return impl_ != nullptr ? impl_->kbc.output_count : 0; }
// The controller stores the opposite sense, aux_disabled. The null test comes first so that an
// inert machine reports false, not an enabled port.
bool Machine::GetKbcAuxEnabled() const { return impl_ != nullptr && !impl_->kbc.aux_disabled; }
bool Machine::GetKbcAuxStreamingEnabled() const { return impl_ != nullptr && impl_->kbc.aux_reporting; }
bool Machine::GetKbcKeyboardScanningEnabled() const { return impl_ != nullptr && impl_->kbc.scanning; }

uint8_t Machine::GetVgaDacMask() const { return impl_ != nullptr ? impl_->vga.dac_mask : 0; }
uint8_t Machine::GetVgaCgaCtrlReg() const { return impl_ != nullptr ? impl_->vga.cga_mode : 0; }
uint8_t Machine::GetVgaCgaColorReg() const { return impl_ != nullptr ? impl_->vga.cga_color : 0; }
// The palette is a two-dimensional array, which CopyOf cannot take, so its 768 bytes (256 colours
// of three components) are copied flat in memory order.
std::array<uint8_t, 768> Machine::GetVgaDacRegs() const {
  std::array<uint8_t, 768> out{};
  if (impl_ != nullptr) std::copy(&impl_->vga.dac[0][0], &impl_->vga.dac[0][0] + 768, out.begin());
  return out;
}
std::array<uint8_t, 32> Machine::GetVgaCrtcRegs() const { return impl_ != nullptr ? CopyOf(impl_->vga.crtc) : std::array<uint8_t, 32>{}; }
std::array<uint8_t, 8> Machine::GetVgaSeqRegs() const { return impl_ != nullptr ? CopyOf(impl_->vga.seq) : std::array<uint8_t, 8>{}; }
std::array<uint8_t, 16> Machine::GetVgaGfxRegs() const { return impl_ != nullptr ? CopyOf(impl_->vga.gc) : std::array<uint8_t, 16>{}; }
std::array<uint8_t, 32> Machine::GetVgaAttrRegs() const { return impl_ != nullptr ? CopyOf(impl_->vga.attr) : std::array<uint8_t, 32>{}; }
// Bit 0 of graphics controller register 6 selects graphics over text addressing.
bool Machine::GetVgaGraphicsModeEnabled() const { return impl_ != nullptr && (impl_->vga.gc[6] & 0x01) != 0; }
uint8_t Machine::GetVgaTextCharHeight() const { return impl_ != nullptr ? impl_->vga.char_height : 0; }
uint16_t Machine::GetVgaScanLines() const { return impl_ != nullptr ? impl_->vga.scan_lines : 0; }
uint16_t Machine::GetVgaTextActivePageOffset() const { return impl_ != nullptr ? impl_->vga.GetActivePageOffset() : 0; }
uint64_t Machine::GetVgaTextVramSize() const { return impl_ != nullptr ? impl_->vga.vram_size : 0; }
uint64_t Machine::GetVgaTextWriteCount() const { return impl_ != nullptr ? impl_->vga.write_count : 0; }
// An offset of 0 can be a real write to the first byte; read it together with
// GetVgaTextWriteCount.
uint32_t Machine::GetVgaTextLastWriteOffset() const { return impl_ != nullptr ? impl_->vga.last_write_offset : 0; }
uint8_t Machine::GetVgaTextLastWriteValue() const { return impl_ != nullptr ? impl_->vga.last_write_value : 0; }

// --- Firmware records ---

uint64_t Machine::GetInt10CallCount() const { return impl_ != nullptr ? impl_->int10_trace.num_calls : 0; }
// A 0 is ambiguous, since AH=00h is the set-mode call; GetInt10CallCount tells whether any call
// was recorded.
uint8_t Machine::GetLastInt10AH() const { return impl_ != nullptr ? impl_->int10_trace.last_ah : 0; }
uint8_t Machine::GetLastInt10AL() const { return impl_ != nullptr ? impl_->int10_trace.last_al : 0; }
uint8_t Machine::GetInt10SeqCount() const { return impl_ != nullptr ? impl_->int10_trace.seq_count : 0; }
// The index is checked against seq_count, not the array's length, so whoever fills the record must
// keep seq_count within the array. With seq_count 3, indexes 0-2 return entries and 3 returns 0.
// The AL, CS and IP getters use the same bound.
uint8_t Machine::GetInt10AhSeqAt(uint8_t i) const {
  return impl_ != nullptr && i < impl_->int10_trace.seq_count ? impl_->int10_trace.ah_seq[i] : 0;
}
uint8_t Machine::GetInt10AlSeqAt(uint8_t i) const {
  return impl_ != nullptr && i < impl_->int10_trace.seq_count ? impl_->int10_trace.al_seq[i] : 0;
}
uint16_t Machine::GetInt10CsSeqAt(uint8_t i) const {
  return impl_ != nullptr && i < impl_->int10_trace.seq_count ? impl_->int10_trace.cs_seq[i] : 0;
}
uint16_t Machine::GetInt10IpSeqAt(uint8_t i) const {
  return impl_ != nullptr && i < impl_->int10_trace.seq_count ? impl_->int10_trace.ip_seq[i] : 0;
}

// CH and CL are returned undecoded. In the INT 13h convention CL's top two bits extend the
// cylinder: CH=34h with CL=45h means cylinder 134h, sector 5.
uint8_t Machine::GetInt13LastCH() const { return impl_ != nullptr ? impl_->bios_ctx.int13_last_ch : 0; }
uint8_t Machine::GetInt13LastCL() const { return impl_ != nullptr ? impl_->bios_ctx.int13_last_cl : 0; }
uint8_t Machine::GetInt13LastDH() const { return impl_ != nullptr ? impl_->bios_ctx.int13_last_dh : 0; }
uint16_t Machine::GetInt13LastBX() const { return impl_ != nullptr ? impl_->bios_ctx.int13_last_bx : 0; }
uint16_t Machine::GetInt13LastES() const { return impl_ != nullptr ? impl_->bios_ctx.int13_last_es : 0; }

// Builds a copy by value, so later mouse activity does not alter what the host holds. An inert
// machine yields the struct's own defaults.
Machine::MouseDriverInfo Machine::GetMouseDriverInfo() const {
  MouseDriverInfo info;
  if (impl_ == nullptr) return info;
  const MouseState& m = impl_->mouse;
  info.visible = m.visible;
  info.enabled = m.enabled;
  info.x = m.x;
  info.y = m.y;
  info.min_x = m.min_x;
  info.max_x = m.max_x;
  info.min_y = m.min_y;
  info.max_y = m.max_y;
  // Keeps the three button bits, matching the three entries of the per-button arrays below; 0Bh
  // becomes 3.
  info.buttons = m.buttons & 7;
  // The motion counters are only copied. The guest's INT 33h AX=000Bh call is the one that reads
  // and clears them, so a host read must not consume the motion.
  info.mickey_x = m.mickey_x;
  info.mickey_y = m.mickey_y;
  info.show_counter = m.show_counter;
  info.pending_events = m.pending_events;
  info.event_mask = m.event_mask;
  info.handler_segment = m.handler_segment;
  info.handler_offset = m.handler_offset;
  info.handler_ds = m.handler_ds;
  info.in_callback = m.in_callback;
  info.event_count = m.event_count;
  info.sensitivity_x = m.sensitivity_x;
  info.sensitivity_y = m.sensitivity_y;
  info.double_speed_threshold = m.double_speed_threshold;
  for (int i = 0; i < 3; ++i) {
    info.press_count[i] = m.press_count[i];
    info.release_count[i] = m.release_count[i];
    info.press_x[i] = m.press_x[i];
    info.press_y[i] = m.press_y[i];
    info.release_x[i] = m.release_x[i];
    info.release_y[i] = m.release_y[i];
  }
  // Readiness comes from the two serial port states, not from MouseState, so it can differ from
  // what the driver fields suggest.
  info.serial_mouse_ready = SerialMouseAnyPortReady(impl_->com1, impl_->com2);
  return info;
}

// --- No state behind these ---

uint8_t Machine::GetKbcLastCmd() const { return 0; }
uint8_t Machine::GetKbcLastStatus() const { return 0; }
uint8_t Machine::GetKbcLastDataRead() const { return 0; }
uint8_t Machine::GetKbcLastDataWrite() const { return 0; }
uint64_t Machine::GetKbcCmdWriteCount() const { return 0; }
uint64_t Machine::GetKbcDataReadCount() const { return 0; }
uint64_t Machine::GetKbcDataWriteCount() const { return 0; }
uint64_t Machine::GetKbcStatusReadCount() const { return 0; }
uint8_t Machine::GetKbcTraceEntryCount() const { return 0; }
// The index is ignored and the text is always empty, which agrees with the entry count of 0: a
// host loop bounded by that count never gets here.
std::string Machine::GetKbcTraceEntry(uint8_t) const { return std::string(); }
// A 0 from these INT 13h counters does not mean that no disk call was made; the running total is
// kept in bios_ctx.int13_call_count.
uint64_t Machine::GetInt13Ah0Count() const { return 0; }
uint64_t Machine::GetInt13Ah2Count() const { return 0; }
uint64_t Machine::GetInt13FailCount() const { return 0; }
uint8_t Machine::GetInt13AhSeqCount() const { return 0; }
uint8_t Machine::GetInt13AhSeqAt(uint8_t) const { return 0; }
uint8_t Machine::GetInt13AlSeqAt(uint8_t) const { return 0; }
uint16_t Machine::GetInt13BxSeqAt(uint8_t) const { return 0; }
uint8_t Machine::GetInt13ChSeqAt(uint8_t) const { return 0; }
uint8_t Machine::GetInt13ClSeqAt(uint8_t) const { return 0; }
uint16_t Machine::GetInt13CsSeqAt(uint8_t) const { return 0; }
uint8_t Machine::GetInt13DhSeqAt(uint8_t) const { return 0; }
uint8_t Machine::GetInt13DlSeqAt(uint8_t) const { return 0; }
uint16_t Machine::GetInt13EsSeqAt(uint8_t) const { return 0; }
uint16_t Machine::GetInt13IpSeqAt(uint8_t) const { return 0; }
// Only the latest port 80h byte has a place in the machine, latches.post_code, so these zeros say
// nothing about whether codes were written.
uint64_t Machine::GetPostPort80Count() const { return 0; }
uint8_t Machine::GetPostPort80LastNonZero() const { return 0; }
uint64_t Machine::GetPostPort80NonZeroCount() const { return 0; }

}  // namespace pellorn::machine

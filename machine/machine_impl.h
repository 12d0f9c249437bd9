// Machine::Impl, the object that owns every component of the emulated PC/AT, and the context
// records that connect the components: the BIOS service context shared by the interrupt hook,
// every host-side BIOS service and the ROM hypercall ports, the port contexts, and the run
// loop's clocks and schedule. Internal to the library; hosts use machine/machine.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/floppy_device.h"
#include "devices/hard_disk_device.h"
#include "devices/pic8259.h"
#include "devices/pit8253.h"
#include "devices/vga_text.h"
#include "machine/hdd_controller.h"
#include "machine/keyboard_controller.h"
#include "machine/machine.h"
#include "machine/machine_dos_trace.h"
#include "machine/machine_int10.h"
#include "machine/machine_int15.h"
#include "machine/machine_int2f.h"
#include "machine/machine_mouse.h"
#include "machine/machine_serial_mouse.h"

namespace pellorn::machine {

// One parked hard-disk transfer of the INT 13h service, finished inside the call or later by
// the run loop when the latency model's count-down ends.
struct PendingHddCompletion {
  enum Kind : uint8_t { kNone = 0, kRead = 1, kWrite = 2 };
  uint8_t kind = kNone;
  devices::HardDiskDevice* disk = nullptr;
  uint8_t drive = 0;           // write: DL - 80h of the call (1: hard disk 1); read: 0
  uint64_t lba = 0;
  uint32_t count = 0;          // sectors
  uint32_t guest_address = 0;  // read: the guest buffer, 24 bits; write: 0
  bool flush = false;          // write the image file back after the write
  std::vector<uint8_t> data;   // the sector bytes
};

// The context of the interrupt hook, of every BIOS service and of the two ROM hypercalls.
// Pointers are plain, non-owning pointers into the same Machine::Impl; Reset sets them.
struct BiosIntContext {
  // INT 10h context (leading part, passed to Int10Hook as such).
  Int10Context int10;

  // Component pointers.
  MouseState* mouse = nullptr;
  KbcState* kbc = nullptr;
  devices::FloppyDevice* floppy = nullptr;
  devices::HardDiskDevice* hard_disk0 = nullptr;
  devices::HardDiskDevice* hard_disk1 = nullptr;
  uint8_t* cmos = nullptr;  // the 128 CMOS registers
  core::PhysicalMemory* memory = nullptr;
  core::CPU286* cpu = nullptr;
  Machine::Impl* impl = nullptr;

  // INT 15h settings (resolved by every Reset).
  Int15RuntimeConfig int15;

  // Serial mouse.
  bool serial_mouse_enabled = false;
  uint8_t mouse_irq = 0xFF;  // FFh until the first Reset

  // INT 13h call record: the registers of the last call as they were on entry.
  uint8_t int13_last_status = 0;  // AH=01h returns it
  uint64_t int13_call_count = 0;
  uint8_t int13_last_ah = 0, int13_last_al = 0, int13_last_ch = 0, int13_last_cl = 0;
  uint8_t int13_last_dh = 0, int13_last_dl = 0;
  uint16_t int13_last_es = 0, int13_last_bx = 0;
  uint8_t int13_last_cf = 0;  // the carry the last call returned

  // Reserved: nothing opens, writes or reads them.
  FILE* trace_file = nullptr;
  std::string trace_name;

  // Hard-disk readiness (of hard disk 0) and timing. Times are host monotonic nanoseconds.
  bool hdd_spinup_enabled = false;
  bool hdd_spinup_active = false;
  bool hdd_spun_up = false;
  double hdd_spinup_seconds = 0;
  int64_t hdd_ready_time_ns = 0;
  bool hdd_seek_test_pending = false;
  double hdd_seek_test_seconds = 0;
  int64_t hdd_seek_test_deadline_ns = 0;
  bool hdd_settling = false;
  int64_t hdd_settle_end_ns = 0;
  double hdd_overhead_ms = 0;  // > 0: hard-disk transfers go through pending_hdd
  HddController* hdd_controller = nullptr;
  PendingHddCompletion* pending_hdd = nullptr;
  // A transfer parked by the latency model holds its caller at the INT 13h (or OUT B2h)
  // instruction, which re-executes until the data is in place; only then does the call return,
  // with the transfer's own status. Cleared by Reset.
  bool int13_wait_active = false;
  bool int13_wait_done = false;
  uint8_t int13_wait_status = 0;
  uint16_t int13_wait_cs = 0, int13_wait_ip = 0;  // the held instruction

  // INT 2Fh tracking.
  uint16_t int2f_vector_offset = 0, int2f_vector_segment = 0;
  bool int2f_vector_recorded = false;
  uint16_t int2f_previous_offset = 0, int2f_previous_segment = 0;
  bool int2f_vector_changed = false;

  // PSP and DTA tracking (never cleared by Reset).
  uint16_t current_psp = 0;
  bool current_psp_valid = false;
  uint16_t current_dta_segment = 0, current_dta_offset = 0x0080;
  bool current_dta_valid = false;
  bool get_psp_pending = false;  // an INT 21h AH=51h/62h awaits its return
  uint8_t get_psp_ah = 0;
  uint16_t get_psp_site_cs = 0, get_psp_site_ip = 0;
};

// System control port A (fast A20 gate).
struct Port92State {
  uint8_t value = 0;  // last byte written; bit 1 mirrors the A20 gate
  core::Bus* bus = nullptr;
  bool fast_a20_offered = true;
  core::CPU286* cpu = nullptr;  // reset by a rising bit 0 (fast reset); null: no reset
};

// System control port B: speaker gate, refresh toggle, channel 2 output.
struct Port61State {
  uint8_t value = 0;  // last byte written, bits 4 and 5 cleared
  devices::PIT8253* pit = nullptr;
  KbcState* kbc = nullptr;  // linked, not read by the handlers
  uint8_t refresh_bit = 0;  // 00h or 10h, toggled every 16 steps
  uint8_t step_counter = 0; // 0-15
};

struct ShutdownHookContext {
  core::PhysicalMemory* memory = nullptr;
  uint8_t* cmos = nullptr;
  KbcState* kbc = nullptr;
  Port92State* port92 = nullptr;
  devices::PIC8259* pic_master = nullptr;
  devices::PIC8259* pic_slave = nullptr;
};

// The context of the VGA memory windows.
struct VgaMmioContext {
  devices::VGAText* vga = nullptr;
  core::Bus* bus = nullptr;
};

// The byte latches of ports the machine does not model (DMA, floppy controller, probes).
struct PortLatches {
  uint8_t d4 = 0, d6 = 0;
  uint8_t post_code = 0;  // port 80h
  uint8_t d8_df[8] = {};
  uint8_t dma1[16] = {};      // 00h-0Fh
  uint8_t dma2[16] = {};      // C0h-CFh
  uint8_t p400[16] = {};      // 400h-40Fh
  uint8_t probe238[8] = {};   // 238h-23Fh
  uint8_t probe2f2[6] = {};   // 2F2h-2F7h
  uint8_t probe6f2[6] = {};   // 6F2h-6F7h
  uint8_t fdc[8] = {};        // 3F0h-3F7h
};

// A 4 KiB copy of guest memory 2700h-36FFh kept across one step of one DOS boot sequence.
struct MsbioShadow {
  static constexpr uint32_t kBase = 0x2700;
  static constexpr uint32_t kSize = 0x1000;
  uint8_t bytes[kSize] = {};
  bool saved = false;
  bool restored = false;
  bool armed = true;
  uint64_t saved_tick = 0;
  uint64_t restored_tick = 0;
};

struct ClockSettings {
  bool realtime_on = false;
  uint64_t cpu_hz = 30'000'000;
  uint64_t pit_accumulator = 0;     // PIT input-tick fractions, units of 1/cpu_hz
  uint64_t ns_per_clock = 33;       // whole part
  uint64_t ns_remainder = 10'000'000;  // per clock, units of 1/cpu_hz ns
  uint64_t ns_accumulator = 0;
  double post_cpu_mhz = 8.0;
};

struct Int21ReadTracking {
  bool on = false;
  bool pending = false;
  uint64_t int_count = 0;
  uint16_t site_cs = 0, site_ip = 0;
  uint16_t bx = 0, cx = 0, ds = 0, dx = 0;
};

// The run loop's schedule. The duties that need not run every step (the PIT count-down with
// IRQ 0, the port 61h refresh toggle, the hard-disk latency count-down and completion, the
// typematic repeat) run lazily: each device remembers up to which step (or CPU clock) it has
// been advanced, port handlers that observe a device bring it up to date first, and the loop
// only stops when the earliest of those events is due. What the guest sees is exactly what a
// step-by-step count-down would show.
inline constexpr uint8_t kPreMouse = 0x01;        // a handler call is running or events wait for one
inline constexpr uint8_t kPreDosTracking = 0x02;  // INT 21h read or get-PSP tracking
inline constexpr uint8_t kPreIoTrace = 0x04;      // the bus's I/O trace is on
inline constexpr uint8_t kPrePic = 0x08;          // an interrupt controller may have a request

struct RunSchedule {
  // Copies of the clock settings, taken at each RunTicks entry.
  bool realtime_on = false;
  uint64_t cpu_hz = 30'000'000;
  uint64_t ns_per_clock = 33;
  uint64_t ns_remainder = 10'000'000;

  uint64_t tick = 0;              // the step being run (inside RunTicks) or the machine tick
  uint64_t end_tick = UINT64_MAX; // the tick the current RunTicks call ends at
  uint64_t step_start_cycle = 0;  // cycle_count when the current step began
  uint64_t next_event_tick = 0;   // the post-step duties run once tick reaches this...
  uint64_t next_event_cycle = UINT64_MAX;  // ...or cycle_count reaches this
  uint64_t pit_tick = 0;          // clock off: the PIT has been advanced for steps before this
  uint64_t pit_cycle = 0;         // clock on: for clocks before this count
  uint64_t port61_tick = 0;       // the refresh toggle has been applied for steps before this
  uint64_t hdd_cycle = 0;         // latency counted for clocks before this count
  // Pre-step duties that may be due (kPre* bits), recomputed at RunTicks entry and whenever the
  // post-step duties run; code that arms one of them during a step (the INT 21h get-PSP
  // tracking, the mouse driver's handler and event mask) calls RequestRunLoopService.
  uint8_t pre_flags = 0;
  // A controller has a request but IF is clear: the steps run as batches that end once a step
  // sets IF (then the request is looked at again), not with the per-step check of kPrePic.
  bool pic_waits_for_if = false;
  // Handlers of the ports through which a device can raise a request, wrapped so that an
  // access also calls RequestPicCheck (60h, 64h, 3F8h-3FFh, 2F8h-2FFh, by WrappedPortIndex).
  core::Bus::PIOReadHandler wrapped_read[18] = {};
  core::Bus::PIOWriteHandler wrapped_write[18] = {};
  // The code segment the MSBIO shadow waits for (9F0Ch to save, 0070h to restore); a value no
  // segment register holds once it is disarmed.
  uint32_t msbio_watch_cs = 0x9F0C;
  bool hdd_first_step = false;    // a request was submitted during the current step
  bool hdd_first_step_in_clocks = false;  // ... and that step counts its clocks (not 1)
  bool in_run = false;
  bool io_trace_on = false;       // the bus's I/O trace switch, read at RunTicks entry
};

// What the machine found at its CMOS file's path when it was built, and what the save needs to
// keep the guest's clock setting as an offset from the host's clock.
struct CmosFileState {
  enum Kind : uint8_t {
    kNoFile,   // the host asked for no file: nothing is read or written
    kMissing,  // no file yet: the save creates it
    kLoaded,   // the machine's own file: the save replaces it
    kForeign,  // a file this machine could not read as its own: never overwritten
  };
  Kind kind = kNoFile;
  std::string reason;                 // kForeign: why the file is not taken
  int64_t clock_offset_seconds = 0;   // the guest's clock minus the host's, from the file
  int64_t host_seconds_at_start = 0;  // the host time the clock registers were set from
  uint8_t clock_at_start[7] = {};     // registers 00h, 02h, 04h, 07h, 08h, 09h, 32h as set then
};

struct Machine::Impl {
  Impl(uint64_t memory_bytes, uint64_t vga_memory_bytes, const std::string& cmos_file_path = "pellorn_cmos.json");
  static void* operator new(size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) { ::operator delete(p, std::align_val_t{64}); }

  DosCdsCache dos_cds_cache;
  std::string cmos_path = "pellorn_cmos.json";  // empty: no CMOS file
  bool cmos_file_read_only = false;              // read at construction, never written
  core::PhysicalMemory memory;
  core::Bus bus;
  core::CPU286 cpu;
  devices::PIC8259 pic_master;
  devices::PIC8259 pic_slave;
  devices::PIT8253 pit;
  devices::VGAText vga;
  Int10CallRecord int10_trace;
  MouseState mouse;
  BiosIntContext bios_ctx;
  PendingHddCompletion pending_hdd;
  HddController hdd_controller;
  devices::FloppyDevice floppy;
  devices::HardDiskDevice hard_disks[2];
  Port92State port92;
  Port61State port61;
  KbcState kbc;
  SerialMousePortState com1, com2;
  PortLatches latches;
  MsbioShadow msbio;
  std::array<uint8_t, 128> cmos{};
  uint8_t cmos_index = 0;  // follows cmos: the CMOS port handlers reach it from the array
  ShutdownHookContext shutdown_ctx;
  ClockSettings clock;
  VgaMmioContext vga_mmio_ctx;
  Int21ReadTracking int21_read;
  Machine::DosInt21ReadInfo dos_last_int21_read{};

  RunSchedule sched;
  bool vga_windows_registered = false;

  // Host experience: the CMOS file, the reasons given to the host, the power state.
  CmosFileState cmos_file;
  std::string last_disk_error;        // the reason of the last failed attach or eject; empty after success
  std::string last_write_back_report; // what the host's last WriteBackAll reported
  bool powered_on = false;            // set by Reset: disks attached from then on are hot-plugged
  // LoadBIOS: the image is the library's own ROM, whose keyboard interrupt offers every scan
  // code to INT 15h AH=4Fh (which the configuration table then reports).
  bool rom_calls_keyboard_intercept = false;
};

// Points the BIOS context at the Impl's members (all stable for the Impl's lifetime). The
// constructor does it, so the host disk interface works before the first Reset; Reset again.
// The library's own units and white-box tests reach a Machine's implementation through this
// (null for an inert machine).
struct MachineAccess {
  static Machine::Impl* Of(const Machine& m) { return m.impl_; }
};
inline Machine::Impl* ImplOf(const Machine& m) { return MachineAccess::Of(m); }

// The loop behind Machine::RunTicks: runs n ticks from `tick`, stores the final tick back and
// returns it (machine_run.cc).
uint64_t RunTicksLoop(Machine::Impl* impl, uint64_t n, uint64_t& tick);
// Cascades a slave request to master line 2 and, when the CPU accepts interrupts, hands the
// highest-priority request's vector to the CPU. True when a vector was handed over.
bool TryDeliverPendingPicInterrupts(Machine::Impl& impl);

void SetBiosContextPointers(Machine::Impl& impl);

// --- Process-wide: the one live machine (see machine.h) ---
// Null while no usable Machine exists. Port handlers of the lazily advanced devices use it to
// reach the run schedule.
extern Machine::Impl* g_live_impl;

// --- CMOS (machine_cmos_storage.cc) ---
using CmosArray = std::array<uint8_t, 128>;
// The power-on contents from the given local time (null: every time field 0).
void InitializeCmosDefaultsFromTime(CmosArray& cmos, const std::tm* local);
// The power-on contents from the host's current local time (or the test time source).
void InitializeCmosDefaults(CmosArray& cmos);
// Replaces the host clock for InitializeCmosDefaults (tests); null restores time/localtime.
using CmosLocalTimeSource = bool (*)(std::tm& out);
void SetCmosLocalTimeSourceForTesting(CmosLocalTimeSource source);
bool LoadCmosFromJson(const std::string& path, CmosArray& cmos);
bool SaveCmosToJson(const std::string& path, const CmosArray& cmos);
// The exact text SaveCmosToJson writes; with a non-zero offset, a "clock_offset_seconds" line
// follows the version line.
std::string FormatCmosJson(const CmosArray& cmos);
std::string FormatCmosJson(const CmosArray& cmos, int64_t clock_offset_seconds);
// The constructor's load: defaults, then the registers of the file at `path` when it is
// this machine's own (a file that is not is reported on stderr and left alone), then the clock
// registers from the host's local time plus the file's offset. Fills `file`.
void LoadCmosForConstruction(const std::string& path, CmosArray& cmos, CmosFileState& file);
// Saves the registers to `path` (with the guest's clock offset when the guest set its
// clock); true with nothing done for kNoFile; false with the reason otherwise.
bool SaveCmosForWriteBack(const std::string& path, const CmosArray& cmos, CmosFileState& file, std::string& reason);
// The register list parse of LoadCmosFromJson on a text; false leaves cmos unchanged.
bool ParseCmosJson(const std::string& text, CmosArray& cmos);

// --- Ports (machine_ports.cc) ---
// Rows 1-20 of the port map, then the VGA windows (once per machine), the VGA ports and E9h.
void RegisterSystemPorts(Machine::Impl& impl);
void RegisterVgaWindowsAndPorts(Machine::Impl& impl);
// Ports B2h and B3h, registered last.
void RegisterHypercallPorts(Machine::Impl& impl);
bool LegacyWin30ProbePortLatchesEnabled();

// --- Run loop (machine_run.cc) ---
// Makes the run loop run its post-step duties after the current step (or at the next step):
// called by code that changes what the schedule depends on while the loop runs.
inline void RequestRunLoopService(Machine::Impl& impl) { impl.sched.next_event_tick = 0; }
// Makes the run loop look at the interrupt controllers before the next step: called wherever a
// request can appear while the loop runs (the PIC ports, the keyboard controller and serial
// ports, the host-side services); the loop itself notices what its own count-downs raise, and
// RunTicks looks at entry for what the host did between calls.
inline void RequestPicCheck(Machine::Impl& impl) { impl.sched.pre_flags |= kPrePic; }
// Brings the PIT and the port 61h refresh toggle up to the current step; port handlers call it
// before they read or change them.
void SyncPeripheralsForAccess(Machine::Impl& impl);
// Brings the hard-disk latency count-down up to the start of the current step (before a new
// request replaces the one in flight).
void SyncHddLatencyForSubmit(Machine::Impl& impl);
// Advances PIT channels by k input ticks as the run loop does; true when IRQ 0 was raised.
bool AdvancePitChannels(devices::PIT8253& pit, uint64_t k);
// PIT input ticks until channel 0 next raises IRQ 0 (UINT64_MAX: never without a reprogram).
uint64_t PitTicksUntilIrq0(const devices::PIT8253& pit);

// --- Interrupt hook (machine_int_hook.cc) ---
bool BiosInterruptHook(uint8_t vector, core::CPU286* cpu, void* context);
bool MaybeLogOrPoisonEmptyBiosStub(uint8_t vector, core::CPU286& cpu, core::PhysicalMemory& memory);
uint16_t ReadPhysWord(const core::PhysicalMemory& memory, uint32_t address);

// --- Disk service (machine_int13.cc) ---
bool Int13Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool Int13HandleDisk(core::CPU286& cpu, BiosIntContext& ctx);
// The same, for a call made by the instruction of `insn_length` bytes just before CS:IP (2 for
// INT 13h and OUT B2h,AL; 1 for OUT DX,AL), which can be held while a transfer is in flight.
bool Int13HandleDiskAt(core::CPU286& cpu, BiosIntContext& ctx, uint8_t insn_length);
bool CompletePendingHddCompletion(PendingHddCompletion& pending, BiosIntContext& ctx);
// Completes the parked transfer (the run loop, when its count-down ends) and keeps its status
// for the held caller.
void CompleteParkedTransferForCaller(BiosIntContext& ctx);
// Finishes a parked transfer at once, with IRQ 14 as at the end of its count-down: another call
// needs the single record, or the host is about to change the disk the transfer belongs to.
void FinishParkedTransferNow(BiosIntContext& ctx);
void EmptyPendingHddCompletion(PendingHddCompletion& pending);
// The drive type AH=08h reports in BL for a diskette of this geometry: 01h 360K, 02h 1.2M, 03h
// 720K, 04h 1.44M, 00h for any other layout.
uint8_t FloppyDriveType(const devices::BlockGeometry& g);

// --- Readiness and hypercalls (machine_hdd_ready.cc) ---
bool IsHddReady(BiosIntContext& ctx);
bool WaitForHddReady(BiosIntContext& ctx);
void StartHddSpinupDelay(BiosIntContext& ctx);
bool IsHardDiskReadyNoAdvance(const BiosIntContext& ctx);
void DiskHypercall(uint16_t port, uint8_t value, void* context);
void HddBootSyncHypercall(uint16_t port, uint8_t value, void* context);
// Replaces the host's monotonic clock for the readiness state (tests); null restores it.
using MonotonicNsSource = int64_t (*)();
void SetMonotonicNsSourceForTesting(MonotonicNsSource source);
int64_t MonotonicNowNs();

// --- Bootstrap and tables (machine_bios_boot.cc, machine_boot_loader.cc) ---
bool Int19Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool LoadInt19BootSector(BiosIntContext& ctx, std::vector<uint8_t>& sector, uint8_t& drive);
void PublishFixedDiskParameterTables(core::PhysicalMemory& memory, const devices::HardDiskDevice& disk0,
                                     const devices::HardDiskDevice& disk1);
void ConfigureEbdaBda(core::PhysicalMemory& memory, bool ebda);
void WriteBdaHardDiskCount(core::PhysicalMemory& memory, const devices::HardDiskDevice& disk0,
                           const devices::HardDiskDevice& disk1);

// --- Shutdown resume (machine_shutdown.cc) ---
bool MachineShutdownHook(core::CPU286* cpu, void* context);

// --- Provided by the video, time and keyboard units ---
// Int10Hook and Int10TeletypeMode6 (machine_int10.h), InstallSyntheticInt10Fonts and
// SyncBdaCursorFromVga (video_fonts.h), ResetKeyboardController and
// RegisterKeyboardControllerPorts (keyboard_controller.h), and:
bool Int1aHook(core::CPU286& cpu, BiosIntContext& ctx);

// --- Small raw-memory helpers shared by the units ---
inline uint8_t RawRead8(const core::PhysicalMemory& m, uint64_t a) {
  return a < m.size_ ? core::PhysicalMemory::data_[a] : 0xFF;
}
inline void RawWrite8(core::PhysicalMemory& m, uint64_t a, uint8_t v) {
  if (a < m.size_) core::PhysicalMemory::data_[a] = v;
}
inline void RawWrite16(core::PhysicalMemory& m, uint64_t a, uint16_t v) {
  RawWrite8(m, a, static_cast<uint8_t>(v));
  RawWrite8(m, a + 1, static_cast<uint8_t>(v >> 8));
}
// Real-mode segment caches as the machine layer loads them.
inline void LoadRealModeSegment(core::CPU286& cpu, uint16_t& reg, core::CPU286::SegDescCache& cache,
                                uint16_t value, bool code) {
  reg = value;
  cache = {static_cast<uint32_t>(value) << 4, 0xFFFF, static_cast<uint8_t>(code ? 0x9B : 0x93), 1};
  if (code) cpu.cs_base_ = static_cast<uint32_t>(value) << 4;
}
// The base of ES (or any data segment) as the services use it: the cache base when valid.
inline uint32_t SegmentBase(uint16_t selector, const core::CPU286::SegDescCache& cache) {
  return cache.valid ? cache.base : static_cast<uint32_t>(selector) << 4;
}

}  // namespace pellorn::machine

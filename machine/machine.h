// The exported PC/AT: one Machine owns an 80286, its RAM, the interrupt controllers, the
// interval timer, the VGA adapter, the keyboard controller, the CMOS RAM and the disks, and
// serves the host-side BIOS services. The host loads a ROM, attaches images, resets, and then
// advances the machine in steps, injecting input and inspecting state between the calls.
//
// Ownership: the host owns the Machine; the Machine owns one heap-allocated Machine::Impl that
// holds every component by value. Not thread-safe: every member is called from one thread.
//
// One live Machine per process. Guest RAM, display memory and the bus's handler tables are
// process-wide, so a second Machine constructed while another is alive would wipe the first
// one's memory. Such a second Machine is built inert instead: it touches nothing, IsUsable()
// returns false, every member that returns bool returns false, every reader returns 0 (or an
// empty value) and every other member does nothing; its destruction writes nothing. A Machine
// constructed after the previous one was destroyed is a normal, usable machine.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_state.h"
#include "devices/vga_text.h"

namespace pellorn::machine {

class Machine {
 public:
  struct Impl;

  // --- Exported records (field order and widths are part of the interface) ---
  struct FloppyInfo {
    bool present = false;
    bool read_only = false;
    std::string image_path;
    uint64_t size_bytes = 0;
    uint64_t sector_count = 0;
    uint32_t sector_size = 0;
  };
  struct HardDiskInfo {
    bool present = false;
    bool read_only = false;
    std::string image_path;
    uint64_t size_bytes = 0;
    uint64_t sector_count = 0;
    uint32_t sector_size = 0;
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors_per_track = 0;
  };
  struct HddTimingInfo {
    uint32_t seek_distance = 0;  // 0-4095
    double seek_ms = 0;
    double transfer_ms = 0;
    double total_ms = 0;
    uint64_t request_number = 0;  // 1-based; 0: no timed request
  };
  struct DosInt21ReadInfo {
    uint8_t ok;
    uint64_t int_count;
    uint64_t ret_match_count;
    uint16_t ret_caller_cs, ret_caller_ip, ret_resume_cs, ret_resume_ip;
    uint16_t handle;
    uint16_t requested;
    uint16_t bytes_read;
    uint16_t buffer_segment, buffer_offset;
    uint32_t buffer_linear;
    uint16_t ax;
    uint8_t cf;
    uint8_t data[64];
    uint8_t data_length;
  };
  struct CpuDescriptorInfo {
    uint16_t selector = 0;
    uint32_t base = 0;  // 24 bits used
    uint16_t limit = 0;
    uint8_t access = 0;
    bool valid = false;
  };

  // --- Life cycle ---

  // Builds every component (nothing is wired until Reset). memory_bytes is the installed RAM
  // (clamped to 16 MiB), vga_memory_bytes the display memory (clamped to 512 KiB; 0 means no
  // VGA memory windows). The CMOS RAM gets its defaults from the host's local time and is then
  // loaded from "pellorn_cmos.json" in the working directory when that file is usable.
  //
  // The clock registers always follow the host's local time at construction (a PC's clock runs
  // while it is off), plus the offset the file keeps when the guest set its clock. A file that
  // exists but is not one the machine can read (malformed, too large, not a regular file) is
  // named on stderr and never overwritten.
  Machine(uint64_t memory_bytes, uint64_t vga_memory_bytes);
  // The same with the CMOS file at `cmos_file` (relative to the working directory at each read
  // and write); an empty text means no CMOS file: nothing is read or saved.
  Machine(uint64_t memory_bytes, uint64_t vga_memory_bytes, const std::string& cmos_file);
  // Does what WriteBackAll does; a destructor cannot return its result, so whatever it could not
  // save is said on stderr (unless the host's last WriteBackAll already reported the same).
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // False for an inert Machine (one constructed while another was alive).
  bool IsUsable() const { return impl_ != nullptr; }

  // Writes everything the guest changed back to its files: a parked hard-disk transfer is
  // finished, dirty hard-disk sectors go into their images, a changed floppy image into its
  // file, and the CMOS RAM into the CMOS file. True when all of it is saved; otherwise false,
  // and `error` has one line per item not saved, naming its file and the reason. What failed
  // stays pending (dirty sectors, a changed floppy), so a later call can retry.
  bool WriteBackAll(std::string& error);

  // Copies a ROM image so that it ends at physical 100000h and patches its power-on CPU text
  // ("CPU: Intel 80286 @ 8 MHz", first occurrence with a byte after it) with the speed set by
  // ConfigureBiosPostCpuMhz. False, with nothing changed, for an empty image, one above 1 MiB,
  // or installed RAM below 1 MiB.
  bool LoadBIOS(const std::vector<uint8_t>& bytes);
  // Reads the file whole (after checking its size) and loads it as above. False when the file
  // is missing, not a regular file, empty, above 1 MiB or unreadable.
  bool LoadBIOS(const std::string& path);
  // The speed shown by the next LoadBIOS's power-on text (rounded, 1-999; "MAX" for zero,
  // negative or non-finite values).
  void ConfigureBiosPostCpuMhz(double mhz);

  // Power-on: resets the CPU to F000:FFF0 and every device, writes the low-memory tables and
  // wires the ports, the VGA windows and the hooks. Must precede the first RunTicks.
  void Reset();
  // Runs n machine ticks (one CPU step each); returns the tick count since the last Reset.
  uint64_t RunTicks(uint64_t n);
  // The loop behind RunTicks: runs n ticks from `tick`, stores the final tick back and
  // returns it. `file` is not used.
  static uint64_t RunTicksImpl(Impl* impl, uint64_t n, uint64_t& tick, FILE* file);
  // Cascades a slave request to master line 2 and, when the CPU accepts interrupts, hands the
  // highest-priority request's vector to the CPU. True when a vector was handed over.
  static bool TryDeliverPendingPicInterrupts(Impl& impl);
  // Machine ticks run since the last Reset.
  uint64_t GetTick() const { return tick_; }

  // --- Configuration ---

  // Real-time peripheral clock: with it on, the PIT advances at 1,193,182 Hz against the CPU
  // clock rate cpu_hz; with it off, one PIT tick per step. The rate also drives the hard-disk
  // latency count-down and the typematic period in both modes.
  void ConfigureRealtimePeripheralClock(bool on, double cpu_hz);
  void ConfigureIoTrace(core::Bus::IoTraceCallback callback, void* user);
  void SetIoTraceEnabled(bool on);
  // Hard-disk latency model; a positive overhead parks INT 13h transfers, a positive rate as
  // well makes them complete later in the run loop with IRQ 14.
  void ConfigureHardDiskPerformance(double overhead_ms, double transfer_kbps, double full_stroke_seek_ms,
                                    double jitter_percent);
  void ConfigureHardDiskSpinupDelay(bool enabled, double seconds);
  void ConfigureHardDiskSeekTestDelay(bool enabled, double seconds);
  void EnableDosLastInt21ReadTracking(bool on);

  // --- Disks ---

  // The reason the last attach or eject (of either drive kind) failed, for a host to show;
  // empty after one that succeeded. The attach members keep their bool results.
  const std::string& GetLastDiskError() const;
  // Attaches a floppy image. Without read_only the file must be writable by this process (the
  // guest's writes go back into it), else the attach fails with the reason.
  bool AttachFloppyImage(const std::string& path, bool read_only);
  // Writes a changed image back first; false (the disk stays attached) when that fails.
  bool EjectFloppy();
  bool HasFloppy() const;
  bool GetFloppyInfo(FloppyInfo& info) const;
  bool AttachHardDiskImage(const std::string& path, bool read_only);
  bool AttachSecondHardDiskImage(const std::string& path, bool read_only);
  // Flushes dirty sectors first; false (the disk stays attached) when that fails.
  bool EjectHardDisk();
  bool HasHardDisk() const;
  bool GetHardDiskInfo(uint8_t drive, HardDiskInfo& info) const;
  bool FlushHardDiskImage(uint8_t drive, std::string& error);
  bool ReloadHardDiskImage(uint8_t drive, std::string& error);
  bool WriteHardDiskBytes(uint8_t drive, uint64_t offset, const std::vector<uint8_t>& bytes, std::string& error);
  bool ReadHardDiskBytes(uint8_t drive, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) const;
  bool IsHddIoBusy() const;
  HddTimingInfo GetLastHddTimingInfo() const;
  bool PollHardDiskReady();
  bool IsHardDiskReady() const;
  bool WaitForHardDiskReady() const;
  bool IsHardDiskSeekTestPending() const;
  double GetHardDiskSpinupRemainingSeconds() const;
  double GetHardDiskSeekTestRemainingSeconds() const;
  void NotifyHardDiskPowerOff();

  // --- Inspection (raw memory: no A20 mask, no VGA windows) ---

  uint8_t ReadMemory(uint32_t address) const;
  void WriteMemory(uint32_t address, uint8_t value);
  void WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  // Registers: 0 CS, 1 IP, 2 AX, 3 BX, 4 CX, 5 DX, 6 SP, 7 BP, 8 SI, 9 DI, 10 DS, 11 ES, 12 SS.
  uint16_t GetRegister(int index) const;
  void SetRegister(int index, uint16_t value);
  uint8_t GetCF() const;
  uint8_t GetZF() const;
  uint8_t GetIF() const;
  uint8_t GetHalted() const;
  uint16_t GetCpuMsw() const;
  core::CPUState GetCPUState() const;
  bool GetA20Enabled() const;
  uint8_t GetPicIRR() const;
  uint8_t GetPicISR() const;
  uint8_t GetPicMask() const;
  uint8_t GetSlavePicIRR() const;
  uint8_t GetSlavePicISR() const;
  uint8_t GetSlavePicMask() const;
  uint8_t GetPitMode() const;
  uint32_t GetPitReload() const;
  uint32_t GetPitCounter() const;
  bool GetPitOutput() const;
  uint8_t GetPort61() const;
  const uint8_t* GetVgaTextVram() const;
  uint16_t GetVgaTextColumns() const;
  uint16_t GetVgaTextRows() const;
  uint16_t GetVgaTextStartAddress() const;
  devices::VGAText::CursorInfo GetVgaTextCursor() const;
  uint8_t GetBdaVideoMode() const;
  uint64_t GetInt13CallCount() const;
  uint8_t GetInt13LastAH() const;
  uint8_t GetInt13LastAL() const;
  uint8_t GetInt13LastDL() const;
  uint8_t GetInt13LastStatus() const;
  uint8_t GetInt13LastCfAfter() const;
  uint8_t GetPostPort80Value() const;
  uint64_t GetMsbioShadowSavedTick() const;
  uint64_t GetMsbioRestoredTick() const;
  DosInt21ReadInfo GetDosLastInt21ReadInfo() const;

  // --- Keyboard injection (machine_keyboard.cc) ---
  // BEGIN keyboard-injection declarations: maintained by the keyboard unit.
  // Keyboard input. Two destinations: the BIOS keyboard buffer and shift flags (041Ah-043Dh,
  // 0417h), which INT 16h and DOS read without an interrupt, and the 8042's queues, which the
  // guest reads through port 60h after IRQ 1. `scan` is a set-1 make code; the break members
  // take the make code and send scan | 80h. A make arms the typematic repeat (not for Shift,
  // Ctrl, Alt, the lock keys, SysRq or codes from 80h up); the break of the same key stops it.
  // A "delivery attempt" hands a pending IRQ 1 to the CPU at once when it accepts interrupts.
  // Codes for the controller wait in its deferred queue while the keyboard is disabled or the
  // output queue is full; when that queue is full too, the controller part fails and changes
  // nothing. While the guest has scanning off, codes are accepted and dropped.

  // The key into the BIOS buffer (Caps Lock and Insert toggle, a modifier sets its flag and
  // takes no slot), and, when scan is not 0, its make code to the controller with a delivery
  // attempt. True when either part took the key (with scan 0: when the buffer took it).
  bool InjectKeyboardKey(uint8_t ascii, uint8_t scan);
  // The BIOS-buffer part of InjectKeyboardKey alone; scan may be 0. False when the buffer is full.
  bool InjectKeyboardBiosKey(uint8_t ascii, uint8_t scan);
  // The make code alone (ascii is ignored; no shift flags), with a delivery attempt. False for 0.
  bool InjectHostKeyboardKey(uint8_t ascii, uint8_t scan);
  // The make code with the modifier's shift flag set, and a delivery attempt. False for 0.
  bool InjectKeyboardScancodeMake(uint8_t scan);
  bool InjectHostKeyboardScancodeMake(uint8_t scan);  // the same as InjectKeyboardScancodeMake
  // The break code; the modifier's shift flag is cleared first (also when the queue then
  // refuses). No delivery attempt: IRQ 1 waits for the next step. False for 0.
  bool InjectKeyboardBreak(uint8_t scan);
  // The break code, then the shift flag cleared, with a delivery attempt. False for 0.
  bool InjectHostKeyboardBreak(uint8_t scan);
  bool InjectKeyboardScancodeBreak(uint8_t scan);
  bool InjectHostKeyboardScancodeBreak(uint8_t scan);  // the same as InjectKeyboardScancodeBreak
  // END keyboard-injection declarations.

  // The implementation, for the library's own units and white-box tests; null when inert.
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_ = nullptr;
  Impl* run_impl_ = nullptr;  // the same pointer; RunTicks passes this one to RunTicksImpl
  uint64_t tick_ = 0;         // machine ticks since the last Reset
  FILE* run_file_ = nullptr;  // always null
};

}  // namespace pellorn::machine

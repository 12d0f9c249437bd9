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

#include "core/cpu_state.h"
#include "core/io_trace.h"
#include "devices/vga_cursor.h"

namespace pellorn::machine {

class Machine {
 public:
  struct Impl;

  // The register indices of GetRegister and SetRegister.
  enum class Register : int {
    kCS = 0, kIP = 1, kAX = 2, kBX = 3, kCX = 4, kDX = 5, kSP = 6,
    kBP = 7, kSI = 8, kDI = 9, kDS = 10, kES = 11, kSS = 12,
  };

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
    uint64_t sector_count = 0;    // the whole image
    uint32_t sector_size = 0;
    uint32_t cylinders = 0;       // whole cylinders, at most 1024, as INT 13h AH=08h reports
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
  // A copy of the INT 33h driver's state, plus whether a serial mouse port is ready.
  struct MouseDriverInfo {
    bool visible = false;
    bool enabled = false;
    uint16_t x = 0, y = 0;
    uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    uint8_t buttons = 0;  // bit 0 left, 1 right, 2 middle
    int16_t mickey_x = 0, mickey_y = 0;
    int16_t show_counter = 0;
    uint16_t pending_events = 0;
    uint16_t event_mask = 0;
    uint16_t handler_segment = 0, handler_offset = 0;
    uint16_t handler_ds = 0;
    bool in_callback = false;
    uint8_t event_count = 0;
    uint16_t sensitivity_x = 0, sensitivity_y = 0, double_speed_threshold = 0;
    uint16_t press_count[3] = {}, release_count[3] = {};
    uint16_t press_x[3] = {}, press_y[3] = {}, release_x[3] = {}, release_y[3] = {};
    bool serial_mouse_ready = false;  // the mouse's port has DTR and RTS on (COM1 or COM2)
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
  // With read_only the CMOS file is still read at construction (above) but WriteBackAll and the
  // destructor leave it unwritten, so a run changes no file. Off by default.
  void SetCmosFileReadOnly(bool read_only);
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
  // Machine ticks run since the last Reset.
  uint64_t GetTick() const { return tick_; }

  // --- Configuration ---

  // Real-time peripheral clock: with it on, the PIT advances at 1,193,182 Hz against the CPU
  // clock rate cpu_hz; with it off, one PIT tick per step. The rate also drives the hard-disk
  // latency count-down and the typematic period in both modes.
  void ConfigureRealtimePeripheralClock(bool on, double cpu_hz);
  void ConfigureIoTrace(core::IoTraceCallback callback, void* user);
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
  // empty after one that succeeded. The attach members keep their bool results and print
  // nothing. The reasons name the file; among them "in use by another process: PATH" (another
  // process has it attached for writing, or for reading while this attach would write) and
  // "already attached as hard disk 0: PATH" (or "hard disk 1", "the floppy": one file is never
  // two drives of this machine unless both only read it).
  const std::string& GetLastDiskError() const;
  //
  // Image files stay open and locked (flock: exclusive for writing, shared for reading) while
  // attached. Guest writes go into the file when the guest is told they succeeded, only the
  // sectors written; WriteBackAll, an eject and the destructor also sync the file to the disk.
  // A hard-disk image is read as the guest asks, never whole, so its size costs nothing.
  //
  // Drive numbers of the hard-disk members: 0 is hard disk 0 (BIOS drive 80h), 1 is hard disk 1
  // (81h); any other number is a drive that is not present. Only hard disk 0 can be ejected.
  //
  // Attaches a floppy image. Without read_only the file must have a write permission bit and be
  // writable by this process (the guest's writes go into it), else the attach fails with the
  // reason; this holds for root too.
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

  // --- Inspection ---
  // Between RunTicks calls. Every reader returns a value and changes nothing: no time passes,
  // no interrupt is raised, no device or CPU state moves (an inert Machine answers 0, false or
  // an empty value). Memory access here is raw: no A20 mask and no VGA windows.

  // Writers: the only members here that change the machine.
  // Byte `address` of RAM = value; nothing at or beyond the installed RAM size.
  void WriteMemory(uint32_t address, uint8_t value);
  // Byte i to address + i (no wrap) where that is below the installed RAM size; the rest skipped.
  void WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  // Register by index (Register below: 0 CS, 1 IP, 2 AX, 3 BX, 4 CX, 5 DX, 6 SP, 7 BP, 8 SI,
  // 9 DI, 10 DS, 11 ES, 12 SS); a segment gets a real-mode cache (base value * 16, limit FFFFh,
  // 9Bh code, 93h data) whatever the mode, CS also the code-fetch base. Any other index: nothing.
  void SetRegister(int index, uint16_t value);
  void SetRegister(Register index, uint16_t value);

  // CPU readers.
  uint8_t ReadMemory(uint32_t address) const;    // RAM byte; FFh at or beyond the installed size
  uint16_t GetRegister(int index) const;         // by the SetRegister numbering; 0 for another index
  uint16_t GetRegister(Register index) const;    // the same, by name
  uint8_t GetCF() const;                         // carry flag; each flag reader gives 0 or 1 (none for AF)
  uint8_t GetPF() const;                         // parity flag
  uint8_t GetZF() const;                         // zero flag
  uint8_t GetSF() const;                         // sign flag
  uint8_t GetTF() const;                         // trap flag
  uint8_t GetIF() const;                         // interrupt flag
  uint8_t GetDF() const;                         // direction flag
  uint8_t GetOF() const;                         // overflow flag
  uint8_t GetNT() const;                         // nested-task flag
  uint8_t GetIOPL() const;                       // 0-3
  uint8_t GetCPL() const;                        // current privilege level (0 in real mode)
  uint16_t GetCpuMsw() const;                    // machine status word
  bool GetCpuProtectedMode() const;              // MSW bit 0 (PE)
  uint8_t GetHalted() const;                     // 1 while the CPU waits after HLT
  uint8_t GetIrqShadow() const;                  // non-zero in the step after STI, MOV SS, POP SS
  core::CPUState GetCPUState() const;            // a copy of the CPU's counters and records
  uint32_t GetCpuCsBase() const;                 // the code-fetch base
  uint32_t GetCpuDsBase() const;                 // segment bases: the cache base when valid, else selector * 16
  uint32_t GetCpuEsBase() const;                 // the same for ES
  uint32_t GetCpuSsBase() const;                 // the same for SS
  CpuDescriptorInfo GetCpuCsDescriptor() const;  // CS, the code-fetch base, limit and access; valid true
  CpuDescriptorInfo GetCpuDsDescriptor() const;  // selector, base as above, the cache's limit and access; valid true
  CpuDescriptorInfo GetCpuEsDescriptor() const;  // the same for ES
  CpuDescriptorInfo GetCpuSsDescriptor() const;  // the same for SS
  uint32_t GetCpuGdtBase() const;                // GDT base
  uint16_t GetCpuGdtLimit() const;               // GDT limit
  uint32_t GetCpuIdtBase() const;                // IDT base
  uint16_t GetCpuIdtLimit() const;               // IDT limit
  uint32_t GetCpuLdtBase() const;                // base of the LDT now loaded
  uint16_t GetCpuLdtLimit() const;               // LDT limit
  uint32_t GetCpuTssBase() const;                // base of the TSS now loaded
  uint16_t GetCpuTssLimit() const;               // TSS limit
  uint16_t GetCpuLdtrSelector() const;           // LDTR selector
  uint16_t GetCpuTrSelector() const;             // task register selector
  uint32_t GetCpuWin30DosxLowGdtBase() const;    // always 0
  // The descriptor `selector` indexes in the GDT (or the LDT, TI set), as stored whatever its
  // type: selector unchanged, base, limit, access, valid true. False, `out` untouched, where
  // the CPU's own lookup refuses: a null selector (0-3), an LDT selector while no LDT is loaded,
  // a slot past the table limit (LDT entry 0 is an ordinary slot). Read from RAM at the address
  // the CPU would use (A20 mask applied), never through the VGA windows.
  bool GetCpuDescriptorBySelector(uint16_t selector, CpuDescriptorInfo& out) const;
  bool GetA20Enabled() const;                    // the A20 gate
  bool GetIoTraceEnabled() const;                // the I/O-trace switch

  // Device readers.
  uint8_t GetPicIRR() const;                     // master 8259 request register
  uint8_t GetPicISR() const;                     // master in-service register
  uint8_t GetPicMask() const;                    // master mask register
  uint8_t GetSlavePicIRR() const;                // slave request register
  uint8_t GetSlavePicISR() const;                // slave in-service register
  uint8_t GetSlavePicMask() const;               // slave mask register
  uint8_t GetPitMode() const;                    // PIT channel 0: mode 0-5
  uint32_t GetPitReload() const;                 // reload value (1-65536; 0 never written)
  uint32_t GetPitCounter() const;                // live count
  bool GetPitEnabled() const;                    // a count was written since the last control word
  bool GetPitOutput() const;                     // output level
  uint32_t GetPitPhaseTicksLeft() const;         // input ticks left in the output phase (modes 2, 3)
  uint8_t GetPort61() const;                     // what a port 61h read would return
  uint8_t GetKbcStatus() const;                  // 8042 status as stored (bits 1 and 3 included)
  uint8_t GetKbcCommandByte() const;             // 8042 command byte
  uint8_t GetKbcOutputPort() const;              // 8042 output port (bit 1 as last touched by D0h/D1h)
  uint8_t GetKbcQueueCount() const;              // bytes waiting for port 60h (0-16)
  bool GetKbcAuxEnabled() const;                 // auxiliary port not disabled
  bool GetKbcAuxStreamingEnabled() const;        // auxiliary device reporting (F4h)
  bool GetKbcKeyboardScanningEnabled() const;    // keyboard scanning on (F4h / F5h)
  uint8_t GetVgaDacMask() const;                 // 3C6h
  uint8_t GetVgaCgaCtrlReg() const;              // 3D8h
  uint8_t GetVgaCgaColorReg() const;             // 3D9h
  std::array<uint8_t, 768> GetVgaDacRegs() const;  // 256 entries of red, green, blue (6 bits)
  std::array<uint8_t, 32> GetVgaCrtcRegs() const;  // copies of the register files: CRTC
  std::array<uint8_t, 8> GetVgaSeqRegs() const;   // sequencer
  std::array<uint8_t, 16> GetVgaGfxRegs() const;  // graphics controller
  std::array<uint8_t, 32> GetVgaAttrRegs() const;  // attribute controller
  bool GetVgaGraphicsModeEnabled() const;        // graphics controller 06h bit 0
  uint16_t GetVgaTextColumns() const;            // text geometry: columns
  uint16_t GetVgaTextRows() const;               // rows
  uint8_t GetVgaTextCharHeight() const;          // scan lines a character
  uint16_t GetVgaScanLines() const;              // scan lines of the display
  devices::VgaTextCursorInfo GetVgaTextCursor() const;  // visible, cell, start and end line
  uint16_t GetVgaTextStartAddress() const;       // CRTC start address (cells)
  uint16_t GetVgaTextActivePageOffset() const;   // the same value
  // The display memory: four planes of 64 KiB, plane p at offset p * 10000h; null for an inert
  // Machine. In a text mode cell i of the screen (row i / columns, column i % columns) is the
  // plane-0 byte pair at (GetVgaTextStartAddress() + i) * 2: the character, then its attribute
  // (low nibble foreground, high nibble background). tools/run prints a screen this way:
  //   const uint8_t* v = m.GetVgaTextVram();
  //   for (int i = 0; i < m.GetVgaTextColumns() * m.GetVgaTextRows(); ++i)
  //     putchar(v[(m.GetVgaTextStartAddress() + i) * 2]);  // a newline after each row
  const uint8_t* GetVgaTextVram() const;
  uint64_t GetVgaTextVramSize() const;           // usable display memory in bytes
  uint64_t GetVgaTextWriteCount() const;         // always 0
  uint32_t GetVgaTextLastWriteOffset() const;    // always 0
  uint8_t GetVgaTextLastWriteValue() const;      // always 0
  uint8_t GetBdaVideoMode() const;               // byte 0449h; FFh when RAM does not reach it

  // Firmware-record readers.
  uint64_t GetInt10CallCount() const;            // INT 10h calls served on the host
  uint8_t GetLastInt10AH() const;                // AH of the last one
  uint8_t GetLastInt10AL() const;                // AL of the last one
  uint8_t GetInt10SeqCount() const;              // entries of the first-16-calls record (0-16)
  uint8_t GetInt10AhSeqAt(uint8_t i) const;      // AH of entry i; 0 past the count
  uint8_t GetInt10AlSeqAt(uint8_t i) const;      // AL of entry i; 0 past the count
  uint16_t GetInt10CsSeqAt(uint8_t i) const;     // CS of entry i; 0 past the count
  uint16_t GetInt10IpSeqAt(uint8_t i) const;     // IP after the INT of entry i; 0 past the count
  uint64_t GetInt13CallCount() const;            // INT 13h calls served
  uint8_t GetInt13LastAH() const;                // the last call's AH on entry (the seven below likewise)
  uint8_t GetInt13LastAL() const;                // AL
  uint8_t GetInt13LastCH() const;                // CH
  uint8_t GetInt13LastCL() const;                // CL
  uint8_t GetInt13LastDH() const;                // DH
  uint8_t GetInt13LastDL() const;                // DL
  uint16_t GetInt13LastBX() const;               // BX
  uint16_t GetInt13LastES() const;               // ES
  uint8_t GetInt13LastStatus() const;            // the status AH=01h returns
  uint8_t GetInt13LastCfAfter() const;           // the carry the last call returned
  MouseDriverInfo GetMouseDriverInfo() const;    // the INT 33h driver's state and the serial mouse
  uint8_t GetPostPort80Value() const;            // last byte written to port 80h
  uint64_t GetMsbioShadowSavedTick() const;      // tick at which the MSBIO shadow was saved
  uint64_t GetMsbioRestoredTick() const;         // tick at which it was restored
  DosInt21ReadInfo GetDosLastInt21ReadInfo() const;  // the last tracked INT 21h read

  // Readers with no state behind them: each always answers 0 (GetKbcTraceEntry an empty text).
  uint8_t GetKbcLastCmd() const;
  uint8_t GetKbcLastStatus() const;
  uint8_t GetKbcLastDataRead() const;
  uint8_t GetKbcLastDataWrite() const;
  uint64_t GetKbcCmdWriteCount() const;
  uint64_t GetKbcDataReadCount() const;
  uint64_t GetKbcDataWriteCount() const;
  uint64_t GetKbcStatusReadCount() const;
  uint8_t GetKbcTraceEntryCount() const;
  std::string GetKbcTraceEntry(uint8_t i) const;
  uint64_t GetInt13Ah0Count() const;
  uint64_t GetInt13Ah2Count() const;
  uint64_t GetInt13FailCount() const;
  uint8_t GetInt13AhSeqCount() const;
  uint8_t GetInt13AhSeqAt(uint8_t i) const;
  uint8_t GetInt13AlSeqAt(uint8_t i) const;
  uint16_t GetInt13BxSeqAt(uint8_t i) const;
  uint8_t GetInt13ChSeqAt(uint8_t i) const;
  uint8_t GetInt13ClSeqAt(uint8_t i) const;
  uint16_t GetInt13CsSeqAt(uint8_t i) const;
  uint8_t GetInt13DhSeqAt(uint8_t i) const;
  uint8_t GetInt13DlSeqAt(uint8_t i) const;
  uint16_t GetInt13EsSeqAt(uint8_t i) const;
  uint16_t GetInt13IpSeqAt(uint8_t i) const;
  uint64_t GetPostPort80Count() const;
  uint8_t GetPostPort80LastNonZero() const;
  uint64_t GetPostPort80NonZeroCount() const;

  // --- Keyboard injection ---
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

  // --- Mouse injection ---
  // Host units are the driver's own: one unit of dx or dy moves the INT 33h pointer one unit
  // inside its window and the motion counter by as much as the pointer moved. The serial mouse
  // takes packets only while the guest holds DTR and RTS on; the PS/2 device only while its
  // port is enabled and reporting is on. Pending serial interrupts wait for the next step.

  // Relative motion: the INT 33h pointer and a motion event; serial packets when dx or dy is not 0.
  void InjectMouseDelta(int16_t dx, int16_t dy);
  // Absolute position: as a motion by the change since the last host position.
  void InjectMouseAbsolute(uint16_t x, uint16_t y);
  // Buttons (bit 0 left, 1 right, 2 middle): INT 33h press and release events; when they
  // changed, a serial packet and a PS/2 packet without motion (with a delivery attempt).
  void InjectMouseButtons(uint8_t buttons);
  // Raw device motion: serial packets always, PS/2 packets with IRQ 12 and a delivery attempt;
  // the INT 33h pointer does not move.
  void InjectHardwareMouseDelta(int16_t dx, int16_t dy);

 private:
  friend struct MachineAccess;  // the library's own units reach the implementation through it

  Impl* impl_ = nullptr;
  Impl* run_impl_ = nullptr;  // the same pointer; RunTicks passes this one to the run loop
  uint64_t tick_ = 0;         // machine ticks since the last Reset
  FILE* run_file_ = nullptr;  // always null
};

}  // namespace pellorn::machine

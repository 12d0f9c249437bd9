// Machine construction, BIOS loading, destruction and the configuration calls that only store
// a value.
#include "machine/machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "machine/builtin_bios.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {

// Creates and destroys the single Impl that a Machine forwards to, copies a BIOS ROM into guest
// memory, saves the disks and CMOS RAM, and answers host queries from the Impl's fields. This
// pointer is the process-wide claim: the constructor sets it, the destructor clears it, and a
// Machine built in between keeps a null impl_, which is why the members test for null first. The
// power-on speed is read only while LoadBIOS patches the image, so it has to be configured before
// the ROM is loaded.
Machine::Impl* g_live_impl = nullptr;

namespace {

constexpr char kPostCpuText[] = "CPU: Intel 80286 @ 8 MHz";  // 24 characters
// Leaves out the terminating zero, so the search in LoadBIOS matches the text whatever byte
// follows it in the ROM.
constexpr size_t kPostCpuTextLength = sizeof(kPostCpuText) - 1;
// Serves both as the size limit and as the physical address just past the ROM area.
constexpr uint64_t kMaxRomBytes = 0x100000;

}  // namespace

// The replacement power-on text: "CPU: Intel 80286 @<n>MHz" padded with zero bytes to 25.
std::array<char, 25> BuildPostCpuString(double mhz) {
  // Zero-filled first, so the padding is in place before the text is copied. For 4.77 the number
  // is 5 and the text takes 22 characters, leaving three zero bytes.
  std::array<char, 25> out{};
  std::string number = "MAX";
  if (std::isfinite(mhz) && mhz > 0) {
    const double r = std::round(mhz);  // halves away from zero
    // The range is applied to the double, before the cast: a huge value such as 1e300 would not
    // fit a long, and converting it would be undefined. 0.3 rounds to 0 and is shown as 1; 12.5 is
    // shown as 13.
    const long n = r < 1 ? 1 : (r > 999 ? 999 : static_cast<long>(r));
    number = std::to_string(n);
  }
  const std::string text = "CPU: Intel 80286 @" + number + "MHz";
  std::memcpy(out.data(), text.data(), text.size());  // at most 24 bytes: one zero remains
  return out;
}

// Members are initialised in the order Impl declares them, not the order written here. That
// matters when reordering them, since bus receives memory and cpu receives the address of bus.
Machine::Impl::Impl(uint64_t memory_bytes, uint64_t vga_memory_bytes, const std::string& cmos_file_path)
    : cmos_path(cmos_file_path), memory(memory_bytes), bus(memory), cpu(&bus), vga(0xB8000, vga_memory_bytes, 0xB0000, 0xA0000) {
  SetMouseDefaults(mouse);
  bios_ctx.int15.model_byte = 0xFC;
  bios_ctx.mouse_irq = 0xFF;
  bios_ctx.current_dta_offset = 0x0080;
  // The BIOS context borrows pointers to members of this same Impl, so an Impl must stay at one
  // address for its whole life.
  bios_ctx.hdd_controller = &hdd_controller;
  bios_ctx.pending_hdd = &pending_hdd;
  hdd_controller.full_stroke_seek_ms = 80.0;
  hdd_controller.seek_jitter_percent = 10.0;
  hdd_controller.lcg_state = HddController::kLcgSeed;
  // These seven values repeat the member initialisers of KbcState, so a default changed only there
  // has no effect on a newly built machine.
  kbc.scanning = true;
  kbc.aux_sample_rate = 100;
  kbc.aux_resolution = 2;
  kbc.aux_last_byte = 0xFA;
  kbc.typematic = 0x20;
  kbc.scan_set = 2;
  kbc.aux_irq_line = 4;
  SetSerialPortDefaults(com1);
  SetSerialPortDefaults(com2);
  vga_mmio_ctx = {&vga, &bus};
  SetBiosContextPointers(*this);
  LoadCmosForConstruction(cmos_path, cmos, cmos_file);  // a missing or unusable file leaves the defaults
}

Machine::Machine(uint64_t memory_bytes, uint64_t vga_memory_bytes)
    : Machine(memory_bytes, vga_memory_bytes, "pellorn_cmos.json") {}

Machine::Machine(uint64_t memory_bytes, uint64_t vga_memory_bytes, const std::string& cmos_file) {
  // A second live machine would zero the first one's RAM and handler tables: stay inert.
  if (g_live_impl != nullptr) return;
  // Running out of memory leaves the object inert instead of throwing. The live pointer is set
  // only after the Impl is complete, so a failed construction does not block a later Machine.
  try {
    impl_ = new Impl(memory_bytes, vga_memory_bytes, cmos_file);
  } catch (const std::bad_alloc&) {
    impl_ = nullptr;
    return;
  }
  run_impl_ = impl_;
  g_live_impl = impl_;
}

Machine::~Machine() {
  if (impl_ == nullptr) return;
  // Copied before the call because WriteBackAll replaces the stored report with its own result. An
  // identical failure that the host has already been given is then not printed again.
  const std::string told_host = impl_->last_write_back_report;
  std::string error;
  if (!WriteBackAll(error) && error != told_host) {
    // Each line names a file and the reason; the guest's changes to it are lost now.
    size_t begin = 0;
    // The last line has no newline, so find returns npos and the minimum turns that into the
    // text's length. For "a\nb" the ends are 1 and 3, and begin moves from 0 to 2 to 4, which
    // stops the loop.
    while (begin < error.size()) {
      const size_t end = std::min(error.find('\n', begin), error.size());
      std::fprintf(stderr, "machine: not saved at destruction: %s\n", error.substr(begin, end - begin).c_str());
      begin = end + 1;
    }
    std::fflush(stderr);
  }
  // Gives up the claim so that the next Machine can be usable. An inert Machine has returned above
  // and so cannot release the claim of the live one.
  if (g_live_impl == impl_) g_live_impl = nullptr;
  delete impl_;
}

// A failure does not end the pass: each item is tried and adds its own line, so one bad disk image
// does not keep the floppy or CMOS RAM from being saved.
bool Machine::WriteBackAll(std::string& error) {
  error.clear();
  if (impl_ == nullptr) {
    error = "the machine is not usable";
    return false;
  }
  // Puts the newline between lines rather than after each one, so an empty text still means that
  // nothing failed.
  auto report = [&error](const std::string& line) {
    if (!error.empty()) error += '\n';
    error += line;
  };
  FinishParkedTransferNow(impl_->bios_ctx);  // its sectors belong in the image too
  std::string reason;
  for (int d = 0; d < 2; ++d) {
    devices::HardDiskDevice& disk = impl_->hard_disks[d];
    if (!disk.Sync(&reason))
      report("hard disk " + std::to_string(d) + ": " + reason);
  }
  // Guest writes are in the files already; what the files refused is tried again, and all of
  // it is put on the disk.
  if (!impl_->floppy.WriteBackIfChanged(&reason))
    report("floppy: " + reason);
  // The read-only test comes first and skips the save altogether; an unwritten read-only CMOS file
  // therefore does not count as a failure.
  if (!impl_->cmos_file_read_only && !SaveCmosForWriteBack(impl_->cmos_path, impl_->cmos, impl_->cmos_file, reason))
    report("CMOS RAM: " + reason);
  // Stored after success too, as an empty text, so that a new failure in the destructor differs
  // from it and is printed.
  impl_->last_write_back_report = error;
  return error.empty();
}

void Machine::SetCmosFileReadOnly(bool read_only) {
  if (impl_ != nullptr) impl_->cmos_file_read_only = read_only;
}

bool Machine::LoadBIOS(const std::vector<uint8_t>& bytes) {
  if (impl_ == nullptr) return false;
  if (bytes.empty() || bytes.size() > kMaxRomBytes || impl_->memory.size_ < 0x100000) return false;
  const std::span<const uint8_t> builtin = BuiltinBiosImage();
  // Compared before the speed text is patched, since the patched copy could no longer equal the
  // built-in image. Passing both end iterators makes images of different lengths compare unequal
  // without reading past the shorter one.
  impl_->rom_calls_keyboard_intercept = std::equal(bytes.begin(), bytes.end(), builtin.begin(), builtin.end());
  // The patch goes into a copy; the caller's bytes stay as they were.
  std::vector<uint8_t> image = bytes;
  const uint8_t* text = reinterpret_cast<const uint8_t*>(kPostCpuText);
  // The replacement is 25 bytes for a 24-character match, so it also overwrites the byte that
  // follows. Adding to i, rather than subtracting from the size, keeps an image shorter than the
  // text from wrapping the unsigned bound.
  for (size_t i = 0; i + kPostCpuTextLength < image.size(); ++i) {  // a byte must follow the text
    if (std::memcmp(image.data() + i, text, kPostCpuTextLength) == 0) {
      const std::array<char, 25> patch = BuildPostCpuString(impl_->clock.post_cpu_mhz);
      std::memcpy(image.data() + i, patch.data(), patch.size());
      break;
    }
  }
  // The image is aligned to its end, so the reset address F000:FFF0 falls 16 bytes before that end
  // whatever the size. A 64 KiB image starts at F0000h. The RAM check above guarantees that the
  // destination exists.
  std::memcpy(core::PhysicalMemory::data_ + (kMaxRomBytes - image.size()), image.data(), image.size());
  return true;
}

bool Machine::LoadBIOS(const std::string& path) {
  if (impl_ == nullptr) return false;
  std::error_code ec;
  const std::filesystem::path p(path);
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  // The error_code form reports a failure through ec instead of throwing.
  const uintmax_t size = std::filesystem::file_size(p, ec);
  if (ec || size == 0 || size > kMaxRomBytes) return false;  // checked before reading it whole
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that became shorter after its size was taken is refused here, before guest memory is
  // touched.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return false;
  return LoadBIOS(bytes);
}

void Machine::ConfigureBiosPostCpuMhz(double mhz) {
  if (impl_ != nullptr) impl_->clock.post_cpu_mhz = mhz;
}

uint64_t Machine::RunTicks(uint64_t n) {
  if (impl_ == nullptr) return 0;
  return RunTicksLoop(run_impl_, n, tick_);
}

void Machine::ConfigureIoTrace(core::IoTraceCallback callback, void* user) {
  if (impl_ != nullptr) impl_->bus.ConfigureIoTrace(callback, user);
}

void Machine::SetIoTraceEnabled(bool on) {
  if (impl_ != nullptr) impl_->bus.SetIoTraceEnabled(on);
}

void Machine::ConfigureHardDiskPerformance(double overhead_ms, double transfer_kbps, double full_stroke_seek_ms,
                                           double jitter_percent) {
  if (impl_ == nullptr) return;
  // NaN, infinities, zero and negative values all become 0.
  auto clean = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  overhead_ms = clean(overhead_ms);
  impl_->hdd_controller.Configure(overhead_ms, clean(transfer_kbps), clean(full_stroke_seek_ms),
                                  clean(jitter_percent));
  // The BIOS services keep their own copy of the overhead. Both places get the same cleaned value
  // and have to be changed together.
  impl_->bios_ctx.hdd_overhead_ms = overhead_ms;
}

void Machine::EnableDosLastInt21ReadTracking(bool on) {
  // Repeating the current setting keeps the records gathered so far; an actual change in either
  // direction clears them.
  if (impl_ == nullptr || impl_->int21_read.on == on) return;
  impl_->int21_read = Int21ReadTracking{};
  impl_->int21_read.on = on;
  impl_->dos_last_int21_read = DosInt21ReadInfo{};
}

// --- Inspection ---

uint8_t Machine::ReadMemory(uint32_t address) const {
  return impl_ != nullptr ? RawRead8(impl_->memory, address) : 0;
}

void Machine::WriteMemory(uint32_t address, uint8_t value) {
  if (impl_ != nullptr) RawWrite8(impl_->memory, address, value);
}

void Machine::WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (impl_ == nullptr) return;
  // The sum is made in 64 bits so that a block running past FFFFFFFFh goes on to 100000000h,
  // beyond RAM, instead of wrapping round to address 0.
  for (size_t i = 0; i < bytes.size(); ++i) RawWrite8(impl_->memory, uint64_t{address} + i, bytes[i]);
}

uint16_t Machine::GetRegister(Register index) const { return GetRegister(static_cast<int>(index)); }
void Machine::SetRegister(Register index, uint16_t value) { SetRegister(static_cast<int>(index), value); }

uint16_t Machine::GetRegister(int index) const {
  if (impl_ == nullptr) return 0;
  const core::CPU286& c = impl_->cpu;
  // The order has to match the Register enumeration, because the index selects straight from this
  // table.
  const uint16_t regs[] = {c.CS, c.IP, c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI, c.DS, c.ES, c.SS};
  return index >= 0 && index < 13 ? regs[index] : 0;
}

void Machine::SetRegister(int index, uint16_t value) {
  if (impl_ == nullptr) return;
  core::CPU286& c = impl_->cpu;
  // The null entry keeps the positions equal to the register numbers. It is never dereferenced,
  // since index 0 is handled first; segment registers go through LoadRealModeSegment because their
  // descriptor cache must change along with the selector.
  uint16_t* plain[] = {nullptr, &c.IP, &c.AX, &c.BX, &c.CX, &c.DX, &c.SP, &c.BP, &c.SI, &c.DI};
  if (index == 0) LoadRealModeSegment(c, c.CS, c.cs_cache_, value, true);
  else if (index >= 1 && index <= 9) *plain[index] = value;
  else if (index == 10) LoadRealModeSegment(c, c.DS, c.ds_cache_, value, false);
  else if (index == 11) LoadRealModeSegment(c, c.ES, c.es_cache_, value, false);
  else if (index == 12) LoadRealModeSegment(c, c.SS, c.ss_cache_, value, false);
}

uint8_t Machine::GetCF() const { return impl_ ? impl_->cpu.CF : 0; }
uint8_t Machine::GetZF() const { return impl_ ? impl_->cpu.ZF : 0; }
uint8_t Machine::GetIF() const { return impl_ ? impl_->cpu.IF : 0; }
uint8_t Machine::GetHalted() const { return impl_ ? impl_->cpu.halted_ : 0; }
uint16_t Machine::GetCpuMsw() const { return impl_ ? impl_->cpu.msw_ : 0; }
core::CPUState Machine::GetCPUState() const { return impl_ ? impl_->cpu.state() : core::CPUState{}; }
bool Machine::GetA20Enabled() const { return impl_ && impl_->bus.a20_enabled_; }
uint8_t Machine::GetPicIRR() const { return impl_ ? impl_->pic_master.irr : 0; }
uint8_t Machine::GetPicISR() const { return impl_ ? impl_->pic_master.isr : 0; }
uint8_t Machine::GetPicMask() const { return impl_ ? impl_->pic_master.imr : 0; }
uint8_t Machine::GetSlavePicIRR() const { return impl_ ? impl_->pic_slave.irr : 0; }
uint8_t Machine::GetSlavePicISR() const { return impl_ ? impl_->pic_slave.isr : 0; }
uint8_t Machine::GetSlavePicMask() const { return impl_ ? impl_->pic_slave.imr : 0; }
uint8_t Machine::GetPitMode() const { return impl_ ? impl_->pit.channels[0].mode : 0; }
uint32_t Machine::GetPitReload() const { return impl_ ? impl_->pit.channels[0].reload : 0; }
uint32_t Machine::GetPitCounter() const { return impl_ ? impl_->pit.channels[0].counter : 0; }
bool Machine::GetPitOutput() const { return impl_ && impl_->pit.channels[0].out; }

uint8_t Machine::GetPort61() const {
  if (impl_ == nullptr) return 0;
  const Port61State& p = impl_->port61;
  // Bits 4 and 5 of the stored value are masked out and supplied live: refresh_bit is merged as it
  // stands, and bit 5 follows the output of PIT channel 2. A stored 03h with refresh_bit 10h and
  // that output high reads as 33h.
  return static_cast<uint8_t>((p.value & 0xCF) | p.refresh_bit | (impl_->pit.DebugChannelOutput(2) ? 0x20 : 0));
}

// Points at the display memory itself, not a snapshot, so what it shows changes as the guest
// draws.
const uint8_t* Machine::GetVgaTextVram() const { return impl_ ? devices::VGAText::vram_ : nullptr; }
uint16_t Machine::GetVgaTextColumns() const { return impl_ ? impl_->vga.text_cols : 0; }
uint16_t Machine::GetVgaTextRows() const { return impl_ ? impl_->vga.text_rows : 0; }
uint16_t Machine::GetVgaTextStartAddress() const { return impl_ ? impl_->vga.GetStartAddress() : 0; }
devices::VGAText::CursorInfo Machine::GetVgaTextCursor() const {
  return impl_ ? impl_->vga.GetCursorInfo() : devices::VGAText::CursorInfo{};
}
uint8_t Machine::GetBdaVideoMode() const { return impl_ ? RawRead8(impl_->memory, 0x0449) : 0; }
uint64_t Machine::GetInt13CallCount() const { return impl_ ? impl_->bios_ctx.int13_call_count : 0; }
uint8_t Machine::GetInt13LastAH() const { return impl_ ? impl_->bios_ctx.int13_last_ah : 0; }
uint8_t Machine::GetInt13LastAL() const { return impl_ ? impl_->bios_ctx.int13_last_al : 0; }
uint8_t Machine::GetInt13LastDL() const { return impl_ ? impl_->bios_ctx.int13_last_dl : 0; }
uint8_t Machine::GetInt13LastStatus() const { return impl_ ? impl_->bios_ctx.int13_last_status : 0; }
uint8_t Machine::GetInt13LastCfAfter() const { return impl_ ? impl_->bios_ctx.int13_last_cf : 0; }
uint8_t Machine::GetPostPort80Value() const { return impl_ ? impl_->latches.post_code : 0; }
uint64_t Machine::GetMsbioShadowSavedTick() const { return impl_ ? impl_->msbio.saved_tick : 0; }
uint64_t Machine::GetMsbioRestoredTick() const { return impl_ ? impl_->msbio.restored_tick : 0; }
Machine::DosInt21ReadInfo Machine::GetDosLastInt21ReadInfo() const {
  // The record has no member initialisers; the empty braces are what make the inert answer all
  // zeros.
  return impl_ ? impl_->dos_last_int21_read : DosInt21ReadInfo{};
}

}  // namespace pellorn::machine

// Fuzz target: the machine's inputs from the host. Every input runs all five kinds below, one
// after another, each on its own section of the input and each for its own fixed number of ticks,
// so that the harness, not the fuzzer's choice of inputs, sets the time each kind gets (the
// process prints the executions and seconds of each kind when it ends). The input starts with a
// header of four 32-bit little-endian byte counts, the lengths of the first four sections (a
// header cut short reads as zeros; a length past the input's end takes what is left); the fifth
// section is the rest of the input (the numbers are those of RunKind):
//   0 a CMOS file: the machine is built over it, boots, writes everything back and is destroyed;
//   1 a ROM image: loaded, reset and run just past the power-on test;
//   2 a floppy image (byte 0 picks the floppy size; the data from sector 0 follows, zero-padded
//     to that size): attached, booted, ejected;
//   3 a hard-disk image (the data padded to whole sectors): attached, booted, changed on the
//     host's side and reloaded, run on, written back and ejected;
//   4 host calls between run slices (see kHostCalls): attach, eject and reload disks, reset,
//     write back, and key and mouse injection.
// Every file lives in a private directory of the process, removed when the process ends; one
// that a killed process left behind is removed by the next process that starts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/floppy_device.h"
#include "machine/builtin_bios.h"
#include "machine/machine.h"
#include "fuzz/fuzz_reader.h"

namespace {

using pellorn::machine::Machine;

constexpr uint64_t kRam = 2u << 20;
constexpr uint64_t kVga = 256u << 10;
constexpr uint64_t kTicks = 300'000;  // per kind; the ROM's power-on test takes about 20,000
// A ROM image's own code: random code runs an instruction on every tick where the built-in ROM
// soon waits in HLT, so the ROM kind runs just past the power-on test, which keeps its time near
// the other kinds'.
constexpr uint64_t kRomTicks = 25'000;

void Write(const std::string& path, const uint8_t* data, size_t size, size_t padded_to) {
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(padded_to, 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void LoadRom(Machine& m) {
  const auto rom = pellorn::machine::BuiltinBiosImage();
  m.LoadBIOS(std::vector<uint8_t>(rom.begin(), rom.end()));
}

// Bytes of the input, read from the front.
using pellorn::fuzz::Reader;

// --- The scratch directory -------------------------------------------------------------------------
namespace fs = std::filesystem;
constexpr const char* kScratchPrefix = "pellorn_machine_fuzz_";

// Directories of processes that no longer run (a crash, a timeout, a killed fork-mode child):
// named kScratchPrefix + pid + "_".
void RemoveOrphans() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kScratchPrefix), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

std::string scratch_dir;

void RemoveScratch() {
  std::error_code ec;
  if (!scratch_dir.empty()) fs::remove_all(scratch_dir, ec);
}

const std::string& Scratch() {
  if (scratch_dir.empty()) {
    RemoveOrphans();
    std::string tmpl = "/tmp/" + std::string(kScratchPrefix) + std::to_string(getpid()) + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    scratch_dir = tmpl;
    std::atexit(&RemoveScratch);  // libFuzzer ends a run with exit()
  }
  return scratch_dir;
}

// --- Host calls between slices (kind 4) ------------------------------------------------------------
struct HostRun {
  Machine& m;
  Reader& in;
  const std::string& dir;
  uint64_t ticks_left;
};

void RunSlice(HostRun& h) {
  const uint64_t slice = std::min<uint64_t>(h.ticks_left, 5'000u * (1 + (h.in.Byte() & 15)));
  h.m.RunTicks(slice);
  h.ticks_left -= slice;
}
void AttachFloppy(HostRun& h) {
  const uint64_t size = pellorn::devices::kKnownLayouts[h.in.Byte() & 7].size_bytes;
  const bool read_only = h.in.Byte() & 1;
  const std::vector<uint8_t> data = h.in.Bytes(8192);
  const std::string image = h.dir + "/host_floppy.img";
  h.m.EjectFloppy();  // the file is rewritten: the attached copy lets go of it first
  Write(image, data.data(), data.size(), size);
  h.m.AttachFloppyImage(image, read_only);
}
void EjectFloppy(HostRun& h) { h.m.EjectFloppy(); }
void AttachDisk(HostRun& h) {
  const bool second = h.in.Byte() & 1;
  const std::vector<uint8_t> data = h.in.Bytes(16384);
  const std::string image = h.dir + (second ? "/host_disk1.img" : "/host_disk0.img");
  if (!second) h.m.EjectHardDisk();
  Write(image, data.data(), data.size(), std::max<size_t>(1, (data.size() + 511) / 512) * 512);
  if (second) h.m.AttachSecondHardDiskImage(image, false);
  else h.m.AttachHardDiskImage(image, false);
}
void ReloadDisk(HostRun& h) {
  std::string error;
  h.m.ReloadHardDiskImage(h.in.Byte() & 1, error);
}
void EjectDisk(HostRun& h) { h.m.EjectHardDisk(); }
void ResetMachine(HostRun& h) { h.m.Reset(); }
void WriteBack(HostRun& h) {
  std::string error;
  h.m.WriteBackAll(error);
}
void InjectKey(HostRun& h) {
  using Inject = bool (Machine::*)(uint8_t, uint8_t);
  static constexpr Inject kKeys[] = {&Machine::InjectKeyboardKey, &Machine::InjectKeyboardBiosKey,
                                     &Machine::InjectHostKeyboardKey};
  using InjectScan = bool (Machine::*)(uint8_t);
  static constexpr InjectScan kScans[] = {&Machine::InjectKeyboardScancodeMake, &Machine::InjectKeyboardBreak,
                                          &Machine::InjectHostKeyboardBreak, &Machine::InjectKeyboardScancodeBreak};
  const uint8_t how = h.in.Byte() % (std::size(kKeys) + std::size(kScans));
  const uint8_t ascii = h.in.Byte(), scan = h.in.Byte();
  if (how < std::size(kKeys)) (h.m.*kKeys[how])(ascii, scan);
  else (h.m.*kScans[how - std::size(kKeys)])(scan);
}
void InjectMouse(HostRun& h) {
  const uint8_t how = h.in.Byte() & 3;
  const auto dx = static_cast<int16_t>(h.in.Word()), dy = static_cast<int16_t>(h.in.Word());
  switch (how) {
    case 0: h.m.InjectMouseDelta(dx, dy); break;
    case 1: h.m.InjectMouseAbsolute(static_cast<uint16_t>(dx), static_cast<uint16_t>(dy)); break;
    case 2: h.m.InjectMouseButtons(static_cast<uint8_t>(dx)); break;
    default: h.m.InjectHardwareMouseDelta(dx, dy); break;
  }
}

// One call per byte value modulo the table's size; slices run most often.
constexpr void (*kHostCalls[])(HostRun&) = {&RunSlice,   &RunSlice,  &AttachFloppy, &EjectFloppy,
                                            &AttachDisk, &ReloadDisk, &EjectDisk,   &ResetMachine,
                                            &WriteBack,  &InjectKey, &InjectKey,    &InjectMouse};

void RunHostCalls(const uint8_t* data, size_t size, const std::string& dir) {
  Machine m(kRam, kVga, "");
  LoadRom(m);
  m.Reset();
  Reader in{data, size};
  HostRun h{m, in, dir, kTicks};
  // The calls run out with the input; whatever time is left then runs as one last slice.
  for (int calls = 0; in.n > 0 && h.ticks_left > 0 && calls < 64; ++calls) kHostCalls[in.Byte() % std::size(kHostCalls)](h);
  m.RunTicks(h.ticks_left);
  std::string error;
  m.WriteBackAll(error);
}

// Executions and seconds per kind, printed when the process ends, to show each kind's share.
constexpr const char* kKindNames[] = {"CMOS file", "ROM", "floppy", "hard disk", "host calls"};
struct KindTime {
  uint64_t runs = 0;
  double seconds = 0;
};
KindTime kind_times[std::size(kKindNames)];

void PrintShares() {
  std::fprintf(stderr, "machine_fuzz: executions (seconds) per kind:");
  for (size_t k = 0; k < std::size(kKindNames); ++k)
    std::fprintf(stderr, " %s %llu (%.1f)", kKindNames[k], static_cast<unsigned long long>(kind_times[k].runs),
                 kind_times[k].seconds);
  std::fprintf(stderr, "\n");
}

void RunKind(uint8_t kind, const uint8_t* data, size_t size, const std::string& dir) {
  std::string error;
  switch (kind) {
    case 0: {
      Write(dir + "/pellorn_cmos.json", data, size, size);
      Machine m(kRam, kVga, dir + "/pellorn_cmos.json");
      LoadRom(m);
      m.Reset();
      m.RunTicks(kTicks);
      m.WriteBackAll(error);
      break;
    }
    case 1: {
      Machine m(kRam, kVga, "");
      if (m.LoadBIOS(std::vector<uint8_t>(data, data + size))) {
        m.Reset();
        m.RunTicks(kRomTicks);
      }
      break;
    }
    case 2: {
      Reader in{data, size};
      const uint64_t floppy_size = pellorn::devices::kKnownLayouts[in.Byte() & 7].size_bytes;
      const std::string image = dir + "/floppy.img";
      Write(image, in.p, std::min<size_t>(in.n, floppy_size), floppy_size);
      Machine m(kRam, kVga, "");
      LoadRom(m);
      if (m.AttachFloppyImage(image, false)) {
        m.Reset();
        m.RunTicks(kTicks);
        m.EjectFloppy();
      }
      break;
    }
    case 3: {
      const std::string image = dir + "/disk.img";
      const size_t sectors = std::max<size_t>(1, (size + 511) / 512);
      Write(image, data, size, sectors * 512);
      Machine m(kRam, kVga, "");
      LoadRom(m);
      if (m.AttachHardDiskImage(image, false)) {
        m.Reset();
        m.RunTicks(kTicks / 2);
        // Another program rewrites the image: the bytes in reverse order, one sector more.
        std::vector<uint8_t> changed(data, data + size);
        std::reverse(changed.begin(), changed.end());
        Write(image, changed.data(), changed.size(), sectors * 512 + 512);
        m.ReloadHardDiskImage(0, error);
        m.RunTicks(kTicks / 2);
        m.WriteBackAll(error);
        m.EjectHardDisk();
      }
      break;
    }
    default:
      RunHostCalls(data, size, dir);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Scratch();
  static const bool registered = [] { return std::atexit(&PrintShares) == 0; }();
  (void)registered;
  constexpr size_t kKinds = std::size(kKindNames);
  Reader in{data, size};
  uint32_t lengths[kKinds - 1];
  for (uint32_t& length : lengths) length = in.Dword();
  Reader sections[kKinds] = {};
  for (size_t k = 0; k + 1 < kKinds; ++k) sections[k] = in.Take(lengths[k]);
  sections[kKinds - 1] = in;
  for (size_t k = 0; k < kKinds; ++k) {
    const auto start = std::chrono::steady_clock::now();
    RunKind(static_cast<uint8_t>(k), sections[k].p, sections[k].n, dir);
    kind_times[k].runs += 1;
    kind_times[k].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return 0;
}

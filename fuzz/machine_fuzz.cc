// Fuzz target: the machine's inputs from the host. Byte 0 picks what the rest of the input is:
//   0 a CMOS file: the machine is built over it, writes everything back and is destroyed;
//   1 a ROM image: loaded, reset and run;
//   2 a floppy image (the data from sector 0, zero-padded to the floppy size picked by byte 1):
//     attached, booted for a million ticks, ejected;
//   3 a hard-disk image (the data padded to whole sectors): attached, booted, changed on the
//     host's side and reloaded, run on, written back and ejected.
// Every file lives in a private directory. Nothing may crash, hang or break an invariant.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/floppy_device.h"
#include "machine/builtin_bios.h"
#include "machine/machine.h"

namespace {

using pellorn::machine::Machine;

constexpr uint64_t kRam = 2u << 20;
constexpr uint64_t kVga = 256u << 10;
constexpr uint64_t kBootTicks = 1'000'000;  // the ROM's power-on test takes about 20,000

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

std::string Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/pellorn_machine_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = Scratch();
  if (size < 2) return 0;
  const uint8_t kind = data[0] & 3;
  data += 1, size -= 1;
  std::string error;
  switch (kind) {
    case 0: {
      Write(dir + "/pellorn_cmos.json", data, size, size);
      Machine m(kRam, 0, dir + "/pellorn_cmos.json");
      m.WriteBackAll(error);
      break;
    }
    case 1: {
      Machine m(kRam, kVga, "");
      if (m.LoadBIOS(std::vector<uint8_t>(data, data + size))) {
        m.Reset();
        m.RunTicks(kBootTicks / 4);
      }
      break;
    }
    case 2: {
      const uint64_t floppy_size = pellorn::devices::kKnownLayouts[data[0] & 7].size_bytes;
      const std::string image = dir + "/floppy.img";
      Write(image, data + 1, std::min<size_t>(size - 1, floppy_size), floppy_size);
      Machine m(kRam, kVga, "");
      LoadRom(m);
      if (m.AttachFloppyImage(image, false)) {
        m.Reset();
        m.RunTicks(kBootTicks);
        m.EjectFloppy();
      }
      break;
    }
    default: {
      const std::string image = dir + "/disk.img";
      const size_t sectors = std::max<size_t>(1, (size + 511) / 512);
      Write(image, data, size, sectors * 512);
      Machine m(kRam, kVga, "");
      LoadRom(m);
      if (m.AttachHardDiskImage(image, false)) {
        m.Reset();
        m.RunTicks(kBootTicks / 2);
        // Another program rewrites the image: the bytes in reverse order, one sector more.
        std::vector<uint8_t> changed(data, data + size);
        std::reverse(changed.begin(), changed.end());
        Write(image, changed.data(), changed.size(), sectors * 512 + 512);
        m.ReloadHardDiskImage(0, error);
        m.RunTicks(kBootTicks / 2);
        m.WriteBackAll(error);
        m.EjectHardDisk();
      }
      break;
    }
  }
  return 0;
}

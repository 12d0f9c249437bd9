// pellorn-run: builds a Machine, loads the built-in ROM (or --rom), attaches the images, resets,
// runs, types text into the guest when it waits for a key, and prints the text screen.
//
// Typing: a key is typed when the guest waits for input: the BIOS keyboard buffer is empty and
// the CPU is halted with interrupts enabled (the ROM's INT 16h wait, or an idle loop that HLTs
// until the next key or tick), or its last software interrupt was INT 16h or INT 28h (DOS's
// console-input polling), at four looks in a row, 4096 steps apart. One key per wait, as a
// person types.
// With --type the run ends once everything was typed and the guest has waited for a key, with
// its screen unchanged, for 4,000,000 steps; it always ends after --ticks steps, and with
// --until-halt when the CPU halts with interrupts disabled.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/builtin_bios.h"
#include "machine/machine.h"

namespace {

using pellorn::machine::Machine;

struct Options {
  std::string rom, floppy, hdd, hdd2;
  uint64_t ticks = 500'000'000;
  bool until_halt = false;
  std::string type;
  bool has_type = false;
  bool screen = false;
  bool read_only = false;
  uint64_t ram = 16ull << 20;
};

constexpr uint64_t kVgaBytes = 256 * 1024;
constexpr uint64_t kChunk = 4096;  // ticks between looks at the guest
constexpr int kIdleLooks = 4;      // looks in a row that find the guest waiting for a key
// Once all is typed: steps the guest must wait for a key with an unchanged screen before the run
// ends. 4,000,000 steps are about 3.4 s of guest time with the default clock (the ROM's 18.2 Hz
// timer ticks every 65,536 steps), longer than the pauses of a DOS boot.
constexpr uint64_t kQuietStepsAtEnd = 4'000'000;

void Usage(FILE* out) {
  std::fputs(
      "usage: pellorn-run [--rom FILE] [--floppy IMG] [--hdd IMG] [--hdd2 IMG] [--read-only]\n"
      "                   [--ticks N] [--until-halt] [--type TEXT] [--screen] [--ram BYTES]\n"
      "  --rom FILE     BIOS ROM image (default: the built-in ROM)\n"
      "  --floppy IMG   floppy image (drive A:); --hdd, --hdd2 hard-disk images (80h, 81h)\n"
      "  --read-only    attach the images read-only (guest writes fail with status 03h)\n"
      "  --ticks N      run at most N steps (default 500000000)\n"
      "  --until-halt   stop when the CPU halts with interrupts disabled\n"
      "  --type TEXT    type TEXT when the guest waits for a key (\\n is Enter, \\t Tab, \\\\ a\n"
      "                 backslash); the run ends when all is typed and the guest waits again\n"
      "  --screen       print the 80x25 text screen at the end\n"
      "  --ram BYTES    installed RAM (default 16M; K and M suffixes, 0x for hexadecimal)\n"
      "The CMOS RAM is kept in pellorn_cmos.json in the current directory.\n",
      out);
}

bool ParseCount(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  std::string s = text;
  uint64_t scale = 1;
  const char last = s.back();
  if (last == 'K' || last == 'k') scale = 1024;
  if (last == 'M' || last == 'm') scale = 1024 * 1024;
  if (scale != 1) s.pop_back();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0 || s[0] == '-') return false;
  if (v > UINT64_MAX / scale) return false;
  out = v * scale;
  return true;
}

std::string Unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char c = in[++i];
      out += c == 'n' ? '\r' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += in[i] == '\n' ? '\r' : in[i];
    }
  }
  return out;
}

// Set-1 make codes of the US layout, by ASCII character; 0 where no key types it.
uint8_t ScanCodeFor(char c) {
  static const char* const kRows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
  static const char* const kShifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  static const uint8_t kFirst[] = {0x02, 0x10, 0x1E, 0x2B};
  if (c == '\r') return 0x1C;
  if (c == ' ') return 0x39;
  if (c == '\t') return 0x0F;
  if (c == '\b') return 0x0E;
  for (int r = 0; r < 4; ++r) {
    for (const char* row : {kRows[r], kShifted[r]}) {
      const char* p = std::strchr(row, c);
      if (p != nullptr && c != '\0') return static_cast<uint8_t>(kFirst[r] + (p - row));
    }
  }
  return 0;
}

// The guest looks idle for input right now: the BIOS keyboard buffer is empty and the CPU is
// halted with interrupts enabled, or its last software interrupt was INT 16h (keyboard) or
// INT 28h (DOS idle), as in DOS's polling loop for console input.
bool GuestLooksIdleForKey(const Machine& m) {
  const uint16_t head = static_cast<uint16_t>(m.ReadMemory(0x41A) | m.ReadMemory(0x41B) << 8);
  const uint16_t tail = static_cast<uint16_t>(m.ReadMemory(0x41C) | m.ReadMemory(0x41D) << 8);
  if (head != tail) return false;
  if (m.GetHalted() != 0 && m.GetIF() != 0) return true;
  const uint8_t last = m.GetCPUState().int_vector;
  return last == 0x16 || last == 0x28;
}

uint64_t ScreenHash(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  if (vram == nullptr) return 0;
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < 80 * 25 * 2; ++i) h = (h ^ vram[i]) * 1099511628211ull;
  return h ^ m.GetVgaTextStartAddress();
}

void PrintScreen(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  const uint32_t start = uint32_t{m.GetVgaTextStartAddress()} * 2;
  for (int row = 0; row < 25; ++row) {
    std::string line;
    for (int col = 0; col < 80; ++col) {
      const uint32_t at = start + (row * 80u + col) * 2u;
      const uint8_t ch = vram != nullptr && at < 0x10000 ? vram[at] : 0;
      line += ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pellorn-run: %s needs a value\n", a.c_str());
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--rom") {
      if (!value(o.rom)) return false;
    } else if (a == "--floppy") {
      if (!value(o.floppy)) return false;
    } else if (a == "--hdd") {
      if (!value(o.hdd)) return false;
    } else if (a == "--hdd2") {
      if (!value(o.hdd2)) return false;
    } else if (a == "--type") {
      if (!value(v)) return false;
      o.type = Unescape(v);
      o.has_type = true;
    } else if (a == "--ticks" || a == "--ram") {
      if (!value(v)) return false;
      uint64_t n = 0;
      if (!ParseCount(v, n) || (a == "--ram" && (n == 0 || n > (16ull << 20)))) {
        std::fprintf(stderr, "pellorn-run: bad value for %s: %s\n", a.c_str(), v.c_str());
        return false;
      }
      (a == "--ticks" ? o.ticks : o.ram) = n;
    } else if (a == "--until-halt") {
      o.until_halt = true;
    } else if (a == "--screen") {
      o.screen = true;
    } else if (a == "--read-only") {
      o.read_only = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "pellorn-run: unknown argument %s\n", a.c_str());
      Usage(stderr);
      return false;
    }
  }
  return true;
}

bool CheckFile(const std::string& what, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "pellorn-run: %s %s: no such file\n", what.c_str(), path.c_str());
    return false;
  }
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::fprintf(stderr, "pellorn-run: %s %s: not a regular file\n", what.c_str(), path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  for (const auto& [what, path] : {std::pair<std::string, std::string>{"ROM", o.rom}, {"floppy image", o.floppy},
                                   {"hard-disk image", o.hdd}, {"hard-disk image", o.hdd2}})
    if (!path.empty() && !CheckFile(what, path)) return 1;

  Machine m(o.ram, kVgaBytes);
  if (!m.IsUsable()) {
    std::fprintf(stderr, "pellorn-run: cannot create the machine\n");
    return 1;
  }
  const bool rom_ok = o.rom.empty() ? m.LoadBIOS(std::vector<uint8_t>(pellorn::machine::BuiltinBiosImage().begin(),
                                                                      pellorn::machine::BuiltinBiosImage().end()))
                                    : m.LoadBIOS(o.rom);
  if (!rom_ok) {
    std::fprintf(stderr, "pellorn-run: cannot load the ROM%s%s (empty, above 1 MiB, unreadable, or less than 1 MiB of RAM)\n",
                 o.rom.empty() ? "" : " ", o.rom.c_str());
    return 1;
  }
  if (!o.floppy.empty() && !m.AttachFloppyImage(o.floppy, o.read_only)) {
    std::fprintf(stderr, "pellorn-run: cannot attach floppy image %s (unsupported size or unreadable)\n",
                 o.floppy.c_str());
    return 1;
  }
  if (!o.hdd.empty() && !m.AttachHardDiskImage(o.hdd, o.read_only)) {
    std::fprintf(stderr, "pellorn-run: cannot attach hard-disk image %s (size must be a non-zero multiple of 512)\n",
                 o.hdd.c_str());
    return 1;
  }
  if (!o.hdd2.empty() && !m.AttachSecondHardDiskImage(o.hdd2, o.read_only)) {
    std::fprintf(stderr, "pellorn-run: cannot attach hard-disk image %s (size must be a non-zero multiple of 512)\n",
                 o.hdd2.c_str());
    return 1;
  }
  m.Reset();

  const auto start = std::chrono::steady_clock::now();
  size_t typed = 0;
  int idle_looks = 0;
  uint64_t last_screen = 0, quiet_since = 0;
  uint64_t first_wait_tick = 0;
  bool waited = false;
  while (m.GetTick() < o.ticks) {
    m.RunTicks(std::min(kChunk, o.ticks - m.GetTick()));
    if (o.until_halt && m.GetHalted() != 0 && m.GetIF() == 0) break;
    const uint64_t screen = o.has_type ? ScreenHash(m) : 0;  // only typing waits for a quiet screen
    const bool idle = o.has_type && GuestLooksIdleForKey(m);
    if (!idle || screen != last_screen) quiet_since = m.GetTick();
    last_screen = screen;
    idle_looks = idle ? idle_looks + 1 : 0;
    if (idle_looks >= kIdleLooks) {
      if (!waited) {
        waited = true;
        first_wait_tick = m.GetTick();
      }
      if (typed == o.type.size()) {
        if (m.GetTick() - quiet_since >= kQuietStepsAtEnd) break;  // all typed, handled and shown
        continue;
      }
      idle_looks = 0;
      const char c = o.type[typed++];
      const uint8_t scan = ScanCodeFor(c);
      m.InjectKeyboardKey(static_cast<uint8_t>(c), scan);
      if (scan != 0) m.InjectKeyboardBreak(scan);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (o.screen) PrintScreen(m);
  const pellorn::core::CPUState st = m.GetCPUState();
  std::fprintf(stderr, "pellorn-run: %llu ticks, %llu instructions, %.2f s", static_cast<unsigned long long>(m.GetTick()),
               static_cast<unsigned long long>(st.instruction_count), seconds);
  if (waited) std::fprintf(stderr, ", first key wait at tick %llu", static_cast<unsigned long long>(first_wait_tick));
  std::fprintf(stderr, "\n");
  return 0;
}

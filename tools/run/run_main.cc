// pellorn-run: builds a Machine, loads the built-in ROM (or --rom), attaches the images, resets,
// runs, types text into the guest when it waits for a key, prints the text screen, and writes
// the guest's changes back to the images and the CMOS file.
//
// Typing: a key is typed when the guest waits for input: the BIOS keyboard buffer is empty and
// the CPU is halted with interrupts enabled (the ROM's INT 16h wait, or an idle loop that HLTs
// until the next key or tick), or its last software interrupt was INT 16h or INT 28h (DOS's
// console-input polling), at four looks in a row, 4096 steps apart. One key per wait, as a
// person types.
// With --type the run ends once everything was typed and the guest has waited for a key again
// for 4,000,000 steps since its last stretch of work; it always ends after --ticks steps, with
// --until-halt when the CPU halts with interrupts disabled, and on SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1 or SIGUSR2, which end the run loop the orderly way (the guest's changes are
// written back; the exit status is 128 plus the signal's number, or 1 when something could not
// be saved).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "machine/builtin_bios.h"
#include "machine/machine.h"
#include "tools/run/screen_text.h"

namespace {

using pellorn::machine::Machine;

struct Options {
  std::string rom, floppy, hdd, hdd2;
  uint64_t ticks = 500'000'000;
  bool until_halt = false;
  std::string type;
  bool has_type = false;
  bool screen = false;
  pellorn::run::ScreenForm screen_form = pellorn::run::ScreenForm::kUtf8;
  bool read_only = false;
  bool realtime = false;
  uint64_t ram = 16ull << 20;
  std::string cmos = "pellorn_cmos.json";  // empty: no CMOS file
  bool cmos_given = false, no_cmos = false;
};

// The signals that end the run the orderly way, with their names for the closing message.
struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                                       {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
// The CPU rate --realtime paces the guest at (the library's default rate).
constexpr double kRealtimeCpuHz = 30'000'000.0;

constexpr uint64_t kVgaBytes = 256 * 1024;
constexpr uint64_t kChunk = 4096;  // ticks between looks at the guest
constexpr int kIdleLooks = 4;      // looks in a row that find the guest waiting for a key
// Once all is typed: steps the guest must spend waiting for a key, after its last stretch of
// work, before the run ends. 4,000,000 steps are about 3.4 s of guest time with the default
// clock (the ROM's 18.2 Hz timer ticks every 65,536 steps), longer than the pauses of a DOS
// boot (a prompt that waits a moment for a key, then goes on).
constexpr uint64_t kQuietStepsAtEnd = 4'000'000;
constexpr uint64_t kMinRam = 1ull << 20, kMaxRam = 16ull << 20;

// The signal that asked the run to end (0: none). Only the run loop looks at it.
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void OnStopSignal(int signo) { g_stop_signal = signo; }

void Usage(FILE* out) {
  std::fputs(
      "usage: pellorn-run [--rom FILE] [--floppy IMG] [--hdd IMG] [--hdd2 IMG] [--read-only]\n"
      "                   [--ticks N] [--until-halt] [--type TEXT] [--screen[=ascii]] [--ram SIZE]\n"
      "                   [--cmos FILE | --no-cmos] [--realtime]\n"
      "  --rom FILE     BIOS ROM image, at most 1 MiB (default: the built-in ROM)\n"
      "  --floppy IMG   floppy image (drive A:) of 160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M or 2.88M\n"
      "  --hdd IMG      hard-disk image (drive 80h), a multiple of 512 bytes; --hdd2 IMG: drive 81h\n"
      "  --read-only    attach the images read-only (guest writes fail with status 03h) and leave the\n"
      "                 CMOS file unwritten (it is still read); without it every image must be\n"
      "                 writable, and the guest's writes go into it as the guest makes them\n"
      "  --ticks N      run at most N ticks (default 500000000); a tick is one CPU step, counted\n"
      "                 also while the CPU is halted; 1 to 18446744073709551615, K and M suffixes\n"
      "                 multiply by 1024 and 1048576\n"
      "  --until-halt   stop when the CPU halts with interrupts disabled\n"
      "  --type TEXT    type TEXT when the guest waits for a key (\\n and \\r are Enter, \\t Tab,\n"
      "                 \\\\ a backslash; any other escape is an error); the run ends once all is\n"
      "                 typed and the guest waits for a key again\n"
      "  --screen       print the text screen at the end as it looks (40 or 80 columns, code page 437\n"
      "                 in UTF-8: box drawing, blocks, accented letters); --screen=ascii prints\n"
      "                 plain ASCII with ? for every other character\n"
      "  --ram SIZE     installed RAM in bytes, 1M to 16M (default 16M); K and M suffixes, 0x for\n"
      "                 hexadecimal\n"
      "  --cmos FILE    keep the CMOS RAM in FILE (default pellorn_cmos.json in the current directory)\n"
      "  --no-cmos      keep no CMOS file\n"
      "  --realtime     run the guest's clock at the host's pace (the PIT against a 30 MHz CPU, the run\n"
      "                 held back to it), so its time and its file times follow the host's\n"
      "  --help         print this text\n"
      "An image attached for writing is locked: another run (or drive) using it is refused. At the\n"
      "end (also after Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2) the images are synced\n"
      "and the CMOS file is saved; a change that cannot be saved is reported and makes the exit\n"
      "status 1.\n",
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

// The text to type: \n and \r are Enter, \t Tab, \\ a backslash; a line end is Enter too.
// False, with `bad` the unknown escape, for any other escape or a backslash at the end.
bool Unescape(const std::string& in, std::string& out, std::string& bad) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte >= 0x80) {
      // The keyboard types ASCII only; a UTF-8 letter would become stray scan codes.
      char text[64];
      std::snprintf(text, sizeof text, "byte %02Xh at offset %zu is not ASCII", byte, i);
      bad = text;
      return false;
    }
    if (in[i] != '\\') {
      out += in[i] == '\n' ? '\r' : in[i];
      continue;
    }
    const char c = i + 1 < in.size() ? in[++i] : '\0';
    switch (c) {
      case 'n':
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default:
        bad = c == '\0' ? std::string("\\ at the end") : std::string("\\") + c;
        return false;
    }
  }
  return true;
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

// The text screen at the end of the run, with the screen's own geometry; in a graphics mode,
// the 80x25 cells of text memory as they are.
void PrintScreen(const Machine& m, pellorn::run::ScreenForm form) {
  const bool text = !m.GetVgaGraphicsModeEnabled();
  const std::string screen = pellorn::run::FormatTextScreen(
      m.GetVgaTextVram(), m.GetVgaTextVramSize(), uint64_t{m.GetVgaTextStartAddress()} * 2,
      text ? m.GetVgaTextColumns() : 80, text ? m.GetVgaTextRows() : 25, form);
  std::fwrite(screen.data(), 1, screen.size(), stdout);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (std::find(seen.begin(), seen.end(), a) != seen.end()) {
        std::fprintf(stderr, "pellorn-run: %s given twice%s\n", a.c_str(),
                     a == "--floppy" ? " (the machine has one floppy drive)" : "");
        return false;
      }
      seen.push_back(a);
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
    } else if (a == "--cmos") {
      if (!value(o.cmos)) return false;
      o.cmos_given = true;
      if (o.cmos.empty()) {
        std::fprintf(stderr, "pellorn-run: --cmos needs a file name (--no-cmos keeps none)\n");
        return false;
      }
    } else if (a == "--no-cmos") {
      o.no_cmos = true;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--type") {
      if (!value(v)) return false;
      std::string bad;
      if (!Unescape(v, o.type, bad)) {
        if (bad.rfind("byte ", 0) == 0)
          std::fprintf(stderr, "pellorn-run: --type: %s (only ASCII characters can be typed)\n", bad.c_str());
        else
          std::fprintf(stderr,
                       "pellorn-run: --type: unknown escape %s (\\n and \\r are Enter, \\t Tab, \\\\ a "
                       "backslash)\n",
                       bad.c_str());
        return false;
      }
      o.has_type = true;
    } else if (a == "--ticks") {
      if (!value(v)) return false;
      if (!ParseCount(v, o.ticks) || o.ticks == 0) {
        std::fprintf(stderr,
                     "pellorn-run: bad value for --ticks: %s (a number of ticks, one CPU step each, from 1 to "
                     "18446744073709551615; K and M multiply by 1024 and 1048576)\n",
                     v.c_str());
        return false;
      }
    } else if (a == "--ram") {
      if (!value(v)) return false;
      if (!ParseCount(v, o.ram) || o.ram < kMinRam || o.ram > kMaxRam) {
        std::fprintf(stderr,
                     "pellorn-run: bad value for --ram: %s (the installed RAM in bytes, from 1M to 16M; the "
                     "ROM is placed at the top of the first megabyte of RAM)\n",
                     v.c_str());
        return false;
      }
    } else if (a == "--until-halt") {
      o.until_halt = true;
    } else if (a == "--screen" || a.rfind("--screen=", 0) == 0) {
      o.screen = true;
      if (a == "--screen=ascii") {
        o.screen_form = pellorn::run::ScreenForm::kAscii;
      } else if (a != "--screen") {
        std::fprintf(stderr, "pellorn-run: unknown screen form %s (--screen prints UTF-8, --screen=ascii ASCII)\n",
                     a.c_str());
        return false;
      }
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
  if (o.cmos_given && o.no_cmos) {
    std::fprintf(stderr, "pellorn-run: --cmos and --no-cmos contradict each other; give one of them\n");
    return false;
  }
  if (o.no_cmos) o.cmos.clear();
  if (o.cmos_given) {
    // A file the run could never save is an error now, not a surprise at the end.
    const std::filesystem::path dir = std::filesystem::path(o.cmos).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "pellorn-run: --cmos %s: the directory %s does not exist\n", o.cmos.c_str(),
                   dir.c_str());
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

// One message for an image that did not attach, naming its path once (the library's reason
// mostly names it already).
void ReportAttachFailure(const char* what, const std::string& path, const std::string& why) {
  if (why.find(path) != std::string::npos)
    std::fprintf(stderr, "pellorn-run: cannot attach %s: %s\n", what, why.c_str());
  else
    std::fprintf(stderr, "pellorn-run: cannot attach %s %s: %s\n", what, path.c_str(), why.c_str());
}

// One message for a floppy image that did not attach; for a size the drive does not take, it
// lists the sizes it does.
void ReportFloppyAttachFailure(const Machine& m, const std::string& path) {
  const std::string& why = m.GetLastDiskError();
  if (why.find("Unrecognized image size") != std::string::npos) {
    std::error_code ec;
    std::fprintf(stderr,
                 "pellorn-run: cannot attach floppy image %s: its size, %llu bytes, is not a floppy size; the "
                 "drive takes 163840 (160K), 184320 (180K), 327680 (320K), 368640 (360K), 737280 (720K), "
                 "1228800 (1.2M), 1474560 (1.44M) or 2949120 (2.88M) bytes\n",
                 path.c_str(), static_cast<unsigned long long>(std::filesystem::file_size(path, ec)));
    return;
  }
  ReportAttachFailure("floppy image", path, why);
}

// Prints each line of a write-back report; true when there was nothing to report.
bool ReportWriteBack(Machine& m) {
  std::string error;
  if (m.WriteBackAll(error)) return true;
  size_t begin = 0;
  while (begin < error.size()) {
    const size_t end = std::min(error.find('\n', begin), error.size());
    std::fprintf(stderr, "pellorn-run: not saved: %s\n", error.substr(begin, end - begin).c_str());
    begin = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  for (const auto& [what, path] : {std::pair<std::string, std::string>{"ROM", o.rom}, {"floppy image", o.floppy},
                                   {"hard-disk image", o.hdd}, {"hard-disk image", o.hdd2}})
    if (!path.empty() && !CheckFile(what, path)) return 1;

  Machine m(o.ram, kVgaBytes, o.cmos);
  if (!m.IsUsable()) {
    std::fprintf(stderr, "pellorn-run: cannot create the machine\n");
    return 1;
  }
  m.SetCmosFileReadOnly(o.read_only);  // read as usual, never written
  if (o.realtime) m.ConfigureRealtimePeripheralClock(true, kRealtimeCpuHz);
  const bool rom_ok = o.rom.empty() ? m.LoadBIOS(std::vector<uint8_t>(pellorn::machine::BuiltinBiosImage().begin(),
                                                                      pellorn::machine::BuiltinBiosImage().end()))
                                    : m.LoadBIOS(o.rom);
  if (!rom_ok) {
    std::fprintf(stderr, "pellorn-run: cannot load the ROM %s (empty, above 1 MiB or unreadable)\n", o.rom.c_str());
    return 1;
  }
  if (!o.floppy.empty() && !m.AttachFloppyImage(o.floppy, o.read_only)) {
    ReportFloppyAttachFailure(m, o.floppy);
    return 1;
  }
  for (const auto& [path, second] : {std::pair<std::string, bool>{o.hdd, false}, {o.hdd2, true}}) {
    if (path.empty()) continue;
    const bool ok = second ? m.AttachSecondHardDiskImage(path, o.read_only) : m.AttachHardDiskImage(path, o.read_only);
    if (!ok) {
      ReportAttachFailure("hard-disk image", path, m.GetLastDiskError());
      return 1;
    }
  }
  m.Reset();

  // These signals end the run loop between two chunks; the write-back below still runs.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (const StopSignal& s : kStopSignals) sigaction(s.number, &stop, nullptr);

  const auto start = std::chrono::steady_clock::now();
  size_t typed = 0;
  int idle_looks = 0;
  // Steps the guest spent waiting for a key since the last key or the last stretch of work
  // (kIdleLooks busy looks in a row); a look that finds it briefly busy (a clock on its screen
  // being redrawn) does not start the count again.
  uint64_t waiting_steps = 0;
  int busy_looks = 0;
  uint64_t first_wait_tick = 0;
  bool waited = false;
  while (m.GetTick() < o.ticks && g_stop_signal == 0) {
    m.RunTicks(std::min(kChunk, o.ticks - m.GetTick()));
    if (o.realtime) {
      // Held back to the host's pace: the guest's clock runs on its CPU clocks.
      const double ahead = static_cast<double>(m.GetCPUState().cycle_count) / kRealtimeCpuHz -
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (ahead > 0.001) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
    }
    if (o.until_halt && m.GetHalted() != 0 && m.GetIF() == 0) break;
    const bool idle = o.has_type && GuestLooksIdleForKey(m);
    idle_looks = idle ? idle_looks + 1 : 0;
    busy_looks = idle ? 0 : busy_looks + 1;
    if (idle) waiting_steps += kChunk;
    else if (busy_looks >= kIdleLooks) waiting_steps = 0;
    if (idle_looks >= kIdleLooks) {
      if (!waited) {
        waited = true;
        first_wait_tick = m.GetTick();
      }
      if (typed == o.type.size()) {
        if (waiting_steps >= kQuietStepsAtEnd) break;  // all typed and answered
        continue;
      }
      idle_looks = 0;
      const char c = o.type[typed++];
      const uint8_t scan = ScanCodeFor(c);
      m.InjectKeyboardKey(static_cast<uint8_t>(c), scan);
      if (scan != 0) m.InjectKeyboardBreak(scan);
      waiting_steps = 0;
    }
  }
  const int stop_signal = g_stop_signal;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (o.screen) PrintScreen(m, o.screen_form);
  const pellorn::core::CPUState st = m.GetCPUState();
  std::fprintf(stderr,
               "pellorn-run: %llu %s (CPU steps, counted also while the CPU is halted), %llu %s executed, %.2f s",
               static_cast<unsigned long long>(m.GetTick()), m.GetTick() == 1 ? "tick" : "ticks",
               static_cast<unsigned long long>(st.instruction_count),
               st.instruction_count == 1 ? "instruction" : "instructions", seconds);
  if (waited) std::fprintf(stderr, ", first key wait at tick %llu", static_cast<unsigned long long>(first_wait_tick));
  std::fprintf(stderr, "\n");
  if (stop_signal != 0) {
    const char* name = "a signal";
    for (const StopSignal& s : kStopSignals)
      if (s.number == stop_signal) name = s.name;
    std::fprintf(stderr, "pellorn-run: stopped by %s; writing back the guest's changes\n", name);
  }
  const bool saved = ReportWriteBack(m);
  if (!saved) return 1;  // also after a signal: what could not be saved matters most
  if (stop_signal != 0) {
    std::fprintf(stderr, "pellorn-run: the guest's changes are written back\n");
    return 128 + stop_signal;
  }
  return 0;
}

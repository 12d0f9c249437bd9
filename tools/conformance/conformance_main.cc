// pellorn-conformance DIR [NAME...]: runs every test of the *.txt.gz vector files in DIR on a
// bare CPU286 over 16 MiB of RAM and compares all registers and memory bytes with the recorded
// hardware results, masking only the flags the 80286 leaves undefined.
//
// Prints "NAME passed failed" per file, the first failures with a readable diff, and last
// "N passed, M failed". Exit status 0 when every test passed, 1 otherwise, 2 on bad input;
// with --skip-if-missing, 77 when DIR does not exist (ctest's skip code).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "tools/conformance/vector_file.h"

namespace pellorn::conformance {
namespace {

using core::Bus;
using core::CPU286;
using core::PhysicalMemory;

constexpr uint16_t kCF = 0x0001, kPF = 0x0004, kAF = 0x0010, kZF = 0x0040, kSF = 0x0080, kOF = 0x0800;
constexpr unsigned kStepLimit = 100000;  // a test that never reaches its HLT fails

bool IsPrefix(uint8_t b) {
  return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// The masked shift or rotate count of C0, C1, D0-D3 (its operand size is taken from the opcode).
unsigned ShiftCount(const VectorTest& t, uint8_t opcode, size_t modrm_at) {
  if (opcode == 0xD0 || opcode == 0xD1) return 1;
  if (opcode == 0xD2 || opcode == 0xD3) return t.initial[kCX] & 0x1F;
  if (modrm_at >= t.bytes.size()) return 0;
  const uint8_t m = t.bytes[modrm_at];
  const unsigned mod = m >> 6, rm = m & 7;
  const size_t disp = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
  const size_t at = modrm_at + 1 + disp;
  return at < t.bytes.size() ? t.bytes[at] & 0x1F : 0;
}

// Flags the 80286 leaves undefined after this test's instruction (the table of the suite's
// README), by the file name (opcode, with ".r" for the ModRM reg of group opcodes).
uint16_t UndefinedFlags(const std::string& file, const VectorTest& t) {
  const unsigned op = static_cast<unsigned>(std::strtoul(file.substr(0, 2).c_str(), nullptr, 16));
  const int reg = file.size() > 3 && file[2] == '.' ? file[3] - '0' : -1;
  switch (op) {
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35:
    case 0x84: case 0x85: case 0xA8: case 0xA9:
      return kAF;
    case 0x80: case 0x81: case 0x82: case 0x83:
      return (reg == 1 || reg == 4 || reg == 6) ? kAF : 0;
    case 0xF6: case 0xF7:
      if (reg == 0 || reg == 1) return kAF;
      if (reg == 4 || reg == 5) return kSF | kZF | kAF | kPF;
      if (reg == 6 || reg == 7) return kOF | kSF | kZF | kAF | kPF | kCF;
      return 0;
    case 0x69: case 0x6B:
      return kSF | kZF | kAF | kPF;
    case 0x37: case 0x3F:
      return kOF | kSF | kZF | kPF;
    case 0xD4: case 0xD5:
      return kOF | kAF | kCF;
    case 0x27: case 0x2F:
      return kOF;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      size_t i = 0;
      while (i < t.bytes.size() && IsPrefix(t.bytes[i])) ++i;
      const unsigned count = ShiftCount(t, static_cast<uint8_t>(op), i + 1);
      if (count == 0) return 0;
      uint16_t mask = count != 1 ? kOF : 0;
      if (reg >= 4) {
        mask |= kAF;
        const unsigned width = (op & 1) ? 16 : 8;
        if (reg != 7 && count >= width) mask |= kCF;  // SHL/SAL and SHR; SAR defines CF
      }
      return mask;
    }
    default:
      return 0;
  }
}

struct Runner {
  PhysicalMemory memory{core::kMaxPhysicalMemory};
  Bus bus{memory};
  CPU286 cpu{&bus};
  unsigned show_per_file = 3;
  bool batched = false;  // run through CPU286::RunSteps batches instead of one Step() a time

  Runner() {
    bus.SetA20(true);
    // Tests start from zeroed RAM (the stray-write check relies on it); the memory's own
    // start-up pattern above 1 MiB goes.
    std::memset(PhysicalMemory::data_, 0, core::kMaxPhysicalMemory);
  }

  void Load(const VectorTest& t) {
    cpu.Reset();
    const uint16_t* r = t.initial;
    cpu.AX = r[kAX];
    cpu.BX = r[kBX];
    cpu.CX = r[kCX];
    cpu.DX = r[kDX];
    cpu.SP = r[kSP];
    cpu.BP = r[kBP];
    cpu.SI = r[kSI];
    cpu.DI = r[kDI];
    cpu.IP = r[kIP];
    // As LOADALL leaves them: valid real-mode caches with base selector * 16.
    auto load = [](uint16_t& reg, CPU286::SegDescCache& cache, uint16_t sel, uint8_t access) {
      reg = sel;
      cache = {static_cast<uint32_t>(sel) << 4, 0xFFFF, access, 1};
    };
    load(cpu.CS, cpu.cs_cache_, r[kCS], 0x9B);
    load(cpu.SS, cpu.ss_cache_, r[kSS], 0x93);
    load(cpu.DS, cpu.ds_cache_, r[kDS], 0x93);
    load(cpu.ES, cpu.es_cache_, r[kES], 0x93);
    cpu.cs_base_ = cpu.cs_cache_.base;
    // IOPL, NT and bit 15 cannot be set in real mode.
    const uint16_t f = r[kFlags] & 0x0FFF;
    cpu.CF = f & 1;
    cpu.PF = (f >> 2) & 1;
    cpu.AF = (f >> 4) & 1;
    cpu.ZF = (f >> 6) & 1;
    cpu.SF = (f >> 7) & 1;
    cpu.TF = (f >> 8) & 1;
    cpu.IF = (f >> 9) & 1;
    cpu.DF = (f >> 10) & 1;
    cpu.OF = (f >> 11) & 1;
    cpu.IOPL = 0;
    cpu.NT = 0;
    for (const auto& [addr, value] : t.memory_initial) PhysicalMemory::data_[addr] = value;
  }

  // Runs until a HLT has executed; false when it never does.
  bool Run() {
    if (batched) {
      // A batch stops before HLT, so the HLT runs as the first step of the next one.
      for (uint64_t i = 0; i < kStepLimit;) {
        i += cpu.RunSteps(kStepLimit - i);
        if (cpu.halted_) return true;
      }
      return false;
    }
    for (unsigned i = 0; i < kStepLimit; ++i) {
      cpu.Step();
      if (cpu.halted_) return true;
    }
    return false;
  }

  void Clean(const VectorTest& t) {
    for (const auto& [addr, value] : t.memory_initial) PhysicalMemory::data_[addr] = 0;
    for (const auto& [addr, value] : t.memory_final) PhysicalMemory::data_[addr] = 0;
  }

  // Memory outside M and R starts as zeros here, so a non-zero byte there that the test does
  // not list is a write the hardware did not make. Every byte real-mode code can reach is in
  // the 64 KiB (+1 for a word at FFFFh) of a segment register before or after the test, or in
  // the vector table. Reports such bytes and clears them.
  void CheckStrayWrites(const VectorTest& t, std::string& diff, bool& ok) {
    std::unordered_set<uint32_t> listed;
    for (const auto& e : t.memory_initial) listed.insert(e.first);
    for (const auto& e : t.memory_final) listed.insert(e.first);
    std::vector<uint32_t> bases = {0};
    for (int r : {kCS, kSS, kDS, kES}) {
      bases.push_back(static_cast<uint32_t>(t.initial[r]) << 4);
      bases.push_back(static_cast<uint32_t>(t.final[r]) << 4);
    }
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    uint32_t scanned_to = 0;  // windows overlap; each byte is looked at once
    unsigned reported = 0;
    for (uint32_t base : bases) {
      const uint32_t end = std::min<uint32_t>(base + 0x10001, static_cast<uint32_t>(core::kMaxPhysicalMemory));
      for (uint32_t a = std::max(base, scanned_to); a < end; ++a) {
        uint64_t chunk;
        if ((a & 7) == 0 && a + 8 <= end) {
          std::memcpy(&chunk, PhysicalMemory::data_ + a, 8);
          if (chunk == 0) {
            a += 7;
            continue;
          }
        }
        const uint8_t v = PhysicalMemory::data_[a];
        if (v == 0 || listed.count(a)) continue;
        if (reported++ < 4) {
          char line[96];
          std::snprintf(line, sizeof(line), "    mem[%06X] = %02X: written, but not in the expected changes\n", a, v);
          diff += line;
        }
        PhysicalMemory::data_[a] = 0;
        ok = false;
      }
      scanned_to = std::max(scanned_to, end);
    }
  }

  // Compares the final state; appends a readable diff to `diff` and returns false on mismatch.
  bool Compare(const std::string& file, const VectorTest& t, bool halted, std::string& diff) {
    char line[160];
    bool ok = true;
    if (!halted) {
      diff += "    never reached HLT\n";
      ok = false;
    }
    const uint16_t undefined = UndefinedFlags(file, t);
    const uint16_t got[kRegCount] = {cpu.AX, cpu.BX, cpu.CX, cpu.DX, cpu.CS, cpu.SS, cpu.DS,
                                     cpu.ES, cpu.SP, cpu.BP, cpu.SI, cpu.DI, cpu.IP, cpu.PackFlags()};
    for (int i = 0; i < kRegCount; ++i) {
      const uint16_t mask = i == kFlags ? static_cast<uint16_t>(~undefined) : 0xFFFF;
      if ((got[i] & mask) == (t.final[i] & mask)) continue;
      std::snprintf(line, sizeof(line), "    %-5s expected %04X got %04X", kRegNames[i], t.final[i], got[i]);
      diff += line;
      if (i == kFlags) {
        std::snprintf(line, sizeof(line), " (differs %04X, undefined %04X)",
                      static_cast<uint16_t>((got[i] ^ t.final[i]) & mask), undefined);
        diff += line;
      }
      diff += '\n';
      ok = false;
    }
    // The FLAGS image an exception pushed: with flags left undefined (DIV/IDIV) it is masked
    // like the final flags. It sits at SS:SP+4 of the final state.
    uint32_t flag_lo = 0xFFFFFFFF;
    if (t.has_exception && undefined != 0)
      flag_lo = (static_cast<uint32_t>(t.final[kSS]) << 4) + static_cast<uint16_t>(t.final[kSP] + 4);
    auto byte_mask = [&](uint32_t addr) -> uint8_t {
      if (addr == flag_lo) return static_cast<uint8_t>(~undefined);
      if (addr == flag_lo + 1) return static_cast<uint8_t>(~undefined >> 8);
      return 0xFF;
    };
    auto check = [&](uint32_t addr, uint8_t want) {
      const uint8_t have = PhysicalMemory::data_[addr];
      const uint8_t mask = byte_mask(addr);
      if ((have & mask) == (want & mask)) return;
      std::snprintf(line, sizeof(line), "    mem[%06X] expected %02X got %02X\n", addr, want, have);
      diff += line;
      ok = false;
    };
    for (const auto& [addr, value] : t.memory_final) check(addr, value);
    // Bytes of the initial memory that the test does not list as changed must be unchanged.
    for (const auto& [addr, value] : t.memory_initial) {
      const bool changed = std::any_of(t.memory_final.begin(), t.memory_final.end(),
                                       [a = addr](const auto& e) { return e.first == a; });
      if (!changed) check(addr, value);
    }
    return ok;
  }

  // Runs one file; returns its counts and prints its line and first failures.
  void RunFile(const std::string& name, const std::string& path, uint64_t& passed, uint64_t& failed) {
    std::vector<VectorTest> tests;
    std::string error;
    if (!ReadVectorFile(path, tests, error)) {
      std::printf("%s 0 1\n  error: %s\n", name.c_str(), error.c_str());
      failed += 1;
      return;
    }
    uint64_t file_pass = 0, file_fail = 0;
    std::string report;
    for (const VectorTest& t : tests) {
      Load(t);
      const bool halted = Run();
      std::string diff;
      bool ok = Compare(name, t, halted, diff);
      CheckStrayWrites(t, diff, ok);
      Clean(t);
      if (ok) {
        ++file_pass;
        continue;
      }
      if (file_fail++ < show_per_file) {
        char head[256];
        std::string bytes;
        for (uint8_t b : t.bytes) {
          char hex[4];
          std::snprintf(hex, sizeof(hex), "%02X ", b);
          bytes += hex;
        }
        std::snprintf(head, sizeof(head), "  FAIL %s #%u %s\n    bytes %s(%s)%s\n", name.c_str(), t.index,
                      t.hash.c_str(), bytes.c_str(), t.name.c_str(),
                      t.has_exception ? (" int " + std::to_string(t.exception_vector)).c_str() : "");
        report += head;
        report += diff;
      }
    }
    std::printf("%s %llu %llu\n%s", name.c_str(), static_cast<unsigned long long>(file_pass),
                static_cast<unsigned long long>(file_fail), report.c_str());
    passed += file_pass;
    failed += file_fail;
  }
};

// A device that is all of memory, for --through-bus: every access goes through the bus, so
// every step takes the CPU's general path instead of its fast path.
uint8_t PassRead(uint32_t address, void*) { return PhysicalMemory::data_[address]; }
void PassWrite(uint32_t address, uint8_t value, void*) { PhysicalMemory::data_[address] = value; }

void Usage(FILE* out) {
  std::fputs(
      "usage: pellorn-conformance [--skip-if-missing] [--batched] [--through-bus] [--show N] DIR [NAME...]\n"
      "  runs every test of the *.txt.gz vector files in DIR (for example\n"
      "  ../shared/conformance/80286/real_mode) on a bare CPU and compares registers and memory\n"
      "  with the recorded hardware results; NAME... selects files (\"80\" also selects 80.0-80.7)\n"
      "  --batched          run the steps through RunSteps batches\n"
      "  --through-bus      put all of memory behind the bus (the CPU's general path)\n"
      "  --show N           print the first N failures of each file (default 3)\n"
      "  --skip-if-missing  exit 77 when DIR does not exist\n"
      "Exit status: 0 when every test passed, 1 when one failed, 2 on bad input.\n",
      out);
}

bool Selected(const std::string& name, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return true;
  for (const std::string& w : wanted) {
    // "80" selects 80.0 ... 80.7 as well as a file named exactly 80.
    if (name == w || (name.size() > w.size() && name.compare(0, w.size(), w) == 0 && name[w.size()] == '.'))
      return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  bool skip_if_missing = false;
  bool batched = false;
  bool through_bus = false;
  unsigned show = 3;
  std::string dir;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--skip-if-missing") {
      skip_if_missing = true;
    } else if (a == "--batched") {
      batched = true;
    } else if (a == "--through-bus") {
      through_bus = true;
    } else if (a == "--show" && i + 1 < argc) {
      show = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (dir.empty()) {
      dir = a;
    } else {
      wanted.push_back(a);
    }
  }
  if (dir.empty()) {
    Usage(stderr);
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (skip_if_missing) {
      std::printf("no vector directory at %s; skipped\n", dir.c_str());
      return 77;
    }
    std::fprintf(stderr, "not a directory: %s\n", dir.c_str());
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".txt.gz";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string name = file.substr(0, file.size() - suffix.size());
    if (Selected(name, wanted)) files.emplace_back(name, entry.path().string());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no matching *.txt.gz files in %s\n", dir.c_str());
    return 2;
  }
  Runner runner;
  runner.show_per_file = show;
  runner.batched = batched;
  if (through_bus) runner.bus.RegisterMMIO(0, core::kMaxPhysicalMemory - 1, &PassRead, &PassWrite, nullptr);
  uint64_t passed = 0, failed = 0;
  for (const auto& [name, path] : files) runner.RunFile(name, path, passed, failed);
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pellorn::conformance

int main(int argc, char** argv) { return pellorn::conformance::Main(argc, argv); }

// Small fixtures for the machine-core tests: a private working directory (the machine keeps
// its CMOS file in the working directory), image files, and running guest code snippets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/builtin_bios.h"
#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine::testing {

// Moves the process into a fresh temporary directory for the test's lifetime.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/pellorn_machine_test_XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "/tmp";
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, old_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An image whose byte i is (i / 512 + i) & FFh, so every sector is recognisable.
inline std::vector<uint8_t> PatternImage(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i / 512 + i);
  return v;
}

inline std::vector<uint8_t> BuiltinRom() {
  const auto rom = BuiltinBiosImage();
  return std::vector<uint8_t>(rom.begin(), rom.end());
}

// Places code at physical `address` (segment 0), points CS:IP at it and runs until the CPU
// halts (the snippet ends with HLT, with IF clear) or `max_ticks` pass.
inline void RunSnippet(Machine& m, uint16_t address, const std::vector<uint8_t>& code, uint64_t max_ticks = 10000) {
  m.WriteMemory(address, code);
  m.SetRegister(0, 0);
  m.SetRegister(1, address);
  ImplOf(m)->cpu.IF = 0;
  for (uint64_t i = 0; i < max_ticks && m.GetHalted() == 0; ++i) m.RunTicks(1);
}

// The text screen as the guest set it up (40 or 80 columns), one line per row.
inline std::string ScreenText(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  const uint32_t start = uint32_t{m.GetVgaTextStartAddress()} * 2;
  const uint32_t cols = m.GetVgaTextColumns(), cells = cols * m.GetVgaTextRows();
  std::string text;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint64_t at = start + 2 * uint64_t{i};
    const uint8_t c = at < m.GetVgaTextVramSize() ? vram[at] : 0;
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
    if (i % cols == cols - 1) text += '\n';
  }
  return text;
}

}  // namespace pellorn::machine::testing

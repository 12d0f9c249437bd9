// Scratch files for the disk-image tests: a private directory removed at the
// end of the test, and small helpers to write, read and pattern images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pellorn::devices::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    std::string name = "pellorn-devices-";
    if (info != nullptr) name.append(info->test_suite_name()).append("-").append(info->name());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    name.append("-").append(std::to_string(rd()));
    path_ = fs::temp_directory_path() / name;
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Names in the directory, to catch stray temporary files.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

// Bytes where each 512-byte sector is distinguishable: byte i of sector s is
// (s * 7 + i + seed) & FFh.
inline std::vector<uint8_t> PatternImage(uint64_t size, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 512) * 7 + (i % 512) + seed);
  return bytes;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Sector(const std::vector<uint8_t>& image, uint64_t lba) {
  return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                              image.begin() + static_cast<std::ptrdiff_t>((lba + 1) * 512));
}

}  // namespace pellorn::devices::testing

// Reader of the text form of the 80286 single-instruction test vectors (gzip'd, one file per
// opcode): initial and final registers, memory bytes and the exception line of each test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellorn::conformance {

// Register order of the I and F lines.
enum Reg { kAX, kBX, kCX, kDX, kCS, kSS, kDS, kES, kSP, kBP, kSI, kDI, kIP, kFlags, kRegCount };
inline constexpr const char* kRegNames[kRegCount] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds",
                                                     "es", "sp", "bp", "si", "di", "ip", "flags"};

struct VectorTest {
  uint32_t index = 0;
  std::string hash;
  std::vector<uint8_t> bytes;  // instruction bytes with prefixes and the trailing HLT
  std::string name;            // disassembly, '_' for spaces
  uint16_t initial[kRegCount] = {};
  uint16_t final[kRegCount] = {};
  std::vector<std::pair<uint32_t, uint8_t>> memory_initial;  // physical address, byte
  std::vector<std::pair<uint32_t, uint8_t>> memory_final;    // every byte that changed
  bool has_exception = false;
  uint8_t exception_vector = 0;
};

// Reads all tests of one .txt.gz file. Returns false with a message in `error` when the file
// cannot be opened or a line does not follow the format.
bool ReadVectorFile(const std::string& path, std::vector<VectorTest>& tests, std::string& error);

}  // namespace pellorn::conformance

// Line parser of the gzip'd vector files (format: conformance/README.md of the shared data).
#include "tools/conformance/vector_file.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pellorn::conformance {

namespace {

// Takes a token of one to eight characters and needs strtoul to use all of it, so "1G" fails at
// the G; out is written only on success.
bool ParseHex(const std::string& token, uint32_t& out) {
  if (token.empty() || token.size() > 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(token.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Reads kRegCount values in the order of Reg. A missing or oversized value fails, with the
// registers before it already stored.
bool ParseRegisters(std::istringstream& in, uint16_t* regs) {
  for (int i = 0; i < kRegCount; ++i) {
    std::string t;
    uint32_t v = 0;
    if (!(in >> t) || !ParseHex(t, v) || v > 0xFFFF) return false;
    regs[i] = static_cast<uint16_t>(v);
  }
  return true;
}

// Appends address:value pairs until the line ends, so an empty list is valid and a repeated line
// adds to the earlier one. "FFFFF0:EA" gives address 0xFFFFF0 and byte 0xEA; addresses are limited
// to 24 bits.
bool ParseMemory(std::istringstream& in, std::vector<std::pair<uint32_t, uint8_t>>& out) {
  std::string t;
  while (in >> t) {
    const size_t colon = t.find(':');
    uint32_t addr = 0, value = 0;
    if (colon == std::string::npos || !ParseHex(t.substr(0, colon), addr) ||
        !ParseHex(t.substr(colon + 1), value) || value > 0xFF || addr > 0xFFFFFF)
      return false;
    out.emplace_back(addr, static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

// Appends to tests without clearing it. After a false return, the tests completed before the
// failure are still in there.
bool ReadVectorFile(const std::string& path, std::vector<VectorTest>& tests, std::string& error) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  char buffer[1 << 16];
  VectorTest current;
  bool in_test = false;
  unsigned line_no = 0;
  // Once this turns false the loop ends before the next read, so line_no still names the bad line.
  bool ok = true;
  while (ok && gzgets(file, buffer, sizeof(buffer)) != nullptr) {
    ++line_no;
    size_t len = std::strlen(buffer);
    while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) buffer[--len] = '\0';
    // Skipped lines are already counted, which keeps line_no equal to the line in the unpacked
    // text.
    if (len == 0 || buffer[0] == '#') continue;
    std::istringstream in(buffer + 1);
    switch (buffer[0]) {
      case 'T': {
        current = VectorTest{};
        in_test = true;
        std::string idx;
        uint32_t v = 0;
        ok = (in >> idx >> current.hash) && ParseHex(idx, v);
        current.index = v;
        break;
      }
      case 'B': {
        std::string t;
        uint32_t v = 0;
        while (ok && in >> t) {
          ok = ParseHex(t, v) && v <= 0xFF;
          current.bytes.push_back(static_cast<uint8_t>(v));
        }
        break;
      }
      case 'N': in >> current.name; break;
      case 'I': ok = ParseRegisters(in, current.initial); break;
      case 'F': ok = ParseRegisters(in, current.final); break;
      case 'M': ok = ParseMemory(in, current.memory_initial); break;
      case 'R': ok = ParseMemory(in, current.memory_final); break;
      case 'X': {
        std::string v;
        uint32_t n = 0;
        ok = (in >> v) && ParseHex(v, n) && n <= 0xFF;
        current.has_exception = true;
        current.exception_vector = static_cast<uint8_t>(n);
        break;
      }
      case 'C': break;
      case 'E':
        ok = in_test;
        tests.push_back(std::move(current));
        // Moving leaves the arrays and the exception flag as they were; the reset keeps them out
        // of the next test.
        current = VectorTest{};
        in_test = false;
        break;
      default: ok = false; break;
    }
  }
  gzclose(file);
  if (!ok) {
    error = path + ": malformed line " + std::to_string(line_no);
    return false;
  }
  // A file that stops between T and E has no malformed line; only this flag shows it.
  if (in_test) {
    error = path + ": last test has no end line";
    return false;
  }
  return true;
}

}  // namespace pellorn::conformance

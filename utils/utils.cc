// Environment switches and file helpers of libpellorn_utils.
#include "utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <system_error>

namespace pellorn::utils {

namespace {
bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  std::string s(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s = s.substr(2);
    base = 16;
  } else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) {
    s.pop_back();
    base = 16;
  }
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    if (value > max) return false;
  }
  *out = value;
  return true;
}
}  // namespace

bool environment_variable_flag_enabled(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  for (const char* on : {"1", "true", "yes", "on"})
    if (strcasecmp(v, on) == 0) return true;
  return false;
}

const char* nonempty_environment_variable(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool try_get_environment_variable_u8(const char* name, uint8_t* out) {
  uint64_t v;
  if (!ParseNumber(std::getenv(name), 0xFF, &v)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool try_get_environment_variable_u16(const char* name, uint16_t* out) {
  uint64_t v;
  if (!ParseNumber(std::getenv(name), 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool read_text_file(const std::filesystem::path& path, std::string& text, std::string& error,
                    const char* open_message, const char* read_message) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string(open_message) + ": " + path.string();
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = std::string(read_message) + ": " + path.string();
    return false;
  }
  text = buffer.str();
  return true;
}

bool write_binary_file(const std::string& path, std::span<const uint8_t> bytes, std::string& error,
                       const char* open_message, const char* write_message, bool in_place) {
  const std::string target = in_place ? path : path + ".tmp";
  FILE* f = std::fopen(target.c_str(), "wb");
  if (f == nullptr) {
    error = std::string(open_message) + ": " + path;
    return false;
  }
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    if (!in_place) std::remove(target.c_str());
    error = std::string(write_message) + ": " + path;
    return false;
  }
  if (!in_place && std::rename(target.c_str(), path.c_str()) != 0) {
    std::remove(target.c_str());
    error = std::string(write_message) + ": " + path;
    return false;
  }
  return true;
}

}  // namespace pellorn::utils

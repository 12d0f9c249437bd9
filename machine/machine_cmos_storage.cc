// The 128 CMOS registers (MC146818 layout): power-on contents from the host's local time, and
// the JSON file "pellorn_cmos.json" that carries them from one run to the next.
#include <cstring>
#include <filesystem>
#include <ctime>

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

CmosLocalTimeSource g_cmos_time_source = nullptr;
constexpr uintmax_t kMaxCmosFileBytes = 64 * 1024;

uint8_t Bcd(int x) { return static_cast<uint8_t>(((x / 10) % 10) * 16 + (x % 10)); }

bool HostLocalTime(std::tm& out) {
  const std::time_t now = std::time(nullptr);
  std::tm* local = std::localtime(&now);
  if (local == nullptr) return false;
  out = *local;
  return true;
}

}  // namespace

void SetCmosLocalTimeSourceForTesting(CmosLocalTimeSource source) { g_cmos_time_source = source; }

void InitializeCmosDefaultsFromTime(CmosArray& cmos, const std::tm* local) {
  cmos.fill(0);
  std::tm t{};
  if (local != nullptr) t = *local;
  const int year = t.tm_year + (local != nullptr ? 1900 : 0);
  cmos[0x00] = Bcd(t.tm_sec);
  cmos[0x02] = Bcd(t.tm_min);
  cmos[0x04] = Bcd(t.tm_hour);
  cmos[0x06] = static_cast<uint8_t>(t.tm_wday == 0 ? 7 : t.tm_wday);  // Monday 1 .. Sunday 7
  cmos[0x07] = Bcd(t.tm_mday);
  cmos[0x08] = Bcd(t.tm_mon + (local != nullptr ? 1 : 0));
  cmos[0x09] = Bcd(year % 100);
  cmos[0x32] = Bcd(year / 100);
  cmos[0x0A] = 0x26;  // 32.768 kHz time base, 1,024 Hz periodic rate, no update in progress
  cmos[0x0B] = 0x02;  // 24-hour mode, BCD, no interrupts
  cmos[0x0C] = 0x00;
  cmos[0x0D] = 0x80;  // RAM and time valid
}

void InitializeCmosDefaults(CmosArray& cmos) {
  std::tm t{};
  const bool ok = g_cmos_time_source != nullptr ? g_cmos_time_source(t) : HostLocalTime(t);
  InitializeCmosDefaultsFromTime(cmos, ok ? &t : nullptr);
}

std::string FormatCmosJson(const CmosArray& cmos) {
  std::string text = "{\n  \"version\": 1,\n  \"registers\": [\n";
  for (int line = 0; line < 8; ++line) {
    text += "    ";
    for (int i = 0; i < 16; ++i) {
      const int reg = line * 16 + i;
      text += std::to_string(cmos[reg]);
      if (reg != 127) text += ", ";
    }
    text += "\n";
  }
  text += "  ]\n}\n";
  return text;
}

namespace {
// Blank, tab, line ends and commas separate the values; nothing else (not even NUL) does.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
}  // namespace

bool ParseCmosJson(const std::string& text, CmosArray& cmos) {
  if (text.empty()) return false;
  const size_t open = text.find('[');
  if (open == std::string::npos) return false;
  const size_t close = text.find(']', open + 1);
  if (close == std::string::npos) return false;
  CmosArray parsed{};
  size_t count = 0;
  size_t pos = open + 1;
  while (true) {
    while (pos < close && IsSeparator(text[pos])) ++pos;
    if (pos == close) return false;  // fewer than 128 values
    uint32_t value = 0;
    size_t digits = 0;
    while (pos < close && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      if (value > 255) return false;  // checked per digit, so no length overflows
      ++pos;
      ++digits;
    }
    if (digits == 0) return false;  // a sign, a point, a letter
    parsed[count++] = static_cast<uint8_t>(value);
    if (count == 128) break;  // whatever follows inside the brackets is ignored
    if (pos == close) return false;
  }
  cmos = parsed;
  return true;
}

bool LoadCmosFromJson(const std::string& path, CmosArray& cmos) {
  // A real register file is about 600 bytes; anything far larger is not one, and is not read.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (ec || size > kMaxCmosFileBytes) return false;
  std::string text, error;
  if (!utils::read_text_file(std::filesystem::path(path), text, error, "cannot open file", "cannot read file"))
    return false;
  return ParseCmosJson(text, cmos);
}

bool SaveCmosToJson(const std::string& path, const CmosArray& cmos) {
  const std::string text = FormatCmosJson(cmos);
  std::string error;
  return utils::write_binary_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, error,
                                  "cannot open file for write", "cannot write file", false);
}

}  // namespace pellorn::machine

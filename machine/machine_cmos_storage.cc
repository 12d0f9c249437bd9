// The 128 CMOS registers (MC146818 layout): power-on contents from the host's local time, and
// the JSON file ("pellorn_cmos.json" unless the host names another, or none) that carries them
// from one run to the next.
//
// A PC's clock keeps running while the machine is off, so every construction sets the clock
// registers from the host's local time; the file keeps the configuration bytes and, when the
// guest set its clock, the difference between its clock and the host's. A file that exists but
// is not one this machine can read is never overwritten: the host would lose whatever it is.
#include <cstdio>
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

namespace {

// Registers 00h, 02h, 04h, 06h-09h and 32h from a local time (null: every field 0).
void WriteClockRegisters(CmosArray& cmos, const std::tm* local) {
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
}

// The clock registers a guest sets (the day of week follows from the date).
constexpr uint8_t kClockRegisters[] = {0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x32};

}  // namespace

void InitializeCmosDefaultsFromTime(CmosArray& cmos, const std::tm* local) {
  cmos.fill(0);
  WriteClockRegisters(cmos, local);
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

std::string FormatCmosJson(const CmosArray& cmos, int64_t clock_offset_seconds) {
  std::string text = "{\n  \"version\": 1,\n";
  if (clock_offset_seconds != 0)
    text += "  \"clock_offset_seconds\": " + std::to_string(clock_offset_seconds) + ",\n";
  text += "  \"registers\": [\n";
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

std::string FormatCmosJson(const CmosArray& cmos) { return FormatCmosJson(cmos, 0); }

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

namespace {

constexpr char kOffsetKey[] = "\"clock_offset_seconds\"";
// A hundred years either way; anything beyond is not an offset this machine wrote.
constexpr int64_t kMaxClockOffsetSeconds = int64_t{100} * 366 * 24 * 3600;

// The offset kept in the file's text; 0 when there is none or it is not a plain number.
int64_t ParseClockOffset(const std::string& text) {
  const size_t key = text.find(kOffsetKey);
  if (key == std::string::npos) return 0;
  size_t pos = key + sizeof(kOffsetKey) - 1;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] != ':') return 0;
  ++pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  int64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    value = value * 10 + (text[pos] - '0');
    if (value > kMaxClockOffsetSeconds) return 0;
  }
  return digits == 0 ? 0 : (negative ? -value : value);
}

// The host's local time now (or the test source's), as a calendar record and as seconds.
bool HostNow(std::tm& local, int64_t& seconds) {
  if (g_cmos_time_source != nullptr) {
    if (!g_cmos_time_source(local)) return false;
    std::tm copy = local;
    copy.tm_isdst = -1;
    const std::time_t t = std::mktime(&copy);
    seconds = t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
    return true;
  }
  const std::time_t now = std::time(nullptr);
  if (localtime_r(&now, &local) == nullptr) return false;
  seconds = static_cast<int64_t>(now);
  return true;
}

// One clock register's value in the data mode of status register B (bit 2: binary, else BCD).
bool DecodeClockValue(const CmosArray& cmos, uint8_t reg, int low, int high, int& out) {
  const uint8_t v = cmos[reg];
  if (cmos[0x0B] & 0x04) {
    out = v;
  } else {
    if ((v & 0x0F) > 9 || (v >> 4) > 9) return false;
    out = (v >> 4) * 10 + (v & 0x0F);
  }
  return out >= low && out <= high;
}

// The time the clock registers show, as host seconds; false when they show no valid time.
bool ClockRegistersToSeconds(const CmosArray& cmos, int64_t& seconds) {
  std::tm t{};
  int century = 0, year = 0, hour = 0;
  CmosArray plain = cmos;
  const bool twelve_hour = (cmos[0x0B] & 0x02) == 0;
  const bool pm = twelve_hour && (cmos[0x04] & 0x80) != 0;
  if (twelve_hour) plain[0x04] &= 0x7F;
  if (!DecodeClockValue(plain, 0x00, 0, 59, t.tm_sec) || !DecodeClockValue(plain, 0x02, 0, 59, t.tm_min) ||
      !DecodeClockValue(plain, 0x04, twelve_hour ? 1 : 0, twelve_hour ? 12 : 23, hour) ||
      !DecodeClockValue(plain, 0x07, 1, 31, t.tm_mday) || !DecodeClockValue(plain, 0x08, 1, 12, t.tm_mon) ||
      !DecodeClockValue(plain, 0x09, 0, 99, year) || !DecodeClockValue(plain, 0x32, 19, 20, century)) {
    return false;
  }
  t.tm_hour = twelve_hour ? hour % 12 + (pm ? 12 : 0) : hour;
  t.tm_mon -= 1;
  t.tm_year = century * 100 + year - 1900;
  t.tm_isdst = -1;
  const std::time_t result = std::mktime(&t);
  if (result == static_cast<std::time_t>(-1)) return false;
  seconds = static_cast<int64_t>(result);
  return true;
}

constexpr int64_t kNoNumber = INT64_MIN;

// The integer after `key` and a colon in the file's text; kNoNumber when there is none.
int64_t ParseNumberAfterKey(const std::string& text, const char* key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return kNoNumber;
  size_t pos = at + std::strlen(key);
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] != ':') return kNoNumber;
  ++pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  int64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 15; ++pos, ++digits)
    value = value * 10 + (text[pos] - '0');
  return digits == 0 ? kNoNumber : (negative ? -value : value);
}

// Whether the file at `path` can be taken as this machine's CMOS file; fills `text` when so.
CmosFileState::Kind ExamineCmosFile(const std::string& path, std::string& text, std::string& reason) {
  if (path.empty()) return CmosFileState::kNoFile;
  std::error_code ec;
  const std::filesystem::path p(path);
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  if (!std::filesystem::exists(st)) {
    // A dangling link counts as missing: the save creates the file it names.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      reason = ec.message();
      return CmosFileState::kForeign;
    }
    return CmosFileState::kMissing;
  }
  if (!std::filesystem::is_regular_file(st)) {
    reason = "not a regular file";
    return CmosFileState::kForeign;
  }
  const uintmax_t size = std::filesystem::file_size(p, ec);
  if (ec || size > kMaxCmosFileBytes) {
    reason = ec ? ec.message() : "larger than 64 KiB";
    return CmosFileState::kForeign;
  }
  if (size == 0) return CmosFileState::kMissing;  // an empty file (a fresh `touch`) holds nothing to keep
  std::string error;
  if (!utils::read_text_file(p, text, error, "cannot open file", "cannot read file")) {
    reason = error;
    return CmosFileState::kForeign;
  }
  const int64_t version = ParseNumberAfterKey(text, "\"version\"");
  if (version != 1 && version != kNoNumber) {
    reason = "unknown version " + std::to_string(version) + "; this machine reads version 1";
    return CmosFileState::kForeign;
  }
  CmosArray scratch{};
  if (!ParseCmosJson(text, scratch)) {
    reason = "no list of 128 register values from 0 to 255";
    return CmosFileState::kForeign;
  }
  return CmosFileState::kLoaded;
}

}  // namespace

void LoadCmosForConstruction(const std::string& path, CmosArray& cmos, CmosFileState& file) {
  InitializeCmosDefaults(cmos);
  std::string text;
  file.kind = ExamineCmosFile(path, text, file.reason);
  file.clock_offset_seconds = 0;
  if (file.kind == CmosFileState::kLoaded) {
    ParseCmosJson(text, cmos);
    file.clock_offset_seconds = ParseClockOffset(text);
  } else if (file.kind == CmosFileState::kForeign) {
    std::fprintf(stderr,
                 "machine: the CMOS file %s is not one this machine can read (%s); it is kept as it is, "
                 "the CMOS RAM starts from its defaults and is not saved there\n",
                 path.c_str(), file.reason.c_str());
    std::fflush(stderr);
  }
  // The clock kept time while the machine was off: the host's time now, plus the guest's offset.
  std::tm local{};
  int64_t now = 0;
  const bool have_time = HostNow(local, now);
  if (have_time && file.clock_offset_seconds != 0) {
    const std::time_t shifted = static_cast<std::time_t>(now + file.clock_offset_seconds);
    if (localtime_r(&shifted, &local) == nullptr) file.clock_offset_seconds = 0;
  }
  WriteClockRegisters(cmos, have_time ? &local : nullptr);
  file.host_seconds_at_start = have_time ? now : 0;
  for (size_t i = 0; i < sizeof kClockRegisters; ++i) file.clock_at_start[i] = cmos[kClockRegisters[i]];
}

bool SaveCmosForWriteBack(const std::string& path, const CmosArray& cmos, CmosFileState& file,
                          std::string& reason) {
  reason.clear();
  if (file.kind == CmosFileState::kNoFile) return true;
  if (file.kind == CmosFileState::kForeign) {
    reason = path + " was not readable as CMOS RAM (" + file.reason + ") and is kept as it is";
    return false;
  }
  bool guest_set_clock = false;
  for (size_t i = 0; i < sizeof kClockRegisters; ++i) guest_set_clock |= file.clock_at_start[i] != cmos[kClockRegisters[i]];
  int64_t offset = file.clock_offset_seconds;
  if (guest_set_clock) {
    int64_t shown = 0;
    offset = ClockRegistersToSeconds(cmos, shown) ? shown - file.host_seconds_at_start : 0;
    if (offset > kMaxClockOffsetSeconds || offset < -kMaxClockOffsetSeconds) offset = 0;
  }
  const std::string text = FormatCmosJson(cmos, offset);
  if (!utils::write_binary_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, reason,
                                "cannot open file for write", "cannot write file", false))
    return false;
  file.kind = CmosFileState::kLoaded;  // the file is now this machine's own
  return true;
}

}  // namespace pellorn::machine

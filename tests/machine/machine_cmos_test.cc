// CMOS RAM: power-on contents from a fixed local time, the exact file text, the parse rules
// for good and bad files, and the constructor/destructor round trip through the file.
#include <ctime>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Checks the CMOS contents at three levels: the default values computed from a given time, the
// JSON text written and parsed, and a whole Machine that loads the file when constructed and saves
// it when destroyed. LocalTime supplies fixed times, either passed straight to the defaults
// function or returned by a replacement time source. That source outlives the test that installs
// it, so such tests clear it at the end. The machine tests use block scopes to decide when the
// destructor runs, because the next step may depend on the file it leaves.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second, int weekday) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = weekday;  // 0 = Sunday
  return t;
}

TEST(MachineCmos, DefaultsFromAFixedLocalTime) {
  CmosArray cmos;
  // A nonzero fill, so the registers expected to be 0 below must really have been cleared.
  cmos.fill(0xEE);
  const std::tm t = LocalTime(2026, 12, 17, 15, 4, 9, 4);  // a Thursday
  InitializeCmosDefaultsFromTime(cmos, &t);
  // The clock values are BCD: hour 15 is stored as 15h, and 2026 is split into 26h in register 09h
  // and 20h in 32h. Register 0Bh holds 02h, which selects 24-hour BCD mode to match.
  const std::pair<int, uint8_t> expected[] = {{0x00, 0x09}, {0x02, 0x04}, {0x04, 0x15}, {0x06, 0x04},
                                              {0x07, 0x17}, {0x08, 0x12}, {0x09, 0x26}, {0x32, 0x20},
                                              {0x0A, 0x26}, {0x0B, 0x02}, {0x0C, 0x00}, {0x0D, 0x80}};
  for (auto [reg, value] : expected) EXPECT_EQ(cmos[reg], value) << "register " << reg;
  for (int reg : {0x01, 0x03, 0x05, 0x0E, 0x0F, 0x10, 0x31, 0x33, 0x7F}) EXPECT_EQ(cmos[reg], 0) << reg;

  const std::tm sunday = LocalTime(1999, 1, 3, 23, 59, 58, 0);
  InitializeCmosDefaultsFromTime(cmos, &sunday);
  EXPECT_EQ(cmos[0x06], 0x07) << "Sunday is 7, not 1";
  EXPECT_EQ(cmos[0x09], 0x99);
  EXPECT_EQ(cmos[0x32], 0x19);

  InitializeCmosDefaultsFromTime(cmos, nullptr);  // the local-time conversion failed
  // The previous call left 58h here, so 0 shows that the null time clears the clock rather than
  // keeping old values.
  EXPECT_EQ(cmos[0x00], 0);
  EXPECT_EQ(cmos[0x0A], 0x26);
}

TEST(MachineCmos, MachineTakesItsDefaultsFromTheTimeSource) {
  ScratchDir dir;
  SetCmosLocalTimeSourceForTesting([](std::tm& out) {
    out = LocalTime(2026, 12, 17, 15, 4, 9, 4);
    return true;
  });
  {
    Machine m(1 << 20, 0);
    EXPECT_EQ(ImplOf(m)->cmos[0x04], 0x15);
    EXPECT_EQ(ImplOf(m)->cmos[0x07], 0x17);
  }
  // Removes the fixed time so that it does not reach later tests in the same process.
  SetCmosLocalTimeSourceForTesting(nullptr);
}

TEST(MachineCmos, ExactFileText) {
  CmosArray cmos;
  // The values wrap at register 64: 63 holds 126, 64 holds 128 and 127 holds 254, so one-, two-
  // and three-digit numbers all occur.
  for (int i = 0; i < 128; ++i) cmos[i] = static_cast<uint8_t>(i * 2);
  std::string expected = "{\n  \"version\": 1,\n  \"registers\": [\n";
  for (int line = 0; line < 8; ++line) {
    expected += "    ";
    for (int i = 0; i < 16; ++i) {
      expected += std::to_string((line * 16 + i) * 2 % 256);
      // Only the very last value lacks the separator, so the first seven rows end in a comma and a
      // space before the line break.
      if (line * 16 + i != 127) expected += ", ";
    }
    expected += "\n";
  }
  expected += "  ]\n}\n";
  EXPECT_EQ(FormatCmosJson(cmos), expected);
  // A literal prefix, independent of the loop above, so that a mistake shared by loop and
  // formatter would still show here.
  EXPECT_EQ(FormatCmosJson(cmos).substr(0, 50), "{\n  \"version\": 1,\n  \"registers\": [\n    0, 2, 4, 6,");
}

// Counts up from first, wrapping after 255, with sep only between numbers: Values(3, 254) gives
// "254 255 0".
std::string Values(int count, int first = 0, const char* sep = " ") {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += sep;
    s += std::to_string((first + i) % 256);
  }
  return s;
}

// The cases with a malformed number still hold 128 entries, for example 49 + 1 + 78 around the
// 300, so they cannot fail merely for being too short. Register 5 reveals a shifted list: it is 5
// when counting starts at 0 and 6 when it starts at 1.
TEST(MachineCmos, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    int reg5;  // register 5 after a good parse
  } cases[] = {
      {std::string("[") + Values(128) + "]", true, 5},                              // blanks alone separate
      {std::string("junk {\"registers\": [") + Values(128, 0, ",\t\r\n") + "]} tail", true, 5},
      {std::string("[") + Values(129, 1) + "]", true, 6},                           // the 129th is ignored
      {std::string("[") + Values(128) + " x y z]", true, 5},                        // text after the 128th
      {std::string("[007 ") + Values(127, 1) + "]", true, 5},                       // leading zeros
      {"[]", false, 0},
      {"", false, 0},
      {"no list here", false, 0},
      {std::string("[") + Values(127) + "]", false, 0},                             // too few
      {std::string("[") + Values(128), false, 0},                                   // no closing bracket
      {std::string("[") + Values(49) + " 300 " + Values(78) + "]", false, 0},       // the 50th is above 255
      {std::string("[") + Values(10) + " 99999999999 " + Values(117) + "]", false, 0},
      {std::string("[+7 ") + Values(127) + "]", false, 0},
      {std::string("[-1 ") + Values(127) + "]", false, 0},
      {std::string("[7.0 ") + Values(127) + "]", false, 0},
      {std::string("[0x10 ") + Values(127) + "]", false, 0},
      {std::string("[") + Values(10) + std::string(1, '\0') + Values(118) + "]", false, 0},  // NUL separates nothing
  };
  for (const Case& c : cases) {
    CmosArray cmos;
    cmos.fill(0xCC);
    EXPECT_EQ(ParseCmosJson(c.text, cmos), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(cmos[5], c.reg5);
    } else {
      for (uint8_t v : cmos) ASSERT_EQ(v, 0xCC) << "a failed parse changes nothing";
    }
  }
}

TEST(MachineCmos, FileRoundTripThroughTheMachine) {
  ScratchDir dir;
  {
    Machine m(1 << 20, 0);
    // Neither register is set from the clock and both default to 0, so the values read back can
    // only have come through the file.
    ImplOf(m)->cmos[0x0F] = 0x0A;
    ImplOf(m)->cmos[0x7F] = 0x42;
  }
  CmosArray loaded{};
  // The inner machine must be gone by now, since its destructor writes the file.
  ASSERT_TRUE(LoadCmosFromJson("pellorn_cmos.json", loaded));
  EXPECT_EQ(loaded[0x0F], 0x0A);
  EXPECT_EQ(loaded[0x7F], 0x42);
  Machine again(1 << 20, 0);
  EXPECT_EQ(ImplOf(again)->cmos[0x7F], 0x42) << "the constructor loads the file";
}

TEST(MachineCmos, BadFilesKeepTheDefaults) {
  ScratchDir dir;
  SetCmosLocalTimeSourceForTesting([](std::tm& out) {
    out = LocalTime(2026, 12, 17, 15, 4, 9, 4);
    return true;
  });
  std::string negative = "[";
  negative += Values(60);
  // Both too short and negative. Had the leading values been stored before the failure, register
  // 04h would read 4 instead of 15h.
  negative += " -5]";
  const std::vector<std::string> bad = {"", "{ \"registers\": [1, 2, 3] }", std::string(4096, '['), negative};
  for (const std::string& text : bad) {
    // Written anew in each pass, because the machine of the previous pass saves its own valid file
    // under this name when destroyed.
    testing::WriteFile("pellorn_cmos.json", std::vector<uint8_t>(text.begin(), text.end()));
    Machine m(1 << 20, 0);
    EXPECT_EQ(ImplOf(m)->cmos[0x04], 0x15);
    EXPECT_EQ(ImplOf(m)->cmos[0x0D], 0x80);
  }
  // A huge file is not read at all.
  testing::WriteFile("pellorn_cmos.json", std::vector<uint8_t>(1 << 20, ' '));
  {
    Machine m(1 << 20, 0);
    EXPECT_EQ(ImplOf(m)->cmos[0x04], 0x15);
  }
  // The name is still taken by a regular file, which has to go before a directory can be created
  // there.
  std::filesystem::remove("pellorn_cmos.json");
  std::filesystem::create_directory("pellorn_cmos.json");  // unreadable as a file
  {
    Machine m(1 << 20, 0);
    EXPECT_EQ(ImplOf(m)->cmos[0x07], 0x17);
  }
  SetCmosLocalTimeSourceForTesting(nullptr);
}

}  // namespace
}  // namespace pellorn::machine

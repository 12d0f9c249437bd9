// The environment switches and file helpers the machine layer relies on.
#include "utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace pellorn::utils {
namespace {

// Checks the environment readers and file helpers by what a caller can observe: the return value,
// the output argument, the error text and the state left on disk. The environment tests set
// variables in the process's own environment and read them back through the helpers. The file
// tests share a fixture that gives each one a scratch directory, where they mostly write with
// write_binary_file, read back with read_text_file and then look at what else lies in the
// directory.
TEST(UtilsEnvironment, FlagValues) {
  struct Case { const char* value; bool enabled; };
  // The whole value has to match: "10" begins with the accepted "1" and "enabled" sounds
  // affirmative, yet both read as off.
  const Case cases[] = {{"1", true}, {"true", true}, {"YES", true}, {"on", true},
                        {"0", false}, {"", false}, {"off", false}, {"10", false}, {"enabled", false}};
  for (const Case& c : cases) {
    setenv("PELLORN_TEST_FLAG", c.value, 1);
    EXPECT_EQ(environment_variable_flag_enabled("PELLORN_TEST_FLAG"), c.enabled) << c.value;
  }
  // Absent differs from empty, which the table covers: getenv yields null here, and the flag must
  // still read as off.
  unsetenv("PELLORN_TEST_FLAG");
  EXPECT_FALSE(environment_variable_flag_enabled("PELLORN_TEST_FLAG"));
}

// Unset and empty give the same nullptr, so a caller needs one null test before it reads the first
// character.
TEST(UtilsEnvironment, NonemptyValue) {
  unsetenv("PELLORN_TEST_TEXT");
  EXPECT_EQ(nonempty_environment_variable("PELLORN_TEST_TEXT"), nullptr);
  setenv("PELLORN_TEST_TEXT", "", 1);
  EXPECT_EQ(nonempty_environment_variable("PELLORN_TEST_TEXT"), nullptr);
  setenv("PELLORN_TEST_TEXT", "2", 1);
  // ASSERT stops the test here, since the next line dereferences the result.
  ASSERT_NE(nonempty_environment_variable("PELLORN_TEST_TEXT"), nullptr);
  EXPECT_EQ(nonempty_environment_variable("PELLORN_TEST_TEXT")[0], '2');
}

TEST(UtilsEnvironment, NumbersOfEachWidth) {
  struct Case { const char* value; bool ok8; uint8_t v8; bool ok16; uint16_t v16; };
  // Each string is parsed at both widths, so 256 fails for u8 and passes for u16, while 65536 is
  // one too large for both. Hex needs its prefix or suffix: "FCh" is 252, but "12a" is refused, as
  // is "0x" without digits.
  const Case cases[] = {
      {"0", true, 0, true, 0},          {"255", true, 255, true, 255},    {"256", false, 0, true, 256},
      {"0x1C", true, 0x1C, true, 0x1C}, {"FCh", true, 0xFC, true, 0xFC},  {"0xFFFF", false, 0, true, 0xFFFF},
      {"65536", false, 0, false, 0},    {"", false, 0, false, 0},         {"12a", false, 0, false, 0},
      {"-1", false, 0, false, 0},       {"0x", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    setenv("PELLORN_TEST_NUMBER", c.value, 1);
    // Neither sentinel occurs in the table, so an untouched output can be told from a written one:
    // after "256" v8 must still be 0x77, not a truncated 0.
    uint8_t v8 = 0x77;
    uint16_t v16 = 0x7777;
    EXPECT_EQ(try_get_environment_variable_u8("PELLORN_TEST_NUMBER", &v8), c.ok8) << c.value;
    EXPECT_EQ(v8, c.ok8 ? c.v8 : 0x77) << c.value;  // a refused value leaves the default
    EXPECT_EQ(try_get_environment_variable_u16("PELLORN_TEST_NUMBER", &v16), c.ok16) << c.value;
    EXPECT_EQ(v16, c.ok16 ? c.v16 : 0x7777) << c.value;
  }
}

class UtilsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("pellorn_utils_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A test that ends early may leave the directory read-only, and its entries could then not be
    // removed.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(UtilsFiles, WriteThenReadBack) {
  const std::string path = (dir_ / "cmos.json").string();
  const std::vector<uint8_t> bytes = {'{', '}', '\n'};
  std::string error;
  ASSERT_TRUE(write_binary_file(path, bytes, error, "cannot open file for write", "cannot write file", false));
  std::string text;
  ASSERT_TRUE(read_text_file(path, text, error, "cannot open file", "cannot read file"));
  EXPECT_EQ(text, "{}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(UtilsFiles, FailuresNameTheMessageAndKeepTheOldFile) {
  std::string error, text;
  EXPECT_FALSE(read_text_file(dir_ / "missing.json", text, error, "cannot open file", "cannot read file"));
  // rfind with position 0 can match only at the start, so this is a prefix test that lets more
  // text follow the message.
  EXPECT_EQ(error.rfind("cannot open file", 0), 0u) << error;

  const std::string path = (dir_ / "keep.json").string();
  std::ofstream(path) << "old";
  if (::geteuid() != 0) {  // root ignores directory permissions
    // The file itself stays writable by its owner; only the directory refuses new or renamed
    // entries. The expected failure therefore shows that a write needs the directory, not just the
    // old file.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
    EXPECT_FALSE(write_binary_file(path, bytes, error, "cannot open file for write", "cannot write file", false));
    EXPECT_EQ(error.rfind("cannot open file for write", 0), 0u) << error;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  const std::vector<uint8_t> none;
  // Missing parent directories are an error; they are not created.
  EXPECT_FALSE(write_binary_file((dir_ / "no" / "such" / "dir.json").string(), none, error, "open", "write", false));
  ASSERT_TRUE(read_text_file(path, text, error, "cannot open file", "cannot read file"));
  EXPECT_EQ(text, "old");
}

TEST_F(UtilsFiles, PlantedLinksAndSpecialFilesAreNeverWrittenThrough) {
  const std::string path = (dir_ / "pellorn_cmos.json").string();
  const std::string victim = (dir_ / "victim").string();
  std::ofstream(victim) << "precious";
  // Links planted where a predictable temporary name would be.
  std::filesystem::create_symlink(victim, path + ".tmp");
  std::filesystem::create_symlink(victim, (dir_ / ".pellorn_cmos.json.tmp").string());
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
  std::string error, text;
  // Both planted names are taken, yet the write must succeed without following or replacing either
  // link.
  ASSERT_TRUE(write_binary_file(path, bytes, error, "cannot open file for write", "cannot write file", false)) << error;
  ASSERT_TRUE(read_text_file(victim, text, error, "open", "read"));
  EXPECT_EQ(text, "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));
  ASSERT_TRUE(read_text_file(path, text, error, "open", "read"));
  EXPECT_EQ(text, "new");
  // A planted link renamed onto the target would show up here.
  EXPECT_FALSE(std::filesystem::is_symlink(path));

  // A target that is itself a link: the linked file is updated and the link stays.
  const std::string real = (dir_ / "real.json").string();
  const std::string link = (dir_ / "link.json").string();
  std::ofstream(real) << "old";
  // An explicit mode makes the later permission check independent of the umask.
  std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(write_binary_file(link, bytes, error, "cannot open file for write", "cannot write file", false)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  ASSERT_TRUE(read_text_file(real, text, error, "open", "read"));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(std::filesystem::status(real).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A FIFO (or a device) at the target is refused and stays what it was.
  const std::string fifo = (dir_ / "fifo.json").string();
  // A plain blocking open of a FIFO for writing waits for a reader, and there is none, so the
  // refusal has to come without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(write_binary_file(fifo, bytes, error, "cannot open file for write", "cannot write file", false));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Covers the successful and the refused writes above. The planted links end in ".tmp" without a
  // dash, so they don't match.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "debris " << entry.path();
}

TEST_F(UtilsFiles, FailureTextsCarryTheSystemsReason) {
  std::string error;
  const std::vector<uint8_t> bytes = {1};
  EXPECT_FALSE(write_binary_file((dir_ / "no" / "such.json").string(), bytes, error, "cannot open file for write",
                                 "cannot write file", false));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // On Linux, writes to /dev/full fail with ENOSPC, which exercises a failure after a successful
  // open.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(write_binary_file("/dev/full", bytes, error, "open", "cannot write file", true));
    EXPECT_NE(error.find("No space left"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace pellorn::utils

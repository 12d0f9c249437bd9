// End to end: the FreeDOS boot floppy reaches its prompt through the host's video teletype,
// and a command typed through keyboard injection runs and prints through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "machine/machine.h"

namespace pellorn::machine {
namespace {

namespace fs = std::filesystem;

// Set-1 make codes of the keys typed here.
uint8_t ScanCode(char c) {
  static const char* const kRows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const uint8_t kFirst[] = {0x02, 0x10, 0x1E, 0x2C};
  const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; kRows[r][i] != 0; ++i) {
      if (kRows[r][i] == lower) return static_cast<uint8_t>(kFirst[r] + i);
    }
  }
  switch (c) {
    case '\r': return 0x1C;
    case ' ': return 0x39;
    case '/': return 0x35;
    default: return 0;
  }
}

std::string ScreenText(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  std::string out;
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 80; ++col) {
      const uint8_t ch = vram[(row * 80 + col) * 2];
      out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : ' ';
    }
    out += '\n';
  }
  return out;
}

// Runs up to `limit` ticks in slices until the screen shows `text`.
bool RunUntilScreenShows(Machine& m, const std::string& text, uint64_t limit) {
  for (uint64_t done = 0; done < limit; done += 1'000'000) {
    m.RunTicks(1'000'000);
    if (ScreenText(m).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(KeyboardFreeDosTest, BootsToPromptAndRunsVer) {
  const fs::path image = fs::path(PELLORN_SHARED_DIR) / "images" / "freedos-boot-1440k.img";
  const fs::path rom = PELLORN_ROM_IMAGE;
  if (!fs::exists(image)) GTEST_SKIP() << "no FreeDOS image at " << image;
  if (!fs::exists(rom)) GTEST_SKIP() << "no ROM image at " << rom;
  // Works on a copy in a directory of its own, which also takes the machine's CMOS file.
  struct ScratchDir {
    fs::path dir = fs::temp_directory_path() / ("pellorn_freedos_" + std::to_string(::getpid()));
    fs::path cwd = fs::current_path();
    ScratchDir() {
      fs::create_directories(dir);
      fs::current_path(dir);
    }
    ~ScratchDir() {
      fs::current_path(cwd);
      fs::remove_all(dir);
    }
  } scratch;
  const fs::path copy = scratch.dir / "freedos.img";
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);  // a copy of a read-only original
  {
    Machine m(16u << 20, 256 * 1024);
    ASSERT_TRUE(m.LoadBIOS(rom.string()));
    ASSERT_TRUE(m.AttachFloppyImage(copy.string(), false));
    m.Reset();
    ASSERT_TRUE(RunUntilScreenShows(m, "A:\\>", 400'000'000)) << ScreenText(m);

    for (char c : std::string("VER /R\r")) {
      const uint8_t scan = ScanCode(c);
      ASSERT_TRUE(m.InjectKeyboardKey(static_cast<uint8_t>(c), scan));
      ASSERT_TRUE(m.InjectKeyboardBreak(scan));
      m.RunTicks(2'000'000);
    }
    EXPECT_TRUE(RunUntilScreenShows(m, "FreeDOS kernel", 100'000'000)) << ScreenText(m);
    const std::string screen = ScreenText(m);
    EXPECT_NE(std::string::npos, screen.find("A:\\>VER /R")) << screen;
    EXPECT_NE(std::string::npos, screen.find("FreeCom version")) << screen;
  }
}

}  // namespace
}  // namespace pellorn::machine

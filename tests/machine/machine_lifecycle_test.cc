// Machine construction, BIOS loading with the power-on text patch, the one-live-machine rule
// and what destruction writes back.
#include <cmath>
#include <cstring>
#include <limits>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Builds machines, loads BIOS images made in memory or in scratch files, and reads the outcome
// back through ReadMemory. An image is placed so that its last byte lands at FFFFFh, which is why
// expected addresses are written as 100000h minus the image size. The speed text is patched during
// the load, so a speed must be configured before it. One Machine can be live at a time, so a test
// that needs several working ones ends each, by scope or reset, before it makes the next.
constexpr char kText[] = "CPU: Intel 80286 @ 8 MHz";

// Reads the 24 characters of kText plus the byte after them, which the patch also clears. Zeros
// stay in the string, so the padding is compared as well.
std::string PatchedAt(const Machine& m, uint32_t address) {
  std::string s;
  for (uint32_t i = 0; i < 25; ++i) s += static_cast<char>(m.ReadMemory(address + i));
  return s;
}

TEST(MachineLoadBios, SizeAndRamLimits) {
  // Declared before the machines so that it is destroyed after them: a Machine still saves its
  // CMOS file here when it ends.
  ScratchDir dir;
  struct Case {
    uint64_t ram;
    size_t image;
    bool ok;
  } cases[] = {
      {16 << 20, 0x100000, true},   // exactly 1 MiB fills 0-FFFFFh
      {16 << 20, 0x100001, false},  // one byte more
      {16 << 20, 0, false},
      {0x100000, 16, true},         // RAM of exactly 1 MiB is enough
      {0xFFFFF, 16, false},
  };
  for (const Case& c : cases) {
    Machine m(c.ram, 0);
    std::vector<uint8_t> image(c.image, 0x5A);
    // A last byte unlike the fill shows that the end of the image, not just some part of it, lands
    // at FFFFFh.
    if (!image.empty()) image.back() = 0xA5;
    m.WriteMemory(0xFFFFF, 0x11);
    EXPECT_EQ(m.LoadBIOS(image), c.ok) << c.ram << " " << c.image;
    // With FFFFFh bytes of RAM the last address is FFFFEh, so the marker has no cell to land in
    // and there is nothing to compare.
    if (c.ram > 0xFFFFF) {
      EXPECT_EQ(m.ReadMemory(0xFFFFF), c.ok ? 0xA5 : 0x11) << "nothing changes on failure";
    }
  }
}

TEST(MachineLoadBios, SixteenByteImageHoldsTheResetVector) {
  ScratchDir dir;
  Machine m(16 << 20, 0);
  std::vector<uint8_t> image(16);
  for (int i = 0; i < 16; ++i) image[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(m.LoadBIOS(image));
  EXPECT_EQ(m.ReadMemory(0xFFFF0), 1);
  EXPECT_EQ(m.ReadMemory(0xFFFFF), 16);
  // A second, smaller image leaves the bytes the first covered and the second does not.
  ASSERT_TRUE(m.LoadBIOS(std::vector<uint8_t>(4, 0xEE)));
  // Four bytes cover FFFFCh-FFFFFh, so FFFFBh still holds the byte at index 11 of the first image,
  // whose value is 12.
  EXPECT_EQ(m.ReadMemory(0xFFFFB), 12);
  EXPECT_EQ(m.ReadMemory(0xFFFFC), 0xEE);
}

// Finite speeds above zero become whole numbers from 1 to 999: 12.5 gives 13, 0.3 is raised to 1,
// 5000 is cut to 999. Converting 1e300 or NaN straight to an integer is undefined in C++, so the
// limits have to apply first.
TEST(MachineLoadBios, PowerOnTextPatch) {
  ScratchDir dir;
  struct Case {
    double mhz;
    const char* text;  // the patched 25 bytes, zero padded
  } cases[] = {
      {8.0, "CPU: Intel 80286 @8MHz"},
      {12.5, "CPU: Intel 80286 @13MHz"},
      {0.3, "CPU: Intel 80286 @1MHz"},
      {5000, "CPU: Intel 80286 @999MHz"},
      {1e300, "CPU: Intel 80286 @999MHz"},
      {-1, "CPU: Intel 80286 @MAXMHz"},
      {0, "CPU: Intel 80286 @MAXMHz"},
      {std::nan(""), "CPU: Intel 80286 @MAXMHz"},
      {std::numeric_limits<double>::infinity(), "CPU: Intel 80286 @MAXMHz"},
  };
  for (const Case& c : cases) {
    Machine m(16 << 20, 0);
    std::vector<uint8_t> image(64, 0x90);
    std::memcpy(image.data() + 8, kText, 24);
    m.ConfigureBiosPostCpuMhz(c.mhz);
    ASSERT_TRUE(m.LoadBIOS(image));
    std::string expected(c.text);
    // The form with "@8MHz" has 22 characters and is followed by three zeros; three digits or MAX
    // make 24 and leave one.
    expected.resize(25, '\0');
    // The 64-byte image starts at FFFC0h, so the text is at FFFC8h and the patched bytes end at
    // FFFE0h; the filler at FFFE1h must survive.
    EXPECT_EQ(PatchedAt(m, 0x100000 - 64 + 8), expected) << c.mhz;
    EXPECT_EQ(m.ReadMemory(0x100000 - 64 + 8 + 25), 0x90) << "only the text and the byte after it";
  }
}

TEST(MachineLoadBios, PatchNeedsAByteAfterTheTextAndTouchesOnlyTheFirst) {
  ScratchDir dir;
  Machine m(16 << 20, 0);
  // The text as the image's last 24 bytes: no byte follows, no patch.
  std::vector<uint8_t> tail(40, 0);
  std::memcpy(tail.data() + 16, kText, 24);
  ASSERT_TRUE(m.LoadBIOS(tail));
  EXPECT_EQ(PatchedAt(m, 0x100000 - 24).substr(0, 24), kText);
  // Twice: only the first occurrence changes.
  std::vector<uint8_t> twice(80, 0x20);
  std::memcpy(twice.data(), kText, 24);
  std::memcpy(twice.data() + 40, kText, 24);
  ASSERT_TRUE(m.LoadBIOS(twice));
  // No speed has been configured on this machine yet, so this is the 8 MHz default.
  EXPECT_EQ(PatchedAt(m, 0x100000 - 80).substr(0, 22), "CPU: Intel 80286 @8MHz");
  EXPECT_EQ(PatchedAt(m, 0x100000 - 40).substr(0, 24), kText);
  // The speed set after a load acts on the next load only.
  m.ConfigureBiosPostCpuMhz(12.5);
  EXPECT_EQ(PatchedAt(m, 0x100000 - 80).substr(0, 22), "CPU: Intel 80286 @8MHz");
  // The patch can apply again because the first load changed guest memory only; the vector still
  // holds the unpatched text at offset 0.
  ASSERT_TRUE(m.LoadBIOS(twice));
  EXPECT_EQ(PatchedAt(m, 0x100000 - 80).substr(0, 23), "CPU: Intel 80286 @13MHz");
}

TEST(MachineLoadBios, FileChecks) {
  ScratchDir dir;
  Machine m(16 << 20, 0);
  EXPECT_FALSE(m.LoadBIOS(dir.File("missing.bin")));
  EXPECT_FALSE(m.LoadBIOS(dir.path().string())) << "a directory";
  testing::WriteFile(dir.File("empty.bin"), {});
  EXPECT_FALSE(m.LoadBIOS(dir.File("empty.bin")));
  testing::WriteFile(dir.File("huge.bin"), std::vector<uint8_t>(0x100001, 0));
  EXPECT_FALSE(m.LoadBIOS(dir.File("huge.bin")));
  testing::WriteFile(dir.File("ok.bin"), std::vector<uint8_t>(0x10000, 0xC3));
  EXPECT_TRUE(m.LoadBIOS(dir.File("ok.bin")));
  EXPECT_EQ(m.ReadMemory(0xF0000), 0xC3);
}

TEST(MachineLifecycle, SecondLiveMachineIsInertAndHarmless) {
  ScratchDir dir;
  auto first = std::make_unique<Machine>(2 << 20, 0x40000);
  ASSERT_TRUE(first->IsUsable());
  first->WriteMemory(0x1234, 0x77);
  {
    // The bus keeps its port and window tables in static members, so two working machines would
    // overwrite each other's entries.
    Machine second(1 << 20, 0);
    EXPECT_FALSE(second.IsUsable());
    EXPECT_FALSE(second.LoadBIOS(std::vector<uint8_t>(16, 0)));
    EXPECT_EQ(second.RunTicks(100), 0u);
    EXPECT_EQ(second.ReadMemory(0x1234), 0);
    second.Reset();
    second.WriteMemory(0x1234, 0x99);
  }
  EXPECT_EQ(first->ReadMemory(0x1234), 0x77) << "the first machine's memory survives";
  // Destruction frees the live slot; without it the third machine would be as inert as the second.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.File("pellorn_cmos.json.tmp")));
  // A machine made after the first was destroyed is a normal one.
  Machine third(1 << 20, 0);
  EXPECT_TRUE(third.IsUsable());
  EXPECT_EQ(third.ReadMemory(0x1234), 0) << "a new machine starts from zeroed RAM";
}

TEST(MachineLifecycle, OutOfRangeSizesAreClampedAndStillRun) {
  ScratchDir dir;
  {
    Machine m(0, 0);  // no RAM at all: every byte reads FFh
    m.Reset();
    EXPECT_EQ(m.RunTicks(5000), 5000u);
    EXPECT_EQ(m.ReadMemory(0), 0xFF);
  }
  Machine m(uint64_t{1} << 40, uint64_t{1} << 40);
  // Both 1 TiB requests are cut: RAM to 16 MiB, the full 24-bit address space of the 80286, and
  // video memory to 512 KiB.
  EXPECT_EQ(ImplOf(m)->memory.size_, uint64_t{16} << 20);
  EXPECT_EQ(ImplOf(m)->vga.vram_size, uint64_t{512} << 10);
  m.Reset();
  EXPECT_EQ(m.RunTicks(1000), 1000u);
}

TEST(MachineLifecycle, DestructionWritesFloppyBackOnlyWhenChanged) {
  ScratchDir dir;
  const std::string image = dir.File("a.img");
  testing::WriteFile(image, testing::PatternImage(368640));
  // Rewriting the same bytes would not show in the contents, so the file time is the evidence.
  const auto before = std::filesystem::last_write_time(image);
  {
    Machine m(1 << 20, 0);
    ASSERT_TRUE(m.AttachFloppyImage(image, false));
  }
  EXPECT_EQ(std::filesystem::last_write_time(image), before) << "an unchanged image is not rewritten";
  EXPECT_TRUE(std::filesystem::exists(dir.File("pellorn_cmos.json"))) << "the CMOS RAM is saved";
  {
    Machine m(1 << 20, 0);
    ASSERT_TRUE(m.AttachFloppyImage(image, false));
    std::vector<uint8_t> sector(512, 0xAB);
    // Sector 3 is bytes 1536-2047 of the image. The file is read only after this scope closes,
    // because the destructor does the writing.
    ASSERT_TRUE(ImplOf(m)->floppy.WriteSectors(3, 1, sector.data()));
  }
  const std::vector<uint8_t> after = testing::ReadFile(image);
  ASSERT_EQ(after.size(), 368640u);
  EXPECT_EQ(after[3 * 512], 0xAB);
  EXPECT_EQ(after[4 * 512], testing::PatternImage(368640)[4 * 512]);
}

}  // namespace
}  // namespace pellorn::machine

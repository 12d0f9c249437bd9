// End to end: our ROM posts and boots disks through the host's INT 19h, and pellorn-run shows
// what the guest wrote on its screen: the demo floppy, FreeDOS from a floppy (with the shared
// image), and a hard disk of our own making.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

const std::string kBuild = PELLORN_BUILD_DIR;
const std::string kRunner = kBuild + "/tools/pellorn-run";
const std::string kDemo = kBuild + "/tools/demo/demo-floppy.img";
const std::string kFreeDos = std::string(PELLORN_SHARED_DIR) + "/images/freedos-boot-1440k.img";

struct ShellResult {
  int status = -1;
  std::string out;
};

// Runs a shell command, collecting its standard output (and standard error when asked).
ShellResult Shell(const std::string& command, bool with_stderr = false) {
  ShellResult r;
  FILE* p = popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name).status == 0; }

uint32_t BdaTicks(const Machine& m) {
  uint32_t t = 0;
  for (int i = 3; i >= 0; --i) t = t << 8 | m.ReadMemory(0x46C + i);
  return t;
}

TEST(MachineEndToEnd, RomPostsAndBootsTheDemoFloppy) {
  ScratchDir dir;
  Machine m(16 << 20, 256 * 1024);
  ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
  ASSERT_TRUE(m.AttachFloppyImage(kDemo, true)) << kDemo;
  m.Reset();
  bool booted = false;
  for (int i = 0; i < 2000 && !booted; ++i) {
    m.RunTicks(1000);
    booted = m.GetRegister(0) == 0 && m.GetRegister(1) >= 0x7C00 && m.GetRegister(1) < 0x7E00;
  }
  ASSERT_TRUE(booted) << "the boot sector runs at 0000:7C00";
  EXPECT_EQ(m.GetBdaVideoMode(), 0x03);
  EXPECT_EQ(m.GetPicMask() & 0x01, 0) << "the ROM unmasked the timer";
  m.RunTicks(200000);
  const uint32_t before = BdaTicks(m);
  m.RunTicks(400000);
  EXPECT_GT(BdaTicks(m), before) << "IRQ 0 keeps the BIOS tick count moving";
  EXPECT_NE(testing::ScreenText(m).find("Type keys"), std::string::npos) << testing::ScreenText(m);
}

// A guest driver that takes over INT 13h and passes calls on to the ROM's entry: the ROM's code
// reaches the host service through its OUT B2h hypercall and returns with the service's carry.
TEST(MachineEndToEnd, RomInt13EntryReachesTheHostThroughItsHypercall) {
  ScratchDir dir;
  Machine m(16 << 20, 256 * 1024);
  ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
  ASSERT_TRUE(m.AttachFloppyImage(kDemo, true));
  m.Reset();
  for (int i = 0; i < 2000 && m.GetRegister(0) != 0; ++i) m.RunTicks(1000);
  ASSERT_EQ(m.GetRegister(0), 0) << "booted";
  const uint16_t rom_ip = static_cast<uint16_t>(m.ReadMemory(0x4C) | m.ReadMemory(0x4D) << 8);
  const uint16_t rom_cs = static_cast<uint16_t>(m.ReadMemory(0x4E) | m.ReadMemory(0x4F) << 8);
  ASSERT_GE(rom_cs, 0xF000);
  // The "driver" owns the vector now; it calls the ROM's entry like an INT (PUSHF; CALL FAR) and
  // returns with the flags the ROM left.
  m.WriteMemory(0x4C, std::vector<uint8_t>{0x00, 0x00, 0x70, 0x00});
  m.WriteMemory(0x0700, std::vector<uint8_t>{0x9C, 0x9A, static_cast<uint8_t>(rom_ip), static_cast<uint8_t>(rom_ip >> 8),
                                             static_cast<uint8_t>(rom_cs), static_cast<uint8_t>(rom_cs >> 8),
                                             0xCA, 0x02, 0x00});  // RETF 2: the flags go back to the caller
  // INT 13h AH=08h for drive 0, then AH=02h for an absent hard disk; CLI; HLT.
  m.WriteMemory(0x0600, std::vector<uint8_t>{0xB8, 0x00, 0x08, 0xBA, 0x00, 0x00, 0xCD, 0x13, 0x89, 0x0E, 0x10, 0x05,
                                             0xB8, 0x01, 0x02, 0xBA, 0x81, 0x00, 0xCD, 0x13, 0xFA, 0xF4});
  m.SetRegister(1, 0x0600);
  m.SetRegister(6, 0x7000);
  for (int i = 0; i < 1000 && !(m.GetHalted() && !m.GetIF()); ++i) m.RunTicks(10);
  ASSERT_TRUE(m.GetHalted());
  EXPECT_EQ(m.ReadMemory(0x510) | m.ReadMemory(0x511) << 8, 0x4F12) << "AH=08h answered on the host";
  EXPECT_EQ(m.GetRegister(2) >> 8, 0x80);
  EXPECT_EQ(m.GetCF(), 1) << "the failure's carry came back through the ROM's IRET";
  EXPECT_EQ(m.GetInt13CallCount(), 2u);
}

TEST(MachineEndToEnd, RunnerShowsTheDemoScreen) {
  ScratchDir dir;
  const ShellResult r = Shell(kRunner + " --floppy " + kDemo + " --read-only --ticks 3000000 --type 'hello from the host\\n' --screen");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("hello from the host"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BIOS ticks: 000000"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.File("pellorn_cmos.json"))) << "--read-only leaves the CMOS file unwritten";
  const ShellResult writable = Shell(kRunner + " --floppy " + kDemo + " --read-only --ticks 30000 --cmos kept.json");
  EXPECT_EQ(writable.status, 0) << writable.out;
  EXPECT_FALSE(std::filesystem::exists(dir.File("kept.json")));
  const ShellResult kept = Shell(kRunner + " --hdd " + dir.File("none.img") + " --ticks 30000 --cmos kept.json", true);
  EXPECT_NE(kept.status, 0);
}

TEST(MachineEndToEnd, RunnerRefusesBadInput) {
  ScratchDir dir;
  testing::WriteFile(dir.File("odd.img"), std::vector<uint8_t>(1000, 0));
  testing::WriteFile(dir.File("big.rom"), std::vector<uint8_t>(0x100001, 0));
  const struct {
    std::string args, message;
  } cases[] = {
      {"--floppy " + dir.File("missing.img"), "no such file"},
      {"--floppy " + dir.File("odd.img"), "cannot attach floppy"},
      {"--hdd " + dir.File("odd.img"), "cannot attach hard-disk"},
      {"--rom " + dir.File("big.rom"), "cannot load the ROM"},
      {"--rom " + dir.path().string(), "not a regular file"},
      {"--ticks many", "bad value"},
      {"--ram 0", "bad value"},
      {"--bogus", "unknown argument"},
  };
  for (const auto& c : cases) {
    const ShellResult r = Shell(kRunner + " " + c.args, true);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
  }
}

class FreeDos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
    image = dir.File("freedos.img");
    std::filesystem::copy_file(kFreeDos, image);  // the original is never written
    std::filesystem::permissions(image, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);  // a copy of a read-only original
  }
  ScratchDir dir;
  std::string image;
};

TEST_F(FreeDos, BootsToThePromptAndRunsVer) {
  // The shared image itself, attached read-only: nothing can be written to it.
  const ShellResult r = Shell(kRunner + " --floppy " + kFreeDos + " --read-only --type 'ver\\n' --screen");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("A:\\>ver"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FreeCom version"), std::string::npos) << r.out;
  // And a writable copy, which the machine leaves as it was (nothing was changed).
  const ShellResult copy = Shell(kRunner + " --floppy " + image + " --type 'ver\\n' --screen");
  EXPECT_NE(copy.out.find("FreeCom version"), std::string::npos) << copy.out;
  EXPECT_EQ(testing::ReadFile(image), testing::ReadFile(kFreeDos));
}

TEST_F(FreeDos, RunsAnAutoexecWrittenWithMtools) {
  if (!HaveTool("mcopy")) GTEST_SKIP() << "mtools not installed";
  const std::string batch = "@ECHO OFF\r\nDIR\r\nTYPE README.TXT\r\n";
  testing::WriteFile(dir.File("autoexec.bat"), std::vector<uint8_t>(batch.begin(), batch.end()));
  ASSERT_EQ(Shell("mcopy -o -i " + image + " " + dir.File("autoexec.bat") + " ::AUTOEXEC.BAT").status, 0);
  const ShellResult r = Shell(kRunner + " --floppy " + image + " --type '' --screen");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("KERNEL   SYS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bytes free"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("This FreeDOS boot diskette was created"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A:\\>"), std::string::npos) << r.out;
}

// A hard disk with an MBR of our own: it prints a mark, reads the first sector of its FAT
// partition (made by mkfs.fat) with INT 13h from drive DL, and prints the partition's OEM name.
TEST(MachineEndToEnd, BootsAHardDiskWithAFatPartition) {
  if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "dosfstools not installed";
  ScratchDir dir;
  const uint32_t kStart = 63, kSectors = 4 * 1008 - 63;
  ASSERT_EQ(Shell("mkfs.fat -C -F 12 -n PELLORN " + dir.File("part.img") + " " + std::to_string(kSectors / 2)).status, 0);
  std::vector<uint8_t> part = testing::ReadFile(dir.File("part.img"));
  ASSERT_EQ(part.size(), kSectors / 2 * 1024u);
  std::vector<uint8_t> disk(4 * 1008 * 512, 0);
  std::memcpy(disk.data() + kStart * 512, part.data(), part.size());
  const std::vector<uint8_t> mbr_code = {
      0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,  // segments, stack
      0xBE, 0x50, 0x7C, 0xE8, 0x1D, 0x00,                    // mov si, mark; call print
      0xB8, 0x01, 0x02, 0xB9, 0x01, 0x00, 0xB6, 0x01,        // AH=02h AL=1, CX=0001h, DH=1 (LBA 63)
      0xBB, 0x00, 0x80, 0xCD, 0x13, 0x72, 0x08,              // ES:BX=0000:8000h; int 13h; jc fail
      0xC6, 0x06, 0x0B, 0x80, 0x00,                          // terminate the OEM name
      0xBE, 0x03, 0x80,                                      // mov si, 8003h
      0xE8, 0x03, 0x00,                                      // fail: call print
      0xF4, 0xEB, 0xFD,                                      // hlt; jmp $-1
      // print: lodsb; or al, al; jz done; mov ah, 0Eh; mov bx, 7; int 10h; jmp print; done: ret
      0xAC, 0x08, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xC3,
  };
  std::memcpy(disk.data(), mbr_code.data(), mbr_code.size());
  const char mark[] = "HDBOOT ";
  std::memcpy(disk.data() + 0x50, mark, sizeof(mark));
  uint8_t* entry = disk.data() + 0x1BE;
  entry[0] = 0x80;
  entry[4] = 0x01;
  std::memcpy(entry + 8, &kStart, 4);
  std::memcpy(entry + 12, &kSectors, 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  testing::WriteFile(dir.File("disk.img"), disk);
  const ShellResult r = Shell(kRunner + " --hdd " + dir.File("disk.img") + " --until-halt --ticks 5000000 --screen");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("HDBOOT mkfs.fat"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pellorn::machine

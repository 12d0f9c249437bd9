// What the machine does with the host's files: the CMOS file it may and may not overwrite, the
// clock that follows the host, the explicit write-back and the destructor's report, the reason
// of a failed attach, and the hard disk's readiness wait in a running machine.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <csignal>
#include <ctime>

#include "file_size_limit.h"
#include "machine_test_support.h"
#include "unprivileged_child.h"

namespace pellorn::machine {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A hard-disk image file that refuses every write, as a failing disk would.
bool RefuseWrite(uint64_t, void*) { return false; }

using pellorn::testing::FileSizeLimit;

// The host clock of these tests; changed by the tests that need the time to move on.
std::tm g_host_time{};
void SetHostTime(int year, int month, int day, int hour, int minute, int second) {
  g_host_time = std::tm{};
  g_host_time.tm_year = year - 1900;
  g_host_time.tm_mon = month - 1;
  g_host_time.tm_mday = day;
  g_host_time.tm_hour = hour;
  g_host_time.tm_min = minute;
  g_host_time.tm_sec = second;
  g_host_time.tm_isdst = -1;
  std::tm copy = g_host_time;
  std::mktime(&copy);  // fills the day of the week
  g_host_time.tm_wday = copy.tm_wday;
}

class MachineHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostTime(2026, 12, 17, 15, 4, 9);
    SetCmosLocalTimeSourceForTesting([](std::tm& out) {
      out = g_host_time;
      return true;
    });
  }
  void TearDown() override { SetCmosLocalTimeSourceForTesting(nullptr); }
  ScratchDir dir;
};

TEST_F(MachineHostFiles, AFileTheMachineCannotReadIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"malformed", "{ \"registers\": [1, 2, 3] }"},
      {"not JSON at all", "my notes, not a CMOS file\n"},
      {"too large", std::string(1 << 20, ' ')},
      {"a later version", std::string("{\n  \"version\": 7,\n  \"registers\": [") + [] {
         std::string values;
         for (int i = 0; i < 128; ++i) values += (i ? ", " : "") + std::to_string(i);
         return values;
       }() + "]\n}\n"},
  };
  for (const Case& c : cases) {
    WriteFile("pellorn_cmos.json", Bytes(c.text));
    ::testing::internal::CaptureStderr();
    {
      Machine m(1 << 20, 0);
      ImplOf(m)->cmos[0x10] = 0x44;  // the guest changes a configuration byte
      std::string error;
      EXPECT_FALSE(m.WriteBackAll(error)) << c.what;
      EXPECT_NE(error.find("pellorn_cmos.json was not readable as CMOS RAM"), std::string::npos) << error;
      if (c.text.find("\"version\": 7") != std::string::npos) {
        EXPECT_NE(error.find("unknown version 7; this machine reads version 1"), std::string::npos) << error;
      }
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("is not one this machine can read"), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(Text(ReadFile("pellorn_cmos.json")), c.text) << c.what;
  }
  // A FIFO is kept too (and opening the machine does not wait on it).
  std::filesystem::remove("pellorn_cmos.json");
  ASSERT_EQ(::mkfifo("pellorn_cmos.json", 0600), 0);
  ::testing::internal::CaptureStderr();
  { Machine m(1 << 20, 0); }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_fifo("pellorn_cmos.json"));
}

TEST_F(MachineHostFiles, ALinkedCmosFileIsUpdatedThroughTheLink) {
  { Machine m(1 << 20, 0, "real.json"); }
  std::filesystem::create_symlink("real.json", "pellorn_cmos.json");
  {
    Machine m(1 << 20, 0);
    ImplOf(m)->cmos[0x7F] = 0x42;
  }
  EXPECT_TRUE(std::filesystem::is_symlink("pellorn_cmos.json"));
  CmosArray loaded{};
  ASSERT_TRUE(LoadCmosFromJson("real.json", loaded));
  EXPECT_EQ(loaded[0x7F], 0x42);
}

TEST_F(MachineHostFiles, AnEmptyFileOrADanglingLinkIsAFileStillToWrite) {
  WriteFile("pellorn_cmos.json", {});  // as `touch` leaves it
  ::testing::internal::CaptureStderr();
  {
    Machine m(1 << 20, 0);
    std::string error;
    EXPECT_TRUE(m.WriteBackAll(error)) << error;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  CmosArray loaded{};
  EXPECT_TRUE(LoadCmosFromJson("pellorn_cmos.json", loaded));

  // A link to a file not made yet: the file it names is written, the link stays.
  std::filesystem::create_directory("keep");
  std::filesystem::create_symlink("keep/cmos.json", "link.json");
  {
    Machine m(1 << 20, 0, "link.json");
    ImplOf(m)->cmos[0x7E] = 0x24;
  }
  EXPECT_TRUE(std::filesystem::is_symlink("link.json"));
  ASSERT_TRUE(LoadCmosFromJson("keep/cmos.json", loaded));
  EXPECT_EQ(loaded[0x7E], 0x24);
}

TEST_F(MachineHostFiles, TheClockFollowsTheHostAndKeepsTheGuestsSetting) {
  // A file from an old run, its clock registers at 1999-01-03 23:59:58.
  CmosArray old{};
  InitializeCmosDefaultsFromTime(old, nullptr);
  old[0x00] = 0x58, old[0x02] = 0x59, old[0x04] = 0x23, old[0x07] = 0x03, old[0x08] = 0x01, old[0x09] = 0x99;
  old[0x32] = 0x19;
  old[0x10] = 0x40;  // a configuration byte, kept
  ASSERT_TRUE(SaveCmosToJson("pellorn_cmos.json", old));
  {
    Machine m(1 << 20, 0);
    const CmosArray& c = ImplOf(m)->cmos;
    EXPECT_EQ(c[0x00], 0x09);
    EXPECT_EQ(c[0x02], 0x04);
    EXPECT_EQ(c[0x04], 0x15);
    EXPECT_EQ(c[0x06], 0x04) << "Thursday";
    EXPECT_EQ(c[0x07], 0x17);
    EXPECT_EQ(c[0x08], 0x12);
    EXPECT_EQ(c[0x09], 0x26);
    EXPECT_EQ(c[0x32], 0x20);
    EXPECT_EQ(c[0x10], 0x40);
    // The guest sets its clock one hour and a half ahead: 16:34:09.
    ImplOf(m)->cmos[0x04] = 0x16;
    ImplOf(m)->cmos[0x02] = 0x34;
  }
  EXPECT_NE(Text(ReadFile("pellorn_cmos.json")).find("\"clock_offset_seconds\": 5400,"), std::string::npos);
  SetHostTime(2027, 3, 1, 8, 0, 0);  // the machine was off for a while
  {
    Machine m(1 << 20, 0);
    const CmosArray& c = ImplOf(m)->cmos;
    EXPECT_EQ(c[0x04], 0x09);
    EXPECT_EQ(c[0x02], 0x30);
    EXPECT_EQ(c[0x07], 0x01);
    EXPECT_EQ(c[0x08], 0x03);
    EXPECT_EQ(c[0x09], 0x27);
  }
  // Untouched by the guest, the offset stays as it was.
  EXPECT_NE(Text(ReadFile("pellorn_cmos.json")).find("\"clock_offset_seconds\": 5400,"), std::string::npos);
}

TEST_F(MachineHostFiles, TheHostChoosesTheCmosFileOrNone) {
  std::filesystem::create_directory("state");
  {
    Machine m(1 << 20, 0, "state/guest.json");
    ImplOf(m)->cmos[0x7F] = 0x17;
  }
  CmosArray loaded{};
  ASSERT_TRUE(LoadCmosFromJson("state/guest.json", loaded));
  EXPECT_EQ(loaded[0x7F], 0x17);
  EXPECT_FALSE(std::filesystem::exists("pellorn_cmos.json"));
  {
    Machine m(1 << 20, 0, "");
    std::string error;
    EXPECT_TRUE(m.WriteBackAll(error)) << error;
  }
  EXPECT_FALSE(std::filesystem::exists("pellorn_cmos.json")) << "no file means none is written";
}

TEST_F(MachineHostFiles, WriteBackAllReportsWhatAReadOnlyDirectoryKeepsOut) {
  const std::string image = dir.File("a.img");
  WriteFile(image, testing::PatternImage(368640));
  ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The child (an unprivileged user) may write the image but not create files in the directory.
  const int result = pellorn::testing::RunAsUnprivilegedChild([&] {
    if (::geteuid() != 0 && ::getuid() != 0 && ::access(dir.path().c_str(), W_OK) == 0)
      ::chmod(dir.path().c_str(), 0555);
    Machine m(1 << 20, 0);
    if (!m.AttachFloppyImage(image, false)) return 1;
    std::vector<uint8_t> sector(512, 0xAB);
    if (!ImplOf(m)->floppy.WriteSectors(3, 1, sector.data())) return 2;
    std::string error;
    if (m.WriteBackAll(error)) return 3;
    if (error.find("CMOS RAM: cannot open file for write: pellorn_cmos.json: Permission denied") == std::string::npos)
      return 4;
    if (error.find("floppy") != std::string::npos) return 5;  // the image itself could be written
    return ReadFile(image)[3 * 512] == 0xAB ? 0 : 6;
  });
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(result, 0);
}

TEST_F(MachineHostFiles, TheDestructorSaysWhatItCouldNotSave) {
  const std::string image = dir.File("c.img");
  WriteFile(image, std::vector<uint8_t>(1008 * 512, 0));
  ::testing::internal::CaptureStderr();
  {
    Machine m(1 << 20, 0);
    ASSERT_TRUE(m.AttachHardDiskImage(image, false));
    std::vector<uint8_t> sector(512, 0x5A);
    // The image file refuses the sector: it cannot go back.
    ImplOf(m)->hard_disks[0].SetWriteBackObserver(&RefuseWrite, nullptr);
    ASSERT_FALSE(ImplOf(m)->hard_disks[0].WriteSectors(2, 1, sector.data()));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("machine: not saved at destruction: hard disk 0: failed to write sector 2"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(image), std::string::npos) << said;
  // A host that was told already hears nothing more from the destructor.
  std::filesystem::remove(image);
  WriteFile(image, std::vector<uint8_t>(1008 * 512, 0));
  ::testing::internal::CaptureStderr();
  {
    Machine m(1 << 20, 0);
    ASSERT_TRUE(m.AttachHardDiskImage(image, false));
    std::vector<uint8_t> sector(512, 0x5A);
    ImplOf(m)->hard_disks[0].SetWriteBackObserver(&RefuseWrite, nullptr);
    ASSERT_FALSE(ImplOf(m)->hard_disks[0].WriteSectors(2, 1, sector.data()));
    std::string error;
    EXPECT_FALSE(m.WriteBackAll(error));
    EXPECT_NE(error.find("failed to write sector 2"), std::string::npos) << error;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MachineHostFiles, AFailedAttachOrEjectTellsWhy) {
  Machine m(1 << 20, 0);
  EXPECT_FALSE(m.AttachFloppyImage(dir.File("missing.img"), false));
  EXPECT_NE(m.GetLastDiskError().find("not found"), std::string::npos) << m.GetLastDiskError();
  WriteFile(dir.File("odd.img"), std::vector<uint8_t>(1000));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(m.AttachFloppyImage(dir.File("odd.img"), false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the reason is given once, by GetLastDiskError";
  EXPECT_NE(m.GetLastDiskError().find("Unrecognized image size 1000"), std::string::npos);
  EXPECT_FALSE(m.AttachHardDiskImage(dir.File("odd.img"), false));
  EXPECT_FALSE(m.GetLastDiskError().empty());
  WriteFile(dir.File("a.img"), testing::PatternImage(368640));
  EXPECT_TRUE(m.AttachFloppyImage(dir.File("a.img"), false));
  EXPECT_EQ(m.GetLastDiskError(), "");
  // An eject whose write-back fails keeps the disk and says why.
  std::vector<uint8_t> sector(512, 0x11);
  {
    FileSizeLimit limit(512);
    EXPECT_FALSE(ImplOf(m)->floppy.WriteSectors(4, 1, sector.data()));
    EXPECT_FALSE(m.EjectFloppy());
  }
  EXPECT_NE(m.GetLastDiskError().find("a.img"), std::string::npos) << m.GetLastDiskError();
  EXPECT_TRUE(m.HasFloppy());
  EXPECT_TRUE(m.EjectFloppy());
  EXPECT_EQ(ReadFile(dir.File("a.img"))[4 * 512], 0x11);
}

// Another process (a child here: its own opens of the file are locked on their own) cannot
// attach an image this machine writes, neither to write nor to read it; once ejected, it can.
TEST_F(MachineHostFiles, AnImageThisMachineWritesIsRefusedToAnotherProcess) {
  const std::string image = dir.File("a.img");
  WriteFile(image, testing::PatternImage(368640));
  Machine m(1 << 20, 0);
  ASSERT_TRUE(m.AttachFloppyImage(image, false));
  const auto other_process = [&](bool read_only) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      devices::FloppyDevice floppy;
      std::string error;
      const bool attached = floppy.LoadImage(image, read_only, &error);
      ::_exit(attached ? 1 : error == "in use by another process: " + image ? 0 : 2);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(other_process(false), 0);
  EXPECT_EQ(other_process(true), 0);
  std::vector<uint8_t> sector(512, 0x42);
  ASSERT_TRUE(ImplOf(m)->floppy.WriteSectors(2, 1, sector.data()));
  ASSERT_TRUE(m.EjectFloppy());
  EXPECT_EQ(other_process(false), 1) << "the lock outlived the eject";
  EXPECT_EQ(ReadFile(image)[2 * 512], 0x42);
}

TEST_F(MachineHostFiles, OneFileIsNeverTwoDrivesUnlessBothOnlyRead) {
  const std::string image = dir.File("shared.img");
  WriteFile(image, testing::PatternImage(368640));
  std::filesystem::create_hard_link(image, dir.File("other-name.img"));
  Machine m(1 << 20, 0);
  ASSERT_TRUE(m.AttachHardDiskImage(image, false));
  // The same file through another name, for writing or for reading: refused with the drive.
  for (const bool read_only : {false, true}) {
    EXPECT_FALSE(m.AttachSecondHardDiskImage(dir.File("other-name.img"), read_only));
    EXPECT_EQ(m.GetLastDiskError(), "already attached as hard disk 0: " + dir.File("other-name.img"));
    EXPECT_FALSE(m.AttachFloppyImage(image, read_only));
    EXPECT_EQ(m.GetLastDiskError(), "already attached as hard disk 0: " + image);
  }
  // Attaching it to its own drive again (as a reload does) is fine.
  EXPECT_TRUE(m.AttachHardDiskImage(image, false)) << m.GetLastDiskError();
  std::string error;
  EXPECT_TRUE(m.ReloadHardDiskImage(0, error)) << error;
  // Readers may share it.
  ASSERT_TRUE(m.AttachHardDiskImage(image, true));
  EXPECT_TRUE(m.AttachSecondHardDiskImage(image, true)) << m.GetLastDiskError();
  EXPECT_TRUE(m.AttachFloppyImage(image, true)) << m.GetLastDiskError();
  EXPECT_FALSE(m.AttachHardDiskImage(image, false));
  EXPECT_EQ(m.GetLastDiskError(), "already attached as the floppy: " + image);
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// INT 13h AH=02h, one sector of hard disk 0 to 0000:8000h, then HLT; the vector points at the
// ROM segment so that the host serves it.
void PrepareDiskRead(Machine& m) {
  m.WriteMemory(0x13 * 4, std::vector<uint8_t>{0x00, 0xE0, 0x00, 0xF0});
  m.SetRegister(11, 0);
  m.WriteMemory(0x7000, std::vector<uint8_t>{0xB8, 0x01, 0x02, 0xB9, 0x01, 0x00, 0xBA, 0x80, 0x00, 0xBB, 0x00,
                                             0x80, 0xCD, 0x13, 0xF4});
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x7000);
  ImplOf(m)->cpu.IF = 0;
}

TEST_F(MachineHostFiles, ASpinUpConfiguredMidRunWaitsAsleep) {
  WriteFile(dir.File("c.img"), std::vector<uint8_t>(1008 * 512, 0x3C));
  Machine m(1 << 20, 0);
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  m.Reset();
  m.RunTicks(100);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  m.ConfigureHardDiskSpinupDelay(true, 0.3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "") << "standard output belongs to the host";
  EXPECT_EQ(err.rfind("  machine: StartHddSpinupDelay seconds=0.3 ready_time_ms=", 0), 0u) << err;
  PrepareDiskRead(m);
  const double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < 20 && m.GetHalted() == 0; ++i) m.RunTicks(1);
  const double waited = Seconds(CLOCK_MONOTONIC) - wall, busy = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  EXPECT_EQ(m.GetRegister(2) >> 8, 0) << "the read waited for the drive and succeeded";
  EXPECT_EQ(m.ReadMemory(0x8000), 0x3C);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(busy, 0.1) << "the wait spun for " << busy << " s of " << waited;
}

TEST_F(MachineHostFiles, ADiskAttachedToARunningMachineStartsNoPowerOnSpinUp) {
  WriteFile(dir.File("c.img"), std::vector<uint8_t>(1008 * 512, 0));
  Machine m(1 << 20, 0);
  m.ConfigureHardDiskSpinupDelay(true, 30.0);  // no disk yet: stored, nothing started
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  EXPECT_FALSE(m.IsHardDiskReady()) << "before power-on the attach spins the disk up as the Reset would";
  m.Reset();
  EXPECT_FALSE(m.IsHardDiskReady()) << "power-on spins it up";
  m.NotifyHardDiskPowerOff();
  m.PollHardDiskReady();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  EXPECT_TRUE(m.IsHardDiskReady());
  std::string error;
  ASSERT_TRUE(m.ReloadHardDiskImage(0, error)) << error;
  EXPECT_TRUE(m.IsHardDiskReady());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  PrepareDiskRead(m);
  for (int i = 0; i < 20 && m.GetHalted() == 0; ++i) m.RunTicks(1);
  EXPECT_EQ(m.GetRegister(2) >> 8, 0);
}

}  // namespace
}  // namespace pellorn::machine

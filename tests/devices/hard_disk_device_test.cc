// Hard-disk image device: geometry, bounds, writes that go into the file at
// once, failure handling that keeps the guest's data, the file's lock, and
// outside changes on a fake clock.
#include "devices/hard_disk_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "devices/floppy_device.h"
#include "test_files.h"

namespace pellorn::devices {
namespace {

using testing::PatternImage;
using testing::ReadFile;
using testing::ScratchDir;
using testing::Sector;
using testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
  HardDiskDevice::Clock::time_point now{std::chrono::hours(1000)};
  static HardDiskDevice::Clock::time_point Read(void* self) { return static_cast<FakeClock*>(self)->now; }
};

// Records the LBAs written into the file; fails the write of one chosen LBA, or of all.
struct WriteLog {
  std::vector<uint64_t> lbas;
  int64_t fail_at = -1;
  bool fail_all = false;
  static bool Observe(uint64_t lba, void* self) {
    auto* log = static_cast<WriteLog*>(self);
    if (log->fail_all || static_cast<int64_t>(lba) == log->fail_at) return false;
    log->lbas.push_back(lba);
    return true;
  }
};

// Makes the file's time stamp differ from any earlier one, whatever the file
// system's time resolution.
void BumpFileTime(const std::string& path, int seconds = 10) {
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(seconds));
}

class HardDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_.SetClock(&FakeClock::Read, &clock_);
    disk_.SetWriteBackObserver(&WriteLog::Observe, &log_);
  }
  // Writes an image of `sectors` sectors and attaches it.
  void Attach(uint64_t sectors, bool read_only = false) {
    path_ = dir_.File("hd.img");
    original_ = PatternImage(sectors * 512, 9);
    WriteFile(path_, original_);
    std::string error;
    ASSERT_TRUE(disk_.LoadImage(path_, read_only, &error)) << error;
  }
  void WriteFill(uint64_t lba, uint32_t count, uint8_t value) {
    const std::vector<uint8_t> data(size_t{count} * 512, value);
    ASSERT_TRUE(disk_.WriteSectors(lba, count, data.data()));
  }
  // A write the file refuses: it stays as dirty sectors.
  void RefusedFill(uint64_t lba, uint32_t count, uint8_t value) {
    const std::vector<uint8_t> data(size_t{count} * 512, value);
    log_.fail_all = true;
    EXPECT_FALSE(disk_.WriteSectors(lba, count, data.data()));
    log_.fail_all = false;
  }
  // The disk as the guest reads it.
  std::vector<uint8_t> Contents() const {
    std::vector<uint8_t> bytes(disk_.SectorCount() * 512);
    EXPECT_TRUE(disk_.ReadSectors(0, static_cast<uint32_t>(disk_.SectorCount()), bytes.data()));
    return bytes;
  }
  void Fill(std::vector<uint8_t>& image, uint64_t lba, uint8_t v) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(lba * 512),
              image.begin() + static_cast<std::ptrdiff_t>((lba + 1) * 512), v);
  }

  ScratchDir dir_;
  FakeClock clock_;
  WriteLog log_;
  HardDiskDevice disk_;
  std::string path_;
  std::vector<uint8_t> original_;
};

// Whole cylinders only, at most 1024: software that sizes a disk by its geometry (FDISK) must
// find neither sectors that do not exist nor a cylinder number that wraps past 1023.
TEST(HardDiskGeometryTest, WholeCylindersAtMost1024) {
  struct Case {
    uint64_t sectors;
    uint32_t spt, heads, cylinders;
  };
  constexpr uint64_t kMiB = 2048;  // sectors
  const Case cases[] = {
      {0, 0, 1, 1},        // incomplete: never produced by a load
      {1, 63, 16, 1},      // smaller than a cylinder: one partial cylinder keeps it addressable
      {1007, 63, 16, 1},
      {1008, 63, 16, 1},
      {1009, 63, 16, 1},
      {2015, 63, 16, 1},
      {2016, 63, 16, 2},
      {20'161, 63, 16, 20},
      {32 * kMiB, 63, 16, 65},            // 32 MiB: 65 whole cylinders and 16 sectors more
      {64 * 1008, 63, 16, 64},            // exactly 64 cylinders
      {504 * kMiB, 63, 16, 1024},         // 504 MiB: exactly 1024 cylinders
      {504 * kMiB + 1008, 63, 16, 1024},  // one cylinder more: not reported
      {512 * kMiB, 63, 16, 1024},         // 512 MiB
      {1024 * kMiB, 63, 16, 1024},        // 1 GiB
      {~uint64_t{0}, 63, 16, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const BlockGeometry g = HardDiskDevice::ComputeGeometry(c.sectors);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_EQ(g.sectors_per_track, c.spt);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.cylinders, c.cylinders);
  }
}

TEST_F(HardDiskTest, SectorsPastTheLastWholeCylinderAreReachableByLbaOnly) {
  Attach(20'161);  // 10,322,432 bytes: 20 whole cylinders and one sector more
  EXPECT_EQ(disk_.geometry().cylinders, 20u);
  EXPECT_EQ(disk_.SectorCount(), 20'161u);

  struct ChsCase {
    uint16_t c;
    uint8_t h, s;
    int64_t lba;
  };
  const ChsCase chs[] = {
      {0, 0, 1, 0},       {0, 0, 63, 62},   {0, 1, 1, 63},      {19, 15, 63, 20'159},
      {20, 0, 1, -1},     {20, 0, 2, -1},   {20, 1, 1, -1},     {21, 0, 1, -1},
      {0, 16, 1, -1},     {0, 0, 64, -1},   {0, 0, 0, -1},
  };
  for (const ChsCase& c : chs) {
    SCOPED_TRACE(::testing::Message() << c.c << "/" << int{c.h} << "/" << int{c.s});
    uint64_t lba = 777;
    EXPECT_EQ(disk_.ChsToLba(c.c, c.h, c.s, lba), c.lba >= 0);
    EXPECT_EQ(lba, c.lba >= 0 ? static_cast<uint64_t>(c.lba) : 777u);
  }

  struct LbaCase {
    uint64_t lba;
    uint32_t count;
    bool ok;
  };
  const LbaCase lbas[] = {
      {20'160, 1, true}, {20'159, 2, true}, {20'160, 2, false}, {20'161, 1, false},
      {0, 0, false},     {~uint64_t{0}, 2, false}, {1, ~uint32_t{0}, false},
  };
  std::vector<uint8_t> buffer(2 * 512);
  for (const LbaCase& c : lbas) {
    SCOPED_TRACE(::testing::Message() << c.lba << " x " << c.count);
    EXPECT_EQ(disk_.ReadSectors(c.lba, c.count, buffer.data()), c.ok);
    if (c.ok) {
      EXPECT_EQ(Sector(buffer, 0), Sector(original_, c.lba));
    }
    EXPECT_EQ(disk_.WriteSectors(c.lba, c.count, buffer.data()), c.ok);
  }
  std::vector<uint8_t> one(512);
  EXPECT_TRUE(disk_.ReadSectorCHS(19, 15, 63, one.data()));
  EXPECT_FALSE(disk_.ReadSectorCHS(20, 0, 1, one.data()));
  EXPECT_FALSE(disk_.ReadSectors(0, 1, nullptr));
}

TEST_F(HardDiskTest, HostileFilesAreRefusedAndTheLoadedDiskKeepsItsDirtySectors) {
  Attach(64);
  RefusedFill(3, 1, 0xD1);
  const std::string directory = dir_.File("dir.img");
  std::filesystem::create_directory(directory);
  const std::string huge = dir_.File("huge.img");
  WriteFile(huge, {});
  std::filesystem::resize_file(huge, HardDiskDevice::kMaxImageBytes + 512);  // sparse

  struct Case {
    std::string path;
    std::vector<uint8_t> contents;  // written unless the path exists already
    const char* message;
  };
  const Case cases[] = {
      {dir_.File("empty.img"), {}, "empty"},
      {dir_.File("511.img"), std::vector<uint8_t>(511), "not a multiple of 512"},
      {dir_.File("1000.img"), std::vector<uint8_t>(1000), "not a multiple of 512"},
      {directory, {}, "directory"},
      {huge, {}, "exceeds the limit"},
      {dir_.File("missing.img"), {}, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!std::filesystem::exists(c.path) && std::string(c.message) != "not found") WriteFile(c.path, c.contents);
    std::string error;
    EXPECT_FALSE(disk_.LoadImage(c.path, false, &error));
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(disk_.image_path(), path_);
    EXPECT_EQ(disk_.SectorCount(), 64u);
    EXPECT_THAT(disk_.dirty_sectors(), ElementsAre(3u));
  }
  EXPECT_TRUE(log_.lbas.empty()) << "a refused load flushed the old disk";
}

TEST_F(HardDiskTest, WritesGoIntoTheFileAtOnceOnlyTheSectorsWritten) {
  Attach(32);
  // Another program touched a sector the guest does not write: it must stay.
  std::vector<uint8_t> expected = original_;
  Fill(expected, 20, 0xEE);
  WriteFile(path_, expected);

  WriteFill(5, 3, 0xA5);  // 5, 6, 7
  WriteFill(2, 1, 0xB2);
  WriteFill(6, 1, 0xC6);
  EXPECT_THAT(log_.lbas, ElementsAre(5u, 6u, 7u, 2u, 6u));
  EXPECT_TRUE(disk_.dirty_sectors().empty());
  Fill(expected, 2, 0xB2);
  Fill(expected, 5, 0xA5);
  Fill(expected, 6, 0xC6);
  Fill(expected, 7, 0xA5);
  EXPECT_EQ(ReadFile(path_), expected) << "before any flush";
  EXPECT_EQ(Contents(), expected);

  // Nothing dirty: a flush writes nothing, even when the file is gone.
  log_.lbas.clear();
  std::filesystem::remove(path_);
  EXPECT_TRUE(disk_.FlushIfDirty());
  EXPECT_TRUE(log_.lbas.empty());
}

TEST_F(HardDiskTest, RefusedWritesStayDirtyAndReadableUntilAFlushGetsThemIn) {
  Attach(16);
  RefusedFill(4, 2, 0x44);
  RefusedFill(1, 1, 0x11);
  EXPECT_THAT(disk_.dirty_sectors(), ElementsAre(1u, 4u, 5u));
  std::vector<uint8_t> expected = original_;
  Fill(expected, 1, 0x11);
  Fill(expected, 4, 0x44);
  Fill(expected, 5, 0x44);
  EXPECT_EQ(Contents(), expected) << "the guest reads back what it wrote";
  EXPECT_EQ(ReadFile(path_), original_);

  log_.fail_at = 4;  // sector 1 goes in, sector 4 is refused again
  std::string error;
  EXPECT_FALSE(disk_.FlushIfDirty(&error));
  EXPECT_THAT(error, HasSubstr("sector 4"));
  EXPECT_THAT(disk_.dirty_sectors(), ElementsAre(4u, 5u));
  EXPECT_FALSE(disk_.Eject(&error));
  EXPECT_TRUE(disk_.IsPresent());

  // A later write of a dirty sector supersedes it.
  log_.fail_at = -1;
  WriteFill(5, 1, 0x55);
  Fill(expected, 5, 0x55);
  EXPECT_THAT(disk_.dirty_sectors(), ElementsAre(4u));
  log_.lbas.clear();
  ASSERT_TRUE(disk_.Eject(&error)) << error;
  EXPECT_THAT(log_.lbas, ElementsAre(4u));
  EXPECT_EQ(ReadFile(path_), expected);
  EXPECT_FALSE(disk_.IsPresent());
  EXPECT_EQ(disk_.geometry().cylinders, 0u);
}

TEST_F(HardDiskTest, LoadOverADirtyDiskFlushesItFirst) {
  Attach(16);
  RefusedFill(0, 1, 0x77);
  const std::string other = dir_.File("other.img");
  WriteFile(other, PatternImage(8 * 512, 1));
  ASSERT_TRUE(disk_.LoadImage(other, true));
  EXPECT_EQ(Sector(ReadFile(path_), 0), std::vector<uint8_t>(512, 0x77));
  EXPECT_TRUE(disk_.IsReadOnly());
  EXPECT_EQ(disk_.SectorCount(), 8u);
  EXPECT_TRUE(disk_.dirty_sectors().empty());
  EXPECT_FALSE(disk_.WriteSectors(0, 1, original_.data()));
  EXPECT_TRUE(disk_.FlushIfDirty());  // read-only and clean
}

// The lock of an attached image, between two devices (as between two processes: each open of
// the file is locked on its own): a writer excludes everyone else, readers share.
TEST(ImageLockTest, AWriterExcludesOthersAndReadersShare) {
  ScratchDir dir;
  const std::string path = dir.File("hd.img");
  WriteFile(path, PatternImage(1'474'560));
  struct Case {
    bool first_read_only, second_read_only, second_ok;
  };
  const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_read_only << c.second_read_only);
    HardDiskDevice first;
    ASSERT_TRUE(first.LoadImage(path, c.first_read_only));
    HardDiskDevice second;
    FloppyDevice floppy;
    std::string error, floppy_error;
    EXPECT_EQ(second.LoadImage(path, c.second_read_only, &error), c.second_ok);
    EXPECT_EQ(floppy.LoadImage(path, c.second_read_only, &floppy_error), c.second_ok);
    if (!c.second_ok) {
      EXPECT_EQ(error, "in use by another process: " + path);
      EXPECT_EQ(floppy_error, error);
    }
    ASSERT_TRUE(first.Eject());
    EXPECT_TRUE(second.LoadImage(path, c.second_read_only)) << "the lock outlived the attach";
  }
}

TEST(ImageLockTest, AFileNobodyMayWriteIsRefusedForWritingAlsoForRoot) {
  ScratchDir dir;
  const std::string path = dir.File("ro.img");
  WriteFile(path, PatternImage(8 * 512));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  HardDiskDevice disk;
  std::string error;
  EXPECT_FALSE(disk.LoadImage(path, false, &error));
  EXPECT_THAT(error, HasSubstr("not writable"));
  EXPECT_THAT(error, HasSubstr(path));
  EXPECT_TRUE(disk.LoadImage(path, true, &error)) << error;
  EXPECT_EQ(ReadFile(path), PatternImage(8 * 512));
}

TEST_F(HardDiskTest, ReloadIfChangedIsThrottledOnTheClock) {
  Attach(8);
  const std::vector<uint8_t> replacement = PatternImage(8 * 512, 200);
  WriteFile(path_, replacement);
  BumpFileTime(path_);

  bool reloaded = true;
  clock_.now += 399'999'999ns;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_FALSE(reloaded) << "looked at the file inside the interval";

  clock_.now += 1ns;  // 400 ms since the load
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(Contents(), replacement);

  // The disk's own writes are no outside change.
  WriteFill(1, 1, 0x31);
  clock_.now += 1s;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_FALSE(reloaded);

  // An unchanged file: looked at, nothing reloaded.
  clock_.now += 1s;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_FALSE(reloaded);

  // A change 100 ms after a check waits for the next interval.
  WriteFile(path_, original_);
  BumpFileTime(path_, 20);
  clock_.now += 100ms;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_FALSE(reloaded);
  clock_.now += 300ms;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(Contents(), original_);
  EXPECT_TRUE(disk_.ReloadIfChanged(nullptr));  // a null out-pointer is fine
}

TEST_F(HardDiskTest, OutsideChangeWithDirtySectorsKeepsTheGuestsSectors) {
  Attach(16);
  RefusedFill(3, 1, 0x33);
  // Another program rewrites the whole file, and grows it to two cylinders.
  std::vector<uint8_t> outside = PatternImage(2016 * 512, 77);
  WriteFile(path_, outside);
  BumpFileTime(path_);

  clock_.now += 1s;
  bool reloaded = false;
  std::string error;
  ASSERT_TRUE(disk_.ReloadIfChanged(&reloaded, &error)) << error;
  EXPECT_TRUE(reloaded);
  EXPECT_THAT(log_.lbas, ElementsAre(3u));
  std::vector<uint8_t> expected = outside;
  std::fill(expected.begin() + 3 * 512, expected.begin() + 4 * 512, 0x33);
  EXPECT_EQ(Contents(), expected);
  EXPECT_EQ(ReadFile(path_), expected);
  EXPECT_EQ(disk_.SectorCount(), 2016u);
  EXPECT_EQ(disk_.geometry().cylinders, 2u);
  EXPECT_TRUE(disk_.dirty_sectors().empty());
  EXPECT_EQ(disk_.image_path(), path_);
}

TEST_F(HardDiskTest, UnusableOutsideChangesKeepTheImageAndAreRetried) {
  Attach(8);
  bool reloaded = true;

  // Truncated to a size that is no image: refused (again at each poll), the size stays, and
  // what the file no longer holds cannot be read.
  WriteFile(path_, std::vector<uint8_t>(1000, 1));
  BumpFileTime(path_);
  clock_.now += 1s;
  EXPECT_FALSE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(disk_.SectorCount(), 8u);
  std::vector<uint8_t> buffer(512);
  EXPECT_FALSE(disk_.ReadSectors(5, 1, buffer.data()));
  clock_.now += 1s;
  EXPECT_FALSE(disk_.ReloadIfChanged(&reloaded));

  // Removed: cannot be examined.
  std::filesystem::remove(path_);
  clock_.now += 1s;
  EXPECT_FALSE(disk_.ReloadIfChanged(&reloaded));

  // A valid file again under the name (another file now): the next poll takes it, and the
  // disk's refused sectors go into it.
  RefusedFill(1, 1, 0x5E);
  std::vector<uint8_t> fresh = PatternImage(4 * 512, 5);
  WriteFile(path_, fresh);
  clock_.now += 1s;
  EXPECT_TRUE(disk_.ReloadIfChanged(&reloaded));
  EXPECT_TRUE(reloaded);
  Fill(fresh, 1, 0x5E);
  EXPECT_EQ(Contents(), fresh);
  EXPECT_EQ(ReadFile(path_), fresh);
  EXPECT_EQ(disk_.SectorCount(), 4u);
}

TEST_F(HardDiskTest, ResetAndCountersAndEmptyDrive) {
  HardDiskDevice empty;
  EXPECT_EQ(empty.SectorSize(), 512u);
  EXPECT_EQ(empty.SectorCount(), 0u);
  EXPECT_TRUE(empty.ReloadIfChanged());  // no path: nothing to look at
  EXPECT_TRUE(empty.Eject());

  Attach(8);
  std::vector<uint8_t> buffer(3 * 512);
  ASSERT_TRUE(disk_.ReadSectors(0, 3, buffer.data()));
  ASSERT_TRUE(disk_.WriteSectorCHS(0, 0, 2, buffer.data()));
  EXPECT_EQ(disk_.sectors_read(), 3u);
  EXPECT_EQ(disk_.sectors_written(), 1u);
  EXPECT_THAT(log_.lbas, ElementsAre(1u));
  disk_.Reset();
  EXPECT_EQ(disk_.sectors_read(), 0u);
  EXPECT_EQ(disk_.sectors_written(), 0u);
}

TEST_F(HardDiskTest, SaveImageFollowsTheFloppyRules) {
  Attach(8, /*read_only=*/true);
  EXPECT_FALSE(disk_.SaveImage(""));
  EXPECT_FALSE(disk_.SaveImage(path_));
  const std::string copy = dir_.File("copy.img");
  ASSERT_TRUE(disk_.SaveImage(copy));
  EXPECT_EQ(ReadFile(copy), original_);
  EXPECT_EQ(ReadFile(path_), original_);
}

}  // namespace
}  // namespace pellorn::devices

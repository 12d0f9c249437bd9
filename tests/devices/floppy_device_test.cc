// Floppy image device: geometry by size, refusal of bad or hostile files,
// CHS/LBA bounds, the disk-change line, and guest writes that go into the file
// at once without ever truncating it.
#include "devices/floppy_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "file_size_limit.h"
#include "test_files.h"
#include "unprivileged_child.h"

namespace pellorn::devices {
namespace {

using testing::PatternImage;
using testing::ReadFile;
using testing::ScratchDir;
using testing::Sector;
using testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 80 cylinders * 2 heads * 18 sectors * 512 bytes, the 1.44 MB format.
constexpr uint64_t k144 = 1'474'560;

// Builds the complete message, because the size test compares the whole error text and not just a
// part of it.
std::string UnrecognisedText(uint64_t size) {
  return "Unrecognized image size " + std::to_string(size) + " bytes, cannot determine geometry";
}

TEST(FloppyDeviceTest, EmptyDriveReportsNoSectorsButSectorSize512) {
  FloppyDevice floppy;
  EXPECT_FALSE(floppy.IsPresent());
  EXPECT_FALSE(floppy.IsReadOnly());
  EXPECT_EQ(floppy.SectorSize(), 512u);
  EXPECT_EQ(floppy.SectorCount(), 0u);
  uint8_t buffer[512];
  EXPECT_FALSE(floppy.ReadSectors(0, 1, buffer));
  // A marker value: a refused conversion must leave the output argument as the caller set it.
  uint64_t lba = 99;
  EXPECT_FALSE(floppy.ChsToLba(0, 0, 1, lba));
  EXPECT_EQ(lba, 99u);
}

// Walks the device's own layout table, so a format added there is covered here without a new case.
// Each layout gets a fresh device, and the file is rewritten at the new size under the same name.
TEST(FloppyDeviceTest, AllEightGeometriesLoadByImageSize) {
  ScratchDir dir;
  for (const FloppyLayout& layout : kKnownLayouts) {
    SCOPED_TRACE(layout.size_bytes);
    const std::string path = dir.File("disk.img");
    const std::vector<uint8_t> bytes = PatternImage(layout.size_bytes, 3);
    WriteFile(path, bytes);
    FloppyDevice floppy;
    ASSERT_TRUE(floppy.LoadImage(path, false));
    const BlockGeometry& g = floppy.geometry();
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_EQ(g.cylinders, layout.cylinders);
    EXPECT_EQ(g.heads, layout.heads);
    EXPECT_EQ(g.sectors_per_track, layout.sectors_per_track);
    const uint64_t sectors = layout.size_bytes / 512;
    EXPECT_EQ(floppy.SectorCount(), sectors);
    // The last CHS address is the last sector of the file.
    uint64_t lba = 0;
    // Cylinders and heads count from 0 but sectors from 1, so the last address uses the sector
    // count itself. For 80 x 2 x 18 that is (79 * 2 + 1) * 18 + 18 - 1 = 2879.
    ASSERT_TRUE(floppy.ChsToLba(static_cast<uint16_t>(layout.cylinders - 1),
                                static_cast<uint8_t>(layout.heads - 1), layout.sectors_per_track,
                                lba));
    EXPECT_EQ(lba, sectors - 1);
    std::vector<uint8_t> last(512);
    ASSERT_TRUE(floppy.ReadSectors(lba, 1, last.data()));
    // Comparing the data as well as the number shows that the LBA maps to the right file offset at
    // the far end of the image.
    EXPECT_EQ(last, Sector(bytes, sectors - 1));
    // The static lookup by size must agree with what loading the file produced.
    EXPECT_EQ(FloppyDevice::DetectGeometry(layout.size_bytes).cylinders, layout.cylinders);
  }
}

TEST(FloppyDeviceTest, SizesOneByteOffAreRefusedWithTheMessageAndTheOldImageStays) {
  ScratchDir dir;
  const std::string good = dir.File("good.img");
  const std::vector<uint8_t> good_bytes = PatternImage(k144, 1);
  WriteFile(good, good_bytes);
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(good, false));
  // Starts from a clear flag, so that a change reported later in the loop could come from nothing
  // but a refused load.
  floppy.ClearMediaChanged();

  // One bare sector, then one byte below and above every known size. The known sizes are whole
  // sectors, so none of these neighbours can match another layout.
  std::vector<uint64_t> sizes = {512};
  for (const FloppyLayout& layout : kKnownLayouts) {
    sizes.push_back(layout.size_bytes - 1);
    sizes.push_back(layout.size_bytes + 1);
  }
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bad = dir.File("bad.img");
    WriteFile(bad, std::vector<uint8_t>(size, 0xEE));
    std::string error;
    ::testing::internal::CaptureStderr();
    // Asks for read-only although the attached image is writable: if the refused load had already
    // stored its mode, IsReadOnly below would show it.
    EXPECT_FALSE(floppy.LoadImage(bad, true, &error));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the reason is said once, in the result";
    EXPECT_EQ(error, UnrecognisedText(size));
    // Nothing of the refused file got in.
    EXPECT_EQ(floppy.image_path(), good);
    EXPECT_FALSE(floppy.IsReadOnly());
    EXPECT_FALSE(floppy.media_changed());
    std::vector<uint8_t> first(512);
    ASSERT_TRUE(floppy.ReadSectors(0, 1, first.data()));
    // The bad file is filled with 0xEE, so data taken from it would show in the first sector.
    EXPECT_EQ(first, Sector(good_bytes, 0));
  }
}

TEST(FloppyDeviceTest, HostileFilesFailCleanlyAndKeepTheLoadedImage) {
  ScratchDir dir;
  const std::string good = dir.File("good.img");
  // 737,280 bytes are 1440 sectors of 512, the count checked after each failed load.
  WriteFile(good, PatternImage(737'280));
  const std::string empty = dir.File("empty.img");
  WriteFile(empty, {});
  const std::string directory = dir.File("folder.img");
  std::filesystem::create_directory(directory);
  // A huge sparse file: refused by its size without being read.
  const std::string huge = dir.File("huge.img");
  WriteFile(huge, {});
  // 64 * 2^30 is 68,719,476,736, the number expected in the message. Growing the file this way
  // writes no data, so the test stays quick on file systems with sparse files.
  std::filesystem::resize_file(huge, uint64_t{64} << 30);

  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {empty, "empty"},
      {directory, "directory"},
      {dir.File("missing.img"), "not found"},
      {"", "not found"},
      {huge, "Unrecognized image size 68719476736 bytes"},
  };
  FloppyDevice floppy;
  // Loaded once before the loop, so the later cases also show that the image survives several
  // failures in a row.
  ASSERT_TRUE(floppy.LoadImage(good, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(floppy.LoadImage(c.path, false, &error));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(floppy.IsPresent());
    EXPECT_EQ(floppy.image_path(), good);
    EXPECT_EQ(floppy.SectorCount(), 1440u);
  }
}

// One table for the LBA and CHS transfer bounds on a 1.44 MB disk (2880
// sectors, 80 x 2 x 18).
TEST(FloppyDeviceTest, ChsAndLbaBoundsTable) {
  ScratchDir dir;
  const std::string path = dir.File("a.img");
  const std::vector<uint8_t> bytes = PatternImage(k144);
  WriteFile(path, bytes);
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(path, false));

  struct LbaCase {
    uint64_t lba;
    uint32_t count;
    bool ok;
  };
  // 2870 + 10 ends exactly at sector 2880 and passes; 2871 + 10 is one too far. The last row of
  // cases aims at wrapping sums: the largest 64-bit LBA plus 1 gives 0, 1 plus the largest count
  // gives 0 in 32 bits, and 2^64 - 2 plus 2 gives 0 again. A bound written as lba + count <= total
  // would accept such a sum.
  const LbaCase lba_cases[] = {
      {0, 1, true},          {2879, 1, true},   {2870, 10, true},
      {0, 0, false},         {2880, 1, false},  {2871, 10, false},
      {~uint64_t{0}, 1, false}, {1, ~uint32_t{0}, false}, {~uint64_t{0} - 1, 2, false},
  };
  // Ten sectors, the largest count the table expects to succeed. The refused cases with huge
  // counts must be turned down before the buffer is touched.
  std::vector<uint8_t> buffer(10 * 512, 0xAA);
  for (const LbaCase& c : lba_cases) {
    SCOPED_TRACE(::testing::Message() << "lba " << c.lba << " count " << c.count);
    // Goes into the failure message of the write below and has no part in the check itself.
    const uint32_t n = std::min<uint32_t>(c.count, 10);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    // The counter runs on across the cases, so each case looks at the difference. A refused read
    // must add nothing, not even a partial count.
    const uint64_t before = floppy.sectors_read();
    EXPECT_EQ(floppy.ReadSectors(c.lba, c.count, buffer.data()), c.ok);
    EXPECT_EQ(floppy.sectors_read() - before, c.ok ? c.count : 0u);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), Sector(bytes, c.lba));
    } else {
      EXPECT_EQ(buffer[0], 0xAA) << "a refused read copied data";
    }
    // Writes back what the read has just delivered, so an accepted case leaves the image equal to
    // bytes and the later cases can still compare against it. The read therefore has to come
    // first.
    EXPECT_EQ(floppy.WriteSectors(c.lba, c.count, buffer.data()), c.ok) << n;
  }
  // The range is valid here, so the null buffer alone is the reason for the refusal.
  EXPECT_FALSE(floppy.ReadSectors(0, 1, nullptr));
  EXPECT_FALSE(floppy.WriteSectors(0, 1, nullptr));

  struct ChsCase {
    uint16_t c;
    uint8_t h, s;
    int64_t lba;  // -1: invalid
  };
  // The expected LBA is (cylinder * 2 + head) * 18 + sector - 1: 0/1/1 gives 18, 1/0/1 gives 36
  // and 79/1/18 gives 2879. The invalid rows step just outside one limit at a time (sector 0,
  // sector 19, head 2, cylinder 80), then outside all of them.
  const ChsCase chs_cases[] = {
      {0, 0, 1, 0},     {0, 0, 18, 17},   {0, 1, 1, 18},  {1, 0, 1, 36},
      {79, 1, 18, 2879}, {0, 0, 0, -1},   {0, 0, 19, -1}, {0, 2, 1, -1},
      {80, 0, 1, -1},   {0xFFFF, 0xFF, 0xFF, -1},
  };
  for (const ChsCase& c : chs_cases) {
    SCOPED_TRACE(::testing::Message() << c.c << "/" << int{c.h} << "/" << int{c.s});
    // The marker must survive an invalid address, as in the empty-drive test.
    uint64_t lba = 12345;
    EXPECT_EQ(floppy.ChsToLba(c.c, c.h, c.s, lba), c.lba >= 0);
    EXPECT_EQ(lba, c.lba >= 0 ? static_cast<uint64_t>(c.lba) : 12345u);
    std::vector<uint8_t> one(512);
    EXPECT_EQ(floppy.ReadSectorCHS(c.c, c.h, c.s, one.data()), c.lba >= 0);
    if (c.lba >= 0) {
      // The buffer holds the sector read two lines above, so this write does not alter the disk
      // for the next case.
      EXPECT_TRUE(floppy.WriteSectorCHS(c.c, c.h, c.s, one.data()));
    } else {
      EXPECT_FALSE(floppy.WriteSectorCHS(c.c, c.h, c.s, one.data()));
    }
  }
}

TEST(FloppyDeviceTest, ReadOnlyImageRefusesWrites) {
  ScratchDir dir;
  const std::string path = dir.File("ro.img");
  const std::vector<uint8_t> bytes = PatternImage(368'640);
  WriteFile(path, bytes);
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(path, true));
  EXPECT_TRUE(floppy.IsReadOnly());
  const std::vector<uint8_t> junk(512, 0x55);
  EXPECT_FALSE(floppy.WriteSectors(0, 1, junk.data()));
  EXPECT_FALSE(floppy.WriteSectorCHS(0, 0, 1, junk.data()));
  // The copy in memory must be untouched too: a write that changed it and then failed would let
  // the guest read back data the file does not hold.
  EXPECT_EQ(floppy.image_bytes(), bytes);
  EXPECT_FALSE(floppy.image_changed());
  EXPECT_EQ(floppy.sectors_written(), 0u);
}

// The disk-change line as a state machine: each step and the flag after it.
TEST(FloppyDeviceTest, MediaChangedStateMachine) {
  ScratchDir dir;
  const std::string a = dir.File("a.img");
  const std::string b = dir.File("b.img");
  const std::string bad = dir.File("bad.img");
  WriteFile(a, PatternImage(k144));
  WriteFile(b, PatternImage(737'280));
  // 1000 bytes match no known layout, so loading this file fails.
  WriteFile(bad, PatternImage(1000));

  enum Action { kLoadA, kLoadB, kLoadBad, kEject, kReset, kClear };
  struct Step {
    Action action;
    bool result;
    bool media_changed;
    bool present;
  };
  // The steps run on one device and each starts from the state the previous one left, so a row
  // cannot be moved or removed alone. The same load of A gives a clear flag in the first row and a
  // set one after the eject, because loading into an empty drive leaves the flag as it is.
  const Step steps[] = {
      {kLoadA, true, false, true},    // into an empty drive: no change reported
      {kLoadB, true, true, true},     // exchange
      {kClear, true, false, true},    // the disk service consumed it
      {kLoadBad, false, false, true}, // a failed load is no exchange
      {kEject, true, true, false},    // ejecting a present disk
      {kLoadA, true, true, true},     // into an empty drive: flag left as it was (set)
      {kReset, true, false, true},    // Reset clears it
      {kEject, true, true, false},
      {kEject, true, false, false},   // ejecting an empty drive clears it
      {kLoadBad, false, false, false},
  };
  FloppyDevice floppy;
  int index = 0;
  for (const Step& step : steps) {
    // Puts the position of the step in the failure message, since the rows have no names.
    SCOPED_TRACE(index++);
    // Reset and ClearMediaChanged report no result here, so their rows expect this default.
    bool result = true;
    ::testing::internal::CaptureStderr();
    switch (step.action) {
      case kLoadA: result = floppy.LoadImage(a, false); break;
      case kLoadB: result = floppy.LoadImage(b, false); break;
      case kLoadBad: result = floppy.LoadImage(bad, false); break;
      case kEject: result = floppy.Eject(); break;
      case kReset: floppy.Reset(); break;
      case kClear: floppy.ClearMediaChanged(); break;
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(floppy.media_changed(), step.media_changed);
    EXPECT_EQ(floppy.IsPresent(), step.present);
  }
}

TEST(FloppyDeviceTest, ResetClearsCountersButKeepsTheImage) {
  ScratchDir dir;
  const std::string path = dir.File("a.img");
  WriteFile(path, PatternImage(k144));
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(path, false));
  std::vector<uint8_t> buffer(1024);
  // The counters count sectors, not calls: one call for two sectors gives 2.
  ASSERT_TRUE(floppy.ReadSectors(0, 2, buffer.data()));
  ASSERT_TRUE(floppy.WriteSectors(4, 1, buffer.data()));
  EXPECT_EQ(floppy.sectors_read(), 2u);
  EXPECT_EQ(floppy.sectors_written(), 1u);
  floppy.Reset();
  EXPECT_EQ(floppy.sectors_read(), 0u);
  EXPECT_EQ(floppy.sectors_written(), 0u);
  EXPECT_TRUE(floppy.IsPresent());
}

TEST(FloppyDeviceTest, AGuestWriteIsInTheFileAtOnce) {
  ScratchDir dir;
  const std::string path = dir.File("a.img");
  const std::vector<uint8_t> original = PatternImage(k144);
  WriteFile(path, original);
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(path, false));
  const std::vector<uint8_t> changed(1024, 0x5A);
  // Sectors 7 and 8, which are bytes 3584 to 4607 of the file. The rest of the file is compared
  // too, so a shifted or shortened write would fail.
  ASSERT_TRUE(floppy.WriteSectors(7, 2, changed.data()));
  EXPECT_FALSE(floppy.image_changed()) << "nothing is left for a write-back";
  std::vector<uint8_t> expected = original;
  std::copy(changed.begin(), changed.end(), expected.begin() + 7 * 512);
  EXPECT_EQ(ReadFile(path), expected) << "before any write-back";
  std::string error;
  // With nothing pending the write-back still reports success and must leave the file as it is.
  ASSERT_TRUE(floppy.WriteBackIfChanged(&error)) << error;
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_THAT(dir.Entries(), ElementsAre("a.img")) << "temporary file left behind";
}

TEST(FloppyDeviceTest, EjectAndReplaceWriteBackFirst) {
  ScratchDir dir;
  const std::string a = dir.File("a.img");
  const std::string b = dir.File("b.img");
  WriteFile(a, PatternImage(k144, 1));
  WriteFile(b, PatternImage(k144, 2));
  const std::vector<uint8_t> marker(512, 0xC3);

  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(a, false));
  ASSERT_TRUE(floppy.WriteSectors(0, 1, marker.data()));
  // The load succeeds only if A's changes are in its file; the test below with a refusing file
  // shows the other outcome.
  ASSERT_TRUE(floppy.LoadImage(b, false));  // replacing A writes A back
  EXPECT_EQ(Sector(ReadFile(a), 0), marker);

  ASSERT_TRUE(floppy.WriteSectors(3, 1, marker.data()));
  ASSERT_TRUE(floppy.LoadImage(b, false));  // reloading the same file keeps the change
  // Read from the device and not from the file: the reloaded image must contain the sector written
  // before the reload.
  EXPECT_EQ(Sector(floppy.image_bytes(), 3), marker);

  ASSERT_TRUE(floppy.WriteSectors(5, 1, marker.data()));
  ASSERT_TRUE(floppy.Eject());
  // Read after the eject, so the file alone can supply the data.
  EXPECT_EQ(Sector(ReadFile(b), 5), marker);
  EXPECT_FALSE(floppy.IsPresent());
}

using pellorn::testing::FileSizeLimit;

TEST(FloppyDeviceTest, AWriteTheFileRefusesIsKeptAndWrittenBackLater) {
  ScratchDir dir;
  const std::string a = dir.File("a.img");
  const std::string b = dir.File("b.img");
  WriteFile(a, PatternImage(k144, 1));
  WriteFile(b, PatternImage(k144, 2));
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(a, false));
  const std::vector<uint8_t> marker(512, 0x99);
  std::string error;
  {
    // While this object lives, writes beyond 4096 bytes of a file fail. Sector 9 starts at byte
    // 4608, so the next write is refused; the end of the block lifts the limit again.
    FileSizeLimit limit(8 * 512);
    EXPECT_FALSE(floppy.WriteSectors(9, 1, marker.data())) << "the guest must hear of the failure";
    // The sector is kept in memory and marked as pending, although the guest was told that the
    // write failed.
    EXPECT_TRUE(floppy.image_changed());
    // Eject and LoadImage first try to write the pending sector. As long as that fails they refuse
    // and keep the disk, since giving it up would lose the one copy of the change.
    EXPECT_FALSE(floppy.Eject(&error));
    EXPECT_THAT(error, HasSubstr("a.img"));
    EXPECT_FALSE(floppy.LoadImage(b, false, &error));
    EXPECT_THAT(error, HasSubstr("stays attached"));
  }
  EXPECT_TRUE(floppy.IsPresent());
  EXPECT_EQ(floppy.image_path(), a);
  EXPECT_EQ(Sector(floppy.image_bytes(), 9), marker);
  // Memory and file differ at this point: the device holds the marker, the file still has its old
  // sector.
  EXPECT_EQ(Sector(ReadFile(a), 9), Sector(PatternImage(k144, 1), 9));
  EXPECT_THAT(dir.Entries(), ElementsAre("a.img", "b.img"));

  // Once the file takes writes again the change goes out.
  ASSERT_TRUE(floppy.Eject(&error)) << error;
  EXPECT_EQ(Sector(ReadFile(a), 9), marker);
  // The size must come out unchanged: neither the refused write nor the later one may shorten or
  // extend the file.
  EXPECT_EQ(ReadFile(a).size(), k144);
}

TEST(FloppyDeviceTest, SaveImageRules) {
  ScratchDir dir;
  const std::string own = dir.File("own.img");
  const std::vector<uint8_t> bytes = PatternImage(k144, 4);
  WriteFile(own, bytes);
  // A second directory entry for the same file. Its path differs from the attached one, so
  // comparing path texts would not notice that both are one file.
  std::filesystem::create_hard_link(own, dir.File("link.img"));
  FloppyDevice floppy;
  EXPECT_FALSE(floppy.SaveImage(dir.File("none.img")));  // nothing attached
  ASSERT_TRUE(floppy.LoadImage(own, true));
  EXPECT_FALSE(floppy.SaveImage(""));
  // The image is attached read-only, so its own file must be refused as a target however it is
  // spelled: by its path, through the hard link, or with an extra ./ in the path.
  EXPECT_FALSE(floppy.SaveImage(own));
  EXPECT_FALSE(floppy.SaveImage(dir.File("link.img")));  // same file under a second name
  EXPECT_FALSE(floppy.SaveImage(dir.File("./own.img")));
  EXPECT_EQ(ReadFile(own), bytes);
  // Another file is a permitted target even for a read-only image, because saving a copy does not
  // touch the source.
  EXPECT_TRUE(floppy.SaveImage(dir.File("copy.img")));
  EXPECT_EQ(ReadFile(dir.File("copy.img")), bytes);

  // A writable image's own file keeps its permission bits when replaced.
  FloppyDevice writable;
  const std::string w = dir.File("w.img");
  WriteFile(w, bytes);
  // Read and write for the owner alone (0600), narrower than the usual default for new files, so a
  // replacement created with default permissions would be noticed.
  std::filesystem::permissions(w, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(writable.LoadImage(w, false));
  ASSERT_TRUE(writable.SaveImage(""));
  EXPECT_EQ(std::filesystem::status(w).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FloppyDeviceTest, WriteBackThroughASymlinkReplacesTheLinkedFile) {
  ScratchDir dir;
  const std::string real = dir.File("real.img");
  const std::string link = dir.File("link.img");
  WriteFile(real, PatternImage(k144));
  std::filesystem::create_symlink(real, link);
  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(link, false));
  const std::vector<uint8_t> marker(512, 0x42);
  ASSERT_TRUE(floppy.WriteSectors(1, 1, marker.data()));
  ASSERT_TRUE(floppy.WriteBackIfChanged());
  // Renaming a temporary file over the link's path would turn the link into a regular file and
  // leave the linked file with its old content. The two checks catch both halves of that.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Sector(ReadFile(real), 1), marker);
}

TEST(FloppyDeviceTest, WriteBackKeepsTheFilesIdentityAndWritesOnlyChangedSectors) {
  ScratchDir dir;
  const std::string path = dir.File("a.img");
  const std::string second_name = dir.File("hard-link.img");
  const std::vector<uint8_t> original = PatternImage(k144, 3);
  WriteFile(path, original);
  // Two names for one file. If a write-back put a new file under the first name, the second would
  // still lead to the old data.
  std::filesystem::create_hard_link(path, second_name);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The word struct is needed because stat is also the name of a function.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  FloppyDevice floppy;
  ASSERT_TRUE(floppy.LoadImage(path, false));
  // Another program changes a sector the guest does not touch: a whole-image rewrite would undo it.
  {
    // Opening with in and out together keeps the existing content, where out alone would truncate
    // the file. The block closes the stream, so the bytes are in the file before the guest writes.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Sector 100 starts at byte 51,200. The device has already loaded the image, so its copy in
    // memory lacks this text, and writing that copy back whole would erase it.
    f.seekp(100 * 512);
    f.write("outside", 7);
  }
  const std::vector<uint8_t> marker(512, 0x6D);
  ASSERT_TRUE(floppy.WriteSectors(5, 1, marker.data()));
  ASSERT_TRUE(floppy.WriteSectors(6, 1, marker.data()));
  std::string error;
  ASSERT_TRUE(floppy.WriteBackIfChanged(&error)) << error;

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An equal inode number shows the same file was written in place; owner, mode and link count
  // would be at risk if a new file took its name.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_nlink, 2u);
  // Reading through the second name checks data and identity together: the sectors arrive here
  // only if the shared file was written.
  const std::vector<uint8_t> through_link = ReadFile(second_name);
  ASSERT_EQ(through_link.size(), k144);
  EXPECT_EQ(Sector(through_link, 5), marker);
  EXPECT_EQ(Sector(through_link, 6), marker);
  EXPECT_EQ(std::string(through_link.begin() + 100 * 512, through_link.begin() + 100 * 512 + 7), "outside");
  // The sector right after the two written ones must keep its bytes, so the write did not run past
  // its end.
  EXPECT_EQ(Sector(through_link, 7), Sector(original, 7));
  EXPECT_THAT(dir.Entries(), ElementsAre("a.img", "hard-link.img"));
}

TEST(FloppyDeviceTest, AnImageThatCannotBeWrittenIsRefusedUnlessAttachedReadOnly) {
  ScratchDir dir;
  const std::string path = dir.File("locked.img");
  WriteFile(path, PatternImage(k144));
  // Read permission for everyone and write permission for no one: the read-only attach can succeed
  // while the writable one must fail.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Lets other users pass through the scratch directory; without this the child could fail on the
  // directory instead of on the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // 0: refused with the reason, read-only attach fine; 1-3: which expectation failed.
  const int result = pellorn::testing::RunAsUnprivilegedChild([&] {
    FloppyDevice floppy;
    std::string error;
    if (floppy.LoadImage(path, false, &error)) return 1;
    // The message must give both the reason and the path, so that the user can tell which image is
    // locked.
    if (error.find("not writable (Permission denied)") == std::string::npos || error.find(path) == std::string::npos)
      return 2;
    return floppy.LoadImage(path, true, &error) ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pellorn::devices

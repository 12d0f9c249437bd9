// The bootstrap INT 19h: which boot sector is chosen, the CPU state a boot sector starts
// with, the fixed-disk parameter tables, and the protected-mode answer.
#include <cstring>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Builds disk images in memory, writes them to a scratch directory, attaches them and calls the
// boot code directly, without running guest instructions. The sector helpers compose the images,
// and distinct fill bytes identify which candidate sector was loaded. LoadInt19BootSector is asked
// only for the sector and drive, while Int19Hook is also checked for its effects on guest memory
// and CPU state. The hook's result says whether the call was answered, so it is true in protected
// mode although nothing boots.
constexpr size_t kTwentyCylinders = 20 * 16 * 63 * 512;  // 10,321,920 bytes

std::vector<uint8_t> Sector(uint8_t fill, bool signature) {
  std::vector<uint8_t> s(512, fill);
  if (signature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

void PutSector(std::vector<uint8_t>& image, uint64_t lba, const std::vector<uint8_t>& sector) {
  std::memcpy(image.data() + lba * 512, sector.data(), 512);
}

// Fills the 16-byte entry at 1BEh + 16 * index, so index 1 starts at 1CEh. The CHS bytes keep what
// the sector already held, and the two memcpy calls rely on a little-endian host.
void PutPartition(std::vector<uint8_t>& mbr, int index, uint8_t boot, uint8_t type, uint32_t start,
                  uint32_t count) {
  uint8_t* e = mbr.data() + 0x1BE + 16 * index;
  e[0] = boot;
  e[4] = type;
  std::memcpy(e + 8, &start, 4);
  std::memcpy(e + 12, &count, 4);
}

class MachineBoot : public ::testing::Test {
 protected:
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  BiosIntContext& ctx() { return ImplOf(m)->bios_ctx; }
  void AttachDisk(const std::vector<uint8_t>& image) {
    testing::WriteFile(dir.File("c.img"), image);
    ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  }
  // Declared before the machine so that it is destroyed after it: the directory outlives the
  // attached images.
  ScratchDir dir;
  Machine m{16 << 20, 0};
};

TEST_F(MachineBoot, ChoosesTheBootSector) {
  struct Case {
    const char* name;
    bool floppy_bootable;
    int mbr;  // 0 no disk, 1 plain bootable MBR, 2 EBFE with an active partition, 3 EBFE without one
    uint8_t drive;
    uint8_t first_byte;
    bool boots;
  } cases[] = {
      {"bootable floppy first", true, 1, 0x00, 0xF1, true},
      {"floppy without signature, hard disk", false, 1, 0x80, 0xC1, true},
      {"EBFE MBR boots its active partition", false, 2, 0x80, 0xB2, true},
      {"EBFE MBR without a usable partition", false, 3, 0x80, 0xC1, true},
      {"nothing bootable", false, 0, 0x00, 0x00, false},
  };
  for (const Case& c : cases) {
    Machine::Impl& i = *ImplOf(m);
    // The cases share one machine, so both drives are emptied first. Otherwise the last case would
    // still find the disk of the case before it.
    i.floppy.Eject();
    i.hard_disks[0].Eject();
    std::vector<uint8_t> floppy(368640, 0);
    PutSector(floppy, 0, Sector(0xF1, c.floppy_bootable));
    testing::WriteFile(dir.File("a.img"), floppy);
    ASSERT_TRUE(m.AttachFloppyImage(dir.File("a.img"), true));
    if (c.mbr != 0) {
      std::vector<uint8_t> disk(2 * 1008 * 512, 0);
      std::vector<uint8_t> mbr = Sector(0xC1, true);
      if (c.mbr >= 2) {
        mbr[0] = 0xEB;
        mbr[1] = 0xFE;
        // Sector() filled the table with C1h as well. Clearing its 64 bytes leaves entries 2 and 3
        // empty and stops just short of the signature at offset 510.
        std::memset(mbr.data() + 0x1BE, 0, 64);
        PutPartition(mbr, 0, 0x00, 0x06, 63, 100);        // not active
        // Case 3 keeps the active flag but has a count of 0. The signed sector at LBA 63 is still
        // there, so only the count can rule it out.
        PutPartition(mbr, 1, 0x80, 0x06, 63, c.mbr == 2 ? 100 : 0);
        PutSector(disk, 63, Sector(0xB2, true));
      }
      PutSector(disk, 0, mbr);
      AttachDisk(disk);
    }
    std::vector<uint8_t> sector;
    // Neither expected drive number, so a drive that was never stored shows up.
    uint8_t drive = 0xFF;
    EXPECT_EQ(LoadInt19BootSector(ctx(), sector, drive), c.boots) << c.name;
    if (!c.boots) continue;
    EXPECT_EQ(drive, c.drive) << c.name;
    // EBh FEh replaces the first two fill bytes of the MBR, so byte 2 is the first that tells C1h
    // from B2h.
    EXPECT_EQ(sector[c.mbr >= 2 ? 2 : 0], c.first_byte) << c.name;
  }
}

TEST_F(MachineBoot, Int19StartsTheBootSectorLikeAnAtBios) {
  std::vector<uint8_t> disk(kTwentyCylinders, 0);
  PutSector(disk, 0, Sector(0x90, true));
  AttachDisk(disk);
  m.Reset();
  core::CPU286& c = cpu();
  // Values opposite to the expected ones, so the zeroed registers and the flags below must come
  // from the hook.
  c.AX = c.BX = c.SI = 0x1234;
  c.DF = 1;
  c.IF = 0;
  ASSERT_TRUE(Int19Hook(c, ctx()));
  EXPECT_EQ(m.ReadMemory(0x7C00), 0x90);
  // 7DFFh is 7C00h + 511, the second signature byte, so the sector arrived up to its end.
  EXPECT_EQ(m.ReadMemory(0x7DFF), 0xAA);
  EXPECT_EQ(c.CS, 0);
  EXPECT_EQ(c.IP, 0x7C00);
  EXPECT_EQ(c.SS, 0);
  EXPECT_EQ(c.SP, 0x7C00);
  EXPECT_EQ(c.DX, 0x0080);
  EXPECT_EQ(c.AX | c.BX | c.CX | c.SI | c.DI | c.BP, 0);
  EXPECT_EQ(c.IF, 1);
  EXPECT_EQ(c.DF, 0);
  // 9Bh describes a present, ring 0, readable code segment that has been accessed.
  EXPECT_EQ(c.cs_cache_.access, 0x9B);
  EXPECT_EQ(c.ds_cache_.valid, 1);
  EXPECT_EQ(c.cs_base_, 0u);
  EXPECT_EQ(m.ReadMemory(0x475), 1);
  // The fixed-disk table of a 20-cylinder, 16-head, 63-sector disk, and an absent second disk.
  const uint8_t table[16] = {0x13, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x13, 0x00, 0x3F, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(m.ReadMemory(0x820 + k), table[k]) << k;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(m.ReadMemory(0x830 + k), 0) << k;
  // 104h is 4 * 41h, the INT 41h vector, whose offset 0820h leads to the first table. INT 46h at
  // 118h does the same for the second table at 0830h.
  EXPECT_EQ(m.ReadMemory(0x104), 0x20);
  EXPECT_EQ(m.ReadMemory(0x105), 0x08);
  EXPECT_EQ(m.ReadMemory(0x118), 0x30);
  EXPECT_EQ(m.ReadMemory(0x0900), 0x90) << "the mouse driver stub";
  EXPECT_EQ(m.ReadMemory(0x0901), 0xCF);
}

TEST_F(MachineBoot, TablesFollowDisksAttachedAfterReset) {
  m.Reset();
  EXPECT_EQ(m.ReadMemory(0x820), 0);
  std::vector<uint8_t> disk(kTwentyCylinders, 0);
  PutSector(disk, 0, Sector(0x90, true));
  AttachDisk(disk);
  EXPECT_EQ(m.ReadMemory(0x820), 0) << "not described until the next Reset or INT 19h";
  EXPECT_EQ(m.ReadMemory(0x475), 1) << "the disk count follows at once";
  ASSERT_TRUE(Int19Hook(cpu(), ctx()));
  EXPECT_EQ(m.ReadMemory(0x820), 0x13);
}

TEST_F(MachineBoot, ProtectedModeAndNothingToBoot) {
  m.Reset();
  // Bit 0 of the MSW is the protection enable bit. AX and CF start out different from the answer
  // expected.
  cpu().msw_ |= 1;
  cpu().AX = 0;
  cpu().CF = 1;
  EXPECT_TRUE(Int19Hook(cpu(), ctx()));
  EXPECT_EQ(cpu().AX, 0x4F53);
  EXPECT_EQ(cpu().CF, 0);
  cpu().msw_ &= ~1;
  // A marker: a refused boot must not have moved IP towards 7C00h.
  cpu().IP = 0x1234;
  EXPECT_FALSE(Int19Hook(cpu(), ctx())) << "no disk: the ROM's INT 19h runs";
  EXPECT_EQ(cpu().IP, 0x1234);
}

}  // namespace
}  // namespace pellorn::machine

// What the machine reports of itself after Reset: the CMOS configuration bytes and checksum for
// the attached drives and the RAM, the equipment byte that agrees with the BIOS data area, and
// a CMOS file that keeps everything else the guest stored.
#include <cstdlib>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

constexpr size_t kCylinder = 16 * 63 * 512;

uint16_t CmosChecksum(const CmosArray& cmos) {
  uint16_t sum = 0;
  for (int r = 0x10; r <= 0x2D; ++r) sum = static_cast<uint16_t>(sum + cmos[r]);
  return sum;
}

TEST(MachineConfiguration, CmosBytesAndChecksumFollowTheDrivesAndTheRam) {
  struct Case {
    const char* name;
    size_t floppy_bytes;  // 0: none
    int disks;
    uint64_t ram;
    // Registers 10h, 12h, 14h, 15h-18h, 19h, 1Ah, 2Eh, 2Fh, 30h, 31h.
    uint8_t expected[13];
  };
  const Case cases[] = {
      {"1.44M floppy, one disk, 16 MiB", 1474560, 1, 16u << 20,
       {0x40, 0xF0, 0x21, 0x80, 0x02, 0x00, 0x3C, 0x2F, 0x00, 0x02, 0x3E, 0x00, 0x3C}},
      {"360K floppy, two disks, 1 MiB", 368640, 2, 1u << 20,
       {0x10, 0xFF, 0x21, 0x80, 0x02, 0x00, 0x00, 0x2F, 0x2F, 0x02, 0x10, 0x00, 0x00}},
      {"no drives, 16 MiB", 0, 0, 16u << 20,
       {0x00, 0x00, 0x21, 0x80, 0x02, 0x00, 0x3C, 0x00, 0x00, 0x00, 0xDF, 0x00, 0x3C}},
      {"no drives, 1 MiB", 0, 0, 1u << 20,
       {0x00, 0x00, 0x21, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x00, 0x00}},
  };
  constexpr uint8_t kRegisters[] = {0x10, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x2E, 0x2F, 0x30, 0x31};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Machine m(c.ram, 0);
    if (c.floppy_bytes != 0) {
      testing::WriteFile(dir.File("a.img"), std::vector<uint8_t>(c.floppy_bytes));
      ASSERT_TRUE(m.AttachFloppyImage(dir.File("a.img"), false));
    }
    for (int d = 0; d < c.disks; ++d) {
      const std::string path = dir.File("disk" + std::to_string(d) + ".img");
      testing::WriteFile(path, std::vector<uint8_t>(2 * kCylinder));
      ASSERT_TRUE(d == 0 ? m.AttachHardDiskImage(path, false) : m.AttachSecondHardDiskImage(path, false));
    }
    m.Reset();
    const CmosArray& cmos = ImplOf(m)->cmos;
    for (size_t i = 0; i < sizeof kRegisters; ++i)
      EXPECT_EQ(cmos[kRegisters[i]], c.expected[i]) << "register " << std::hex << int{kRegisters[i]};
    EXPECT_EQ(cmos[0x14], m.ReadMemory(0x410)) << "the equipment byte is the data area's";
  }
}

// The configuration bytes are the machine's at every Reset; whatever else the guest stored,
// here or in an earlier run through the CMOS file, stays and counts in the checksum.
TEST(MachineConfiguration, EachResetRewritesOnlyTheConfigurationBytes) {
  ScratchDir dir;
  testing::WriteFile(dir.File("c.img"), std::vector<uint8_t>(2 * kCylinder));
  {
    Machine m(16u << 20, 0);
    m.Reset();
    CmosArray& cmos = ImplOf(m)->cmos;
    cmos[0x11] = 0x55;  // guest bytes inside the checksummed range...
    cmos[0x2D] = 0x01;
    cmos[0x40] = 0x99;  // ...and outside it
    cmos[0x12] = 0x0F;  // a drive type that is not the machine's
  }
  Machine m(16u << 20, 0);
  const CmosArray& cmos = ImplOf(m)->cmos;
  EXPECT_EQ(cmos[0x12], 0x0F) << "the file's bytes until the machine resets";
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  m.Reset();
  EXPECT_EQ(cmos[0x12], 0xF0);
  EXPECT_EQ(cmos[0x19], 0x2F);
  EXPECT_EQ(cmos[0x11], 0x55);
  EXPECT_EQ(cmos[0x2D], 0x01);
  EXPECT_EQ(cmos[0x40], 0x99);
  EXPECT_EQ(cmos[0x2E] << 8 | cmos[0x2F], CmosChecksum(cmos));
  EXPECT_EQ(CmosChecksum(cmos), 0xF0 + 0x21 + 0x80 + 0x02 + 0x3C + 0x2F + 0x55 + 0x01);

  ASSERT_TRUE(m.EjectHardDisk());
  m.Reset();
  EXPECT_EQ(cmos[0x12], 0x00) << "the ejected disk is gone at the next reset";
  EXPECT_EQ(cmos[0x19], 0x00);
  EXPECT_EQ(cmos[0x2E] << 8 | cmos[0x2F], CmosChecksum(cmos));
}

TEST(MachineConfiguration, EquipmentByteFollowsAConfiguredEquipmentWord) {
  ScratchDir dir;
  setenv("PELLORN_BDA_EQUIPMENT", "0x4463", 1);
  Machine m(16u << 20, 0);
  m.Reset();
  unsetenv("PELLORN_BDA_EQUIPMENT");
  EXPECT_EQ(m.ReadMemory(0x410), 0x63);
  EXPECT_EQ(m.ReadMemory(0x411), 0x44);
  EXPECT_EQ(ImplOf(m)->cmos[0x14], 0x63);
}

}  // namespace
}  // namespace pellorn::machine

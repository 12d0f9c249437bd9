// The disk service INT 13h: the function table by drive kind, addressing, transfers that reach
// the image files, read-only images, the hook's vector rule, the ROM hypercall port B2h, and
// transfers parked by the latency model.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

constexpr size_t kFloppyBytes = 1474560;
constexpr size_t kHardDiskBytes = 2 * 16 * 63 * 512;  // 2 cylinders

struct Result {
  uint8_t ah, al, cf;
};

class MachineInt13 : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir.File("a.img"), testing::PatternImage(kFloppyBytes));
    testing::WriteFile(dir.File("c.img"), testing::PatternImage(kHardDiskBytes));
    ASSERT_TRUE(m.AttachFloppyImage(dir.File("a.img"), false));
    ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
    m.Reset();
  }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  BiosIntContext& ctx() { return ImplOf(m)->bios_ctx; }

  // One call as the hook makes it, from an INT 13h at 1000:0100.
  Result Call(uint16_t ax, uint16_t cx, uint16_t dx, uint16_t es = 0, uint16_t bx = 0x1000) {
    core::CPU286& c = cpu();
    c.AX = ax;
    c.CX = cx;
    c.DX = dx;
    c.BX = bx;
    LoadRealModeSegment(c, c.ES, c.es_cache_, es, false);
    LoadRealModeSegment(c, c.CS, c.cs_cache_, 0x1000, true);
    c.IP = 0x0102;
    EXPECT_TRUE(Int13HandleDiskAt(c, ctx(), 2));
    return {static_cast<uint8_t>(c.AX >> 8), static_cast<uint8_t>(c.AX), c.CF};
  }

  // Sets up a guest INT 13h at 1000:0000 (followed by HLT) through the ROM's vector, for a
  // sector at C0 H0 S1 of drive 80h with the buffer at 2000:0000, interrupts off.
  void PrepareGuestCall(uint16_t ax) {
    m.WriteMemory(0x4C, std::vector<uint8_t>{0x00, 0x10, 0x00, 0xF0});  // INT 13h vector in the ROM
    m.WriteMemory(0x10000, std::vector<uint8_t>{0xCD, 0x13, 0xF4});
    m.SetRegister(0, 0x1000);
    m.SetRegister(1, 0);
    m.SetRegister(6, 0x8000);
    m.SetRegister(2, ax);
    m.SetRegister(4, 0x0001);
    m.SetRegister(5, 0x0080);
    m.SetRegister(3, 0x0000);
    m.SetRegister(11, 0x2000);
    cpu().IF = 0;
  }

  ScratchDir dir;
  Machine m{16 << 20, 0};
};

TEST_F(MachineInt13, FunctionTableByDrive) {
  struct Row {
    uint8_t ah;
    uint8_t floppy_ah, floppy_cf;   // DL 00h
    uint8_t disk_ah, disk_cf;       // DL 80h, present
    uint8_t absent_ah, absent_cf;   // DL 81h, absent
    uint8_t bad_floppy_ah;          // DL 02h
  };
  const Row rows[] = {
      {0x00, 0x00, 0, 0x00, 0, 0x00, 0, 0x00}, {0x02, 0x00, 0, 0x00, 0, 0x80, 1, 0x80},
      {0x03, 0x00, 0, 0x00, 0, 0x80, 1, 0x80}, {0x04, 0x00, 0, 0x00, 0, 0x80, 1, 0x80},
      {0x05, 0x00, 0, 0x00, 0, 0x80, 1, 0x80}, {0x08, 0x00, 0, 0x00, 0, 0x80, 1, 0x80},
      {0x09, 0x01, 1, 0x00, 0, 0x80, 1, 0x01}, {0x0A, 0x01, 1, 0x00, 0, 0x80, 1, 0x01},
      {0x0B, 0x01, 1, 0x00, 0, 0x80, 1, 0x01}, {0x0C, 0x01, 1, 0x00, 0, 0x80, 1, 0x01},
      {0x0D, 0x01, 1, 0x00, 0, 0x80, 1, 0x01}, {0x10, 0x01, 1, 0x00, 0, 0xAA, 1, 0x01},
      {0x11, 0x01, 1, 0x00, 0, 0x80, 1, 0x01}, {0x15, 0x01, 0, 0x03, 0, 0x00, 0, 0x80},
      {0x16, 0x00, 0, 0x00, 0, 0x80, 1, 0x80}, {0x17, 0x00, 0, 0x00, 0, 0x80, 1, 0x80},
      {0x18, 0x00, 0, 0x00, 0, 0x80, 1, 0x80}, {0x06, 0x01, 1, 0x01, 1, 0x01, 1, 0x01},
      {0x19, 0x01, 1, 0x01, 1, 0x01, 1, 0x01}, {0xFF, 0x01, 1, 0x01, 1, 0x01, 1, 0x01},
  };
  for (const Row& r : rows) {
    const uint16_t ax = static_cast<uint16_t>(r.ah << 8 | 0x01);  // one sector where it matters
    Result f = Call(ax, 0x0001, 0x0000);
    EXPECT_EQ(f.ah, r.floppy_ah) << "floppy AH=" << std::hex << int(r.ah);
    EXPECT_EQ(f.cf, r.floppy_cf) << "floppy AH=" << std::hex << int(r.ah);
    EXPECT_EQ(ctx().int13_last_cf, f.cf);
    Result d = Call(ax, 0x0001, 0x0080);
    EXPECT_EQ(d.ah, r.disk_ah) << "disk AH=" << std::hex << int(r.ah);
    EXPECT_EQ(d.cf, r.disk_cf) << "disk AH=" << std::hex << int(r.ah);
    Result a = Call(ax, 0x0001, 0x0081);
    EXPECT_EQ(a.ah, r.absent_ah) << "absent AH=" << std::hex << int(r.ah);
    EXPECT_EQ(a.cf, r.absent_cf) << "absent AH=" << std::hex << int(r.ah);
    EXPECT_EQ(Call(ax, 0x0001, 0x0002).ah, r.bad_floppy_ah) << "DL=02h AH=" << std::hex << int(r.ah);
  }
  EXPECT_EQ(ctx().int13_call_count, std::size(rows) * 4u);
}

TEST_F(MachineInt13, StatusOfTheLastCallAndTheCallRecord) {
  EXPECT_EQ(Call(0x0200, 0x0001, 0x0080).ah, 0x01) << "AL = 0 reads nothing";
  const Result last = Call(0x01AB, 0, 0x0080);
  EXPECT_EQ(last.ah, 0x01);
  EXPECT_EQ(last.al, 0xAB) << "AL unchanged";
  EXPECT_EQ(last.cf, 1);
  EXPECT_EQ(ctx().int13_last_ah, 0x01);
  EXPECT_EQ(ctx().int13_last_al, 0xAB);
  EXPECT_EQ(ctx().int13_last_status, 0x01);
  EXPECT_EQ(Call(0x1500, 0, 0x0081).ah, 0x00);
  EXPECT_EQ(ctx().int13_last_status, 0x01) << "AH=15h answers leave the recorded status";
}

TEST_F(MachineInt13, ParametersAndDriveTypes) {
  core::CPU286& c = cpu();
  c.DI = 0x1234;
  ASSERT_EQ(Call(0x0800, 0, 0x0000).ah, 0);
  EXPECT_EQ(c.CX, 0x4F12);
  EXPECT_EQ(c.DX, 0x0101);
  EXPECT_EQ(c.BX & 0xFF, 0x04);
  EXPECT_EQ(c.ES, 0);
  EXPECT_EQ(c.DI, 0x0800);
  testing::WriteFile(dir.File("d.img"), testing::PatternImage(kHardDiskBytes));
  ASSERT_TRUE(m.AttachSecondHardDiskImage(dir.File("d.img"), true));
  ASSERT_EQ(Call(0x0800, 0, 0x0080).ah, 0);
  EXPECT_EQ(c.CX, 0x013F);
  EXPECT_EQ(c.DX, 0x0F02) << "heads - 1, two hard disks";
  ASSERT_EQ(Call(0x1500, 0, 0x0080).ah, 0x03);
  EXPECT_EQ(c.CX, 0);
  EXPECT_EQ(c.DX, 2016);
}

// INT 13h AH=08h, the host's disk information and the fixed-disk table at 0000:0820 report the
// same whole cylinders; the sectors past the last one answer CHS with status 04h and stay
// readable by LBA through the host.
TEST_F(MachineInt13, GeometryReportsWholeCylindersEverywhere) {
  struct Case {
    uint64_t bytes;
    uint32_t cylinders;
  };
  const Case cases[] = {
      {uint64_t{32} << 20, 65},         // 32 MiB: 16 sectors past cylinder 64
      {uint64_t{64} * 16 * 63 * 512, 64},  // exactly 64 cylinders
      {uint64_t{1024} * 16 * 63 * 512, 1024},  // 504 MiB: the most CHS reaches
      {uint64_t{1} << 30, 1024},        // 1 GiB (sparse, read as the guest asks): the rest by LBA only
  };
  core::CPU286& c = cpu();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    const std::string path = dir.File("big.img");
    std::filesystem::remove(path);
    testing::WriteFile(path, {});
    std::filesystem::resize_file(path, k.bytes);
    ASSERT_TRUE(m.AttachHardDiskImage(path, false));
    m.Reset();
    ASSERT_EQ(Call(0x0800, 0, 0x0080).ah, 0);
    const uint32_t last = k.cylinders - 1;
    EXPECT_EQ(c.CX, (last & 0xFF) << 8 | (last >> 2 & 0xC0) | 63);
    EXPECT_EQ(c.DX >> 8, 15);
    Machine::HardDiskInfo info;
    ASSERT_TRUE(m.GetHardDiskInfo(0, info));
    EXPECT_EQ(info.cylinders, k.cylinders);
    EXPECT_EQ(info.heads, 16u);
    EXPECT_EQ(info.sectors_per_track, 63u);
    EXPECT_EQ(info.sector_count, k.bytes / 512) << "the whole image is still there";
    EXPECT_EQ(m.ReadMemory(0x820) | m.ReadMemory(0x821) << 8, last);

    const auto chs = [](uint32_t cylinder) { return static_cast<uint16_t>((cylinder & 0xFF) << 8 | (cylinder >> 2 & 0xC0) | 1); };
    EXPECT_EQ(Call(0x0201, chs(last), 0x0F80, 0x2000, 0).ah, 0) << "the last whole cylinder";
    if (k.cylinders < 1024) {
      EXPECT_EQ(Call(0x0201, chs(k.cylinders), 0x0080, 0x2000, 0).ah, 0x04) << "beyond it";
    }
    std::vector<uint8_t> tail;
    EXPECT_TRUE(m.ReadHardDiskBytes(0, k.bytes - 512, 512, tail));
  }
}

TEST_F(MachineInt13, ReadsCopySectorsToTheBuffer) {
  const std::vector<uint8_t> pattern = testing::PatternImage(kHardDiskBytes);
  // Cylinder 1, head 2, sector 3: LBA (1 * 16 + 2) * 63 + 2.
  ASSERT_EQ(Call(0x0202, 0x0103, 0x0280, 0x2000, 0x0010).ah, 0);
  const uint64_t lba = (16 + 2) * 63 + 2;
  for (uint32_t i = 0; i < 1024; i += 97) EXPECT_EQ(m.ReadMemory(0x20010 + i), pattern[lba * 512 + i]);
  EXPECT_EQ(Call(0x0201, 0x0041, 0x0080).ah, 0x04) << "CL bit 6: cylinder 100h lies outside";
  EXPECT_EQ(Call(0x0201, 0x0000, 0x0080).ah, 0x04) << "sector 0";
  // Read long: 512 data bytes then 4 zero ECC bytes per sector.
  m.WriteMemory(0x30000, std::vector<uint8_t>(1100, 0xEE));
  ASSERT_EQ(Call(0x0A02, 0x0001, 0x0080, 0x3000, 0).ah, 0);
  EXPECT_EQ(m.ReadMemory(0x30000 + 511), pattern[511]);
  EXPECT_EQ(m.ReadMemory(0x30000 + 512), 0);
  EXPECT_EQ(m.ReadMemory(0x30000 + 516), pattern[512]);
  EXPECT_EQ(m.ReadMemory(0x30000 + 1031), 0);
  EXPECT_EQ(m.ReadMemory(0x30000 + 1032), 0xEE);
}

TEST_F(MachineInt13, FloppyDmaBoundaryAndMediaChange) {
  EXPECT_EQ(Call(0x0212, 0x0001, 0x0000, 0x0000, 0xF000).ah, 0x09);
  EXPECT_EQ(Call(0x0212, 0x0001, 0x0000, 0x1000, 0x0000).ah, 0x00);
  EXPECT_EQ(Call(0x0201, 0x0001, 0x0001).ah, 0x00) << "DL 01h is the same drive";
  testing::WriteFile(dir.File("b.img"), std::vector<uint8_t>(737280, 0x11));
  ASSERT_TRUE(m.AttachFloppyImage(dir.File("b.img"), false));
  EXPECT_EQ(Call(0x1600, 0, 0).ah, 0x06);
  EXPECT_EQ(Call(0x1600, 0, 0).ah, 0x00) << "reported once";
  ASSERT_TRUE(m.AttachFloppyImage(dir.File("a.img"), false));
  EXPECT_EQ(Call(0x0201, 0x0001, 0x0000).ah, 0x00);
  EXPECT_EQ(Call(0x1600, 0, 0).ah, 0x00) << "a successful read also clears the change";
}

TEST_F(MachineInt13, WritesReachTheImageFiles) {
  m.WriteMemory(0x5000, std::vector<uint8_t>(1024, 0x3C));
  ASSERT_EQ(Call(0x0302, 0x0005, 0x0180, 0x0500, 0x0000).ah, 0);  // head 1, sector 5
  const std::vector<uint8_t> disk = testing::ReadFile(dir.File("c.img"));
  const uint64_t lba = 63 + 4;
  EXPECT_EQ(disk[lba * 512], 0x3C) << "on the hard disk the file changes before the call returns";
  EXPECT_EQ(disk[lba * 512 + 1023], 0x3C);
  EXPECT_EQ(disk[lba * 512 + 1024], testing::PatternImage(kHardDiskBytes)[lba * 512 + 1024]);
  ASSERT_EQ(Call(0x0301, 0x0002, 0x0000, 0x0500, 0x0000).ah, 0);
  ASSERT_TRUE(m.EjectFloppy());  // the floppy goes back to its file when it leaves the drive
  EXPECT_EQ(testing::ReadFile(dir.File("a.img"))[512], 0x3C);
}

TEST_F(MachineInt13, ReadOnlyImagesRefuseWritesWithStatus03) {
  ASSERT_TRUE(m.AttachFloppyImage(dir.File("a.img"), true));
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), true));
  const std::vector<uint8_t> before_disk = testing::ReadFile(dir.File("c.img"));
  EXPECT_EQ(Call(0x0301, 0x0001, 0x0000).ah, 0x03);
  EXPECT_EQ(Call(0x0301, 0x0001, 0x0080).ah, 0x03);
  EXPECT_EQ(Call(0x0B01, 0x0001, 0x0080).ah, 0x03);
  EXPECT_EQ(Call(0x0501, 0x0000, 0x0080).ah, 0x03);
  EXPECT_EQ(testing::ReadFile(dir.File("c.img")), before_disk);
}

TEST_F(MachineInt13, HookServesOnlyWhileTheVectorPointsIntoTheRom) {
  // INT 13h; HLT at 1000:0000, with the vector at F000:E3FE (the ROM) or 0070:0000 (a driver).
  const std::vector<uint8_t> code = {0xCD, 0x13, 0xF4};
  m.WriteMemory(0x10000, code);
  m.WriteMemory(0x0700, std::vector<uint8_t>{0xB4, 0x77, 0xCF});  // driver: mov ah, 77h; iret
  for (uint16_t segment : {0xF000, 0x0070}) {
    m.WriteMemory(0x4C, std::vector<uint8_t>{static_cast<uint8_t>(segment == 0xF000 ? 0xFE : 0x00),
                                             static_cast<uint8_t>(segment == 0xF000 ? 0xE3 : 0x00),
                                             static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8)});
    m.SetRegister(0, 0x1000);
    m.SetRegister(1, 0);
    m.SetRegister(6, 0x8000);
    m.SetRegister(2, 0x0000);  // AH=00h reset
    m.SetRegister(5, 0x0080);
    cpu().IF = 0;
    cpu().halted_ = 0;
    for (int i = 0; i < 100 && !m.GetHalted(); ++i) m.RunTicks(1);
    EXPECT_EQ(m.GetRegister(2) >> 8, segment == 0xF000 ? 0x00 : 0x77) << std::hex << segment;
  }
}

TEST_F(MachineInt13, RomHypercallPutsTheCarryIntoTheReturnFrame) {
  // ROM stub at F000:1000: OUT B2h, AL; IRET. A driver at 0070:0000 chains to it like an INT.
  m.WriteMemory(0xF1000, std::vector<uint8_t>{0xE6, 0xB2, 0xCF});
  m.WriteMemory(0x0700, std::vector<uint8_t>{0x9C, 0x9A, 0x00, 0x10, 0x00, 0xF0, 0xF4});  // pushf; call far; hlt
  m.WriteMemory(0x07B8, std::vector<uint8_t>{1, 2, 3, 4});
  for (uint16_t ax : {0x0000, 0x0201}) {
    m.SetRegister(0, 0x0070);
    m.SetRegister(1, 0);
    m.SetRegister(6, 0x8000);
    m.SetRegister(2, ax);
    m.SetRegister(5, 0x0081);  // absent: AH=02h fails with 80h
    cpu().CF = ax == 0 ? 1 : 0;
    cpu().IF = 0;
    cpu().halted_ = 0;
    for (int i = 0; i < 100 && !m.GetHalted(); ++i) m.RunTicks(1);
    EXPECT_EQ(m.GetCF(), ax == 0 ? 0 : 1) << std::hex << ax;
    EXPECT_EQ(m.GetRegister(2) >> 8, ax == 0 ? 0x00 : 0x80);
  }
  EXPECT_EQ(m.ReadMemory(0x07B4), 0x00) << "the OUT's IP (1000h) and CS (F000h) for a 0070h frame";
  EXPECT_EQ(m.ReadMemory(0x07B5), 0x10);
  EXPECT_EQ(m.ReadMemory(0x07B7), 0xF0);
  EXPECT_EQ(m.ReadMemory(0x07B8), 1);
  // The same OUT from outside the ROM segment does nothing.
  const uint64_t calls = ctx().int13_call_count;
  m.WriteMemory(0x10000, std::vector<uint8_t>{0xE6, 0xB2, 0xF4});
  m.SetRegister(0, 0x1000);
  m.SetRegister(1, 0);
  cpu().halted_ = 0;
  for (int i = 0; i < 10 && !m.GetHalted(); ++i) m.RunTicks(1);
  EXPECT_EQ(ctx().int13_call_count, calls);
}

// With the latency model on, a hard-disk transfer is not reported done before its data is in
// place: the INT 13h instruction holds the caller until the count-down ends.
TEST_F(MachineInt13, ParkedTransfersHoldTheCallerUntilTheDataIsThere) {
  m.ConfigureHardDiskPerformance(2.0, 1000.0, 80.0, 0.0);
  m.WriteMemory(0x20000, std::vector<uint8_t>(512, 0xEE));
  PrepareGuestCall(0x0201);
  m.RunTicks(3);
  EXPECT_EQ(m.GetRegister(1), 0) << "held at the INT";
  EXPECT_EQ(m.ReadMemory(0x20000), 0xEE) << "no data yet";
  EXPECT_EQ(m.ReadMemory(0x48E), 1);
  EXPECT_TRUE(m.IsHddIoBusy());
  for (int i = 0; i < 200000 && !m.GetHalted(); ++i) m.RunTicks(100);
  ASSERT_TRUE(m.GetHalted());
  EXPECT_EQ(m.GetRegister(2) >> 8, 0);
  EXPECT_EQ(m.GetCF(), 0);
  EXPECT_EQ(m.ReadMemory(0x20000), testing::PatternImage(kHardDiskBytes)[0]);
  EXPECT_EQ(m.GetSlavePicIRR() & 0x40, 0x40) << "IRQ 14";
  EXPECT_EQ(ctx().int13_call_count, 1u) << "the held re-executions are one call";
  EXPECT_NEAR(m.GetLastHddTimingInfo().total_ms, 2.5, 1e-9);
}

TEST_F(MachineInt13, AParkedWriteThatFailsReportsAnError) {
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), true));
  m.ConfigureHardDiskPerformance(1.0, 500.0, 0, 0);
  PrepareGuestCall(0x0301);
  for (int i = 0; i < 200000 && !m.GetHalted(); ++i) m.RunTicks(100);
  EXPECT_EQ(m.GetRegister(2) >> 8, 0x03);
  EXPECT_EQ(m.GetCF(), 1);
}

TEST_F(MachineInt13, AParkedWriteLandsInItsOwnImageWhenTheHostSwapsDisks) {
  testing::WriteFile(dir.File("d.img"), std::vector<uint8_t>(kHardDiskBytes, 0x00));
  m.ConfigureHardDiskPerformance(2.0, 1000.0, 80.0, 0.0);
  m.WriteMemory(0x20000, std::vector<uint8_t>(512, 0xEE));
  PrepareGuestCall(0x0301);  // write one sector from 2000:0000 to C0 H0 S1
  m.RunTicks(3);
  ASSERT_TRUE(m.IsHddIoBusy()) << "the write is parked";
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("d.img"), false));
  EXPECT_EQ(testing::ReadFile(dir.File("c.img"))[0], 0xEE) << "the old image got the write";
  EXPECT_EQ(testing::ReadFile(dir.File("d.img"))[0], 0x00) << "the new one did not";
  for (int i = 0; i < 1000 && !m.GetHalted(); ++i) m.RunTicks(100);
  ASSERT_TRUE(m.GetHalted());
  EXPECT_EQ(m.GetRegister(2) >> 8, 0) << "the held caller gets the transfer's own status";
  EXPECT_EQ(m.GetCF(), 0);
}

TEST_F(MachineInt13, OverheadWithoutRateCompletesInsideTheCall) {
  m.ConfigureHardDiskPerformance(2.0, 0.0, 0, 0);
  ASSERT_EQ(Call(0x0201, 0x0001, 0x0080, 0x3000, 0).ah, 0);
  EXPECT_EQ(m.ReadMemory(0x30000), testing::PatternImage(kHardDiskBytes)[0]);
  EXPECT_FALSE(m.IsHddIoBusy());
}

}  // namespace
}  // namespace pellorn::machine

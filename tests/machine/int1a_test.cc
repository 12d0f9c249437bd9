// The host-side time service: tick count in the BIOS data area, clock and date in CMOS RAM.
#include <gtest/gtest.h>

#include <array>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "machine/machine_int1a.h"

namespace pellorn::machine {
namespace {

using core::PhysicalMemory;

// Runs ServeInt1a directly on a processor, memory and a CMOS array, with no guest code involved.
// Call loads AX, CX and DX, runs the service and checks that it reports the call as served; the
// tests then compare registers with the raw bytes in memory or CMOS. Both stores last for one
// test, so a later Call reads what an earlier one set.
class Int1aTest : public ::testing::Test {
 protected:
  PhysicalMemory memory{0x100000};
  core::Bus bus{memory};
  core::CPU286 cpu{&bus};
  std::array<uint8_t, 128> cmos{};

  void Call(uint16_t ax, uint16_t cx = 0, uint16_t dx = 0) {
    cpu.AX = ax;
    cpu.CX = cx;
    cpu.DX = dx;
    // Carry starts set, so finding it 0 afterwards proves the service cleared it.
    cpu.CF = 1;
    ASSERT_TRUE(ServeInt1a(cpu, memory, cmos.data()));
    ASSERT_EQ(0, cpu.CF);
  }
};

TEST_F(Int1aTest, TickCountAndMidnightFlag) {
  // CX is the high word and DX the low: 00123456h lies low byte first from 046Ch.
  Call(0x0100, 0x0012, 0x3456);
  EXPECT_EQ(0x56, memory.ReadRaw8(0x046C));
  EXPECT_EQ(0x34, memory.ReadRaw8(0x046D));
  EXPECT_EQ(0x12, memory.ReadRaw8(0x046E));
  EXPECT_EQ(0x00, memory.ReadRaw8(0x046F));

  memory.WriteRaw8(0x0470, 0x01);
  Call(0x0000);
  EXPECT_EQ(0x0012, cpu.CX);
  EXPECT_EQ(0x3456, cpu.DX);
  EXPECT_EQ(0x0001, cpu.AX);  // AH = 0, AL = the flag
  Call(0x0000);
  EXPECT_EQ(0x0000, cpu.AX);  // the read cleared it

  Call(0x0100, 0, 0);  // setting the count leaves the flag alone
  memory.WriteRaw8(0x0470, 0x01);
  Call(0x0100, 1, 2);
  EXPECT_EQ(0x01, memory.ReadRaw8(0x0470));
}

TEST_F(Int1aTest, ClockAndDatePassUnchangedThroughCmos) {
  Call(0x0300, 0x1234, 0x5699);
  EXPECT_EQ(0x12, cmos[0x04]);
  EXPECT_EQ(0x34, cmos[0x02]);
  EXPECT_EQ(0x56, cmos[0x00]);
  // CX and DX go in as 0, so the values checked next must come from CMOS.
  Call(0x0200);
  EXPECT_EQ(0x1234, cpu.CX);
  EXPECT_EQ(0x5600, cpu.DX);  // DL = 0
  EXPECT_EQ(0x0200, cpu.AX);

  Call(0x0500, 0x2024, 0x1231);
  EXPECT_EQ(0x20, cmos[0x32]);
  EXPECT_EQ(0x24, cmos[0x09]);
  EXPECT_EQ(0x12, cmos[0x08]);
  EXPECT_EQ(0x31, cmos[0x07]);
  cmos[0x09] = 0xAB;  // not BCD: passed on as stored
  Call(0x0400);
  EXPECT_EQ(0x20AB, cpu.CX);
  EXPECT_EQ(0x1231, cpu.DX);
}

TEST_F(Int1aTest, OtherFunctionsSucceedWithoutEffect) {
  const auto before = cmos;
  Call(0x0600, 0x1111, 0x2222);
  Call(0xFF00, 0x1111, 0x2222);
  EXPECT_EQ(before, cmos);
  EXPECT_EQ(0xFF00, cpu.AX);
  EXPECT_EQ(0x1111, cpu.CX);
}

TEST(Int1aSmallMemoryTest, MissingDataAreaReadsFF) {
  // 400h bytes of memory end below 046Ch, so count and flag both read as FFh bytes while AH still
  // becomes 0.
  PhysicalMemory memory(0x400);
  core::Bus bus(memory);
  core::CPU286 cpu(&bus);
  std::array<uint8_t, 128> cmos{};
  cpu.AX = 0x0000;
  ASSERT_TRUE(ServeInt1a(cpu, memory, cmos.data()));
  EXPECT_EQ(0xFFFF, cpu.CX);
  EXPECT_EQ(0xFFFF, cpu.DX);
  EXPECT_EQ(0x00FF, cpu.AX);
}

}  // namespace
}  // namespace pellorn::machine

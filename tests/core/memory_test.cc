// Installed size, the not-installed rule and the extended-memory pattern of PhysicalMemory.
#include "core/memory.h"

#include <gtest/gtest.h>

namespace pellorn::core {
namespace {

TEST(PhysicalMemory, SizeIsClampedTo16MiBAndZeroInstallsNothing) {
  struct Case {
    uint64_t requested, installed;
  };
  // 0x1000000 is exactly 16 MiB and must pass unchanged. UINT64_MAX catches a size cut to 32 bits
  // before it is clamped.
  for (const Case c : {Case{0, 0}, Case{0x100000, 0x100000}, Case{0x1000000, 0x1000000}, Case{0x2000000, 0x1000000},
                       Case{UINT64_MAX, 0x1000000}}) {
    PhysicalMemory m(c.requested);
    EXPECT_EQ(m.size_, c.installed) << c.requested;
  }
  PhysicalMemory none(0);
  EXPECT_EQ(none.ReadRaw8(0), 0xFF);
  none.WriteRaw8(0, 0x12);
  EXPECT_EQ(none.ReadRaw8(0), 0xFF);
}

TEST(PhysicalMemory, BytesBeyondTheInstalledSizeReadFFAndIgnoreWrites) {
  PhysicalMemory m(0x1000);
  m.WriteRaw8(0x0FFF, 0x5A);
  m.WriteRaw8(0x1000, 0x5A);
  EXPECT_EQ(m.ReadRaw8(0x0FFF), 0x5A);
  EXPECT_EQ(m.ReadRaw8(0x1000), 0xFF);
  // Reading FF through m would not prove that the write was dropped, so the shared store is
  // inspected directly.
  EXPECT_EQ(PhysicalMemory::data_[0x1000], 0x00);  // the store itself is untouched
}

TEST(PhysicalMemory, ExtendedMemoryStartsWithThePatternUpToItsEnd) {
  {
    PhysicalMemory m(0x200000);
    // Each byte is bits 1 to 8 of its address XOR A5h, so values come in pairs: offsets 2 and 3
    // give 01h ^ A5h = A4h.
    const uint8_t head[] = {0xA5, 0xA5, 0xA4, 0xA4, 0xA7, 0xA7, 0xA6, 0xA6};
    for (unsigned i = 0; i < sizeof(head); ++i) EXPECT_EQ(m.ReadRaw8(0x100000 + i), head[i]) << i;
    EXPECT_EQ(m.ReadRaw8(0x1000FF), 0xDA);
    // The pattern covers 256 bytes; continued, it would give 80h ^ A5h = 25h here.
    EXPECT_EQ(m.ReadRaw8(0x100100), 0x00);
    EXPECT_EQ(m.ReadRaw8(0x0FFFFF), 0x00);
  }
  {
    // A marker just past the installed end shows whether construction writes too far, by zeroing
    // or by pattern, which would leave E5h here.
    PhysicalMemory::data_[0x100080] = 0x77;
    PhysicalMemory m(0x100080);  // the pattern stops at the installed end
    EXPECT_EQ(m.ReadRaw8(0x10007F), ((0x10007F >> 1) & 0xFF) ^ 0xA5);
    EXPECT_EQ(PhysicalMemory::data_[0x100080], 0x77);
    EXPECT_EQ(m.ReadRaw8(0x100080), 0xFF);
  }
  {
    PhysicalMemory::data_[0x100000] = 0x77;
    PhysicalMemory m(0x100000);  // exactly 1 MiB: nothing above it is written
    EXPECT_EQ(PhysicalMemory::data_[0x100000], 0x77);
  }
}

// Both objects use the same static store, so constructing the second also wipes what the first,
// still alive, had written.
TEST(PhysicalMemory, ASecondMemoryStartsFromZeroedRam) {
  PhysicalMemory first(0x10000);
  uint8_t* const store = PhysicalMemory::data_;
  first.WriteRaw8(0x1234, 0x77);
  PhysicalMemory second(0x10000);
  EXPECT_EQ(second.ReadRaw8(0x1234), 0x00);
  EXPECT_EQ(PhysicalMemory::data_, store);  // one process-wide store, never reallocated
}

}  // namespace
}  // namespace pellorn::core

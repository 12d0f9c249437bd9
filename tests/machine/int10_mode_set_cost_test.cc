// A guest that sets video modes in a loop must not slow the machine down: each mode set clears
// its display memory in bulk. Measured in process CPU time, so a loaded host does not matter.
#include <time.h>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Int10ModeSetCost, TwoHundredPlanarModeSetsTakeMilliseconds) {
  testing::ScratchDir dir;
  Machine m(1 << 20, 256 * 1024, "");
  m.Reset();
  // CX = 200: AX = 0012h, INT 10h, LOOP; HLT.
  const std::vector<uint8_t> loop = {0xB9, 0xC8, 0x00, 0xB8, 0x12, 0x00, 0xCD, 0x10, 0xE2, 0xF9, 0xF4};
  const double start = CpuSeconds();
  testing::RunSnippet(m, 0x7000, loop, 2000);
  const double spent = CpuSeconds() - start;
  ASSERT_NE(m.GetHalted(), 0);
  EXPECT_EQ(m.GetBdaVideoMode(), 0x12);
  EXPECT_EQ(ImplOf(m)->int10_trace.num_calls, 200u);
  // Byte by byte through the plane logic these took about a millisecond each.
  EXPECT_LT(spent, 0.05) << spent << " s of CPU time";
}

}  // namespace
}  // namespace pellorn::machine

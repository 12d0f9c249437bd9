// The hard-disk latency model's arithmetic and the readiness of hard disk 0 (spin-up, seek
// test, settling) as INT 13h and the ROM's readiness hypercall B3h see it.
#include <cmath>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Each total is seek plus overhead plus transfer time. At this rate one sector takes 0.5 ms, so
// the first request costs 2.0 + 0.5 = 2.5 ms with no seek.
TEST(MachineHddController, WorkedExample) {
  HddController h;
  h.full_stroke_seek_ms = 80.0;
  h.seek_jitter_percent = 10.0;
  h.Configure(2.0, 1000.0, 80.0, 10.0);
  h.Reset();
  h.Submit(0, 1, 20160);
  EXPECT_DOUBLE_EQ(h.last_total_ms, 2.5);
  EXPECT_EQ(h.remaining_ns, 2'500'000u);
  EXPECT_EQ(h.reported_request, 1u);
  h.Submit(1, 1, 20160);
  EXPECT_DOUBLE_EQ(h.last_seek_ms, 1.5) << "sequential";
  EXPECT_EQ(h.last_seek_distance, 0u);
  EXPECT_DOUBLE_EQ(h.last_total_ms, 4.0);
  // The long seek adds jitter, so its time depends on the generator state checked below. Eight
  // sectors take 4 ms, giving 39.5641 + 2 + 4 = 45.5641 ms.
  h.Submit(10080, 8, 20160);
  EXPECT_EQ(h.last_seek_distance, 2047u);
  EXPECT_EQ(h.lcg_state, 0x722D9803u);
  EXPECT_NEAR(h.last_seek_ms, 39.5641, 1e-4);
  EXPECT_EQ(h.remaining_ns, 45'564'140u);
  EXPECT_TRUE(h.busy);
  h.TickGuestTimeNs(0);
  EXPECT_EQ(h.remaining_ns, 45'564'140u);
  // The largest possible step must end the request, not wrap the remaining time around.
  h.TickGuestTimeNs(UINT64_MAX);
  EXPECT_TRUE(h.completed);
  EXPECT_FALSE(h.busy);
  EXPECT_EQ(h.requests_in_flight, 0u);
  // NaN, negative and infinite settings each become 0, while the valid jitter is kept. With a zero
  // rate, Submit leaves the model idle.
  h.Configure(std::nan(""), -1, INFINITY, 5);
  EXPECT_EQ(h.overhead_ms, 0);
  EXPECT_EQ(h.transfer_kbps, 0);
  EXPECT_EQ(h.full_stroke_seek_ms, 0);
  EXPECT_EQ(h.seek_jitter_percent, 5);
  h.Submit(5, 1, 20160);
  EXPECT_FALSE(h.busy) << "no rate: the model is off";
  EXPECT_FALSE(h.timing_valid);
}

int64_t g_now = 0;
// Waiting loops end without real delay, because polling itself moves time on. The count carries
// over between tests, so they rely on differences only.
int64_t FakeNow() { return g_now += 1'000'000; }  // every look at the clock takes a millisecond

class MachineHddReadiness : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMonotonicNsSourceForTesting(FakeNow);
    testing::WriteFile(dir.File("c.img"), std::vector<uint8_t>(1008 * 512, 0));
    ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
    m.Reset();
  }
  void TearDown() override { SetMonotonicNsSourceForTesting(nullptr); }
  // Asks for cylinder 0, head 0, sector 1 of drive 80h and returns the status from AH. The
  // caller's AX holds the function in AH and the sector count in AL.
  uint8_t Int13(uint16_t ax) {
    core::CPU286& c = ImplOf(m)->cpu;
    c.AX = ax;
    c.CX = 0x0001;
    c.DX = 0x0080;
    Int13HandleDisk(c, ImplOf(m)->bios_ctx);
    return static_cast<uint8_t>(c.AX >> 8);
  }
  // Declared before the machine so that it is destroyed after it, and the image's directory
  // outlives the machine.
  ScratchDir dir;
  Machine m{1 << 20, 0};
};

TEST_F(MachineHddReadiness, SpinUpSeekTestAndSettling) {
  EXPECT_TRUE(m.PollHardDiskReady()) << "no delay configured: ready at once";
  EXPECT_EQ(m.ReadMemory(0x48F), 1);
  m.ConfigureHardDiskSpinupDelay(true, 2.0);
  EXPECT_EQ(m.ReadMemory(0x48F), 0);
  EXPECT_FALSE(m.IsHardDiskReady());
  EXPECT_GT(m.GetHardDiskSpinupRemainingSeconds(), 1.9);
  EXPECT_EQ(Int13(0x1000), 0xAA) << "test ready: not yet";
  m.ConfigureHardDiskSeekTestDelay(true, 3.0);
  // Moving the clock changes no state by itself; each phase ends only at a poll, so every step
  // here is followed by one.
  g_now += 2'000'000'000;
  EXPECT_FALSE(m.PollHardDiskReady()) << "the seek test starts at the first poll after the spin-up";
  EXPECT_TRUE(m.IsHardDiskSeekTestPending());
  g_now += 3'000'000'000;
  EXPECT_FALSE(m.PollHardDiskReady()) << "settling";
  g_now += 1'000'000'000;
  EXPECT_TRUE(m.PollHardDiskReady());
  EXPECT_EQ(m.ReadMemory(0x48F), 1);
  EXPECT_EQ(Int13(0x1000), 0x00);
  m.NotifyHardDiskPowerOff();
  EXPECT_EQ(m.ReadMemory(0x48F), 0);
  EXPECT_TRUE(m.PollHardDiskReady()) << "no spin-up is active after a power-off notice";
}

TEST_F(MachineHddReadiness, DataRequestsWaitForTheDrive) {
  m.ConfigureHardDiskSpinupDelay(true, 1.5);  // 1,500 looks at the fake clock
  EXPECT_EQ(Int13(0x0201), 0x00) << "the read waited for the spin-up, within 10 s";
  m.Reset();  // a new spin-up
  // Longer than the 10 s limit, so the request ends with the same AAh status that the readiness
  // test gives.
  m.ConfigureHardDiskSpinupDelay(true, 20.0);
  EXPECT_EQ(Int13(0x0201), 0xAA) << "gave up after 10 s";
}

TEST_F(MachineHddReadiness, RomReadinessHypercall) {
  m.ConfigureHardDiskSpinupDelay(true, 2.0);
  m.WriteMemory(0xF2000, std::vector<uint8_t>{0xE6, 0xB3, 0xF4});  // OUT B3h, AL; HLT in the ROM
  g_now += 3'000'000'000;
  // The spin-up time has passed, but reading the byte does not poll, so it still shows not ready.
  EXPECT_EQ(m.ReadMemory(0x48F), 0);
  // Registers 0 and 1 are CS and IP: F000:2000 is the address F2000h written above.
  m.SetRegister(0, 0xF000);
  m.SetRegister(1, 0x2000);
  ImplOf(m)->cpu.IF = 0;
  m.RunTicks(2);
  EXPECT_EQ(m.ReadMemory(0x48F), 1) << "the OUT advanced the readiness state";
}

}  // namespace
}  // namespace pellorn::machine

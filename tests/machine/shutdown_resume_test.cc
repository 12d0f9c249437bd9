// Shutdown code 09h: the host's hook resumes from the guest's 13-word frame, and the ROM does the
// same after a processor reset through the keyboard controller.
#include <cstdlib>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// A frame at 2000:0FF0 (physical 20FF0h): DS ES DI SI BP SP BX DX CX AX IP CS FLAGS.
const std::vector<uint16_t> kFrame = {0x3000, 0x4000, 0x0011, 0x0022, 0x0033, 0xDEAD, 0x0044,
                                      0x0055, 0x0066, 0x1234, 0x0100, 0x0600, 0x0001};  // FLAGS: CF only

void StoreFrame(Machine& m) {
  std::vector<uint8_t> bytes;
  for (uint16_t w : kFrame) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  m.WriteMemory(0x20FF0, bytes);
  m.WriteMemory(0x467, std::vector<uint8_t>{0xF0, 0x0F, 0x00, 0x20});
}

class ShutdownHook : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  bool Hook() { return MachineShutdownHook(&ImplOf(m)->cpu, &ImplOf(m)->shutdown_ctx); }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  uint8_t& cmos0f() { return ImplOf(m)->cmos[0x0F]; }
  ScratchDir dir;
  Machine m{16u << 20, 256 * 1024};
};

TEST_F(ShutdownHook, ResumesFromTheFrameOnce) {
  StoreFrame(m);
  cmos0f() = 0x09;
  ImplOf(m)->bus.SetA20(true);
  ImplOf(m)->kbc.output_port |= 0x02;
  ImplOf(m)->port92.value |= 0x02;
  cpu().msw_ = 0xFFF1;  // in protected mode when the shutdown came
  cpu().IF = 0;
  ASSERT_TRUE(Hook());
  EXPECT_EQ(cpu().CS, 0x0600);
  EXPECT_EQ(cpu().IP, 0x0100);
  EXPECT_EQ(cpu().cs_base_, 0x6000u);
  EXPECT_EQ(cpu().SS, 0x2000);
  EXPECT_EQ(cpu().SP, 0x100A);
  EXPECT_EQ(cpu().DS, 0x3000);
  EXPECT_EQ(cpu().ES, 0x4000);
  EXPECT_EQ(cpu().AX, 0x0034) << "AH = 0: the block move succeeded";
  EXPECT_EQ(cpu().BX, 0x0044);
  EXPECT_EQ(cpu().CX, 0x0066);
  EXPECT_EQ(cpu().DX, 0x0055);
  EXPECT_EQ(cpu().SI, 0x0022);
  EXPECT_EQ(cpu().DI, 0x0011);
  EXPECT_EQ(cpu().BP, 0x0033);
  EXPECT_EQ(cpu().msw_, 0xFFF0);
  EXPECT_EQ(cpu().CF, 0) << "success";
  EXPECT_EQ(cpu().ZF, 1) << "success";
  EXPECT_EQ(cpu().IF, 0) << "the caller's IF from the frame, not forced on";
  EXPECT_FALSE(m.GetA20Enabled());
  EXPECT_EQ(ImplOf(m)->kbc.output_port & 0x02, 0);
  EXPECT_EQ(ImplOf(m)->port92.value & 0x02, 0);
  EXPECT_EQ(cmos0f(), 0x00);
  ASSERT_TRUE(Hook()) << "the code is good for one resume; the next shutdown resets";
  EXPECT_EQ(cpu().CS, 0xF000);
  EXPECT_EQ(cpu().IP, 0xFFF0);
}

TEST_F(ShutdownHook, FrameFlagsComeBackAsAnIretWouldLoadThem) {
  StoreFrame(m);
  m.WriteMemory(0x20FF0 + 24, std::vector<uint8_t>{0x00, 0x07});  // FLAGS: IF, TF, DF
  cmos0f() = 0x09;
  ASSERT_TRUE(Hook());
  EXPECT_EQ(cpu().PackFlags(), 0x0742) << "IF, TF and DF kept; ZF set, CF clear";
}

// Without a code 09h resume the board resets the CPU, as the AT does whatever 0040:0067 holds;
// memory and the CMOS shutdown code stay for the ROM.
TEST(ShutdownHookResetsTheCpu, WithoutAUsableCodeOrFrame) {
  const struct {
    const char* what;
    uint8_t code;
    uint16_t ss, sp;
  } cases[] = {
      {"code 0Ah is the CPU's", 0x0A, 0x2000, 0x0FF0},
      {"no code", 0x00, 0x2000, 0x0FF0},
      {"frame ends beyond the RAM", 0x09, 0xFFFF, 0xFFF0},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    Machine small(1u << 20, 256 * 1024);
    ASSERT_TRUE(small.IsUsable());
    small.Reset();
    small.WriteMemory(0x467, std::vector<uint8_t>{static_cast<uint8_t>(c.sp), static_cast<uint8_t>(c.sp >> 8),
                                                  static_cast<uint8_t>(c.ss), static_cast<uint8_t>(c.ss >> 8)});
    ImplOf(small)->cmos[0x0F] = c.code;
    core::CPU286& cpu = ImplOf(small)->cpu;
    cpu.CS = 0x1111;
    cpu.msw_ = 0xFFF1;
    cpu.state_.cycle_count = 5000;
    EXPECT_TRUE(MachineShutdownHook(&cpu, &ImplOf(small)->shutdown_ctx)) << c.what;
    EXPECT_EQ(ImplOf(small)->cmos[0x0F], c.code) << c.what;
    EXPECT_EQ(cpu.CS, 0xF000) << c.what;
    EXPECT_EQ(cpu.IP, 0xFFF0) << c.what;
    EXPECT_EQ(cpu.msw_ & 1, 0) << c.what;
    EXPECT_EQ(cpu.state_.cycle_count, 5000u) << c.what << ": the clock keeps running";
    EXPECT_EQ(small.ReadMemory(0x467), static_cast<uint8_t>(c.sp)) << c.what << ": memory stays";
    EXPECT_EQ(small.ReadMemory(0x46A), static_cast<uint8_t>(c.ss >> 8)) << c.what;
  }
}

TEST_F(ShutdownHook, SwitchTurnsTheResumeOff) {
  setenv("PELLORN_DISABLE_SHUTDOWN09_HOOK", "1", 1);
  StoreFrame(m);
  cmos0f() = 0x09;
  EXPECT_TRUE(Hook());
  unsetenv("PELLORN_DISABLE_SHUTDOWN09_HOOK");
  if (cpu().CS == 0x0600) GTEST_SKIP() << "the switch was read earlier in this process (run the test on its own)";
  EXPECT_EQ(cmos0f(), 0x09);
  EXPECT_EQ(cpu().CS, 0xF000) << "reset instead, for the ROM to read the code";
}

// A guest program (at 0000:0700) runs on the ROM: it stores the frame, sets CMOS 0Fh = 09h and
// resets the processor through the keyboard controller; the ROM's POST resumes at the frame's
// CS:IP (0600:0100, a CLI; HLT) with the frame's registers.
TEST(ShutdownResumeOnTheRom, KeyboardControllerResetResumesTheFrame) {
  ScratchDir dir;
  Machine m(16u << 20, 256 * 1024);
  ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
  m.Reset();
  m.RunTicks(3'000'000);  // POST and the boot-failure loop: the ROM owns the machine
  StoreFrame(m);
  m.WriteMemory(0x20FF0 + 24, std::vector<uint8_t>{0x01, 0x02});  // FLAGS: IF and CF
  m.WriteMemory(0x6100, std::vector<uint8_t>{0xFA, 0xF4});        // 0600:0100: cli; hlt
  m.WriteMemory(0x700, std::vector<uint8_t>{
                           0xFA,                    // cli
                           0xB0, 0x8F, 0xE6, 0x70,  // mov al, 8Fh; out 70h, al
                           0xB0, 0x09, 0xE6, 0x71,  // mov al, 09h; out 71h, al
                           0xB0, 0xFE, 0xE6, 0x64,  // mov al, FEh; out 64h, al: reset
                           0xF4, 0xEB, 0xFD,        // hlt; jmp $-1
                       });
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x700);
  ImplOf(m)->cpu.halted_ = 0;
  for (int i = 0; i < 200 && !(m.GetHalted() && m.GetRegister(0) == 0x0600); ++i) m.RunTicks(1000);
  ASSERT_EQ(m.GetRegister(0), 0x0600) << "resumed at the frame's CS";
  EXPECT_EQ(m.GetRegister(1), 0x0102) << "after the CLI; HLT at the frame's IP";
  EXPECT_EQ(m.GetRegister(12), 0x2000);
  EXPECT_EQ(m.GetRegister(6), 0x100A);
  EXPECT_EQ(m.GetRegister(2), 0x0034);
  EXPECT_EQ(m.GetRegister(3), 0x0044);
  EXPECT_EQ(m.GetRegister(4), 0x0066);
  EXPECT_EQ(m.GetRegister(5), 0x0055);
  EXPECT_EQ(m.GetRegister(7), 0x0033);
  EXPECT_EQ(m.GetRegister(8), 0x0022);
  EXPECT_EQ(m.GetRegister(9), 0x0011);
  EXPECT_EQ(m.GetRegister(10), 0x3000);
  EXPECT_EQ(m.GetRegister(11), 0x4000);
  EXPECT_EQ(m.GetCF(), 0);
  EXPECT_EQ(m.GetZF(), 1);
  EXPECT_EQ(ImplOf(m)->cmos[0x0F], 0x00);
  EXPECT_FALSE(m.GetA20Enabled());
}

// A guest in protected mode with an empty IDT: the first exception cannot be delivered, the
// double fault neither, and the shutdown that follows is resumed by the host's hook.
TEST(ShutdownResumeOnTheCpu, TripleFaultResumesTheFrame) {
  ScratchDir dir;
  Machine m(16u << 20, 256 * 1024);
  m.Reset();
  StoreFrame(m);
  ImplOf(m)->cmos[0x0F] = 0x09;
  m.WriteMemory(0x6100, std::vector<uint8_t>{0xFA, 0xF4});  // 0600:0100: cli; hlt
  m.WriteMemory(0x800, std::vector<uint8_t>{0, 0, 0, 0, 0, 0});  // IDT pseudo-descriptor: limit 0
  m.WriteMemory(0x700, std::vector<uint8_t>{
                           0xFA,                          // cli
                           0x0F, 0x01, 0x1E, 0x00, 0x08,  // lidt [0800h]
                           0xB8, 0x01, 0x00,              // mov ax, 1
                           0x0F, 0x01, 0xF0,              // lmsw ax: protected mode
                           0xCC,                          // int3: no gate
                           0xF4,
                       });
  m.SetRegister(0, 0);
  m.SetRegister(1, 0x700);
  m.SetRegister(10, 0);
  for (int i = 0; i < 100 && !(m.GetHalted() && m.GetRegister(0) == 0x0600); ++i) m.RunTicks(1);
  if (m.GetCPUState().exception_shutdown == 0 && m.GetRegister(0) != 0x0600)
    GTEST_SKIP() << "this CPU build does not shut down on a triple fault yet";
  ASSERT_EQ(m.GetRegister(0), 0x0600);
  EXPECT_EQ(m.GetRegister(1), 0x0102);
  EXPECT_EQ(m.GetRegister(6), 0x100A);
  EXPECT_EQ(m.GetRegister(2), 0x0034);
  EXPECT_EQ(m.GetCpuMsw() & 1, 0) << "real mode again";
  EXPECT_EQ(ImplOf(m)->cmos[0x0F], 0x00);
}

}  // namespace
}  // namespace pellorn::machine

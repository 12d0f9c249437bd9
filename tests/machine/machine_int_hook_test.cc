// The software-interrupt hook: DOS PSP/DTA observation, the run loop's tracking of INT 21h
// returns (reads and get-PSP), INT 29h console output, and the vectors it declines.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

class MachineIntHook : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  bool Hook(uint8_t vector) { return BiosInterruptHook(vector, &ImplOf(m)->cpu, &ImplOf(m)->bios_ctx); }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  BiosIntContext& ctx() { return ImplOf(m)->bios_ctx; }
  ScratchDir dir;
  Machine m{1 << 20, 256 * 1024};
};

TEST_F(MachineIntHook, FollowsDosPspAndDta) {
  cpu().AX = 0x5000;  // set PSP
  cpu().BX = 0x1000;
  EXPECT_FALSE(Hook(0x21)) << "observed only: DOS serves the call";
  EXPECT_TRUE(ctx().current_psp_valid);
  EXPECT_EQ(ctx().current_dta_segment, 0x1000);
  EXPECT_EQ(ctx().current_dta_offset, 0x0080);
  cpu().AX = 0x1A00;  // set DTA
  cpu().DS = 0x2000;
  cpu().DX = 0x0040;
  Hook(0x21);
  EXPECT_EQ(ctx().current_dta_segment, 0x2000);
  EXPECT_EQ(ctx().current_dta_offset, 0x0040);
  m.WriteMemory(0x10016, std::vector<uint8_t>{0x00, 0x09});  // the PSP's parent field: 0900h
  cpu().AX = 0x4C00;  // terminate: the parent becomes current
  EXPECT_FALSE(Hook(0x21));
  EXPECT_EQ(ctx().current_psp, 0x0900);
  EXPECT_EQ(ctx().current_dta_segment, 0x0900);
  cpu().CS = 0;
  Hook(0x20);  // INT 20h from CS 0
  EXPECT_FALSE(ctx().current_psp_valid);
  EXPECT_FALSE(ctx().current_dta_valid);
}

TEST_F(MachineIntHook, DeclinesWhatNoServiceTakes) {
  for (uint8_t v : {0x00, 0x08, 0x16, 0x41, 0x60, 0xFF}) EXPECT_FALSE(Hook(v)) << int(v);
  cpu().AX = 0x0E41;
  EXPECT_TRUE(Hook(0x29));
  EXPECT_EQ(testing::ScreenText(m)[0], 'A') << "INT 29h writes at the cursor";
}

// A fake DOS at 0000:0600 answers AH=3Fh with AX=4 and AH=62h with BX=1234h (RETF 2 keeps CF).
TEST_F(MachineIntHook, RunLoopTracksInt21Returns) {
  m.EnableDosLastInt21ReadTracking(true);
  m.WriteMemory(0x84, std::vector<uint8_t>{0x00, 0x06, 0x00, 0x00});
  m.WriteMemory(0x600, std::vector<uint8_t>{0x80, 0xFC, 0x62, 0x74, 0x07, 0xB8, 0x04, 0x00, 0xF8, 0xCA, 0x02, 0x00,
                                            0xBB, 0x34, 0x12, 0xF8, 0xCA, 0x02, 0x00});
  m.WriteMemory(0x800, std::vector<uint8_t>{'d', 'a', 't', 'a', 'x'});
  // The program runs at 1000:0000 (a call site in segment 0 never matches, as for DOS itself).
  m.WriteMemory(0x10000, std::vector<uint8_t>{0xB4, 0x3F, 0xBB, 0x05, 0x00, 0xB9, 0x10, 0x00, 0xBA, 0x00, 0x08, 0xCD,
                                              0x21, 0xB4, 0x62, 0xCD, 0x21, 0xFA, 0xF4});
  m.SetRegister(0, 0x1000);
  m.SetRegister(1, 0);
  m.SetRegister(6, 0x7000);
  m.RunTicks(200);  // one call: the tracking must switch itself on and off inside it
  ASSERT_TRUE(m.GetHalted());
  const Machine::DosInt21ReadInfo r = m.GetDosLastInt21ReadInfo();
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.handle, 5);
  EXPECT_EQ(r.requested, 16);
  EXPECT_EQ(r.bytes_read, 4);
  EXPECT_EQ(r.buffer_linear, 0x800u);
  EXPECT_EQ(r.data_length, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), 4), "data");
  EXPECT_TRUE(ctx().current_psp_valid) << "the get-PSP return was matched";
  EXPECT_EQ(ctx().current_psp, 0x1234);
  EXPECT_FALSE(ctx().get_psp_pending);

  // Without the read tracking the get-PSP call alone switches the bracket on, inside the call.
  m.EnableDosLastInt21ReadTracking(false);
  ctx().current_psp = 0;
  ctx().current_psp_valid = false;
  m.WriteMemory(0x60D, std::vector<uint8_t>{0x78, 0x56});  // the fake DOS answers BX=5678h now
  m.WriteMemory(0x10000, std::vector<uint8_t>{0xB4, 0x51, 0xCD, 0x21, 0xFA, 0xF4});
  m.WriteMemory(0x602, 0x51);  // ... to AH=51h
  m.SetRegister(0, 0x1000);
  m.SetRegister(1, 0);
  cpu().halted_ = 0;
  m.RunTicks(200);
  EXPECT_EQ(ctx().current_psp, 0x5678);
  EXPECT_FALSE(ctx().get_psp_pending);
}

}  // namespace
}  // namespace pellorn::machine

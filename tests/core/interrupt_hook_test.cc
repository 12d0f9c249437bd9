// INT imm8, INT3 and INTO: the host's interrupt hook (served, declined, CS:IP moved), the INT
// record, and the pairing of INT with IRET and RETF on the software-interrupt frame stack.
#include <gtest/gtest.h>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

struct HookLog {
  int calls = 0;
  uint8_t vector = 0;
  bool serve = false;
  uint16_t move_cs = 0, move_ip = 0;  // non-zero: the service moves CS:IP there
  uint16_t set_ax = 0;                // non-zero: the service changes AX
};

bool Hook(uint8_t vector, CPU286* cpu, void* ctx) {
  auto* log = static_cast<HookLog*>(ctx);
  ++log->calls;
  log->vector = vector;
  if (log->set_ax) cpu->AX = log->set_ax;
  if (log->move_cs) {
    cpu->CS = log->move_cs;
    cpu->cs_base_ = static_cast<uint32_t>(log->move_cs) << 4;
    cpu->IP = log->move_ip;
  }
  return log->serve;
}

class InterruptHookTest : public ::testing::Test, protected testing::BareCpu {
 protected:
  void SetUp() override {
    cpu().SetInterruptHook(&Hook, &log_);
    SetVector(0x21, 0x0500, 0x0040);
    Poke(Linear(0x0500, 0x0040), {0xCF});  // IRET
  }
  HookLog log_;
};

TEST_F(InterruptHookTest, ServedInterruptPushesNothingAndSkipsTheTrap) {
  log_.serve = true;
  cpu().TF = 1;
  SetVector(1, 0x0700, 0);  // a trap would land here
  Code({0xCD, 0x21, 0x90});
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_EQ(log_.vector, 0x21);
  EXPECT_EQ(cpu().CS, 0x1000);
  EXPECT_EQ(cpu().IP, 2);
  EXPECT_EQ(cpu().SP, 0x1000);
  EXPECT_EQ(cpu().sw_int_depth_, 0u);
  const CPUState s = cpu().state();
  EXPECT_EQ(s.int_count, 1u);
  EXPECT_EQ(s.int_hooked, 1);
  EXPECT_EQ(s.int_vector, 0x21);
  EXPECT_EQ(s.int_site_ip, 0);
  EXPECT_EQ(s.int_handler_cs, 0x1000);
  EXPECT_EQ(s.int_handler_ip, 2);
  // The next instruction is traced again.
  StepClocks();
  EXPECT_EQ(cpu().CS, 0x0700);
}

TEST_F(InterruptHookTest, ServiceThatMovesCsIpContinuesThere) {
  log_.serve = true;
  log_.move_cs = 0x0800;
  log_.move_ip = 0x0123;
  Code({0xCD, 0x21});
  StepClocks();
  EXPECT_EQ(cpu().CS, 0x0800);
  EXPECT_EQ(cpu().IP, 0x0123);
  EXPECT_EQ(cpu().state().int_handler_cs, 0x0800);
  EXPECT_EQ(cpu().state().int_handler_ip, 0x0123);
}

TEST_F(InterruptHookTest, DeclinedInterruptIsDeliveredFromTheStateTheHookLeft) {
  log_.set_ax = 0x4C00;
  cpu().IF = 1;
  Code({0x2E, 0xCD, 0x21});  // a prefix: the site is its first byte
  EXPECT_EQ(StepClocks(), 23u);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_EQ(cpu().AX, 0x4C00);
  EXPECT_EQ(cpu().CS, 0x0500);
  EXPECT_EQ(cpu().IP, 0x0040);
  EXPECT_EQ(cpu().IF, 0);
  EXPECT_EQ(Stack(0), 3);       // IP after the INT
  EXPECT_EQ(Stack(1), 0x1000);  // CS
  EXPECT_EQ(Stack(2) & 0x0200, 0x0200);
  const CPUState s = cpu().state();
  EXPECT_EQ(s.int_hooked, 0);
  EXPECT_EQ(s.int_site_ip, 0);
  EXPECT_EQ(s.int_handler_cs, 0x0500);
  EXPECT_EQ(s.int_handler_ip, 0x0040);
  ASSERT_EQ(cpu().sw_int_depth_, 1u);
  const CPU286::SwIntFrame& frame = cpu().sw_int_frames_[0];
  EXPECT_EQ(frame.vector, 0x21);
  EXPECT_EQ(frame.caller_ip, 0);
  EXPECT_EQ(frame.resume_cs, 0x1000);
  EXPECT_EQ(frame.resume_ip, 3);
  EXPECT_EQ(frame.target_cs, 0x0500);
  EXPECT_EQ(frame.target_ip, 0x0040);
  // The next instruction pays its length after the transfer.
  EXPECT_EQ(StepClocks(), 17u + 1);
}

TEST_F(InterruptHookTest, Int3AndIntoNeverReachTheHook) {
  SetVector(3, 0x0600, 0);
  SetVector(4, 0x0610, 0);
  Code({0xCC});
  EXPECT_EQ(StepClocks(), 23u);
  EXPECT_EQ(cpu().CS, 0x0600);
  EXPECT_EQ(Stack(0), 1);
  // INTO with OF clear falls through; with OF set it takes interrupt 4.
  cpu().CS = 0x1000;
  cpu().cs_base_ = 0x10000;
  cpu().IP = 0x10;
  Code({0xCE, 0xCE});
  cpu().OF = 0;
  EXPECT_EQ(StepClocks(), 3u + 1);  // prefetch charge after INT3
  EXPECT_EQ(cpu().IP, 0x11);
  cpu().OF = 1;
  EXPECT_EQ(StepClocks(), 24u);
  EXPECT_EQ(cpu().CS, 0x0610);
  EXPECT_EQ(Stack(0), 0x12);
  EXPECT_EQ(log_.calls, 0);
  EXPECT_EQ(cpu().state().int_count, 0u);
  EXPECT_EQ(cpu().sw_int_depth_, 0u);
}

TEST_F(InterruptHookTest, IretAndRetfToTheResumeAddressPopTheFrame) {
  // INT 21h returns with IRET; INT 22h with RETF 2 (which drops the FLAGS word).
  SetVector(0x22, 0x0500, 0x0050);
  Poke(Linear(0x0500, 0x0050), {0xCA, 0x02, 0x00});
  Code({0xCD, 0x21, 0xCD, 0x22, 0x90});
  StepClocks();
  StepClocks();
  EXPECT_EQ(cpu().IP, 2);
  EXPECT_EQ(cpu().sw_int_depth_, 0u);
  CPUState s = cpu().state();
  EXPECT_EQ(s.ret_match_count, 1u);
  EXPECT_EQ(s.ret_vector, 0x21);
  EXPECT_EQ(s.ret_resume_ip, 2);
  EXPECT_EQ(s.ret_insn_cs, 0x0500);
  EXPECT_EQ(s.ret_insn_ip, 0x0040);
  StepClocks();
  StepClocks();
  EXPECT_EQ(cpu().IP, 4);
  EXPECT_EQ(cpu().SP, 0x1000);
  s = cpu().state();
  EXPECT_EQ(s.ret_match_count, 2u);
  EXPECT_EQ(s.ret_vector, 0x22);
  EXPECT_EQ(s.ret_insn_ip, 0x0050);
}

TEST_F(InterruptHookTest, NestedFramesPopInOrderAndAMismatchPopsNothing) {
  // INT 21h's handler issues INT 23h, whose handler returns to an address of its own choosing.
  Poke(Linear(0x0500, 0x0040), {0xCD, 0x23, 0xCF});
  SetVector(0x23, 0x0500, 0x0060);
  // Handler of 23h: bump the return IP, then IRET (a return the frame stack does not expect).
  Poke(Linear(0x0500, 0x0060), {0x89, 0xE5,              // MOV BP, SP
                                0xFF, 0x46, 0x00,        // INC word [BP+0]
                                0xCF});
  Code({0xCD, 0x21});
  StepClocks();  // INT 21h
  StepClocks();  // INT 23h
  ASSERT_EQ(cpu().sw_int_depth_, 2u);
  StepClocks();
  StepClocks();
  StepClocks();  // IRET to 0500:0043, one past the resume address
  EXPECT_EQ(cpu().IP, 0x0043);
  EXPECT_EQ(cpu().sw_int_depth_, 2u);
  EXPECT_EQ(cpu().state().ret_match_count, 0u);
}

}  // namespace
}  // namespace pellorn::core

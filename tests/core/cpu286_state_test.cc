// CPU286 construction and reset state, the resume states, the CPL rule and the FLAGS image.
#include <gtest/gtest.h>

#include <memory>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::core {
namespace {

// Puts a CPU286 on a RAM-only bus and checks its state after construction, reset and the two
// resume calls, along with the privilege and FLAGS computations. The tests set registers and
// internal fields by hand, call a method, then compare what it changed and what it had to leave
// alone. No guest code runs; the one Step call belongs to the death test. The members are declared
// in dependency order, since the bus needs the memory and the CPU needs the bus.
struct Rig {
  PhysicalMemory memory{0x110000};
  Bus bus{memory};
  std::unique_ptr<CPU286> cpu = std::make_unique<CPU286>(&bus);
};

TEST(CpuState, ConstructionGivesTheDocumentedRecord) {
  Rig r;
  const CPUState s = r.cpu->state();
  EXPECT_EQ(s.exception_vector, 0xFF);
  EXPECT_EQ(s.ud_opcode2, 0xFF);
  EXPECT_EQ(s.reserved1, 0xFF);
  EXPECT_EQ(s.reserved5, 0xFF);
  EXPECT_EQ(s.instruction_count + s.cycle_count + s.exception_count + s.ud_count + s.int_count, 0u);
  EXPECT_EQ(r.cpu->CS, 0);
  EXPECT_EQ(r.cpu->IP, 0);
  // Construction alone is not a reset: IF starts at 1 and CS:IP at 0000:0000, whereas Reset clears
  // IF and moves to F000:FFF0.
  EXPECT_EQ(r.cpu->IF, 1);
  EXPECT_EQ(r.cpu->msw_, 0xFFF0);
  EXPECT_EQ(r.cpu->ea_memo_.segment_override, -2);
  // The object must start on a 64-byte boundary even when it is allocated on the heap.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.cpu.get()) % 64, 0u);
}

TEST(CpuState, ResetKeepsGeneralRegistersAndStartsAtF000FFF0) {
  Rig r;
  CPU286& c = *r.cpu;
  c.AX = 0x1111;
  c.BX = 0x2222;
  c.CX = 0x3333;
  c.DX = 0x4444;
  c.SP = 0x5555;
  c.BP = 0x6666;
  c.SI = 0x7777;
  c.DI = 0x8888;
  // From here to the injected interrupt, state is set away from its reset value, so that a field
  // Reset forgets is noticed.
  c.CF = c.ZF = c.TF = c.IF = c.DF = c.OF = c.NT = 1;
  c.IOPL = 3;
  c.msw_ = 0xFFF1;
  c.halted_ = 1;
  c.state_.int_count = 5;
  c.state_.cycle_count = 99;
  c.state_.exception_vector = 13;
  c.state_.ud_count = 4;
  // Leaves a vector waiting, which Reset must discard together with its pending mark.
  c.InjectInterrupt(8);
  c.Reset();
  EXPECT_EQ(c.AX, 0x1111);
  EXPECT_EQ(c.BX, 0x2222);
  EXPECT_EQ(c.CX, 0x3333);
  EXPECT_EQ(c.DX, 0x4444);
  EXPECT_EQ(c.BP, 0x6666);
  EXPECT_EQ(c.SI, 0x7777);
  EXPECT_EQ(c.DI, 0x8888);
  EXPECT_EQ(c.SP, 0);
  EXPECT_EQ(c.CS, 0xF000);
  EXPECT_EQ(c.IP, 0xFFF0);
  EXPECT_EQ(c.cs_base_, 0xF0000u);
  // The OR is 0 only if all three selectors are 0.
  EXPECT_EQ(c.DS | c.ES | c.SS, 0);
  EXPECT_EQ(c.PackFlags(), 0x0002);
  EXPECT_EQ(c.msw_, 0xFFF0);
  EXPECT_EQ(c.idtr_.limit, 0x3FF);
  EXPECT_EQ(c.gdtr_.limit, 0xFFFF);
  EXPECT_EQ(c.cs_cache_.valid | c.ss_cache_.valid | c.ds_cache_.valid | c.es_cache_.valid, 0);
  EXPECT_EQ(c.halted_, 0);
  EXPECT_FALSE(c.has_pending_vector_);
  EXPECT_TRUE(c.pending_vectors_.empty());
  EXPECT_EQ(c.state_.int_count, 5u);  // the INT record survives a reset
  EXPECT_EQ(c.state_.cycle_count, 0u);
  EXPECT_EQ(c.state_.exception_vector, 0xFF);
  EXPECT_EQ(c.state_.ud_count, 0u);
  EXPECT_EQ(c.state_.insn_cs, 0xF000);
  EXPECT_EQ(c.state_.insn_ip, 0xFFF0);
}

TEST(CpuState, ShutdownResumeLoadsTheFrameInRealMode) {
  Rig r;
  CPU286& c = *r.cpu;
  // Protection enable is set beforehand to show that the resume call clears it.
  c.msw_ = 0xFFF1;
  c.RestoreShutdownFrameRealMode(0x0030, 0x0100, 0x0040, 0x0050, 1, 2, 3, 0xDEAD, 4, 5, 6, 0x1234, 0xF000, 0x1000,
                                 0xFFFF);
  // Just the low byte of the 1234h passed in reaches AX.
  EXPECT_EQ(c.AX, 0x0034);
  // SP ends 1Ah (26) bytes above the 0100h passed in.
  EXPECT_EQ(c.SP, 0x011A);
  // ZF, IF and the constant bit 1.
  EXPECT_EQ(c.PackFlags(), 0x0242);
  EXPECT_EQ(c.msw_, 0xFFF0);
  EXPECT_EQ(c.cs_base_, 0xF0000u);
  EXPECT_EQ(c.cs_cache_.access, 0x9B);
  // Real-mode base: selector 0030h times 16.
  EXPECT_EQ(c.ss_cache_.base, 0x300u);
  c.RestoreShutdownFrameRealMode(0, 0xFFF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // The same 1Ah added to FFF0h wraps within 16 bits to 000Ah.
  EXPECT_EQ(c.SP, 0x000A);
}

TEST(CpuState, CurrentCplFollowsTheCacheRules) {
  struct Case {
    uint16_t msw, cs;
    uint8_t cs_valid, cs_dpl, ss_valid, ss_dpl, cpl;
  };
  // In each protected-mode row the expected level differs from the other two candidates (RPL of
  // CS, DPL of CS, DPL of SS), so a wrong choice of source cannot pass.
  const Case cases[] = {
      {0xFFF0, 0x0003, 1, 3, 1, 3, 0},  // real mode
      {0xFFF1, 0x0008, 1, 0, 1, 3, 3},  // RPL of CS = DPL of CS: SS decides
      {0xFFF1, 0x000B, 1, 0, 1, 3, 0},  // RPL differs: DPL of CS
      {0xFFF1, 0x000B, 1, 2, 0, 3, 2},  // SS cache not valid: DPL of CS
      {0xFFF1, 0x000A, 0, 0, 1, 1, 1},  // CS cache not valid: DPL of SS
      {0xFFF1, 0x000A, 0, 0, 0, 1, 2},  // neither: RPL of CS
  };
  for (const Case& k : cases) {
    Rig r;
    CPU286& c = *r.cpu;
    c.msw_ = k.msw;
    c.CS = k.cs;
    // The shift places the DPL in bits 5 and 6 of the access byte: DPL 2 turns 9Bh into DBh.
    c.cs_cache_ = {0, 0xFFFF, static_cast<uint8_t>(0x9B | k.cs_dpl << 5), k.cs_valid};
    c.ss_cache_ = {0, 0xFFFF, static_cast<uint8_t>(0x93 | k.ss_dpl << 5), k.ss_valid};
    EXPECT_EQ(c.CurrentCpl(), k.cpl) << "CS " << k.cs << " valid " << int(k.cs_valid) << "/" << int(k.ss_valid);
  }
}

TEST(CpuState, PackFlagsPlacesEveryFlag) {
  Rig r;
  CPU286& c = *r.cpu;
  c.CF = c.PF = c.AF = c.ZF = c.SF = c.TF = c.IF = c.DF = c.OF = c.NT = 0;
  c.IOPL = 0;
  EXPECT_EQ(c.PackFlags(), 0x0002);
  c.CF = c.PF = c.AF = c.ZF = c.SF = c.TF = c.IF = c.DF = c.OF = c.NT = 1;
  c.IOPL = 3;
  // Bits 3, 5 and 15 stay clear even with every flag set; IOPL 3 supplies 3000h.
  EXPECT_EQ(c.PackFlags(), 0x7FD7);
  // Paired by index with the masks below, so both lists must keep the same order. IOPL is missing
  // because it is a two-bit field, covered by the all-set check above.
  uint8_t* const flags[] = {&c.CF, &c.PF, &c.AF, &c.ZF, &c.SF, &c.TF, &c.IF, &c.DF, &c.OF, &c.NT};
  const uint16_t bits[] = {0x001, 0x004, 0x010, 0x040, 0x080, 0x100, 0x200, 0x400, 0x800, 0x4000};
  for (size_t i = 0; i < std::size(flags); ++i) {
    // Cleared on every pass so that the image holds one flag at a time, plus bit 1.
    c.CF = c.PF = c.AF = c.ZF = c.SF = c.TF = c.IF = c.DF = c.OF = c.NT = 0;
    c.IOPL = 0;
    *flags[i] = 1;
    EXPECT_EQ(c.PackFlags(), bits[i] | 2) << i;
  }
}

TEST(CpuState, ResetResumeStateClearsBookkeepingOnly) {
  Rig r;
  CPU286& c = *r.cpu;
  c.AX = 0xABCD;
  c.cs_base_ = 0x12340;
  c.irq_shadow_ = 1;
  c.rep_resume_.active = 1;
  c.prefetch_penalty_ = 1;
  c.sw_int_depth_ = 3;
  c.ds_cache_ = {0x100, 0xFF, 0x93, 1};
  c.ResetResumeState(0x1234, 0x0010, 0xCD);
  EXPECT_EQ(c.AX, 0xABCD);
  // The base stays although the call is given a CS value: that value goes into the instruction
  // record.
  EXPECT_EQ(c.cs_base_, 0x12340u);
  EXPECT_EQ(c.irq_shadow_ | c.rep_resume_.active | c.prefetch_penalty_, 0);
  EXPECT_EQ(c.sw_int_depth_, 0u);
  EXPECT_EQ(c.ds_cache_.valid, 0);
  // The cache is put back to a full 64 KiB limit, not merely marked invalid.
  EXPECT_EQ(c.ds_cache_.limit, 0xFFFF);
  EXPECT_EQ(c.state_.insn_cs, 0x1234);
  EXPECT_EQ(c.state_.insn_opcode, 0xCD);
}

TEST(CpuStateDeathTest, StepWithoutABusAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Construction accepts a null bus; the abort comes from Step.
  CPU286 cpu(nullptr);
  EXPECT_DEATH(cpu.Step(), "FATAL: CPU286::Step\\(\\) called with null bus_");
}

}  // namespace
}  // namespace pellorn::core

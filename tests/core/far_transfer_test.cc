// Real-mode far JMP, CALL, RETF and IRET: clocks, the stack frame, and the prefetch charge the
// next instruction pays after a transfer.
#include <gtest/gtest.h>

#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

struct FarCase {
  const char* name;
  std::vector<uint8_t> code;
  uint64_t clocks;
  int16_t sp_delta;
};

// Every target is 0800:0010; the stack holds a return frame to it and DS:0040h a pointer to it.
const FarCase kFarCases[] = {
    {"JMP ptr16:16", {0xEA, 0x10, 0x00, 0x00, 0x08}, 11, 0},
    {"CALL ptr16:16", {0x9A, 0x10, 0x00, 0x00, 0x08}, 13, -4},
    {"JMP m16:16", {0xFF, 0x2F}, 15, 0},
    {"CALL m16:16", {0xFF, 0x1F}, 16, -4},
    {"RETF", {0xCB}, 15, 4},
    {"RETF imm16", {0xCA, 0x06, 0x00}, 15, 10},
    {"IRET", {0xCF}, 17, 6},
};

TEST(FarTransfer, RealModeClocksFramesAndPrefetchCharge) {
  for (const FarCase& c : kFarCases) {
    SCOPED_TRACE(c.name);
    BareCpu m;
    CPU286& cpu = m.cpu();
    m.Poke(BareCpu::Linear(0x2000, 0x1000), {0x10, 0x00, 0x00, 0x08, 0x03, 0x0C});  // IP, CS, FLAGS
    m.Poke(BareCpu::Linear(0x3000, 0x0040), {0x10, 0x00, 0x00, 0x08});
    m.Poke(BareCpu::Linear(0x0800, 0x0010), {0x90});
    cpu.BX = 0x0040;
    for (size_t i = 0; i < c.code.size(); ++i) m.Poke(BareCpu::Linear(0x1000, static_cast<uint16_t>(i)), {c.code[i]});
    EXPECT_EQ(m.StepClocks(), c.clocks);
    EXPECT_EQ(cpu.CS, 0x0800);
    EXPECT_EQ(cpu.IP, 0x0010);
    EXPECT_EQ(cpu.cs_base_, 0x8000u);
    EXPECT_EQ(cpu.cs_cache_.access, 0x9B);
    EXPECT_EQ(cpu.SP, static_cast<uint16_t>(0x1000 + c.sp_delta));
    if (c.sp_delta < 0) {
      EXPECT_EQ(m.Stack(0), c.code.size());  // return IP after the instruction
      EXPECT_EQ(m.Stack(1), 0x1000);
    }
    EXPECT_EQ(m.StepClocks(), 3u + 1);  // the NOP pays its one byte
  }
}

TEST(FarTransfer, RealModeIretKeepsIoplAndNt) {
  BareCpu m;
  CPU286& cpu = m.cpu();
  m.Poke(BareCpu::Linear(0x2000, 0x1000), {0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF});
  cpu.IOPL = 1;
  cpu.NT = 0;
  m.Code({0xCF});
  m.StepClocks();
  EXPECT_EQ(cpu.PackFlags(), 0x1FD7);  // everything from the image but IOPL and NT
}

TEST(FarTransfer, RealModeStackWordAtFFFFRaisesInterrupt13) {
  BareCpu m;
  CPU286& cpu = m.cpu();
  m.SetVector(13, 0x0700, 0);
  cpu.SP = 0xFFFF;
  m.Code({0xCB});
  m.StepClocks();
  EXPECT_EQ(cpu.CS, 0x0700);
  EXPECT_EQ(cpu.SP, 0xFFF9);
  EXPECT_EQ(m.Stack(0), 0);  // the RETF itself
}

}  // namespace
}  // namespace pellorn::core

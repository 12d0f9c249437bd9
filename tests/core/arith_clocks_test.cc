// Clocks of the shift, multiply, divide and decimal-adjust forms (the hardware vectors do not
// record them), and the divide errors of DIV and AAM.
#include <gtest/gtest.h>

#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

struct ClockCase {
  const char* name;
  std::vector<uint8_t> code;
  uint64_t clocks;
};

// AX = 0010h, BX = 0101h, CL = 3, and the word at DS:0101h is 0001h: no divide error.
const ClockCase kClockCases[] = {
    {"SHL AL,1", {0xD0, 0xE0}, 2},
    {"SHL [BX],1", {0xD0, 0x27}, 7},
    {"SHL AL,CL", {0xD2, 0xE0}, 5},
    {"SAR word [BX],CL", {0xD3, 0x3F}, 8},
    {"ROL AL,imm", {0xC0, 0xC0, 0x03}, 5},
    {"RCR word [BX+2],imm", {0xC1, 0x5F, 0x02, 0x03}, 8},
    {"MUL BL", {0xF6, 0xE3}, 13},
    {"IMUL byte [BX]", {0xF6, 0x2F}, 16},
    {"DIV BL", {0xF6, 0xF3}, 14},
    {"IDIV byte [BX]", {0xF6, 0x3F}, 20},
    {"MUL BX", {0xF7, 0xE3}, 21},
    {"IMUL word [BX]", {0xF7, 0x2F}, 24},
    {"DIV word [BX]", {0xF7, 0x37}, 25},
    {"IDIV BX", {0xF7, 0xFB}, 25},
    {"IMUL AX,BX,imm8", {0x6B, 0xC3, 0x03}, 21},
    {"IMUL AX,[BX],imm16", {0x69, 0x07, 0x03, 0x00}, 24},
    {"DAA", {0x27}, 3},
    {"AAS", {0x3F}, 3},
    {"AAM 10", {0xD4, 0x0A}, 16},
    {"AAD 10", {0xD5, 0x0A}, 14},
};

TEST(ArithClocks, EveryFormChargesItsTotal) {
  for (const ClockCase& c : kClockCases) {
    SCOPED_TRACE(c.name);
    BareCpu m;
    m.cpu().AX = 0x0010;
    m.cpu().BX = 0x0101;
    m.cpu().CX = 3;
    m.Poke(BareCpu::Linear(0x3000, 0x0101), {0x01, 0x00});
    for (size_t i = 0; i < c.code.size(); ++i) m.Poke(BareCpu::Linear(0x1000, static_cast<uint16_t>(i)), {c.code[i]});
    EXPECT_EQ(m.StepClocks(), c.clocks);
    EXPECT_EQ(m.cpu().IP, c.code.size());
  }
}

TEST(ArithClocks, DivideErrorPushesTheFirstPrefixAndAddsTheDeliveryCost) {
  BareCpu m;
  CPU286& cpu = m.cpu();
  m.SetVector(0, 0x0700, 0x0020);
  cpu.AX = 0x0400;
  cpu.BX = 0x0004;  // quotient 100h does not fit in AL
  cpu.ZF = 1;
  m.Code({0x2E, 0xF6, 0xF3});
  EXPECT_EQ(m.StepClocks(), 13u + 23);
  EXPECT_EQ(cpu.CS, 0x0700);
  EXPECT_EQ(cpu.IP, 0x0020);
  EXPECT_EQ(m.Stack(0), 0);
  EXPECT_EQ(cpu.AX, 0x0400);
  EXPECT_EQ(cpu.ZF, 1);
  const CPUState s = cpu.state();
  EXPECT_EQ(s.exception_vector, 0);
  EXPECT_EQ(s.exception_opcode, 0);
  EXPECT_EQ(s.exception_count, 1u);
}

TEST(ArithClocks, AamWithZeroBaseTakesInterrupt0WithoutARecord) {
  BareCpu m;
  CPU286& cpu = m.cpu();
  m.SetVector(0, 0x0700, 0x0020);
  m.Code({0xD4, 0x00});
  EXPECT_EQ(m.StepClocks(), 1u);
  EXPECT_EQ(cpu.CS, 0x0700);
  EXPECT_EQ(m.Stack(0), 0);
  EXPECT_EQ(cpu.state().exception_count, 0u);
}

}  // namespace
}  // namespace pellorn::core

// String instructions: clocks of every form with and without REP, one element per step with
// resumption, REPE/REPNE termination, interrupts between elements and the real-mode word wrap.
#include <gtest/gtest.h>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

class StringRepTest : public ::testing::Test, protected BareCpu {};

struct StringClockCase {
  const char* name;
  uint8_t opcode;
  uint64_t plain, rep_cx0, first, resumed;
};

// Totals per step, the step's last clock included.
constexpr StringClockCase kClockCases[] = {
    {"MOVSB", 0xA4, 5, 4, 8, 4},  {"MOVSW", 0xA5, 5, 4, 8, 4},  {"CMPSB", 0xA6, 8, 5, 14, 9},
    {"CMPSW", 0xA7, 8, 5, 14, 9}, {"STOSB", 0xAA, 3, 4, 7, 3},  {"STOSW", 0xAB, 3, 4, 7, 3},
    {"LODSB", 0xAC, 5, 1, 4, 4},  {"LODSW", 0xAD, 5, 1, 4, 4},  {"SCASB", 0xAE, 7, 5, 13, 8},
    {"SCASW", 0xAF, 7, 5, 13, 8}, {"INSB", 0x6C, 5, 4, 8, 4},   {"INSW", 0x6D, 5, 4, 8, 4},
    {"OUTSB", 0x6E, 5, 4, 8, 4},  {"OUTSW", 0x6F, 5, 4, 8, 4},
};

TEST(StringClocks, EveryFormWithAndWithoutRep) {
  for (const StringClockCase& c : kClockCases) {
    SCOPED_TRACE(c.name);
    {
      BareCpu m;
      m.Code({c.opcode});
      m.cpu().CX = 7;
      EXPECT_EQ(m.StepClocks(), c.plain);
      EXPECT_EQ(m.cpu().IP, 1);
      EXPECT_EQ(m.cpu().CX, 7);
    }
    {
      BareCpu m;
      m.Code({0xF3, c.opcode});
      m.cpu().CX = 0;
      EXPECT_EQ(m.StepClocks(), c.rep_cx0);
      EXPECT_EQ(m.cpu().IP, 2);
    }
    {
      // Zeroed memory and AX = 0: REPE comparisons keep finding equal operands.
      BareCpu m;
      m.Code({0xF3, c.opcode});
      m.cpu().CX = 3;
      m.cpu().AX = 0;
      EXPECT_EQ(m.StepClocks(), c.first);
      EXPECT_EQ(m.cpu().IP, 0);
      EXPECT_EQ(m.StepClocks(), c.resumed);
      EXPECT_EQ(m.StepClocks(), c.resumed);
      EXPECT_EQ(m.cpu().IP, 2);
      EXPECT_EQ(m.cpu().CX, 0);
      EXPECT_EQ(m.cpu().state_.instruction_count, 3u);
    }
  }
}

TEST_F(StringRepTest, RepMovsbMovesOneElementPerStepAndMarksResumption) {
  Poke(Linear(0x3000, 0x10), {0x11, 0x22, 0x33});
  cpu().SI = 0x10;
  cpu().DI = 0x20;
  cpu().CX = 3;
  Code({0xF3, 0xA4, 0xF4});
  for (int i = 0; i < 2; ++i) {
    StepClocks();
    EXPECT_EQ(cpu().IP, 0);
    EXPECT_EQ(cpu().rep_resume_.active, 1);
    EXPECT_EQ(cpu().rep_resume_.ip, 0);
    EXPECT_EQ(cpu().rep_resume_.opcode, 0xA4);
  }
  StepClocks();
  EXPECT_EQ(cpu().IP, 2);
  EXPECT_EQ(cpu().CX, 0);
  EXPECT_EQ(cpu().SI, 0x13);
  EXPECT_EQ(cpu().DI, 0x23);
  EXPECT_EQ(Peek(Linear(0x4000, 0x20)), 0x11);
  EXPECT_EQ(Peek(Linear(0x4000, 0x22)), 0x33);
}

TEST_F(StringRepTest, DownwardWordMoveAndRepLodsWritesNoMarker) {
  Poke(Linear(0x3000, 0x10), {0x34, 0x12});
  cpu().DF = 1;
  cpu().SI = 0x10;
  cpu().DI = 0x40;
  Code({0xA5, 0xF3, 0xAD});
  StepClocks();
  EXPECT_EQ(PeekWord(Linear(0x4000, 0x40)), 0x1234);
  EXPECT_EQ(cpu().SI, 0x0E);
  EXPECT_EQ(cpu().DI, 0x3E);
  cpu().CX = 2;
  StepClocks();  // REP LODSW: IP goes back, but no marker
  EXPECT_EQ(cpu().IP, 1);
  EXPECT_EQ(cpu().rep_resume_.active, 0);
}

struct RepCompareCase {
  const char* name;
  uint8_t rep, opcode;
  uint16_t cx_left;
  uint8_t zf;
};

TEST(StringRep, RepeCmpsAndRepneScasStopOnZf) {
  const RepCompareCase cases[] = {
      // REPE CMPSB: DS holds 1 2 3 4, ES holds 1 2 9 4: stops after the third pair.
      {"REPE CMPSB", 0xF3, 0xA6, 2, 0},
      // REPNE SCASB for AL = 3 over ES 1 2 3 4: stops on the third byte.
      {"REPNE SCASB", 0xF2, 0xAE, 2, 1},
      // F2h before MOVSB repeats on CX alone.
      {"REPNE MOVSB", 0xF2, 0xA4, 0, 0},
  };
  for (const RepCompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    BareCpu m;
    m.Poke(BareCpu::Linear(0x3000, 0), {1, 2, 3, 4});
    m.Poke(BareCpu::Linear(0x4000, 0), {1, 2, c.opcode == 0xA6 ? uint8_t{9} : uint8_t{3}, 4});
    m.cpu().AX = 3;
    m.cpu().CX = 5;
    m.cpu().ZF = c.zf ? 0 : 1;  // the opposite of what the loop should end with
    m.Code({c.rep, c.opcode});
    for (int i = 0; i < 8 && m.cpu().IP == 0; ++i) m.StepClocks();
    EXPECT_EQ(m.cpu().IP, 2);
    EXPECT_EQ(m.cpu().CX, c.cx_left);
    if (c.opcode != 0xA4) {
      EXPECT_EQ(m.cpu().ZF, c.zf);
    }
  }
}

TEST_F(StringRepTest, InterruptBetweenElementsReturnsToFirstPrefixAndPaysSetupAgain) {
  // ES: REP MOVSB, source through the override.
  Poke(Linear(0x4000, 0x10), {0xA1, 0xA2, 0xA3});
  cpu().SI = 0x10;
  cpu().DI = 0x80;
  cpu().CX = 3;
  cpu().IF = 1;
  Code({0x26, 0xF3, 0xA4, 0xF4});
  SetVector(0x20, 0x0500, 0);
  Poke(Linear(0x0500, 0), {0xCF});  // IRET

  EXPECT_EQ(StepClocks(), 8u);
  EXPECT_EQ(cpu().IP, 0);
  cpu().InjectInterrupt(0x20);
  EXPECT_EQ(StepClocks(), 23u);
  EXPECT_EQ(cpu().CS, 0x0500);
  EXPECT_EQ(Stack(0), 0x0000);  // the first prefix byte
  EXPECT_EQ(Stack(1), 0x1000);
  EXPECT_EQ(StepClocks(), 17u + 1);  // IRET, plus its length after the delivery
  EXPECT_EQ(cpu().CS, 0x1000);
  EXPECT_EQ(cpu().IP, 0);
  // The handler's instruction cleared the marker: the setup is paid again, with the prefetch
  // charge of the three bytes after the IRET.
  EXPECT_EQ(StepClocks(), 8u + 3);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(cpu().IP, 3);
  EXPECT_EQ(cpu().CX, 0);
  EXPECT_EQ(Peek(Linear(0x4000, 0x80)), 0xA1);
  EXPECT_EQ(Peek(Linear(0x4000, 0x82)), 0xA3);
}

TEST_F(StringRepTest, SingleStepTrapAfterEveryElementReturnsToThePrefixWhileElementsRemain) {
  SetVector(1, 0x0500, 0);
  Poke(Linear(0x0500, 0), {0xCF});  // the debugger's handler: IRET
  cpu().TF = 1;
  cpu().CX = 2;
  Code({0xF3, 0xAA, 0x90});  // REP STOSB
  StepClocks();              // element 1, then the trap
  EXPECT_EQ(cpu().CS, 0x0500);
  EXPECT_EQ(Stack(0), 0);  // back to the REP prefix
  EXPECT_EQ(Stack(2) & 0x0100, 0x0100);
  StepClocks();  // IRET restores TF
  StepClocks();  // element 2, then the trap
  EXPECT_EQ(cpu().CS, 0x0500);
  EXPECT_EQ(Stack(0), 2);  // past the instruction now
  EXPECT_EQ(cpu().CX, 0);
}

// As the 80286 does: a REP element whose word access at offset FFFFh faults leaves CX counted
// down once before a read, twice before a store to ES:DI, and not at all when CMPSW's first
// access (ES:DI) faults; the pointers of the accesses issued so far are stepped, and nothing
// is written.
struct WordWrapCase {
  const char* name;
  uint8_t opcode;
  uint16_t si, di;
  uint16_t cx, si_after, di_after;  // from CX = 5, SI and DI as given
};
constexpr WordWrapCase kWordWrapCases[] = {
    {"LODSW", 0xAD, 0xFFFF, 0x0010, 4, 0x0001, 0x0010},
    {"OUTSW", 0x6F, 0xFFFF, 0x0010, 4, 0x0001, 0x0010},
    {"MOVSW source", 0xA5, 0xFFFF, 0xFFFF, 4, 0x0001, 0xFFFF},
    {"MOVSW destination", 0xA5, 0x0010, 0xFFFF, 3, 0x0012, 0x0001},
    {"STOSW", 0xAB, 0x0010, 0xFFFF, 3, 0x0010, 0x0001},
    {"INSW", 0x6D, 0x0010, 0xFFFF, 3, 0x0010, 0x0001},
    {"SCASW", 0xAF, 0x0010, 0xFFFF, 4, 0x0010, 0x0001},
    {"CMPSW source", 0xA7, 0xFFFF, 0x0010, 4, 0x0001, 0x0012},
    {"CMPSW destination first", 0xA7, 0xFFFF, 0xFFFF, 5, 0xFFFF, 0x0001},
};

TEST(StringWordWrap, RepeatedWordElementAtOffsetFFFFRaisesInterrupt13) {
  for (const WordWrapCase& t : kWordWrapCases) {
    SCOPED_TRACE(t.name);
    BareCpu m;
    m.SetVector(13, 0x0600, 0x0010);
    CPU286& c = m.cpu();
    c.CX = 5;
    c.SI = t.si;
    c.DI = t.di;
    c.AX = 0xBEEF;
    m.Code({0xF3, t.opcode});
    m.StepClocks();
    EXPECT_EQ(c.state_.exception_vector, 13);
    EXPECT_EQ(c.CS, 0x0600);
    EXPECT_EQ(m.Stack(0), 0x0000) << "the frame returns to the REP prefix";
    EXPECT_EQ(c.CX, t.cx);
    EXPECT_EQ(c.SI, t.si_after);
    EXPECT_EQ(c.DI, t.di_after);
    EXPECT_EQ(m.Peek(BareCpu::Linear(0x4000, 0xFFFF)), 0) << "nothing is written";
  }
}

TEST_F(StringRepTest, RepeatPrefixOnOtherOpcodeHasNoEffect) {
  cpu().CX = 5;
  Code({0xF3, 0x90});
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(cpu().IP, 2);
  EXPECT_EQ(cpu().CX, 5);
}

}  // namespace
}  // namespace pellorn::core

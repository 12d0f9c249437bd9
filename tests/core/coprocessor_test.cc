// ESC and WAIT against the MSW bits MP, EM and TS (interrupt 7 or not), and BOUND and ARPL in
// real mode.
#include <gtest/gtest.h>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

constexpr uint16_t kMp = 0x2, kEm = 0x4, kTs = 0x8;

struct NpxOutcome {
  bool interrupt7;
  uint64_t clocks;
};

// Runs one instruction with the given MSW bits; the vector-7 handler sits at 0700:0000.
NpxOutcome RunWithMsw(std::initializer_list<uint8_t> code, uint16_t msw_bits, uint16_t expected_ip_after) {
  BareCpu m;
  m.SetVector(7, 0x0700, 0);
  m.cpu().msw_ = 0xFFF0 | msw_bits;
  m.Code(code);
  const uint64_t clocks = m.StepClocks();
  const bool interrupted = m.cpu().CS == 0x0700;
  if (interrupted) {
    EXPECT_EQ(m.Stack(0), 0);  // the instruction's first byte, prefixes included
    EXPECT_EQ(m.Stack(1), 0x1000);
    EXPECT_EQ(m.cpu().state().exception_count, 0u);  // no exception record
  } else {
    EXPECT_EQ(m.cpu().IP, expected_ip_after);
  }
  return {interrupted, clocks};
}

TEST(Coprocessor, MswMatrixForEscapeAndWait) {
  for (uint16_t bits = 0; bits < 8; ++bits) {
    const uint16_t msw = static_cast<uint16_t>(bits << 1);  // MP, EM, TS
    SCOPED_TRACE(msw);
    // ESC (register form, and with a prefix and a memory operand): EM or TS raise interrupt 7.
    const bool esc_traps = msw & (kEm | kTs);
    NpxOutcome esc = RunWithMsw({0xDB, 0xE3}, msw, 2);
    EXPECT_EQ(esc.interrupt7, esc_traps);
    EXPECT_EQ(esc.clocks, 1u);
    NpxOutcome esc_mem = RunWithMsw({0x26, 0xD8, 0x47, 0x10}, msw, 4);
    EXPECT_EQ(esc_mem.interrupt7, esc_traps);
    // WAIT: only MP together with TS.
    const bool wait_traps = (msw & (kMp | kTs)) == (kMp | kTs);
    NpxOutcome wait = RunWithMsw({0x9B}, msw, 1);
    EXPECT_EQ(wait.interrupt7, wait_traps);
    EXPECT_EQ(wait.clocks, wait_traps ? 1u : 3u);
  }
}

TEST(Coprocessor, BoundRaisesInterrupt5OutsideAndUdForARegisterOperand) {
  struct Case {
    int16_t index;
    bool trap;
  };
  for (const Case c : {Case{-5, false}, Case{-6, true}, Case{7, false}, Case{8, true}}) {
    SCOPED_TRACE(c.index);
    BareCpu m;
    m.SetVector(5, 0x0700, 0);
    m.Poke(BareCpu::Linear(0x3000, 0x40), {0xFB, 0xFF, 0x07, 0x00});  // bounds -5 .. 7
    m.cpu().AX = static_cast<uint16_t>(c.index);
    m.cpu().BX = 0x40;
    m.Code({0x62, 0x07});  // BOUND AX, [BX]
    m.StepClocks();
    EXPECT_EQ(m.cpu().CS == 0x0700, c.trap);
    if (c.trap) {
      EXPECT_EQ(m.Stack(0), 0);
      EXPECT_EQ(m.cpu().state().exception_vector, 5);
    } else {
      EXPECT_EQ(m.cpu().IP, 2);
    }
  }
  BareCpu m;
  m.SetVector(6, 0x0700, 0);
  m.Code({0x62, 0xC0});
  m.StepClocks();
  EXPECT_EQ(m.cpu().CS, 0x0700);
  EXPECT_EQ(m.cpu().state().ud_opcode, 0x62);
}

TEST(Coprocessor, ArplIsUndefinedInRealModeBeforeItsModrm) {
  BareCpu m;
  m.SetVector(6, 0x0700, 0);
  m.Code({0x2E, 0x63, 0xC0});
  EXPECT_EQ(m.StepClocks(), 1u);
  EXPECT_EQ(m.cpu().CS, 0x0700);
  EXPECT_EQ(m.Stack(0), 0);
  const CPUState s = m.cpu().state();
  EXPECT_EQ(s.ud_opcode, 0x63);
  EXPECT_EQ(s.ud_ip, 0);
}

}  // namespace
}  // namespace pellorn::core

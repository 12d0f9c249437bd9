// The CS cache a protected-mode delivery or task switch loads is the descriptor it validated,
// with the accessed bit set, even when the stack (or the old TSS) overlaps the GDT and the frame
// (or the saved task) is written over that descriptor: the code runs at the level it was
// validated for and what was written stays as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "idt_fixture.h"

namespace pellorn::core {
namespace {

using namespace testing;  // NOLINT: the fixture's selectors and addresses

constexpr uint16_t kGdtStack = 0x58;  // data DPL 0 whose base is the GDT itself
constexpr uint16_t kEntry = 0x0100;   // the handler's offset: HLT
// IF, IOPL 3 and NT: pushed over the handler's access byte, the FLAGS high byte 72h would read
// as a level-3 data segment (and its accessed-bit write would set TF in the frame).
constexpr uint16_t kFlags = 0x7202;

struct FrameOverDescriptor {
  const char* name;
  uint8_t cpl;
  std::vector<uint8_t> code;     // at the interrupted CS:0000
  uint8_t vector;
  uint8_t gate_access;
  std::vector<uint16_t> frame;   // from the handler's SP upward
};

void PrintTo(const FrameOverDescriptor& c, std::ostream* os) { *os << c.name; }

const std::vector<FrameOverDescriptor> kCases = {
    // SS:SP = GDT:002Eh: IP, CS, FLAGS fill slot 28h, FLAGS high byte on its access byte.
    {"IntNAtTheSameLevel", 0, {0xCD, 0x40}, 0x40, 0x86, {0x0002, kCode0, kFlags}},
    // SS:SP = GDT:0030h: error code, IP, CS, FLAGS; CS high byte on the access byte.
    {"ExceptionWithAnErrorCode", 0, {0x2E, 0x89, 0x07}, 13, 0x86, {0x0000, 0x0000, kCode0, kFlags}},
    // From level 3 onto the level-0 stack of the TSS, GDT:0032h: IP, CS, FLAGS, old SP, old SS.
    {"IntNToAnInnerLevel", 3, {0xCD, 0x40}, 0x40, 0xE6, {0x0002, kCode3 | 3, kFlags, 0x1000, kStack3 | 3}},
};

class DeliveryCache : public IdtFixture, public ::testing::WithParamInterface<FrameOverDescriptor> {};

TEST_P(DeliveryCache, IsTheValidatedDescriptorWhenTheFrameLandsOnIt) {
  const FrameOverDescriptor& t = GetParam();
  CPU286& c = cpu();
  EnterPm(t.cpl);
  Seg(kGdtStack, kGdt, 0xFFFF, 0x92);
  Gate(t.vector, kHandler, kEntry, t.gate_access);
  Poke(kHandlerBase + kEntry, {0xF4});  // HLT: refused above level 0
  const uint16_t sp = static_cast<uint16_t>((kHandler & 0xFFF8) + 2 * t.frame.size());
  if (t.cpl == 0) {
    c.SS = kGdtStack;
    c.ss_cache_ = {kGdt, 0xFFFF, 0x93, 1};
    c.SP = sp;
  } else {
    PokeWord(kTss1 + 0x02, sp);
    PokeWord(kTss1 + 0x04, kGdtStack);
  }
  c.IF = 1;
  c.IOPL = 3;
  c.NT = 1;
  for (size_t i = 0; i < t.code.size(); ++i) Poke(c.cs_base_ + i, {t.code[i]});

  c.Step();
  ASSERT_EQ(c.CS, kHandler);
  ASSERT_EQ(c.IP, kEntry);
  EXPECT_EQ(c.cs_cache_.base, kHandlerBase);
  EXPECT_EQ(c.cs_cache_.limit, 0x0FFF);
  EXPECT_EQ(c.cs_cache_.access, 0x9B) << "the validated access byte 9Ah with A set";
  EXPECT_EQ(c.cs_cache_.valid, 1);
  EXPECT_EQ(c.CurrentCpl(), 0);
  EXPECT_EQ(c.SS & 0xFFF8, kGdtStack);
  for (size_t k = 0; k < t.frame.size(); ++k) EXPECT_EQ(Top(k), t.frame[k]) << "frame word " << k << " as pushed";

  const uint64_t faults = c.state_.exception_count;
  c.Step();
  EXPECT_EQ(c.halted_, 1) << "the handler runs at level 0";
  EXPECT_EQ(c.state_.exception_count, faults);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryCache, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrameOverDescriptor>& i) { return std::string(i.param.name); });

// The running task's TSS lies over GDT slots 50h-68h, so that saving it writes the old AX over
// the access byte of task 2's code descriptor (50h), which the switch validated before.
using TaskSwitchCache = IdtFixture;

TEST_F(TaskSwitchCache, IsTheValidatedCodeDescriptorAndTheSavedTaskStaysAsSaved) {
  CPU286& c = cpu();
  constexpr uint32_t kOldTss = kGdt + kTaskCode - 0x0E;  // saved IP on slot 50h's limit
  Seg(kTssSel1, kOldTss, 0x2B, 0x83);
  c.tss_cache_ = {kOldTss, 0x2B};
  Gate(0x20, kTssSel2, 0, 0x85);
  c.AX = 0x7211;  // AH on the access byte: a level-3 data segment if it were read back
  c.IP = 0x0033;

  ASSERT_EQ(c.HandleExternalInterrupt(0x20), 167u);
  EXPECT_EQ(c.CS, kTaskCode);
  EXPECT_EQ(c.cs_cache_.base, 0xA0000u);
  EXPECT_EQ(c.cs_cache_.limit, 0x0FFF);
  EXPECT_EQ(c.cs_cache_.access, 0x9B) << "the validated access byte 9Ah with A set";
  EXPECT_EQ(c.CurrentCpl(), 0);
  EXPECT_EQ(PeekWord(kOldTss + 0x0E), 0x0033) << "the old task's IP as saved";
  EXPECT_EQ(PeekWord(kOldTss + 0x12), 0x7211) << "the old task's AX as saved";
}

}  // namespace
}  // namespace pellorn::core

// Far JMP and far CALL targets in protected mode: the refusal table (one row per target kind,
// TSS and task-gate checks included), direct transfers with their RPL rule, JMP and CALL through
// a call gate at the same level, CALL inward with the stack from the TSS and the parameter copy.
#include <gtest/gtest.h>

#include <vector>

#include "pm_fixture.h"

namespace pellorn::core {
namespace {

constexpr uint16_t kTarget = 0x0028;  // the slot each row writes
constexpr uint16_t kCode0 = 0x0030;   // a DPL 0 non-conforming code segment at 70000h
constexpr uint16_t kCode3 = 0x003B;   // a DPL 3 code segment at 80000h
constexpr uint16_t kStack0 = 0x0040;  // DPL 0 stack at 90000h
constexpr uint16_t kShortCode = 0x0060;  // DPL 0 code with limit 0100h
constexpr uint16_t kBusyTss = 0x0050, kShortTss = 0x0058;
constexpr uint32_t kTss = 0x26000;

struct TargetCase {
  const char* name;
  bool jmp;
  uint8_t cpl;
  uint16_t selector;
  uint8_t access;  // of the descriptor at kTarget
  uint16_t gate_target;  // for gates
  uint8_t vector;        // 0: accepted
  uint16_t error;
  uint16_t out_cs;       // when accepted
};

const std::vector<TargetCase> kTargetCases = {
    {"NullSelectorIsGp0", true, 0, 0x0000, 0, 0, 13, 0, 0},
    {"LdtEntryZeroIsAnOrdinarySlot", true, 0, 0x0004, 0x9A, 0, 0, 0, 0x0004},
    {"BeyondTheGdtIsGp", false, 0, 0x0200, 0, 0, 13, 0x0200, 0},
    {"DataSegmentIsGp", false, 0, kTarget, 0x92, 0, 13, kTarget, 0},
    {"NotPresentDataIsGp", false, 0, kTarget, 0x12, 0, 13, kTarget, 0},
    {"NotPresentCodeIsNp", true, 0, kTarget, 0x1A, 0, 11, kTarget, 0},
    {"NotPresentCodeOfAnotherLevelIsGp", true, 3, 0x002B, 0x1A, 0, 13, kTarget, 0},
    {"BusyTssIsGp", true, 0, kTarget, 0x83, 0, 13, kTarget, 0},
    {"TssInTheLdtIsGp", false, 0, 0x000C, 0x81, 0, 13, 0x000C, 0},
    {"TssDplBelowCplIsGp", true, 3, 0x002B, 0x81, 0, 13, kTarget, 0},
    {"NotPresentTssIsNp", false, 0, kTarget, 0x01, 0, 11, kTarget, 0},
    {"TssBelow2BhIsTs", true, 0, kShortTss, 0, 0, 10, kShortTss, 0},
    {"NotPresentTssOfAnotherLevelIsGp", false, 3, 0x002B, 0x01, 0, 13, kTarget, 0},
    {"TaskGateDplBelowCplIsGp", false, 3, 0x002B, 0x85, kBusyTss, 13, kTarget, 0},
    {"NotPresentTaskGateIsNp", true, 0, kTarget, 0x05, kBusyTss, 11, kTarget, 0},
    {"TaskGateToABusyTssIsGp", false, 0, kTarget, 0x85, kBusyTss, 13, kBusyTss, 0},
    {"TaskGateToAShortTssIsTs", true, 0, kTarget, 0x85, kShortTss, 10, kShortTss, 0},
    {"TaskGateToADataSegmentIsGp", false, 0, kTarget, 0x85, kStack0, 13, kStack0, 0},
    {"TaskGateToAnLdtTssSelectorIsGp", false, 0, kTarget, 0x85, kBusyTss | 4, 13, kBusyTss | 4, 0},
    {"InterruptGateIsGp", false, 0, kTarget, 0x86, 0, 13, kTarget, 0},
    {"NotPresentInterruptGateIsGp", false, 0, kTarget, 0x06, 0, 13, kTarget, 0},
    {"JmpThroughACallGateStaysAtItsLevel", true, 0, kTarget, 0x84, kCode0, 0, 0, kCode0},
    {"JmpThroughACallGateInwardIsGp", true, 3, 0x002B, 0xE4, kCode0, 13, kCode0, 0},
    {"JmpThroughACallGateToConformingCodeKeepsTheLevel", true, 3, 0x002B, 0xE4, 0x0068, 0, 0, 0x006B},
    {"DirectTargetBeyondTheLimitIsGp0", true, 0, kShortCode, 0, 0, 13, 0, 0},
    {"GateTargetBeyondTheLimitIsGp0", false, 0, kTarget, 0x84, kShortCode, 13, 0, 0},
    {"NonConformingOfAnotherLevelIsGp", false, 3, 0x002B, 0x9A, 0, 13, kTarget, 0},
    {"RplAboveCplIsGp", false, 2, 0x002B, 0xDA, 0, 13, kTarget, 0},
    {"ConformingOfDpl0AtLevel3KeepsLevel3", false, 3, 0x002B, 0x9E, 0, 0, 0, 0x002B},
    {"LowerRplTakesTheCplAsRpl", true, 3, 0x0028, 0xFA, 0, 0, 0, 0x002B},
    {"GateDplBelowCplIsGp", false, 3, 0x002B, 0x84, kCode0, 13, kTarget, 0},
    {"GateToNullIsGp0", false, 0, kTarget, 0x84, 0x0000, 13, 0, 0},
    {"GateToAnOuterLevelIsGp", false, 0, kTarget, 0x84, kCode3, 13, kCode3 & 0xFFFC, 0},
    {"GateAtTheSameLevel", false, 0, kTarget, 0x84, kCode0, 0, 0, kCode0},
    {"ReservedTypeCPassesAsACallGate", false, 0, kTarget, 0x8C, kCode0, 0, 0, kCode0},
};

class FarGateFixture : public testing::ProtectedModeFixture {
 protected:
  void SetUp() override {
    Descriptor(kCode0, 0x70000, 0xFFFF, 0x9A);
    Descriptor(kCode3, 0x80000, 0xFFFF, 0xFA);
    Descriptor(kStack0, 0x90000, 0xFFFF, 0x92);
    Descriptor(kShortCode, 0x70000, 0x0100, 0x9A);
    Descriptor(0x0068, 0x70000, 0xFFFF, 0x9E);  // conforming, DPL 0
    Descriptor(kBusyTss, 0x27000, 0x2B, 0x83);
    Descriptor(kShortTss, 0x27000, 0x2A, 0x81);
    // TSS: SP0 0800h, SS0 kStack0.
    Poke(kTss + 2, {0x00, 0x08, static_cast<uint8_t>(kStack0), 0x00});
  }
  void Level(uint8_t cpl) {
    EnterProtectedMode(cpl);
    cpu().tss_cache_ = {kTss, 0x2B};
  }
};

class FarTargetTable : public FarGateFixture, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(FarTargetTable, AcceptsACodeTargetOrDeliversOneFault) {
  const TargetCase& t = GetParam();
  Level(t.cpl);
  if (t.access != 0) {
    if ((t.access & 0x10) == 0 && ((t.access & 0x07) == 4 || (t.access & 0x07) == 5))
      Gate(t.selector, t.gate_target, 0x0123, 2, t.access);
    else
      Descriptor(t.selector, 0x50000, 0xFFFF, t.access);
  }
  CPU286& c = cpu();
  const uint16_t sp = c.SP, ss = c.SS;
  const uint64_t faults = c.state_.exception_count;
  CPU286::SegDescCache cache{0, 0xFFFF, 0, 0};
  uint16_t out_cs = t.selector, out_ip = 0x0456;
  const bool ok = c.ResolveFarControlTargetStep(t.selector, 0x0456, cache, out_cs, out_ip, t.jmp, 0x0008, 0x0010, 0x9A);
  if (t.vector != 0) {
    ASSERT_FALSE(ok);
    EXPECT_EQ(c.state_.exception_count, faults + 1);
    EXPECT_EQ(c.state_.exception_vector, t.vector);
    EXPECT_EQ(c.state_.exception_error_code, t.error);
    EXPECT_EQ(c.SS, ss);
    EXPECT_EQ(c.SP, sp);
    return;
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.state_.exception_count, faults);
  EXPECT_EQ(out_cs, t.out_cs);
  EXPECT_EQ(cache.valid, 1);
  EXPECT_EQ(c.SP, sp) << "no stack switch";
}

INSTANTIATE_TEST_SUITE_P(Rows, FarTargetTable, ::testing::ValuesIn(kTargetCases),
                         [](const ::testing::TestParamInfo<TargetCase>& i) { return std::string(i.param.name); });

using FarGates = FarGateFixture;

// CALL FAR from level 3 through a gate with two parameter words to level 0: new stack from the
// TSS, old SS:SP and the parameters in their order, then the return address; RETF 4 goes back
// to level 3 with the outer SP raised by 4 and a level-0 DS emptied.
TEST_F(FarGates, InwardCallCopiesParametersAndRetfReturnsOutward) {
  Level(3);
  Gate(0x0048 | 3, kCode0, 0x0200, 0x22, 0xE4);  // DPL 3 gate, word count 2 (bits 7-5 ignored)
  Descriptor(0x0008, 0x10000, 0xFFFF, 0xFB);     // the caller's level-3 code and stack
  Descriptor(0x0010, 0x30000, 0xFFFF, 0xF3);
  CPU286& c = cpu();
  c.DS = 0x0043;                               // a level-0 data segment in DS at level 3
  Descriptor(0x0040, 0x90000, 0xFFFF, 0x92);
  c.ds_cache_ = {0x90000, 0xFFFF, 0x93, 1};
  Poke(0x30000 + 0x0FFC, {0x11, 0x11, 0x22, 0x22});  // the two parameters at SS:0FFC
  c.SP = 0x0FFC;
  PmCode({0x9A, 0x00, 0x00, 0x4B, 0x00});  // call 004Bh:0000
  const uint64_t before = c.state_.cycle_count;
  c.Step();
  EXPECT_EQ(c.state_.cycle_count - before, 86u + 8) << "inward call with 2 parameters";
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.IP, 0x0200);
  EXPECT_EQ(c.SS, kStack0);
  EXPECT_EQ(c.CurrentCpl(), 0);
  EXPECT_EQ(c.SP, 0x0800 - 12);
  const uint32_t s = 0x90000 + c.SP;
  EXPECT_EQ(PeekWord(s + 0), 0x0005) << "return IP";
  EXPECT_EQ(PeekWord(s + 2), 0x000B) << "return CS";
  EXPECT_EQ(PeekWord(s + 4), 0x1111) << "the parameter nearest the old top";
  EXPECT_EQ(PeekWord(s + 6), 0x2222);
  EXPECT_EQ(PeekWord(s + 8), 0x0FFC) << "old SP";
  EXPECT_EQ(PeekWord(s + 10), 0x0013) << "old SS";
  EXPECT_EQ(AccessByte(kCode0) & 1, 1);
  EXPECT_EQ(AccessByte(kStack0) & 1, 1);
  Poke(0x70200, {0xCA, 0x04, 0x00});  // retf 4
  c.Step();
  EXPECT_EQ(c.CS, 0x000B);
  EXPECT_EQ(c.IP, 0x0005);
  EXPECT_EQ(c.SS, 0x0013);
  EXPECT_EQ(c.SP, 0x1000);
  EXPECT_EQ(c.CurrentCpl(), 3);
  EXPECT_EQ(c.DS, 0) << "a level-0 segment is not usable at level 3";
  EXPECT_EQ(c.ES, 0x1B);
}

TEST_F(FarGates, InwardCallWithoutRoomOrWithABadStackChangesNothing) {
  struct Row {
    const char* what;
    uint16_t new_sp;
    uint16_t new_ss;
    uint8_t ss_access;
    uint16_t old_sp;
    uint8_t vector;
    uint16_t error;
  };
  const Row rows[] = {
      {"new SP too low for 8 bytes", 0x0006, kStack0, 0x92, 0x1000, 12, 0},
      {"parameters past the old top", 0x0800, kStack0, 0x92, 0xFFFE, 12, 0},
      {"null new SS", 0x0800, 0x0000, 0x92, 0x1000, 10, 0},
      {"new SS of the wrong level", 0x0800, kStack0, 0xF2, 0x1000, 10, kStack0},
      {"new SS with the wrong RPL", 0x0800, kStack0 | 1, 0x92, 0x1000, 10, kStack0},
      {"read-only new SS", 0x0800, kStack0, 0x90, 0x1000, 10, kStack0},
      {"code as the new SS", 0x0800, kCode0, 0x92, 0x1000, 10, kCode0},
      {"new SS beyond the GDT", 0x0800, 0x0200, 0x92, 0x1000, 10, 0x0200},
      {"new SS not present", 0x0800, kStack0, 0x12, 0x1000, 12, kStack0},
      {"new SS not present and of the wrong level", 0x0800, kStack0, 0x72, 0x1000, 10, kStack0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Level(3);
    Descriptor(kStack0, 0x90000, 0xFFFF, r.ss_access);
    Poke(kTss + 2, {static_cast<uint8_t>(r.new_sp), static_cast<uint8_t>(r.new_sp >> 8),
                    static_cast<uint8_t>(r.new_ss), static_cast<uint8_t>(r.new_ss >> 8)});
    Gate(0x0048, kCode0, 0x0200, r.old_sp == 0xFFFE ? 2 : 0, 0xE4);
    CPU286& c = cpu();
    c.SP = r.old_sp;
    CPU286::SegDescCache cache{0, 0xFFFF, 0, 0};
    uint16_t out_cs = 0, out_ip = 0;
    EXPECT_FALSE(c.ResolveFarControlTargetStep(0x004B, 0, cache, out_cs, out_ip, false, 0x0B, 0, 0x9A));
    EXPECT_EQ(c.state_.exception_vector, r.vector);
    EXPECT_EQ(c.state_.exception_error_code, r.error);
    EXPECT_EQ(c.SS, 0x13);
    EXPECT_EQ(c.SP, r.old_sp);
  }
}

TEST_F(FarGates, RealModeTakesAnySelector) {
  CPU286& c = cpu();
  CPU286::SegDescCache cache{};
  uint16_t out_cs = 0, out_ip = 0;
  ASSERT_TRUE(c.ResolveFarControlTargetStep(0xF123, 0x4567, cache, out_cs, out_ip, true, 0, 0, 0xEA));
  EXPECT_EQ(out_cs, 0xF123);
  EXPECT_EQ(out_ip, 0x4567);
  EXPECT_EQ(cache.base, 0xF1230u);
  EXPECT_EQ(cache.access, 0x9B);
}

// Near branches test their target against the CS limit at the branch: #GP(0) with CS:IP at the
// branch, the stack, CX and IP as they were. A target at the limit runs.
struct NearBranchCase {
  const char* name;
  std::vector<uint8_t> code;
  uint16_t ax, cx;
  uint8_t zf;
  bool faults;
  uint16_t ip;  // when it runs
};

const std::vector<NearBranchCase> kNearBranchCases = {
    {"JmpShortBeyondTheLimit", {0xEB, 0x50}, 0, 0, 0, true, 0},
    {"JmpShortToTheLimitRuns", {0xEB, 0x3E}, 0, 0, 0, false, 0x40},
    {"JmpNearBeyondTheLimit", {0xE9, 0x00, 0x01}, 0, 0, 0, true, 0},
    {"JccTakenBeyondTheLimit", {0x74, 0x50}, 0, 0, 1, true, 0},
    {"JccNotTakenRuns", {0x75, 0x50}, 0, 0, 1, false, 2},
    {"Jcc16BeyondTheLimit", {0x0F, 0x84, 0x00, 0x01}, 0, 0, 1, true, 0},
    {"CallNearBeyondTheLimitPushesNothing", {0xE8, 0x00, 0x01}, 0, 0, 0, true, 0},
    {"CallIndirectBeyondTheLimitPushesNothing", {0xFF, 0xD0}, 0x0100, 0, 0, true, 0},
    {"JmpIndirectBeyondTheLimit", {0xFF, 0xE0}, 0x0041, 0, 0, true, 0},
    {"RetBeyondTheLimitPopsNothing", {0xC3}, 0, 0, 0, true, 0},
    {"RetImmBeyondTheLimitPopsNothing", {0xC2, 0x04, 0x00}, 0, 0, 0, true, 0},
    {"LoopBeyondTheLimitKeepsCx", {0xE2, 0x50}, 0, 5, 0, true, 0},
    {"JcxzBeyondTheLimit", {0xE3, 0x50}, 0, 0, 0, true, 0},
};

class NearBranchTable : public testing::ProtectedModeFixture,
                        public ::testing::WithParamInterface<NearBranchCase> {};

TEST_P(NearBranchTable, ChecksTheTargetAtTheBranch) {
  const NearBranchCase& t = GetParam();
  EnterProtectedMode(0);
  CPU286& c = cpu();
  c.cs_cache_.limit = 0x0040;
  c.AX = t.ax;
  c.CX = t.cx;
  c.ZF = t.zf;
  Poke(0x30000 + 0x1000, {0x00, 0x01});  // a return address beyond the limit
  for (size_t i = 0; i < t.code.size(); ++i) PhysicalMemory::data_[c.cs_base_ + i] = t.code[i];
  const uint64_t faults = c.state_.exception_count;
  c.Step();
  if (!t.faults) {
    EXPECT_EQ(c.state_.exception_count, faults);
    EXPECT_EQ(c.IP, t.ip);
    return;
  }
  EXPECT_EQ(c.state_.exception_count, faults + 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0);
  EXPECT_EQ(c.state_.exception_ip, 0) << "at the branch, not at the target";
  EXPECT_EQ(c.IP, 0);
  EXPECT_EQ(c.SP, 0x1000);
  EXPECT_EQ(c.CX, t.cx);
}

INSTANTIATE_TEST_SUITE_P(Rows, NearBranchTable, ::testing::ValuesIn(kNearBranchCases),
                         [](const ::testing::TestParamInfo<NearBranchCase>& i) { return std::string(i.param.name); });

// A far transfer to an offset beyond the new CS limit faults at the transfer instruction and
// pushes nothing.
TEST_F(FarGates, FarCallBeyondTheTargetLimitFaultsAtTheCall) {
  Level(0);
  CPU286& c = cpu();
  PmCode({0x9A, 0x00, 0x02, static_cast<uint8_t>(kShortCode), 0x00});  // call kShortCode:0200
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0);
  EXPECT_EQ(c.state_.exception_ip, 0);
  EXPECT_EQ(c.SP, 0x1000);
  EXPECT_EQ(c.CS, 0x0008);
}

}  // namespace
}  // namespace pellorn::core

// The descriptor instructions: LAR, LSL, VERR and VERW answer through ZF without faulting (a
// table of descriptors and levels), LLDT and LTR load their registers or change nothing, and
// the privilege rule of the 0Fh system forms.
#include <gtest/gtest.h>

#include <vector>

#include "pm_fixture.h"

namespace pellorn::core {
namespace {

enum Op : uint8_t { kLar, kLsl, kVerr, kVerw };

struct CheckCase {
  const char* name;
  Op op;
  uint8_t cpl;
  uint16_t selector;
  uint8_t access;  // of the descriptor at slot 28h (0: none written)
  bool zf;
  uint16_t result;  // LAR/LSL destination on a pass
  bool marks_accessed;
};

const std::vector<CheckCase> kCheckCases = {
    {"LarOfANullSelectorFails", kLar, 0, 0x0000, 0, false, 0, false},
    {"LarOfAnLdtIndexZeroFails", kLar, 0, 0x0006, 0, false, 0, false},
    {"LarBeyondTheGdtFails", kLar, 0, 0x0200, 0, false, 0, false},
    {"LarOfDpl0DataAtLevel3Fails", kLar, 3, 0x002B, 0x93, false, 0, false},
    {"LarOfExpandDownSkipsThePrivilegeTest", kLar, 3, 0x002B, 0x96, true, 0x9600, true},
    {"LarOfANotPresentSegmentPasses", kLar, 0, 0x0028, 0x12, true, 0x1200, true},
    {"LarOfAnLdtDescriptorPasses", kLar, 0, 0x0028, 0x82, true, 0x8200, false},
    {"LarOfAnInterruptGateFails", kLar, 0, 0x0028, 0x86, false, 0, false},
    {"LslOfACallGateGivesItsOffset", kLsl, 0, 0x0028, 0x84, true, 0x0FFF, false},
    {"LslOfDataGivesTheLimit", kLsl, 3, 0x002B, 0xF2, true, 0x0FFF, true},
    {"VerrOfExecuteOnlyCodeFails", kVerr, 0, 0x0028, 0x98, false, 0, false},
    {"VerrOfConformingCodeSkipsPrivilege", kVerr, 3, 0x002B, 0x9E, true, 0, true},
    {"VerrOfANotPresentSegmentFails", kVerr, 0, 0x0028, 0x12, false, 0, false},
    {"VerrOfASystemDescriptorFails", kVerr, 0, 0x0028, 0x81, false, 0, false},
    {"VerrOfDpl2DataWithRpl3Fails", kVerr, 0, 0x002B, 0xD2, false, 0, false},
    {"VerwOfReadableCodeFails", kVerw, 0, 0x0028, 0x9A, false, 0, false},
    {"VerwOfReadOnlyDataFails", kVerw, 0, 0x0028, 0x90, false, 0, false},
    {"VerwOfWritableDataPasses", kVerw, 3, 0x002B, 0xF2, true, 0, true},
};

class DescriptorCheckTable : public testing::ProtectedModeFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DescriptorCheckTable, AnswersThroughZfAndNeverFaults) {
  const CheckCase& t = GetParam();
  EnterProtectedMode(t.cpl);
  if (t.access != 0) Descriptor(0x28, 0x50000, 0x0FFF, t.access);
  CPU286& c = cpu();
  c.AX = t.selector;
  c.DX = 0x7777;
  c.ZF = t.zf ? 0 : 1;
  const uint64_t faults = c.state_.exception_count;
  const uint64_t clocks_before = c.state_.cycle_count;
  switch (t.op) {
    case kLar: PmCode({0x0F, 0x02, 0xD0}); break;  // lar dx,ax
    case kLsl: PmCode({0x0F, 0x03, 0xD0}); break;  // lsl dx,ax
    case kVerr: PmCode({0x0F, 0x00, 0xE0}); break;  // verr ax
    case kVerw: PmCode({0x0F, 0x00, 0xE8}); break;  // verw ax
  }
  c.Step();
  EXPECT_EQ(c.state_.exception_count, faults);
  EXPECT_EQ(c.ZF, t.zf ? 1 : 0);
  EXPECT_EQ(c.IP, 3);
  if (t.op == kLar || t.op == kLsl) {
    EXPECT_EQ(c.DX, t.zf ? t.result : 0x7777);
    EXPECT_EQ(c.state_.cycle_count - clocks_before, 14u);
  }
  if (t.access != 0) {
    EXPECT_EQ(AccessByte(0x28), t.access | (t.marks_accessed ? 1 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorCheckTable, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

using ProtectedSystemInstructions = testing::ProtectedModeFixture;

TEST_F(ProtectedSystemInstructions, LldtAndLtrLoadTheirRegistersOrChangeNothing) {
  EnterProtectedMode(0);
  Descriptor(0x28, 0x051234, 0x00FF, 0x82);  // an LDT
  Descriptor(0x30, 0x061000, 0x002B, 0x81);  // an available TSS
  CPU286& c = cpu();
  // lldt ax ; lldt bx ; ltr cx ; ltr dx ; sldt si ; str di
  PmCode({0x0F, 0x00, 0xD0, 0x0F, 0x00, 0xD3, 0x0F, 0x00, 0xD9, 0x0F, 0x00, 0xDA, 0x0F, 0x00, 0xC6, 0x0F, 0x00, 0xCF});
  c.AX = 0x002B;  // RPL bits are kept
  c.BX = 0x002C;  // TI set: nothing happens
  c.CX = 0x0030;
  c.DX = 0x0004;  // index 0: nothing happens
  c.Step();
  EXPECT_EQ(c.ldtr_, 0x002B);
  EXPECT_EQ(c.ldt_cache_.base, 0x051234u);
  EXPECT_EQ(c.ldt_cache_.limit, 0x00FF);
  c.Step();
  EXPECT_EQ(c.ldtr_, 0x002B);
  c.Step();
  EXPECT_EQ(c.tr_, 0x0030);
  EXPECT_EQ(c.tss_cache_.base, 0x061000u);
  EXPECT_EQ(AccessByte(0x30), 0x83) << "the TSS is busy";
  c.Step();
  EXPECT_EQ(c.tr_, 0x0030);
  c.Step();
  c.Step();
  EXPECT_EQ(c.SI, 0x002B);
  EXPECT_EQ(c.DI, 0x0030);
  // lldt of a selector 0-7 empties the LDT register.
  c.AX = 0x0006;
  PmCode({0x0F, 0x00, 0xD0});
  c.Step();
  EXPECT_EQ(c.ldtr_, 0);
  EXPECT_EQ(c.ldt_cache_.base, 0u);
  EXPECT_EQ(c.ldt_cache_.limit, 0xFFFF);
}

// LGDT, LIDT, LLDT, LTR, LMSW, CLTS and MSW-from-AX are privileged.
TEST_F(ProtectedSystemInstructions, PrivilegedFormsFaultAboveLevel0) {
  const std::vector<std::vector<uint8_t>> privileged = {
      {0x0F, 0x01, 0x16, 0x00, 0x00},  // lgdt [0]
      {0x0F, 0x01, 0x1E, 0x00, 0x00},  // lidt [0]
      {0x0F, 0x00, 0xD0},              // lldt ax
      {0x0F, 0x00, 0xD8},              // ltr ax
      {0x0F, 0x01, 0xF0},              // lmsw ax
      {0x0F, 0x06},                    // clts
      {0x0F, 0x22, 0xC0},              // msw from ax
  };
  for (const auto& code : privileged) {
    SCOPED_TRACE(::testing::PrintToString(code));
    EnterProtectedMode(1);
    CPU286& c = cpu();
    c.AX = 0;
    c.msw_ = 0xFFF9;  // TS set: CLTS and LMSW must leave it
    for (size_t i = 0; i < code.size(); ++i) PhysicalMemory::data_[0x10000 + i] = code[i];
    const uint64_t faults = c.state_.exception_count;
    c.Step();
    EXPECT_EQ(c.state_.exception_count, faults + 1);
    EXPECT_EQ(c.state_.exception_vector, 13);
    EXPECT_EQ(c.state_.exception_error_code, 0);
    EXPECT_EQ(c.msw_, 0xFFF9);
    EXPECT_EQ(c.gdtr_.base, testing::kPmGdt);
  }
}

}  // namespace
}  // namespace pellorn::core

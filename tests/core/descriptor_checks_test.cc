// The descriptor instructions: LAR, LSL, VERR and VERW answer through ZF without faulting (a
// table of descriptors and levels), LLDT and LTR load their registers or fault on the selector
// (a table too), and the privilege rule of the 0Fh system forms.
#include <gtest/gtest.h>

#include <vector>

#include "pm_fixture.h"

namespace pellorn::core {
namespace {

// Executes single protected-mode instructions and compares the registers, the descriptor's access
// byte and the exception record with expected values. Each table row supplies a selector and
// mostly a descriptor, and its parameterised test puts the selector in AX, encodes one
// instruction, takes one Step and checks the outcome. EnterProtectedMode comes first in each test,
// because the descriptors, registers and counters set after it are the starting point of the
// comparison. The registers start from values that differ from the expected result, so an
// instruction that does nothing does not pass as one that works.
enum Op : uint8_t { kLar, kLsl, kVerr, kVerw };

struct CheckCase {
  const char* name;
  Op op;
  uint8_t cpl;
  uint16_t selector;
  uint8_t access;  // of the descriptor at the selector's slot (0: none written)
  // Expected ZF. The test starts ZF at the opposite value, so the instruction has to write it in
  // both directions.
  bool zf;
  // For LAR this is the access byte in the high half over a zero low half, as read before the
  // accessed bit is set: 9Eh gives 9E00h although memory then holds 9Fh. For LSL it is the limit.
  uint16_t result;  // LAR/LSL destination on a pass
  // True just for LAR and LSL passes on code or data descriptors. System descriptors, VERR, VERW
  // and refused checks leave the access byte as it was.
  bool marks_accessed;
};

// The low selector bits matter: 002Bh is slot 28h with RPL 3, and 0004h is entry 0 of the LDT. The
// weaker of CPL and RPL counts, so DPL 2 data (D2h) through 002Bh fails even at level 0, since 3
// is above 2.
const std::vector<CheckCase> kCheckCases = {
    {"LarOfANullSelectorFails", kLar, 0, 0x0000, 0, false, 0, false},
    {"LarOfLdtEntryZeroPasses", kLar, 0, 0x0004, 0x92, true, 0x9200, true},
    {"LarBeyondTheGdtFails", kLar, 0, 0x0200, 0, false, 0, false},
    {"LarOfDpl0DataAtLevel3Fails", kLar, 3, 0x002B, 0x93, false, 0, false},
    {"LarOfExpandDownDpl0AtLevel3Fails", kLar, 3, 0x002B, 0x96, false, 0, false},
    {"LarOfConformingCodeSkipsThePrivilegeTest", kLar, 3, 0x002B, 0x9E, true, 0x9E00, true},
    {"LarOfACallGatePasses", kLar, 0, 0x0028, 0x84, true, 0x8400, false},
    {"LarOfANotPresentSegmentPasses", kLar, 0, 0x0028, 0x12, true, 0x1200, true},
    {"LarOfAnLdtDescriptorPasses", kLar, 0, 0x0028, 0x82, true, 0x8200, false},
    {"LarOfAnInterruptGateFails", kLar, 0, 0x0028, 0x86, false, 0, false},
    {"LslOfACallGateFails", kLsl, 0, 0x0028, 0x84, false, 0, false},
    {"LslOfATaskGateFails", kLsl, 0, 0x0028, 0x85, false, 0, false},
    {"LslOfATssGivesItsLimit", kLsl, 0, 0x0028, 0x81, true, 0x0FFF, false},
    {"LslOfExpandDownDpl0AtLevel3Fails", kLsl, 3, 0x002B, 0x96, false, 0, false},
    {"LslOfDataGivesTheLimit", kLsl, 3, 0x002B, 0xF2, true, 0x0FFF, true},
    {"VerrOfExecuteOnlyCodeFails", kVerr, 0, 0x0028, 0x98, false, 0, false},
    {"VerrOfConformingCodeSkipsPrivilege", kVerr, 3, 0x002B, 0x9E, true, 0, false},
    {"VerrOfANotPresentSegmentPasses", kVerr, 0, 0x0028, 0x12, true, 0, false},
    {"VerrOfLdtEntryZeroPasses", kVerr, 3, 0x0007, 0xF2, true, 0, false},
    {"VerrOfExpandDownDpl0AtLevel3Fails", kVerr, 3, 0x002B, 0x96, false, 0, false},
    {"VerrOfASystemDescriptorFails", kVerr, 0, 0x0028, 0x81, false, 0, false},
    {"VerrOfDpl2DataWithRpl3Fails", kVerr, 0, 0x002B, 0xD2, false, 0, false},
    {"VerwOfReadableCodeFails", kVerw, 0, 0x0028, 0x9A, false, 0, false},
    {"VerwOfReadOnlyDataFails", kVerw, 0, 0x0028, 0x90, false, 0, false},
    {"VerwOfWritableDataPasses", kVerw, 3, 0x002B, 0xF2, true, 0, false},
    {"VerwOfNotPresentWritableDataPasses", kVerw, 3, 0x002B, 0x72, true, 0, false},
};

class DescriptorCheckTable : public testing::ProtectedModeFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DescriptorCheckTable, AnswersThroughZfAndNeverFaults) {
  const CheckCase& t = GetParam();
  EnterProtectedMode(t.cpl);
  // Rows with access 0 write no descriptor, because their selector is null or lies beyond the GDT.
  if (t.access != 0) Descriptor(t.selector, 0x50000, 0x0FFF, t.access);
  CPU286& c = cpu();
  c.AX = t.selector;
  // A marker that a refused LAR or LSL must leave in the destination.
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
  // All four encodings are three bytes long, so IP 3 shows that execution went on after the
  // instruction, on a failed check too.
  EXPECT_EQ(c.IP, 3);
  if (t.op == kLar || t.op == kLsl) {
    EXPECT_EQ(c.DX, t.zf ? t.result : 0x7777);
    // The cost is the same for a pass and a failure.
    EXPECT_EQ(c.state_.cycle_count - clocks_before, 14u);
  }
  if (t.access != 0) {
    EXPECT_EQ(AccessByte(t.selector), t.access | (t.marks_accessed ? 1 : 0));
  }
}

// The row name becomes the test's suffix, so names must be unique within the table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Rows, DescriptorCheckTable, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

using ProtectedSystemInstructions = testing::ProtectedModeFixture;

// LLDT and LTR: the selector checks (one row per case); a refusal changes no register.
struct LoadRegisterCase {
  const char* name;
  bool ltr;
  uint16_t selector;
  uint8_t access;  // of the descriptor at the selector's slot (0: none written)
  uint8_t vector;  // 0: loaded
  // The selector with its RPL bits cleared and TI kept: 0002h reports 0, 0034h stays 0034h.
  uint16_t error;
};

// The type is tested before the present bit: a not-present data segment (12h) given to LTR is
// vector 13, while a not-present TSS (01h) is vector 11.
const std::vector<LoadRegisterCase> kLoadRegisterCases = {
    {"LldtOfAnLdtLoadsKeepingRpl", false, 0x002B, 0x82, 0, 0},
    {"LldtOfNullEmptiesTheLdt", false, 0x0003, 0, 0, 0},
    {"LldtWithTiSetIsGp", false, 0x000C, 0x82, 13, 0x000C},
    {"LldtBeyondTheGdtIsGp", false, 0x0200, 0, 13, 0x0200},
    {"LldtOfADataSegmentIsGp", false, 0x0028, 0x92, 13, 0x0028},
    {"LldtOfATssIsGp", false, 0x0028, 0x81, 13, 0x0028},
    {"LldtOfANotPresentLdtIsNp", false, 0x0028, 0x02, 11, 0x0028},
    {"LtrOfAnAvailableTssLoadsAndMarksItBusy", true, 0x0030, 0x81, 0, 0},
    {"LtrOfNullIsGp0", true, 0x0002, 0, 13, 0},
    {"LtrWithTiSetIsGp", true, 0x0034, 0x81, 13, 0x0034},
    {"LtrOfLdtEntryZeroIsGp", true, 0x0004, 0x81, 13, 0x0004},
    {"LtrBeyondTheGdtIsGp", true, 0x0200, 0, 13, 0x0200},
    {"LtrOfADataSegmentIsGp", true, 0x0030, 0x92, 13, 0x0030},
    {"LtrOfABusyTssIsGp", true, 0x0030, 0x83, 13, 0x0030},
    {"LtrOfAnLdtIsGp", true, 0x0030, 0x82, 13, 0x0030},
    {"LtrOfANotPresentTssIsNp", true, 0x0030, 0x01, 11, 0x0030},
    {"LtrOfANotPresentDataSegmentIsGp", true, 0x0030, 0x12, 13, 0x0030},
};

class LoadRegisterTable : public testing::ProtectedModeFixture,
                          public ::testing::WithParamInterface<LoadRegisterCase> {};

TEST_P(LoadRegisterTable, LoadsOrDeliversOneFault) {
  const LoadRegisterCase& t = GetParam();
  EnterProtectedMode(0);
  if (t.access != 0) Descriptor(t.selector, 0x051234, 0x00FF, t.access);
  CPU286& c = cpu();
  // TR and its cache get recognisable values, so that the fault branch can tell that a refused
  // load left both alone.
  c.tr_ = 0x0038;
  c.tss_cache_ = {0x7000, 0x2B};
  c.AX = t.selector;
  PmCode({0x0F, 0x00, static_cast<uint8_t>(t.ltr ? 0xD8 : 0xD0)});  // ltr ax / lldt ax
  const uint64_t faults = c.state_.exception_count;
  c.Step();
  if (t.vector != 0) {
    EXPECT_EQ(c.state_.exception_count, faults + 1);
    EXPECT_EQ(c.state_.exception_vector, t.vector);
    EXPECT_EQ(c.state_.exception_error_code, t.error);
    EXPECT_EQ(c.state_.exception_ip, 0);
    EXPECT_EQ(c.ldtr_, 0x0100);
    EXPECT_EQ(c.ldt_cache_.base, testing::kPmLdt);
    EXPECT_EQ(c.tr_, 0x0038);
    EXPECT_EQ(c.tss_cache_.base, 0x7000u);
    if (t.access != 0) {
      EXPECT_EQ(AccessByte(t.selector), t.access) << "the descriptor is not written";
    }
    return;
  }
  EXPECT_EQ(c.state_.exception_count, faults);
  if (t.ltr) {
    EXPECT_EQ(c.tr_, t.selector);
    EXPECT_EQ(c.tss_cache_.base, 0x051234u);
    EXPECT_EQ(c.tss_cache_.limit, 0x00FF);
    EXPECT_EQ(AccessByte(t.selector), 0x83) << "the TSS is busy";
  } else if (t.access == 0) {
    EXPECT_EQ(c.ldtr_, 0);
    // The slot gets a present, writable data descriptor, so the refusal below comes from the
    // emptied LDT and not from the descriptor's contents.
    Descriptor(0x000C, 0x050000, 0xFFFF, 0x92);
    CPU286::SegDescCache cache{};
    EXPECT_FALSE(c.LoadDataSegCacheForSelectorStep(0x000C, cache, 0, 0, 0)) << "no LDT: TI=1 faults";
    EXPECT_EQ(c.state_.exception_error_code, 0x000C);
  } else {
    EXPECT_EQ(c.ldtr_, t.selector);
    EXPECT_EQ(c.ldt_cache_.base, 0x051234u);
    EXPECT_EQ(c.ldt_cache_.limit, 0x00FF);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LoadRegisterTable, ::testing::ValuesIn(kLoadRegisterCases),
                         [](const ::testing::TestParamInfo<LoadRegisterCase>& i) { return std::string(i.param.name); });

TEST_F(ProtectedSystemInstructions, SldtAndStrStoreTheRegisters) {
  EnterProtectedMode(0);
  CPU286& c = cpu();
  c.tr_ = 0x0030;
  PmCode({0x0F, 0x00, 0xC6, 0x0F, 0x00, 0xCF});  // sldt si ; str di
  c.Step();
  c.Step();
  // No LLDT ran here: 0100h is the LDTR value that EnterProtectedMode leaves, the same one the
  // refused loads above must keep.
  EXPECT_EQ(c.SI, 0x0100);
  EXPECT_EQ(c.DI, 0x0030);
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
    // Each form starts from a fresh state, since the one before it ended in a fault. Level 1 is
    // the closest level to 0, so a rule that refused only level 3 would show up.
    EnterProtectedMode(1);
    CPU286& c = cpu();
    // With AX at 0, an LMSW that was let through would clear TS, which the MSW check below would
    // notice.
    c.AX = 0;
    c.msw_ = 0xFFF9;  // TS set: CLTS and LMSW must leave it
    for (size_t i = 0; i < code.size(); ++i) PhysicalMemory::data_[0x10000 + i] = code[i];
    const uint64_t faults = c.state_.exception_count;
    c.Step();
    EXPECT_EQ(c.state_.exception_count, faults + 1);
    EXPECT_EQ(c.state_.exception_vector, 13);
    EXPECT_EQ(c.state_.exception_error_code, 0);
    EXPECT_EQ(c.msw_, 0xFFF9);
    // An LGDT that loaded before its privilege test would have replaced this base.
    EXPECT_EQ(c.gdtr_.base, testing::kPmGdt);
  }
}

}  // namespace
}  // namespace pellorn::core

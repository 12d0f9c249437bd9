// Segment-register loads in protected mode: the refusal table of the DS/ES, SS and CS loads
// (one row per case: selector, descriptor, level, the fault or the cache), the accessed bit,
// and the instructions that load segments (MOV, POP, LDS, LES) committing only after success.
#include <gtest/gtest.h>

#include <vector>

#include "pm_fixture.h"

namespace pellorn::core {
namespace {

// Checks how segment loads fill or refuse a descriptor cache, first through the loader functions
// and then through executed instructions. The table test hands each row's selector to one loader
// with a pre-filled cache, and expects either a cache rebuilt from the descriptor or one exception
// with cache and descriptor untouched. The later tests step through short machine code and read
// registers, caches and state_ afterwards. Each test enters protected mode before it writes
// descriptors, and the CPU object carries the results from step to step.
enum class Load { kData, kStack, kCode };

// The rows also pin the order of the checks. Access 12h is a writable data segment of DPL 0 with
// the present bit clear: a data load at level 0 gives vector 11, but the same descriptor at level
// 3 through 002Bh gives 13, so type and privilege are judged before presence.
struct LoadCase {
  const char* name;
  Load load;
  uint8_t cpl;
  // Bits 0-1 are the RPL, bit 2 picks the LDT and the rest is the slot: 002Bh is GDT slot 5 with
  // RPL 3.
  uint16_t selector;
  // Bit 7 is present, bits 5-6 the DPL, and bit 4 is clear for system descriptors, so F2h is a
  // present writable data segment of DPL 3.
  uint8_t access;     // of the descriptor written at the selector's slot (0: none written)
  uint8_t vector;     // 0: the load succeeds
  // The selector with its RPL bits cleared, so 002Bh reports 0028h; a null SS or CS selector
  // reports 0.
  uint16_t error;
};

// Selectors: 28h/2Bh/2Ah GDT slot 5, 04h-07h LDT entry 0 (an ordinary slot), 0Ch LDT slot 1,
// 1F8h the last GDT slot, 200h beyond it.
const std::vector<LoadCase> kLoadCases = {
    {"DataNullSelectorLoads", Load::kData, 0, 0x0003, 0, 0, 0},
    {"DataLdtEntryZeroLoads", Load::kData, 0, 0x0004, 0x92, 0, 0},
    {"DataLdtEntryZeroWithRpl3Loads", Load::kData, 3, 0x0007, 0xF2, 0, 0},
    {"DataBeyondTheGdtIsGp", Load::kData, 0, 0x0200, 0, 13, 0x0200},
    {"DataLastSlotLoads", Load::kData, 0, 0x01F8, 0x92, 0, 0},
    {"DataNotPresentIsNp", Load::kData, 0, 0x0028, 0x12, 11, 0x0028},
    {"DataNotPresentSystemIsGp", Load::kData, 0, 0x0028, 0x02, 13, 0x0028},
    {"DataNotPresentDpl0AtLevel3IsGp", Load::kData, 3, 0x002B, 0x12, 13, 0x0028},
    {"DataNotPresentExecuteOnlyIsGp", Load::kData, 0, 0x0028, 0x18, 13, 0x0028},
    {"DataSystemIsGp", Load::kData, 0, 0x0028, 0x82, 13, 0x0028},
    {"DataExecuteOnlyCodeIsGp", Load::kData, 0, 0x0028, 0x98, 13, 0x0028},
    {"DataReadOnlyLoads", Load::kData, 3, 0x002B, 0xF0, 0, 0},
    {"DataExpandDownLoads", Load::kData, 0, 0x0028, 0x96, 0, 0},
    {"DataConformingCodeOfDpl0LoadsAtLevel3", Load::kData, 3, 0x002B, 0x9E, 0, 0},
    {"DataReadableCodeOfDpl2AtLevel3IsGp", Load::kData, 3, 0x002B, 0xDA, 13, 0x0028},
    {"DataDpl0AtLevel3IsGp", Load::kData, 3, 0x002B, 0x92, 13, 0x0028},
    {"DataRpl3AboveDpl2IsGp", Load::kData, 0, 0x002B, 0xD2, 13, 0x0028},
    {"DataFromTheLdtLoads", Load::kData, 0, 0x000C, 0x92, 0, 0},
    {"StackNullIsGp0", Load::kStack, 0, 0x0000, 0, 13, 0},
    {"StackBeyondTheGdtIsGp", Load::kStack, 0, 0x0200, 0, 13, 0x0200},
    {"StackNotPresentIsSs", Load::kStack, 0, 0x0028, 0x12, 12, 0x0028},
    {"StackNotPresentOfAnotherLevelIsGp", Load::kStack, 3, 0x002B, 0x12, 13, 0x0028},
    {"StackNotPresentReadOnlyIsGp", Load::kStack, 0, 0x0028, 0x10, 13, 0x0028},
    {"StackNotPresentWithTheWrongRplIsGp", Load::kStack, 3, 0x002A, 0x72, 13, 0x0028},
    {"StackFromLdtEntryZeroLoads", Load::kStack, 3, 0x0007, 0xF2, 0, 0},
    {"StackCodeIsGp", Load::kStack, 0, 0x0028, 0x9A, 13, 0x0028},
    {"StackSystemIsGp", Load::kStack, 0, 0x0028, 0x82, 13, 0x0028},
    {"StackReadOnlyIsGp", Load::kStack, 0, 0x0028, 0x90, 13, 0x0028},
    {"StackDplOtherThanCplIsGp", Load::kStack, 3, 0x002B, 0x92, 13, 0x0028},
    {"StackRplOtherThanCplIsGp", Load::kStack, 3, 0x002A, 0xF2, 13, 0x0028},
    {"StackOfTheLevelLoads", Load::kStack, 3, 0x002B, 0xF2, 0, 0},
    {"CodeNullIsGp0", Load::kCode, 0, 0x0002, 0, 13, 0},
    {"CodeLdtEntryZeroLoads", Load::kCode, 0, 0x0006, 0x9A, 0, 0},
    {"CodeNotPresentDataIsGp", Load::kCode, 0, 0x0028, 0x12, 13, 0x0028},
    {"CodeNotPresentIsNp", Load::kCode, 0, 0x0028, 0x1A, 11, 0x0028},
    {"CodeDataIsGp", Load::kCode, 0, 0x0028, 0x92, 13, 0x0028},
    {"CodeSystemIsGp", Load::kCode, 0, 0x0028, 0x84, 13, 0x0028},
    {"CodeOfAnyLevelLoads", Load::kCode, 3, 0x0028, 0x98, 0, 0},
};

class SegmentLoadTable : public testing::ProtectedModeFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SegmentLoadTable, FillsTheCacheOrDeliversOneFault) {
  const LoadCase& t = GetParam();
  EnterProtectedMode(t.cpl);
  // Base and limit differ from the cache's starting values, so a load that copied nothing cannot
  // pass for a successful one.
  if (t.access != 0) Descriptor(t.selector, 0x123450, 0x0FFF, t.access);
  CPU286& c = cpu();
  // No row's descriptor has this base, limit or access byte, so a refused load that wrote any
  // compared field would show.
  const CPU286::SegDescCache before{0xABCDE, 0x1234, 0x55, 1};
  CPU286::SegDescCache cache = before;
  const uint64_t faults = c.state_.exception_count;
  bool ok = false;
  switch (t.load) {
    // The CS and IP passed here stand for the loading instruction and must come back in
    // exception_cs and exception_ip.
    case Load::kData: ok = c.LoadDataSegCacheForSelectorStep(t.selector, cache, 0x0008, 0x0100, 0x8E); break;
    case Load::kStack: ok = c.LoadStackSegCacheForSelectorStep(t.selector, cache, 0x0008, 0x0100, 0x8E); break;
    case Load::kCode: ok = c.LoadCodeSegCacheForSelectorStep(t.selector, cache, 0x0008, 0x0100, 0x8E); break;
  }
  if (t.vector == 0) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(c.state_.exception_count, faults);
    // Only selector 0003h gets here: RPL bits do not stop a selector from being null, whereas
    // 0004h has the table bit set and names a real LDT entry.
    if (t.access == 0) {  // a null data selector: a valid cache that faults on use
      EXPECT_EQ(cache.base, 0u);
      EXPECT_EQ(cache.access, 0);
      EXPECT_EQ(cache.valid, 1);
      return;
    }
    EXPECT_EQ(cache.base, 0x123450u);
    EXPECT_EQ(cache.limit, 0x0FFF);
    // Every loading row starts with bit 0 clear, so 92h must become 93h here and in the table.
    EXPECT_EQ(cache.access, t.access | 1) << "the cache keeps the access byte with A set";
    EXPECT_EQ(AccessByte(t.selector), t.access | 1) << "A is set in memory";
    return;
  }
  ASSERT_FALSE(ok);
  EXPECT_EQ(c.state_.exception_count, faults + 1) << "exactly one fault";
  EXPECT_EQ(c.state_.exception_vector, t.vector);
  EXPECT_EQ(c.state_.exception_error_code, t.error);
  EXPECT_EQ(c.state_.exception_cs, 0x0008);
  EXPECT_EQ(c.state_.exception_ip, 0x0100);
  EXPECT_EQ(cache.base, before.base) << "a refused load leaves the cache";
  EXPECT_EQ(cache.access, before.access);
  if (t.access != 0) {
    EXPECT_EQ(AccessByte(t.selector), t.access) << "and the descriptor";
  }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SegmentLoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

using SegmentLoads = testing::ProtectedModeFixture;

TEST_F(SegmentLoads, ASecondLoadWritesNothingAndRealModeReadsNoTable) {
  EnterProtectedMode(0);
  Descriptor(0x28, 0x50000, 0xFFFF, 0x93);  // already accessed
  CPU286& c = cpu();
  // The access byte is byte 5 of the eight-byte descriptor.
  Poke(Slot(0x28) + 5, {0x93});
  CPU286::SegDescCache cache{};
  ASSERT_TRUE(c.LoadDataSegCacheForSelectorStep(0x28, cache, 0, 0, 0));
  EXPECT_EQ(AccessByte(0x28), 0x93);
  // Clears the protection-enable bit directly, because LMSW on an 80286 cannot return to real
  // mode.
  c.msw_ = 0xFFF0;
  for (auto load : {&CPU286::LoadDataSegCacheForSelectorStep, &CPU286::LoadCodeSegCacheForSelectorStep,
                    &CPU286::LoadStackSegCacheForSelectorStep}) {
    ASSERT_TRUE((c.*load)(0x1234, cache, 0, 0, 0));
    // Real mode shifts the selector left by four, 1234h to 12340h, although in protected mode its
    // bit 2 would select the LDT.
    EXPECT_EQ(cache.base, 0x12340u);
    EXPECT_EQ(cache.limit, 0xFFFF);
    EXPECT_EQ(cache.access, load == &CPU286::LoadCodeSegCacheForSelectorStep ? 0x9B : 0x93);
  }
}

// With LDTR null every LDT selector faults, whatever lies at linear 0 or in the old LDT cache.
TEST_F(SegmentLoads, WithoutAnLdtEveryLdtSelectorIsGp) {
  EnterProtectedMode(0);
  CPU286& c = cpu();
  // Written while LDTR is still set, so slot 1 holds a loadable segment and only the null LDTR can
  // be the reason for the refusal.
  Descriptor(0x000C, 0x070000, 0x00FF, 0x92);
  c.ldtr_ = 0;
  for (const uint16_t selector : {0x0004, 0x000C}) {
    CPU286::SegDescCache cache{};
    EXPECT_FALSE(c.LoadDataSegCacheForSelectorStep(selector, cache, 0, 0, 0));
    EXPECT_EQ(c.state_.exception_vector, 13);
    EXPECT_EQ(c.state_.exception_error_code, selector);
    EXPECT_FALSE(c.LoadStackSegCacheForSelectorStep(selector, cache, 0, 0, 0));
    EXPECT_EQ(c.state_.exception_error_code, selector);
    uint32_t linear;
    EXPECT_FALSE(c.FindDescriptorSlot(selector, linear));
  }
}

// The instructions commit the selector only after the load succeeded; MOV SS and POP SS set
// the interrupt shadow; a null DS loads but faults on the next access.
TEST_F(SegmentLoads, InstructionsCommitOnlyLoadedSelectors) {
  EnterProtectedMode(0);
  Descriptor(0x28, 0x50000, 0xFFFF, 0x92);
  // Access 12h passes the type and privilege checks at level 0, so the present bit decides and the
  // vector is 11.
  Descriptor(0x30, 0x60000, 0x00FF, 0x12);  // not present
  CPU286& c = cpu();
  c.AX = 0x0028;
  c.BX = 0x0030;
  // mov ds,ax ; mov es,bx (faults) ; ...
  PmCode({0x8E, 0xD8, 0x8E, 0xC3});
  c.Step();
  EXPECT_EQ(c.DS, 0x28);
  EXPECT_EQ(c.ds_cache_.base, 0x50000u);
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 11);
  EXPECT_EQ(c.state_.exception_error_code, 0x30);
  // The first MOV is two bytes long, so the fault points at the start of the second one.
  EXPECT_EQ(c.state_.exception_ip, 0x0002);
  EXPECT_EQ(c.ES, 0x1B) << "ES keeps its selector";
  EXPECT_EQ(c.es_cache_.base, 0x40000u);
}

TEST_F(SegmentLoads, PopSsLoadsAndShadowsAndANullDsFaultsOnUse) {
  EnterProtectedMode(0);
  Descriptor(0x28, 0x50000, 0xFFFF, 0x92);
  CPU286& c = cpu();
  // The word at SS:SP, with the stack based at 30000h and SP at 1000h, is the selector that POP SS
  // takes.
  Poke(0x30000 + 0x1000, {0x28, 0x00});
  // pop ss ; nop ; xor ax,ax ; mov ds,ax ; mov al,[0]
  PmCode({0x17, 0x90, 0x31, 0xC0, 0x8E, 0xD8, 0xA0, 0x00, 0x00});
  c.Step();
  EXPECT_EQ(c.SS, 0x28);
  // SP advances by two from its old value even though the stack now has a new base.
  EXPECT_EQ(c.SP, 0x1002);
  EXPECT_EQ(c.ss_cache_.base, 0x50000u);
  // The shadow holds interrupts off for one instruction, so that SP can be changed together with
  // SS.
  EXPECT_NE(c.irq_shadow_, 0);
  // Runs NOP, XOR and MOV DS; the null load itself must not fault.
  for (int i = 0; i < 3; ++i) c.Step();
  EXPECT_EQ(c.DS, 0);
  EXPECT_EQ(c.ds_cache_.valid, 1);
  const uint64_t faults = c.state_.exception_count;
  c.Step();
  EXPECT_EQ(c.state_.exception_count, faults + 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0);
  // The opcodes before the final MOV take 1+1+2+2 bytes, which puts it at offset 6.
  EXPECT_EQ(c.state_.exception_ip, 0x0006);
}

TEST_F(SegmentLoads, LdsLoadsTheRegisterOnlyWhenTheSelectorLoads) {
  EnterProtectedMode(3);
  Descriptor(0x28, 0x50000, 0xFFFF, 0x92);  // DPL 0: refused at level 3
  CPU286& c = cpu();
  c.SI = 0x0010;
  c.BX = 0x7777;
  // The far pointer at DS:SI is offset 1234h followed by selector 002Bh, which names slot 5 with
  // RPL 3.
  Poke(0x40010, {0x34, 0x12, 0x2B, 0x00});
  PmCode({0xC5, 0x1C});  // lds bx,[si]
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0x28);
  // BX would hold 1234h had the offset been committed before the selector was checked.
  EXPECT_EQ(c.BX, 0x7777);
  EXPECT_EQ(c.DS, 0x1B);
}

}  // namespace
}  // namespace pellorn::core

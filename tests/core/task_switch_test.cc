// The 80286 task switch: the faulting switch's fault-and-state table (reached by INT n through
// a task gate), IRET to the previous task, and the validate-first switch whose refusal changes
// nothing (reached by an external interrupt).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "idt_fixture.h"

namespace pellorn::core {
namespace {

using namespace testing;  // NOLINT: the fixture's selectors and addresses

// Extra GDT slots of these tests.
constexpr uint16_t kReadOnly = 0x58, kAbsentData = 0x60, kExecOnly = 0x68;

// Fixture of the task switch tests. On top of what IdtFixture builds it adds two task gates,
// vector 0x42 for INT and vector 0x20 for the external interrupt, both naming kTssSel2, so that
// the faulting and the validate-first switch start from the same pair of tasks. A test changes a
// detail with Seg, Gate or Task2, or directly in the CPU, and then triggers the switch.
class TaskSwitch : public IdtFixture {
 public:
  void SetUp() override {
    IdtFixture::SetUp();
    // The last argument is the descriptor's access byte. 0x90 is present, DPL 0, read-only data;
    // 0x12 is writable data with the present bit (0x80) clear; 0x98 is present code without the
    // readable bit. The accessed bit (0x01) is clear in the three, so a load that marks a segment
    // shows in memory.
    Seg(kReadOnly, 0x90000, 0xFFFF, 0x90);
    Seg(kAbsentData, 0x90000, 0xFFFF, 0x12);
    Seg(kExecOnly, 0xA0000, 0xFFFF, 0x98);
    Gate(0x42, kTssSel2, 0, 0x85);  // task gate, DPL 0
    Gate(0x20, kTssSel2, 0, 0x85);
    CPU286& c = cpu();
    // Recognisable values of the outgoing task: AX must turn up in the old TSS after a switch, and
    // must still be in the register after a refusal. Task 2's image holds 0x1111 for AX, so the
    // two cannot be confused.
    c.AX = 0xA5A5;
    c.BX = 0x5A5A;
  }
  // Everything a refused switch must leave alone.
  struct Memory {
    // The GDT part shows busy and accessed bits, the TSS parts show a register save or a back
    // link. The low part is there for the rows whose old TSS base is 0: a save through that base
    // would land at the bottom of memory. 0x30 bytes cover the whole 0x2C-byte 80286 TSS.
    std::vector<uint8_t> gdt, tss1, tss2, low;
    bool operator==(const Memory&) const = default;
  };
  // Copies the bytes, so it has to be called after the test has arranged its tables and poked its
  // code; otherwise the preparation itself would count as a change.
  Memory Take() const { return {Snapshot(kGdt, 0x100), Snapshot(kTss1, 0x30), Snapshot(kTss2, 0x30), Snapshot(0, 0x30)}; }
};

// --- The faulting switch: fault and state left, by failing step --------------------------------

struct FaultRow {
  const char* name;
  // Runs after SetUp and before the snapshot. The row's lambda takes the fixture as auto&, and
  // storing it in this std::function makes that TaskSwitch&.
  std::function<void(TaskSwitch&, CPU286&)> arrange;
  uint8_t fault;
  // The error code is the selector with its two RPL bits cleared and the TI bit kept: 0x003C stays
  // 0x003C, 0x0003 becomes 0, and kData0 | 2 becomes kData0.
  uint16_t error;
  bool committed;  // the new task's registers are loaded (the fault comes after step 14)
};

// Runs the rows through INT 42h, the path that raises a fault when a check fails. Its counterpart
// for the validate-first path is RefusalTable below.
class FaultingSwitchTable : public TaskSwitch, public ::testing::WithParamInterface<FaultRow> {};

// Rows follow the order of the checks: gate selector, TSS descriptor, the two TSS limits, then
// LDT, SS, CS and the data segments. Vectors are 10 invalid TSS, 11 not present, 12 stack and 13
// general protection. A limit of 0x2A means 43 bytes, one short of the 44 the save area needs, and
// the error code names the new TSS even when the old one is too short.
const std::vector<FaultRow> kFaultRows = {
    {"SelectorWithTi", [](auto& t, CPU286&) { t.Gate(0x42, 0x003C, 0, 0x85); }, 10, 0x003C, false},
    {"NullSelector", [](auto& t, CPU286&) { t.Gate(0x42, 0x0000, 0, 0x85); }, 10, 0, false},
    {"SelectorOfIndexZeroWithRpl", [](auto& t, CPU286&) { t.Gate(0x42, 0x0003, 0, 0x85); }, 10, 0, false},
    {"SelectorBeyondTheGdt", [](auto& t, CPU286&) { t.Gate(0x42, 0x0100, 0, 0x85); }, 10, 0x0100, false},
    {"BusyTss", [](auto& t, CPU286&) { t.Gate(0x42, kTssSel1, 0, 0x85); }, 13, kTssSel1, false},
    {"NotATss", [](auto& t, CPU286&) { t.Gate(0x42, kData0, 0, 0x85); }, 13, kData0, false},
    {"NotPresent", [](auto& t, CPU286&) { t.Seg(kTssSel2, kTss2, 0x2B, 0x01); }, 11, kTssSel2, false},
    // Mends: the old TSS must hold the whole save area, a TR must be loaded, and the new TSS
    // limit is checked before anything is written.
    {"OldTssLimit29", [](auto&, CPU286& c) { c.tss_cache_.limit = 0x29; }, 10, kTssSel2, false},
    {"OldTssLimit2A", [](auto&, CPU286& c) { c.tss_cache_.limit = 0x2A; }, 10, kTssSel2, false},
    {"NoTaskRegister",
     [](auto&, CPU286& c) {
       c.tr_ = 0;
       // Base 0 with a limit of 0xFFFF: the length check alone would let this TSS pass, and the
       // old registers would then be saved at linear address 0, where the low snapshot would show
       // them.
       c.tss_cache_ = {0, 0xFFFF};
     },
     10, kTssSel2, false},
    {"NewTssLimit2A", [](auto& t, CPU286&) { t.Seg(kTssSel2, kTss2, 0x2A, 0x81); }, 10, kTssSel2, false},
    // From here on the new task is current when the fault comes.
    {"LdtInTheLdt", [](auto& t, CPU286&) { t.Task2(0x2A, 0x0044); }, 10, 0x0044, true},
    {"LdtNotPresent",
     [](auto& t, CPU286&) {
       // 0x02 is an LDT descriptor with the present bit clear. During a task switch that counts as
       // an invalid TSS, so the row expects vector 10 and not 11.
       t.Seg(kLdtSel, kLdt, 0x7F, 0x02);
       t.Task2(0x2A, kLdtSel);
     },
     10, kLdtSel, true},
    {"LdtOfAnotherType", [](auto& t, CPU286&) { t.Task2(0x2A, kData0 | 1); }, 10, kData0, true},
    {"SsNull", [](auto& t, CPU286&) { t.Task2(0x26, 0x0002); }, 10, 0, true},
    {"SsNotPresent", [](auto& t, CPU286&) { t.Task2(0x26, kAbsentData); }, 12, kAbsentData, true},
    {"SsRplNotTheCpl", [](auto& t, CPU286&) { t.Task2(0x26, kData0 | 2); }, 10, kData0, true},
    {"SsReadOnly", [](auto& t, CPU286&) { t.Task2(0x26, kReadOnly); }, 10, kReadOnly, true},
    {"SsInTheLdtWithoutAnLdt", [](auto& t, CPU286&) { t.Task2(0x26, 0x0004); }, 10, 0x0004, true},
    {"CsNull", [](auto& t, CPU286&) { t.Task2(0x24, 0x0000); }, 10, 0, true},
    {"CsIsData", [](auto& t, CPU286&) { t.Task2(0x24, kData0); }, 10, kData0, true},
    {"CsNotPresent", [](auto& t, CPU286&) { t.Seg(kTaskCode, 0xA0000, 0x0FFF, 0x1A); }, 11, kTaskCode, true},
    {"CsDplNotTheCpl",
     [](auto& t, CPU286&) {
       t.Task2(0x24, kTaskCode | 3);  // level 3, but a DPL 0 segment
       // SS has to move to level 3 together with CS. SS is checked first, and a level 0 stack
       // under a CS of RPL 3 would fault with the stack's selector before the code segment's DPL
       // is looked at.
       t.Task2(0x26, kStack3 | 3);
     },
     10, kTaskCode, true},
    {"CsLimitBelowIp", [](auto& t, CPU286&) { t.Task2(0x0E, 0x1000); }, 13, 0, true},
    {"DsNotPresent", [](auto& t, CPU286&) { t.Task2(0x28, kAbsentData); }, 11, kAbsentData, true},
    {"DsExecuteOnly", [](auto& t, CPU286&) { t.Task2(0x28, kExecOnly); }, 10, kExecOnly, true},
    {"EsSystemDescriptor", [](auto& t, CPU286&) { t.Task2(0x22, kLdtSel); }, 10, kLdtSel, true},
    {"DsMorePrivilegedThanItsRpl", [](auto& t, CPU286&) { t.Task2(0x28, kData0 | 3); }, 10, kData0, true},
    {"EsBeyondTheGdt", [](auto& t, CPU286&) { t.Task2(0x22, 0x0200); }, 10, 0x0200, true},
};

TEST_P(FaultingSwitchTable, RaisesTheFaultAndLeavesTheStateOfThePart) {
  const FaultRow& t = GetParam();
  InstallHook(true);  // the faults have no handlers: the state stays as the switch left it
  GetParam().arrange(*this, cpu());
  CPU286& c = cpu();
  // INT 42h, two bytes at offset 0 of the current code segment. The fault must report IP 0, while
  // the saved image of the old task holds IP 2.
  Poke(c.cs_base_, {0xCD, 0x42});
  // Taken after the row's changes and the poked instruction, so a difference afterwards can come
  // from the step alone.
  const Memory before = Take();
  // Read from the CPU instead of assumed to be kTssSel1, because the NoTaskRegister row has set it
  // to 0.
  const uint16_t old_tr = c.tr_;
  c.Step();
  const CPUState s = c.state();
  EXPECT_EQ(s.exception_vector, t.fault);
  EXPECT_EQ(s.exception_error_code, t.error);
  EXPECT_EQ(s.exception_cs, kCode0);
  EXPECT_EQ(s.exception_ip, 0) << "reported at the INT";
  // Faults of the switch started by INT are recorded with opcode 0. The IRET test further down
  // expects its own opcode, 0xCF, in this field.
  EXPECT_EQ(s.exception_opcode, 0);
  // This holds for committed rows too: the other registers then belong to task 2, but CS:IP still
  // names the INT in the old task's code.
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.IP, 0) << "CS:IP back at the INT";
  if (!t.committed) {
    EXPECT_TRUE(Take() == before) << "nothing written: no busy bit, no save, no back link";
    EXPECT_EQ(c.tr_, old_tr);
    EXPECT_EQ(c.AX, 0xA5A5);
    // Bit 3 of the machine status word is TS, which a completed register load sets. A refused
    // switch must leave it clear.
    EXPECT_EQ(c.msw_ & 8, 0);
    EXPECT_EQ(c.cs_cache_.valid, 1);
    return;
  }
  // From here on the fault came after the commit: TR, the general registers, NT and TS already
  // belong to task 2, and nothing of that is rolled back.
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.tss_cache_.base, kTss2);
  EXPECT_EQ(c.AX, 0x1111) << "the new task's registers";
  EXPECT_EQ(c.SP, 0x3000);
  EXPECT_EQ(c.NT, 1);
  EXPECT_EQ(c.msw_ & 8, 8);
  EXPECT_EQ(PeekWord(kTss2), kTssSel1) << "back link";
  // Offset 0x0E of the TSS holds IP. The old task is saved as resuming after the two-byte INT (0 +
  // 2), although the live IP was put back to 0 for the fault report.
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 2) << "the old task saved after the INT";
  EXPECT_EQ(PeekWord(kTss1 + 0x12), 0xA5A5);
  // 0x81 is an available 80286 TSS and 0x83 a busy one. A switch by INT nests, so the old task
  // keeps its busy bit while the new one gains it.
  EXPECT_EQ(AccessByte(kTssSel2), 0x83);
  EXPECT_EQ(AccessByte(kTssSel1), 0x83);
  // CS holds the old selector again, but its cache is marked invalid and the base is the selector
  // times 16, not the base of a descriptor.
  EXPECT_EQ(c.cs_cache_.valid, 0);
  EXPECT_EQ(c.cs_base_, kCode0 * 16u);
  // Both caches stay invalid even when just one of the two registers is at fault: DsNotPresent
  // leaves ES invalid, and EsSystemDescriptor leaves DS invalid.
  EXPECT_EQ(c.ds_cache_.valid, 0);
  EXPECT_EQ(c.es_cache_.valid, 0);
  // rfind with position 0 tests for a prefix. The row's name decides whether the fault came before
  // SS was loaded, so renaming a row that starts with Ldt or Ss drops the check of the SS cache.
  const bool before_ss = std::string(t.name).rfind("Ldt", 0) == 0 || std::string(t.name).rfind("Ss", 0) == 0;
  if (before_ss) {
    EXPECT_EQ(c.ss_cache_.valid, 0);
  }
  if (std::string(t.name) == "LdtNotPresent") {
    // Selector and cache part ways in this row: ldtr_ is still the old task's 0, while the cache
    // has already taken the base from the descriptor that was then refused.
    EXPECT_EQ(c.ldtr_, 0) << "the old LDT selector stays";
    EXPECT_EQ(c.ldt_cache_.base, kLdt) << "the refused descriptor's base";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultingSwitchTable, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// --- Successful switches and the return ---------------------------------------------------------

TEST_F(TaskSwitch, IntThroughATaskGateSwitchesAndLinksBack) {
  CPU286& c = cpu();
  // Fixes the flags that the saved FLAGS word depends on. CF is set here and clear in task 2's
  // image, so its value after the switch tells which image the flags came from.
  c.NT = 0;
  c.CF = 1;
  Poke(c.cs_base_, {0xCD, 0x42});
  EXPECT_EQ(StepClocks(), 167u);
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.CS, kTaskCode);
  EXPECT_EQ(c.IP, 0x0100);
  EXPECT_EQ(c.cs_base_, 0xA0000u);
  EXPECT_EQ(c.SS, kData0);
  EXPECT_EQ(c.SP, 0x3000);
  EXPECT_EQ(c.AX, 0x1111);
  EXPECT_EQ(c.DI, 0x8888);
  EXPECT_EQ(c.CF, 0) << "flags from the new task's image";
  EXPECT_EQ(c.IF, 0);
  EXPECT_EQ(c.NT, 1);
  EXPECT_EQ(c.msw_ & 8, 8);
  // The switch leaves this flag for the next instruction, which then costs its own length in extra
  // clocks; the IRET test below counts them.
  EXPECT_EQ(c.prefetch_penalty_, 1);
  EXPECT_EQ(c.cs_cache_.valid, 1);
  // 0x9B is readable code with the accessed bit set. The load sets that bit in the cache and also
  // in the descriptor in memory.
  EXPECT_EQ(c.cs_cache_.access, 0x9B);
  EXPECT_EQ(c.ss_cache_.base, 0x90000u);
  EXPECT_EQ(c.ds_cache_.access, 0x93);
  EXPECT_EQ(AccessByte(kData0), 0x93) << "accessed bits in memory";
  EXPECT_EQ(AccessByte(kTaskCode), 0x9B);
  EXPECT_EQ(AccessByte(kTssSel2), 0x83);
  EXPECT_EQ(AccessByte(kTssSel1), 0x83) << "the old task stays busy";
  EXPECT_EQ(PeekWord(kTss2), kTssSel1);
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 2) << "IP after the INT";
  // 0x0203 is IF (0x0200) plus the fixed bit 1 (0x0002) plus CF (0x0001). NT would be 0x4000; it
  // is set for the new task and must not leak into the old task's image.
  EXPECT_EQ(PeekWord(kTss1 + 0x10), 0x0203) << "FLAGS with CF and IF, old NT 0";
  EXPECT_EQ(PeekWord(kTss1 + 0x24), kCode0);
  EXPECT_EQ(PeekWord(kTss1 + 0x1A), 0x1000);
  EXPECT_EQ(c.SP, 0x3000) << "nothing pushed on the new stack";
}

TEST_F(TaskSwitch, IretWithNtReturnsAndFreesTheTaskItLeaves) {
  CPU286& c = cpu();
  // Two INT 42h in a row: the first enters task 2, and the second, at offset 2, enters it again
  // once the IRET has come back.
  Poke(c.cs_base_, {0xCD, 0x42, 0xCD, 0x42});
  Poke(0xA0100, {0xCF});  // task 2: IRET
  c.Step();
  ASSERT_EQ(c.tr_, kTssSel2);
  // Differs from the 0x1111 in task 2's image, so that the check of offset 0x12 proves a fresh
  // save on leaving.
  c.AX = 0x9999;
  EXPECT_EQ(StepClocks(), 169u + 1) << "and the IRET's length: the switch set the prefetch flag";
  EXPECT_EQ(c.tr_, kTssSel1);
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.IP, 2);
  EXPECT_EQ(c.AX, 0xA5A5);
  EXPECT_EQ(c.NT, 0) << "NT from the old task's image";
  EXPECT_EQ(c.IF, 1);
  EXPECT_EQ(AccessByte(kTssSel2), 0x81) << "the task left is free again";
  EXPECT_EQ(AccessByte(kTssSel1), 0x83);
  EXPECT_EQ(PeekWord(kTss2 + 0x12), 0x9999) << "task 2 saved";
  EXPECT_EQ(PeekWord(kTss2 + 0x0E), 0x0101) << "after its IRET";
  EXPECT_EQ(PeekWord(kTss1), 0) << "no back link written by the return";
  // Task 2 can be entered again.
  EXPECT_EQ(StepClocks(), 167u + 2);
  EXPECT_EQ(c.tr_, kTssSel2);
  // Task 2 goes on where its IRET left it, one byte past 0x0100, and not at its first entry point.
  EXPECT_EQ(c.IP, 0x0101);
}

// IRET puts the opposite demand on its target from a gate: the back link must name a busy TSS. An
// available one gives vector 10, where a busy TSS behind a gate gives vector 13.
TEST_F(TaskSwitch, IretWithNtToAnAvailableTssRaisesTs) {
  InstallHook(true);
  CPU286& c = cpu();
  c.NT = 1;
  PokeWord(kTss1, kTssSel2);  // back link to an available TSS
  Poke(c.cs_base_, {0xCF});
  const Memory before = Take();
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 10);
  EXPECT_EQ(c.state_.exception_error_code, kTssSel2);
  EXPECT_TRUE(Take() == before);
}

TEST_F(TaskSwitch, IretWithNtAndNoTaskRegisterRaisesTsZero) {
  InstallHook(true);
  CPU286& c = cpu();
  c.NT = 1;
  // Without a task register there is no TSS to take the back link from, so there is no selector to
  // report and the error code is 0.
  c.tr_ = 0;
  Poke(c.cs_base_, {0xCF});
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 10);
  EXPECT_EQ(c.state_.exception_error_code, 0);
  EXPECT_EQ(c.state_.exception_opcode, 0xCF);
}

TEST_F(TaskSwitch, NewTaskWithAnLdtAndANullDs) {
  // Selector bit 2 (TI) picks the LDT: 0x000C is LDT entry 1 and 0x0014 is entry 2.
  Seg(0x000C, 0xA0000, 0x0FFF, 0x9A);  // LDT: code
  Seg(0x0014, 0x90000, 0xFFFF, 0x92);  // LDT: stack
  Task2(0x2A, kLdtSel | 3);
  Task2(0x24, 0x000C);
  Task2(0x26, 0x0014);
  Task2(0x28, 0x0000);
  CPU286& c = cpu();
  EXPECT_EQ(c.HandleExternalInterrupt(0x20), 167u);
  EXPECT_EQ(c.ldtr_, kLdtSel) << "validate-first keeps no RPL bits";
  EXPECT_EQ(c.ldt_cache_.base, kLdt);
  EXPECT_EQ(c.ldt_cache_.limit, 0x7F);
  EXPECT_EQ(c.CS, 0x000C);
  EXPECT_EQ(c.cs_base_, 0xA0000u);
  EXPECT_EQ(c.DS, 0);
  // The valid null cache of an ordinary load, so that a use of DS faults instead of reaching
  // linear address 0.
  EXPECT_EQ(c.ds_cache_.valid, 1);
  EXPECT_EQ(c.ds_cache_.access, 0);
  Poke(c.cs_base_ + c.IP, {0xC6, 0x06, 0x00, 0x00, 0x11});  // mov byte [0000h], 11h
  const uint8_t before = c.bus_->Read8(0);
  // The switch itself must raise nothing; the count is taken here so that exactly one fault is
  // charged to the write through DS.
  const uint64_t faults = c.state_.exception_count;
  c.Step();
  EXPECT_EQ(c.state_.exception_count, faults + 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0);
  EXPECT_EQ(c.bus_->Read8(0), before) << "nothing written through the null DS";
  EXPECT_EQ(AccessByte(0x000C), 0x9B);
}

TEST_F(TaskSwitch, FaultingSwitchKeepsTheLdtSelectorsRplBits) {
  Seg(0x000C, 0xA0000, 0x0FFF, 0x9A);
  // Same LDT selector as in the test above, with RPL 3. This path stores it in ldtr_ as the TSS
  // holds it, where the validate-first path stores kLdtSel.
  Task2(0x2A, kLdtSel | 3);
  Task2(0x24, 0x000C);
  CPU286& c = cpu();
  Poke(c.cs_base_, {0xCD, 0x42});
  EXPECT_EQ(StepClocks(), 167u);
  EXPECT_EQ(c.ldtr_, kLdtSel | 3);
}

// --- What DS and ES may hold: any data segment or readable code, in both switches -------------

struct LoadedDataRow {
  const char* name;
  unsigned offset;  // in the TSS: 28h DS, 22h ES
  uint8_t access;   // of the segment the new task names there, A clear
};

// 0x90 is read-only data, 0x94 the same with expand-down set, and 0x9A readable code. None is
// writable, which SS would need but DS and ES do not.
const std::vector<LoadedDataRow> kLoadedData = {
    {"DsReadOnly", 0x28, 0x90},
    {"EsReadOnly", 0x22, 0x90},
    {"EsReadOnlyExpandDown", 0x22, 0x94},
    {"DsReadableCode", 0x28, 0x9A},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LoadedDataRow& r, std::ostream* os) { *os << r.name; }

class LoadedDataTable : public TaskSwitch,
                        public ::testing::WithParamInterface<std::tuple<LoadedDataRow, bool>> {};

TEST_P(LoadedDataTable, SwitchesAndLoadsTheSegment) {
  const auto& [t, faulting] = GetParam();
  // GDT entry 15 (0x78 / 8), a slot of its own, so the other data register keeps its usual
  // segment.
  constexpr uint16_t kLoaded = 0x78;
  Seg(kLoaded, 0xB0000, 0x0FFF, t.access);
  Task2(t.offset, kLoaded);
  CPU286& c = cpu();
  if (faulting) {
    Poke(c.cs_base_, {0xCD, 0x42});
    EXPECT_EQ(StepClocks(), 167u);
  } else {
    EXPECT_EQ(c.HandleExternalInterrupt(0x20), 167u);
  }
  EXPECT_EQ(c.state_.exception_count, 0u);
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.CS, kTaskCode);
  const bool ds = t.offset == 0x28;
  const CPU286::SegDescCache& loaded = ds ? c.ds_cache_ : c.es_cache_;
  const CPU286::SegDescCache& other = ds ? c.es_cache_ : c.ds_cache_;
  EXPECT_EQ(ds ? c.DS : c.ES, kLoaded);
  EXPECT_EQ(loaded.valid, 1);
  EXPECT_EQ(loaded.base, 0xB0000u);
  EXPECT_EQ(loaded.limit, 0x0FFF);
  // The row's access byte with the accessed bit added, for instance 0x90 becomes 0x91 and 0x9A
  // becomes 0x9B.
  EXPECT_EQ(loaded.access, t.access | 1);
  EXPECT_EQ(AccessByte(kLoaded), t.access | 1) << "marked accessed";
  EXPECT_EQ(other.access, 0x93) << "the other register: the task's writable data";
}

// Combine runs the rows once with faulting false and once with true: four rows make eight tests,
// named like DsReadOnlyByInt.
INSTANTIATE_TEST_SUITE_P(Rows, LoadedDataTable, ::testing::Combine(::testing::ValuesIn(kLoadedData), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LoadedDataRow, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "ByInt" : "ByExternalInterrupt");
                         });

// --- Far JMP and far CALL to a TSS or through a task gate --------------------------------------

struct FarSwitchRow {
  const char* name;
  std::vector<uint8_t> code;  // at the interrupted CS:IP
  bool call;
  uint64_t clocks;
  // May be null when the row needs no preparation; the test checks before calling it.
  std::function<void(TaskSwitch&, CPU286&)> arrange;
};

constexpr uint16_t kGdtTaskGate = 0x70, kLdtTaskGate = 0x0C;

// 9A is a far CALL and EA a far JMP, followed by offset and selector, low byte first; a task
// switch ignores the offset. FF 2E 00 02 is a far JMP through the pointer at DS:0200h, which its
// row fills with the TSS selector.
const std::vector<FarSwitchRow> kFarSwitchRows = {
    {"CallTss", {0x9A, 0x00, 0x00, kTssSel2, 0x00}, true, 177, nullptr},
    {"CallTaskGate", {0x9A, 0x00, 0x00, kGdtTaskGate, 0x00}, true, 182, nullptr},
    {"CallTaskGateInTheLdt", {0x9A, 0x00, 0x00, kLdtTaskGate, 0x00}, true, 182,
     [](auto&, CPU286& c) {
       c.ldtr_ = kLdtSel;
       c.ldt_cache_ = {kLdt, 0x7F};
     }},
    {"JmpTss", {0xEA, 0x00, 0x00, kTssSel2, 0x00}, false, 180, nullptr},
    {"JmpTaskGate", {0xEA, 0x00, 0x00, kGdtTaskGate, 0x00}, false, 180, nullptr},
    {"JmpTssThroughMemory", {0xFF, 0x2E, 0x00, 0x02}, false, 183,
     [](auto& t, CPU286&) { t.Poke(0x30200, {0x00, 0x00, kTssSel2, 0x00}); }},
};

class FarSwitchTable : public TaskSwitch, public ::testing::WithParamInterface<FarSwitchRow> {};

TEST_P(FarSwitchTable, SwitchesWithTheBusyBitsBackLinkNtAndTs) {
  const FarSwitchRow& t = GetParam();
  Poke(Slot(kGdtTaskGate), {0x00, 0x00, kTssSel2, 0x00, 0x00, 0x85, 0, 0});
  Poke(Slot(kLdtTaskGate), {0x00, 0x00, kTssSel2, 0x00, 0x00, 0x85, 0, 0});
  // A marker in the back link field of the new TSS: CALL must overwrite it with the old task's
  // selector, JMP must leave it alone.
  PokeWord(kTss2, 0xBEEF);
  CPU286& c = cpu();
  c.NT = 0;
  if (t.arrange) t.arrange(*this, c);
  for (size_t i = 0; i < t.code.size(); ++i) PhysicalMemory::data_[c.cs_base_ + i] = t.code[i];
  Poke(0xA0100, {0xCF});  // task 2: IRET
  EXPECT_EQ(StepClocks(), t.clocks);
  EXPECT_EQ(c.state_.exception_count, 0u);
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.CS, kTaskCode);
  EXPECT_EQ(c.IP, 0x0100);
  EXPECT_EQ(c.SP, 0x3000) << "nothing pushed";
  EXPECT_EQ(c.msw_ & 8, 8) << "TS";
  EXPECT_EQ(AccessByte(kTssSel2), 0x83);
  // Five bytes for the direct forms and four for the jump through memory, counted from IP 0.
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), t.code.size()) << "the old task resumes after the transfer";
  EXPECT_EQ(PeekWord(kTss1 + 0x1A), 0x1000);
  if (!t.call) {
    EXPECT_EQ(c.NT, 0) << "JMP does not nest";
    EXPECT_EQ(PeekWord(kTss2), 0xBEEF) << "no back link";
    EXPECT_EQ(AccessByte(kTssSel1), 0x81) << "the task left is free";
    // A JMP leaves no link to return by, so the IRET part below is for CALL rows.
    return;
  }
  EXPECT_EQ(c.NT, 1);
  EXPECT_EQ(PeekWord(kTss2), kTssSel1) << "back link";
  EXPECT_EQ(AccessByte(kTssSel1), 0x83) << "the caller stays busy";
  c.Step();  // IRET back
  EXPECT_EQ(c.tr_, kTssSel1);
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.IP, t.code.size());
  EXPECT_EQ(c.NT, 0);
  EXPECT_EQ(AccessByte(kTssSel2), 0x81);
}

INSTANTIATE_TEST_SUITE_P(Rows, FarSwitchTable, ::testing::ValuesIn(kFarSwitchRows),
                         [](const ::testing::TestParamInfo<FarSwitchRow>& i) { return std::string(i.param.name); });

// A task whose CS and SS are LDT entry 0 and 1 of its own LDT.
TEST_F(TaskSwitch, NewTaskWithCsAndSsInLdtEntryZero) {
  // Limit 0x0F is 2 * 8 - 1, just enough for entries 0 and 1.
  Seg(kLdtSel, kLdt, 0x0F, 0x82);
  // Selector 0x0004 has index 0 but TI set, so it is not null: null means 0 to 3, which is GDT
  // entry 0 with some RPL.
  Seg(0x0004, 0xA0000, 0x0FFF, 0x9A);  // LDT entry 0: code
  Seg(0x000C, 0x90000, 0xFFFF, 0x92);  // LDT entry 1: stack
  Task2(0x2A, kLdtSel);
  Task2(0x24, 0x0004);
  Task2(0x26, 0x000C);
  CPU286& c = cpu();
  Poke(c.cs_base_, {0xCD, 0x42});
  EXPECT_EQ(StepClocks(), 167u);
  EXPECT_EQ(c.CS, 0x0004);
  EXPECT_EQ(c.cs_cache_.base, 0xA0000u);
  EXPECT_EQ(c.SS, 0x000C);
  EXPECT_EQ(AccessByte(0x0004), 0x9B);
}

// --- The validate-first switch: a refusal changes nothing ----------------------------------------

struct RefusalRow {
  const char* name;
  std::function<void(TaskSwitch&, CPU286&)> arrange;
};

class RefusalTable : public TaskSwitch, public ::testing::WithParamInterface<RefusalRow> {};

// The rows carry no vector or error code, because this path raises no fault: a failed check ends
// in the same lost interrupt whatever its cause.
const std::vector<RefusalRow> kRefusals = {
    {"BusyTss", [](auto& t, CPU286&) { t.Gate(0x20, kTssSel1, 0, 0x85); }},
    {"SelectorWithTi", [](auto& t, CPU286&) { t.Gate(0x20, kTssSel2 | 4, 0, 0x85); }},
    {"NullSelector", [](auto& t, CPU286&) { t.Gate(0x20, 0x0000, 0, 0x85); }},
    {"NotPresent", [](auto& t, CPU286&) { t.Seg(kTssSel2, kTss2, 0x2B, 0x01); }},
    {"OldTssBaseZero", [](auto&, CPU286& c) { c.tss_cache_.base = 0; }},
    {"OldTssLimit2A", [](auto&, CPU286& c) { c.tss_cache_.limit = 0x2A; }},
    {"NoTaskRegister", [](auto&, CPU286& c) { c.tr_ = 0; }},
    {"NewTssLimit2A", [](auto& t, CPU286&) { t.Seg(kTssSel2, kTss2, 0x2A, 0x81); }},
    {"LdtNotPresent",
     [](auto& t, CPU286&) {
       t.Seg(kLdtSel, kLdt, 0x7F, 0x02);
       t.Task2(0x2A, kLdtSel);
     }},
    {"SsRplNotTheCpl", [](auto& t, CPU286&) { t.Task2(0x26, kData0 | 1); }},
    {"SsNotPresent", [](auto& t, CPU286&) { t.Task2(0x26, kAbsentData); }},
    {"CsNotPresent", [](auto& t, CPU286&) { t.Seg(kTaskCode, 0xA0000, 0x0FFF, 0x1A); }},
    {"CsLimitBelowIp", [](auto& t, CPU286&) { t.Task2(0x0E, 0x1000); }},
    {"DsExecuteOnly", [](auto& t, CPU286&) { t.Task2(0x28, kExecOnly); }},
    {"DsNotPresent", [](auto& t, CPU286&) { t.Task2(0x28, kAbsentData); }},
};

TEST_P(RefusalTable, LosesTheInterruptAndChangesNothing) {
  GetParam().arrange(*this, cpu());
  CPU286& c = cpu();
  c.IP = 0x0033;
  const Memory before = Take();
  // A copy of the whole CPU taken before the interrupt, as the reference for the registers
  // compared below.
  const CPU286 regs = c;
  // 8 clocks tell a refused interrupt from a completed switch, which returns 167.
  EXPECT_EQ(c.HandleExternalInterrupt(0x20), 8u);
  EXPECT_TRUE(Take() == before);
  EXPECT_EQ(c.tr_, regs.tr_);
  EXPECT_EQ(c.tss_cache_.base, regs.tss_cache_.base);
  EXPECT_EQ(c.CS, regs.CS);
  EXPECT_EQ(c.IP, 0x0033);
  EXPECT_EQ(c.SS, regs.SS);
  EXPECT_EQ(c.SP, regs.SP);
  EXPECT_EQ(c.AX, 0xA5A5);
  EXPECT_EQ(c.PackFlags(), regs.PackFlags());
  EXPECT_EQ(c.msw_, regs.msw_);
  EXPECT_EQ(c.ldtr_, regs.ldtr_);
  EXPECT_EQ(c.cs_cache_.base, regs.cs_cache_.base);
  EXPECT_EQ(c.state_.exception_count, 0u);
  EXPECT_EQ(c.prefetch_penalty_, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalTable, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow>& i) { return std::string(i.param.name); });

TEST_F(TaskSwitch, ValidateFirstRefusalAfterDsKeepsOnlyDsMarked) {
  Task2(0x22, kExecOnly);  // ES refused after DS passed
  CPU286& c = cpu();
  Memory before = Take();
  EXPECT_EQ(c.HandleExternalInterrupt(0x20), 8u);
  EXPECT_EQ(AccessByte(kData0), 0x93) << "DS was marked at once";
  // Byte 5 of a descriptor is its access byte. Patching the accessed bit into the old snapshot
  // lets the comparison demand that nothing else differs, neither a busy bit nor a saved register.
  before.gdt[kData0 + 5] |= 1;
  EXPECT_TRUE(Take() == before);
  EXPECT_EQ(c.tr_, kTssSel1);
}

}  // namespace
}  // namespace pellorn::core

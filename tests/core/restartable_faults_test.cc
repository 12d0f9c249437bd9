// Protected-mode faults that must leave the instruction undone: string stores through ES, the
// SGDT/SIDT image and the far pointer of JMP FAR and CALL FAR through memory, each refused by
// its segment (type, null selector, limit), and the instructions that write more than once
// (PUSHA, POPA, far CALL, POP to memory, shifts and rotates of memory), whose fault must leave
// every register, SP, the flags and memory as they were, so that a system can fix the cause
// (grow the stack) and restart the instruction.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pm_fixture.h"

namespace pellorn::core {
namespace {

class RestartableFaults : public testing::ProtectedModeFixture {
 protected:
  // Registers, selectors, IP and the FLAGS image: what a faulting instruction must not change.
  std::array<uint16_t, 14> Registers() {
    const CPU286& c = cpu();
    return {c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI, c.CS, c.DS, c.ES, c.SS, c.IP, c.PackFlags()};
  }
  std::vector<uint8_t> Bytes(uint32_t a, unsigned n) const {
    return std::vector<uint8_t>(PhysicalMemory::data_ + a, PhysicalMemory::data_ + a + n);
  }
  void Fill(uint32_t a, unsigned n, uint8_t v) {
    for (unsigned i = 0; i < n; ++i) PhysicalMemory::data_[a + i] = v;
  }
  // Runs `code` at CS:0000 for one step through Step and, when that faulted, once more as a
  // RunSteps batch (a fault changes nothing, so both start from the same state). True when it
  // raised one fault each time; their vector and error code are checked.
  bool Faults(const std::vector<uint8_t>& code, uint8_t vector, uint16_t error) {
    CPU286& c = cpu();
    for (size_t i = 0; i < code.size(); ++i) PhysicalMemory::data_[c.cs_base_ + i] = code[i];
    for (const bool batched : {false, true}) {
      SCOPED_TRACE(batched ? "RunSteps" : "Step");
      c.IP = 0;
      const uint64_t before = c.state_.exception_count;
      BareCpu::Run(1, batched);
      if (c.state_.exception_count == before) {
        EXPECT_FALSE(batched) << "faulted through Step only";
        return false;
      }
      EXPECT_EQ(c.state_.exception_count, before + 1);
      EXPECT_EQ(c.state_.exception_vector, vector);
      EXPECT_EQ(c.state_.exception_error_code, error);
      EXPECT_EQ(c.state_.exception_ip, 0);
    }
    return true;
  }
};

// --- String stores through ES ------------------------------------------------------------------

struct EsCase {
  const char* name;
  uint8_t cpl;
  uint16_t es;
  uint8_t access;  // of the ES cache (valid)
  uint16_t limit;
  uint16_t di;
  bool faults;
};

void PrintTo(const EsCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kEsBase = 0x50000;

const EsCase kEsCases[] = {
    {"ReadableCodeAtLevel0", 0, 0x0028, 0x9B, 0xFFFF, 0x0100, true},
    {"ReadableCodeAtLevel3", 3, 0x002B, 0xFB, 0xFFFF, 0x0100, true},
    {"ExecuteOnlyCodeAtLevel0", 0, 0x0028, 0x99, 0xFFFF, 0x0100, true},
    {"ExecuteOnlyCodeAtLevel3", 3, 0x002B, 0xF9, 0xFFFF, 0x0100, true},
    {"ReadOnlyDataAtLevel0", 0, 0x0028, 0x91, 0xFFFF, 0x0100, true},
    {"ReadOnlyDataAtLevel3", 3, 0x002B, 0xF1, 0xFFFF, 0x0100, true},
    {"NullAtLevel0", 0, 0x0000, 0x00, 0xFFFF, 0x0100, true},
    {"NullAtLevel3", 3, 0x0003, 0x00, 0xFFFF, 0x0100, true},
    {"BeyondTheLimitAtLevel0", 0, 0x0028, 0x93, 0x00FF, 0x0100, true},
    {"BeyondTheLimitAtLevel3", 3, 0x002B, 0xF3, 0x00FF, 0x0100, true},
    {"WritableDataStores", 3, 0x002B, 0xF3, 0xFFFF, 0x0100, false},
};

class StringStoreTable : public RestartableFaults, public ::testing::WithParamInterface<EsCase> {};

TEST_P(StringStoreTable, StoresOnlyIntoWritableData) {
  const EsCase& t = GetParam();
  struct Form {
    const char* name;
    std::vector<uint8_t> code;
  };
  const Form forms[] = {
      {"STOSB", {0xAA}},       {"STOSW", {0xAB}},       {"MOVSB", {0xA4}},       {"MOVSW", {0xA5}},
      {"INSB", {0x6C}},        {"INSW", {0x6D}},        {"REP STOSB", {0xF3, 0xAA}}, {"REP MOVSW", {0xF3, 0xA5}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    EnterProtectedMode(t.cpl);
    CPU286& c = cpu();
    c.IOPL = 3;  // INS and OUTS allowed at any level: only the segment decides
    c.ES = t.es;
    c.es_cache_ = {t.es < 4 ? 0u : kEsBase, t.limit, t.access, 1};
    c.DI = t.di;
    c.SI = 0x0200;
    c.CX = 3;
    c.AX = 0x5AA5;
    const uint32_t target = c.es_cache_.base + t.di;
    Fill(target, 4, 0xEE);
    const auto regs = Registers();
    if (!t.faults) {
      EXPECT_FALSE(Faults(form.code, 13, 0));
      EXPECT_NE(Bytes(target, 4), std::vector<uint8_t>(4, 0xEE)) << "a writable segment is stored into";
      continue;
    }
    EXPECT_TRUE(Faults(form.code, 13, 0)) << "#GP(0)";
    EXPECT_EQ(Registers(), regs) << "CX, SI, DI and IP as before";
    EXPECT_EQ(Bytes(target, 4), std::vector<uint8_t>(4, 0xEE)) << "nothing written";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StringStoreTable, ::testing::ValuesIn(kEsCases),
                         [](const ::testing::TestParamInfo<EsCase>& i) { return std::string(i.param.name); });

// --- SGDT and SIDT ---------------------------------------------------------------------------

struct TableStoreCase {
  const char* name;
  uint8_t prefix;     // 0: none
  uint8_t modrm;      // reg field 0 (SGDT); SIDT adds 08h
  uint16_t ds;        // with the level-3 flat data cache, or a null one for 0-3
  uint8_t ds_access;
  uint16_t ds_limit;
  uint16_t ss_limit;
  uint16_t offset;    // BX or BP
  uint8_t vector;     // 0: the image is stored
  uint32_t target;    // linear address of the image
};

void PrintTo(const TableStoreCase& c, std::ostream* os) { *os << c.name; }

// The row's DS (at 40000h unless null) and SS limit, and its offset in BX and BP.
void UseRowsSegments(CPU286& c, const TableStoreCase& t) {
  c.DS = t.ds;
  c.ds_cache_ = {t.ds < 4 ? 0u : 0x40000u, t.ds_limit, t.ds_access, 1};
  c.ss_cache_.limit = t.ss_limit;
  c.BX = c.BP = t.offset;
}

const TableStoreCase kTableStoreCases[] = {
    {"ThroughANullDs", 0, 0x07, 0x0000, 0x00, 0xFFFF, 0xFFFF, 0x0010, 13, 0x00010},
    {"PastTheDsLimit", 0, 0x07, 0x001B, 0xF3, 0x0FFF, 0xFFFF, 0x0FFB, 13, 0x40FFB},
    {"EndingAtTheDsLimit", 0, 0x07, 0x001B, 0xF3, 0x0FFF, 0xFFFF, 0x0FFA, 0, 0x40FFA},
    {"IntoReadOnlyData", 0, 0x07, 0x001B, 0xF1, 0xFFFF, 0xFFFF, 0x0100, 13, 0x40100},
    {"IntoCodeThroughCs", 0x2E, 0x07, 0x001B, 0xF3, 0xFFFF, 0xFFFF, 0x0100, 13, 0x10100},
    {"PastTheSsLimit", 0, 0x46, 0x001B, 0xF3, 0xFFFF, 0x00FF, 0x00FC, 12, 0x300FC},
};

class TableStoreTable : public RestartableFaults, public ::testing::WithParamInterface<TableStoreCase> {};

TEST_P(TableStoreTable, ChecksTheImageLikeAnyStore) {
  const TableStoreCase& t = GetParam();
  for (const uint8_t reg : {0x00, 0x08}) {
    SCOPED_TRACE(reg == 0 ? "SGDT" : "SIDT");
    EnterProtectedMode(3);  // neither is privileged: level-3 code may store them
    CPU286& c = cpu();
    c.gdtr_ = {0x020000, 0x01FF};
    c.idtr_ = {0x024000, 0x07FF};
    UseRowsSegments(c, t);
    // [prefix] 0F 01 modrm [disp8 0 for BP+0]
    const uint8_t bytes[5] = {t.prefix, 0x0F, 0x01, static_cast<uint8_t>(t.modrm | reg), 0x00};
    const std::vector<uint8_t> code(bytes + (t.prefix == 0 ? 1 : 0), bytes + ((t.modrm & 0xC0) == 0x40 ? 5 : 4));
    Fill(t.target, 6, 0xEE);
    const auto regs = Registers();
    if (t.vector == 0) {
      EXPECT_FALSE(Faults(code, 0, 0));
      const CPU286::DescTableReg& r = reg == 0 ? c.gdtr_ : c.idtr_;
      EXPECT_EQ(Bytes(t.target, 6),
                (std::vector<uint8_t>{static_cast<uint8_t>(r.limit), static_cast<uint8_t>(r.limit >> 8),
                                      static_cast<uint8_t>(r.base), static_cast<uint8_t>(r.base >> 8),
                                      static_cast<uint8_t>(r.base >> 16), 0xFF}));
      continue;
    }
    EXPECT_TRUE(Faults(code, t.vector, 0));
    EXPECT_EQ(Registers(), regs);
    EXPECT_EQ(Bytes(t.target, 6), std::vector<uint8_t>(6, 0xEE)) << "nothing written";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TableStoreTable, ::testing::ValuesIn(kTableStoreCases),
                         [](const ::testing::TestParamInfo<TableStoreCase>& i) { return std::string(i.param.name); });

// --- JMP FAR and CALL FAR through memory -------------------------------------------------------
// The far pointer is read through its segment like any operand: a null DS, a word past the limit
// or a stack word past the SS limit faults before the transfer. The rows reuse the SGDT table's
// fields; the pointer names the running code at offset 0, so a pointer that passes is a jump to
// the instruction itself (CALL also pushes its return address).

const TableStoreCase kFarPointerCases[] = {
    {"ThroughANullDs", 0, 0x07, 0x0000, 0x00, 0xFFFF, 0xFFFF, 0x0010, 13, 0x00010},
    {"SelectorWordPastTheDsLimit", 0, 0x07, 0x001B, 0xF3, 0x0FFF, 0xFFFF, 0x0FFE, 13, 0x40FFE},
    {"EndingAtTheDsLimit", 0, 0x07, 0x001B, 0xF3, 0x0FFF, 0xFFFF, 0x0FFC, 0, 0x40FFC},
    {"PastTheSsLimit", 0, 0x46, 0x001B, 0xF3, 0xFFFF, 0x00FF, 0x00FE, 12, 0x300FE},
};

class FarPointerTable : public RestartableFaults, public ::testing::WithParamInterface<TableStoreCase> {};

TEST_P(FarPointerTable, ReadsThePointerThroughItsSegment) {
  const TableStoreCase& t = GetParam();
  for (const uint8_t reg : {0x28, 0x18}) {  // JMP FAR (/5), CALL FAR (/3)
    SCOPED_TRACE(reg == 0x28 ? "JMP FAR" : "CALL FAR");
    EnterProtectedMode(3);
    CPU286& c = cpu();
    Descriptor(c.CS, c.cs_base_, 0xFFFF, 0xFB);  // the running code, the target of the pointer
    UseRowsSegments(c, t);
    // The pointer: offset 0000h, selector of the running code.
    const uint8_t pointer[4] = {0x00, 0x00, static_cast<uint8_t>(c.CS), static_cast<uint8_t>(c.CS >> 8)};
    for (unsigned i = 0; i < 4; ++i) PhysicalMemory::data_[t.target + i] = pointer[i];
    // FF modrm [disp8 0 for BP+0]
    const uint8_t modrm = static_cast<uint8_t>((t.modrm & 0xC7) | reg);
    std::vector<uint8_t> code = {0xFF, modrm};
    if ((modrm & 0xC0) == 0x40) code.push_back(0x00);
    const auto regs = Registers();
    if (t.vector == 0) {
      EXPECT_FALSE(Faults(code, 0, 0));
      EXPECT_EQ(c.IP, 0);
      continue;
    }
    EXPECT_TRUE(Faults(code, t.vector, 0));
    EXPECT_EQ(Registers(), regs);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FarPointerTable, ::testing::ValuesIn(kFarPointerCases),
                         [](const ::testing::TestParamInfo<TableStoreCase>& i) { return std::string(i.param.name); });

// --- Instructions that write more than once ----------------------------------------------------

struct UndoneCase {
  const char* name;
  std::vector<uint8_t> code;
  void (*setup)(CPU286& c, uint8_t cpl);
  uint8_t vector;
  bool ss_error;  // error code SS AND FFFCh (a stack word), else 0
  // The 16 bytes that must not change (filled with A0h, A1h, ... first; for the memory operand
  // rows they are the operand).
  uint32_t (*watch)(const CPU286& c);
};

void PrintTo(const UndoneCase& c, std::ostream* os) { *os << c.name; }

// SS expand-down with limit 0FFFh: offsets 1000h and up are inside.
void ExpandDownStack(CPU286& c, uint8_t cpl, uint16_t sp) {
  c.ss_cache_.access = static_cast<uint8_t>(0x97 | cpl << 5);
  c.ss_cache_.limit = 0x0FFF;
  c.SP = sp;
}
void ReadOnlyDs(CPU286& c, uint8_t /*cpl*/) {
  c.ds_cache_.access = 0xF1;
  c.BX = 0x0100;
  c.CX = 0x0004;
}
uint32_t StackFrom1000(const CPU286& c) { return c.ss_cache_.base + 0x1000; }
uint32_t StackFromFF8(const CPU286& c) { return c.ss_cache_.base + 0x0FF8; }
uint32_t DsOperand(const CPU286& c) { return c.ds_cache_.base + 0x0100; }

const std::vector<UndoneCase>& UndoneCases() {
  static const std::vector<UndoneCase> cases = {
      {"PushaWithRoomForSevenWords", {0x60}, [](CPU286& c, uint8_t cpl) { ExpandDownStack(c, cpl, 0x100E); }, 12,
       true, StackFrom1000},
      {"PopaWithSevenWordsInside",
       {0x61},
       [](CPU286& c, uint8_t) {
         c.ss_cache_.limit = 0x0FFF;  // expand-up: the last word, at 1000h, lies beyond
         c.SP = 0x0FF2;
       },
       12, true, StackFromFF8},
      {"FarCallWithRoomForOneWord",
       {0x9A, 0x00, 0x01, 0x08, 0x00},  // CALL 0008:0100, the running code segment
       [](CPU286& c, uint8_t cpl) { ExpandDownStack(c, cpl, 0x1002); }, 12, true, StackFromFF8},
      {"FarCallThroughASameLevelGateWithRoomForOneWord",
       {0x9A, 0x00, 0x00, 0x33, 0x00},  // CALL 0033:0000, a call gate to the running code segment
       [](CPU286& c, uint8_t cpl) { ExpandDownStack(c, cpl, 0x1002); }, 12, true, StackFromFF8},
      {"PopMemoryIntoReadOnlyData", {0x8F, 0x07}, ReadOnlyDs, 13, false, DsOperand},
      {"ShlWordByOneIntoReadOnlyData", {0xD1, 0x27}, ReadOnlyDs, 13, false, DsOperand},
      {"ShrWordByClIntoReadOnlyData", {0xD3, 0x2F}, ReadOnlyDs, 13, false, DsOperand},
      {"RcrByteByImmediateIntoReadOnlyData", {0xC0, 0x1F, 0x01}, ReadOnlyDs, 13, false, DsOperand},
      {"RolWordIntoCodeThroughCs", {0x2E, 0xD1, 0x07}, ReadOnlyDs, 13, false,
       [](const CPU286& c) { return c.cs_base_ + 0x0100; }},
  };
  return cases;
}

class UndoneTable : public RestartableFaults, public ::testing::WithParamInterface<UndoneCase> {};

TEST_P(UndoneTable, TheFaultLeavesEverythingAsItWas) {
  const UndoneCase& t = GetParam();
  for (const uint8_t cpl : {0, 3}) {
    SCOPED_TRACE("CPL " + std::to_string(cpl));
    EnterProtectedMode(cpl);
    CPU286& c = cpu();
    const uint8_t code_access = static_cast<uint8_t>(0x9B | cpl << 5);
    Descriptor(0x08, 0x10000, 0xFFFF, code_access);  // accessed already: it is running
    Gate(0x30, static_cast<uint16_t>(0x08 | cpl), 0x0100, 0, 0xE4);
    c.AX = 0x1111, c.CX = 0x2222, c.DX = 0x3333, c.BX = 0x4444, c.BP = 0x5555, c.SI = 0x6666, c.DI = 0x7777;
    c.CF = 0, c.PF = 1, c.AF = 1, c.ZF = 1, c.SF = 0, c.OF = 0;
    t.setup(c, cpl);
    const uint32_t watch = t.watch(c);
    for (unsigned i = 0; i < 16; ++i) PhysicalMemory::data_[watch + i] = static_cast<uint8_t>(0xA0 + i);
    const auto regs = Registers();
    const auto memory = Bytes(watch, 16);
    ASSERT_TRUE(Faults(t.code, t.vector, t.ss_error ? c.SS & 0xFFFC : 0));
    EXPECT_EQ(Registers(), regs) << "registers, SP, IP and flags as before";
    EXPECT_EQ(Bytes(watch, 16), memory) << "memory as before";
    EXPECT_EQ(AccessByte(0x08), code_access);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UndoneTable, ::testing::ValuesIn(UndoneCases()),
                         [](const ::testing::TestParamInfo<UndoneCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pellorn::core

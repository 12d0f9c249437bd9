// Protected-mode faults that must leave the instruction undone: string stores through ES and the
// SGDT/SIDT image refused by the segment (type, null selector, limit) write nothing.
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
  // Runs `code` at CS:0000 for one step; true when it raised exactly one fault, whose vector
  // and error code are then checked against the expectation.
  bool Faults(const std::vector<uint8_t>& code, uint8_t vector, uint16_t error) {
    CPU286& c = cpu();
    c.IP = 0;
    for (size_t i = 0; i < code.size(); ++i) PhysicalMemory::data_[c.cs_base_ + i] = code[i];
    const uint64_t before = c.state_.exception_count;
    c.Step();
    if (c.state_.exception_count == before) return false;
    EXPECT_EQ(c.state_.exception_count, before + 1);
    EXPECT_EQ(c.state_.exception_vector, vector);
    EXPECT_EQ(c.state_.exception_error_code, error);
    EXPECT_EQ(c.state_.exception_ip, 0);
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
    c.DS = t.ds;
    c.ds_cache_ = {t.ds < 4 ? 0u : 0x40000u, t.ds_limit, t.ds_access, 1};
    c.ss_cache_.limit = t.ss_limit;
    c.BX = c.BP = t.offset;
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

}  // namespace
}  // namespace pellorn::core

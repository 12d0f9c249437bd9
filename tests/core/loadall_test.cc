// LOADALL: every field of the block at 000800h lands in its register, cache or table register,
// PE goes either way, and the bytes the processor skips are never read.
#include <gtest/gtest.h>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

class LoadallTest : public ::testing::Test, protected testing::BareCpu {
 protected:
  void PokeWord(uint32_t a, uint16_t v) { Poke(a, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  // A cache entry: base (3 bytes), access, limit.
  void PokeCache(uint32_t a, uint32_t base, uint8_t access, uint16_t limit) {
    Poke(a, {static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16), access,
             static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8)});
  }
  void WriteBlock(uint16_t msw, uint16_t flags) {
    PokeWord(0x806, msw);
    PokeWord(0x816, 0x0028);  // TR
    PokeWord(0x818, flags);
    PokeWord(0x81A, 0x0100);  // IP
    PokeWord(0x81C, 0x0030);  // LDTR
    const uint16_t words[] = {0x0010, 0x0018, 0x0008, 0x0020, 0xD1D1, 0x5151, 0xB0B0, 0x5B5B, 0xBBBB, 0xDDDD, 0xCCCC,
                              0xAAAA};  // DS SS CS ES DI SI BP SP BX DX CX AX
    for (unsigned i = 0; i < 12; ++i) PokeWord(0x81E + 2 * i, words[i]);
    PokeCache(0x836, 0x012345, 0x93, 0x1FFF);  // ES
    PokeCache(0x83C, 0x050000, 0x9B, 0x0FFF);  // CS
    PokeCache(0x842, 0x060000, 0x00, 0x00FF);  // SS: an access byte of 0 still loads as valid
    PokeCache(0x848, 0xFEDCBA, 0xF3, 0xFFFF);  // DS
    PokeCache(0x84E, 0x010000, 0xEE, 0x03FF);  // GDTR (the fourth byte is not read)
    PokeCache(0x854, 0x011000, 0xEE, 0x007F);  // LDT
    PokeCache(0x85A, 0x012000, 0xEE, 0x07FF);  // IDTR
    PokeCache(0x860, 0x013000, 0xEE, 0x002B);  // TSS
  }
};

TEST_F(LoadallTest, LoadsEveryFieldAndContinuesAtTheLoadedCsBase) {
  WriteBlock(0xFFF1, 0xFFFF);
  Poke(0x050000 + 0x0100, {0x90});
  Code({0x0F, 0x05});
  cpu().msw_ = 0xFFF0;
  EXPECT_EQ(StepClocks(), 1u);
  CPU286& c = cpu();
  EXPECT_EQ(c.msw_, 0xFFF1);
  EXPECT_EQ(c.tr_, 0x0028);
  EXPECT_EQ(c.ldtr_, 0x0030);
  EXPECT_EQ(c.IP, 0x0100);
  EXPECT_EQ(c.DS, 0x0010);
  EXPECT_EQ(c.SS, 0x0018);
  EXPECT_EQ(c.CS, 0x0008);
  EXPECT_EQ(c.ES, 0x0020);
  EXPECT_EQ(c.DI, 0xD1D1);
  EXPECT_EQ(c.SI, 0x5151);
  EXPECT_EQ(c.BP, 0xB0B0);
  EXPECT_EQ(c.SP, 0x5B5B);
  EXPECT_EQ(c.BX, 0xBBBB);
  EXPECT_EQ(c.DX, 0xDDDD);
  EXPECT_EQ(c.CX, 0xCCCC);
  EXPECT_EQ(c.AX, 0xAAAA);
  // FLAGS FFFFh: every flag, IOPL 3 and NT; bit 15 is ignored.
  EXPECT_EQ(c.PackFlags(), 0x7FD7);
  EXPECT_EQ(c.es_cache_.base, 0x012345u);
  EXPECT_EQ(c.es_cache_.limit, 0x1FFF);
  EXPECT_EQ(c.es_cache_.access, 0x93);
  EXPECT_EQ(c.cs_cache_.base, 0x050000u);
  EXPECT_EQ(c.cs_base_, 0x050000u);
  EXPECT_EQ(c.ss_cache_.access, 0x00);
  EXPECT_EQ(c.ss_cache_.valid, 1);
  EXPECT_EQ(c.ds_cache_.base, 0xFEDCBAu);
  EXPECT_EQ(c.gdtr_.base, 0x010000u);
  EXPECT_EQ(c.gdtr_.limit, 0x03FF);
  EXPECT_EQ(c.ldt_cache_.base, 0x011000u);
  EXPECT_EQ(c.idtr_.limit, 0x07FF);
  EXPECT_EQ(c.tss_cache_.base, 0x013000u);
  EXPECT_EQ(c.tss_cache_.limit, 0x002B);
  // The next fetch comes from the loaded CS base.
  c.Step();
  EXPECT_EQ(c.IP, 0x0101);
}

TEST_F(LoadallTest, ClearsProtectionEnableAndKeepsTheUpperMswBits) {
  WriteBlock(0x0000, 0x0002);
  cpu().msw_ = 0xFFF1;
  cpu().cs_cache_ = {0x10000, 0xFFFF, 0x9B, 1};
  Code({0x0F, 0x05});
  StepClocks();
  EXPECT_EQ(cpu().msw_, 0xFFF0);
  EXPECT_EQ(cpu().PackFlags(), 0x0002);
}

uint8_t CountRead(uint32_t, void* ctx) {
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST_F(LoadallTest, SkippedBytesOfTheBlockAreNeverRead) {
  WriteBlock(0xFFF0, 0x0002);
  int reads = 0;
  bus().RegisterMMIO(0x800, 0x805, &CountRead, nullptr, &reads);
  bus().RegisterMMIO(0x808, 0x815, &CountRead, nullptr, &reads);
  bus().RegisterMMIO(0x851, 0x851, &CountRead, nullptr, &reads);  // GDTR's fourth byte
  Code({0x0F, 0x05});
  StepClocks();
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(cpu().gdtr_.limit, 0x03FF);
}

// The next segment loads use the tables LOADALL left: an LDT selector reads the loaded LDT
// base without any LDT descriptor in the GDT, and the privilege level follows the loaded
// caches (here CS and SS of DPL 0).
TEST_F(LoadallTest, LaterLoadsUseTheLoadedTablesAndLevel) {
  WriteBlock(0xFFF1, 0x0002);
  PokeCache(0x842, 0x060000, 0x93, 0xFFFF);                       // SS: DPL 0 data
  Poke(0x011000 + 0x08, {0xFF, 0x0F, 0x00, 0x00, 0x07, 0x92, 0, 0});  // LDT slot 1: DPL 0 data
  Poke(0x010000 + 0x10, {0xFF, 0x00, 0x00, 0x00, 0x08, 0xF2, 0, 0});  // GDT slot 2: DPL 3 data
  Poke(0x050000 + 0x0100, {0x8E, 0xC0, 0x8E, 0xD9});                  // mov es,ax ; mov ds,cx
  Code({0x0F, 0x05});
  cpu().msw_ = 0xFFF0;
  cpu().Step();
  CPU286& c = cpu();
  c.AX = 0x000C;
  c.CX = 0x0013;
  EXPECT_EQ(c.CurrentCpl(), 0);
  c.Step();
  EXPECT_EQ(c.ES, 0x000C);
  EXPECT_EQ(c.es_cache_.base, 0x070000u);
  EXPECT_EQ(c.es_cache_.limit, 0x0FFF);
  EXPECT_EQ(Peek(0x011000 + 0x08 + 5), 0x93) << "the accessed bit is set in the loaded LDT";
  c.Step();
  EXPECT_EQ(c.DS, 0x0013);
  EXPECT_EQ(c.ds_cache_.base, 0x080000u);
}

}  // namespace
}  // namespace pellorn::core

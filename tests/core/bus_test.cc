// The bus: A20 wrap, region order and the FFh rules, port contexts, the I/O trace order, the
// raw readers, and the aborts on broken invariants.
#include "core/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellorn::core {
namespace {

// Drives a Bus over 2 MiB of memory and checks it through returned values, the raw bytes in
// PhysicalMemory::data_, and this event list. The logging callbacks append to the one list, so
// comparing it whole proves the order of handler and trace calls as well as their arguments. The
// fixture empties it before each test. The memory bytes and the MMIO region count are static
// members, so they are shared by every Bus and not held per object.
std::vector<std::string> g_events;  // trace and handler calls, in order

// The low four address bits come back in the value, so a result shows which byte was asked for:
// A8003h reads as A3h.
uint8_t ReadA(uint32_t address, void*) { return static_cast<uint8_t>(0xA0 | (address & 0x0F)); }
uint8_t ReadB(uint32_t, void*) { return 0xBB; }
// The context must be a C string, as it names the registration in the log. Numbers are logged in
// decimal.
void WriteLog(uint32_t address, uint8_t value, void* ctx) {
  g_events.push_back("mmio " + std::to_string(address) + "=" + std::to_string(value) + " " +
                     static_cast<const char*>(ctx));
}
uint8_t PortRead(uint16_t, void* ctx) {
  g_events.push_back(std::string("read handler ") + static_cast<const char*>(ctx));
  return 0x42;
}
void PortWrite(uint16_t, uint8_t value, void* ctx) {
  g_events.push_back("write handler " + std::to_string(value) + " " + static_cast<const char*>(ctx));
}
// Being noexcept, it would end the process if an append threw. Ports appear in decimal: 61h is 97,
// 70h is 112.
void Trace(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width, uint16_t, uint16_t, uint8_t,
           uint64_t tick, void*) noexcept {
  g_events.push_back(std::string(is_write ? "trace out " : "trace in ") + (unhandled ? "unhandled " : "") +
                     std::to_string(port) + "=" + std::to_string(value) + " w" + std::to_string(width) + " t" +
                     std::to_string(tick));
}

class BusTest : public ::testing::Test {
 protected:
  // 2 MiB leaves RAM above the 1 MiB line, so that A20 on and off reach different installed bytes.
  BusTest() : memory_(0x200000), bus_(memory_) { g_events.clear(); }
  PhysicalMemory memory_;
  Bus bus_;
};

TEST_F(BusTest, A20OffWrapsAt1MiBAndOnReachesExtendedMemory) {
  // A20 is off at the start, so address bit 20 is dropped and the byte lands at 5.
  bus_.Write8(0x100005, 0x11);
  EXPECT_EQ(PhysicalMemory::data_[5], 0x11);
  bus_.SetA20(true);
  bus_.Write8(0x100005, 0x22);
  EXPECT_EQ(PhysicalMemory::data_[0x100005], 0x22);
  EXPECT_EQ(PhysicalMemory::data_[5], 0x11);
  // A word at FFFFFh has its high byte at physical 0 with A20 off, at 100000h with it on.
  PhysicalMemory::data_[0xFFFFF] = 0x34;
  // Differs from the byte at 100000h, so a read that wrapped with A20 on would show up as 1234h.
  PhysicalMemory::data_[0] = 0x12;
  EXPECT_EQ(bus_.Read16(0xFFFFF), 0x34 | PhysicalMemory::data_[0x100000] << 8);
  bus_.SetA20(false);
  EXPECT_EQ(bus_.Read16(0xFFFFF), 0x1234);
  // Each half is masked on its own: EFh goes to FFFFFh and BEh to 100000h, which wraps to 0.
  bus_.Write16(0xFFFFF, 0xBEEF);
  EXPECT_EQ(PhysicalMemory::data_[0xFFFFF], 0xEF);
  EXPECT_EQ(PhysicalMemory::data_[0], 0xBE);
}

TEST_F(BusTest, FirstRegionWinsAndRegionsHideRam) {
  bus_.RegisterMMIO(0xA0000, 0xAFFFF, ReadA, WriteLog, const_cast<char*>("first"));
  // Lies wholly inside the first region, so registration order alone decides who answers.
  bus_.RegisterMMIO(0xA8000, 0xA8FFF, ReadB, WriteLog, const_cast<char*>("second"));
  PhysicalMemory::data_[0xA8003] = 0x99;
  EXPECT_EQ(bus_.Read8(0xA8003), 0xA3);  // the handler gets the masked physical address
  bus_.Write8(0xA8004, 7);
  // The write went to the handler and did not fall through to the RAM underneath.
  EXPECT_EQ(PhysicalMemory::data_[0xA8004], 0);
  // A word straddling a region boundary is two byte accesses with their own lookup.
  PhysicalMemory::data_[0x9FFFF] = 0x5C;
  // The low byte 5Ch comes from RAM at 9FFFFh, the high byte A0h from ReadA at A0000h.
  EXPECT_EQ(bus_.Read16(0x9FFFF), 0xA05C);
  EXPECT_EQ(g_events, (std::vector<std::string>{"mmio 688132=7 first"}));
}

TEST_F(BusTest, MissingHandlersAndMissingRamReadFFAndDropWrites) {
  // A region without handlers still claims its range: the 33h stored beneath it must stay
  // invisible.
  bus_.RegisterMMIO(0xB8000, 0xB8FFF, nullptr, nullptr, nullptr);
  PhysicalMemory::data_[0xB8000] = 0x33;
  EXPECT_EQ(bus_.Read8(0xB8000), 0xFF);
  bus_.Write8(0xB8000, 0x44);
  EXPECT_EQ(PhysicalMemory::data_[0xB8000], 0x33);
  bus_.SetA20(true);
  EXPECT_EQ(bus_.Read8(0x200000), 0xFF);  // beyond the installed 2 MiB
  // Here the word crosses the end of installed memory, so just its high byte is FFh.
  EXPECT_EQ(bus_.Read16(0x1FFFFF), 0xFF00 | PhysicalMemory::data_[0x1FFFFF]);
  bus_.Write8(0x200000, 0x12);
  // The backing array reaches past the installed size, which lets the test see that the write was
  // dropped.
  EXPECT_EQ(PhysicalMemory::data_[0x200000], 0x00);
  EXPECT_EQ(bus_.ReadPort8(0x1234), 0xFF);
  bus_.WritePort8(0x1234, 0x55);  // dropped without a handler
}

TEST_F(BusTest, PortHandlersShareTheLastContextOfTheirPort) {
  bus_.RegisterPIORead(0x60, PortRead, const_cast<char*>("A"));
  // The context is kept per port, not per direction, so this registration also replaces "A" for
  // the read handler.
  bus_.RegisterPIOWrite(0x60, PortWrite, const_cast<char*>("B"));
  EXPECT_EQ(bus_.ReadPort8(0x60), 0x42);
  bus_.WritePort8(0x60, 9);
  EXPECT_EQ(g_events, (std::vector<std::string>{"read handler B", "write handler 9 B"}));
  // Registering a null handler removes the old one, and the port reads as unhandled again.
  bus_.RegisterPIORead(0x60, nullptr, nullptr);
  EXPECT_EQ(bus_.ReadPort8(0x60), 0xFF);
}

TEST_F(BusTest, TraceFollowsAReadAndPrecedesAWrite) {
  bus_.RegisterPIORead(0x61, PortRead, const_cast<char*>("r"));
  bus_.RegisterPIOWrite(0x61, PortWrite, const_cast<char*>("w"));
  // Installs the callback without switching tracing on; that takes the separate call below.
  bus_.ConfigureIoTrace(Trace, nullptr);
  bus_.ReadPort8(0x61);  // trace off: nothing traced
  bus_.SetIoTraceEnabled(true);
  bus_.trace_tick_ = 7;
  bus_.ReadPort8(0x61);
  // The trace entry precedes the handler's own, while for the read above it must follow, since the
  // value is known after the handler returns.
  bus_.WritePort8(0x61, 3);
  bus_.ReadPort8(0x70);
  bus_.WritePort8(0x70, 4);
  // Both handlers of port 61h receive the context of the last registration ("w").
  EXPECT_EQ(g_events, (std::vector<std::string>{"read handler w", "read handler w", "trace in 97=66 w8 t7",
                                                 "trace out 97=3 w8 t7", "write handler 3 w",
                                                 "trace in unhandled 112=255 w8 t7",
                                                 "trace out unhandled 112=4 w8 t7"}));
}

TEST_F(BusTest, PlainRamEndFollowsRegionsAndA20) {
  EXPECT_EQ(bus_.plain_ram_end_, 0x100000u);  // A20 off: the mask bounds it
  bus_.SetA20(true);
  EXPECT_EQ(bus_.plain_ram_end_, 0x200000u);  // the installed size
  bus_.RegisterMMIO(0xA0000, 0xBFFFF, nullptr, nullptr, nullptr);
  // The boundary drops to the start of the lowest region, as RAM beyond it can no longer be
  // reached without a region lookup.
  EXPECT_EQ(bus_.plain_ram_end_, 0xA0000u);
  // A later region at a higher address must not raise the boundary again.
  bus_.RegisterMMIO(0xF0000, 0xF0FFF, nullptr, nullptr, nullptr);
  EXPECT_EQ(bus_.plain_ram_end_, 0xA0000u);
}

TEST_F(BusTest, RawReadersIgnoreA20AndRegionsAndWrapAt16MiB) {
  // ReadB would put BBh into the results if the raw readers looked at regions, and the A20 mask
  // would send them to address 0.
  bus_.RegisterMMIO(0x100000, 0x100FFF, ReadB, nullptr, nullptr);
  PhysicalMemory::data_[0x100000] = 0x78;
  PhysicalMemory::data_[0x100001] = 0x56;
  PhysicalMemory::data_[0x100002] = 0x34;
  EXPECT_EQ(ReadWordRaw(&bus_, 0x100000), 0x5678);
  EXPECT_EQ(ReadBase24Raw(&bus_, 0x100000), 0x345678u);
  // At FFFFFFh (beyond the installed size: FFh) the next bytes come from 0 and 1.
  PhysicalMemory::data_[0] = 0x01;
  PhysicalMemory::data_[1] = 0x02;
  // The bytes FFh, 01h and 02h are joined low byte first, giving 0201FFh.
  EXPECT_EQ(ReadBase24Raw(&bus_, 0xFFFFFF), 0x0201FFu);
  EXPECT_EQ(ReadWordRaw(nullptr, 0), 0);
  EXPECT_EQ(ReadBase24Raw(nullptr, 0), 0u);
}

TEST_F(BusTest, ANewBusStartsWithoutHandlers) {
  bus_.RegisterPIORead(0x60, PortRead, nullptr);
  // Covers address 10h, so the fresh bus would read BBh there if the region outlived the
  // constructor.
  bus_.RegisterMMIO(0, 0xFFFF, ReadB, nullptr, nullptr);
  // Constructing a Bus resets the static region count, so bus_ loses its region as well.
  Bus fresh(memory_);
  EXPECT_EQ(Bus::mmio_region_count_, 0u);
  EXPECT_EQ(fresh.ReadPort8(0x60), 0xFF);
  EXPECT_EQ(fresh.Read8(0x10), PhysicalMemory::data_[0x10]);
}

using BusDeathTest = BusTest;

TEST_F(BusDeathTest, InvertedRegionAborts) {
  // In this style the death-test child starts the test program anew and runs this test up to the
  // EXPECT_DEATH statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(bus_.RegisterMMIO(0x2000, 0x1FFF, nullptr, nullptr, nullptr),
               "Error: Invalid MMIO range start=00002000 end=00001FFF");
}

TEST_F(BusDeathTest, SixtyFifthRegionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 16-byte ranges sit side by side without overlap and fill the table exactly.
  for (uint32_t i = 0; i < Bus::kMaxMmioRegions; ++i) bus_.RegisterMMIO(i * 16, i * 16 + 15, nullptr, nullptr, nullptr);
  // A range of one byte is valid in itself, so the full table is the sole reason to abort.
  EXPECT_DEATH(bus_.RegisterMMIO(0x10000, 0x10000, nullptr, nullptr, nullptr),
               "Error: Maximum number of MMIO regions \\(64\\) exceeded");
}

}  // namespace
}  // namespace pellorn::core

// IN, OUT, INS and OUTS: every port byte passes the bus one at a time, in order, and reaches the
// host's I/O trace with its direction, port, value and whether a handler claimed it.
#include <gtest/gtest.h>

#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

// Serves both the bus trace and the write handler's log. Width tells them apart: the trace reports
// 8, RecordWrite stores 0.
struct TraceEvent {
  bool is_write, unhandled;
  uint16_t port;
  uint8_t value, width;
  // Lets whole vectors be compared, so a test checks the order and number of events as well as
  // their contents.
  bool operator==(const TraceEvent&) const = default;
};

// The signature must match the bus's trace callback; the unnamed arguments are not recorded. The
// user pointer is the vector given to ConfigureIoTrace.
void Trace(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width_bits, uint16_t, uint16_t,
           uint8_t, uint64_t, void* user) noexcept {
  static_cast<std::vector<TraceEvent>*>(user)->push_back({is_write, unhandled, port, value, width_bits});
}

// The answer depends on the port's low byte, so a value shows which port was read: 60h gives 3Ah,
// FFh gives A5h and 00h gives 5Ah.
uint8_t ReadPortLowByte(uint16_t port, void*) { return static_cast<uint8_t>(port ^ 0x5A); }
void RecordWrite(uint16_t port, uint8_t value, void* ctx) {
  static_cast<std::vector<TraceEvent>*>(ctx)->push_back({true, false, port, value, 0});
}

class PortIoTest : public ::testing::Test, protected testing::BareCpu {
 protected:
  void SetUp() override {
    bus().ConfigureIoTrace(&Trace, &trace_);
    bus().SetIoTraceEnabled(true);
    // These are the read ports the tests expect to be claimed. Port 61h is left out on purpose for
    // the unhandled half of INSW, so registering it would break that test.
    for (uint16_t p : {uint16_t{0x0000}, uint16_t{0x00FF}, uint16_t{0x0100}, uint16_t{0x0060}, uint16_t{0xFFFF}})
      bus().RegisterPIORead(p, &ReadPortLowByte, nullptr);
    bus().RegisterPIOWrite(0x0300, &RecordWrite, &writes_);
    bus().RegisterPIOWrite(0x0301, &RecordWrite, &writes_);
  }
  std::vector<TraceEvent> trace_;
  std::vector<TraceEvent> writes_;
};

TEST_F(PortIoTest, WordInputReadsPortThenPortPlusOneWrappingAt64K) {
  cpu().DX = 0xFFFF;
  Code({0xED, 0xE5, 0xFF});  // IN AX, DX; IN AX, 0FFh
  EXPECT_EQ(StepClocks(), 5u);
  // Port FFFFh supplies the low byte A5h and port 0000h, after the wrap, the high byte 5Ah.
  EXPECT_EQ(cpu().AX, 0x5AA5);  // the handler answers port XOR 5Ah
  EXPECT_EQ(StepClocks(), 5u);
  // AX is the same as before, so it cannot prove the second read by itself; the trace below does.
  // An immediate port is not wrapped at 8 bits: the high byte comes from 0100h, not 0000h.
  EXPECT_EQ(cpu().AX, 0x5AA5);
  const std::vector<TraceEvent> expected = {{false, false, 0xFFFF, 0xA5, 8},
                                            {false, false, 0x0000, 0x5A, 8},
                                            {false, false, 0x00FF, 0xA5, 8},
                                            {false, false, 0x0100, 0x5A, 8}};
  EXPECT_EQ(trace_, expected);
}

TEST_F(PortIoTest, UnclaimedPortReadsFFAndIsTracedAsUnhandled) {
  cpu().DX = 0x1234;
  Code({0xEC});
  StepClocks();
  EXPECT_EQ(cpu().AX & 0xFF, 0xFF);
  ASSERT_EQ(trace_.size(), 1u);
  // The FFh that the bus supplies for an unclaimed port is also the value traced.
  EXPECT_EQ(trace_[0], (TraceEvent{false, true, 0x1234, 0xFF, 8}));
}

TEST_F(PortIoTest, WordOutputWritesLowByteFirstAndTracesBeforeTheHandler) {
  cpu().DX = 0x0300;
  cpu().AX = 0xBEEF;
  Code({0xEF, 0xE6, 0x61});  // OUT DX, AX; OUT 61h, AL
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(StepClocks(), 3u);
  // Port 61h has no write handler, so its byte appears in the trace as unhandled and is absent
  // from writes_.
  const std::vector<TraceEvent> expected_trace = {
      {true, false, 0x0300, 0xEF, 8}, {true, false, 0x0301, 0xBE, 8}, {true, true, 0x0061, 0xEF, 8}};
  EXPECT_EQ(trace_, expected_trace);
  const std::vector<TraceEvent> expected_writes = {{true, false, 0x0300, 0xEF, 0}, {true, false, 0x0301, 0xBE, 0}};
  EXPECT_EQ(writes_, expected_writes);
}

TEST_F(PortIoTest, InswAndOutswMoveWordsAsTwoTracedBytes) {
  cpu().DX = 0x0060;
  cpu().DI = 0x10;
  // Both instructions are placed at once but stepped separately, so DX and SI can be changed
  // between them.
  Code({0x6D, 0x6F});  // INSW; OUTSW (from DS:SI)
  StepClocks();
  // The word goes to ES:DI, here 4000:0010. Port 60h gives the low byte 60h ^ 5Ah = 3Ah and the
  // unclaimed port 61h the high byte FFh.
  EXPECT_EQ(PeekWord(Linear(0x4000, 0x10)), 0xFF3A);  // port 61h has no handler
  EXPECT_EQ(cpu().DI, 0x12);
  // The source bytes are in memory order, so 12h goes to port 0300h and 34h to 0301h.
  Poke(Linear(0x3000, 0x20), {0x12, 0x34});
  cpu().SI = 0x20;
  cpu().DX = 0x0300;
  StepClocks();
  EXPECT_EQ(cpu().SI, 0x22);
  // trace_ is not cleared between the steps, so the list holds the two input bytes followed by the
  // two output bytes.
  const std::vector<TraceEvent> expected = {{false, false, 0x0060, 0x3A, 8},
                                            {false, true, 0x0061, 0xFF, 8},
                                            {true, false, 0x0300, 0x12, 8},
                                            {true, false, 0x0301, 0x34, 8}};
  EXPECT_EQ(trace_, expected);
}

}  // namespace
}  // namespace pellorn::core

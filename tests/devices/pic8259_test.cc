// 8259A: command sequences as one table (ICWs, OCWs, EOIs, rotation, special
// mask, register reads, acknowledgement priority), plus the priority resolver
// checked against a plain reading of the rules.
#include "devices/pic8259.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellorn::devices {
namespace {

// One step of a scenario: a port write, a request, or a check.
struct Op {
  // `kCmd`, `kData` and `kRaise` drive the controller, and `kAck` both drives and checks it. The
  // remaining kinds compare one result or register with `a` and change nothing themselves.
  enum Kind { kCmd, kData, kRaise, kPeek, kAck, kIsr, kIrr, kImr, kLowest, kReadCmd, kReadData, kBase, kAutoEoi };
  Kind kind;
  int a;
  // Only `kAck` uses this, as the expected vector; a negative value means the acknowledgement must
  // be refused.
  int b = 0;
};
Op Cmd(int v) { return {Op::kCmd, v}; }
// What the byte does depends on the steps before it: after an ICW1 it is taken as the next
// initialisation byte, otherwise it becomes the mask.
Op Data(int v) { return {Op::kData, v}; }
Op Raise(int mask) { return {Op::kRaise, mask}; }
Op Peek(int line) { return {Op::kPeek, line}; }
Op Ack(int line, int vector) { return {Op::kAck, line, vector}; }  // vector -1: refused
Op Isr(int v) { return {Op::kIsr, v}; }
Op Irr(int v) { return {Op::kIrr, v}; }
Op Imr(int v) { return {Op::kImr, v}; }
Op Lowest(int v) { return {Op::kLowest, v}; }
Op ReadCmd(int v) { return {Op::kReadCmd, v}; }
Op ReadData(int v) { return {Op::kReadData, v}; }
Op Base(int v) { return {Op::kBase, v}; }
Op AutoEoi(bool v) { return {Op::kAutoEoi, v}; }

struct Scenario {
  const char* name;
  std::vector<Op> ops;
};

void RunScenario(const Scenario& s) {
  PIC8259 pic;
  pic.Reset();
  for (size_t i = 0; i < s.ops.size(); ++i) {
    const Op& op = s.ops[i];
    // Failed checks do not stop the loop, so one wrong step can make later ones fail too; the
    // lowest step number, counted from 0, is the one to look at first.
    SCOPED_TRACE(::testing::Message() << s.name << ", step " << i);
    switch (op.kind) {
      case Op::kCmd: pic.WriteCommand(static_cast<uint8_t>(op.a)); break;
      case Op::kData: pic.WriteData(static_cast<uint8_t>(op.a)); break;
      case Op::kRaise:
        // OR keeps requests that are already pending. No callback is installed here, so `Dispatch`
        // delivers nothing and the request stays in `irr` for later peek and acknowledge steps.
        pic.irr |= static_cast<uint8_t>(op.a);
        pic.Dispatch();
        break;
      case Op::kPeek: EXPECT_EQ(pic.PeekPendingIRQ(), op.a); break;
      case Op::kAck: {
        // A marker that no row expects as a vector: a refused acknowledgement must leave it
        // untouched, and an accepted one must overwrite it.
        uint8_t vector = 0xEE;
        EXPECT_EQ(pic.TryAcknowledgeIRQ(static_cast<uint8_t>(op.a), vector), op.b >= 0);
        EXPECT_EQ(vector, op.b >= 0 ? op.b : 0xEE);
        break;
      }
      case Op::kIsr: EXPECT_EQ(pic.isr, op.a); break;
      case Op::kIrr: EXPECT_EQ(pic.irr, op.a); break;
      case Op::kImr: EXPECT_EQ(pic.imr, op.a); break;
      case Op::kLowest: EXPECT_EQ(pic.lowest_priority, op.a); break;
      case Op::kReadCmd: EXPECT_EQ(pic.ReadCommand(), op.a); break;
      case Op::kReadData: EXPECT_EQ(pic.ReadData(), op.a); break;
      case Op::kBase: EXPECT_EQ(pic.vector_base, op.a); break;
      case Op::kAutoEoi: EXPECT_EQ(pic.auto_eoi, op.a != 0); break;
    }
  }
}

TEST(PIC8259Test, CommandSequences) {
  const Scenario scenarios[] = {
      {"reset masks every line",
       {Raise(0xFF), Peek(-1), ReadData(0xFF), ReadCmd(0xFF), Base(0x08), Lowest(7)}},
      {"AT initialisation keeps the mask written before it",
       {Data(0xFB), Cmd(0x11), Data(0x08), Data(0x04), Data(0x01), Base(0x08), AutoEoi(false),
        Imr(0xFB), Data(0x00), Imr(0x00)}},
      {"single mode with ICW4: the second data byte is ICW4",
       {Cmd(0x13), Data(0x70), Data(0x03), Base(0x70), AutoEoi(true), Imr(0xFF), Data(0x12),
        Imr(0x12)}},
      {"cascade without ICW4: ICW3 then operating",
       {Cmd(0x10), Data(0x20), Data(0x04), Imr(0xFF), Data(0x55), Imr(0x55), Base(0x20)}},
      {"single without ICW4: operating after ICW2", {Cmd(0x12), Data(0x28), Data(0x66), Imr(0x66)}},
      {"ICW2 keeps only bits 7-3", {Cmd(0x13), Data(0x75), Data(0x01), Base(0x70)}},
      {"ICW1 in mid-sequence starts again",
       {Cmd(0x11), Data(0x08), Cmd(0x13), Data(0x70), Data(0x01), Base(0x70), Imr(0xFF),
        Data(0x00), Imr(0x00)}},
      {"ICW1 clears requests, service and rotation",
       {Data(0x00), Raise(0x03), Ack(0, 0x08), Cmd(0xC3), Cmd(0x11), Irr(0), Isr(0), Lowest(7),
        ReadCmd(0)}},
      {"fixed priority: line 0 first, line 2 waits for EOI",
       {Data(0x00), Raise(0x05), Peek(0), Ack(0, 0x08), Isr(0x01), Irr(0x04), Peek(-1),
        Cmd(0x20), Isr(0x00), Peek(2), Ack(2, 0x0A), Isr(0x04)}},
      {"a higher line nests, a lower one waits",
       {Data(0x00), Raise(0x04), Ack(2, 0x0A), Raise(0x08), Peek(-1), Raise(0x02), Peek(1),
        Ack(1, 0x09), Isr(0x06), Cmd(0x20), Isr(0x04), Peek(-1), Cmd(0x20), Peek(3)}},
      {"a request on the line in service waits",
       {Data(0x00), Raise(0x10), Ack(4, 0x0C), Raise(0x10), Peek(-1), Cmd(0x64), Peek(4)}},
      {"acknowledging a line that is not due is refused",
       {Data(0x00), Raise(0x06), Ack(2, -1), Ack(9, -1), Irr(0x06), Isr(0), Ack(1, 0x09)}},
      {"masked lines are never due",
       {Data(0xFE), Raise(0x03), Peek(0), Data(0xFF), Peek(-1), Data(0x01), Peek(1)}},
      {"specific EOI clears the named line only",
       {Data(0x00), Raise(0x01), Ack(0, 0x08), Raise(0x02), Ack(1, -1), Cmd(0x61), Isr(0x01),
        Cmd(0x60), Isr(0x00), Ack(1, 0x09)}},
      {"rotate on specific EOI (E3h): line 4 becomes highest",
       {Data(0x00), Raise(0x08), Ack(3, 0x0B), Cmd(0xE3), Isr(0x00), Lowest(3), Raise(0x11),
        Peek(4), Ack(4, 0x0C)}},
      {"rotate on non-specific EOI with an empty ISR changes nothing",
       {Cmd(0xA0), Lowest(7), Isr(0)}},
      {"rotate on non-specific EOI lowers the line just served",
       {Data(0x00), Raise(0x02), Ack(1, 0x09), Cmd(0xA0), Isr(0), Lowest(1), Raise(0x05), Peek(2)}},
      {"set priority (C4h): line 5 first",
       {Data(0x00), Cmd(0xC4), Lowest(4), Raise(0x21), Peek(5), Ack(5, 0x0D), Cmd(0x20), Isr(0),
        Peek(0)}},
      {"non-specific EOI follows the rotated order",
       {Data(0x00), Raise(0x01), Ack(0, 0x08), Cmd(0xC5), Raise(0x40), Peek(6), Ack(6, 0x0E),
        Isr(0x41), Cmd(0x20), Isr(0x01), Raise(0x80), Peek(7)}},
      {"OCW3 selects the register the command port reads",
       {Data(0x00), Raise(0x06), Ack(1, 0x09), ReadCmd(0x04), Cmd(0x0B), ReadCmd(0x02), Cmd(0x08),
        ReadCmd(0x02), Cmd(0x0A), ReadCmd(0x04), Cmd(0x0C), ReadCmd(0x04)}},
      {"special mask mode lets lower lines past a masked line in service",
       {Data(0x00), Raise(0x04), Ack(2, 0x0A), Data(0x04), Raise(0x20), Peek(-1), Cmd(0x68),
        Peek(5), Ack(5, 0x0D), Isr(0x24), Cmd(0x20), Isr(0x20), Cmd(0x48), Peek(-1)}},
      {"OCW3 without the SMM bits keeps special mask mode",
       {Data(0x00), Raise(0x04), Ack(2, 0x0A), Data(0x04), Cmd(0x68), Cmd(0x28), Raise(0x20),
        Peek(5)}},
      {"automatic EOI leaves the ISR empty",
       {Cmd(0x13), Data(0x08), Data(0x03), Data(0x00), Raise(0x03), Ack(0, 0x08), Isr(0), Peek(1)}},
      {"OCW2 00h, 40h and 80h do nothing",
       {Data(0x00), Raise(0x01), Ack(0, 0x08), Cmd(0x00), Cmd(0x40), Cmd(0x80), Isr(0x01),
        Lowest(7)}},
  };
  for (const Scenario& s : scenarios) RunScenario(s);
}

// The resolver written out as the rules say, one line at a time.
int ReferencePeek(const PIC8259& pic) {
  const uint8_t pending = pic.irr & ~pic.imr;
  // In special mask mode a line that is both in service and masked no longer blocks others: ISR
  // 04h with IMR 04h counts as 00h here.
  const uint8_t in_service = pic.special_mask ? (pic.isr & ~pic.imr) : pic.isr;
  for (int r = 0; r < 8; ++r) {
    // Starts just after the lowest line and wraps: lowest 7 gives 0, 1, ... 7, and lowest 2 gives
    // 3, ... 7, 0, 1, 2.
    const int line = (pic.lowest_priority + 1 + r) & 7;
    // Tested before the pending bit, so a line that is in service and requested again returns -1
    // instead of interrupting itself.
    if (in_service & (1 << line)) return -1;  // everything from here on waits
    if (pending & (1 << line)) return line;
  }
  return -1;
}

// Sets the registers directly, which reaches combinations no port sequence need produce. Every IRR
// and ISR value is paired with every rotation and both mask modes, but only with five sample
// masks: 8 x 2 x 5 x 65,536 = 5,242,880 states.
TEST(PIC8259Test, PeekPendingMatchesTheRulesForEveryRegisterState) {
  PIC8259 pic;
  pic.Reset();
  for (int lowest = 0; lowest < 8; ++lowest) {
    for (int smm = 0; smm < 2; ++smm) {
      for (int imr : {0x00, 0x04, 0x5A, 0xA5, 0xFF}) {
        for (int irr = 0; irr < 256; ++irr) {
          for (int isr = 0; isr < 256; ++isr) {
            pic.lowest_priority = static_cast<uint8_t>(lowest);
            pic.special_mask = smm != 0;
            pic.imr = static_cast<uint8_t>(imr);
            pic.irr = static_cast<uint8_t>(irr);
            pic.isr = static_cast<uint8_t>(isr);
            const int expected = ReferencePeek(pic);
            // A plain comparison keeps this long loop quiet, and `FAIL` leaves the test at the
            // first mismatch, so a broken resolver reports one state instead of millions.
            if (pic.PeekPendingIRQ() != expected) {
              FAIL() << "lowest " << lowest << " smm " << smm << " imr " << imr << " irr " << irr
                     << " isr " << isr << ": got " << pic.PeekPendingIRQ() << ", want " << expected;
            }
          }
        }
      }
    }
  }
  pic.isr = 0;
  pic.lowest_priority = 2;
  EXPECT_EQ(pic.HighestPriorityInMask(0x0F), 3);
  EXPECT_EQ(pic.HighestSetBit(0x00), -1);
}

TEST(PIC8259Test, DispatchDeliversOnlyThroughACallback) {
  PIC8259 pic;
  pic.Reset();
  pic.WriteData(0x00);
  pic.irr = 0x08;
  pic.Dispatch();  // no callback: nothing moves
  EXPECT_EQ(pic.irr, 0x08);
  EXPECT_EQ(pic.isr, 0x00);

  std::vector<int> vectors;
  // The lambda captures nothing and gets the list through `request_context`, so that pointer has
  // to be set before the next `Dispatch`.
  pic.request_callback = [](uint8_t vector, void* ctx) { static_cast<std::vector<int>*>(ctx)->push_back(vector); };
  pic.request_context = &vectors;
  pic.Dispatch();
  EXPECT_EQ(vectors, std::vector<int>{0x0B});
  EXPECT_EQ(pic.irr, 0x00);
  EXPECT_EQ(pic.isr, 0x08);
  pic.Reset();  // keeps the callback
  EXPECT_NE(pic.request_callback, nullptr);
}

}  // namespace
}  // namespace pellorn::devices

// Protected-mode exception delivery through the IDT, the double fault and shutdown with the
// hook and its three fallbacks, the INT n error codes, external interrupts and the single-step
// trap.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cpu286_exceptions.h"
#include "idt_fixture.h"

namespace pellorn::core {
namespace {

using namespace testing;  // NOLINT: the fixture's selectors and addresses

// Sends faults, INT instructions, external interrupts and single-step traps through IDT gates
// written by the tests, then checks the registers, the pushed frame, the clocks and the exception
// record. A test sets up the CPU, writes gates and descriptors, and then causes an event through
// RaiseGp, RaiseProtectedFaultFromStep, Step or HandleExternalInterrupt. The tables pass the
// fixture and CPU to an arrange callback that breaks one link of the delivery, so the callback has
// to run after the common setup and before the event. Handlers are told apart by their entry
// offset, and a shutdown by the hook's call count and the record.
constexpr uint16_t kGpHandler = 0x0100, kDfHandler = 0x0800;
constexpr uint16_t kConforming0 = 0x58;  // conforming DPL 0 code at the handler's base

class ExceptionDelivery : public IdtFixture {
 public:
  // A #GP(error) raised by the instruction at CS:0010h (the raise rolls back to it).
  void RaiseGp(uint16_t error = 0x1234) {
    // IP differs from the 0010h handed to the raise, so finding 0010h in a frame or a saved task
    // proves the rollback.
    cpu().IP = 0x0013;  // somewhere inside the instruction
    cpu().RaiseGeneralProtectionStep(error, cpu().CS, 0x0010, 0x8B);
  }
};

// --- Bad gates: each ends in the #DF handler ------------------------------------------------

struct BadGate {
  const char* name;
  uint8_t cpl;
  // Runs after the test has entered protected mode and written the vector 8 gate, so a row can
  // change the stack, the TSS or a descriptor without the setup undoing it.
  std::function<void(ExceptionDelivery&, CPU286&)> arrange;
  bool df_inner = false;  // the #DF handler switches to SS0:SP0 (the row broke the current stack)
};

class BadGateTable : public ExceptionDelivery, public ::testing::WithParamInterface<BadGate> {
 public:
  // The callback receives the fixture as ExceptionDelivery, so the generic lambdas in the table
  // can use only that class's public helpers.
  void Arrange() { GetParam().arrange(*this, cpu()); }
};

// Each row spoils the delivery of vector 13 but leaves vector 8 usable. In the first, gate 13
// takes bytes 68h to 6Fh and the limit is 6Eh, one byte short, while gate 8 at 40h to 47h is still
// inside.
const std::vector<BadGate> kBadGates = {
    {"IdtLimitOneShort", 0, [](auto&, CPU286& c) { c.idtr_.limit = 13 * 8 + 6; }},
    {"GateNotPresent", 0, [](auto& t, CPU286&) { t.Gate(13, kHandler, kGpHandler, 0x06); }},
    {"CallGate", 0, [](auto& t, CPU286&) { t.Gate(13, kHandler, kGpHandler, 0x84); }},
    {"SegmentDescriptorInTheIdt", 0, [](auto& t, CPU286&) { t.Gate(13, kHandler, kGpHandler, 0x9A); }},
    {"ReservedSystemType", 0, [](auto& t, CPU286&) { t.Gate(13, kHandler, kGpHandler, 0x8C); }},
    {"NullSelector", 0, [](auto& t, CPU286&) { t.Gate(13, 0x0003, kGpHandler, 0x86); }},
    {"TaskGateWithANullSelector", 0, [](auto& t, CPU286&) { t.Gate(13, 0x0000, 0, 0x85); }},
    {"LdtSelectorWithoutAnLdt", 0, [](auto& t, CPU286&) { t.Gate(13, 0x0004, kGpHandler, 0x86); }},
    {"SelectorBeyondTheGdt", 0, [](auto& t, CPU286&) { t.Gate(13, 0x0100, kGpHandler, 0x86); }},
    {"TargetIsData", 0, [](auto& t, CPU286&) { t.Gate(13, kStack0, kGpHandler, 0x86); }},
    {"TargetIsASystemDescriptor", 0, [](auto& t, CPU286&) { t.Gate(13, kTssSel2, kGpHandler, 0x86); }},
    {"TargetNotPresent", 0,
     [](auto& t, CPU286&) {
       // 1Ah is 9Ah with the present bit clear. The double fault of this row goes through the
       // conforming segment's own descriptor, so it is not affected.
       t.Seg(kHandler, kHandlerBase, 0x0FFF, 0x1A);
       t.Gate(13, kHandler, kGpHandler, 0x86);
     }},
    {"OffsetAboveTheLimit", 0, [](auto& t, CPU286&) { t.Gate(13, kHandler, 0x1000, 0x86); }},
    {"HandlerLessPrivileged", 0, [](auto& t, CPU286&) { t.Gate(13, kCode3, kGpHandler, 0x86); }},
    {"NoRoomOnTheSameLevel", 3,
     [](auto& t, CPU286& c) {
       // A conforming target keeps level 3, so the frame goes on the current stack and the SP set
       // below decides the outcome.
       t.Gate(13, kConforming0, kGpHandler, 0x86);
       c.SP = 0x0006;  // an 8-byte frame would wrap
     },
     true},
    {"NoRoomBelowAnExpandDownLimit", 3,
     [](auto& t, CPU286& c) {
       t.Gate(13, kConforming0, kGpHandler, 0x86);
       // F7h is an expand-down segment: valid offsets lie above the limit, from 1000h up. An
       // 8-byte frame under 1006h would start at 0FFEh, two bytes too low.
       c.ss_cache_ = {0x60000, 0x0FFF, 0xF7, 1};
       c.SP = 0x1006;  // lowest byte 0FFEh
     },
     true},
    {"InnerWithTssBaseZero", 3,
     [](auto& t, CPU286& c) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       // A TSS base of zero counts as having no TSS, so no inner stack can be fetched.
       c.tss_cache_.base = 0;
     }},
    {"InnerStackNull", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       // Offset 4 of the TSS holds the SS for level 0, and offset 2 its SP.
       t.PokeWord(kTss1 + 4, 0x0000);
     }},
    {"InnerStackRplNotTheLevel", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       t.PokeWord(kTss1 + 4, kStack0 | 1);
     }},
    {"InnerStackReadOnly", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       t.Seg(kStack0, 0x30000, 0xFFFF, 0x91);
     }},
    {"InnerStackIsCode", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       t.PokeWord(kTss1 + 4, kCode0);
     }},
    {"InnerStackNotPresent", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       t.Seg(kStack0, 0x30000, 0xFFFF, 0x13);
     }},
    {"InnerStackOfAnotherLevel", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       // Selector RPL and descriptor DPL agree with each other at 3, but the handler needs a
       // level-0 stack.
       t.PokeWord(kTss1 + 4, kStack3 | 3);
       t.Seg(kStack3, 0x60000, 0xFFFF, 0xF3);
     }},
    {"InnerStackWithoutRoom", 3,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, kGpHandler, 0x86);
       t.PokeWord(kTss1 + 2, 0x0008);  // a 12-byte frame below SP0 = 8 wraps
     }},
};

TEST_P(BadGateTable, EndsInTheDoubleFaultHandler) {
  const BadGate& t = GetParam();
  EnterPm(t.cpl);
  // The #DF handler: a conforming segment that runs on the interrupted stack, or (for rows that
  // leave no room on it) the DPL 0 handler segment entered from level 3 through SS0:SP0.
  Seg(kConforming0, kHandlerBase, 0x0FFF, 0x9E);
  Gate(8, t.df_inner ? kHandler : kConforming0, kDfHandler, 0x86);
  // The row's change comes after the vector 8 gate and the conforming segment are in place, and
  // before the snapshots below, because some rows alter SP.
  Arrange();
  CPU286& c = cpu();
  const uint16_t old_cs = c.CS, old_ss = c.SS, old_sp = c.SP;
  const uint16_t old_flags = c.PackFlags();
  const uint64_t count = c.state_.exception_count;
  RaiseGp();
  const CPUState s = c.state();
  // The record goes on describing the first fault, vector 13 with error 1234h. Only the escalated
  // flag tells that vector 8 was what ran.
  EXPECT_EQ(s.exception_count, count + 1) << "the double fault makes no record of its own";
  EXPECT_EQ(s.exception_vector, 13);
  EXPECT_EQ(s.exception_error_code, 0x1234);
  EXPECT_EQ(s.exception_ip, 0x0010);
  EXPECT_EQ(s.exception_has_error_code, 1);
  EXPECT_EQ(s.exception_escalated, 1);
  EXPECT_EQ(s.exception_shutdown, 0);
  EXPECT_EQ(c.IP, kDfHandler);
  EXPECT_EQ(c.in_double_fault_, 0);
  EXPECT_EQ(c.IF, 0);
  EXPECT_EQ(c.prefetch_penalty_, 1);
  // Frame of the double fault: error 0, IP, CS, FLAGS (and the old SS:SP after a switch).
  EXPECT_EQ(Top(0), 0);
  // The double fault's frame returns to the instruction that raised the first fault, not to any
  // point of the failed delivery.
  EXPECT_EQ(Top(1), 0x0010);
  EXPECT_EQ(Top(2), old_cs);
  EXPECT_EQ(Top(3), old_flags);
  if (t.df_inner) {
    EXPECT_EQ(c.CS, kHandler);
    EXPECT_EQ(c.SS, kStack0);
    // Six words: error code, IP, CS, FLAGS, old SP and old SS, so SP ends at 1FF4h.
    EXPECT_EQ(c.SP, 0x2000 - 12);
    EXPECT_EQ(Top(4), old_sp);
    EXPECT_EQ(Top(5), old_ss);
    EXPECT_EQ(c.extra_cycles_, 78u);
  } else {
    // The conforming handler takes the interrupted level as its RPL: from level 3, 58h becomes
    // 5Bh.
    EXPECT_EQ(c.CS, kConforming0 | t.cpl);
    EXPECT_EQ(c.SS, old_ss);
    EXPECT_EQ(c.SP, static_cast<uint16_t>(old_sp - 8));
    EXPECT_EQ(c.extra_cycles_, 40u) << "same level as the raise's CPL";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadGateTable, ::testing::ValuesIn(kBadGates),
                         [](const ::testing::TestParamInfo<BadGate>& i) { return std::string(i.param.name); });

// --- The four frame layouts -------------------------------------------------------------------

struct FrameCase {
  const char* name;
  uint8_t cpl;
  uint8_t vector;
  bool error;
  uint8_t gate;  // access byte
  // Frame size in bytes. IP, CS and FLAGS make 6, an error code adds 2, and the old SS:SP of a
  // level change adds 4.
  uint16_t size;
  uint64_t clocks;
};

class FrameTable : public ExceptionDelivery, public ::testing::WithParamInterface<FrameCase> {};

const std::vector<FrameCase> kFrames = {
    {"SameLevelNoErrorCode", 0, 6, false, 0x86, 6, 40},
    {"SameLevelWithErrorCode", 0, 13, true, 0x87, 8, 40},
    {"InnerLevelNoErrorCode", 3, 0, false, 0x86, 10, 78},
    {"InnerLevelWithErrorCode", 3, 12, true, 0x87, 12, 78},
};

TEST_P(FrameTable, PushesTheLayoutOfThePart) {
  const FrameCase& t = GetParam();
  EnterPm(t.cpl);
  CPU286& c = cpu();
  Gate(t.vector, kHandler | 3, kGpHandler, t.gate);  // RPL 3 of the gate's selector is ignored
  // TF, NT and IF are set beforehand so that the test can see both sides: the pushed FLAGS keep
  // them, while the live flags change on entry.
  c.TF = 1;
  c.NT = 1;
  c.IF = 1;
  const uint16_t old_cs = c.CS, old_ss = c.SS, old_sp = c.SP;
  const uint16_t flags = c.PackFlags();
  c.IP = 0x0042;
  // The error value 00ABh is passed in each row, and the boolean after it decides whether it is
  // pushed. IP is 0042h at this point, and the frame must hold 0040h.
  c.RaiseProtectedFaultFromStep(t.vector, 0x00AB, t.error, "T", c.CS, 0x0040, 0x90);
  EXPECT_EQ(c.CS, kHandler) << "CS has the handler's level as RPL";
  EXPECT_EQ(c.IP, kGpHandler);
  EXPECT_EQ(c.cs_base_, kHandlerBase);
  EXPECT_EQ(c.cs_cache_.access, 0x9B) << "the accessed bit, set in memory too";
  EXPECT_EQ(AccessByte(kHandler), 0x9B);
  EXPECT_EQ(c.extra_cycles_, t.clocks);
  EXPECT_EQ(c.prefetch_penalty_, 1);
  EXPECT_EQ(c.TF, 0);
  EXPECT_EQ(c.NT, 0);
  EXPECT_EQ(c.IF, t.gate == 0x86 ? 0 : 1) << "interrupt gates clear IF, trap gates keep it";
  // Counts the frame words from the handler's SP upward. The final comparison with the row's size
  // proves that no word was left unchecked: 1 + 3 + 2 words are 12 bytes.
  unsigned k = 0;
  if (t.error) {
    EXPECT_EQ(Top(k++), 0x00AB);
  }
  EXPECT_EQ(Top(k++), 0x0040);
  EXPECT_EQ(Top(k++), old_cs);
  EXPECT_EQ(Top(k++), flags) << "FLAGS as they were, TF and NT set";
  if (t.cpl == 3) {
    EXPECT_EQ(c.SS, kStack0);
    EXPECT_EQ(c.ss_cache_.base, 0x30000u);
    EXPECT_EQ(c.SP, 0x2000 - t.size);
    EXPECT_EQ(Top(k++), old_sp);
    EXPECT_EQ(Top(k++), old_ss);
  } else {
    EXPECT_EQ(c.SP, old_sp - t.size);
  }
  EXPECT_EQ(2 * k, t.size);
  EXPECT_EQ(c.state_.exception_has_error_code, t.error ? 1 : 0);
  EXPECT_EQ(c.state_.exception_escalated, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameTable, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// --- The room test at its bounds ---------------------------------------------------------------

struct RoomCase {
  const char* name;
  // The access byte picks the bounds rule: 93h is an expand-up data segment and 97h an expand-down
  // one.
  uint8_t ss_access;  // 0: invalid SS cache
  uint16_t limit;
  uint16_t sp;
  bool error;
  bool fits;
};

class RoomTable : public ExceptionDelivery, public ::testing::WithParamInterface<RoomCase> {};

// The frame takes 6 bytes, or 8 with an error code. Expand-up with limit 0FFFh: SP 1000h puts the
// last byte at 0FFFh and fits, 1001h puts it at 1000h and fails. Expand-down with the same limit:
// 1006h less 6 is 1000h and fits, 1004h less 6 is 0FFEh and fails. SP 0 wraps as a whole to FFFAh,
// but a frame that straddles offset 0 is refused.
const std::vector<RoomCase> kRooms = {
    {"SpZeroWrapsToTheTopAndFits", 0x93, 0xFFFF, 0x0000, false, true},
    {"SpBelowTheFrameFails", 0x93, 0xFFFF, 0x0004, false, false},
    {"SpEqualToTheFrameFits", 0x93, 0xFFFF, 0x0006, false, true},
    {"ErrorCodeFrameNeedsEight", 0x93, 0xFFFF, 0x0006, true, false},
    {"ErrorCodeFrameAtEight", 0x93, 0xFFFF, 0x0008, true, true},
    {"ExpandUpLastByteAtTheLimit", 0x93, 0x0FFF, 0x1000, false, true},
    {"ExpandUpLastByteBeyondTheLimit", 0x93, 0x0FFF, 0x1001, false, false},
    {"ExpandDownLowestByteAboveTheLimit", 0x97, 0x0FFF, 0x1006, false, true},
    {"ExpandDownLowestByteBelowTheLimit", 0x97, 0x0FFF, 0x1004, false, false},
    {"InvalidCacheHasNoRoomTest", 0, 0x0000, 0x0004, false, true},
};

TEST_P(RoomTable, DeliversOrEscalates) {
  const RoomCase& t = GetParam();
  CPU286& c = cpu();
  // Vectors 13 and 6 share one handler, so a row can choose a frame with or without an error code
  // and still be checked at the same entry offset.
  Gate(13, kHandler, kGpHandler, 0x86);
  Gate(6, kHandler, kGpHandler, 0x86);
  InstallHook(true);  // the double fault is not set up: a failure ends in the hook
  c.ss_cache_ = t.ss_access ? CPU286::SegDescCache{0x30000, t.limit, t.ss_access, 1}
                            : CPU286::SegDescCache{0, 0xFFFF, 0, 0};
  c.SP = t.sp;
  if (t.error)
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", c.CS, 0, 0);
  else
    c.RaiseProtectedFaultFromStep(6, 0, false, "UD", c.CS, 0, 0);
  EXPECT_EQ(c.state_.exception_escalated, t.fits ? 0 : 1);
  // After a refusal IP is 0, the instruction address handed to the raise, because the hook answers
  // true and leaves the CPU there.
  EXPECT_EQ(c.IP, t.fits ? kGpHandler : 0);
  if (t.fits) {
    // The cast keeps the 16-bit wrap: SP 0 less 6 must compare as FFFAh.
    EXPECT_EQ(c.SP, static_cast<uint16_t>(t.sp - (t.error ? 8 : 6)));
  } else {
    EXPECT_EQ(c.SP, t.sp) << "a failed delivery changes nothing";
  }
  if (t.ss_access == 0 && t.fits) {
    EXPECT_EQ(PeekWord(c.SS * 16u + c.SP), 0) << "the frame at SS * 16 + SP";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RoomTable, ::testing::ValuesIn(kRooms),
                         [](const ::testing::TestParamInfo<RoomCase>& i) { return std::string(i.param.name); });

// --- Privilege rules of the handler -----------------------------------------------------------

TEST_F(ExceptionDelivery, ConformingHandlerRunsAtTheInterruptedLevel) {
  EnterPm(3);
  Seg(0x58, kHandlerBase, 0x0FFF, 0x9E);  // conforming, DPL 0
  Gate(13, 0x58, kGpHandler, 0x86);
  CPU286& c = cpu();
  RaiseGp();
  // A conforming segment does not raise the privilege, so the handler runs as 5Bh at level 3, on
  // the old stack and for the same-level cost.
  EXPECT_EQ(c.CS, 0x58 | 3);
  EXPECT_EQ(c.SS, kStack3 | 3) << "no stack switch";
  EXPECT_EQ(c.SP, 0x1000 - 8);
  EXPECT_EQ(c.extra_cycles_, 40u);
}

TEST_F(ExceptionDelivery, GateDplIsNotTestedForExceptions) {
  EnterPm(3);
  // The same gate under an INT n from level 3 is refused, as the GateDplBelowCpl row shows. A
  // fault has to reach the handler whatever the gate's DPL.
  Gate(13, kHandler, kGpHandler, 0x86);  // DPL 0 gate from level 3
  RaiseGp();
  EXPECT_EQ(cpu().IP, kGpHandler);
  EXPECT_EQ(cpu().extra_cycles_, 78u);
}

TEST_F(ExceptionDelivery, AFaultingInstructionThroughStepRestartsAtItsFirstPrefix) {
  Gate(13, kHandler, kGpHandler, 0x87);
  CPU286& c = cpu();
  c.DS = 0;  // a null DS with a valid null cache: the access faults
  c.ds_cache_ = {0, 0xFFFF, 0, 1};
  // Of the two segment prefixes the last one wins, so the load goes through the null DS and
  // faults. With CS it would have gone through.
  Poke(0x10000, {0x90, 0x2E, 0x3E, 0x8B, 0x07});  // nop; cs: ds: mov ax,[bx]
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(StepClocks(), 40u);
  EXPECT_EQ(c.IP, kGpHandler);
  EXPECT_EQ(Top(0), 0) << "error code";
  // The restart address is 1, just after the NOP, so both prefixes are run again with the
  // instruction.
  EXPECT_EQ(Top(1), 1) << "the first prefix";
  EXPECT_EQ(c.state_.exception_opcode, 0x8B);
  EXPECT_EQ(c.prefetch_penalty_, 1);
}

// A fault raised by a helper that answers false (ENTER's stack preflight) stays where the raise
// left CS:IP: at the handler, in real mode too.
TEST(RaiseThroughAHelper, RealModeEnterFaultRunsTheHandler) {
  // In real mode the fault goes through the interrupt vector table, so the expected CS:IP is
  // simply the pair stored for vector 13.
  BareCpu m;
  m.SetVector(13, 0x5000, 0x0123);
  m.cpu().SP = 1;  // the first push would be a word at FFFFh
  m.Code({0xC8, 0x04, 0x00, 0x00});  // enter 4,0
  m.cpu().Step();
  EXPECT_EQ(m.cpu().CS, 0x5000);
  EXPECT_EQ(m.cpu().IP, 0x0123);
  EXPECT_EQ(m.cpu().state_.exception_vector, 13);
}

// --- Double fault, triple fault and shutdown --------------------------------------------------

TEST_F(ExceptionDelivery, DoubleFaultThroughATrapGateClearsIf) {
  // Vector 13 has no gate here, so the raise escalates to vector 8. Its gate is a trap gate, which
  // keeps IF for an ordinary exception in FrameTable, yet IF must end up clear for a double fault.
  Gate(8, kHandler, kDfHandler, 0x87);
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(c.IP, kDfHandler);
  EXPECT_EQ(c.IF, 0);
  EXPECT_EQ(Top(0), 0);
}

TEST_F(ExceptionDelivery, DoubleFaultInnerLevelCostsSeventyEight) {
  EnterPm(3);
  Gate(8, kHandler, kDfHandler, 0x86);
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(c.IP, kDfHandler);
  EXPECT_EQ(c.SS, kStack0);
  EXPECT_EQ(c.SP, 0x2000 - 12);
  EXPECT_EQ(Top(0), 0);
  // Above the error code, IP, CS and FLAGS come the old SP and then the old SS.
  EXPECT_EQ(Top(4), 0x1000) << "old SP";
  EXPECT_EQ(c.extra_cycles_, 78u);
}

TEST_F(ExceptionDelivery, IdtTooShortForEntry8ShutsDownAtOnce) {
  InstallHook(true);
  // Gate 8 takes bytes 40h to 47h, so a limit of 46h cuts off its last byte. Vector 13 lies
  // outside as well, so the raise goes straight on to the shutdown.
  cpu().idtr_.limit = 0x46;
  Gate(8, kHandler, kDfHandler, 0x86);  // present, but outside the limit
  RaiseGp();
  const CPUState s = cpu().state();
  EXPECT_EQ(hook_.calls, 1);
  EXPECT_EQ(s.exception_escalated, 1);
  EXPECT_EQ(s.exception_shutdown, 1);
  EXPECT_EQ(cpu().in_double_fault_, 0);
  EXPECT_EQ(cpu().IP, 0x0010) << "the hook answered true: nothing else changes";
  EXPECT_EQ(cpu().SP, 0x1000);
}

TEST_F(ExceptionDelivery, DoubleFaultThroughABusyTaskIsATripleFault) {
  InstallHook(true);
  // A double fault must not turn into a new exception. The switch refuses the busy TSS, and the
  // record keeps vector 13 while the processor shuts down.
  Gate(8, kTssSel1, 0, 0x85);  // the running task is busy
  RaiseGp();
  EXPECT_EQ(hook_.calls, 1);
  EXPECT_EQ(cpu().state_.exception_vector, 13) << "not #GP about the busy task";
  EXPECT_EQ(cpu().state_.exception_shutdown, 1);
  EXPECT_EQ(cpu().tr_, kTssSel1);
}

TEST_F(ExceptionDelivery, DoubleFaultThroughATaskGatePushesZeroWithoutClocks) {
  Gate(8, kTssSel2, 0, 0x85);
  // A double fault through a task gate leaves this count alone, unlike an ordinary exception
  // through one, which costs 167.
  cpu().extra_cycles_ = 5;
  // Fills the word that the error code will land on, so that the pushed zero can be told from
  // memory that was already zero.
  PokeWord(0x90000 + 0x2FFE, 0xEEEE);
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.CS, kTaskCode);
  EXPECT_EQ(c.IP, 0x0100);
  EXPECT_EQ(c.SP, 0x2FFE) << "the error code 0 on the new task's stack";
  EXPECT_EQ(Top(0), 0);
  EXPECT_EQ(c.NT, 1);
  EXPECT_EQ(c.extra_cycles_, 5u);
  EXPECT_EQ(c.in_double_fault_, 0);
  EXPECT_EQ(c.state_.exception_escalated, 1);
  EXPECT_EQ(c.state_.exception_shutdown, 0);
  // Offset 0Eh of the TSS is the saved IP.
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 0x0010) << "the old task restarts the faulting instruction";
}

TEST_F(ExceptionDelivery, TripleFaultFromAnInstructionReachesTheHook) {
  InstallHook(true);
  CPU286& c = cpu();
  // With limit 0Fh, the read at 0020h faults. Vectors 13 and 8 both lack a gate, so a single Step
  // goes from the fault through the double fault to the shutdown.
  c.ds_cache_ = {0x30000, 0x000F, 0x93, 1};
  Poke(0x10000, {0xA1, 0x20, 0x00});  // mov ax,[0020h]: beyond the DS limit; IDT empty
  c.Step();
  EXPECT_EQ(hook_.calls, 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_escalated, 1);
  EXPECT_EQ(c.state_.exception_shutdown, 1);
  EXPECT_EQ(c.IP, 0);
}

TEST_F(ExceptionDelivery, ShutdownFallbackResetsWhenTheResumePointerIsSet) {
  InstallHook(false);
  // Offset first, then segment. The pointer only selects the reset: execution starts at F000:FFF0,
  // not at the F000:0000 stored here.
  Poke(0x467, {0x00, 0x00, 0x00, 0xF0});  // 0040:0067 -> F000:0000
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(hook_.calls, 1);
  EXPECT_EQ(c.CS, 0xF000);
  EXPECT_EQ(c.IP, 0xFFF0);
  EXPECT_EQ(c.msw_ & 1, 0);
  EXPECT_EQ(c.state_.exception_vector, 0xFF) << "the reset clears the record";
  EXPECT_EQ(c.in_double_fault_, 0);
}

TEST_F(ExceptionDelivery, ShutdownFallbackRestartsInRealModeAtZero) {
  InstallHook(false);
  // The word 1234h at 0472h, with no resume pointer written, selects the restart at 0000:0000. PE
  // and the table registers are reset, while general registers, flags, selectors and the exception
  // record survive.
  Poke(0x472, {0x34, 0x12});
  CPU286& c = cpu();
  c.AX = 0xAAAA;
  c.SI = 0x5555;
  c.CF = 1;
  RaiseGp();
  EXPECT_EQ(c.CS, 0);
  EXPECT_EQ(c.IP, 0);
  EXPECT_EQ(c.cs_base_, 0u);
  EXPECT_EQ(c.msw_, 0xFFF0);
  EXPECT_EQ(c.idtr_.base, 0u);
  EXPECT_EQ(c.idtr_.limit, 0xFFFF);
  EXPECT_EQ(c.gdtr_.limit, 0xFFFF);
  EXPECT_EQ(c.ss_cache_.valid, 0);
  EXPECT_EQ(c.cs_cache_.valid, 1);
  EXPECT_EQ(c.AX, 0xAAAA);
  EXPECT_EQ(c.SI, 0x5555);
  EXPECT_EQ(c.CF, 1);
  EXPECT_EQ(c.SS, kStack0) << "selectors stay";
  EXPECT_EQ(c.tr_, kTssSel1);
  EXPECT_EQ(c.state_.exception_shutdown, 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  // Real mode now runs at 0000:0000.
  Poke(0, {0x90});
  // Running one NOP shows that the reset CS cache really fetches from address 0.
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(c.IP, 1);
}

// With no hook, no resume pointer and no word at 0472h, the last fallback applies: the CPU halts
// and keeps its protected-mode state, so an interrupt can still be delivered through the IDT.
TEST_F(ExceptionDelivery, ShutdownFallbackHaltsUntilAnExternalInterrupt) {
  // No hook at all.
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(c.halted_, 1);
  EXPECT_EQ(c.msw_ & 1, 1) << "protected-mode state kept";
  EXPECT_EQ(c.state_.exception_shutdown, 1);
  // A halted step costs one clock and must not wake the CPU.
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(StepClocks(), 1u);
  Gate(0x20, kHandler, 0x0300, 0x86);
  c.InjectInterrupt(0x20);
  EXPECT_EQ(StepClocks(), 40u);
  EXPECT_EQ(c.halted_, 0);
  EXPECT_EQ(c.IP, 0x0300);
  EXPECT_EQ(c.CS, kHandler);
  // The interrupt returns to 0010h, where the fault had rolled IP back before the halt.
  EXPECT_EQ(Top(0), 0x0010);
}

// A #GP through a task gate whose TSS is busy faults again in the switch, and again: past the
// bound of nested switches the processor shuts down instead of recursing.
TEST_F(ExceptionDelivery, NestedFaultsThroughFailingTaskSwitchesAreBounded) {
  InstallHook(true);
  Gate(13, kTssSel1, 0, 0x85);  // the running, busy task
  RaiseGp();
  CPU286& c = cpu();
  EXPECT_EQ(hook_.calls, 1);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, kTssSel1) << "the switch's #GP(selector)";
  // One record for the first fault and one for each nested switch fault up to the bound.
  EXPECT_EQ(c.state_.exception_count, 1u + pm::kMaxNestedTaskGateFaults);
  EXPECT_EQ(c.state_.exception_escalated, 1);
  EXPECT_EQ(c.state_.exception_shutdown, 1);
  // The depth must be back at zero after the shutdown, or later faults would start with part of
  // the bound used up.
  EXPECT_EQ(c.task_gate_fault_depth_, 0);
  EXPECT_EQ(c.tr_, kTssSel1);
}

TEST_F(ExceptionDelivery, ExceptionThroughATaskGatePushesItsErrorCodeOnTheNewStackAndCosts167) {
  Gate(13, kTssSel2, 0, 0x85);
  CPU286& c = cpu();
  c.NT = 0;
  RaiseGp();
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.SP, 0x2FFE);
  // The new task starts with SP 3000h, and one pushed word brings it to 2FFEh. The old task's
  // stack gets no frame, since its state is saved in its TSS.
  EXPECT_EQ(Top(0), 0x1234) << "the error code on the new task's stack";
  EXPECT_EQ(c.extra_cycles_, 167u);
  EXPECT_EQ(c.prefetch_penalty_, 1);
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 0x0010);
  // Offset 24h of the TSS is the saved CS.
  EXPECT_EQ(PeekWord(kTss1 + 0x24), kCode0);
  EXPECT_EQ(c.state_.exception_escalated, 0);
}

TEST_F(ExceptionDelivery, ExceptionWithoutAnErrorCodeThroughATaskGatePushesNothing) {
  Gate(6, kTssSel2, 0, 0x85);
  CPU286& c = cpu();
  c.RaiseProtectedFaultFromStep(6, 0, false, "UD", c.CS, 0x0010, 0x0F);
  EXPECT_EQ(c.tr_, kTssSel2);
  // Still the SP from the new task's TSS, so not even a zero was pushed.
  EXPECT_EQ(c.SP, 0x3000);
}

// --- A fault while delivering an exception ----------------------------------------------------

// Delivered as itself (with EXT set), unless the first exception and the new fault are both
// contributory (0, 10-13): then the double fault; a fault delivering that one shuts down.
struct NestedCase {
  const char* name;
  uint8_t first;     // the exception raised
  std::function<void(ExceptionDelivery&, CPU286&)> arrange;
  uint8_t vector;    // what is delivered: its handler runs; 0: shutdown
  // Compared only for faults delivered as themselves. The double fault is checked for a zero code,
  // and a shutdown has no frame to look at.
  uint16_t error;    // error code on the handler's stack
};

constexpr uint16_t kAbsentHandler = 0x60;  // a not-present code segment

// A gate error is vector * 8 plus 2 for the IDT plus 1 for EXT: 6 * 8 + 3 is 33h. A selector error
// adds only EXT, so 60h becomes 61h, and an error without a selector, such as an offset beyond the
// limit, is plain 1.
const std::vector<NestedCase> kNestedCases = {
    {"BadGateOfUdIsGp", 6, [](auto& t, CPU286&) { t.Gate(6, kHandler, 0, 0x84); }, 13, 6 * 8 + 3},
    {"NotPresentGateOfUdIsNp", 6, [](auto& t, CPU286&) { t.Gate(6, kHandler, 0, 0x06); }, 11, 6 * 8 + 3},
    {"NotPresentHandlerOfUdIsNp", 6, [](auto& t, CPU286&) { t.Gate(6, kAbsentHandler, 0, 0x86); }, 11,
     kAbsentHandler + 1},
    {"HandlerBeyondItsLimitOfBoundIsGp", 5, [](auto& t, CPU286&) { t.Gate(5, kHandler, 0x2000, 0x86); }, 13, 1},
    {"NotPresentInnerStackOfUdIsSs", 6,
     [](auto& t, CPU286&) {
       // Level 3 is needed to make vector 6 fetch the inner stack. The resulting vector 12 goes
       // through the conforming segment and stays at level 3, so it does not need the stack that
       // just failed.
       t.EnterPm(3);
       t.Gate(6, kHandler, 0, 0x86);
       t.Seg(kStack0, 0x30000, 0xFFFF, 0x13);
     },
     12, kStack0 + 1},
    {"NoRoomForUdThenForItsSsThenForTheDfShutsDown", 6,
     [](auto& t, CPU286& c) {
       t.Gate(6, kHandler, 0, 0x86);
       // Four bytes hold neither the 6-byte frame of vector 6 nor the 8-byte frames of vectors 12
       // and 8, and each of them would use this same stack.
       c.SP = 0x0004;
     },
     0, 0},
    {"BadGateOfGpIsDf", 13, [](auto& t, CPU286&) { t.Gate(13, kHandler, 0, 0x84); }, 8, 0},
    {"BadGateOfNpIsDf", 11, [](auto& t, CPU286&) { t.Gate(11, kHandler, 0, 0x84); }, 8, 0},
    {"BadGateOfDivideErrorIsDf", 0, [](auto& t, CPU286&) { t.Gate(0, kHandler, 0, 0x84); }, 8, 0},
    {"UdThenABadGpGateIsDf", 6,
     [](auto& t, CPU286&) {
       t.Gate(6, kHandler, 0, 0x84);
       // Vector 6 is not contributory, so its bad gate first becomes vector 13. That one is, and
       // its not-present gate raises vector 11, which makes the pair a double fault.
       t.Gate(13, kHandler, 0, 0x06);
     },
     8, 0},
    {"BadGpGateAndBadDfGateShutDown", 13,
     [](auto& t, CPU286&) {
       t.Gate(13, kHandler, 0, 0x84);
       t.Gate(8, kHandler, 0, 0x84);
     },
     0, 0},
};

class NestedFaultTable : public ExceptionDelivery, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedFaultTable, DeliversTheNewFaultOrEscalates) {
  const NestedCase& t = GetParam();
  InstallHook(true);
  Seg(kAbsentHandler, kHandlerBase, 0x0FFF, 0x1A);
  // Vectors 8 and 10-13 run on the interrupted stack in the conforming handler segment, each at
  // 100h + 10h * vector.
  Seg(kConforming0, kHandlerBase, 0x0FFF, 0x9E);
  // Every vector gets its own entry offset, so IP tells which one was delivered: 13 enters at
  // 1D0h, 8 at 180h.
  for (const uint8_t v : {8, 10, 11, 12, 13}) Gate(v, kConforming0, static_cast<uint16_t>(0x100 + 0x10 * v), 0x86);
  CPU286& c = cpu();
  t.arrange(*this, c);
  const uint16_t sp = c.SP;
  // Of the vectors the table raises first, those from 10 up carry an error code. Vectors 0, 5 and
  // 6 do not.
  c.RaiseProtectedFaultFromStep(t.first, 0x1234, t.first >= 10, "T", c.CS, 0x0010, 0x0F);
  if (t.vector == 0) {
    EXPECT_EQ(hook_.calls, 1);
    EXPECT_EQ(c.state_.exception_shutdown, 1);
    return;
  }
  EXPECT_EQ(hook_.calls, 0);
  EXPECT_EQ(c.IP, 0x100 + 0x10 * t.vector);
  if (t.vector == 8) {
    EXPECT_EQ(c.state_.exception_escalated, 1);
    EXPECT_EQ(Top(0), 0) << "the double fault's error code";
    return;
  }
  EXPECT_EQ(c.state_.exception_vector, t.vector) << "a new exception";
  EXPECT_EQ(c.state_.exception_error_code, t.error);
  EXPECT_EQ(c.state_.exception_escalated, 0);
  // Only the new fault has a frame here, of 8 bytes with its error code. The exception that could
  // not be delivered left nothing on the stack.
  EXPECT_EQ(c.SP, static_cast<uint16_t>(sp - 8));
  EXPECT_EQ(Top(0), t.error);
  EXPECT_EQ(Top(1), 0x0010) << "the faulting instruction";
}

INSTANTIATE_TEST_SUITE_P(Rows, NestedFaultTable, ::testing::ValuesIn(kNestedCases),
                         [](const ::testing::TestParamInfo<NestedCase>& i) { return std::string(i.param.name); });

// --- INT n and INT3: their error codes ---------------------------------------------------------

struct IntCase {
  const char* name;
  uint8_t cpl;
  std::function<void(ExceptionDelivery&, CPU286&)> arrange;
  uint8_t fault;
  uint16_t error;
};

class IntFaultTable : public ExceptionDelivery, public ::testing::WithParamInterface<IntCase> {};

constexpr uint8_t kV = 0x80;
// INT n is a software event, so EXT stays clear: a gate error is 80h * 8 + 2 = 402h, and a
// selector error is the selector without its RPL. Gate 80h takes bytes 400h to 407h, so a limit of
// 406h is one short.
const std::vector<IntCase> kIntCases = {
    {"IdtLimitOneShort", 0, [](auto&, CPU286& c) { c.idtr_.limit = kV * 8 + 6; }, 13, kV * 8 + 2},
    {"CallGate", 0, [](auto& t, CPU286&) { t.Gate(kV, kHandler, 0, 0xE4); }, 13, kV * 8 + 2},
    {"SegmentDescriptor", 0, [](auto& t, CPU286&) { t.Gate(kV, kHandler, 0, 0xFA); }, 13, kV * 8 + 2},
    {"NotPresentBeforeGateDpl", 3, [](auto& t, CPU286&) { t.Gate(kV, kHandler, 0, 0x06); }, 11, kV * 8 + 2},
    {"GateDplBelowCpl", 3, [](auto& t, CPU286&) { t.Gate(kV, kHandler, 0, 0x86); }, 13, kV * 8 + 2},
    {"NullSelector", 0, [](auto& t, CPU286&) { t.Gate(kV, 0x0002, 0, 0x86); }, 13, 0},
    {"LdtSelectorWithoutAnLdt", 0, [](auto& t, CPU286&) { t.Gate(kV, 0x0007, 0, 0x86); }, 13, 0x0004},
    {"TargetIsData", 0, [](auto& t, CPU286&) { t.Gate(kV, kStack0 | 2, 0, 0x86); }, 13, kStack0},
    {"TargetNotPresent", 0,
     [](auto& t, CPU286&) {
       t.Seg(kHandler, kHandlerBase, 0x0FFF, 0x1A);
       t.Gate(kV, kHandler, 0, 0x86);
     },
     11, kHandler},
    {"TargetLessPrivileged", 0, [](auto& t, CPU286&) { t.Gate(kV, kCode3, 0, 0x86); }, 13, kCode3},
    {"OffsetOneAboveTheLimit", 0, [](auto& t, CPU286&) { t.Gate(kV, kHandler, 0x1000, 0x86); }, 13, 0},
    {"SameLevelNoRoom", 0,
     [](auto& t, CPU286& c) {
       t.Gate(kV, kHandler, 0, 0x86);
       c.SP = 3;
     },
     12, 0},
    {"InnerTssBaseZero", 3,
     [](auto& t, CPU286& c) {
       // E7h has DPL 3, so the INT from level 3 passes the gate check and the row reaches the
       // inner stack it is about.
       t.Gate(kV, kHandler, 0, 0xE7);
       c.tss_cache_.base = 0;
     },
     10, 0},
    {"InnerStackNull", 3,
     [](auto& t, CPU286&) {
       t.Gate(kV, kHandler, 0, 0xE7);
       t.PokeWord(kTss1 + 4, 0);
     },
     10, 0},
    {"InnerStackBeyondTheGdt", 3,
     [](auto& t, CPU286&) {
       t.Gate(kV, kHandler, 0, 0xE7);
       t.PokeWord(kTss1 + 4, 0x0200);
     },
     10, 0x0200},
    {"InnerStackNotPresentFirst", 3,
     [](auto& t, CPU286&) {
       t.Gate(kV, kHandler, 0, 0xE7);
       // Wrong in two ways on purpose. The present bit is tested before the type, so the result is
       // vector 12 and not 10.
       t.Seg(kStack0, 0x30000, 0xFFFF, 0x19);  // not present and code
     },
     12, kStack0},
    {"InnerStackRplNotTheLevel", 3,
     [](auto& t, CPU286&) {
       t.Gate(kV, kHandler, 0, 0xE7);
       t.PokeWord(kTss1 + 4, kStack0 | 3);
     },
     10, kStack0},
    {"InnerStackWithoutRoom", 3,
     [](auto& t, CPU286&) {
       t.Gate(kV, kHandler, 0, 0xE7);
       t.PokeWord(kTss1 + 2, 0x0008);
     },
     12, 0},
    {"TaskGateNullSelector", 0, [](auto& t, CPU286&) { t.Gate(kV, 0x0000, 0, 0x85); }, 10, 0},
    {"TaskGateToABusyTask", 0, [](auto& t, CPU286&) { t.Gate(kV, kTssSel1, 0, 0x85); }, 13, kTssSel1},
};

TEST_P(IntFaultTable, RaisesTheFaultOfThePart) {
  const IntCase& t = GetParam();
  EnterPm(t.cpl);
  InstallHook(true);  // no handlers for the faults: the record is what is looked at
  GetParam().arrange(*this, cpu());
  CPU286& c = cpu();
  // The NOP puts the INT at offset 1, so a restart address of 1 cannot be confused with an
  // untouched IP of 0.
  Poke(c.cs_base_, {0x90, 0xCD, kV});
  c.Step();
  // Taken after the NOP and before the INT, so the checks below measure the refused INT alone.
  const uint16_t sp = c.SP;
  const uint64_t clocks = c.state_.cycle_count;
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, t.fault);
  EXPECT_EQ(c.state_.exception_error_code, t.error);
  EXPECT_EQ(c.state_.exception_ip, 1);
  // The task switch raises its own faults at the current context, with opcode 0.
  const bool from_switch = std::string(t.name).rfind("TaskGate", 0) == 0;
  EXPECT_EQ(c.state_.exception_opcode, from_switch ? 0 : 0xCD);
  EXPECT_EQ(c.IP, 1) << "the INT restarts";
  EXPECT_EQ(c.SP, sp) << "nothing pushed";
  EXPECT_EQ(c.state_.cycle_count - clocks, 1u) << "the fault's own cost only (it escalated)";
}

INSTANTIATE_TEST_SUITE_P(Rows, IntFaultTable, ::testing::ValuesIn(kIntCases),
                         [](const ::testing::TestParamInfo<IntCase>& i) { return std::string(i.param.name); });

// A gate's handler segment in LDT entry 0, an ordinary slot once an LDT is loaded; an exception
// reaches it too.
TEST_F(ExceptionDelivery, GatesReachAHandlerInLdtEntryZero) {
  CPU286& c = cpu();
  c.ldtr_ = kLdtSel;
  // Selector 0004h has a zero index but TI set, so it is not null. With an LDT loaded it must work
  // as any other handler selector.
  c.ldt_cache_ = {kLdt, 0x7F};
  Seg(0x0004, kHandlerBase, 0x0FFF, 0x9A);
  Gate(0x40, 0x0004, 0x0200, 0x86);
  Gate(13, 0x0004, kGpHandler, 0x86);
  Poke(0x10000, {0xCD, 0x40});
  EXPECT_EQ(StepClocks(), 40u);
  EXPECT_EQ(c.CS, 0x0004);
  EXPECT_EQ(c.IP, 0x0200);
  EXPECT_EQ(c.cs_base_, kHandlerBase);
  // The INT has already moved CS to the handler, so the exception half starts from a fresh state,
  // with the LDT set up once more.
  EnterPm(0);
  c.ldtr_ = kLdtSel;
  c.ldt_cache_ = {kLdt, 0x7F};
  RaiseGp();
  EXPECT_EQ(c.CS, 0x0004);
  EXPECT_EQ(c.IP, kGpHandler);
  EXPECT_EQ(c.state_.exception_escalated, 0);
}

TEST_F(ExceptionDelivery, Int80ThroughATrapGateToLevel0) {
  EnterPm(3);
  Gate(0x80, kHandler, 0x0040, 0xE7);  // DPL 3 trap gate
  CPU286& c = cpu();
  Poke(c.cs_base_, {0xCD, 0x80});
  EXPECT_EQ(StepClocks(), 78u);
  EXPECT_EQ(c.SS, kStack0);
  EXPECT_EQ(c.SP, 0x2000 - 10);
  // INT n pushes the address after its two bytes, where a fault would push its own start.
  EXPECT_EQ(Top(0), 2);
  EXPECT_EQ(Top(1), kCode3 | 3);
  EXPECT_EQ(Top(3), 0x1000);
  EXPECT_EQ(Top(4), kStack3 | 3);
  // Type 7 is a trap gate, which keeps IF.
  EXPECT_EQ(c.IF, 1);
  EXPECT_EQ(AccessByte(kStack0), 0x93);
}

TEST_F(ExceptionDelivery, Int3ThroughATaskGateCosts167) {
  Gate(3, kTssSel2, 0, 0x85);
  CPU286& c = cpu();
  Poke(c.cs_base_, {0xCC});
  EXPECT_EQ(StepClocks(), 167u);
  EXPECT_EQ(c.tr_, kTssSel2);
  // The switch saves the address after the one-byte INT3, so the old task resumes behind it.
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 1) << "IP after the INT3";
}

// --- External interrupts ----------------------------------------------------------------------

TEST_F(ExceptionDelivery, ExternalInterruptThroughAnInterruptGate) {
  Gate(0x20, kHandler, 0x0300, 0x86);
  CPU286& c = cpu();
  c.IP = 0x0055;
  // The interrupt is queued here and taken by the next Step, whose clocks are the delivery's 40
  // alone.
  c.InjectInterrupt(0x20);
  EXPECT_EQ(StepClocks(), 40u);
  EXPECT_EQ(c.IP, 0x0300);
  EXPECT_EQ(c.IF, 0);
  EXPECT_EQ(Top(0), 0x0055);
  EXPECT_EQ(c.SP, 0x1000 - 6) << "no error code";
  EXPECT_EQ(c.prefetch_penalty_, 1);
  // A delivered external interrupt is not an exception and leaves the record alone.
  EXPECT_EQ(c.state_.exception_count, 0u);
}

TEST_F(ExceptionDelivery, ExternalInterruptToAnInnerLevel) {
  EnterPm(3);
  // The gate has DPL 0 and the interrupted code runs at level 3: gate DPL does not hold back an
  // external interrupt.
  Gate(0x20, kHandler, 0x0300, 0x87);
  EXPECT_EQ(cpu().HandleExternalInterrupt(0x20), 78u);
  EXPECT_EQ(cpu().SP, 0x2000 - 10);
  EXPECT_EQ(cpu().IF, 1);
}

TEST_F(ExceptionDelivery, ExternalInterruptThroughATaskGate) {
  Gate(0x20, kTssSel2, 0, 0x85);
  CPU286& c = cpu();
  c.IP = 0x0055;
  c.TF = 0;
  EXPECT_EQ(c.HandleExternalInterrupt(0x20), 167u);
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(c.NT, 1);
  // Bit 3 of the MSW is TS, which a task switch sets.
  EXPECT_EQ(c.msw_ & 8, 8);
  EXPECT_EQ(c.prefetch_penalty_, 1);
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 0x0055);
  // NT together with this back link is what lets the new task return to the interrupted one.
  EXPECT_EQ(PeekWord(kTss2 + 0x00), kTssSel1) << "back link";
  EXPECT_EQ(AccessByte(kTssSel2), 0x83);
  EXPECT_EQ(AccessByte(kTssSel1), 0x83) << "the interrupted task stays busy";
}

struct ExtCase {
  const char* name;
  uint8_t cpl;
  std::function<void(ExceptionDelivery&, CPU286&)> arrange;
  uint8_t fault;
  uint16_t error;
};

class ExternalFaultTable : public ExceptionDelivery, public ::testing::WithParamInterface<ExtCase> {};

constexpr uint8_t kIrq = 0x08;
// The event is external, so EXT is set in each code: 8 * 8 + 2 + 1 is 43h, a null selector gives 1
// and LDT selector 0004h gives 5. The gate's present bit comes before its type: access 00h is
// vector 11, not 13.
const std::vector<ExtCase> kExtCases = {
    {"IdtLimit", 0, [](auto&, CPU286& c) { c.idtr_.limit = 0x46; }, 13, 0x43},
    {"GateNotPresentTypeZero", 0, [](auto& t, CPU286&) { t.Gate(kIrq, kHandler, 0, 0x00); }, 11, 0x43},
    {"CallGate", 0, [](auto& t, CPU286&) { t.Gate(kIrq, kHandler, 0, 0x84); }, 13, 0x43},
    {"NullSelector", 0, [](auto& t, CPU286&) { t.Gate(kIrq, 0x0003, 0, 0x86); }, 13, 1},
    {"LdtSelectorWithoutAnLdt", 0, [](auto& t, CPU286&) { t.Gate(kIrq, 0x0004, 0, 0x86); }, 13, 5},
    {"TargetIsData", 0, [](auto& t, CPU286&) { t.Gate(kIrq, kStack0, 0, 0x86); }, 13, kStack0 | 1},
    {"TargetNotPresent", 0,
     [](auto& t, CPU286&) {
       t.Seg(kHandler, kHandlerBase, 0x0FFF, 0x1A);
       t.Gate(kIrq, kHandler, 0, 0x86);
     },
     11, kHandler | 1},
    {"OffsetAboveTheLimit", 0, [](auto& t, CPU286&) { t.Gate(kIrq, kHandler, 0x1000, 0x86); }, 13, 1},
    {"TargetLessPrivileged", 0, [](auto& t, CPU286&) { t.Gate(kIrq, kCode3, 0, 0x86); }, 13, kCode3 | 1},
    {"SameLevelNoRoom", 0,
     [](auto& t, CPU286& c) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       c.SP = 3;
     },
     12, 1},
    {"InnerTssBaseZero", 3,
     [](auto& t, CPU286& c) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       c.tss_cache_.base = 0;
     },
     10, 1},
    {"InnerStackNull", 3,
     [](auto& t, CPU286&) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       t.PokeWord(kTss1 + 4, 0);
     },
     10, 1},
    {"InnerStackNotPresentEvenIfWrongType", 3,
     [](auto& t, CPU286&) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       t.Seg(kStack0, 0x30000, 0xFFFF, 0x18);
     },
     12, kStack0 | 1},
    {"InnerStackRplNotTheLevel", 3,
     [](auto& t, CPU286&) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       t.PokeWord(kTss1 + 4, kStack0 | 1);
     },
     10, kStack0 | 1},
    {"InnerStackWithoutRoom", 3,
     [](auto& t, CPU286&) {
       t.Gate(kIrq, kHandler, 0, 0x86);
       t.PokeWord(kTss1 + 2, 8);
     },
     12, 1},
};

TEST_P(ExternalFaultTable, RaisesWithExtAndCostsEight) {
  const ExtCase& t = GetParam();
  EnterPm(t.cpl);
  InstallHook(true);
  GetParam().arrange(*this, cpu());
  CPU286& c = cpu();
  c.IP = 0x0077;
  // Some rows fail on the stack after the handler's descriptor has passed its own checks. The copy
  // shows that its accessed bit is written only once the whole delivery is known to succeed.
  const std::vector<uint8_t> handler_slot = Snapshot(Slot(kHandler), 8);
  // Eight clocks is the cost of a delivery that ended in a fault, whichever check refused it.
  EXPECT_EQ(c.HandleExternalInterrupt(kIrq), 8u);
  EXPECT_EQ(c.state_.exception_vector, t.fault);
  EXPECT_EQ(c.state_.exception_error_code, t.error);
  EXPECT_EQ(c.state_.exception_ip, 0x0077) << "the interrupted boundary";
  EXPECT_EQ(c.state_.exception_opcode, 0);
  EXPECT_EQ(c.IP, 0x0077);
  EXPECT_EQ(Snapshot(Slot(kHandler), 8), handler_slot) << "no accessed bit after a fault";
}

INSTANTIATE_TEST_SUITE_P(Rows, ExternalFaultTable, ::testing::ValuesIn(kExtCases),
                         [](const ::testing::TestParamInfo<ExtCase>& i) { return std::string(i.param.name); });

TEST_F(ExceptionDelivery, ExternalInterruptThroughARefusedTaskGateIsLost) {
  // An INT n to the same busy task raises vector 13, but an external interrupt refused here is
  // dropped: no record, no frame, and IP as it was.
  Gate(0x20, kTssSel1, 0, 0x85);  // busy
  CPU286& c = cpu();
  c.IP = 0x0055;
  EXPECT_EQ(c.HandleExternalInterrupt(0x20), 8u);
  EXPECT_EQ(c.IP, 0x0055);
  EXPECT_EQ(c.SP, 0x1000);
  EXPECT_EQ(c.prefetch_penalty_, 0);
  EXPECT_EQ(c.state_.exception_count, 0u);
}

// --- Single-step trap -------------------------------------------------------------------------

TEST_F(ExceptionDelivery, SingleStepTrapThroughAnInterruptGate) {
  Gate(1, kHandler, 0x0400, 0x86);
  CPU286& c = cpu();
  Poke(0x10000, {0x90});
  c.TF = 1;
  EXPECT_EQ(StepClocks(), 3u) << "the trap adds no clocks";
  EXPECT_EQ(c.IP, 0x0400);
  EXPECT_EQ(c.TF, 0);
  EXPECT_EQ(c.IF, 0);
  // The trap comes after the NOP has completed, so the frame holds the next address. There is no
  // error code, which puts FLAGS in the third word.
  EXPECT_EQ(Top(0), 1);
  EXPECT_EQ(Top(2) & 0x0100, 0x0100) << "TF set in the pushed FLAGS";
  EXPECT_EQ(c.state_.exception_count, 0u);
  EXPECT_EQ(c.prefetch_penalty_, 0);
}

TEST_F(ExceptionDelivery, SingleStepTrapNotPresentMeansNoTrap) {
  // A missing trap gate is not a fault: the instruction completes, TF stays set and nothing is
  // pushed.
  Gate(1, kHandler, 0x0400, 0x06);
  CPU286& c = cpu();
  Poke(0x10000, {0x90, 0x90});
  c.TF = 1;
  c.Step();
  EXPECT_EQ(c.IP, 1);
  EXPECT_EQ(c.TF, 1);
  EXPECT_EQ(c.SP, 0x1000);
}

TEST_F(ExceptionDelivery, SingleStepTrapThroughATaskGate) {
  Gate(1, kTssSel2, 0, 0x85);
  CPU286& c = cpu();
  Poke(0x10000, {0x90});
  c.TF = 1;
  c.Step();
  EXPECT_EQ(c.tr_, kTssSel2);
  // The saved IP is the one after the stepped NOP, and the saved FLAGS at offset 10h keep TF, so
  // stepping can go on when the old task resumes.
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 1);
  EXPECT_EQ(PeekWord(kTss1 + 0x10) & 0x0100, 0x0100) << "FLAGS still with TF";
}

TEST_F(ExceptionDelivery, SingleStepTrapOfAnOuterDplHandlerRunsAtThatDpl) {
  // Exceptions refuse a less privileged handler, as the HandlerLessPrivileged row shows. The trap
  // takes it and enters at level 3 while SS stays the level-0 stack.
  Gate(1, kCode3, 0x0400, 0x87);  // DPL 3 handler from level 0
  CPU286& c = cpu();
  Poke(0x10000, {0x90});
  c.TF = 1;
  c.Step();
  EXPECT_EQ(c.CS, kCode3 | 3);
  EXPECT_EQ(c.SS, kStack0) << "no stack switch";
}

// --- Interrupt 7 through a task gate -----------------------------------------------------------

TEST_F(ExceptionDelivery, Interrupt7ThroughATaskGate) {
  CPU286& c = cpu();
  c.msw_ = 0xFFF5;  // PE and EM
  Gate(7, kTssSel2, 0, 0x85);
  // The NOP moves the coprocessor escape D8h C0h to offset 1. With EM set, the escape raises
  // interrupt 7 instead of executing.
  Poke(0x10000, {0x90, 0xD8, 0xC0});
  c.Step();
  c.Step();
  EXPECT_EQ(c.tr_, kTssSel2);
  EXPECT_EQ(PeekWord(kTss1 + 0x0E), 1) << "the escape restarts";
  EXPECT_EQ(c.state_.exception_count, 0u);
  // A busy TSS drops the interrupt and leaves the CPU at the escape.
  EnterPm(0);
  // The CPU is set up again after the switch to the second task, so PE and EM have to be put back
  // for the escape to trap once more.
  c.msw_ = 0xFFF5;
  Gate(7, kTssSel1, 0, 0x85);
  c.IP = 1;
  c.Step();
  EXPECT_EQ(c.tr_, kTssSel1);
  EXPECT_EQ(c.IP, 1);
}

}  // namespace
}  // namespace pellorn::core

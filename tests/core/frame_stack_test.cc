// The software-interrupt frame stack: push, matching returns, overflow, reset, and the exact
// lines of its trace file. The trace switch is read once per process, and ctest runs every
// test in its own process, so each test that traces sets the variables before its first push.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::core {
namespace {

// Members are built in this order and destroyed in reverse: the bus refers to the memory and the
// CPU holds a pointer to the bus, so reordering them would leave a reference to something not yet
// built.
struct Rig {
  PhysicalMemory memory{0x10000};
  Bus bus{memory};
  std::unique_ptr<CPU286> cpu = std::make_unique<CPU286>(&bus);
};

// Builds a frame from the vector and resume address alone. The caller IP is derived as two bytes
// before the resume IP, the length of INT imm8: Frame(0x21, 0x0102) has caller 1000:0100, resume
// 1000:0102 and target F000:1234.
CPU286::SwIntFrame Frame(uint8_t vector, uint16_t resume_ip) {
  return {vector, 0x1000, static_cast<uint16_t>(resume_ip - 2), 0x1000, resume_ip, 0xF000, 0x1234};
}

// Turns the trace on into a fresh file of this process and returns its path.
std::string TraceToTempFile() {
  // The process id keeps tests that ctest runs in parallel from sharing one trace file.
  const std::string path = ::testing::TempDir() + "swint_" + std::to_string(::getpid()) + ".log";
  // A file left by an earlier process with the same id would upset the exact line counts.
  std::remove(path.c_str());
  ::setenv("PELLORN_TRACE_SW_INT_FRAMES", "10", 1);  // any value starting with '1'
  ::setenv("PELLORN_TRACE_SW_INT_FRAMES_FILE", path.c_str(), 1);
  return path;
}

// A file that does not exist gives an empty vector, because getline fails at once; the tests that
// expect no output rely on this. Callers read while the CPU is still alive, so each trace line
// must have reached the file by the time the traced call returns.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FrameStack, ReturnToTheTopPopsAndFillsTheRecord) {
  Rig r;
  CPU286& c = *r.cpu;
  c.PushSwIntFrame(Frame(0x21, 0x0102));
  c.PushSwIntFrame(Frame(0x10, 0x0202));
  // The arguments are the address returned to, then the address of the returning instruction.
  // 1000:0102 is the resume address of the lower frame, which shows that only the top frame is
  // compared and the stack is not searched.
  c.MatchSwIntReturn(0x1000, 0x0102, 0xF000, 0x0005);  // skips the top frame: nothing pops
  EXPECT_EQ(c.sw_int_depth_, 2u);
  EXPECT_EQ(c.state_.ret_match_count, 0u);
  c.MatchSwIntReturn(0x1000, 0x0202, 0xF000, 0x0009);
  EXPECT_EQ(c.sw_int_depth_, 1u);
  EXPECT_EQ(c.state_.ret_match_count, 1u);
  EXPECT_EQ(c.state_.ret_vector, 0x10);
  // The record is copied from the popped frame, so the caller IP is 0x0202 - 2, while ret_insn_ip
  // comes from the call's last argument.
  EXPECT_EQ(c.state_.ret_caller_ip, 0x0200);
  EXPECT_EQ(c.state_.ret_resume_ip, 0x0202);
  EXPECT_EQ(c.state_.ret_target_cs, 0xF000);
  EXPECT_EQ(c.state_.ret_insn_ip, 0x0009);
  c.MatchSwIntReturn(0x1000, 0x0102, 0xF000, 0x000D);
  EXPECT_EQ(c.sw_int_depth_, 0u);
  EXPECT_EQ(c.state_.ret_vector, 0x21);
  c.MatchSwIntReturn(0x1000, 0x0102, 0xF000, 0x000D);  // empty: the record stays
  EXPECT_EQ(c.state_.ret_match_count, 2u);
}

TEST(FrameStack, AThirtyThirdPushDropsTheOldestFrame) {
  Rig r;
  CPU286& c = *r.cpu;
  // Frame i has vector i, caller IP 2i and resume IP 2i + 2, so each frame can be told apart by
  // its vector after the shift.
  for (unsigned i = 0; i < 33; ++i) c.PushSwIntFrame(Frame(static_cast<uint8_t>(i), static_cast<uint16_t>(2 * i + 2)));
  EXPECT_EQ(c.sw_int_depth_, 32u);
  // Slot 0 holds the oldest frame and slot depth - 1 the top. Dropping vector 0 moves vectors 1 to
  // 32 down into slots 0 to 31.
  EXPECT_EQ(c.sw_int_frames_[0].vector, 1);
  EXPECT_EQ(c.sw_int_frames_[31].vector, 32);
}

TEST(FrameStack, TraceWritesEveryEventAsOneExactLine) {
  const std::string path = TraceToTempFile();
  Rig r;
  CPU286& c = *r.cpu;
  // These registers are set before the push because each line prints the CPU's live registers, not
  // values stored in the frame.
  c.AX = 0x0A0A;
  c.SS = 0x2000;
  c.SP = 0x0FFA;
  c.PushSwIntFrame(Frame(0x21, 0x0102));
  // Three returns take the three outcomes in turn: a mismatch that keeps the frame, a match that
  // pops it, and a return on an empty stack.
  c.MatchSwIntReturn(0x1000, 0x0500, 0xF000, 0x0007);
  c.MatchSwIntReturn(0x1000, 0x0102, 0xF000, 0x0007);
  c.MatchSwIntReturn(0x1000, 0x0102, 0xF000, 0x0007);
  const std::string regs = "ss:sp=2000:0FFA ax=0A0A bx=0000 cx=0000 dx=0000 ds=0000 es=0000";
  // The resume field of a return line is the address actually returned to, hence 0500 in the
  // mismatch although the frame holds 0102. The handler field is the returning instruction, zero
  // for a push. Depth is the value after the event, so the pop shows 0. Lines without a match
  // print 18446744073709551615, the largest 64-bit value, and the empty case prints zeros for the
  // frame's own fields.
  EXPECT_EQ(Lines(path),
            (std::vector<std::string>{
                "SWINT_FRAME tag=push vec=21 caller=1000:0100 resume=1000:0102 target=F000:1234 handler=0000:0000 "
                "depth=1 match=18446744073709551615 cs:ip=0000:0000 " + regs,
                "SWINT_FRAME tag=ret_mismatch vec=21 caller=1000:0100 resume=1000:0500 target=F000:1234 "
                "handler=F000:0007 depth=1 match=18446744073709551615 cs:ip=0000:0000 " + regs,
                "SWINT_FRAME tag=ret_pop vec=21 caller=1000:0100 resume=1000:0102 target=F000:1234 "
                "handler=F000:0007 depth=0 match=0 cs:ip=0000:0000 " + regs,
                "SWINT_FRAME tag=ret_empty vec=00 caller=0000:0000 resume=1000:0102 target=0000:0000 "
                "handler=F000:0007 depth=0 match=18446744073709551615 cs:ip=0000:0000 " + regs}));
}

TEST(FrameStack, ResetTracesItsOpenFramesAndEmptiesTheStack) {
  const std::string path = TraceToTempFile();
  Rig r;
  CPU286& c = *r.cpu;
  c.Reset();  // nothing open: no line
  EXPECT_TRUE(Lines(path).empty());
  c.PushSwIntFrame(Frame(0x13, 0x0010));
  c.PushSwIntFrame(Frame(0x2F, 0x0020));
  c.Reset();
  const std::vector<std::string> lines = Lines(path);
  // Two push lines, one reset header and one line for each of the two open frames.
  ASSERT_EQ(lines.size(), 5u);
  // CS:IP is already F000:FFF0 here while depth is still 2: the header is written after the
  // registers take their reset values but before the stack is emptied. Swapping those steps in
  // Reset changes this line.
  EXPECT_EQ(lines[2],
            "SWINT_FRAME_RESET reason=Reset depth=2 cs:ip=F000:FFF0 ss:sp=0000:0000 ax=0000 bx=0000 cx=0000 "
            "dx=0000 ds=0000 es=0000");
  // Frames are listed from the oldest, idx 0, to the top.
  EXPECT_EQ(lines[3], "SWINT_FRAME_RESET_FRAME idx=0 vec=13 caller=1000:000E resume=1000:0010 target=F000:1234");
  EXPECT_EQ(lines[4], "SWINT_FRAME_RESET_FRAME idx=1 vec=2F caller=1000:001E resume=1000:0020 target=F000:1234");
  EXPECT_EQ(c.sw_int_depth_, 0u);
}

TEST(FrameStack, OverflowIsTracedBeforeTheDrop) {
  const std::string path = TraceToTempFile();
  Rig r;
  CPU286& c = *r.cpu;
  for (unsigned i = 0; i < 33; ++i) c.PushSwIntFrame(Frame(static_cast<uint8_t>(i), static_cast<uint16_t>(2 * i + 2)));
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 34u);
  // rfind with position 0 tests for a prefix. Vector 20 is hexadecimal for 32, so the overflow
  // line names the incoming frame, not the one about to be dropped.
  EXPECT_EQ(lines[32].rfind("SWINT_FRAME tag=push_overflow vec=20 ", 0), 0u) << lines[32];
  EXPECT_NE(lines[32].find(" depth=32 "), std::string::npos);
  EXPECT_NE(lines[33].find("tag=push vec=20 "), std::string::npos);
  // The depth is 32 again, since one frame left and one entered.
  EXPECT_NE(lines[33].find(" depth=32 "), std::string::npos);
}

TEST(FrameStack, OtherValuesOfTheSwitchLeaveTheTraceOff) {
  // The path is built here because TraceToTempFile would turn the switch on.
  const std::string path = ::testing::TempDir() + "swint_off_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  ::setenv("PELLORN_TRACE_SW_INT_FRAMES", "01", 1);
  ::setenv("PELLORN_TRACE_SW_INT_FRAMES_FILE", path.c_str(), 1);
  Rig r;
  // The push comes before the checks so that the code that would trace has run.
  r.cpu->PushSwIntFrame(Frame(0x21, 0x0102));
  EXPECT_EQ(r.cpu->SwIntTraceFile(), nullptr);
  EXPECT_TRUE(Lines(path).empty());
}

}  // namespace
}  // namespace pellorn::core

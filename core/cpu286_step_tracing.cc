// The stack of open software interrupts, matched by far returns, and its optional trace file.
// The machine follows DOS calls through the INT and return records this stack fills.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu286.h"

namespace pellorn::core {

namespace {
constexpr size_t kNoMatch = SIZE_MAX;  // printed as 18446744073709551615
constexpr uint64_t kFrameCapacity = 32;

void WriteFrameLine(const CPU286& cpu, FILE* file, const char* tag, const CPU286::SwIntFrame& f, uint16_t resume_cs,
                    uint16_t resume_ip, uint16_t handler_cs, uint16_t handler_ip, size_t depth, size_t match) {
  std::fprintf(file,
               "SWINT_FRAME tag=%s vec=%02X caller=%04X:%04X resume=%04X:%04X target=%04X:%04X handler=%04X:%04X "
               "depth=%zu match=%zu cs:ip=%04X:%04X ss:sp=%04X:%04X ax=%04X bx=%04X cx=%04X dx=%04X ds=%04X "
               "es=%04X\n",
               tag, f.vector, f.caller_cs, f.caller_ip, resume_cs, resume_ip, f.target_cs, f.target_ip, handler_cs,
               handler_ip, depth, match, cpu.CS, cpu.IP, cpu.SS, cpu.SP, cpu.AX, cpu.BX, cpu.CX, cpu.DX, cpu.DS,
               cpu.ES);
  std::fflush(file);
}

// The trace file, opened on the first call (out of line: the tests of every push and return
// stay small while tracing is off).
[[gnu::noinline]] FILE* OpenedTraceFile() {
  static FILE* const file = [] {
    const char* path = std::getenv("PELLORN_TRACE_SW_INT_FRAMES_FILE");
    if (path == nullptr || path[0] == '\0') path = "pellorn_sw_int_frames.log";
    return std::fopen(path, "a");  // never closed; a failed open leaves tracing off
  }();
  return file;
}

}  // namespace

FILE* CPU286::SwIntTraceFile() const {
  // Read once per process: a change of either variable later has no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("PELLORN_TRACE_SW_INT_FRAMES");
    return v != nullptr && v[0] == '1';
  }();
  if (!enabled) [[likely]] return nullptr;
  return OpenedTraceFile();
}

void CPU286::PushSwIntFrame(const SwIntFrame& frame) {
  if (sw_int_depth_ == kFrameCapacity) {
    if (FILE* file = SwIntTraceFile())
      WriteFrameLine(*this, file, "push_overflow", frame, frame.resume_cs, frame.resume_ip, 0, 0, kFrameCapacity,
                     kNoMatch);
    std::memmove(&sw_int_frames_[0], &sw_int_frames_[1], sizeof(SwIntFrame) * (kFrameCapacity - 1));
    sw_int_depth_ = kFrameCapacity - 1;
  }
  sw_int_frames_[sw_int_depth_++] = frame;
  if (FILE* file = SwIntTraceFile())
    WriteFrameLine(*this, file, "push", frame, frame.resume_cs, frame.resume_ip, 0, 0, sw_int_depth_, kNoMatch);
}

void CPU286::MatchSwIntReturn(uint16_t new_cs, uint16_t new_ip, uint16_t insn_cs, uint16_t insn_ip) {
  if (sw_int_depth_ == 0) {
    if (FILE* file = SwIntTraceFile())
      WriteFrameLine(*this, file, "ret_empty", SwIntFrame{}, new_cs, new_ip, insn_cs, insn_ip, 0, kNoMatch);
    return;
  }
  const SwIntFrame& top = sw_int_frames_[sw_int_depth_ - 1];
  if (top.resume_cs == new_cs && top.resume_ip == new_ip) {
    --sw_int_depth_;
    state_.ret_match_count += 1;
    state_.ret_vector = top.vector;
    state_.ret_caller_cs = top.caller_cs;
    state_.ret_caller_ip = top.caller_ip;
    state_.ret_resume_cs = top.resume_cs;
    state_.ret_resume_ip = top.resume_ip;
    state_.ret_target_cs = top.target_cs;
    state_.ret_target_ip = top.target_ip;
    state_.ret_insn_cs = insn_cs;
    state_.ret_insn_ip = insn_ip;
    if (FILE* file = SwIntTraceFile())
      WriteFrameLine(*this, file, "ret_pop", top, top.resume_cs, top.resume_ip, insn_cs, insn_ip, sw_int_depth_,
                     sw_int_depth_);
    return;
  }
  // A return that skips frames leaves them open; only the trace notes where it went.
  if (FILE* file = SwIntTraceFile()) {
    size_t match = kNoMatch;
    for (size_t i = 0; i < sw_int_depth_; ++i) {
      if (sw_int_frames_[i].resume_cs == new_cs && sw_int_frames_[i].resume_ip == new_ip) {
        match = i;
        break;
      }
    }
    WriteFrameLine(*this, file, "ret_mismatch", top, new_cs, new_ip, insn_cs, insn_ip, sw_int_depth_, match);
  }
}

void CPU286::TraceSwIntFrameReset(const char* reason) {
  if (sw_int_depth_ == 0) return;
  FILE* file = SwIntTraceFile();
  if (file == nullptr) return;
  std::fprintf(file,
               "SWINT_FRAME_RESET reason=%s depth=%zu cs:ip=%04X:%04X ss:sp=%04X:%04X ax=%04X bx=%04X cx=%04X "
               "dx=%04X ds=%04X es=%04X\n",
               reason, static_cast<size_t>(sw_int_depth_), CS, IP, SS, SP, AX, BX, CX, DX, DS, ES);
  for (size_t i = 0; i < sw_int_depth_; ++i) {
    const SwIntFrame& f = sw_int_frames_[i];
    std::fprintf(file, "SWINT_FRAME_RESET_FRAME idx=%zu vec=%02X caller=%04X:%04X resume=%04X:%04X target=%04X:%04X\n",
                 i, f.vector, f.caller_cs, f.caller_ip, f.resume_cs, f.resume_ip, f.target_cs, f.target_ip);
  }
  std::fflush(file);
}

}  // namespace pellorn::core

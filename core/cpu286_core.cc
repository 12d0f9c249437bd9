// CPU286 construction, reset and the resume states used by the machine layer.
#include "core/cpu286.h"

namespace pellorn::core {

namespace {
// The last field is the valid mark, so this entry counts as not loaded whatever its base and limit
// say.
constexpr CPU286::SegDescCache kInvalidCache{0, 0xFFFF, 0, 0};
constexpr CPU286::DescTableReg kDefaultTable{0, 0xFFFF};
}  // namespace

CPU286::CPU286(Bus* bus) : bus_(bus) {}

// Shared by both entry points below. It records cs:ip and opcode as the last instruction but loads
// neither CS nor IP, and leaves the registers, flags, msw_ and cs_base_ to the caller.
void CPU286::ResetResumeState(uint16_t cs, uint16_t ip, uint8_t opcode) {
  irq_shadow_ = 0;
  halted_ = 0;
  rep_resume_ = {};
  insn_length_ = 0;
  prefetch_penalty_ = 0;
  extra_cycles_ = 0;
  pending_vectors_.clear();
  has_pending_vector_ = false;
  sw_int_depth_ = 0;  // frames are dropped without trace; callers that trace do so first
  ea_memo_.valid = 0;
  cs_cache_ = ss_cache_ = ds_cache_ = es_cache_ = kInvalidCache;
  gdtr_ = ldt_cache_ = idtr_ = tss_cache_ = kDefaultTable;
  ldtr_ = tr_ = 0;
  win30_dosx_low_gdt_base_ = 0;
  in_double_fault_ = 0;
  state_.exception_escalated = 0;
  state_.exception_shutdown = 0;
  state_.insn_cs = cs;
  state_.insn_ip = ip;
  state_.insn_opcode = opcode;
}

void CPU286::Reset() {
  // Must run before ResetResumeState, which zeroes the depth and drops the frames.
  if (sw_int_depth_ != 0) TraceSwIntFrameReset("Reset");
  state_.cycle_count = 0;
  ResetResumeState(0xF000, 0xFFF0, 0);
  state_.ret_match_count = 0;
  state_.ret_vector = 0;
  state_.ret_caller_cs = state_.ret_caller_ip = state_.ret_resume_cs = state_.ret_resume_ip = 0;
  state_.ret_target_cs = state_.ret_target_ip = state_.ret_insn_cs = state_.ret_insn_ip = 0;
  state_.exception_count = 0;
  state_.exception_vector = 0xFF;
  state_.exception_error_code = state_.exception_cs = state_.exception_ip = 0;
  state_.exception_opcode = state_.exception_has_error_code = 0;
  state_.ud_count = 0;
  state_.ud_cs = state_.ud_ip = 0;
  state_.ud_opcode = 0;
  state_.ud_opcode2 = 0xFF;
  state_.ud_repeat = 0;
  state_.ud_storm_count = 0;
  state_.instruction_count = 0;
  CS = 0xF000;
  // The first fetch is at 0xF0000 + 0xFFF0 = 0xFFFF0, 16 bytes below 1 MB.
  cs_base_ = 0xF0000;  // the CS cache is not valid: the base is the selector times 16
  DS = ES = SS = 0;
  IP = 0xFFF0;
  SP = 0;
  CF = PF = AF = ZF = SF = TF = IF = OF = DF = NT = 0;
  IOPL = 0;
  // 256 real-mode vectors of 4 bytes end at 0x3FF. This has to follow ResetResumeState, which sets
  // the limit to 0xFFFF.
  idtr_.limit = 0x3FF;
  // Bit 0 (protection enable) is clear, so execution starts in real mode.
  msw_ = 0xFFF0;
}

void CPU286::RestoreShutdownFrameRealMode(uint16_t ss, uint16_t sp, uint16_t ds, uint16_t es, uint16_t di,
                                          uint16_t si, uint16_t bp, uint16_t /*frame_sp*/, uint16_t bx,
                                          uint16_t dx, uint16_t cx, uint16_t ax, uint16_t cs, uint16_t ip,
                                          uint16_t /*flags*/) {
  if (sw_int_depth_ != 0) TraceSwIntFrameReset("RestoreShutdownFrameRealMode");
  msw_ = 0xFFF0;
  ResetResumeState(cs, ip, 0);
  // Only AL survives: 0x1234 becomes 0x0034.
  AX = ax & 0x00FF;
  BX = bx;
  CX = cx;
  DX = dx;
  BP = bp;
  SI = si;
  DI = di;
  // Thirteen words, ds through flags in the parameter list, make 26 bytes. The sum wraps at 64K:
  // 0xFFF0 gives 0x000A.
  SP = static_cast<uint16_t>(sp + 26);  // the frame the guest pushed before the shutdown
  CS = cs;
  DS = ds;
  ES = es;
  SS = ss;
  IP = ip;
  // The flags get fixed values; the frame's own flags word is ignored.
  CF = PF = AF = SF = TF = OF = DF = NT = 0;
  ZF = 1;
  IF = 1;
  IOPL = 0;
  cs_base_ = static_cast<uint32_t>(cs) << 4;
  // Unlike Reset, this leaves all four caches valid, so it must come after ResetResumeState has
  // invalidated them. 0x9B is present, readable, accessed ring 0 code; 0x93 is the writable data
  // counterpart.
  cs_cache_ = {cs_base_, 0xFFFF, 0x9B, 1};
  ss_cache_ = {static_cast<uint32_t>(ss) << 4, 0xFFFF, 0x93, 1};
  ds_cache_ = {static_cast<uint32_t>(ds) << 4, 0xFFFF, 0x93, 1};
  es_cache_ = {static_cast<uint32_t>(es) << 4, 0xFFFF, 0x93, 1};
}

}  // namespace pellorn::core

// The raise operations of CPU exceptions: roll CS:IP
// back to the faulting instruction, record the exception and deliver it at once, through the
// vector table in real mode and through the IDT in protected mode, escalating to
// the double fault and shutdown with the shutdown hook and its three fallbacks.
// Also the IDT gate validation and commit that the exception, double-fault, external-interrupt
// and single-step deliveries share (cpu286_exceptions.h).
#include "core/cpu286_exceptions.h"

#include "core/cpu286.h"
#include "core/cpu286_descriptors.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

namespace pm {

bool ValidateGate(const CPU286& c, uint8_t vector, uint8_t cpl, bool error_word, GateRules rules, GatePlan& p,
                  GateFault& fault) {
  // A fault found while delivering an external interrupt or an exception is an event from
  // outside the program: EXT set.
  const uint16_t ext = rules == GateRules::kExternal || rules == GateRules::kException ? 1 : 0;
  const auto fail = [&fault](uint8_t v, uint16_t error) {
    fault = {v, error};
    return false;
  };
  const uint16_t idt_error = static_cast<uint16_t>(vector * 8u + 2 + ext);
  if (vector * 8u + 7 > c.idtr_.limit) return fail(13, idt_error);
  const Bus& bus = *c.bus_;
  const uint32_t gate = c.idtr_.base + vector * 8u;
  // Offset, selector, access (byte 4 is not read).
  p.offset = bus.Read16(gate);
  p.selector = bus.Read16(gate + 2);
  const uint8_t access = bus.Read8(gate + 5);
  if (!IsPresent(access)) return fail(11, idt_error);  // presence before the type
  p.type = SystemTypeOf(access);
  if (p.type != kTaskGate && p.type != kInterruptGate && p.type != kTrapGate) return fail(13, idt_error);
  if (rules == GateRules::kException && IsNull(p.selector)) return fail(13, ext);
  if (p.type == kTaskGate) return true;
  const uint16_t sel_error = static_cast<uint16_t>(SelectorError(p.selector) | ext);
  if (IsNull(p.selector)) return fail(13, ext);
  if (!Lookup(c, p.selector, p.code)) return fail(13, sel_error);
  if (!IsCodeSegment(p.code.access)) return fail(13, sel_error);
  if (!IsPresent(p.code.access)) return fail(11, sel_error);
  if (p.code.limit < p.offset) return fail(13, ext);
  const uint8_t dpl = Dpl(p.code.access);
  // A handler less privileged than the interrupted code is refused, conforming or not, except
  // by the single-step trap, which runs it at its DPL on the current stack.
  if (dpl > cpl && rules != GateRules::kTrap) return fail(13, sel_error);
  if (IsConforming(p.code.access)) {
    p.inner = false;
    p.level = cpl;
  } else {
    p.inner = dpl < cpl;
    p.level = dpl;
  }
  const unsigned frame = error_word ? 8 : 6;
  if (!p.inner) {
    // No room test at all while the SS cache is not valid.
    if (c.ss_cache_.valid && !FrameFits(c.SP, frame, c.ss_cache_.access, c.ss_cache_.limit)) return fail(12, ext);
    return true;
  }
  if (c.tss_cache_.base == 0) return fail(10, ext);  // the TSS limit is not tested
  p.new_sp = bus.Read16(c.tss_cache_.base + 2 + 4u * p.level);
  p.new_ss = bus.Read16(c.tss_cache_.base + 4 + 4u * p.level);
  if (IsNull(p.new_ss)) return fail(10, ext);
  const uint16_t ss_error = static_cast<uint16_t>(SelectorError(p.new_ss) | ext);
  if (!Lookup(c, p.new_ss, p.stack)) return fail(10, ss_error);
  const uint8_t sa = p.stack.access;
  if (!IsPresent(sa)) return fail(12, ss_error);
  if (Rpl(p.new_ss) != p.level || (sa & kCode) || !IsSegment(sa) || Dpl(sa) != p.level || !IsReadWrite(sa))
    return fail(10, ss_error);
  if (!FrameFits(p.new_sp, frame + 4, sa, p.stack.limit)) return fail(12, ext);
  return true;
}

void CommitGate(CPU286& c, const GatePlan& p, bool push_error, uint16_t error, bool clear_if) {
  const uint16_t flags = c.PackFlags();  // as they were, before anything is cleared
  const uint16_t ret_cs = c.CS, ret_ip = c.IP;
  // The accessed bits go to memory before the frame: a frame pushed over a descriptor (a stack
  // that overlaps the table) stays as pushed.
  const uint8_t stack_access = p.inner ? MarkAccessed(c, p.stack) : 0;
  const uint8_t code_access = MarkAccessed(c, p.code);
  uint16_t frame[6];
  unsigned n = 0;
  if (p.inner) {
    frame[n++] = c.SS;
    frame[n++] = c.SP;
    c.SS = p.new_ss;
    c.ss_cache_ = p.stack.ToCache(stack_access);
    c.SP = p.new_sp;
  }
  frame[n++] = flags;
  frame[n++] = ret_cs;
  frame[n++] = ret_ip;
  if (push_error) frame[n++] = error;
  PushFrameWords(c, frame, n);
  c.TF = 0;
  if (p.type == kInterruptGate || clear_if) c.IF = 0;
  c.NT = 0;
  CommitCs(c, static_cast<uint16_t>(SelectorError(p.selector) | p.level), p.offset, p.code.ToCache(code_access));
}

}  // namespace pm

namespace {

constexpr uint32_t kUdStormThreshold = 1024;

// Shutdown once the exception record says so: the hook, then the fallbacks chosen by the
// BIOS data area: reset (far pointer at 0467h non-zero), restart in real mode at 0000:0000
// (pointer zero and 1234h at 0472h), else halt.
void ShutdownFromHook(CPU286& c) {
  if (c.shutdown_hook_ != nullptr && c.shutdown_hook_(&c, c.shutdown_hook_ctx_)) {
    c.in_double_fault_ = 0;
    return;
  }
  const Bus& bus = *c.bus_;
  const uint16_t warm = static_cast<uint16_t>(bus.Read8(0x472) | bus.Read8(0x473) << 8);
  const bool pointer_zero =
      (bus.Read8(0x467) | bus.Read8(0x468) | bus.Read8(0x469) | bus.Read8(0x46A)) == 0;
  if (!pointer_zero) {
    c.Reset();
    c.in_double_fault_ = 0;
    return;
  }
  if (warm == 0x1234) {
    // Real mode at 0000:0000; registers, selectors, flags, LDTR, TR, the halt state, the queue
    // and the exception record stay.
    c.CS = 0;
    c.IP = 0;
    c.msw_ = 0xFFF0;
    c.cs_base_ = 0;
    c.cs_cache_ = {0, 0xFFFF, 0, 1};
    c.ss_cache_ = c.ds_cache_ = c.es_cache_ = pm::kInvalidCache;
    c.gdtr_ = c.ldt_cache_ = c.idtr_ = c.tss_cache_ = {0, 0xFFFF};
    c.in_double_fault_ = 0;
    return;
  }
  c.halted_ = 1;  // in_double_fault_ keeps its value
}

void Shutdown(CPU286& c) {
  c.state_.exception_shutdown = 1;
  ShutdownFromHook(c);
}

void TripleFault(CPU286& c) {
  if (c.in_double_fault_ != 0) c.in_double_fault_ -= 1;
  c.state_.exception_escalated = 1;
  c.state_.exception_shutdown = 1;
  ShutdownFromHook(c);
}

// Divide error and the invalid TSS, not present, stack and general protection faults: two of
// them in a row make a double fault. The others (benign) let a fault in their delivery be
// delivered as itself.
constexpr bool IsContributory(uint8_t vector) { return vector == 0 || (vector >= 9 && vector <= 13); }

// The error code of an exception delivered through a task gate, on the new task's stack. False
// when it does not fit there.
bool PushErrorOnNewTask(CPU286& c, uint16_t error) {
  if (c.ss_cache_.valid && !pm::FrameFits(c.SP, 2, c.ss_cache_.access, c.ss_cache_.limit)) return false;
  pm::PushFrameWord(c, error);
  return true;
}

// The escalation after a failed exception delivery. raise_cpl is the CPL
// the raise took before its roll-back; the clocks compare the handler's level with it.
void Escalate(CPU286& c, uint8_t vector, uint8_t raise_cpl) {
  c.state_.exception_escalated = 1;
  if (vector == 8 || c.in_double_fault_ != 0) return Shutdown(c);
  c.in_double_fault_ = 1;
  if (c.idtr_.limit <= 0x46) return TripleFault(c);  // entry 8 not inside the IDT
  pm::GatePlan plan;
  pm::GateFault fault;
  // The CPL of the code-segment tests is taken again, after the roll-back.
  if (!pm::ValidateGate(c, 8, c.CurrentCpl(), true, pm::GateRules::kDoubleFault, plan, fault))
    return TripleFault(c);
  if (plan.type == pm::kTaskGate) {
    if (!c.TrySwitchTaskGateNoFault(plan.selector, false, true)) return TripleFault(c);
    if (!PushErrorOnNewTask(c, 0)) return TripleFault(c);  // error code 0 on the new task's stack
    c.in_double_fault_ -= 1;  // no clocks, no prefetch flag
    return;
  }
  // Error code 0 always; IF cleared through a trap gate too.
  pm::CommitGate(c, plan, true, 0, true);
  c.in_double_fault_ -= 1;
  c.extra_cycles_ = plan.level == raise_cpl ? 40 : 78;
  c.prefetch_penalty_ = 1;
}

// The protected-mode branch of the raise: CS:IP have been rolled back.
void DeliverExceptionProtected(CPU286& c, uint8_t vector, uint16_t error, bool has_error, uint8_t cpl,
                               uint8_t opcode) {
  pm::GatePlan plan;
  pm::GateFault fault;
  if (!pm::ValidateGate(c, vector, cpl, has_error, pm::GateRules::kException, plan, fault)) {
    // The fault found (a bad gate, handler segment or stack) is delivered as itself, unless it
    // and the first exception are both contributory (or the first was the double fault).
    if (vector == 8 || (IsContributory(vector) && IsContributory(fault.vector))) return Escalate(c, vector, cpl);
    c.RaiseProtectedFaultFromStep(fault.vector, fault.error, true, "CURR", c.CS, c.IP, opcode);
    return;
  }
  if (plan.type == pm::kTaskGate) {
    if (c.task_gate_fault_depth_ >= pm::kMaxNestedTaskGateFaults) {
      // Past the bound of nested faulting switches: shutdown rather than a deeper host stack.
      c.state_.exception_escalated = 1;
      return Shutdown(c);
    }
    // The old task saves the rolled-back CS:IP and FLAGS as they are; the error code goes on
    // the new task's stack. A refused switch has raised and delivered its own fault, which ends
    // this delivery.
    c.task_gate_fault_depth_ += 1;
    const bool switched = c.SwitchTaskGateWithFaults(plan.selector, false, true, c.CS, c.IP, opcode);
    if (switched && has_error && !PushErrorOnNewTask(c, error)) {
      c.RaiseProtectedFaultFromCurrentContext(12, 0, true);  // in the new task
      c.task_gate_fault_depth_ -= 1;
      return;
    }
    c.task_gate_fault_depth_ -= 1;
    if (switched) {
      c.extra_cycles_ = 167;
      c.prefetch_penalty_ = 1;
    }
    return;
  }
  pm::CommitGate(c, plan, has_error, error, false);
  c.extra_cycles_ = plan.level == cpl ? 40 : 78;
  c.prefetch_penalty_ = 1;
}

}  // namespace

void pm::ShutDown(CPU286& c) { Shutdown(c); }

void CPU286::RaiseProtectedFaultFromStep(uint8_t vector, uint16_t error, bool has_error, const char* /*tag*/,
                                         uint16_t cs, uint16_t ip, uint8_t opcode) {
  const uint8_t cpl = CurrentCpl();  // from the state on entry, before the roll-back
  CS = cs;
  IP = ip;
  cs_base_ = cs_cache_.valid ? cs_cache_.base : static_cast<uint32_t>(cs) << 4;
  state_.exception_count += 1;
  state_.exception_vector = vector;
  state_.exception_error_code = error;
  state_.exception_cs = cs;
  state_.exception_ip = ip;
  state_.exception_opcode = opcode;
  state_.exception_has_error_code = has_error ? 1 : 0;
  state_.exception_escalated = 0;
  state_.exception_shutdown = 0;
  if ((msw_ & 1) == 0) {
    // Real mode pushes no error code, whatever has_error says.
    access::DeliverThroughVectorTable(*this, vector, cs, ip);
    prefetch_penalty_ = 1;
    extra_cycles_ = 23;
    return;
  }
  DeliverExceptionProtected(*this, vector, error, has_error, cpl, opcode);
}

void CPU286::RaiseProtectedModeFaultStep(uint8_t vector, uint16_t error, bool has_error, const char* tag,
                                         uint16_t cs, uint16_t ip, uint8_t opcode) {
  RaiseProtectedFaultFromStep(vector, error, has_error, tag, cs, ip, opcode);
}

void CPU286::RaiseGeneralProtectionStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode) {
  RaiseProtectedFaultFromStep(13, error, true, "GP", cs, ip, opcode);
}

void CPU286::RaiseSegmentNotPresentStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode) {
  RaiseProtectedFaultFromStep(11, error, true, "NP", cs, ip, opcode);
}

void CPU286::RaiseInvalidTssStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode) {
  RaiseProtectedFaultFromStep(10, error, true, "TS", cs, ip, opcode);
}

void CPU286::RaiseStackFaultStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode) {
  RaiseProtectedFaultFromStep(12, error, true, "SS", cs, ip, opcode);
}

void CPU286::RaiseInvalidOpcodeStep(uint8_t op, uint8_t op2, uint16_t cs, uint16_t ip, uint8_t opcode) {
  const uint8_t second = op == 0x0F ? op2 : 0xFF;
  state_.ud_count += 1;
  const bool same_site =
      state_.ud_cs == cs && state_.ud_ip == ip && state_.ud_opcode == op && state_.ud_opcode2 == second;
  if (!same_site) {
    state_.ud_repeat = 1;
  } else if (state_.ud_repeat != UINT32_MAX) {
    state_.ud_repeat += 1;
    if (state_.ud_repeat == kUdStormThreshold) state_.ud_storm_count += 1;
  }
  state_.ud_cs = cs;
  state_.ud_ip = ip;
  state_.ud_opcode = op;
  state_.ud_opcode2 = second;
  CS = cs;
  IP = ip;
  cs_base_ = cs_cache_.valid ? cs_cache_.base : static_cast<uint32_t>(cs) << 4;
  if (msw_ & 1) {
    RaiseProtectedFaultFromStep(6, 0, false, "UD", cs, ip, opcode);
    return;
  }
  state_.exception_count += 1;
  state_.exception_vector = 6;
  state_.exception_error_code = 0;
  state_.exception_cs = cs;
  state_.exception_ip = ip;
  state_.exception_opcode = op;
  state_.exception_has_error_code = 0;
  state_.exception_escalated = 0;
  state_.exception_shutdown = 0;
  // The real-mode #UD sets neither a delivery cost nor the prefetch flag: the step costs the
  // common exit's clock only.
  access::DeliverThroughVectorTable(*this, 6, cs, ip);
}

void CPU286::RaiseProtectedFaultFromCurrentContext(uint8_t vector, uint16_t error, bool has_error) {
  if (msw_ & 1) {
    RaiseProtectedFaultFromStep(vector, error, has_error, "CURR", CS, IP, 0);
    return;
  }
  access::DeliverThroughVectorTable(*this, vector, CS, IP);
}

}  // namespace pellorn::core

// Far control transfers: JMP and CALL far (EA, 9A, FF /3 /5), RETF (CB, CA), INT3, INT imm8
// with the host's interrupt hook, INTO, IRET, and the delivery of software interrupts through
// the real-mode vector table or the IDT. Every far return is matched against the frame stack of
// open software interrupts.
#include <cstring>

#include "core/cpu286.h"
#include "core/cpu286_descriptors.h"
#include "core/cpu286_exceptions.h"
#include "core/cpu286_handlers.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

namespace detail {

void DeliverRealModeVector(CPU286& cpu, uint8_t vector, uint16_t ret_cs, uint16_t ret_ip) {
  access::DeliverThroughVectorTable(cpu, vector, ret_cs, ret_ip);
}

}  // namespace detail

namespace {

using detail::Charge;
using detail::StackBase;

constexpr uint16_t kExpandDownMask = 0x1C;
constexpr uint16_t kExpandDownData = 0x14;

using pm::Descriptor;
using pm::Dpl;
using pm::IsCodeSegment;
using pm::IsConforming;
using pm::IsPresent;

using pm::MarkAccessed;

// --- Stack words ---

// The stack word check of one word at offset o (computed without wrap by the caller). Real
// mode: the 80286 refuses a word at offset FFFFh with interrupt 13. Protected mode with a valid
// SS cache: FFFFh and anything outside the segment raise #SS(SS).
[[gnu::always_inline]] inline bool CheckStackWord(CPU286& cpu, uint32_t o, const CPU286::StepFrame& f) {
  if (!(cpu.msw_ & 1)) {
    if (o != 0xFFFF) [[likely]] return true;
    cpu.RaiseGeneralProtectionStep(0, f.cs, f.ip, f.opcode);
    return false;
  }
  bool ok = o <= 0xFFFF;
  if (ok && cpu.ss_cache_.valid) {
    if (o == 0xFFFF)
      ok = false;
    else if ((cpu.ss_cache_.access & kExpandDownMask) == kExpandDownData)
      ok = o > cpu.ss_cache_.limit;
    else
      ok = o + 1 <= cpu.ss_cache_.limit;
  }
  if (!ok) cpu.RaiseStackFaultStep(cpu.SS & 0xFFFC, f.cs, f.ip, f.opcode);
  return ok;
}

// Pushes one word after the stack word check; false after a fault (SP unchanged).
bool PushChecked(CPU286& cpu, uint16_t value, const CPU286::StepFrame& f) {
  const uint16_t o = static_cast<uint16_t>(cpu.SP - 2);
  if (!CheckStackWord(cpu, o, f)) return false;
  cpu.bus_->Write16(StackBase(cpu) + o, value);
  cpu.SP = o;
  return true;
}

// Reads `count` stack words from SS:SP upward into out[] after checking each; false after a
// fault. Real mode wraps the offsets within the segment, as the 80286 does; protected mode
// refuses offsets beyond FFFFh.
bool ReadStackWords(CPU286& cpu, uint32_t first, unsigned count, uint16_t* out, const CPU286::StepFrame& f) {
  const bool pe = cpu.msw_ & 1;
  for (unsigned i = 0; i < count; ++i) {
    uint32_t o = first + 2 * i;
    if (!pe) o &= 0xFFFF;
    if (!CheckStackWord(cpu, o, f)) return false;
  }
  const uint32_t base = StackBase(cpu);
  // In one read when the words lie in plain RAM, one after another (real mode: not wrapping).
  const uint32_t o0 = pe ? first : first & 0xFFFF;
  if (pe || o0 + 2 * count <= 0x10000) {
    if (const uint8_t* ram = cpu.bus_->PlainRam(base + o0, 2 * count)) {
      std::memcpy(out, ram, 2 * count);
      return true;
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    uint32_t o = first + 2 * i;
    if (!pe) o &= 0xFFFF;
    out[i] = cpu.bus_->Read16(base + o);
  }
  return true;
}

using pm::CommitCs;

constexpr uint16_t kArithFlags = 0x0FD5;  // CF PF AF ZF SF TF DF OF, and IF (bit 9)
constexpr uint16_t kIfBit = 0x0200;
constexpr uint16_t kIoplBits = 0x3000;
constexpr uint16_t kNtBit = 0x4000;

// The FLAGS image into the flag bytes: CF PF AF ZF SF TF DF OF always (every mask of a return
// holds them), IF, IOPL (bits 12-13) and NT where `mask` has them; the others keep their values.
void LoadFlags(CPU286& cpu, uint16_t image, uint16_t mask) {
  const uint8_t old_if = cpu.IF;
  cpu.LoadFlagBits(image);
  if (!(mask & kIfBit)) cpu.IF = old_if;
  if (mask & kIoplBits) cpu.IOPL = (image >> 12) & 3;
  if (mask & kNtBit) cpu.NT = (image >> 14) & 1;
}

// The flags an IRET (or POPF) may change: IF only when IOPL >= CPL, IOPL only at CPL 0.
uint16_t ProtectedFlagMask(const CPU286& cpu, uint8_t cpl) {
  uint16_t mask = (kArithFlags & ~kIfBit) | kNtBit;
  if (cpu.IOPL >= cpl) mask |= kIfBit;
  if (cpl == 0) mask |= kIoplBits;
  return mask;
}

// Whether DS or ES may keep its selector after a return to the outer level new_cpl.
bool SegmentUsable(CPU286& cpu, uint16_t selector, const CPU286::SegDescCache& cache, uint8_t new_cpl) {
  if (selector < 4) return false;
  uint8_t access;
  if (cache.valid) {
    access = cache.access;
  } else {
    Descriptor d;
    if (!pm::Lookup(cpu, selector, d)) return false;
    access = d.access;
  }
  if (!IsPresent(access) || !(access & 0x10)) return false;
  const uint8_t rpl = selector & 3;
  const uint8_t need = rpl > new_cpl ? rpl : new_cpl;
  if (access & 0x08) {  // code
    if (!(access & 0x02)) return false;  // execute-only
    if (IsConforming(access)) return true;
    return Dpl(access) >= need;
  }
  return Dpl(access) >= need;
}

// After a return to an outer level: DS and ES that the new level may not use are emptied.
void NullUnusableDataSegments(CPU286& cpu, uint8_t new_cpl) {
  // A valid null cache, so that the next access through the register faults.
  constexpr CPU286::SegDescCache kNullCache = pm::kNullDataCache;
  if (!SegmentUsable(cpu, cpu.DS, cpu.ds_cache_, new_cpl)) {
    cpu.DS = 0;
    cpu.ds_cache_ = kNullCache;
  }
  if (!SegmentUsable(cpu, cpu.ES, cpu.es_cache_, new_cpl)) {
    cpu.ES = 0;
    cpu.es_cache_ = kNullCache;
  }
}

// Protected-mode clocks of a completed far CALL [direct, through memory], by what it reached.
uint64_t FarCallClocks(const pm::FarTarget& found, bool memory_form) {
  switch (found.kind) {
    case pm::FarTarget::kTss: return memory_form ? 180 : 177;
    case pm::FarTarget::kTaskGate: return memory_form ? 185 : 182;
    case pm::FarTarget::kGate: return memory_form ? 44 : 41;
    case pm::FarTarget::kInnerGate:
      if (found.words == 0) return memory_form ? 83 : 82;
      return (memory_form ? 90 : 86) + 4u * found.words;
    case pm::FarTarget::kCode: break;
  }
  return memory_form ? 29 : 26;
}

// --- Far JMP and CALL ---

void FarJump(CPU286& cpu, CPU286::StepFrame& f, uint16_t selector, uint16_t offset,
             uint64_t real_clocks, uint64_t protected_clocks) {
  if (!f.pe) {
    cpu.IP = offset;
    detail::LoadRealModeCs(cpu, selector);
    cpu.prefetch_penalty_ = 1;
    Charge(cpu, real_clocks);
    return;
  }
  CPU286::SegDescCache cache;
  uint16_t new_cs, new_ip;
  const uint16_t tr = cpu.tr_;
  if (!cpu.ResolveFarControlTargetStep(selector, offset, cache, new_cs, new_ip, true, f.cs, f.ip, f.opcode))
    return;
  cpu.prefetch_penalty_ = 1;
  // A TSS or task gate target: the switch has loaded the new task (only a switch changes TR).
  // Its clocks: 180 for the direct form, the memory form's extra on top.
  if (cpu.tr_ != tr) return Charge(cpu, protected_clocks + 157);
  CommitCs(cpu, new_cs, new_ip, cache);
  Charge(cpu, protected_clocks);
}

void FarCall(CPU286& cpu, CPU286::StepFrame& f, uint16_t selector, uint16_t offset,
             bool memory_form) {
  const uint16_t ret_cs = cpu.CS;
  const uint16_t ret_ip = cpu.IP;
  if (!f.pe) {
    if (!PushChecked(cpu, ret_cs, f) || !PushChecked(cpu, ret_ip, f)) return;
    cpu.IP = offset;
    detail::LoadRealModeCs(cpu, selector);
    cpu.prefetch_penalty_ = 1;
    Charge(cpu, memory_form ? 16 : 13);
    return;
  }
  CPU286::SegDescCache cache;
  uint16_t new_cs, new_ip;
  pm::FarTarget found;
  const uint16_t tr = cpu.tr_;
  if (!pm::ResolveFarTarget(cpu, selector, offset, cache, new_cs, new_ip, false, f.cs, f.ip, f.opcode, found)) return;
  const uint64_t clocks = FarCallClocks(found, memory_form);
  if (cpu.tr_ != tr) {
    // A TSS or task gate target: the switch has loaded the new task (only a switch changes
    // TR), whose back link leads to the caller; nothing is pushed.
    cpu.prefetch_penalty_ = 1;
    return Charge(cpu, clocks);
  }
  // The return address goes on the stack the resolver left (the inner one after a gate). Both
  // words are tested before the first is written, so that a fault leaves the call undone.
  if (!CheckStackWord(cpu, static_cast<uint16_t>(cpu.SP - 2), f) ||
      !CheckStackWord(cpu, static_cast<uint16_t>(cpu.SP - 4), f))
    return;
  const uint16_t ret[2] = {ret_cs, ret_ip};
  pm::PushFrameWords(cpu, ret, 2);
  CommitCs(cpu, new_cs, new_ip, cache);
  cpu.prefetch_penalty_ = 1;
  Charge(cpu, clocks);
}

// --- Far returns ---

// The return target of RETF and IRET in protected mode, in the 80286's order: the return CS
// (null #GP(0); outside its table or not code #GP(CS); not at `level`, the RPL of an outward
// return, else the CPL, #GP(CS); not present #NP(CS); IP beyond its limit #GP(0)), then for an
// outward return the outer SS (null #GP(0); not writable data at that level #GP(SS); not
// present #SS(SS)). True with both descriptors read; false after the fault was delivered.
[[gnu::always_inline]] inline bool CheckReturnTarget(CPU286& cpu, const CPU286::StepFrame& f, uint16_t ret_cs,
                                                     uint16_t ret_ip, bool outward, uint16_t outer_ss, uint8_t level,
                                                     Descriptor& code, Descriptor& stack) {
  const auto gp = [&](uint16_t error) { return cpu.RaiseGeneralProtectionStep(error, f.cs, f.ip, f.opcode), false; };
  if (ret_cs < 4) return gp(0);
  if (!pm::Lookup(cpu, ret_cs, code) || !IsCodeSegment(code.access)) return gp(ret_cs & 0xFFFC);
  const bool privilege_ok = IsConforming(code.access) ? Dpl(code.access) <= level : Dpl(code.access) == level;
  if (!privilege_ok) return gp(ret_cs & 0xFFFC);
  if (!IsPresent(code.access)) return cpu.RaiseSegmentNotPresentStep(ret_cs & 0xFFFC, f.cs, f.ip, f.opcode), false;
  if (ret_ip > code.limit) return gp(0);
  if (!outward) return true;
  if (outer_ss < 4) return gp(0);
  if (!pm::Lookup(cpu, outer_ss, stack) || (outer_ss & 3) != level || !(stack.access & 0x10) ||
      (stack.access & 0x08) || Dpl(stack.access) != level || !(stack.access & 0x02))
    return gp(outer_ss & 0xFFFC);
  if (!IsPresent(stack.access)) return cpu.RaiseStackFaultStep(outer_ss & 0xFFFC, f.cs, f.ip, f.opcode), false;
  return true;
}

// Commits a return that CheckReturnTarget passed: CS:IP at `level`, for an outward return the
// outer SS, and SP. The accessed bits are set as the caches are loaded, CS's first.
[[gnu::always_inline]] inline void CommitReturn(CPU286& cpu, uint16_t ret_cs, uint16_t ret_ip, uint8_t level,
                                                const Descriptor& code, bool outward, uint16_t outer_ss,
                                                const Descriptor& stack, uint16_t sp) {
  const uint8_t code_access = MarkAccessed(cpu, code);
  CommitCs(cpu, static_cast<uint16_t>((ret_cs & 0xFFFC) | level), ret_ip, code.ToCache(code_access));
  if (outward) {
    const uint8_t stack_access = MarkAccessed(cpu, stack);
    cpu.SS = outer_ss;
    cpu.ss_cache_ = stack.ToCache(stack_access);
  }
  cpu.SP = sp;
}


void FarReturn(CPU286& cpu, CPU286::StepFrame& f, uint16_t n) {
  uint16_t w[2];
  if (!ReadStackWords(cpu, cpu.SP, 2, w, f)) return;
  const uint16_t ret_ip = w[0], ret_cs = w[1];
  if (!f.pe) {
    cpu.SP = static_cast<uint16_t>(cpu.SP + 4 + n);
    cpu.IP = ret_ip;
    detail::LoadRealModeCs(cpu, ret_cs);
    cpu.MatchSwIntReturn(cpu.CS, cpu.IP, f.cs, f.ip);
    cpu.prefetch_penalty_ = 1;
    Charge(cpu, 15);
    return;
  }
  const uint8_t cpl = f.cpl;  // nothing has changed since the step took it
  const uint8_t rpl = ret_cs & 3;
  const bool outward = rpl > cpl;
  uint16_t outer[2] = {0, 0};  // SP, SS of the outer level
  if (outward) {
    if (static_cast<uint32_t>(n) + 8 > 0xFFFF) {
      cpu.RaiseStackFaultStep(0, f.cs, f.ip, f.opcode);
      return;
    }
    if (!ReadStackWords(cpu, static_cast<uint32_t>(cpu.SP) + 4 + n, 2, outer, f)) return;
  }
  const uint8_t level = outward ? rpl : cpl;
  Descriptor code, stack{};
  if (!CheckReturnTarget(cpu, f, ret_cs, ret_ip, outward, outer[1], level, code, stack)) return;
  const uint16_t sp = outward ? static_cast<uint16_t>(outer[0] + n) : static_cast<uint16_t>(cpu.SP + 4 + n);
  CommitReturn(cpu, ret_cs, ret_ip, level, code, outward, outer[1], stack, sp);
  if (outward) NullUnusableDataSegments(cpu, rpl);
  cpu.MatchSwIntReturn(cpu.CS, cpu.IP, f.cs, f.ip);
  cpu.prefetch_penalty_ = 1;
  Charge(cpu, outward ? 55 : 25);
}

// --- IRET ---

void Iret(CPU286& cpu, CPU286::StepFrame& f) {
  if (f.pe && cpu.NT) {
    // Return to the previous task through the back link of the current TSS.
    if (cpu.tr_ == 0 || cpu.tss_cache_.limit == 0) return cpu.RaiseInvalidTssStep(0, f.cs, f.ip, f.opcode);
    const uint16_t back_link = cpu.bus_->Read16(cpu.tss_cache_.base);
    if (!cpu.SwitchTaskGateWithFaults(back_link, true, false, f.cs, f.ip, f.opcode)) return;
    cpu.prefetch_penalty_ = 1;
    Charge(cpu, 169);
    return;
  }
  uint16_t w[3];
  if (!ReadStackWords(cpu, cpu.SP, 3, w, f)) return;
  const uint16_t new_ip = w[0], new_cs = w[1], image = w[2];
  if (!(cpu.msw_ & 1)) {
    cpu.SP = static_cast<uint16_t>(cpu.SP + 6);
    cpu.IP = new_ip;
    detail::LoadRealModeCs(cpu, new_cs);
    LoadFlags(cpu, image, kArithFlags);  // real mode keeps IOPL and NT
    cpu.MatchSwIntReturn(cpu.CS, cpu.IP, f.cs, f.ip);
    cpu.prefetch_penalty_ = 1;
    Charge(cpu, 17);
    return;
  }
  const uint8_t cpl = f.cpl;  // nothing has changed since the step took it
  const uint8_t rpl = new_cs & 3;
  const bool outward = rpl > cpl;
  uint16_t outer[2] = {0, 0};  // SP, SS of the outer level
  if (outward && !ReadStackWords(cpu, static_cast<uint32_t>(cpu.SP) + 6, 2, outer, f)) return;
  const uint8_t level = outward ? rpl : cpl;
  Descriptor code, stack{};
  if (!CheckReturnTarget(cpu, f, new_cs, new_ip, outward, outer[1], level, code, stack)) return;
  // The flag rule uses the CPL and IOPL from before the return.
  const uint16_t mask = ProtectedFlagMask(cpu, cpl);
  CommitReturn(cpu, new_cs, new_ip, level, code, outward, outer[1], stack,
               outward ? outer[0] : static_cast<uint16_t>(cpu.SP + 6));
  LoadFlags(cpu, image, mask);
  if (outward) NullUnusableDataSegments(cpu, rpl);
  cpu.MatchSwIntReturn(cpu.CS, cpu.IP, f.cs, f.ip);
  cpu.prefetch_penalty_ = 1;
  Charge(cpu, outward ? 55 : 31);
}

// --- Software interrupt delivery ---

// Through the IDT with the 80286 checks of INT n and INT3; 0 after a fault was delivered,
// else the clocks of the transfer (40 same level, 78 inner level, 167 task gate).
uint64_t DeliverSoftwareInterruptProtected(CPU286& cpu, const CPU286::StepFrame& f, uint8_t vector) {
  const uint16_t idt_error = static_cast<uint16_t>(vector * 8 + 2);
  const uint8_t cpl = cpu.CurrentCpl();
  if (cpu.idtr_.limit < vector * 8u + 7) {
    cpu.RaiseGeneralProtectionStep(idt_error, f.cs, f.ip, f.opcode);
    return 0;
  }
  const Bus& bus = *cpu.bus_;
  const uint32_t gate = cpu.idtr_.base + vector * 8u;
  // The gate's bytes in the order the checks read them: from plain RAM, or each through the bus.
  const uint8_t* const ram = bus.PlainRam(gate, 6);
  const auto gate_byte = [&](unsigned i) { return ram != nullptr ? ram[i] : bus.Read8(gate + i); };
  const uint8_t gate_access = gate_byte(5);
  const uint8_t type = gate_access & 0x1F;
  if (type != 5 && type != 6 && type != 7) {
    cpu.RaiseGeneralProtectionStep(idt_error, f.cs, f.ip, f.opcode);
    return 0;
  }
  if (!IsPresent(gate_access)) {
    cpu.RaiseSegmentNotPresentStep(idt_error, f.cs, f.ip, f.opcode);
    return 0;
  }
  if (Dpl(gate_access) < cpl) {
    cpu.RaiseGeneralProtectionStep(idt_error, f.cs, f.ip, f.opcode);
    return 0;
  }
  const uint16_t offset = static_cast<uint16_t>(gate_byte(0) | gate_byte(1) << 8);
  const uint16_t selector = static_cast<uint16_t>(gate_byte(2) | gate_byte(3) << 8);
  if (type == 5) {
    return cpu.SwitchTaskGateWithFaults(selector, false, true, f.cs, f.ip, f.opcode) ? 167 : 0;
  }
  if (selector < 4) {
    cpu.RaiseGeneralProtectionStep(0, f.cs, f.ip, f.opcode);
    return 0;
  }
  Descriptor code;
  if (!pm::Lookup(cpu, selector, code) || !IsCodeSegment(code.access)) {
    cpu.RaiseGeneralProtectionStep(selector & 0xFFFC, f.cs, f.ip, f.opcode);
    return 0;
  }
  if (!IsPresent(code.access)) {
    cpu.RaiseSegmentNotPresentStep(selector & 0xFFFC, f.cs, f.ip, f.opcode);
    return 0;
  }
  if (Dpl(code.access) > cpl) {
    cpu.RaiseGeneralProtectionStep(selector & 0xFFFC, f.cs, f.ip, f.opcode);
    return 0;
  }
  if (code.limit < offset) {
    cpu.RaiseGeneralProtectionStep(0, f.cs, f.ip, f.opcode);
    return 0;
  }
  const bool inner = !IsConforming(code.access) && Dpl(code.access) < cpl;
  const uint8_t level = inner ? Dpl(code.access) : cpl;
  Descriptor stack{};
  uint16_t new_sp = 0, new_ss = 0;
  if (!inner) {
    if (cpu.ss_cache_.valid && !pm::FrameFits(cpu.SP, 6, cpu.ss_cache_.access, cpu.ss_cache_.limit)) {
      cpu.RaiseStackFaultStep(0, f.cs, f.ip, f.opcode);
      return 0;
    }
  } else {
    if (cpu.tss_cache_.base == 0) {
      cpu.RaiseInvalidTssStep(0, f.cs, f.ip, f.opcode);
      return 0;
    }
    new_sp = cpu.bus_->Read16(cpu.tss_cache_.base + 2 + 4 * level);
    new_ss = cpu.bus_->Read16(cpu.tss_cache_.base + 4 + 4 * level);
    if (new_ss < 4) {
      cpu.RaiseInvalidTssStep(0, f.cs, f.ip, f.opcode);
      return 0;
    }
    if (!pm::Lookup(cpu, new_ss, stack)) {
      cpu.RaiseInvalidTssStep(new_ss & 0xFFFC, f.cs, f.ip, f.opcode);
      return 0;
    }
    if (!IsPresent(stack.access)) {
      cpu.RaiseStackFaultStep(new_ss & 0xFFFC, f.cs, f.ip, f.opcode);
      return 0;
    }
    if ((new_ss & 3) != level || !(stack.access & 0x10) || (stack.access & 0x08) || Dpl(stack.access) != level ||
        !(stack.access & 0x02)) {
      cpu.RaiseInvalidTssStep(new_ss & 0xFFFC, f.cs, f.ip, f.opcode);
      return 0;
    }
    if (!pm::FrameFits(new_sp, 10, stack.access, stack.limit)) {
      cpu.RaiseStackFaultStep(0, f.cs, f.ip, f.opcode);
      return 0;
    }
  }
  // Commit: everything above has passed.
  pm::GatePlan plan;
  plan.type = type;
  plan.selector = selector;
  plan.offset = offset;
  plan.code = code;
  plan.inner = inner;
  plan.level = level;
  plan.new_ss = new_ss;
  plan.new_sp = new_sp;
  plan.stack = stack;
  pm::CommitGate(cpu, plan, false, 0, false);  // no error code; IF cleared by an interrupt gate
  return inner ? 78 : 40;
}

// INT3, INT imm8 and INTO after the hook: 0 after a fault, else the delivery's clocks.
uint64_t DeliverSoftwareInterrupt(CPU286& cpu, const CPU286::StepFrame& f, uint8_t vector) {
  if (f.pe) return DeliverSoftwareInterruptProtected(cpu, f, vector);
  detail::DeliverRealModeVector(cpu, vector, cpu.CS, cpu.IP);
  return 23;
}

void FinishSoftwareInterrupt(CPU286& cpu, uint64_t clocks) {
  if (clocks == 0) return;  // a fault was delivered instead; it charged itself
  cpu.prefetch_penalty_ = 1;
  cpu.state_.cycle_count += clocks - 1;
}

}  // namespace

void CPU286::ExecSoftwareInterruptStep(StepFrame& f) {
  if (f.opcode == 0xCC) {  // INT3: never offered to the hook, no record, no frame
    f.no_trap = true;
    FinishSoftwareInterrupt(*this, DeliverSoftwareInterrupt(*this, f, 3));
    return;
  }
  if (f.opcode == 0xCE) {  // INTO: interrupt 4 when OF is set, like INT3 otherwise
    if (!OF) {
      Charge(*this, 3);
      return;
    }
    f.no_trap = true;
    const uint64_t clocks = DeliverSoftwareInterrupt(*this, f, 4);
    FinishSoftwareInterrupt(*this, clocks ? clocks + 1 : 0);
    return;
  }
  uint8_t vector;
  if (!detail::FetchByte(*this, vector, f)) return;
  f.no_trap = true;
  // The DOS extender's query for a VxD entry point: answered with a null pointer.
  if (f.pe && vector == 0x2F && AX == 0x1684) {
    ES = 0;
    DI = 0;
    es_cache_ = {0, 0xFFFF, 0x93, 1};
    return;
  }
  state_.int_hooked = 0;
  state_.int_count += 1;
  const uint16_t resume_cs = CS, resume_ip = IP;
  state_.int_vector = vector;
  state_.int_site_cs = state_.insn_cs;
  state_.int_site_ip = state_.insn_ip;
  if (interrupt_hook_ != nullptr && interrupt_hook_(vector, this, interrupt_hook_ctx_)) {
    state_.int_hooked = 1;
    state_.int_handler_cs = CS;
    state_.int_handler_ip = IP;
    return;
  }
  // The real-mode vector (through IDTR) is recorded; in protected mode, where the IDT
  // delivers, the one at physical 0.
  const uint32_t entry = (f.pe ? 0 : idtr_.base) + static_cast<uint32_t>(vector) * 4;
  const uint16_t target_ip = bus_->Read16(entry);
  const uint16_t target_cs = bus_->Read16(entry + 2);
  state_.int_handler_ip = target_ip;
  state_.int_handler_cs = target_cs;
  PushSwIntFrame({vector, state_.insn_cs, state_.insn_ip, resume_cs, resume_ip, target_cs, target_ip});
  FinishSoftwareInterrupt(*this, DeliverSoftwareInterrupt(*this, f, vector));
}

void CPU286::ExecIretStep(StepFrame& f) { Iret(*this, f); }

void CPU286::ExecFarTransferStep(StepFrame& f) {
  if (f.opcode == 0xCB) return FarReturn(*this, f, 0);
  if (f.opcode == 0xCA) {
    uint16_t n;
    if (!detail::FetchWord(*this, n, f)) return;
    return FarReturn(*this, f, n);
  }
  uint16_t offset, selector;
  if (!detail::FetchWord(*this, offset, f)) return;
  if (!detail::FetchWord(*this, selector, f)) return;
  if (f.opcode == 0xEA)
    FarJump(*this, f, selector, offset, 11, 23);
  else
    FarCall(*this, f, selector, offset, false);
}

void CPU286::ExecFarIndirectStep(StepFrame& f, const ModRM& modrm) {
  // The pointer: offset at EA, selector at (EA + 2) mod 65536 of the operand's segment.
  // In protected mode each word is a read through the segment like any other (null selector,
  // limit, execute-only code), as for BOUND.
  const EffectiveAddressInfo ea = ComputeEffectiveAddressInfo(modrm, f.segment);
  const uint16_t sel_offset = static_cast<uint16_t>(ea.offset + 2);
  if (f.pe) {
    StepDataSegmentInfo seg = ResolveDataSegmentForRmStep(access::OperandSegment(f.segment, modrm), false);
    seg.base = ea.seg_base;
    if (!EnforceDataAccessLimitForRmStep(seg, ea.offset, 2, f.cs, f.ip, f.opcode) ||
        !EnforceDataAccessLimitForRmStep(seg, sel_offset, 2, f.cs, f.ip, f.opcode))
      return;
  } else if (ea.offset == 0xFFFF || sel_offset == 0xFFFF) {
    RaiseGeneralProtectionStep(0, f.cs, f.ip, f.opcode);
    return;
  }
  const uint16_t offset = bus_->Read16(ea.seg_base + ea.offset);
  const uint16_t selector = bus_->Read16(ea.seg_base + sel_offset);
  if (modrm.reg == 5)
    FarJump(*this, f, selector, offset, 15, 26);
  else
    FarCall(*this, f, selector, offset, true);
}

}  // namespace pellorn::core

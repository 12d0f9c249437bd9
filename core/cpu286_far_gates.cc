// The targets of far JMP and far CALL: a code segment reached directly; a call gate, which for
// CALL may lead inward with a stack switch to the inner level's stack from the current TSS and
// a copy of the gate's parameter words (JMP stays at its level); or an available TSS or a task
// gate, which switch tasks (JMP leaves the old task, CALL nests the new one). The new IP is
// tested against the new CS limit before anything is committed.
#include "core/cpu286_descriptors.h"

namespace pellorn::core {

using pm::SelectorError;

bool CPU286::ValidateDirectCodeTransferStep(uint16_t selector, const SegDescCache& cache, uint16_t cs, uint16_t ip,
                                            uint8_t opcode) {
  if ((msw_ & 1) == 0) return true;
  const uint8_t cpl = CurrentCpl();
  const uint8_t dpl = pm::Dpl(cache.access);
  const bool level_ok = pm::IsConforming(cache.access) ? dpl <= cpl : dpl == cpl;
  if (pm::Rpl(selector) > cpl || !level_ok) {
    RaiseGeneralProtectionStep(SelectorError(selector), cs, ip, opcode);
    return false;
  }
  return true;
}

bool pm::ResolveFarTarget(CPU286& c, uint16_t selector, uint16_t offset, Cache& cache, uint16_t& out_cs,
                          uint16_t& out_ip, bool is_jmp, uint16_t cs, uint16_t ip, uint8_t opcode, FarTarget& found) {
  if ((c.msw_ & 1) == 0) {
    c.LoadCodeSegCacheForSelectorStep(selector, cache, cs, ip, opcode);
    out_cs = selector;
    out_ip = offset;
    return true;
  }
  auto fail = [&](uint8_t vector, uint16_t error) {
    switch (vector) {
      case 10: c.RaiseInvalidTssStep(error, cs, ip, opcode); break;
      case 11: c.RaiseSegmentNotPresentStep(error, cs, ip, opcode); break;
      case 12: c.RaiseStackFaultStep(error, cs, ip, opcode); break;
      default: c.RaiseGeneralProtectionStep(error, cs, ip, opcode); break;
    }
    return false;
  };
  const uint8_t cpl = c.CurrentCpl();
  const uint16_t error = SelectorError(selector);
  pm::Descriptor d;
  // Slot, type, privilege, then presence, as for every segment load.
  if (!pm::Lookup(c, selector, d)) return fail(13, error);

  if (pm::IsSegment(d.access)) {  // a direct transfer
    if (!(d.access & pm::kCode)) return fail(13, error);
    if (!c.ValidateDirectCodeTransferStep(selector, d.ToCache(d.access), cs, ip, opcode)) return false;
    if (!pm::IsPresent(d.access)) return fail(11, error);
    if (offset > d.limit) return fail(13, 0);  // checked at the branch, not at the target's fetch
    cache = d.ToCache(pm::MarkAccessed(c, d));
    out_cs = static_cast<uint16_t>(error | cpl);  // RPL = CPL, also for a conforming segment
    out_ip = offset;
    found = {FarTarget::kCode, 0};
    return true;
  }

  // A system descriptor: a TSS or a task gate switches tasks, a call gate leads to its target.
  // The call-gate test looks at the low three bits, so the reserved type 0Ch passes as one.
  const uint8_t type = pm::SystemTypeOf(d.access);
  const bool tss = type == pm::kAvailableTss || type == pm::kBusyTss;
  if (!tss && type != pm::kTaskGate && (d.access & 7) != pm::kCallGate) return fail(13, error);
  if (pm::Dpl(d.access) < pm::Max(pm::Rpl(selector), cpl)) return fail(13, error);
  if (tss || type == pm::kTaskGate) {
    // A TSS lives in the GDT and must be available; a gate's TSS the same.
    if (tss && ((selector & 4) || type == pm::kBusyTss)) return fail(13, error);
    if (!pm::IsPresent(d.access)) return fail(11, error);
    uint16_t task = selector;
    if (!tss) {
      task = d.GateSelector();
      const uint16_t task_error = SelectorError(task);
      pm::Descriptor t;
      if ((task & 4) || !pm::Lookup(c, task, t) || pm::SystemTypeOf(t.access) != pm::kAvailableTss)
        return fail(13, task_error);
      if (!pm::IsPresent(t.access)) return fail(11, task_error);
      if (t.limit < pm::kTssMinLimit) return fail(10, task_error);
    } else if (d.limit < pm::kTssMinLimit) {
      return fail(10, error);
    }
    // JMP: no back link and the old task is left; CALL: nested, as through an interrupt.
    if (!c.SwitchTaskGateWithFaults(task, false, !is_jmp, cs, ip, opcode)) return false;
    cache = c.cs_cache_;
    out_cs = c.CS;
    out_ip = c.IP;
    found = {tss ? FarTarget::kTss : FarTarget::kTaskGate, 0};
    return true;
  }

  if (!pm::IsPresent(d.access)) return fail(11, error);
  const uint16_t target = d.GateSelector();
  Cache target_cache;
  if (!c.LoadCodeSegCacheForSelectorStep(target, target_cache, cs, ip, opcode)) return false;
  const uint8_t target_dpl = pm::Dpl(target_cache.access);
  if (target_dpl > cpl) return fail(13, SelectorError(target));
  const bool same_level = pm::IsConforming(target_cache.access) || target_dpl == cpl;
  // JMP through a gate never changes level: a non-conforming target must be at the CPL.
  if (is_jmp && !same_level) return fail(13, SelectorError(target));
  if (d.limit > target_cache.limit) return fail(13, 0);
  if (same_level) {
    cache = target_cache;
    out_cs = static_cast<uint16_t>(SelectorError(target) | cpl);
    out_ip = d.limit;
    found = {FarTarget::kGate, 0};
    return true;
  }

  // Inward to level n: the new stack from the TSS (its limit is not consulted).
  const uint8_t n = target_dpl;
  const uint16_t new_sp = c.bus_->Read16(c.tss_cache_.base + 2 + 4u * n);
  const uint16_t new_ss = c.bus_->Read16(c.tss_cache_.base + 4 + 4u * n);
  // The TSS names that stack: one it cannot be is the TSS's fault, #TS(new SS) (#TS(0) when
  // null); a not-present one is #SS(new SS).
  const uint16_t ss_error = SelectorError(new_ss);
  pm::Descriptor sd;
  if (pm::IsNull(new_ss)) return fail(10, 0);
  if (!pm::Lookup(c, new_ss, sd)) return fail(10, ss_error);
  if (pm::Rpl(new_ss) != n || !pm::IsDataSegment(sd.access) || !pm::IsReadWrite(sd.access) || pm::Dpl(sd.access) != n)
    return fail(10, ss_error);
  if (!pm::IsPresent(sd.access)) return fail(12, ss_error);
  const Cache stack = sd.ToCache(pm::MarkAccessed(c, sd));
  const unsigned k = d.GateWordCount();
  const uint32_t old_base = c.ss_cache_.valid ? c.ss_cache_.base : static_cast<uint32_t>(c.SS) << 4;
  if (k > 0 && c.ss_cache_.valid) {
    // The parameter area SP .. SP + 2k - 1 must lie inside the old stack.
    const uint32_t last = static_cast<uint32_t>(c.SP) + 2 * k - 1;
    const bool inside = last <= 0xFFFF &&
                        (pm::IsExpandDown(c.ss_cache_.access) ? c.ss_cache_.limit < c.SP : c.ss_cache_.limit >= last);
    if (!inside) {
      c.RaiseStackFaultStep(0, cs, ip, opcode);
      return false;
    }
  }
  // Room for the old SS and SP, the parameters and the return CS:IP the caller pushes.
  if (!pm::FrameFits(new_sp, 2 * k + 8, stack.access, stack.limit)) {
    c.RaiseStackFaultStep(0, cs, ip, opcode);
    return false;
  }
  const uint16_t old_ss = c.SS, old_sp = c.SP;
  c.SS = new_ss;
  c.ss_cache_ = stack;
  c.SP = new_sp;
  const uint16_t old_stack[2] = {old_ss, old_sp};
  pm::PushFrameWords(c, old_stack, 2);
  for (unsigned i = k; i-- > 0;) pm::PushFrameWord(c, c.bus_->Read16(old_base + old_sp + 2 * i));
  cache = target_cache;
  out_cs = static_cast<uint16_t>(SelectorError(target) | n);
  out_ip = d.limit;
  found = {FarTarget::kInnerGate, static_cast<uint8_t>(k)};
  return true;
}

bool CPU286::ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, SegDescCache& cache, uint16_t& out_cs,
                                         uint16_t& out_ip, bool is_jmp, uint16_t cs, uint16_t ip, uint8_t opcode) {
  pm::FarTarget found;
  return pm::ResolveFarTarget(*this, selector, offset, cache, out_cs, out_ip, is_jmp, cs, ip, opcode, found);
}

}  // namespace pellorn::core

// The targets of far JMP and far CALL: a code segment reached directly, or for CALL a call gate,
// which may lead inward with a stack switch to the inner level's stack from the current TSS and
// a copy of the gate's parameter words. Far JMP and CALL never switch tasks: a TSS, a task gate
// and every other system descriptor are refused with #GP.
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

bool CPU286::ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, SegDescCache& cache, uint16_t& out_cs,
                                         uint16_t& out_ip, bool is_jmp, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((msw_ & 1) == 0) {
    LoadCodeSegCacheForSelectorStep(selector, cache, cs, ip, opcode);
    out_cs = selector;
    out_ip = offset;
    return true;
  }
  auto gp = [&](uint16_t error) {
    RaiseGeneralProtectionStep(error, cs, ip, opcode);
    return false;
  };
  const uint8_t cpl = CurrentCpl();
  const uint16_t error = SelectorError(selector);
  pm::Descriptor d;
  if (!pm::Lookup(*this, selector, d)) return gp(error);
  if (!pm::IsPresent(d.access)) {
    RaiseSegmentNotPresentStep(error, cs, ip, opcode);
    return false;
  }

  if (pm::IsSegment(d.access)) {  // a direct transfer
    if (!(d.access & pm::kCode)) return gp(error);
    if (!ValidateDirectCodeTransferStep(selector, d.ToCache(d.access), cs, ip, opcode)) return false;
    cache = d.ToCache(pm::MarkAccessed(*this, d));
    out_cs = static_cast<uint16_t>(error | cpl);  // RPL = CPL, also for a conforming segment
    out_ip = offset;
    return true;
  }

  // A system descriptor: only a CALL through a call gate. The type test looks at the low three
  // bits, so the reserved type 0Ch passes it as a call gate.
  if ((d.access & 7) != pm::kCallGate || is_jmp) return gp(error);
  if (pm::Dpl(d.access) < pm::Max(pm::Rpl(selector), cpl)) return gp(error);
  const uint16_t target = d.GateSelector();
  SegDescCache target_cache;
  if (!LoadCodeSegCacheForSelectorStep(target, target_cache, cs, ip, opcode)) return false;
  const uint8_t target_dpl = pm::Dpl(target_cache.access);
  if (target_dpl > cpl) return gp(SelectorError(target));
  if (pm::IsConforming(target_cache.access) || target_dpl == cpl) {
    cache = target_cache;
    out_cs = static_cast<uint16_t>(SelectorError(target) | cpl);
    out_ip = d.limit;
    return true;
  }

  // Inward to level n: the new stack from the TSS (its limit is not consulted).
  const uint8_t n = target_dpl;
  const uint16_t new_sp = bus_->Read16(tss_cache_.base + 2 + 4u * n);
  const uint16_t new_ss = bus_->Read16(tss_cache_.base + 4 + 4u * n);
  SegDescCache stack;
  if (!LoadStackSegCacheForSelectorForCplStep(new_ss, n, stack, cs, ip, opcode)) return false;
  const unsigned k = d.GateWordCount();
  const uint32_t old_base = ss_cache_.valid ? ss_cache_.base : static_cast<uint32_t>(SS) << 4;
  if (k > 0 && ss_cache_.valid) {
    // The parameter area SP .. SP + 2k - 1 must lie inside the old stack.
    const uint32_t last = static_cast<uint32_t>(SP) + 2 * k - 1;
    const bool inside = last <= 0xFFFF &&
                        (pm::IsExpandDown(ss_cache_.access) ? ss_cache_.limit < SP : ss_cache_.limit >= last);
    if (!inside) {
      RaiseStackFaultStep(0, cs, ip, opcode);
      return false;
    }
  }
  // Room for the old SS and SP, the parameters and the return CS:IP the caller pushes.
  if (!pm::FrameFits(new_sp, 2 * k + 8, stack.access, stack.limit)) {
    RaiseStackFaultStep(0, cs, ip, opcode);
    return false;
  }
  const uint16_t old_ss = SS, old_sp = SP;
  SS = new_ss;
  ss_cache_ = stack;
  SP = new_sp;
  pm::PushFrameWord(*this, old_ss);
  pm::PushFrameWord(*this, old_sp);
  for (unsigned i = k; i-- > 0;) pm::PushFrameWord(*this, bus_->Read16(old_base + old_sp + 2 * i));
  cache = target_cache;
  out_cs = static_cast<uint16_t>(SelectorError(target) | n);
  out_ip = d.limit;
  return true;
}

}  // namespace pellorn::core

// The descriptor tests of VERR, VERW, LAR and LSL, and the LDT and task-register loads of LLDT
// and LTR. The tests answer through ZF: an unusable selector never faults them; LLDT and LTR
// fault on a selector they cannot load.
#include "core/cpu286_descriptors.h"

namespace pellorn::core::pm {

namespace {

// The accessed bit of a code or data descriptor that a test accepted (protected mode only).
void MarkAcceptedSegment(CPU286& c, uint32_t linear, uint8_t access) {
  if ((c.msw_ & 1) && (access & (kSegment | kAccessed)) == kSegment)
    c.bus_->Write8(linear + 5, static_cast<uint8_t>(access | kAccessed));
}

// System types LAR reports (TSS, LDT, busy TSS, call gate, task gate); LSL only those with a
// limit (TSS, LDT, busy TSS), not the gates.
constexpr bool kLarSystemType[16] = {false, true, true, true, true, true};
constexpr bool kLslSystemType[16] = {false, true, true, true};

}  // namespace

bool VerifySegment(CPU286& c, uint16_t selector, bool write, uint8_t cpl) {
  // The present bit is not tested and the accessed bit is not set: the 80286 only asks whether
  // the segment could be read or written at this level.
  CPU286::SegDescCache d;
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, nullptr)) return false;
  if (!IsSegment(d.access)) return false;
  const bool code = d.access & kCode;
  const bool privileged_ok = Dpl(d.access) >= Max(cpl, Rpl(selector));
  if (write) return !code && IsReadWrite(d.access) && privileged_ok;
  if (code) return IsReadWrite(d.access) && (IsConforming(d.access) || privileged_ok);
  return privileged_ok;
}

bool LoadAccessRightsOrLimit(CPU286& c, uint16_t selector, bool limit, uint8_t cpl, uint16_t& out) {
  CPU286::SegDescCache d;
  uint32_t linear;
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, &linear)) return false;
  const bool privileged_ok = Dpl(d.access) >= Max(Rpl(selector), cpl);
  if (IsSegment(d.access)) {
    // Only conforming code skips the privilege test; expand-down data does not.
    const bool conforming_code = (d.access & kCode) && IsConforming(d.access);
    if (!conforming_code && !privileged_ok) return false;
    MarkAcceptedSegment(c, linear, d.access);
  } else if (!(limit ? kLslSystemType : kLarSystemType)[d.access & 0x0F] || !privileged_ok) {
    return false;
  }
  out = limit ? d.limit : static_cast<uint16_t>(d.access << 8);  // LAR: the byte as read
  return true;
}

bool LoadLdtRegister(CPU286& c, uint16_t selector, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if (IsNull(selector)) {
    c.ldtr_ = 0;  // an empty LDT: every TI=1 reference now faults
    c.ldt_cache_ = {0, 0xFFFF};
    return true;
  }
  const uint16_t error = SelectorError(selector);
  if ((selector & 4) || !SlotInTable(c.gdtr_, selector)) return c.RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  Descriptor d;
  ReadSlot(c, c.gdtr_, selector, d);
  if (SystemTypeOf(d.access) != kLdtDescriptor) return c.RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!IsPresent(d.access)) return c.RaiseSegmentNotPresentStep(error, cs, ip, opcode), false;
  c.ldt_cache_ = {d.base, d.limit};
  c.ldtr_ = selector;
  return true;
}

bool LoadTaskRegister(CPU286& c, uint16_t selector, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if (IsNull(selector)) return c.RaiseGeneralProtectionStep(0, cs, ip, opcode), false;
  const uint16_t error = SelectorError(selector);
  if ((selector & 4) || !SlotInTable(c.gdtr_, selector)) return c.RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  Descriptor d;
  ReadSlot(c, c.gdtr_, selector, d);
  // Only an available TSS: a busy one is another task's.
  if (SystemTypeOf(d.access) != kAvailableTss) return c.RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!IsPresent(d.access)) return c.RaiseSegmentNotPresentStep(error, cs, ip, opcode), false;
  c.tss_cache_ = {d.base, d.limit};
  c.bus_->Write8(d.linear + 5, static_cast<uint8_t>(d.access | 0x02));  // busy
  c.tr_ = selector;
  return true;
}

}  // namespace pellorn::core::pm

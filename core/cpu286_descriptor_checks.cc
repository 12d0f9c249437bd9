// The descriptor tests of VERR, VERW, LAR and LSL, and the LDT and task-register loads of LLDT
// and LTR. They answer through ZF or not at all: an unusable selector never faults.
#include "core/cpu286_descriptors.h"

namespace pellorn::core::pm {

namespace {

// The accessed bit of a code or data descriptor that a test accepted (protected mode only).
void MarkAcceptedSegment(CPU286& c, uint32_t linear, uint8_t access) {
  if ((c.msw_ & 1) && (access & (kSegment | kAccessed)) == kSegment)
    c.bus_->Write8(linear + 5, static_cast<uint8_t>(access | kAccessed));
}

// System types LAR reports (TSS, LDT, busy TSS, call gate, task gate); LSL takes the same.
constexpr bool kLarSystemType[16] = {false, true, true, true, true, true};

}  // namespace

bool VerifySegment(CPU286& c, uint16_t selector, bool write, uint8_t cpl) {
  CPU286::SegDescCache d;
  uint32_t linear;
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, &linear)) return false;
  if (!IsPresent(d.access) || !IsSegment(d.access)) return false;
  const bool code = d.access & kCode;
  const bool privileged_ok = Dpl(d.access) >= Max(cpl, Rpl(selector));
  bool pass;
  if (write)
    pass = !code && IsReadWrite(d.access) && privileged_ok;
  else if (code)
    pass = IsReadWrite(d.access) && (IsConforming(d.access) || privileged_ok);
  else
    pass = privileged_ok;
  if (pass) MarkAcceptedSegment(c, linear, d.access);
  return pass;
}

bool LoadAccessRightsOrLimit(CPU286& c, uint16_t selector, bool limit, uint8_t cpl, uint16_t& out) {
  CPU286::SegDescCache d;
  uint32_t linear;
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, &linear)) return false;
  const bool privileged_ok = Dpl(d.access) >= Max(Rpl(selector), cpl);
  if (IsSegment(d.access)) {
    // Bit 2 skips the privilege test for conforming code and expand-down data alike.
    if (!(d.access & kConforming) && !privileged_ok) return false;
    MarkAcceptedSegment(c, linear, d.access);
  } else if (!kLarSystemType[d.access & 0x0F] || !privileged_ok) {
    return false;
  }
  out = limit ? d.limit : static_cast<uint16_t>(d.access << 8);  // LAR: the byte as read
  return true;
}

void LoadLdtRegister(CPU286& c, uint16_t selector) {
  if (selector <= 7) {
    c.ldtr_ = 0;
    c.ldt_cache_ = {0, 0xFFFF};
    return;
  }
  if ((selector & 4) || !SlotInTable(c.gdtr_, selector)) return;
  Descriptor d;
  ReadSlot(c, c.gdtr_, selector, d);
  c.ldt_cache_ = {d.base, d.limit};
  c.ldtr_ = selector;
}

void LoadTaskRegister(CPU286& c, uint16_t selector) {
  if ((selector & 4) || (selector & 0xFFF8) == 0 || !SlotInTable(c.gdtr_, selector)) return;
  Descriptor d;
  ReadSlot(c, c.gdtr_, selector, d);
  c.tss_cache_ = {d.base, d.limit};
  c.bus_->Write8(d.linear + 5, static_cast<uint8_t>(c.bus_->Read8(d.linear + 5) | 0x02));  // busy
  c.tr_ = selector;
}

}  // namespace pellorn::core::pm

// The descriptor reads shared by the protected-mode paths, and the CPU's raw and non-faulting
// descriptor readers (LAR, LSL, VERR, VERW, the inspection interface).
#include "core/cpu286_descriptors.h"

#include <cstring>

namespace pellorn::core {

namespace pm {

// Needs d.linear set beforehand, as ReadSlot does before falling back here when the six bytes are
// not plain RAM.
void ReadSlotThroughBus(const Bus& bus, Descriptor& d) {
  uint8_t b[6];
  for (unsigned i = 0; i < 6; ++i) b[i] = bus.Read8(d.linear + i);
  d.FromBytes(b);
}

void MarkAccessedThroughBus(Bus& bus, uint32_t linear) {
  const uint8_t in_memory = bus.Read8(linear + 5);
  // Access byte 92h becomes 93h; 93h, or a system type such as 82h, causes no write.
  if ((in_memory & (kSegment | kAccessed)) == kSegment) bus.Write8(linear + 5, in_memory | kAccessed);
}

}  // namespace pm

bool CPU286::FindDescriptorSlot(uint16_t selector, uint32_t& linear) const {
  const DescTableReg* t;
  if (!pm::FindSlot(*this, pm::LdtOf(*this), selector, t)) return false;
  // Clearing the low three bits leaves index * 8: selector 001Bh gives offset 18h. On refusal
  // `linear` stays untouched.
  linear = t->base + (selector & 0xFFF8u);
  return true;
}

bool CPU286::ReadSelectorDescriptorBytesStep(uint16_t selector, uint8_t (&bytes)[8], uint32_t* linear_out) {
  // Unlike FindSlot, this tests neither for a null selector nor for a null LDTR: selector 0 reads
  // GDT slot 0.
  const DescTableReg& t = (selector & 4) ? ldt_cache_ : gdtr_;
  if (!pm::SlotInTable(t, selector)) return false;
  const uint32_t at = t.base + (selector & 0xFFF8u);
  for (unsigned i = 0; i < 8; ++i) bytes[i] = bus_->Read8(at + i);
  if (linear_out != nullptr) *linear_out = at;
  return true;
}

bool CPU286::LoadDescForNonfaultingVisibilityCheckStep(uint16_t selector, SegDescCache& cache,
                                                       uint32_t* linear_out) {
  pm::Descriptor d;
  if (!pm::Lookup(*this, selector, d)) return false;
  // The access byte is cached as read and the accessed bit in memory is left alone, so the check
  // does not alter the table.
  cache = d.ToCache(d.access);
  if (linear_out != nullptr) *linear_out = d.linear;
  return true;
}

bool CPU286::MaybeRefreshWin30DosxSelectorStep(uint16_t /*selector*/) { return false; }

}  // namespace pellorn::core

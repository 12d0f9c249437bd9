// The descriptor reads shared by the protected-mode paths, and the CPU's raw and non-faulting
// descriptor readers (LAR, LSL, VERR, VERW, the inspection interface).
#include "core/cpu286_descriptors.h"

#include <cstring>

namespace pellorn::core {

namespace pm {

void ReadSlot(const CPU286& c, const Table& t, uint16_t selector, Descriptor& d) {
  const Bus& bus = *c.bus_;
  d.linear = t.base + (selector & 0xFFF8u);
  uint8_t b[6];
  if (const uint8_t* ram = bus.PlainRam(d.linear, 6)) {
    std::memcpy(b, ram, 6);
  } else {
    for (unsigned i = 0; i < 6; ++i) b[i] = bus.Read8(d.linear + i);
  }
  d.limit = static_cast<uint16_t>(b[0] | b[1] << 8);
  d.base = static_cast<uint32_t>(b[2]) | static_cast<uint32_t>(b[3]) << 8 | static_cast<uint32_t>(b[4]) << 16;
  d.access = b[5];
}

uint8_t MarkAccessed(CPU286& c, const Descriptor& d) {
  Bus& bus = *c.bus_;
  if (uint8_t* ram = bus.PlainRam(d.linear + 5, 1)) {
    if ((*ram & (kSegment | kAccessed)) == kSegment) *ram |= kAccessed;
  } else if (const uint8_t in_memory = bus.Read8(d.linear + 5); (in_memory & (kSegment | kAccessed)) == kSegment) {
    bus.Write8(d.linear + 5, in_memory | kAccessed);
  }
  // The cache takes the descriptor that was validated, never the byte read back: memory may
  // have changed since (a frame or a TSS written over the table), and a cache with another
  // access byte would give another CPL.
  return IsSegment(d.access) ? static_cast<uint8_t>(d.access | kAccessed) : d.access;
}

}  // namespace pm

bool CPU286::FindDescriptorSlot(uint16_t selector, uint32_t& linear) const {
  const DescTableReg* t;
  if (!pm::FindSlot(*this, pm::LdtOf(*this), selector, t)) return false;
  linear = t->base + (selector & 0xFFF8u);
  return true;
}

bool CPU286::ReadSelectorDescriptorBytesStep(uint16_t selector, uint8_t (&bytes)[8], uint32_t* linear_out) {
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
  cache = d.ToCache(d.access);
  if (linear_out != nullptr) *linear_out = d.linear;
  return true;
}

bool CPU286::MaybeRefreshWin30DosxSelectorStep(uint16_t /*selector*/) { return false; }

}  // namespace pellorn::core

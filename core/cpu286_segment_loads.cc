// Segment-register loads: DS and ES, SS at a privilege level, and CS without privilege tests,
// with the 80286's checks in protected mode and the selector * 16 rule in real mode. A load
// fills the cache and answers true, or delivers one fault and answers false having changed
// nothing; the accessed bit is written only after every check has passed.
#include "core/cpu286_descriptors.h"

namespace pellorn::core {

using pm::SelectorError;

namespace {

constexpr uint8_t kRealModeDataAccess = 0x93;  // present, DPL 0, writable data, accessed
constexpr uint8_t kRealModeCodeAccess = 0x9B;  // present, DPL 0, readable code, accessed

CPU286::SegDescCache RealModeCache(uint16_t selector, uint8_t access) {
  return {static_cast<uint32_t>(selector) << 4, 0xFFFF, access, 1};
}

}  // namespace

bool CPU286::LoadDataSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                             uint8_t opcode) {
  if ((msw_ & 1) == 0) {
    cache = RealModeCache(selector, kRealModeDataAccess);
    return true;
  }
  if (pm::IsNull(selector)) {
    cache = pm::kNullDataCache;  // loadable; an access through it faults later
    return true;
  }
  pm::Descriptor d;
  const uint16_t error = SelectorError(selector);
  if (!pm::Lookup(*this, selector, d)) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  // Type and privilege come before presence, as on the 80286: a not-present system descriptor,
  // or a not-present segment the level may not use, is #GP.
  if (!pm::IsDataOrReadableCode(d.access)) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  const bool conforming_code = (d.access & pm::kCode) && pm::IsConforming(d.access);
  if (!conforming_code && pm::Dpl(d.access) < pm::Max(pm::Rpl(selector), CurrentCpl()))
    return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!pm::IsPresent(d.access)) return RaiseSegmentNotPresentStep(error, cs, ip, opcode), false;
  cache = d.ToCache(pm::MarkAccessed(*this, d));
  return true;
}

bool CPU286::LoadStackSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                              uint8_t opcode) {
  return LoadStackSegCacheForSelectorForCplStep(selector, CurrentCpl(), cache, cs, ip, opcode);
}

bool CPU286::LoadStackSegCacheForSelectorForCplStep(uint16_t selector, uint8_t cpl, SegDescCache& cache,
                                                    uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((msw_ & 1) == 0) {
    UpdateSegCacheForSelectorStep(selector, cache);
    return true;
  }
  if (pm::IsNull(selector)) return RaiseGeneralProtectionStep(0, cs, ip, opcode), false;
  pm::Descriptor d;
  const uint16_t error = SelectorError(selector);
  if (!pm::Lookup(*this, selector, d)) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  // RPL, writable data and DPL before presence: only a usable stack segment gives #SS.
  const bool refused = pm::Rpl(selector) != cpl || !pm::IsDataSegment(d.access) || !pm::IsReadWrite(d.access) ||
                       pm::Dpl(d.access) != cpl;
  if (refused) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!pm::IsPresent(d.access)) return RaiseStackFaultStep(error, cs, ip, opcode), false;
  cache = d.ToCache(pm::MarkAccessed(*this, d));
  return true;
}

bool CPU286::LoadCodeSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                             uint8_t opcode) {
  if ((msw_ & 1) == 0) {
    cache = RealModeCache(selector, kRealModeCodeAccess);
    return true;
  }
  if (pm::IsNull(selector)) return RaiseGeneralProtectionStep(0, cs, ip, opcode), false;
  pm::Descriptor d;
  const uint16_t error = SelectorError(selector);
  if (!pm::Lookup(*this, selector, d)) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!pm::IsCodeSegment(d.access)) return RaiseGeneralProtectionStep(error, cs, ip, opcode), false;
  if (!pm::IsPresent(d.access)) return RaiseSegmentNotPresentStep(error, cs, ip, opcode), false;
  cache = d.ToCache(pm::MarkAccessed(*this, d));
  return true;
}

void CPU286::UpdateSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache) {
  if ((msw_ & 1) == 0) {
    cache = RealModeCache(selector, kRealModeDataAccess);
    return;
  }
  pm::Descriptor d;
  if (!pm::Lookup(*this, selector, d)) {
    cache = {static_cast<uint32_t>(selector) << 4, 0xFFFF, 0, 1};
    return;
  }
  cache = d.ToCache(d.access);
}

}  // namespace pellorn::core

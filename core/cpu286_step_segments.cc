// Segment-register loads, far-transfer targets, task switches and the non-faulting descriptor
// read of LAR/LSL/VERR/VERW. Real mode loads a segment as selector * 16 with a 64 KiB limit;
// the descriptor-table paths of protected mode are handled by the protected-mode layer, and
// until it is present a protected-mode load is refused without a fault.
#include "core/cpu286.h"

namespace pellorn::core {

namespace {

constexpr uint8_t kRealModeDataAccess = 0x93;  // present, DPL 0, writable data, accessed
constexpr uint8_t kRealModeCodeAccess = 0x9B;  // present, DPL 0, readable code, accessed

CPU286::SegDescCache RealModeCache(uint16_t selector, uint8_t access) {
  return {static_cast<uint32_t>(selector) << 4, 0xFFFF, access, 1};
}

}  // namespace

bool CPU286::LoadDataSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, const char* /*tag*/,
                                             uint16_t /*cs*/, uint16_t /*ip*/, uint8_t /*opcode*/) {
  if (msw_ & 1) return false;  // protected mode: descriptor loads come with the descriptor-table layer
  cache = RealModeCache(selector, kRealModeDataAccess);
  return true;
}

bool CPU286::LoadStackSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, const char* /*tag*/,
                                              uint16_t /*cs*/, uint16_t /*ip*/, uint8_t /*opcode*/) {
  if (msw_ & 1) return false;
  cache = RealModeCache(selector, kRealModeDataAccess);
  return true;
}

bool CPU286::LoadCodeSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, const char* /*tag*/,
                                             uint16_t /*cs*/, uint16_t /*ip*/, uint8_t /*opcode*/) {
  if (msw_ & 1) return false;
  cache = RealModeCache(selector, kRealModeCodeAccess);
  return true;
}

bool CPU286::ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, const char* /*tag*/,
                                         SegDescCache& cache, uint16_t& out_cs, uint16_t& out_ip, bool /*is_jmp*/,
                                         uint16_t /*cs*/, uint16_t /*ip*/, uint8_t /*opcode*/) {
  if (msw_ & 1) return false;
  cache = RealModeCache(selector, kRealModeCodeAccess);
  out_cs = selector;
  out_ip = offset;
  return true;
}

bool CPU286::LoadDescForNonfaultingVisibilityCheckStep(uint16_t selector, SegDescCache& cache, const char* /*tag*/,
                                                       uint32_t* linear_out) {
  if (selector < 8) return false;
  const uint16_t index = selector & 0xFFF8;
  const DescTableReg& table = (selector & 4) ? ldt_cache_ : gdtr_;
  if (static_cast<uint32_t>(index) + 7 > table.limit) return false;
  const uint32_t at = table.base + index;
  uint8_t b[6];
  for (unsigned i = 0; i < 6; ++i) b[i] = bus_->Read8(at + i);
  cache.limit = static_cast<uint16_t>(b[0] | b[1] << 8);
  cache.base = static_cast<uint32_t>(b[2]) | static_cast<uint32_t>(b[3]) << 8 | static_cast<uint32_t>(b[4]) << 16;
  cache.access = b[5];
  cache.valid = 1;
  if (linear_out != nullptr) *linear_out = at;
  return true;
}

void CPU286::SwitchTaskGateWithFaults(uint16_t /*selector*/, bool /*is_return*/, bool /*nested*/, uint16_t /*cs*/,
                                      uint16_t /*ip*/, uint8_t /*opcode*/) {
  // Task switches exist only in protected mode and are performed by the protected-mode layer;
  // without it the switch is not made and nothing changes.
}

bool CPU286::TrySwitchTaskGateNoFault(uint16_t /*selector*/, bool /*is_return*/, bool /*nested*/) {
  return false;  // refused as a whole: nothing changed
}

}  // namespace pellorn::core

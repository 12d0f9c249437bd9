// The 80286 task switch through a task gate or IRET with NT set.
#include "core/cpu286_descriptors.h"

namespace pellorn::core {

bool CPU286::SwitchTaskGateWithFaults(uint16_t /*selector*/, bool /*is_return*/, bool /*nested*/, uint16_t /*cs*/,
                                      uint16_t /*ip*/, uint8_t /*opcode*/) {
  return false;
}

bool CPU286::TrySwitchTaskGateNoFault(uint16_t /*selector*/, bool /*is_return*/, bool /*nested*/) { return false; }

}  // namespace pellorn::core

// Delivery of external (hardware) interrupt vectors taken from the pending queue: through the
// real-mode vector table, or through the IDT in protected mode.
#include "core/cpu286.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

uint64_t CPU286::HandleExternalInterrupt(uint8_t vector) {
  if ((msw_ & 1) == 0) {
    // Between two instructions: the frame holds the next instruction's CS:IP, no error code.
    access::DeliverThroughVectorTable(*this, vector, CS, IP);
    prefetch_penalty_ = 1;
    return 23;
  }
  // Protected mode goes through the IDT gates of the protected-mode layer; without it the
  // vector is not delivered and the step costs what a refused delivery costs.
  return 8;
}

}  // namespace pellorn::core

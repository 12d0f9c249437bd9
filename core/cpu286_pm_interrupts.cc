// Delivery of external (hardware) interrupt vectors taken from the pending queue:
// through the real-mode vector table, or through the IDT in protected mode, where
// a failed check raises a fault with EXT = 1 and a task gate goes through the validate-first
// switch. Also the protected-mode single-step trap through IDT entry 1.
#include "core/cpu286.h"
#include "core/cpu286_exceptions.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

uint64_t CPU286::HandleExternalInterrupt(uint8_t vector) {
  if ((msw_ & 1) == 0) {
    // Between two instructions: the frame holds the next instruction's CS:IP, no error code.
    access::DeliverThroughVectorTable(*this, vector, CS, IP);
    prefetch_penalty_ = 1;
    return 23;
  }
  // The fault closure: the raise at the interrupted instruction boundary; the step then costs 8.
  const auto fault = [this](uint8_t fault_vector, uint16_t error) -> uint64_t {
    RaiseProtectedFaultFromCurrentContext(fault_vector, error, true);
    return 8;
  };
  pm::GatePlan plan;
  pm::GateFault failed;
  // One validating pass that raises the first fault; the commit uses the values it validated
  // so there is no second, silent pass over guest memory.
  if (!pm::ValidateGate(*this, vector, CurrentCpl(), false, pm::GateRules::kExternal, plan, failed))
    return fault(failed.vector, failed.error);
  if (plan.type == pm::kTaskGate) {
    // A refused switch loses the interrupt without a fault.
    if (!TrySwitchTaskGateNoFault(plan.selector, false, true)) return 8;
    prefetch_penalty_ = 1;
    return 167;
  }
  pm::CommitGate(*this, plan, false, 0, false);
  prefetch_penalty_ = 1;
  return plan.inner ? 78 : 40;
}

namespace pm {

void DeliverSingleStepTrapProtected(CPU286& c) {
  GatePlan plan;
  GateFault failed;
  // The CPL after the instruction; every failed check means no trap.
  if (!ValidateGate(c, 1, c.CurrentCpl(), false, GateRules::kTrap, plan, failed)) return;
  if (plan.type == kTaskGate) {
    c.TrySwitchTaskGateNoFault(plan.selector, false, true);  // refused: no trap
    return;
  }
  CommitGate(c, plan, false, 0, false);
}

}  // namespace pm

}  // namespace pellorn::core

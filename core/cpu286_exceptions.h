// Gate delivery through the IDT shared by the protected-mode deliveries that do not raise
// their own faults in the order of INT n (INT n and INT3 keep their own checks in
// cpu286_step_far.cc): exceptions, the double fault, external interrupts and the single-step
// trap. Internal to the CPU.
//
// A delivery validates first and commits from the values it validated, so guest memory is read
// once: a second pass that read the gate again could find it changed (a memory-mapped handler)
// and report a delivery that did not happen.
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/cpu286_descriptors.h"

namespace pellorn::core::pm {

// Which delivery validates: they differ in a few rules (see ValidateGate).
enum class GateRules : uint8_t {
  kException,  // a null selector is refused before the task-gate test
  kDoubleFault,  // the task gate goes to the switch before the selector test
  kExternal,   // faults carry EXT = 1 in the error code
  kTrap,       // a handler DPL above the CPL runs at that DPL on the current stack
};

// Everything a validated interrupt or trap gate commits from; for a task gate only `type` and
// `selector`.
struct GatePlan {
  uint8_t type = 0;        // 5 task gate, 6 interrupt gate, 7 trap gate
  uint16_t selector = 0;   // the gate's selector, RPL bits included
  uint16_t offset = 0;     // the handler's IP
  Descriptor code{};       // the handler's code segment
  bool inner = false;      // privilege change: the stack comes from the TSS
  uint8_t level = 0;       // the handler's privilege level (the new CPL)
  uint16_t new_ss = 0, new_sp = 0;
  Descriptor stack{};      // the inner stack's descriptor
};

// The fault a failed check stands for, in the order and with the error codes of the external
// interrupt delivery (EXT set only under GateRules::kExternal). The exception, double-fault and trap deliveries
// only use whether a check failed.
struct GateFault {
  uint8_t vector = 0;
  uint16_t error = 0;
};

// Validates the IDT entry of `vector` at privilege `cpl` for a frame with (`error_word`) or
// without an error code. True: `plan` holds the delivery (for a task gate only its type and
// selector). False: `fault` names the first failed check. Reads guest memory, writes nothing.
bool ValidateGate(const CPU286& c, uint8_t vector, uint8_t cpl, bool error_word, GateRules rules, GatePlan& plan,
                  GateFault& fault);

// Commits a validated interrupt or trap gate: the accessed bits of the inner stack and of the
// code segment, the inner stack (SS, SP, old SS and SP pushed), FLAGS (as they were), CS, IP and
// the error code when `push_error`, then TF and NT cleared and IF cleared for an interrupt gate
// or when `clear_if`, and CS:IP at the handler with the validated descriptor as its cache. No
// clocks, no prefetch flag.
void CommitGate(CPU286& c, const GatePlan& plan, bool push_error, uint16_t error, bool clear_if);

// The single-step trap in protected mode with an IDT that holds entry 1: no fault, no clocks, no record; a failed check means no trap.
void DeliverSingleStepTrapProtected(CPU286& c);

// The processor shutdown that ends a failed escalation: exception_shutdown set, then the
// shutdown hook and, when it declines, the reset, restart or halt fallback. Real mode reaches it
// when neither an interrupt's vector-table entry nor entry 8 lies within the IDT limit.
void ShutDown(CPU286& c);

// How deep exception deliveries may nest through the faulting task switch of an exception's
// task gate (a fault raised by that switch is delivered inside it). An exception that reaches a
// task gate while this many such switches are already running shuts the processor down
// (exception_escalated and exception_shutdown set, then the hook and its fallbacks) instead of
// switching, so the host stack stays bounded.
inline constexpr uint8_t kMaxNestedTaskGateFaults = 4;

}  // namespace pellorn::core::pm

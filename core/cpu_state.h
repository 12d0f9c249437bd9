// CPUState: the counters and diagnostics record of the CPU, returned by value to the host.
// Its field order and widths are part of the exported interface (176 bytes, natural alignment).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellorn::core {

struct CPUState {
  uint64_t instruction_count = 0;  // instructions started; each REP element counts
  uint64_t cycle_count = 0;        // 80286 clocks consumed
  uint32_t reserved0 = 0;
  uint8_t reserved1 = 0xFF;
  uint16_t insn_cs = 0;            // CS:IP of the current instruction's first byte (first prefix)
  uint16_t insn_ip = 0;
  uint8_t insn_opcode = 0;         // its opcode byte after the prefixes
  uint64_t reserved2 = 0;
  uint32_t reserved3 = 0;
  uint8_t reserved4 = 0;
  uint8_t reserved5 = 0xFF;
  uint64_t reserved6 = 0;
  uint32_t reserved7 = 0;
  // Last INT imm8.
  uint64_t int_count = 0;
  uint8_t int_vector = 0;
  uint16_t int_site_cs = 0;
  uint16_t int_site_ip = 0;
  uint16_t int_handler_cs = 0;
  uint16_t int_handler_ip = 0;
  uint8_t int_hooked = 0;          // 1 when the host's interrupt hook served it
  // Last far return matched against the software-interrupt frame stack.
  uint64_t ret_match_count = 0;
  uint8_t ret_vector = 0;
  uint16_t ret_caller_cs = 0;
  uint16_t ret_caller_ip = 0;
  uint16_t ret_resume_cs = 0;
  uint16_t ret_resume_ip = 0;
  uint16_t ret_target_cs = 0;
  uint16_t ret_target_ip = 0;
  uint16_t ret_insn_cs = 0;
  uint16_t ret_insn_ip = 0;
  // Last CPU exception.
  uint64_t exception_count = 0;
  uint8_t exception_vector = 0xFF;  // FFh: none yet
  uint16_t exception_error_code = 0;
  uint16_t exception_cs = 0;
  uint16_t exception_ip = 0;
  uint8_t exception_opcode = 0;
  uint8_t exception_has_error_code = 0;
  uint8_t exception_escalated = 0;  // 1 when delivery escalated to a double fault
  uint8_t exception_shutdown = 0;   // 1 when it ended in shutdown
  // Invalid-opcode statistics.
  uint64_t ud_count = 0;
  uint16_t ud_cs = 0;
  uint16_t ud_ip = 0;
  uint8_t ud_opcode = 0;
  uint8_t ud_opcode2 = 0xFF;        // second byte, FFh unless the first is 0Fh
  uint32_t ud_repeat = 0;           // repeats at the same site
  uint64_t ud_storm_count = 0;
};

static_assert(sizeof(CPUState) == 176);
static_assert(offsetof(CPUState, cycle_count) == 8);
static_assert(offsetof(CPUState, reserved1) == 20);
static_assert(offsetof(CPUState, insn_cs) == 22);
static_assert(offsetof(CPUState, insn_opcode) == 26);
static_assert(offsetof(CPUState, reserved2) == 32);
static_assert(offsetof(CPUState, reserved5) == 45);
static_assert(offsetof(CPUState, reserved7) == 56);
static_assert(offsetof(CPUState, int_count) == 64);
static_assert(offsetof(CPUState, int_vector) == 72);
static_assert(offsetof(CPUState, int_site_cs) == 74);
static_assert(offsetof(CPUState, int_hooked) == 82);
static_assert(offsetof(CPUState, ret_match_count) == 88);
static_assert(offsetof(CPUState, ret_caller_cs) == 98);
static_assert(offsetof(CPUState, ret_insn_ip) == 112);
static_assert(offsetof(CPUState, exception_count) == 120);
static_assert(offsetof(CPUState, exception_error_code) == 130);
static_assert(offsetof(CPUState, exception_opcode) == 136);
static_assert(offsetof(CPUState, exception_shutdown) == 139);
static_assert(offsetof(CPUState, ud_count) == 144);
static_assert(offsetof(CPUState, ud_cs) == 152);
static_assert(offsetof(CPUState, ud_opcode2) == 157);
static_assert(offsetof(CPUState, ud_repeat) == 160);
static_assert(offsetof(CPUState, ud_storm_count) == 168);

}  // namespace pellorn::core

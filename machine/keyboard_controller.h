// The 8042 keyboard controller of the PC/AT with its keyboard and PS/2 auxiliary device
// (mouse): the state behind ports 60h and 64h, the two byte queues, the A20 gate of the
// output port, the CPU reset pulse and the typematic repeat.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/cpu286.h"
#include "devices/pic8259.h"

namespace pellorn::machine {

// The processor's reset line, pulsed by the guest (8042 command FEh, port 92h bit 0): the CPU
// restarts at F000:FFF0 while memory and devices keep their state. The clock count keeps
// running: the run loop schedules the timer and disk events against it, and a count that
// jumped back to 0 would hold them off until it caught up again.
inline void PulseCpuResetLine(core::CPU286& cpu) {
  // The counters go on: a guest that leaves protected mode this way hundreds of times has still
  // run every instruction and clock before each reset.
  const uint64_t cycles = cpu.state_.cycle_count;
  const uint64_t instructions = cpu.state_.instruction_count;
  cpu.Reset();
  cpu.state_.cycle_count = cycles;
  cpu.state_.instruction_count = instructions;
}

// Everything the controller, the keyboard and the auxiliary device send waits in one 16-entry
// output queue that port 60h reads. Each entry remembers its source, which decides its
// interrupt: keyboard bytes raise IRQ 1, auxiliary bytes IRQ 12 (slave line aux_irq_line),
// controller replies nothing. Keyboard bytes that arrive while the keyboard is disabled or the
// output queue is full wait in the 16-entry deferred queue.
//
// A member of Machine::Impl. The defaults below are the construction state; Reset applies
// ResetKeyboardController. Single-threaded: port handlers run inside CPU286::Step, injections
// between steps.
struct KbcState {
  enum Source : uint8_t { Controller = 0, Keyboard = 1, Aux = 2 };
  struct Entry {
    uint8_t byte;
    Source source;
  };
  static constexpr uint8_t kQueueSize = 16;

  uint8_t status = 0;  // bit 1 input full (writes set, status reads clear), bit 2 system flag,
                       // bit 3 command/data, bit 4 keyboard disabled; bits 0 and 5 are computed
  uint8_t command_byte = 0;  // bit 0 keyboard IRQ enable, bit 1 aux IRQ enable, bit 5 aux disabled
  uint8_t output_port = 0;   // bit 0 reset line, bit 1 A20 gate
  // The next port 60h write is ... (each lives until that write, whatever it is).
  bool expect_command_byte = false;  // ... the command byte (after 60h)
  bool expect_output_port = false;   // ... the output port (after D1h)
  bool expect_leds = false;          // ... the LED byte (keyboard EDh)
  bool expect_typematic = false;     // ... the typematic byte (keyboard F3h)
  bool expect_scan_set = false;      // ... the scan-set argument (keyboard F0h)
  bool expect_aux_byte = false;      // ... for the auxiliary device (after D4h)
  bool scanning = true;              // keyboard scanning; while off, key injections queue nothing
  bool aux_disabled = false;         // A7h, or command byte bit 5
  bool aux_reporting = false;        // device command F4h
  bool aux_expect_rate = false;      // the next auxiliary byte is a sample rate (F3h)
  bool aux_expect_resolution = false;  // the next auxiliary byte is a resolution (E8h)
  uint8_t aux_scaling = 0;        // 0 = 1:1, 1 = 2:1
  uint8_t aux_sample_rate = 100;  // as the guest set it
  uint8_t aux_resolution = 2;     // resolution code as the guest set it
  uint8_t aux_buttons = 0;        // bits 0-2 left, right, middle (written by mouse injection)
  uint8_t aux_last_byte = 0xFA;   // last auxiliary byte queued: the answer to device FEh
  uint8_t typematic = 0x20;       // bits 0-2 rate A, 3-4 rate B, 5-6 delay
  uint8_t scan_set = 2;           // 1-3; only reported
  uint8_t repeat_scancode = 0;    // make code the typematic repeat sends
  bool repeat_active = false;
  uint64_t next_repeat_tick = 0;  // machine tick of the next repeat
  Entry deferred[kQueueSize] = {};  // always Keyboard entries
  uint8_t deferred_head = 0, deferred_tail = 0, deferred_count = 0;  // indices 0-15, count 0-16
  Entry output[kQueueSize] = {};
  uint8_t output_head = 0, output_tail = 0, output_count = 0;
  devices::PIC8259* pic_master = nullptr;
  devices::PIC8259* pic_slave = nullptr;
  uint8_t aux_irq_line = 4;  // slave line of IRQ 12; above 7 suppresses it
  core::Bus* bus = nullptr;  // whose A20 gate the output port switches
  // The processor that controller command FEh resets; null: the pulse does nothing.
  core::CPU286* cpu = nullptr;
};

// The defaults of Machine::Reset: the state zero-filled, then scanning on, status 04h (system
// flag), command byte 45h, output port 01h, the auxiliary defaults, typematic 20h, scan set 2,
// and the two PICs, the bus and the CPU linked.
void ResetKeyboardController(KbcState& kbc, devices::PIC8259* pic_master, devices::PIC8259* pic_slave,
                             core::Bus* bus, core::CPU286* cpu = nullptr);
// Installs the four port handlers on 60h and 64h with `kbc` as context.
void RegisterKeyboardControllerPorts(core::Bus& bus, KbcState& kbc);

// Port handlers (the port number is ignored; ctx is the KbcState).
uint8_t KbcReadData(uint16_t port, void* ctx);                 // 60h read
void KbcWriteData(uint16_t port, uint8_t value, void* ctx);    // 60h write
uint8_t KbcReadStatus(uint16_t port, void* ctx);               // 64h read
void KbcWriteCommand(uint16_t port, uint8_t value, void* ctx); // 64h write

// Appends one byte to the output queue (dropped when it is full). Only a byte that finds the
// queue empty raises its source's interrupt, under that source's enable bits.
void KbcQueueByte(KbcState& kbc, uint8_t byte, KbcState::Source source);
// One byte sent to the auxiliary device (after D4h, or from the INT 15h pointing-device service).
void KbcHandleAuxWrite(KbcState& kbc, uint8_t byte);
// The auxiliary device's motion report: 3-byte PS/2 packets (buttons | 08h | sign bits, x, y)
// for dx and dy (dy up is positive: the device sends -dy), each within -255..255, so no packet
// ever needs the overflow bits; a motion of 0, 0 is one packet with the buttons. A packet is
// queued only whole, with three free queue entries (the rest of the motion is lost), through
// the usual IRQ 12 rule. Nothing is sent while the port is disabled or reporting is off.
// Returns the number of packets queued.
int KbcQueueAuxMotion(KbcState& kbc, int32_t dx, int32_t dy);

// IRQ 1: keyboard enabled in the command byte (bit 0) and not disabled by ADh (status bit 4).
void KbcRaiseKeyboardIrq(KbcState& kbc);
// IRQ 12: command byte bit 1 and the auxiliary port enabled.
void KbcRaiseAuxIrq(KbcState& kbc);
// A keyboard byte from the host: into the output queue when the keyboard is enabled and the
// queue has room, otherwise into the deferred queue. False when the deferred queue is full
// (nothing changes). Callers check `scanning` first.
bool KbcQueueKeyboardOrDefer(KbcState& kbc, uint8_t byte);
// Empties both queues (the type-ahead of a DOS line read).
void KbcClearQueues(KbcState& kbc);

// Steps from a make code to its first repeat: the typematic delay (250-1000 ms) at cpu_hz,
// counted as if each step took one clock; at least 1.
uint64_t KbcTypematicDelaySteps(uint8_t typematic, uint64_t cpu_hz);
// Steps between repeats: the typematic period ((8 + A) * 2^B / 240 s) at cpu_hz; at least 1.
uint64_t KbcTypematicPeriodSteps(uint8_t typematic, uint64_t cpu_hz);

// Sets the BIOS shift flag (0417h) of a modifier make code: 01h right Shift (36h), 02h left
// Shift (2Ah), 04h Ctrl (1Dh), 08h Alt (38h); other codes change nothing. Raw memory write.
void ApplyKeyboardModifierMakeFlags(core::PhysicalMemory& memory, uint8_t scan);

// Trace point of the controller: empty.
inline void KbcTrace(const char*, uint8_t, uint8_t, uint8_t) {}

}  // namespace pellorn::machine

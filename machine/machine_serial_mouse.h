// The two 8250-family serial ports (COM1 3F8h IRQ 4, COM2 2F8h IRQ 3) with divisor latch,
// scratch register, modem lines and a 64-byte receive FIFO, but no transmission: nothing is
// sent anywhere. The serial mouse (Microsoft two-button protocol) answers on one or both: it
// sends 'M' when the guest raises DTR and RTS, then 3-byte packets for the host's motion.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/memory.h"
#include "devices/pic8259.h"

namespace pellorn::machine {

// One port, the context of its eight register handlers. Single-threaded: the handlers run
// inside CPU286::Step, the packets are queued by the host's injections between steps.
struct SerialMousePortState {
  static constexpr uint8_t kFifoSize = 64;

  uint16_t base = 0;  // 3F8h or 2F8h
  uint8_t irq = 0;    // master line: 4 or 3
  bool present = false;  // false: every read gives FFh, writes are ignored
  bool mouse_attached = false;
  uint8_t ier = 0;  // low four bits stored; only bit 0 (received data) has an effect
  uint8_t iir = 0;  // 01h nothing pending, 04h received data
  uint8_t lcr = 0;  // bit 7 DLAB
  uint8_t mcr = 0;  // bit 0 DTR, 1 RTS, 2 OUT1, 3 OUT2, 4 loopback
  uint8_t lsr = 0;  // bit 0 data ready, 60h transmitter empty (always)
  uint8_t msr = 0;  // bits 4-7 CTS, DSR, RI, DCD; bits 0-3 their change bits
  uint8_t scr = 0;
  uint8_t dll = 0, dlm = 0;  // divisor latch, stored only
  devices::PIC8259* pic = nullptr;  // the master
  uint8_t rx[kFifoSize] = {};
  uint8_t rx_head = 0, rx_tail = 0, rx_count = 0;  // indices modulo 64, count 0-64
};

struct SerialMouseRuntimeConfig {
  bool serial_ports_enabled = true;
  bool serial_mouse_enabled = true;
  uint32_t mouse_port = 0;  // 0 both, 1 COM1 only, 2 COM2 only
  uint8_t mouse_irq = 4;
};

// The construction defaults: everything 0, IIR 01h, LSR 60h.
void SetSerialPortDefaults(SerialMousePortState& port);
SerialMouseRuntimeConfig ResolveSerialMouseRuntimeConfig();
void InitializeSerialMousePorts(const SerialMouseRuntimeConfig& config, devices::PIC8259& master,
                                SerialMousePortState& com1, SerialMousePortState& com2);
void RegisterSerialMousePorts(core::Bus& bus, SerialMousePortState& com1, SerialMousePortState& com2);
// 0400h/0402h port bases, 0404h-0407h zero, equipment word bits 9-11 = number of ports
// (PELLORN_BDA_EQUIPMENT, when set, replaces the whole word).
void ConfigureSerialPortBiosDataArea(core::PhysicalMemory& memory, const SerialMousePortState& com1,
                                     const SerialMousePortState& com2);

// The packets of one motion, each piece within -128..127, while the mouse on this port is ready;
// a packet starts only with three free FIFO bytes, so none is ever cut (the rest is lost). A
// motion of 0, 0 sends one packet with the buttons (bit 0 left, bit 1 right).
void SerialMouseQueuePacket(SerialMousePortState& port, int32_t dx, int32_t dy, uint8_t buttons);
// Recomputes the modem status lines (and their change bits) from the modem control register.
void SerialPortRefreshMsr(SerialMousePortState& port);
inline bool SerialPortPresent(const SerialMousePortState& port) { return port.present; }
// The mouse answers here and the guest holds DTR and RTS on, loopback off.
inline bool SerialMousePortReady(const SerialMousePortState& port) {
  return port.mouse_attached && (port.mcr & 0x13) == 0x03;
}
inline bool SerialMouseAnyPortReady(const SerialMousePortState& com1, const SerialMousePortState& com2) {
  return SerialMousePortReady(com1) || SerialMousePortReady(com2);
}
// Empty trace point.
inline void TraceUart(const char*, ...) {}

}  // namespace pellorn::machine

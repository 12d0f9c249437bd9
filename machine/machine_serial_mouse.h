// The two 8250-family serial ports (COM1 3F8h IRQ 4, COM2 2F8h IRQ 3) and the serial mouse
// that answers on them.
// The machine core gives the state, the settings and the Reset entry points; the serial unit
// fills in the mouse protocol.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/memory.h"
#include "devices/pic8259.h"

namespace pellorn::machine {

struct SerialMousePortState {
  uint16_t base = 0;  // 3F8h or 2F8h
  uint8_t irq = 0;    // master line: 4 or 3
  bool present = false;
  bool mouse_attached = false;
  uint8_t ier = 0;
  uint8_t iir = 0;  // 01h nothing pending, 04h received data
  uint8_t lcr = 0;  // bit 7 DLAB
  uint8_t mcr = 0;  // bit 0 DTR, 1 RTS, 2 OUT1, 3 OUT2, 4 loopback
  uint8_t lsr = 0;  // bit 0 data ready, 60h transmitter empty
  uint8_t msr = 0;
  uint8_t scr = 0;
  uint8_t dll = 0, dlm = 0;
  devices::PIC8259* pic = nullptr;
  uint8_t rx[64] = {};
  uint8_t rx_head = 0, rx_tail = 0, rx_count = 0;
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
// 0400h/0402h port bases, 0404h-0407h zero, equipment word bits 9-11 = number of ports.
void ConfigureSerialPortBiosDataArea(core::PhysicalMemory& memory, const SerialMousePortState& com1,
                                     const SerialMousePortState& com2);

}  // namespace pellorn::machine

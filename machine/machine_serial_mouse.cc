// The serial ports as plain 8250 register files without transmission; the mouse protocol
// (identification and packets) is not served yet.
#include "machine/machine_serial_mouse.h"

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

uint8_t SerialPortRead(uint16_t port, void* ctx) {
  auto& p = *static_cast<SerialMousePortState*>(ctx);
  if (!p.present) return 0xFF;
  const bool dlab = (p.lcr & 0x80) != 0;
  switch (port - p.base) {
    case 0: {
      if (dlab) return p.dll;
      if (p.rx_count == 0) return 0;
      const uint8_t b = p.rx[p.rx_head];
      p.rx_head = static_cast<uint8_t>((p.rx_head + 1) % 64);
      --p.rx_count;
      if (p.rx_count == 0) {
        p.lsr &= 0xFE;
        p.iir = 0x01;
      }
      return b;
    }
    case 1: return dlab ? p.dlm : p.ier;
    case 2: return p.iir;
    case 3: return p.lcr;
    case 4: return p.mcr;
    case 5: return p.lsr;
    case 6: {
      const uint8_t v = p.msr;
      p.msr &= 0xF0;  // reading clears the change bits
      return v;
    }
    default: return p.scr;
  }
}

void SerialPortWrite(uint16_t port, uint8_t value, void* ctx) {
  auto& p = *static_cast<SerialMousePortState*>(ctx);
  if (!p.present) return;
  const bool dlab = (p.lcr & 0x80) != 0;
  switch (port - p.base) {
    case 0:
      if (dlab) p.dll = value;
      break;  // transmitted bytes go nowhere
    case 1:
      if (dlab) p.dlm = value;
      else p.ier = value & 0x0F;
      break;
    case 3: p.lcr = value; break;
    case 4: p.mcr = value; break;
    case 7: p.scr = value; break;
    default: break;
  }
}

}  // namespace

void SetSerialPortDefaults(SerialMousePortState& port) {
  port = SerialMousePortState{};
  port.iir = 0x01;
  port.lsr = 0x60;
}

SerialMouseRuntimeConfig ResolveSerialMouseRuntimeConfig() {
  SerialMouseRuntimeConfig c;
  c.serial_ports_enabled = !utils::environment_variable_flag_enabled("PELLORN_DISABLE_SERIAL_PORTS");
  c.serial_mouse_enabled =
      c.serial_ports_enabled && !utils::environment_variable_flag_enabled("PELLORN_DISABLE_SERIAL_MOUSE");
  if (const char* v = utils::nonempty_environment_variable("PELLORN_SERIAL_MOUSE_PORT")) {
    if (v[0] == '1') c.mouse_port = 1;
    if (v[0] == '2') c.mouse_port = 2;
  }
  c.mouse_irq = c.mouse_port == 2 ? 3 : 4;
  return c;
}

void InitializeSerialMousePorts(const SerialMouseRuntimeConfig& config, devices::PIC8259& master,
                                SerialMousePortState& com1, SerialMousePortState& com2) {
  SetSerialPortDefaults(com1);
  SetSerialPortDefaults(com2);
  com1.base = 0x3F8;
  com1.irq = 4;
  com2.base = 0x2F8;
  com2.irq = 3;
  com1.pic = com2.pic = &master;
  com1.present = com2.present = config.serial_ports_enabled;
  com1.mouse_attached = config.serial_mouse_enabled && config.mouse_port != 2;
  com2.mouse_attached = config.serial_mouse_enabled && config.mouse_port != 1;
}

void RegisterSerialMousePorts(core::Bus& bus, SerialMousePortState& com1, SerialMousePortState& com2) {
  for (uint16_t i = 0; i < 8; ++i) {
    bus.RegisterPIORead(static_cast<uint16_t>(0x3F8 + i), SerialPortRead, &com1);
    bus.RegisterPIOWrite(static_cast<uint16_t>(0x3F8 + i), SerialPortWrite, &com1);
  }
  for (uint16_t i = 0; i < 8; ++i) {
    bus.RegisterPIORead(static_cast<uint16_t>(0x2F8 + i), SerialPortRead, &com2);
    bus.RegisterPIOWrite(static_cast<uint16_t>(0x2F8 + i), SerialPortWrite, &com2);
  }
}

void ConfigureSerialPortBiosDataArea(core::PhysicalMemory& memory, const SerialMousePortState& com1,
                                     const SerialMousePortState& com2) {
  RawWrite16(memory, 0x0400, com1.present ? com1.base : 0);
  RawWrite16(memory, 0x0402, com2.present ? com2.base : 0);
  for (uint32_t a = 0x0404; a < 0x0408; ++a) RawWrite8(memory, a, 0);
  const uint16_t ports = static_cast<uint16_t>(com1.present) + static_cast<uint16_t>(com2.present);
  uint16_t equipment = static_cast<uint16_t>(RawRead8(memory, 0x0410) | RawRead8(memory, 0x0411) << 8);
  equipment = static_cast<uint16_t>((equipment & ~0x0E00) | (ports << 9));
  utils::try_get_environment_variable_u16("PELLORN_BDA_EQUIPMENT", &equipment);
  RawWrite16(memory, 0x0410, equipment);
}

}  // namespace pellorn::machine

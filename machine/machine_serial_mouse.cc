// The serial ports' registers, the receive FIFO and its interrupt, the modem lines, the mouse's
// identification and packets, the settings from the environment and the BIOS data-area words.
#include "machine/machine_serial_mouse.h"

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirReceived = 0x04;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kMcrLoopback = 0x10;
constexpr uint8_t kMouseId = 0x4D;  // 'M'

SerialMousePortState& Port(void* ctx) { return *static_cast<SerialMousePortState*>(ctx); }

void RaiseIrq(SerialMousePortState& p) {
  if (p.irq > 7 || p.pic == nullptr) return;
  p.pic->irr |= static_cast<uint8_t>(1u << p.irq);
  p.pic->Dispatch();
}

// Received data requests the port's interrupt while it is enabled and bytes wait.
void InterruptUpdate(SerialMousePortState& p) {
  if ((p.ier & 0x01) != 0 && p.rx_count != 0) {
    p.iir = kIirReceived;
    RaiseIrq(p);
  } else {
    p.iir = kIirNone;
  }
}

bool Push(SerialMousePortState& p, uint8_t byte) {
  if (p.rx_count >= SerialMousePortState::kFifoSize) return false;
  p.rx[p.rx_tail] = byte;
  p.rx_tail = static_cast<uint8_t>((p.rx_tail + 1) % SerialMousePortState::kFifoSize);
  ++p.rx_count;
  p.lsr |= kLsrDataReady;
  return true;
}

uint8_t PopReceived(SerialMousePortState& p) {
  if (p.rx_count == 0) return 0x00;
  const uint8_t b = p.rx[p.rx_head];
  p.rx_head = static_cast<uint8_t>((p.rx_head + 1) % SerialMousePortState::kFifoSize);
  --p.rx_count;
  if (p.rx_count == 0) {
    p.lsr &= static_cast<uint8_t>(~kLsrDataReady);
    p.iir = kIirNone;
  } else {
    InterruptUpdate(p);  // the next byte requests the interrupt again
  }
  return b;
}

// One 8-bit piece of a motion remainder, within -128..127; the remainder keeps the rest.
int8_t TakePiece(int32_t& remainder) {
  const int32_t piece = remainder < -128 ? -128 : (remainder > 127 ? 127 : remainder);
  remainder -= piece;
  return static_cast<int8_t>(piece);
}

uint8_t SerialPortRead(uint16_t port, void* ctx) {
  SerialMousePortState& p = Port(ctx);
  const uint16_t offset = static_cast<uint16_t>(port - p.base);
  if (!p.present || offset >= 8) return 0xFF;
  const bool dlab = (p.lcr & 0x80) != 0;
  switch (offset) {
    case 0: return dlab ? p.dll : PopReceived(p);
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
  SerialMousePortState& p = Port(ctx);
  const uint16_t offset = static_cast<uint16_t>(port - p.base);
  if (!p.present || offset >= 8) return;
  const bool dlab = (p.lcr & 0x80) != 0;
  switch (offset) {
    case 0:
      if (dlab) {
        p.dll = value;
        break;
      }
      // Transmitted bytes go nowhere (the transmitter stays empty); loopback receives them.
      if ((p.mcr & kMcrLoopback) != 0) Push(p, value);
      InterruptUpdate(p);
      break;
    case 1:
      if (dlab) {
        p.dlm = value;
        break;
      }
      p.ier = value & 0x0F;
      InterruptUpdate(p);
      break;
    case 3: p.lcr = value; break;
    case 4: {
      const uint8_t old = p.mcr;
      p.mcr = value;
      SerialPortRefreshMsr(p);
      // The mouse is powered from DTR and RTS: when both come up (loopback off) it answers 'M'.
      if (p.mouse_attached && (value & 0x13) == 0x03 && (old & 0x03) != 0x03) Push(p, kMouseId);
      InterruptUpdate(p);
      break;
    }
    case 7: p.scr = value; break;
    default: break;  // 2 (no FIFO control), 5 and 6 (status) are read-only
  }
}

}  // namespace

void SetSerialPortDefaults(SerialMousePortState& port) {
  port = SerialMousePortState{};
  port.iir = kIirNone;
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
  SerialPortRefreshMsr(com1);  // a port with the mouse starts with CTS and DSR up (33h)
  SerialPortRefreshMsr(com2);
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
  const uint16_t base1 = com1.present ? com1.base : 0;
  const uint16_t base2 = com2.present ? com2.base : 0;
  RawWrite16(memory, 0x0400, base1);
  RawWrite16(memory, 0x0402, base2);
  for (uint32_t a = 0x0404; a < 0x0408; ++a) RawWrite8(memory, a, 0);
  const uint16_t ports = static_cast<uint16_t>((base1 != 0) + (base2 != 0));
  uint16_t equipment = ReadPhysWord(memory, 0x0410);
  equipment = static_cast<uint16_t>((equipment & 0xF1FF) | (ports << 9));
  utils::try_get_environment_variable_u16("PELLORN_BDA_EQUIPMENT", &equipment);
  RawWrite16(memory, 0x0410, equipment);
}

void SerialPortRefreshMsr(SerialMousePortState& p) {
  uint8_t lines = 0;
  if (!p.present) {
    lines = 0;
  } else if ((p.mcr & kMcrLoopback) != 0) {
    // Loopback wires DTR to DSR, RTS to CTS, OUT1 to RI and OUT2 to DCD.
    lines = static_cast<uint8_t>(((p.mcr & 0x01) ? 0x20 : 0) | ((p.mcr & 0x02) ? 0x10 : 0) |
                                 ((p.mcr & 0x04) ? 0x40 : 0) | ((p.mcr & 0x08) ? 0x80 : 0));
  } else if (p.mouse_attached) {
    lines = 0x30;  // the mouse holds CTS and DSR
  }
  const uint8_t changed = static_cast<uint8_t>(((p.msr & 0xF0) ^ lines) >> 4);
  p.msr = static_cast<uint8_t>(lines | changed);
}

void SerialMouseQueuePacket(SerialMousePortState& p, int32_t dx, int32_t dy, uint8_t buttons) {
  if (!SerialMousePortReady(p)) return;
  int32_t rx = dx, ry = dy;
  do {
    if (SerialMousePortState::kFifoSize - p.rx_count < 3) return;  // the rest of the motion is lost
    const uint8_t x = static_cast<uint8_t>(TakePiece(rx));
    const uint8_t y = static_cast<uint8_t>(TakePiece(ry));
    const uint8_t bytes[3] = {
        static_cast<uint8_t>(0x40 | ((buttons & 1) ? 0x20 : 0) | ((buttons & 2) ? 0x10 : 0) | ((y >> 6) << 2) |
                             (x >> 6)),
        static_cast<uint8_t>(x & 0x3F),
        static_cast<uint8_t>(y & 0x3F),
    };
    for (uint8_t b : bytes) {
      Push(p, b);
      InterruptUpdate(p);
    }
  } while (rx != 0 || ry != 0);
}

}  // namespace pellorn::machine

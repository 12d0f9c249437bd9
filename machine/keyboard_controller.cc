// The 8042 keyboard controller, its keyboard and the PS/2 auxiliary device.
#include "machine/keyboard_controller.h"

namespace pellorn::machine {

namespace {

constexpr uint8_t kStatusInputFull = 0x02;
constexpr uint8_t kStatusSystemFlag = 0x04;
constexpr uint8_t kStatusCommand = 0x08;
constexpr uint8_t kStatusKeyboardDisabled = 0x10;
constexpr uint8_t kCommandKeyboardIrq = 0x01;
constexpr uint8_t kCommandAuxIrq = 0x02;
constexpr uint8_t kCommandAuxDisabled = 0x20;
constexpr uint8_t kOutputPortA20 = 0x02;

constexpr uint8_t kAck = 0xFA;

KbcState& State(void* ctx) { return *static_cast<KbcState*>(ctx); }

bool KeyboardIrqEnabled(const KbcState& kbc) {
  return (kbc.command_byte & kCommandKeyboardIrq) != 0 && (kbc.status & kStatusKeyboardDisabled) == 0;
}
bool AuxIrqEnabled(const KbcState& kbc) { return (kbc.command_byte & kCommandAuxIrq) != 0 && !kbc.aux_disabled; }

// Appends without any interrupt rule; the caller knows the queue has room.
void Append(KbcState& kbc, uint8_t byte, KbcState::Source source) {
  kbc.output[kbc.output_tail] = {byte, source};
  kbc.output_tail = static_cast<uint8_t>((kbc.output_tail + 1) % KbcState::kQueueSize);
  ++kbc.output_count;
  if (source == KbcState::Aux) kbc.aux_last_byte = byte;
}

// Requests the interrupt of the byte at the head again, so that a byte still waiting after a
// read gets its own interrupt: one IRQ per byte.
void SignalHead(KbcState& kbc) {
  if (kbc.output_count == 0) return;
  switch (kbc.output[kbc.output_head].source) {
    case KbcState::Keyboard: KbcRaiseKeyboardIrq(kbc); break;
    case KbcState::Aux: KbcRaiseAuxIrq(kbc); break;
    case KbcState::Controller: break;
  }
}

void MoveDeferred(KbcState& kbc) {
  while (kbc.deferred_count != 0 && kbc.output_count < KbcState::kQueueSize) {
    const bool was_empty = kbc.output_count == 0;
    Append(kbc, kbc.deferred[kbc.deferred_head].byte, KbcState::Keyboard);
    if (was_empty) KbcRaiseKeyboardIrq(kbc);
    kbc.deferred_head = static_cast<uint8_t>((kbc.deferred_head + 1) % KbcState::kQueueSize);
    --kbc.deferred_count;
  }
}

void StopRepeat(KbcState& kbc) {
  kbc.repeat_scancode = 0;
  kbc.repeat_active = false;
  kbc.next_repeat_tick = 0;
}

// Keyboard F6h (and the first half of FFh): defaults without a reply of their own.
void KeyboardDefaults(KbcState& kbc) {
  kbc.scanning = true;
  kbc.typematic = 0x20;
  kbc.scan_set = 2;
  StopRepeat(kbc);
  kbc.deferred_head = kbc.deferred_tail = kbc.deferred_count = 0;
}

void KeyboardReply(KbcState& kbc, uint8_t byte) { KbcQueueByte(kbc, byte, KbcState::Keyboard); }
void AuxReply(KbcState& kbc, uint8_t byte) { KbcQueueByte(kbc, byte, KbcState::Aux); }

void AuxDefaults(KbcState& kbc) {
  kbc.aux_reporting = false;
  kbc.aux_scaling = 0;
  kbc.aux_sample_rate = 100;
  kbc.aux_resolution = 2;
}

// A byte for the keyboard itself (no argument pending).
void KeyboardCommand(KbcState& kbc, uint8_t value) {
  switch (value) {
    case 0xED: KeyboardReply(kbc, kAck); kbc.expect_leds = true; break;
    case 0xEE: KeyboardReply(kbc, 0xEE); break;  // echo
    case 0xF0: KeyboardReply(kbc, kAck); kbc.expect_scan_set = true; break;
    case 0xF2:  // identify: an MF II keyboard
      KeyboardReply(kbc, kAck);
      KeyboardReply(kbc, 0xAB);
      KeyboardReply(kbc, 0x83);
      break;
    case 0xF3: KeyboardReply(kbc, kAck); kbc.expect_typematic = true; break;
    case 0xF4: kbc.scanning = true; KeyboardReply(kbc, kAck); break;
    case 0xF5: kbc.scanning = false; StopRepeat(kbc); KeyboardReply(kbc, kAck); break;
    case 0xF6: KeyboardDefaults(kbc); KeyboardReply(kbc, kAck); break;
    case 0xFF:  // reset: defaults, then the self-test result
      KeyboardDefaults(kbc);
      KeyboardReply(kbc, kAck);
      KeyboardReply(kbc, 0xAA);
      break;
    default: break;  // the others are ignored without a reply
  }
}

}  // namespace

void ResetKeyboardController(KbcState& kbc, devices::PIC8259* pic_master, devices::PIC8259* pic_slave,
                             core::Bus* bus, core::CPU286* cpu) {
  kbc = KbcState{};
  kbc.status = kStatusSystemFlag;  // POST has passed: a reset is a warm one
  kbc.command_byte = 0x45;         // keyboard IRQ on, aux IRQ off, system flag, translation
  kbc.output_port = 0x01;          // reset line inactive, A20 off (Reset switches it off)
  kbc.pic_master = pic_master;
  kbc.pic_slave = pic_slave;
  kbc.bus = bus;
  kbc.cpu = cpu;
}

void RegisterKeyboardControllerPorts(core::Bus& bus, KbcState& kbc) {
  bus.RegisterPIORead(0x60, KbcReadData, &kbc);
  bus.RegisterPIOWrite(0x60, KbcWriteData, &kbc);
  bus.RegisterPIORead(0x64, KbcReadStatus, &kbc);
  bus.RegisterPIOWrite(0x64, KbcWriteCommand, &kbc);
}

void KbcRaiseKeyboardIrq(KbcState& kbc) {
  if (!KeyboardIrqEnabled(kbc) || kbc.pic_master == nullptr) return;
  kbc.pic_master->irr |= 0x02;
  kbc.pic_master->Dispatch();
}

void KbcRaiseAuxIrq(KbcState& kbc) {
  if (!AuxIrqEnabled(kbc) || kbc.aux_irq_line > 7 || kbc.pic_slave == nullptr) return;
  kbc.pic_slave->irr |= static_cast<uint8_t>(1u << kbc.aux_irq_line);
  kbc.pic_slave->Dispatch();
}

void KbcQueueByte(KbcState& kbc, uint8_t byte, KbcState::Source source) {
  if (kbc.output_count >= KbcState::kQueueSize) return;  // lost, as on the real controller
  const bool was_empty = kbc.output_count == 0;
  Append(kbc, byte, source);
  if (was_empty) SignalHead(kbc);
}

bool KbcQueueKeyboardOrDefer(KbcState& kbc, uint8_t byte) {
  if ((kbc.status & kStatusKeyboardDisabled) == 0 && kbc.output_count < KbcState::kQueueSize) {
    KbcQueueByte(kbc, byte, KbcState::Keyboard);
    return true;
  }
  if (kbc.deferred_count >= KbcState::kQueueSize) return false;
  kbc.deferred[kbc.deferred_tail] = {byte, KbcState::Keyboard};
  kbc.deferred_tail = static_cast<uint8_t>((kbc.deferred_tail + 1) % KbcState::kQueueSize);
  ++kbc.deferred_count;
  return true;
}

void KbcClearQueues(KbcState& kbc) {
  kbc.output_head = kbc.output_tail = kbc.output_count = 0;
  kbc.deferred_head = kbc.deferred_tail = kbc.deferred_count = 0;
}

uint8_t KbcReadData(uint16_t, void* ctx) {
  KbcState& kbc = State(ctx);
  if (kbc.output_count == 0) return 0xFF;
  const uint8_t byte = kbc.output[kbc.output_head].byte;
  kbc.output_head = static_cast<uint8_t>((kbc.output_head + 1) % KbcState::kQueueSize);
  --kbc.output_count;
  if ((kbc.status & kStatusKeyboardDisabled) == 0 && kbc.deferred_count != 0) MoveDeferred(kbc);
  SignalHead(kbc);
  return byte;
}

uint8_t KbcReadStatus(uint16_t, void* ctx) {
  KbcState& kbc = State(ctx);
  uint8_t value = kbc.status & (kStatusSystemFlag | kStatusKeyboardDisabled);
  if (kbc.output_count != 0) {
    value |= 0x01;
    if (kbc.output[kbc.output_head].source == KbcState::Aux) value |= 0x20;
  }
  // The guest sees its byte taken at once: the next read shows the input buffer empty.
  kbc.status &= static_cast<uint8_t>(~kStatusInputFull);
  return value;
}

void KbcWriteCommand(uint16_t, uint8_t value, void* ctx) {
  KbcState& kbc = State(ctx);
  kbc.status |= kStatusInputFull | kStatusCommand;
  switch (value) {
    case 0x20: KbcQueueByte(kbc, kbc.command_byte, KbcState::Controller); break;
    case 0x60: kbc.expect_command_byte = true; break;
    case 0xA7:
      kbc.command_byte |= kCommandAuxDisabled;
      kbc.aux_disabled = true;
      break;
    case 0xA8:
      kbc.command_byte &= static_cast<uint8_t>(~kCommandAuxDisabled);
      kbc.aux_disabled = false;
      break;
    case 0xA9: KbcQueueByte(kbc, 0x00, KbcState::Controller); break;  // aux interface test: fine
    case 0xAA: KbcQueueByte(kbc, 0x55, KbcState::Controller); break;  // self-test passed
    case 0xAB: KbcQueueByte(kbc, 0x00, KbcState::Controller); break;  // keyboard interface test
    case 0xAD: kbc.status |= kStatusKeyboardDisabled; break;
    case 0xAE:
      kbc.status &= static_cast<uint8_t>(~kStatusKeyboardDisabled);
      MoveDeferred(kbc);
      SignalHead(kbc);
      break;
    case 0xD0:
      // The output port shows the gate as the bus has it now (port 92h may have moved it).
      if (kbc.bus != nullptr) {
        kbc.output_port = static_cast<uint8_t>((kbc.output_port & ~kOutputPortA20) |
                                               (kbc.bus->a20_enabled_ ? kOutputPortA20 : 0));
      }
      KbcQueueByte(kbc, kbc.output_port, KbcState::Controller);
      break;
    case 0xD1: kbc.expect_output_port = true; break;
    case 0xD4: kbc.expect_aux_byte = true; break;
    case 0xFE:
      // Pulse of output-port bit 0, the processor's reset line: the AT's way back to real
      // mode. Memory, the controller and the other devices keep their state; the ROM then
      // finds the reason in the CMOS shutdown byte.
      if (kbc.cpu != nullptr) PulseCpuResetLine(*kbc.cpu);
      break;
    default: break;  // ACh, C0h, D2h, D3h, the other pulses and the rest are not served
  }
}

void KbcWriteData(uint16_t, uint8_t value, void* ctx) {
  KbcState& kbc = State(ctx);
  kbc.status = static_cast<uint8_t>((kbc.status & ~kStatusCommand) | kStatusInputFull);
  if (kbc.expect_output_port) {
    kbc.expect_output_port = false;
    kbc.output_port = value;
    if (kbc.bus != nullptr) kbc.bus->SetA20((value & kOutputPortA20) != 0);
  } else if (kbc.expect_command_byte) {
    kbc.expect_command_byte = false;
    kbc.command_byte = value;
    kbc.aux_disabled = (value & kCommandAuxDisabled) != 0;
    SignalHead(kbc);  // a byte already waiting is requested under the new enable bits
  } else if (kbc.expect_aux_byte) {
    kbc.expect_aux_byte = false;
    KbcHandleAuxWrite(kbc, value);
  } else if (kbc.expect_leds) {
    kbc.expect_leds = false;
    KeyboardReply(kbc, kAck);
  } else if (kbc.expect_typematic) {
    kbc.expect_typematic = false;
    kbc.typematic = value;
    KeyboardReply(kbc, kAck);
  } else if (kbc.expect_scan_set) {
    kbc.expect_scan_set = false;
    KeyboardReply(kbc, kAck);
    if (value == 0) {
      KeyboardReply(kbc, kbc.scan_set);
    } else if (value <= 3) {
      kbc.scan_set = value;
    }
  } else {
    KeyboardCommand(kbc, value);
  }
}

void KbcHandleAuxWrite(KbcState& kbc, uint8_t byte) {
  if (kbc.aux_expect_rate) {
    kbc.aux_sample_rate = byte;
    kbc.aux_expect_rate = false;
    AuxReply(kbc, kAck);
    return;
  }
  if (kbc.aux_expect_resolution) {
    kbc.aux_resolution = byte;
    kbc.aux_expect_resolution = false;
    AuxReply(kbc, kAck);
    return;
  }
  switch (byte) {
    case 0xE6: kbc.aux_scaling = 0; AuxReply(kbc, kAck); break;
    case 0xE7: kbc.aux_scaling = 1; AuxReply(kbc, kAck); break;
    case 0xE8: kbc.aux_expect_resolution = true; AuxReply(kbc, kAck); break;
    case 0xE9: {  // status request: buttons, reporting, scaling; resolution; rate
      uint8_t flags = kbc.aux_buttons & 0x07;
      if (kbc.aux_reporting) flags |= 0x20;
      if (kbc.aux_scaling != 0) flags |= 0x10;
      AuxReply(kbc, kAck);
      AuxReply(kbc, flags);
      AuxReply(kbc, kbc.aux_resolution);
      AuxReply(kbc, kbc.aux_sample_rate);
      break;
    }
    case 0xEB:  // read data: one packet without motion
      AuxReply(kbc, kAck);
      AuxReply(kbc, static_cast<uint8_t>((kbc.aux_buttons & 0x07) | 0x08));
      AuxReply(kbc, 0x00);
      AuxReply(kbc, 0x00);
      break;
    case 0xF2: AuxReply(kbc, kAck); AuxReply(kbc, 0x00); break;  // identify: standard mouse
    case 0xF3: kbc.aux_expect_rate = true; AuxReply(kbc, kAck); break;
    case 0xF4: kbc.aux_reporting = true; AuxReply(kbc, kAck); break;
    case 0xF5: kbc.aux_reporting = false; AuxReply(kbc, kAck); break;
    case 0xF6: AuxDefaults(kbc); AuxReply(kbc, kAck); break;
    case 0xFE: AuxReply(kbc, kbc.aux_last_byte); break;  // resend
    case 0xFF:
      AuxDefaults(kbc);
      kbc.aux_expect_rate = kbc.aux_expect_resolution = false;
      AuxReply(kbc, kAck);
      AuxReply(kbc, 0xAA);
      AuxReply(kbc, 0x00);
      break;
    default: AuxReply(kbc, kAck); break;  // the other commands are acknowledged and ignored
  }
}

int KbcQueueAuxMotion(KbcState& kbc, int32_t dx, int32_t dy) {
  if (kbc.aux_disabled || !kbc.aux_reporting) return 0;
  int32_t rx = dx, ry = -dy;
  int packets = 0;
  do {
    // A cut packet would shift every later byte of the stream: send it whole or not at all.
    if (KbcState::kQueueSize - kbc.output_count < 3) break;
    const int32_t px = rx < -255 ? -255 : (rx > 255 ? 255 : rx);
    const int32_t py = ry < -255 ? -255 : (ry > 255 ? 255 : ry);
    const uint8_t first =
        static_cast<uint8_t>((kbc.aux_buttons & 0x07) | 0x08 | (px < 0 ? 0x10 : 0) | (py < 0 ? 0x20 : 0));
    AuxReply(kbc, first);
    AuxReply(kbc, static_cast<uint8_t>(px));
    AuxReply(kbc, static_cast<uint8_t>(py));
    rx -= px;
    ry -= py;
    ++packets;
  } while (rx != 0 || ry != 0);
  return packets;
}

uint64_t KbcTypematicDelaySteps(uint8_t typematic, uint64_t cpu_hz) {
  const uint64_t ms = (((typematic >> 5) & 3u) + 1) * 250;
  const uint64_t steps = (ms * cpu_hz + 999) / 1000;
  return steps == 0 ? 1 : steps;
}

uint64_t KbcTypematicPeriodSteps(uint8_t typematic, uint64_t cpu_hz) {
  const uint64_t p = static_cast<uint64_t>((typematic & 7u) + 8) << ((typematic >> 3) & 3u);
  const uint64_t steps = (p * cpu_hz + 239) / 240;
  return steps == 0 ? 1 : steps;
}

}  // namespace pellorn::machine

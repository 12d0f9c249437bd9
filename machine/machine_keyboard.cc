// Keyboard input from the host: keys into the BIOS keyboard buffer and shift flags, make and
// break codes into the 8042's queues, the start and stop of the typematic repeat.
#include "machine/keyboard_controller.h"
#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

// BIOS data area of the keyboard (raw memory).
constexpr uint32_t kBdaKeyboardFlags = 0x0417;  // bit 0 right Shift, 1 left Shift, 2 Ctrl, 3 Alt,
                                                // 6 Caps Lock, 7 Insert
constexpr uint32_t kBdaBufferHead = 0x041A;     // offsets from 0400h
constexpr uint32_t kBdaBufferTail = 0x041C;
constexpr uint16_t kBufferStart = 0x1E;  // the buffer spans 041Eh-043Dh: 16 words, 15 keys
constexpr uint16_t kBufferEnd = 0x3E;

constexpr uint8_t kCapsLockFlag = 0x40;
constexpr uint8_t kInsertFlag = 0x80;

// The 0417h bit of a modifier's make code; 0 for every other code.
uint8_t ModifierFlag(uint8_t scan) {
  switch (scan) {
    case 0x36: return 0x01;  // right Shift
    case 0x2A: return 0x02;  // left Shift
    case 0x1D: return 0x04;  // Ctrl
    case 0x38: return 0x08;  // Alt
    default: return 0;
  }
}

// Shift, lock and break codes do not repeat.
bool RepeatsWhenHeld(uint8_t scan) {
  switch (scan) {
    case 0x1D: case 0x2A: case 0x36: case 0x38:  // modifiers
    case 0x3A: case 0x45: case 0x46:             // Caps Lock, Num Lock, Scroll Lock
    case 0x54:                                   // SysRq
      return false;
    default:
      return scan < 0x80;
  }
}

uint16_t BufferOffset(core::PhysicalMemory& memory, uint32_t address) {
  const uint16_t v = static_cast<uint16_t>(RawRead8(memory, address) | RawRead8(memory, address + 1) << 8);
  // A pointer the guest broke (odd, or outside the buffer) counts as the buffer start.
  return (v & 1) != 0 || v < kBufferStart || v >= kBufferEnd ? kBufferStart : v;
}

void ApplyKeyboardModifierBreakFlags(core::PhysicalMemory& memory, uint8_t scan) {
  const uint8_t flag = ModifierFlag(scan);
  if (flag != 0) RawWrite8(memory, kBdaKeyboardFlags, RawRead8(memory, kBdaKeyboardFlags) & ~flag);
}

// The BIOS-buffer half of a key: lock toggles, modifier flags, then the key word. True when the
// key was taken (modifiers always are; a full buffer refuses).
bool PutKeyInBiosBuffer(core::PhysicalMemory& memory, uint8_t ascii, uint8_t scan) {
  uint8_t flags = RawRead8(memory, kBdaKeyboardFlags);
  if (scan == 0x3A) flags ^= kCapsLockFlag;
  if (scan == 0x52 && ascii == 0) flags ^= kInsertFlag;  // keypad 0 with ASCII 30h is a digit
  RawWrite8(memory, kBdaKeyboardFlags, flags);
  if (ModifierFlag(scan) != 0) {
    RawWrite8(memory, kBdaKeyboardFlags, flags | ModifierFlag(scan));
    return true;
  }
  if (memory.size_ <= kBdaBufferHead) return true;  // no data area to fill
  const uint16_t head = BufferOffset(memory, kBdaBufferHead);
  const uint16_t tail = BufferOffset(memory, kBdaBufferTail);
  const uint16_t next = tail + 2 >= kBufferEnd ? kBufferStart : static_cast<uint16_t>(tail + 2);
  if (next == head) return false;  // full: one slot always stays free
  RawWrite8(memory, 0x400u + tail, ascii);
  RawWrite8(memory, 0x401u + tail, scan);
  RawWrite16(memory, kBdaBufferTail, next);
  return true;
}

void StartRepeat(Machine::Impl& m, uint64_t tick, uint8_t scan) {
  if (!RepeatsWhenHeld(scan)) return;
  KbcState& k = m.kbc;
  k.repeat_scancode = scan;
  k.repeat_active = true;
  k.next_repeat_tick = tick + KbcTypematicDelaySteps(k.typematic, m.clock.cpu_hz);
  RequestRunLoopService(m);
}

void StopRepeat(KbcState& k, uint8_t scan) {
  if (!k.repeat_active || k.repeat_scancode != scan) return;  // another key keeps repeating
  k.next_repeat_tick = 0;
  k.repeat_scancode = 0;
  k.repeat_active = false;
}

// A code for the controller, unless scanning is off (then it is accepted and dropped). False
// only when it had to wait and the deferred queue is full.
bool SendToController(KbcState& k, uint8_t code) { return !k.scanning || KbcQueueKeyboardOrDefer(k, code); }

// The controller half of a make: queue, arm the repeat, optionally set the shift flag, deliver.
bool ControllerMake(Machine::Impl& m, uint64_t tick, uint8_t scan, bool set_flags) {
  if (!SendToController(m.kbc, scan)) return false;
  StartRepeat(m, tick, scan);
  if (set_flags) ApplyKeyboardModifierMakeFlags(m.memory, scan);
  TryDeliverPendingPicInterrupts(m);
  return true;
}

bool ControllerBreak(Machine::Impl& m, uint8_t scan, bool deliver) {
  if (scan == 0) return false;
  StopRepeat(m.kbc, scan);
  if (!SendToController(m.kbc, static_cast<uint8_t>(scan | 0x80))) return false;
  ApplyKeyboardModifierBreakFlags(m.memory, scan);
  if (deliver) TryDeliverPendingPicInterrupts(m);
  return true;
}

}  // namespace

void ApplyKeyboardModifierMakeFlags(core::PhysicalMemory& memory, uint8_t scan) {
  const uint8_t flag = ModifierFlag(scan);
  if (flag != 0) RawWrite8(memory, kBdaKeyboardFlags, RawRead8(memory, kBdaKeyboardFlags) | flag);
}

bool Machine::InjectKeyboardKey(uint8_t ascii, uint8_t scan) {
  if (impl_ == nullptr) return false;
  const bool taken = PutKeyInBiosBuffer(impl_->memory, ascii, scan);
  if (scan == 0) return taken;
  // The shift flags are already set by the buffer half; a controller that cannot take the
  // code leaves the answer to the buffer.
  return ControllerMake(*impl_, tick_, scan, false) || taken;
}

bool Machine::InjectKeyboardBiosKey(uint8_t ascii, uint8_t scan) {
  if (impl_ == nullptr) return false;
  return PutKeyInBiosBuffer(impl_->memory, ascii, scan);
}

bool Machine::InjectHostKeyboardKey(uint8_t /*ascii*/, uint8_t scan) {
  if (impl_ == nullptr || scan == 0) return false;
  return ControllerMake(*impl_, tick_, scan, false);
}

bool Machine::InjectKeyboardScancodeMake(uint8_t scan) {
  if (impl_ == nullptr || scan == 0) return false;
  return ControllerMake(*impl_, tick_, scan, true);
}

bool Machine::InjectHostKeyboardScancodeMake(uint8_t scan) { return InjectKeyboardScancodeMake(scan); }

bool Machine::InjectKeyboardBreak(uint8_t scan) {
  if (impl_ == nullptr || scan == 0) return false;
  // The flag is cleared before the code is queued, so it clears even when the queue refuses;
  // no delivery attempt: the request waits for the next step.
  StopRepeat(impl_->kbc, scan);
  ApplyKeyboardModifierBreakFlags(impl_->memory, scan);
  return SendToController(impl_->kbc, static_cast<uint8_t>(scan | 0x80));
}

bool Machine::InjectHostKeyboardBreak(uint8_t scan) {
  if (impl_ == nullptr) return false;
  return ControllerBreak(*impl_, scan, true);
}

bool Machine::InjectKeyboardScancodeBreak(uint8_t scan) {
  if (impl_ == nullptr) return false;
  return ControllerBreak(*impl_, scan, true);
}

bool Machine::InjectHostKeyboardScancodeBreak(uint8_t scan) { return InjectKeyboardScancodeBreak(scan); }

}  // namespace pellorn::machine

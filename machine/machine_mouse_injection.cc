// The host's mouse input and the roads it takes to the guest: the INT 33h driver's state, the
// serial mouse's packets on COM1 and COM2, and the PS/2 auxiliary device's packets with IRQ 12.
#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

int32_t Limit(int64_t v, int64_t lo, int64_t hi) { return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v)); }

int16_t SaturatingAdd16(int16_t a, int32_t b) { return static_cast<int16_t>(Limit(int64_t{a} + b, -32768, 32767)); }

// The driver's pointer moves to tx, ty inside its window; the motion counters follow the
// pointer (they stop at a window edge), and any change is a motion event.
void MovePointer(MouseState& mouse, int64_t tx, int64_t ty) {
  const auto clamp = [](int64_t v, uint16_t lo, uint16_t hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<uint16_t>(v);
  };
  const uint16_t old_x = mouse.x, old_y = mouse.y;
  mouse.x = clamp(tx, mouse.min_x, mouse.max_x);
  mouse.y = clamp(ty, mouse.min_y, mouse.max_y);
  mouse.mickey_x = SaturatingAdd16(mouse.mickey_x, int32_t{mouse.x} - old_x);
  mouse.mickey_y = SaturatingAdd16(mouse.mickey_y, int32_t{mouse.y} - old_y);
  if (mouse.x != old_x || mouse.y != old_y) mouse.pending_events |= kMouseMotionBit;
}

void SerialPackets(Machine::Impl& m, int32_t dx, int32_t dy) {
  SerialMouseQueuePacket(m.com1, dx, dy, m.mouse.buttons);
  SerialMouseQueuePacket(m.com2, dx, dy, m.mouse.buttons);
}

// A PS/2 report of the current buttons and the given motion, and the delivery attempt of its
// IRQ 12. Nothing while the port is disabled or reporting is off.
void AuxReport(Machine::Impl& m, int32_t dx, int32_t dy) {
  if (KbcQueueAuxMotion(m.kbc, dx, dy) == 0) return;
  TryDeliverPendingPicInterrupts(m);
}

// Whatever changed, the run loop looks again at the handler call and the interrupt controllers
// (this matters only for a call made while RunTicks runs, from a trace callback).
void NoteChange(Machine::Impl& m) {
  RequestRunLoopService(m);
  RequestPicCheck(m);
}

}  // namespace

namespace detail {

void InjectMouseDeltaImpl(void* impl, int16_t dx, int16_t dy) {
  Machine::Impl& m = *static_cast<Machine::Impl*>(impl);
  MouseState& mouse = m.mouse;
  if (!mouse.host_position_known) {
    mouse.host_position_known = true;
    mouse.host_x = mouse.x;
    mouse.host_y = mouse.y;
  }
  mouse.host_x = Limit(int64_t{mouse.host_x} + dx, -0x40000000, 0x40000000);
  mouse.host_y = Limit(int64_t{mouse.host_y} + dy, -0x40000000, 0x40000000);
  MovePointer(mouse, int64_t{mouse.x} + dx, int64_t{mouse.y} + dy);
  if (dx != 0 || dy != 0) SerialPackets(m, dx, dy);
  NoteChange(m);
}

void InjectMouseAbsoluteImpl(void* impl, uint16_t x, uint16_t y) {
  Machine::Impl& m = *static_cast<Machine::Impl*>(impl);
  MouseState& mouse = m.mouse;
  int32_t prev_x = mouse.host_x, prev_y = mouse.host_y;
  if (!mouse.host_position_known) {
    prev_x = mouse.x;
    prev_y = mouse.y;
    mouse.host_position_known = true;
  }
  mouse.host_x = x;
  mouse.host_y = y;
  const int64_t dx = int64_t{x} - prev_x, dy = int64_t{y} - prev_y;
  MovePointer(mouse, x, y);
  if (dx != 0 || dy != 0) SerialPackets(m, Limit(dx, -32768, 32767), Limit(dy, -32768, 32767));
  NoteChange(m);
}

void InjectMouseButtonsImpl(void* impl, uint8_t buttons) {
  Machine::Impl& m = *static_cast<Machine::Impl*>(impl);
  const uint8_t old = m.mouse.buttons & 7;
  RecordMouseButtonTransitions(m.mouse, buttons);
  const uint8_t now = m.mouse.buttons & 7;
  if (now != old) {
    SerialPackets(m, 0, 0);
    // The PS/2 device reports a button change by itself, as a packet without motion.
    m.kbc.aux_buttons = now;
    AuxReport(m, 0, 0);
  }
  NoteChange(m);
}

void InjectHardwareMouseDeltaImpl(void* impl, int16_t dx, int16_t dy) {
  Machine::Impl& m = *static_cast<Machine::Impl*>(impl);
  SerialPackets(m, dx, dy);  // also without motion: a packet that repeats the buttons
  m.kbc.aux_buttons = m.mouse.buttons & 7;
  AuxReport(m, dx, dy);
  NoteChange(m);
}

}  // namespace detail

void Machine::InjectMouseDelta(int16_t dx, int16_t dy) {
  if (impl_ != nullptr) detail::InjectMouseDeltaImpl(impl_, dx, dy);
}
void Machine::InjectMouseAbsolute(uint16_t x, uint16_t y) {
  if (impl_ != nullptr) detail::InjectMouseAbsoluteImpl(impl_, x, y);
}
void Machine::InjectMouseButtons(uint8_t buttons) {
  if (impl_ != nullptr) detail::InjectMouseButtonsImpl(impl_, buttons);
}
void Machine::InjectHardwareMouseDelta(int16_t dx, int16_t dy) {
  if (impl_ != nullptr) detail::InjectHardwareMouseDeltaImpl(impl_, dx, dy);
}

}  // namespace pellorn::machine

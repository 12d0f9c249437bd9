// The host-side mouse driver (INT 33h, version 6.10): pointer, motion counters, button history,
// the 40-byte state buffer and the guest event handler that the run loop calls between
// instructions; and the host's mouse injections that feed it, the serial mouse and the PS/2
// auxiliary device. It draws no cursor: show and hide only keep a counter.
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::machine {

struct BiosIntContext;

// Condition bits of the event handler: 01h motion; for button i (0 left, 1 right, 2 middle) a
// press is 02h << 2i and a release 04h << 2i.
inline constexpr uint16_t kMouseMotionBit = 0x01;

// The run loop tests for a handler call to start or end only while its pre-step flag is set
// (see RunSchedule): code that changes in_callback, pending_events or event_mask while the loop
// runs (inside a step, e.g. INT 33h) calls RequestRunLoopService; host-side changes between
// RunTicks calls need nothing.
struct MouseState {
  struct SavedContext {
    uint16_t cs, ip, ax, bx, cx, dx, sp, bp, si, di, ds, es;
    uint8_t cf, pf, af, zf, sf, if_, of, df;
  };
  struct Event {
    uint16_t bits;    // condition bits still waiting for the handler
    uint8_t buttons;  // the button state right after this event
    uint16_t x, y;    // the position at the event
  };
  static constexpr uint8_t kEventQueueSize = 64;

  int16_t show_counter = 0;  // AX=0001h +1 (not past 7FFFh), AX=0002h -1 (not past 8000h)
  bool visible = false;      // show_counter >= 0
  bool enabled = false;      // AX=001Fh/0020h; only reported
  uint16_t x = 0, y = 0;
  uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // the pointer window, inclusive
  uint8_t buttons = 0;  // bit 0 left, 1 right, 2 middle
  int16_t mickey_x = 0, mickey_y = 0;  // saturating at -32768..32767
  uint16_t press_count[3] = {}, release_count[3] = {};  // saturating at FFFFh
  uint16_t press_x[3] = {}, press_y[3] = {}, release_x[3] = {}, release_y[3] = {};
  uint16_t event_mask = 0;
  uint16_t handler_segment = 0, handler_offset = 0;  // 0000:0000: no handler
  uint16_t handler_ds = 0;     // the registering caller's DS, given to the handler
  uint16_t handler_owner = 0;  // PSP that registered the handler (its DS when none is known)
  bool in_callback = false;
  SavedContext saved_context = {};
  Event events[kEventQueueSize] = {};  // oldest first
  uint8_t event_count = 0;             // 0-64
  uint16_t pending_events = 0;  // bit 0 motion, plus the OR of the queued events' bits
  uint16_t sensitivity_x = 0, sensitivity_y = 0, double_speed_threshold = 0;  // stored only
  uint16_t crt_page = 0;  // stored only
  uint16_t language = 0;  // stored only
  int32_t host_x = 0, host_y = 0;  // last host pointer position seen by the injections
  bool host_position_known = false;
};

// The power-on defaults (pointer at 320,100 in a 640x200 window, cursor hidden, driver on).
void SetMouseDefaults(MouseState& mouse);
// x into min_x..max_x, y into min_y..max_y (unsigned compares; the lower bound is tested first).
void ClampMousePosition(MouseState& mouse);
// Applies the host's new button state (bits 0-2): counts, positions and one queued event per
// changed button, left first. A full queue merges the event into its last entry.
void RecordMouseButtonTransitions(MouseState& mouse, uint8_t buttons);

// A handler call is running and the CPU is back at the saved CS:IP.
bool MouseCallbackReturnReached(const MouseState& mouse, const core::CPU286& cpu);
// in_callback set and saved_context filled from the CPU.
void SaveMouseCallbackCpuContext(MouseState& mouse, const core::CPU286& cpu);
// Registers, DS, ES and the arithmetic, IF and DF flags back from saved_context; CS:IP are
// already there. Ends the call.
void RestoreMouseCallbackCpuContext(MouseState& mouse, core::CPU286& cpu);
// Sets up one far call of the guest's event handler for the oldest queued event its mask takes
// (else for the pending motion). Only between instructions at which the 80286 would take a
// hardware interrupt in real mode: PE clear, IF set, no interrupt shadow. A halted CPU is woken
// as an interrupt would wake it. True when the call was set up.
bool InvokeMouseUserCallback(BiosIntContext& ctx);
// Forgets the handler, its queued events and a running call.
void ClearMouseUserCallbackRegistration(MouseState& mouse);

// The driver's entry in low memory: INT 33h -> 0000:0900 (NOP, IRET), the version bytes at
// 0000:0910 (AX=006Dh) and the identification text at 0000:0918 (AX=004Dh). Raw writes.
void InstallMouseIvtStub(core::PhysicalMemory& memory);
inline constexpr uint16_t kMouseStubOffset = 0x0900;
inline constexpr uint16_t kMouseVersionOffset = 0x0910;
inline constexpr uint16_t kMouseIdTextOffset = 0x0918;
inline constexpr char kMouseIdText[28] = "Pellorn INT 33h driver 6.10";

// The 40-byte state buffer of AX=0016h/0017h. Restore answers false (and changes nothing) for
// a buffer without the signature "M3"; psp is the current PSP (0: none known).
inline constexpr uint16_t kMouseStateBufferSize = 0x28;
void WriteMouseStateBuffer(const MouseState& mouse, uint8_t (&out)[kMouseStateBufferSize]);
bool RestoreMouseStateBuffer(MouseState& mouse, const uint8_t (&in)[kMouseStateBufferSize], uint16_t psp);

// Serves one INT 33h call; false declines it (the interrupt goes through the vector table).
bool Int33Hook(core::CPU286& cpu, BiosIntContext& ctx);

// Empty trace points.
inline void TraceInt33(const char*, ...) {}
inline void TraceMouseHw(const char*, ...) {}

namespace detail {
// The bodies of the Machine's mouse injection members; impl is the Machine::Impl.
void InjectMouseDeltaImpl(void* impl, int16_t dx, int16_t dy);
void InjectMouseAbsoluteImpl(void* impl, uint16_t x, uint16_t y);
void InjectMouseButtonsImpl(void* impl, uint8_t buttons);
void InjectHardwareMouseDeltaImpl(void* impl, int16_t dx, int16_t dy);
}  // namespace detail

}  // namespace pellorn::machine

// The host-side mouse driver (INT 33h): pointer, motion counters, button history and the
// guest event handler that the run loop calls between instructions.
// The machine core gives the state and the entry points the run loop, Reset and INT 19h
// need; the mouse unit fills in the driver.
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::machine {

struct BiosIntContext;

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
    uint16_t bits;
    uint8_t buttons;
    uint16_t x, y;
  };

  int16_t show_counter = 0;
  bool visible = false;
  bool enabled = false;
  uint16_t x = 0, y = 0;
  uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  uint8_t buttons = 0;  // bit 0 left, 1 right, 2 middle
  int16_t mickey_x = 0, mickey_y = 0;
  uint16_t press_count[3] = {}, release_count[3] = {};
  uint16_t press_x[3] = {}, press_y[3] = {}, release_x[3] = {}, release_y[3] = {};
  uint16_t event_mask = 0;
  uint16_t handler_segment = 0, handler_offset = 0;  // 0000:0000: no handler
  uint16_t handler_ds = 0;
  uint16_t handler_owner = 0;
  bool in_callback = false;
  SavedContext saved_context = {};
  Event events[64] = {};
  uint8_t event_count = 0;
  uint16_t pending_events = 0;
  uint16_t sensitivity_x = 0, sensitivity_y = 0, double_speed_threshold = 0;
  uint16_t crt_page = 0;
  uint16_t language = 0;
  int32_t host_x = 0, host_y = 0;
  bool host_position_known = false;
};

// The power-on defaults (pointer at 320,100 in a 640x200 window, cursor hidden, driver on).
void SetMouseDefaults(MouseState& mouse);
// A handler call is running and the CPU is back at the saved CS:IP.
bool MouseCallbackReturnReached(const MouseState& mouse, const core::CPU286& cpu);
void RestoreMouseCallbackCpuContext(MouseState& mouse, core::CPU286& cpu);
// Sets up one call of the guest's event handler; true when it did.
bool InvokeMouseUserCallback(BiosIntContext& ctx);
void ClearMouseUserCallbackRegistration(MouseState& mouse);
// Points INT 33h at a NOP/IRET stub at 0000:0900 and writes the driver's version bytes.
void InstallMouseIvtStub(core::PhysicalMemory& memory);
// Serves one INT 33h call; false declines it.
bool Int33Hook(core::CPU286& cpu, BiosIntContext& ctx);

}  // namespace pellorn::machine

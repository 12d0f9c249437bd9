// The INT 33h driver on the host side: its functions, the state buffer, the button history and
// the guest event handler's far call and return.
#include "machine/machine_mouse.h"

#include <algorithm>

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

constexpr uint8_t kSignature0 = 0x4D;  // 'M'
constexpr uint8_t kSignature1 = 0x33;  // '3'

void ClearSavedContext(MouseState& mouse) {
  mouse.saved_context = {};
  mouse.saved_context.if_ = 1;
}

uint16_t QueuedEventBits(const MouseState& mouse) {
  uint16_t bits = 0;
  for (uint8_t i = 0; i < mouse.event_count; ++i) bits |= mouse.events[i].bits;
  return bits;
}

void RecomputePendingEvents(MouseState& mouse) {
  mouse.pending_events = static_cast<uint16_t>((mouse.pending_events & kMouseMotionBit) | QueuedEventBits(mouse));
}

// The last line of the pointer window after a reset. In a text mode each cell counts 8 units
// high, as on the usual drivers (25 rows: 0-199); in a graphics mode the window follows the
// scan lines (at least 200).
uint16_t ResetMaxY(const devices::VGAText* vga) {
  if (vga == nullptr) return 199;
  const bool graphics = (vga->gc[6] & 0x01) != 0;
  const int lines = graphics ? vga->scan_lines : vga->text_rows * 8;
  return static_cast<uint16_t>(std::max(lines - 1, 199));
}

// The window, position, cursor counter, buttons, motion counters, press and release counts and
// the event queue: what AX=0000h and AX=0021h reset alike.
void ResetPointerAndCounters(MouseState& mouse, uint16_t max_y) {
  mouse.buttons = 0;
  mouse.min_x = 0;
  mouse.max_x = 639;
  mouse.min_y = 0;
  mouse.max_y = max_y;
  mouse.x = 320;
  mouse.y = static_cast<uint16_t>(max_y / 2);
  mouse.show_counter = -1;
  mouse.visible = false;
  mouse.enabled = true;
  mouse.mickey_x = mouse.mickey_y = 0;
  for (int i = 0; i < 3; ++i) mouse.press_count[i] = mouse.release_count[i] = 0;
  mouse.event_count = 0;
  mouse.pending_events = 0;
}

void HardReset(MouseState& mouse, uint16_t max_y) {
  ResetPointerAndCounters(mouse, max_y);
  ClearMouseUserCallbackRegistration(mouse);
  mouse.sensitivity_x = 8;
  mouse.sensitivity_y = 16;
  mouse.double_speed_threshold = 0;
  mouse.crt_page = 0;
  mouse.language = 0;
}

void LoadEs(core::CPU286& cpu, uint16_t value) { LoadRealModeSegment(cpu, cpu.ES, cpu.es_cache_, value, false); }

uint32_t EsDxAddress(const core::CPU286& cpu) { return SegmentBase(cpu.ES, cpu.es_cache_) + cpu.DX; }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Register(MouseState& mouse, const core::CPU286& cpu, const BiosIntContext& ctx) {
  mouse.event_mask = cpu.CX;
  mouse.handler_segment = cpu.ES;
  mouse.handler_offset = cpu.DX;
  mouse.handler_ds = cpu.DS;
  mouse.handler_owner = ctx.current_psp_valid ? ctx.current_psp : cpu.DS;
}

// Whether INT 33h still points at the driver's own entry. DOS reuses the memory of that entry
// once it has loaded, so a function the host does not serve is answered here (registers
// unchanged, as the entry's IRET would leave them) rather than sent to bytes that are no
// longer a stub. A guest that installed a driver of its own gets those functions.
bool VectorAtOwnEntry(const core::PhysicalMemory& memory) {
  return ReadPhysWord(memory, 0x33 * 4) == kMouseStubOffset && ReadPhysWord(memory, 0x33 * 4 + 2) == 0;
}

}  // namespace

void SetMouseDefaults(MouseState& mouse) {
  mouse = MouseState{};
  mouse.show_counter = -1;
  mouse.enabled = true;
  mouse.x = 320;
  mouse.y = 100;
  mouse.max_x = 639;
  mouse.max_y = 199;
  mouse.saved_context.if_ = 1;
  mouse.sensitivity_x = 8;
  mouse.sensitivity_y = 16;
  mouse.host_x = 320;
  mouse.host_y = 100;
  mouse.host_position_known = true;
}

void ClampMousePosition(MouseState& mouse) {
  if (mouse.x < mouse.min_x) mouse.x = mouse.min_x;
  else if (mouse.x > mouse.max_x) mouse.x = mouse.max_x;
  if (mouse.y < mouse.min_y) mouse.y = mouse.min_y;
  else if (mouse.y > mouse.max_y) mouse.y = mouse.max_y;
}

void RecordMouseButtonTransitions(MouseState& mouse, uint8_t buttons) {
  const uint8_t old_state = mouse.buttons & 7;
  const uint8_t new_state = buttons & 7;
  if (old_state == new_state) return;
  uint8_t running = old_state;
  for (int i = 0; i < 3; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (((old_state ^ new_state) & bit) == 0) continue;
    uint16_t event_bits;
    if ((new_state & bit) != 0) {
      if (mouse.press_count[i] != 0xFFFF) ++mouse.press_count[i];
      running |= bit;
      mouse.press_x[i] = mouse.x;
      mouse.press_y[i] = mouse.y;
      event_bits = static_cast<uint16_t>(0x02u << (2 * i));
    } else {
      if (mouse.release_count[i] != 0xFFFF) ++mouse.release_count[i];
      running &= static_cast<uint8_t>(~bit);
      mouse.release_x[i] = mouse.x;
      mouse.release_y[i] = mouse.y;
      event_bits = static_cast<uint16_t>(0x04u << (2 * i));
    }
    if (mouse.event_count < MouseState::kEventQueueSize) {
      mouse.events[mouse.event_count++] = {event_bits, running, mouse.x, mouse.y};
    } else {
      // A full queue loses no condition: the newest event merges into the last entry.
      MouseState::Event& last = mouse.events[MouseState::kEventQueueSize - 1];
      last.bits |= event_bits;
      last.buttons = running;
      last.x = mouse.x;
      last.y = mouse.y;
    }
    RecomputePendingEvents(mouse);
  }
  mouse.buttons = new_state;
}

bool MouseCallbackReturnReached(const MouseState& mouse, const core::CPU286& cpu) {
  return mouse.in_callback && cpu.CS == mouse.saved_context.cs && cpu.IP == mouse.saved_context.ip;
}

void SaveMouseCallbackCpuContext(MouseState& mouse, const core::CPU286& cpu) {
  mouse.in_callback = true;
  mouse.saved_context = {cpu.CS, cpu.IP, cpu.AX, cpu.BX, cpu.CX, cpu.DX, cpu.SP, cpu.BP, cpu.SI, cpu.DI,
                         cpu.DS, cpu.ES, cpu.CF, cpu.PF, cpu.AF, cpu.ZF, cpu.SF, cpu.IF, cpu.OF, cpu.DF};
}

void RestoreMouseCallbackCpuContext(MouseState& mouse, core::CPU286& cpu) {
  const MouseState::SavedContext& s = mouse.saved_context;
  cpu.AX = s.ax;
  cpu.BX = s.bx;
  cpu.CX = s.cx;
  cpu.DX = s.dx;
  cpu.SP = s.sp;
  cpu.BP = s.bp;
  cpu.SI = s.si;
  cpu.DI = s.di;
  LoadRealModeSegment(cpu, cpu.DS, cpu.ds_cache_, s.ds, false);
  LoadRealModeSegment(cpu, cpu.ES, cpu.es_cache_, s.es, false);
  cpu.CF = s.cf;
  cpu.PF = s.pf;
  cpu.AF = s.af;
  cpu.ZF = s.zf;
  cpu.SF = s.sf;
  cpu.IF = s.if_;
  cpu.OF = s.of;
  cpu.DF = s.df;
  mouse.in_callback = false;
}

bool InvokeMouseUserCallback(BiosIntContext& ctx) {
  MouseState& mouse = *ctx.mouse;
  core::CPU286& cpu = *ctx.cpu;
  if (mouse.in_callback || (mouse.handler_segment == 0 && mouse.handler_offset == 0) || mouse.event_mask == 0)
    return false;
  // The handler is real-mode code called from what is, on a real machine, the mouse's
  // interrupt: it can start only where such an interrupt would be taken. In protected mode a
  // far call through a real-mode segment would run the wrong code; with IF clear the guest is
  // in a section that no interrupt may enter; in the interrupt shadow SS:SP may be half loaded.
  // The events wait; the run loop asks again before the next step.
  if ((cpu.msw_ & 1) != 0 || cpu.IF == 0 || cpu.irq_shadow_ != 0) return false;

  uint16_t condition = 0;
  uint8_t buttons = 0;
  uint16_t x = 0, y = 0;
  bool from_motion = false;
  uint8_t found = 0;
  while (found < mouse.event_count && (mouse.events[found].bits & mouse.event_mask) == 0) ++found;
  if (found < mouse.event_count) {
    MouseState::Event& e = mouse.events[found];
    condition = e.bits & mouse.event_mask;
    buttons = e.buttons & 7;
    x = e.x;
    y = e.y;
    e.bits = static_cast<uint16_t>(e.bits & ~condition);
    if (e.bits == 0) {
      std::copy(mouse.events + found + 1, mouse.events + mouse.event_count, mouse.events + found);
      --mouse.event_count;
    }
    RecomputePendingEvents(mouse);
  } else {
    condition = mouse.pending_events & mouse.event_mask;
    if (condition == 0) return false;
    buttons = mouse.buttons & 7;
    x = mouse.x;
    y = mouse.y;
    from_motion = true;
  }

  // A HLT waiting for the next interrupt is left as the mouse interrupt would leave it: the
  // handler runs, and its return lands after the HLT.
  cpu.halted_ = 0;
  SaveMouseCallbackCpuContext(mouse, cpu);
  const uint32_t ss_base = SegmentBase(cpu.SS, cpu.ss_cache_);
  cpu.SP = static_cast<uint16_t>(cpu.SP - 2);
  RawWrite16(*ctx.memory, uint64_t{ss_base} + cpu.SP, mouse.saved_context.cs);
  cpu.SP = static_cast<uint16_t>(cpu.SP - 2);
  RawWrite16(*ctx.memory, uint64_t{ss_base} + cpu.SP, mouse.saved_context.ip);
  cpu.AX = condition;
  cpu.BX = buttons;
  cpu.CX = x;
  cpu.DX = y;
  cpu.SI = static_cast<uint16_t>(mouse.mickey_x);
  cpu.DI = static_cast<uint16_t>(mouse.mickey_y);
  LoadRealModeSegment(cpu, cpu.DS, cpu.ds_cache_, mouse.handler_ds, false);
  LoadRealModeSegment(cpu, cpu.CS, cpu.cs_cache_, mouse.handler_segment, true);
  cpu.IP = mouse.handler_offset;
  if (from_motion) mouse.pending_events = static_cast<uint16_t>(mouse.pending_events & ~condition);
  return true;
}

void ClearMouseUserCallbackRegistration(MouseState& mouse) {
  mouse.event_mask = 0;
  mouse.handler_segment = 0;
  mouse.handler_offset = 0;
  mouse.handler_ds = 0;
  mouse.handler_owner = 0;
  mouse.in_callback = false;
  ClearSavedContext(mouse);
  mouse.event_count = 0;
  mouse.pending_events = 0;
}

void InstallMouseIvtStub(core::PhysicalMemory& memory) {
  RawWrite8(memory, kMouseStubOffset, 0x90);      // NOP
  RawWrite8(memory, kMouseStubOffset + 1, 0xCF);  // IRET
  RawWrite16(memory, 0x33 * 4, kMouseStubOffset);
  RawWrite16(memory, 0x33 * 4 + 2, 0x0000);
  RawWrite8(memory, kMouseVersionOffset, 0x06);  // driver version 6.10
  RawWrite8(memory, kMouseVersionOffset + 1, 0x10);
  for (uint32_t i = 0; i < sizeof(kMouseIdText); ++i)
    RawWrite8(memory, kMouseIdTextOffset + i, static_cast<uint8_t>(kMouseIdText[i]));
}

void WriteMouseStateBuffer(const MouseState& mouse, uint8_t (&out)[kMouseStateBufferSize]) {
  uint8_t* b = out;
  b[0] = kSignature0;
  b[1] = kSignature1;
  const uint16_t words[] = {mouse.x, mouse.y, mouse.min_x, mouse.max_x, mouse.min_y, mouse.max_y};
  for (int i = 0; i < 6; ++i) Put16(b + 2 + 2 * i, words[i]);
  b[14] = mouse.buttons;
  b[15] = 0;
  const uint16_t more[] = {static_cast<uint16_t>(mouse.mickey_x), static_cast<uint16_t>(mouse.mickey_y),
                           mouse.event_mask, mouse.handler_segment, mouse.handler_offset, mouse.sensitivity_x,
                           mouse.sensitivity_y, mouse.double_speed_threshold,
                           static_cast<uint16_t>(mouse.show_counter)};
  for (int i = 0; i < 9; ++i) Put16(b + 16 + 2 * i, more[i]);
  b[34] = mouse.visible ? 1 : 0;
  b[35] = 0;
  Put16(b + 36, mouse.pending_events);
  Put16(b + 38, mouse.handler_ds);
}

bool RestoreMouseStateBuffer(MouseState& mouse, const uint8_t (&in)[kMouseStateBufferSize], uint16_t psp) {
  const uint8_t* b = in;
  if (b[0] != kSignature0 || b[1] != kSignature1) return false;
  mouse.x = Get16(b + 2);
  mouse.y = Get16(b + 4);
  mouse.min_x = Get16(b + 6);
  mouse.max_x = Get16(b + 8);
  mouse.min_y = Get16(b + 10);
  mouse.max_y = Get16(b + 12);
  mouse.buttons = b[14] & 7;
  mouse.mickey_x = static_cast<int16_t>(Get16(b + 16));
  mouse.mickey_y = static_cast<int16_t>(Get16(b + 18));
  mouse.event_mask = Get16(b + 20);
  mouse.handler_segment = Get16(b + 22);
  mouse.handler_offset = Get16(b + 24);
  mouse.sensitivity_x = Get16(b + 26);
  mouse.sensitivity_y = Get16(b + 28);
  mouse.double_speed_threshold = Get16(b + 30);
  mouse.show_counter = static_cast<int16_t>(Get16(b + 32));
  mouse.visible = Get16(b + 34) != 0;
  mouse.pending_events = Get16(b + 36);
  mouse.handler_ds = Get16(b + 38);
  const bool has_handler = mouse.handler_segment != 0 || mouse.handler_offset != 0;
  mouse.handler_owner = psp != 0 && has_handler ? psp : mouse.handler_ds;
  mouse.in_callback = false;
  ClearSavedContext(mouse);
  mouse.event_count = 0;
  if (mouse.max_x < mouse.min_x) std::swap(mouse.min_x, mouse.max_x);
  if (mouse.max_y < mouse.min_y) std::swap(mouse.min_y, mouse.max_y);
  ClampMousePosition(mouse);
  return true;
}

bool Int33Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  MouseState& m = *ctx.mouse;
  core::PhysicalMemory& memory = *ctx.memory;
  // Set by the functions that change the handler, its mask, a running call or the pending
  // events: the run loop must look again after this step.
  bool handler_state_changed = false;
  switch (cpu.AX) {
    case 0x0000:  // reset and status
      HardReset(m, ResetMaxY(ctx.int10.vga));
      cpu.AX = 0xFFFF;
      cpu.BX = 0x0003;
      handler_state_changed = true;
      break;
    case 0x0001:  // show cursor
      if (m.show_counter != INT16_MAX) ++m.show_counter;
      m.visible = m.show_counter >= 0;
      break;
    case 0x0002:  // hide cursor
      if (m.show_counter != INT16_MIN) --m.show_counter;
      m.visible = m.show_counter >= 0;
      break;
    case 0x0003:  // position and buttons
      cpu.BX = m.buttons;
      cpu.CX = m.x;
      cpu.DX = m.y;
      break;
    case 0x0004:  // set position
      m.x = cpu.CX;
      m.y = cpu.DX;
      ClampMousePosition(m);
      break;
    case 0x0005:    // press data
    case 0x0006: {  // release data
      const int i = (cpu.BX & 3) == 3 ? 0 : (cpu.BX & 3);
      const bool press = cpu.AX == 0x0005;
      uint16_t& count = press ? m.press_count[i] : m.release_count[i];
      cpu.AX = m.buttons;
      cpu.BX = count;
      cpu.CX = press ? m.press_x[i] : m.release_x[i];
      cpu.DX = press ? m.press_y[i] : m.release_y[i];
      count = 0;
      break;
    }
    case 0x0007:  // horizontal window
      m.min_x = std::min(cpu.CX, cpu.DX);
      m.max_x = std::max(cpu.CX, cpu.DX);
      ClampMousePosition(m);
      break;
    case 0x0008:  // vertical window
      m.min_y = std::min(cpu.CX, cpu.DX);
      m.max_y = std::max(cpu.CX, cpu.DX);
      ClampMousePosition(m);
      break;
    case 0x0009:  // graphics cursor shape
    case 0x000A:  // text cursor
    case 0x000F:  // mickey ratio (not kept)
    case 0x0010:  // conditional off: no cursor is drawn, so there is nothing to hide
      break;
    case 0x000B: {  // motion counters
      cpu.CX = static_cast<uint16_t>(m.mickey_x);
      cpu.DX = static_cast<uint16_t>(m.mickey_y);
      m.mickey_x = m.mickey_y = 0;
      break;
    }
    case 0x000C:  // event handler
      Register(m, cpu, ctx);
      handler_state_changed = true;
      break;
    case 0x0014: {  // exchange event handlers
      const uint16_t old_mask = m.event_mask, old_offset = m.handler_offset, old_segment = m.handler_segment;
      Register(m, cpu, ctx);
      cpu.CX = old_mask;
      cpu.DX = old_offset;
      LoadEs(cpu, old_segment);
      handler_state_changed = true;
      break;
    }
    case 0x0015:
      cpu.BX = kMouseStateBufferSize;
      break;
    case 0x0016: {  // save state
      uint8_t buffer[kMouseStateBufferSize];
      WriteMouseStateBuffer(m, buffer);
      const uint32_t a = EsDxAddress(cpu);
      for (uint32_t i = 0; i < kMouseStateBufferSize; ++i) RawWrite8(memory, uint64_t{a} + i, buffer[i]);
      break;
    }
    case 0x0017: {  // restore state
      uint8_t buffer[kMouseStateBufferSize];
      const uint32_t a = EsDxAddress(cpu);
      for (uint32_t i = 0; i < kMouseStateBufferSize; ++i) buffer[i] = RawRead8(memory, uint64_t{a} + i);
      handler_state_changed = RestoreMouseStateBuffer(m, buffer, ctx.current_psp_valid ? ctx.current_psp : 0);
      break;
    }
    case 0x001A:
      m.sensitivity_x = cpu.BX;
      m.sensitivity_y = cpu.CX;
      m.double_speed_threshold = cpu.DX;
      break;
    case 0x001B:
      cpu.BX = m.sensitivity_x;
      cpu.CX = m.sensitivity_y;
      cpu.DX = m.double_speed_threshold;
      break;
    case 0x001D: m.crt_page = cpu.BX; break;
    case 0x001E: cpu.BX = m.crt_page; break;
    case 0x001F:  // disable: the "previous driver" is the entry stub
      m.enabled = false;
      LoadEs(cpu, 0x0000);
      cpu.BX = kMouseStubOffset;
      break;
    case 0x0020: m.enabled = true; break;
    case 0x0021:  // software reset: the handler and the stored values stay
      ResetPointerAndCounters(m, ResetMaxY(ctx.int10.vga));
      cpu.AX = 0xFFFF;
      cpu.BX = 0x0003;
      handler_state_changed = true;
      break;
    case 0x0022: m.language = cpu.BX; break;
    case 0x0023: cpu.BX = m.language; break;
    case 0x0024:  // version, mouse type and IRQ
      cpu.BX = 0x0610;
      cpu.CX = ctx.serial_mouse_enabled ? static_cast<uint16_t>(0x0200 | ctx.mouse_irq) : 0x00FF;
      break;
    case 0x004D:
      LoadEs(cpu, 0x0000);
      cpu.DI = kMouseIdTextOffset;
      break;
    case 0x006D:
      LoadEs(cpu, 0x0000);
      cpu.DI = kMouseVersionOffset;
      break;
    default:
      return VectorAtOwnEntry(memory);
  }
  if (handler_state_changed && ctx.impl != nullptr) RequestRunLoopService(*ctx.impl);
  return true;
}

}  // namespace pellorn::machine

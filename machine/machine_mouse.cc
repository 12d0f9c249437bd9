// The mouse driver's state defaults and the run-loop entry points. The driver's functions are
// not served yet: INT 33h goes through the vector table to the NOP/IRET stub.
#include "machine/machine_mouse.h"

#include "machine/machine_impl.h"

namespace pellorn::machine {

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

bool MouseCallbackReturnReached(const MouseState& mouse, const core::CPU286& cpu) {
  return mouse.in_callback && cpu.CS == mouse.saved_context.cs && cpu.IP == mouse.saved_context.ip;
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

bool InvokeMouseUserCallback(BiosIntContext& /*ctx*/) { return false; }

void ClearMouseUserCallbackRegistration(MouseState& mouse) {
  mouse.event_mask = 0;
  mouse.handler_segment = 0;
  mouse.handler_offset = 0;
  mouse.handler_ds = 0;
  mouse.handler_owner = 0;
  mouse.pending_events = 0;
  mouse.event_count = 0;
}

void InstallMouseIvtStub(core::PhysicalMemory& memory) {
  RawWrite8(memory, 0x0900, 0x90);  // NOP
  RawWrite8(memory, 0x0901, 0xCF);  // IRET
  RawWrite16(memory, 0x00CC, 0x0900);
  RawWrite16(memory, 0x00CE, 0x0000);
  RawWrite8(memory, 0x0910, 0x06);  // driver version 6.10
  RawWrite8(memory, 0x0911, 0x10);
}

bool Int33Hook(core::CPU286& /*cpu*/, BiosIntContext& /*ctx*/) { return false; }

}  // namespace pellorn::machine

// The CPU's software-interrupt hook: every INT n is offered here before the vector table is
// read. It follows DOS's PSP and DTA through INT 20h/21h, dispatches 10h-33h to the host-side
// BIOS services, serves INT 29h itself, and can poison empty handler stubs it declines.
#include "machine/machine_impl.h"
#include "machine/video_fonts.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

bool PoisonEmptyBiosStubsEnabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_POISON_EMPTY_BIOS_STUBS");
  return on;
}

// The terminating program's parent becomes the current PSP (p = 0 clears the tracking).
void ObserveTerminate(BiosIntContext& c, uint16_t p) {
  if (p != 0 && p == c.mouse->handler_owner) ClearMouseUserCallbackRegistration(*c.mouse);
  if (p == 0) {
    c.current_psp = 0;
    c.current_psp_valid = false;
    c.current_dta_valid = false;
    return;
  }
  const uint16_t parent = ReadPhysWord(*c.memory, uint32_t{p} * 16 + 0x16);
  c.current_psp = parent;
  c.current_psp_valid = parent != 0;
  if (parent != 0) {
    c.current_dta_segment = parent;
    c.current_dta_offset = 0x0080;
    c.current_dta_valid = true;
  } else {
    c.current_dta_valid = false;
  }
}

void ObserveInt21(core::CPU286& cpu, BiosIntContext& c) {
  const uint8_t ah = static_cast<uint8_t>(cpu.AX >> 8);
  switch (ah) {
    case 0x00:
    case 0x4C:
      ObserveTerminate(c, c.current_psp_valid ? c.current_psp : cpu.DS);
      break;
    case 0x50:
      c.current_psp = cpu.BX;
      c.current_psp_valid = cpu.BX != 0;
      if (cpu.BX != 0) {
        c.current_dta_segment = cpu.BX;
        c.current_dta_offset = 0x0080;
        c.current_dta_valid = true;
      } else {
        c.current_dta_valid = false;
      }
      break;
    case 0x51:
    case 0x62:
      c.get_psp_pending = true;
      c.get_psp_ah = ah;
      c.get_psp_site_cs = cpu.state_.int_site_cs;
      c.get_psp_site_ip = cpu.state_.int_site_ip;
      RequestRunLoopService(*c.impl);  // the run loop brackets the following steps from now on
      break;
    case 0x1A:
      c.current_dta_segment = cpu.DS;
      c.current_dta_offset = cpu.DX;
      c.current_dta_valid = true;
      break;
    case 0x0A:
      if (utils::environment_variable_flag_enabled("PELLORN_INT21_CLEAR_TYPEAHEAD")) {
        KbcState& k = *c.kbc;
        k.output_head = k.output_tail = k.output_count = 0;
        k.deferred_head = k.deferred_tail = k.deferred_count = 0;
        RawWrite16(*c.memory, 0x041A, 0x001E);
        RawWrite16(*c.memory, 0x041C, 0x001E);
        for (uint32_t a = 0x041E; a <= 0x043D; ++a) RawWrite8(*c.memory, a, 0);
      }
      break;
    default:
      break;
  }
}

// INT 29h, DOS fast console output of AL.
bool FastConsoleOutput(core::CPU286& cpu, BiosIntContext& c) {
  devices::VGAText& vga = *c.int10.vga;
  core::Bus& bus = *c.int10.bus;
  const uint8_t al = static_cast<uint8_t>(cpu.AX);
  if ((vga.gc[6] & 0x01) == 0) {  // a text mode
    vga.DebugWriteChar(al);
    SyncBdaCursorFromVga(bus, vga, 0);
  } else if (bus.Read8(0x0449) == 0x06) {
    Int10TeletypeMode6(vga, bus, al, static_cast<uint8_t>(cpu.BX));
  }
  return true;
}

bool Decline(uint8_t vector, core::CPU286& cpu, BiosIntContext& c) {
  MaybeLogOrPoisonEmptyBiosStub(vector, cpu, *c.memory);
  return false;
}

}  // namespace

uint16_t ReadPhysWord(const core::PhysicalMemory& memory, uint32_t address) {
  return static_cast<uint16_t>(RawRead8(memory, address) | RawRead8(memory, uint64_t{address} + 1) << 8);
}

bool MaybeLogOrPoisonEmptyBiosStub(uint8_t vector, core::CPU286& /*cpu*/, core::PhysicalMemory& memory) {
  if (!PoisonEmptyBiosStubsEnabled()) return false;
  const uint32_t entry = uint32_t{vector} * 4;
  if (entry + 3 >= memory.size_) return true;
  const uint32_t h = uint32_t{ReadPhysWord(memory, entry + 2)} * 16 + ReadPhysWord(memory, entry);
  if (h >= memory.size_) return true;
  const uint8_t b0 = RawRead8(memory, h);
  const bool second_ok = uint64_t{h} + 1 < memory.size_;
  const bool empty = b0 == 0xCF || (second_ok && b0 == 0x90 && RawRead8(memory, uint64_t{h} + 1) == 0xCF);
  if (empty) {
    // 0Fh 0Bh is UD2: the handler faults at once and the invalid-opcode record shows where.
    RawWrite8(memory, h, 0x0F);
    RawWrite8(memory, uint64_t{h} + 1, 0x0B);
  }
  return true;
}

bool BiosInterruptHook(uint8_t vector, core::CPU286* cpu_ptr, void* context) {
  core::CPU286& cpu = *cpu_ptr;
  BiosIntContext& c = *static_cast<BiosIntContext*>(context);
  if (vector < 0x10 || vector > 0x33) [[likely]]
    return Decline(vector, cpu, c);
  // A host-side service may raise a request (INT 13h's IRQ 14, the pointing device's IRQ 12).
  RequestPicCheck(*c.impl);
  switch (vector) {
    case 0x10: return Int10Hook(cpu, c.int10);
    case 0x13: return Int13Hook(cpu, c);
    case 0x15: return Int15Service(cpu, c);  // an unserved function skips the stub check
    case 0x19: return Int19Hook(cpu, c);
    case 0x1A: return Int1aHook(cpu, c);
    case 0x20:
      ObserveTerminate(c, cpu.CS);
      return Decline(vector, cpu, c);
    case 0x21:
      ObserveInt21(cpu, c);
      return Decline(vector, cpu, c);
    case 0x29: return FastConsoleOutput(cpu, c);
    case 0x2F: return Int2fService(cpu, c) || Decline(vector, cpu, c);
    case 0x33: return Int33Hook(cpu, c);
    default: return Decline(vector, cpu, c);
  }
}

}  // namespace pellorn::machine

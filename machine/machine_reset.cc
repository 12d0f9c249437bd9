// Machine::Reset: the power-on of the emulated PC. Resets the CPU and every device, writes the
// low-memory tables the host-side services stand for, and wires ports, windows and hooks.
#include <cstring>

#include "machine/machine_configuration.h"
#include "machine/machine_impl.h"
#include "machine/video_fonts.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

// The PC/AT diskette parameter table at 0000:0800 (INT 1Eh): 1.44 MB-style timings.
constexpr uint8_t kDisketteParameterTable[11] = {0xDF, 0x02, 0x25, 0x02, 0x09, 0x2A,
                                                 0xFF, 0x50, 0xF6, 0x00, 0x00};

void WriteDisketteParameterTable(core::PhysicalMemory& memory) {
  for (uint32_t i = 0; i < sizeof(kDisketteParameterTable); ++i) {
    if (0x800 + i >= memory.size_) break;  // stops at the first byte outside RAM
    RawWrite8(memory, 0x800 + i, kDisketteParameterTable[i]);
  }
  RawWrite16(memory, 0x78, 0x0800);  // INT 1Eh = 0000:0800
  RawWrite16(memory, 0x7A, 0x0000);
}

}  // namespace

void SetBiosContextPointers(Machine::Impl& impl) {
  BiosIntContext& c = impl.bios_ctx;
  Int10CallRecord& r = impl.int10_trace;
  c.int10 = {&impl.vga, &impl.bus, &r.num_calls, &r.last_ah, &r.last_al, &r.ah_seq, &r.al_seq,
             &r.cs_seq, &r.ip_seq, &r.seq_count};
  c.mouse = &impl.mouse;
  c.kbc = &impl.kbc;
  c.floppy = &impl.floppy;
  c.hard_disk0 = &impl.hard_disks[0];
  c.hard_disk1 = &impl.hard_disks[1];
  c.cmos = impl.cmos.data();
  c.memory = &impl.memory;
  c.cpu = &impl.cpu;
  c.impl = &impl;
}

void Machine::Reset() {
  if (impl_ == nullptr) return;
  Impl& m = *impl_;
  // The context pointers are wired first, so no step below can reach a stale or null one (the
  // spin-up delay, for one, writes through bios_ctx.memory). The hook comes last, as before.
  SetBiosContextPointers(m);
  m.dos_cds_cache = DosCdsCache{};
  m.cpu.Reset();
  m.shutdown_ctx = {&m.memory, m.cmos.data(), &m.kbc, &m.port92, &m.pic_master, &m.pic_slave};
  m.cpu.SetShutdownHook(MachineShutdownHook, &m.shutdown_ctx);
  m.pic_master.Reset();
  m.pic_slave.Reset();
  m.pic_slave.vector_base = 0x70;
  m.pit.Reset();
  m.vga.Reset();
  m.floppy.Reset();
  m.hard_disks[0].Reset();
  m.hard_disks[1].Reset();
  m.hdd_controller.Reset();
  EmptyPendingHddCompletion(m.pending_hdd);
  m.int10_trace = Int10CallRecord{};
  const bool tracking_on = m.int21_read.on;
  m.int21_read = Int21ReadTracking{};
  m.int21_read.on = tracking_on;
  m.dos_last_int21_read = DosInt21ReadInfo{};
  SetMouseDefaults(m.mouse);
  m.latches.post_code = 0;
  m.port61 = Port61State{};
  m.port61.pit = &m.pit;
  m.port61.kbc = &m.kbc;
  m.pit.SetChannelGate(2, false);  // low until the guest sets port 61h bit 0
  std::memset(m.latches.probe238, 0, sizeof(m.latches.probe238));
  std::memset(m.latches.probe2f2, 0, sizeof(m.latches.probe2f2));
  std::memset(m.latches.probe6f2, 0, sizeof(m.latches.probe6f2));
  ResetKeyboardController(m.kbc, &m.pic_master, &m.pic_slave, &m.bus, &m.cpu);
  const SerialMouseRuntimeConfig serial = ResolveSerialMouseRuntimeConfig();
  m.bios_ctx.serial_mouse_enabled = serial.serial_mouse_enabled;
  m.bios_ctx.mouse_irq = serial.mouse_irq;
  InitializeSerialMousePorts(serial, m.pic_master, m.com1, m.com2);
  m.port92.value &= 0xFD;
  m.bus.SetA20(false);
  m.port92.bus = &m.bus;
  m.port92.cpu = &m.cpu;
  m.port92.fast_a20_offered = AtModelExposesFastA20Gate92();

  BiosIntContext& c = m.bios_ctx;
  c.int13_last_status = 0;
  c.int13_call_count = 0;
  c.int13_last_ah = c.int13_last_al = c.int13_last_ch = c.int13_last_cl = c.int13_last_dh = c.int13_last_dl = 0;
  c.int13_last_es = c.int13_last_bx = 0;
  c.int13_last_cf = 0;
  c.int2f_vector_offset = c.int2f_vector_segment = 0;
  c.int2f_vector_recorded = false;
  c.int2f_previous_offset = c.int2f_previous_segment = 0;
  c.int2f_vector_changed = false;
  c.pending_hdd = &m.pending_hdd;
  c.int13_wait_active = c.int13_wait_done = false;  // no caller is held across a power cycle
  c.int13_wait_status = 0;
  c.int13_wait_cs = c.int13_wait_ip = 0;
  c.hdd_seek_test_pending = c.hdd_settling = c.hdd_spinup_active = c.hdd_spun_up = false;

  m.msbio.saved = false;
  m.msbio.restored = false;
  m.msbio.armed = true;
  m.clock.pit_accumulator = 0;
  for (uint32_t a = 0x046C; a <= 0x0470; ++a) RawWrite8(m.memory, a, 0);  // tick count, midnight flag
  c.int15 = ResolveInt15RuntimeConfig(m.memory, m.rom_calls_keyboard_intercept);
  ConfigureEbdaBda(m.memory, c.int15.ebda_enabled);
  ConfigureSerialPortBiosDataArea(m.memory, m.com1, m.com2);
  uint8_t flags3 = 0;
  if (utils::try_get_environment_variable_u8("PELLORN_BDA_KB_FLAGS3", &flags3)) RawWrite8(m.memory, 0x0496, flags3);
  WriteBdaHardDiskCount(m.memory, m.hard_disks[0], m.hard_disks[1]);
  CompleteBdaEquipmentWord(m.memory);
  WriteCmosConfiguration(m.cmos, m.memory, m.floppy, m.hard_disks[0], m.hard_disks[1]);
  if (m.hard_disks[0].IsPresent()) StartHddSpinupDelay(c);
  else c.hdd_spinup_active = false;
  tick_ = 0;
  m.sched = RunSchedule{};  // every lazily advanced device is in step at tick 0, clock 0
  InstallSyntheticInt10Fonts(m.memory);
  m.pit.pic = &m.pic_master;
  WriteDisketteParameterTable(m.memory);
  PublishFixedDiskParameterTables(m.memory, m.hard_disks[0], m.hard_disks[1]);
  RegisterSystemPorts(m);
  RegisterVgaWindowsAndPorts(m);
  m.cpu.SetInterruptHook(BiosInterruptHook, &m.bios_ctx);
  RegisterHypercallPorts(m);
  m.powered_on = true;  // disks attached from now on are hot-plugged (no power-on spin-up)
}

}  // namespace pellorn::machine

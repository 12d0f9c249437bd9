// The machine's own port handlers: adapters to the interrupt controllers, the interval timer
// and the VGA adapter, system control ports 61h and 92h, the CMOS index and data ports, byte
// latches for controllers that are not modelled, the POST code, the debug console, the VGA
// memory windows, and their registration in the order of the port map.
#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

using devices::PIC8259;
using devices::PIT8253;
using devices::VGAText;

// The PIT and port 61h are advanced lazily by the run loop; a guest access brings them up to
// the current step first, so it sees exactly what a step-by-step count-down would show.
void SyncBeforeAccess() {
  if (g_live_impl != nullptr) SyncPeripheralsForAccess(*g_live_impl);
}

uint8_t PicReadCommand(uint16_t, void* ctx) { return static_cast<PIC8259*>(ctx)->ReadCommand(); }
// A mask or end-of-interrupt write can make a waiting request deliverable.
void NotePicChange() {
  if (g_live_impl != nullptr) RequestPicCheck(*g_live_impl);
}

void PicWriteCommand(uint16_t, uint8_t v, void* ctx) {
  static_cast<PIC8259*>(ctx)->WriteCommand(v);
  NotePicChange();
}
uint8_t PicReadData(uint16_t, void* ctx) { return static_cast<PIC8259*>(ctx)->ReadData(); }
void PicWriteData(uint16_t, uint8_t v, void* ctx) {
  static_cast<PIC8259*>(ctx)->WriteData(v);
  NotePicChange();
}

// The keyboard controller and the serial ports raise requests from inside their handlers.
int WrappedPortIndex(uint16_t port) {
  if (port == 0x60) return 0;
  if (port == 0x64) return 1;
  if (port >= 0x3F8 && port <= 0x3FF) return 2 + (port - 0x3F8);
  if (port >= 0x2F8 && port <= 0x2FF) return 10 + (port - 0x2F8);
  return -1;
}

uint8_t WrappedRead(uint16_t port, void* ctx) {
  Machine::Impl& m = *g_live_impl;
  const uint8_t v = m.sched.wrapped_read[WrappedPortIndex(port)](port, ctx);
  RequestPicCheck(m);
  return v;
}

void WrappedWrite(uint16_t port, uint8_t value, void* ctx) {
  Machine::Impl& m = *g_live_impl;
  m.sched.wrapped_write[WrappedPortIndex(port)](port, value, ctx);
  RequestPicCheck(m);
}

void WrapRequestSourcePorts(Machine::Impl& m) {
  static constexpr uint16_t kFirst[] = {0x60, 0x64, 0x3F8, 0x2F8};
  static constexpr uint16_t kCount[] = {1, 1, 8, 8};
  for (int r = 0; r < 4; ++r) {
    for (uint16_t port = kFirst[r]; port < kFirst[r] + kCount[r]; ++port) {
      const int i = WrappedPortIndex(port);
      auto read = core::Bus::pio_read_handlers_[port];
      auto write = core::Bus::pio_write_handlers_[port];
      void* ctx = core::Bus::pio_ctx_[port];
      if (read != nullptr && read != WrappedRead) {
        m.sched.wrapped_read[i] = read;
        m.bus.RegisterPIORead(port, WrappedRead, ctx);
      }
      if (write != nullptr && write != WrappedWrite) {
        m.sched.wrapped_write[i] = write;
        m.bus.RegisterPIOWrite(port, WrappedWrite, ctx);
      }
    }
  }
}

uint8_t PitReadPort(uint16_t port, void* ctx) {
  SyncBeforeAccess();
  return static_cast<PIT8253*>(ctx)->ReadPort(port);
}
void PitWritePort(uint16_t port, uint8_t v, void* ctx) {
  SyncBeforeAccess();
  static_cast<PIT8253*>(ctx)->WritePort(port, v);
  if (g_live_impl != nullptr) RequestRunLoopService(*g_live_impl);  // channel 0 may fire at another step now
}

uint8_t VgaReadPort(uint16_t port, void* ctx) { return static_cast<VGAText*>(ctx)->ReadPort(port); }
void VgaWritePort(uint16_t port, uint8_t v, void* ctx) { static_cast<VGAText*>(ctx)->WritePort(port, v); }

uint8_t Port61Read(uint16_t, void* ctx) {
  SyncBeforeAccess();
  const auto& p = *static_cast<Port61State*>(ctx);
  return static_cast<uint8_t>((p.value & 0xCF) | p.refresh_bit | (p.pit->DebugChannelOutput(2) ? 0x20 : 0));
}
void Port61Write(uint16_t, uint8_t v, void* ctx) {
  SyncBeforeAccess();
  auto& p = *static_cast<Port61State*>(ctx);
  p.value = v & 0xCF;  // bits 4 and 5 are read-only status
  p.pit->SetChannelGate(2, (v & 1) != 0);
}

uint8_t Port92Read(uint16_t, void* ctx) {
  auto& p = *static_cast<Port92State*>(ctx);
  if (!p.fast_a20_offered) return 0x00;
  // The gate may have been switched by the keyboard controller or INT 15h meanwhile.
  p.value = static_cast<uint8_t>((p.value & 0xFD) | (p.bus->a20_enabled_ ? 0x02 : 0));
  return p.value;
}
void Port92Write(uint16_t, uint8_t v, void* ctx) {
  auto& p = *static_cast<Port92State*>(ctx);
  if (!p.fast_a20_offered) {
    p.value = v & 0xFD;
    return;
  }
  const bool reset_edge = (v & 0x01) != 0 && (p.value & 0x01) == 0;
  p.value = v;
  p.bus->SetA20((v & 0x02) != 0);
  // Bit 0 going high pulses the processor's reset line, as on the AT: the CPU restarts at
  // F000:FFF0 and the ROM finds the reason in the CMOS shutdown byte. Memory stays.
  if (reset_edge && p.cpu != nullptr) PulseCpuResetLine(*p.cpu);
}

// Context: the Impl (registers and index register). 70h is the index port, any other the data.
uint8_t CmosRead(uint16_t port, void* ctx) {
  auto& impl = *static_cast<Machine::Impl*>(ctx);
  return port == 0x70 ? impl.cmos_index : impl.cmos[impl.cmos_index & 0x7F];
}
void CmosWrite(uint16_t port, uint8_t v, void* ctx) {
  auto& impl = *static_cast<Machine::Impl*>(ctx);
  if (port == 0x70) impl.cmos_index = v;  // bit 7 (NMI disable) kept; NMI is not modelled
  else impl.cmos[impl.cmos_index & 0x7F] = v;
}

uint8_t PortRead8(uint16_t, void* ctx) { return *static_cast<uint8_t*>(ctx); }
void PortWrite8(uint16_t, uint8_t v, void* ctx) { *static_cast<uint8_t*>(ctx) = v; }
void PortWrite80(uint16_t, uint8_t v, void* ctx) { *static_cast<uint8_t*>(ctx) = v; }
uint8_t FloatingRead8(uint16_t, void*) { return 0xFF; }
void DummyWrite8(uint16_t, uint8_t, void*) {}

void DebugConsoleWrite(uint16_t, uint8_t v, void* ctx) { static_cast<VGAText*>(ctx)->DebugWriteChar(v); }

uint8_t VgaRead8(uint32_t address, void* ctx) { return static_cast<VgaMmioContext*>(ctx)->vga->Read8(address); }
void VgaWrite8(uint32_t address, uint8_t v, void* ctx) {
  auto& c = *static_cast<VgaMmioContext*>(ctx);
  c.vga->last_write_cs = c.bus->context_word1_;
  c.vga->last_write_ip = c.bus->context_word2_;
  c.vga->Write8(address, v);
}

void Claim(core::Bus& bus, uint16_t port, core::Bus::PIOReadHandler read, core::Bus::PIOWriteHandler write,
           void* ctx) {
  // Both registrations store the same context; a null handler leaves the port unclaimed.
  bus.RegisterPIORead(port, read, ctx);
  bus.RegisterPIOWrite(port, write, ctx);
}

void ClaimLatches(core::Bus& bus, uint16_t first, uint8_t* latches, uint16_t count, bool latch) {
  for (uint16_t i = 0; i < count; ++i)
    Claim(bus, static_cast<uint16_t>(first + i), latch ? PortRead8 : FloatingRead8,
          latch ? PortWrite8 : DummyWrite8, &latches[i]);
}

}  // namespace

bool LegacyWin30ProbePortLatchesEnabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_ENABLE_LEGACY_WIN30_PROBE_PORTS");
  return on;
}

void RegisterSystemPorts(Machine::Impl& impl) {
  core::Bus& bus = impl.bus;
  PortLatches& l = impl.latches;
  Claim(bus, 0x20, PicReadCommand, PicWriteCommand, &impl.pic_master);
  Claim(bus, 0x21, PicReadData, PicWriteData, &impl.pic_master);
  for (uint16_t port = 0x40; port <= 0x42; ++port) Claim(bus, port, PitReadPort, PitWritePort, &impl.pit);
  Claim(bus, 0x43, nullptr, PitWritePort, &impl.pit);
  ClaimLatches(bus, 0x00, l.dma1, 16, true);
  ClaimLatches(bus, 0x400, l.p400, 16, true);
  ClaimLatches(bus, 0xC0, l.dma2, 16, true);
  const bool probes = LegacyWin30ProbePortLatchesEnabled();
  ClaimLatches(bus, 0x238, l.probe238, 8, probes);
  ClaimLatches(bus, 0x2F2, l.probe2f2, 6, probes);
  ClaimLatches(bus, 0x6F2, l.probe6f2, 6, probes);
  Claim(bus, 0x92, Port92Read, Port92Write, &impl.port92);
  Claim(bus, 0x80, PortRead8, PortWrite80, &l.post_code);
  Claim(bus, 0x61, Port61Read, Port61Write, &impl.port61);
  RegisterKeyboardControllerPorts(bus, impl.kbc);  // 60h, 64h
  RegisterSerialMousePorts(bus, impl.com1, impl.com2);
  ClaimLatches(bus, 0x3F0, l.fdc, 8, true);
  Claim(bus, 0xD4, PortRead8, PortWrite8, &l.d4);
  Claim(bus, 0xD6, PortRead8, PortWrite8, &l.d6);
  ClaimLatches(bus, 0xD8, l.d8_df, 8, true);
  Claim(bus, 0xA0, PicReadCommand, PicWriteCommand, &impl.pic_slave);
  Claim(bus, 0xA1, PicReadData, PicWriteData, &impl.pic_slave);
  Claim(bus, 0x70, CmosRead, CmosWrite, &impl);
  Claim(bus, 0x71, CmosRead, CmosWrite, &impl);
  WrapRequestSourcePorts(impl);
}

void RegisterVgaWindowsAndPorts(Machine::Impl& impl) {
  core::Bus& bus = impl.bus;
  if (impl.vga.vram_size != 0 && !impl.vga_windows_registered) {
    const uint32_t w = static_cast<uint32_t>(impl.vga.vram_size < 0x8000 ? impl.vga.vram_size : 0x8000);
    bus.RegisterMMIO(0xA0000, 0xAFFFF, VgaRead8, VgaWrite8, &impl.vga_mmio_ctx);
    bus.RegisterMMIO(0xB8000, 0xB8000 + w - 1, VgaRead8, VgaWrite8, &impl.vga_mmio_ctx);
    bus.RegisterMMIO(0xB0000, 0xB0000 + w - 1, VgaRead8, VgaWrite8, &impl.vga_mmio_ctx);
    impl.vga_windows_registered = true;
  }
  static constexpr uint16_t kVgaPorts[] = {0x3C0, 0x3C1, 0x3C2, 0x3C4, 0x3C5, 0x3C6, 0x3C7, 0x3C8, 0x3C9, 0x3CC,
                                           0x3CE, 0x3CF, 0x3D4, 0x3D5, 0x3D8, 0x3D9, 0x3DA, 0x3B4, 0x3B5, 0x3BA};
  for (uint16_t port : kVgaPorts) Claim(bus, port, VgaReadPort, VgaWritePort, &impl.vga);
  Claim(bus, 0xE9, nullptr, DebugConsoleWrite, &impl.vga);
}

void RegisterHypercallPorts(Machine::Impl& impl) {
  Claim(impl.bus, 0xB2, nullptr, DiskHypercall, &impl.bios_ctx);
  Claim(impl.bus, 0xB3, nullptr, HddBootSyncHypercall, &impl.bios_ctx);
}

}  // namespace pellorn::machine

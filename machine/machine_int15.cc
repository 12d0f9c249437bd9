// System services INT 15h served on the host: the configuration table (C0h), the EBDA segment
// (C1h), the extended-memory block move (87h) and size (88h), the A20 gate (24h) and the PS/2
// pointing-device interface (C2h). Every other function goes to the ROM's INT 15h handler.
#include "machine/machine_int15.h"

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

constexpr uint32_t kConfigTable = 0x0840;
constexpr uint16_t kEbdaSegment = 0x9FC0;

uint8_t Ah(const core::CPU286& cpu) { return static_cast<uint8_t>(cpu.AX >> 8); }
uint8_t Al(const core::CPU286& cpu) { return static_cast<uint8_t>(cpu.AX); }
uint8_t Bh(const core::CPU286& cpu) { return static_cast<uint8_t>(cpu.BX >> 8); }

// AH = 00h with AL kept, CF clear.
bool Ok(core::CPU286& cpu) {
  cpu.AX &= 0x00FF;
  cpu.CF = 0;
  return true;
}

// An error code in AH with AL kept, CF set.
bool Fail(core::CPU286& cpu, uint8_t ah) {
  cpu.AX = static_cast<uint16_t>((cpu.AX & 0x00FF) | ah << 8);
  cpu.CF = 1;
  return true;
}

void LoadEs(core::CPU286& cpu, uint16_t segment) {
  cpu.ES = segment;
  cpu.es_cache_ = {uint32_t{segment} << 4, 0xFFFF, 0x93, 1};
}

// The A20 gate as the keyboard controller's output port drives it: bit 1 and the bus move together.
void SetA20(BiosIntContext& c, bool on) {
  if (on) c.kbc->output_port |= 0x02;
  else c.kbc->output_port &= static_cast<uint8_t>(~0x02);
  c.int10.bus->SetA20(on);
}

bool ConfigurationTable(core::CPU286& cpu, BiosIntContext& c) {
  core::PhysicalMemory& m = *c.memory;
  uint8_t feature1 = ConfigurationFeatureByte1(c.int15);
  utils::try_get_environment_variable_u8("PELLORN_INT15_C0_FEATURE1", &feature1);
  const uint8_t table[10] = {0x08, 0x00, c.int15.model_byte, 0x00, 0x00, feature1, 0x00, 0x00, 0x00, 0x00};
  for (uint32_t i = 0; i < sizeof(table); ++i) RawWrite8(m, kConfigTable + i, table[i]);
  ConfigureEbdaBda(m, c.int15.ebda_enabled);
  LoadEs(cpu, 0x0000);
  cpu.BX = kConfigTable;
  return Ok(cpu);
}

bool EbdaSegment(core::CPU286& cpu, BiosIntContext& c) {
  if (!c.int15.ebda_enabled) return Fail(cpu, 0x86);
  ConfigureEbdaBda(*c.memory, true);
  LoadEs(cpu, kEbdaSegment);
  cpu.BX = 0x0000;
  return Ok(cpu);
}

// The GDT the caller built at ES:SI: source and destination descriptors at +10h and +18h.
bool BlockMove(core::CPU286& cpu, BiosIntContext& c) {
  const core::PhysicalMemory& m = *c.memory;
  core::Bus& bus = *c.int10.bus;
  const uint64_t g = uint64_t{SegmentBase(cpu.ES, cpu.es_cache_)} + cpu.SI;
  const auto byte = [&](uint64_t offset) { return uint32_t{RawRead8(m, g + offset)}; };
  const uint32_t source_limit = byte(0x10) | byte(0x11) << 8;
  const uint32_t source = byte(0x12) | byte(0x13) << 8 | byte(0x14) << 16;
  const uint32_t dest_limit = byte(0x18) | byte(0x19) << 8;
  const uint32_t dest = byte(0x1A) | byte(0x1B) << 8 | byte(0x1C) << 16;
  const uint32_t n = uint32_t{cpu.CX} * 2;
  // A segment that runs past the top of the 24-bit address space would wrap onto the vector
  // table; the move is refused like one that exceeds its limits.
  const bool fits = source_limit + 1 >= n && dest_limit + 1 >= n && source + n <= 0x1000000 && dest + n <= 0x1000000;
  const bool a20_was_on = bus.a20_enabled_;
  if (fits) {
    SetA20(c, true);
    // Through the bus, as the processor's moves would go: display memory is reached through
    // its window, bytes beyond the installed RAM read FFh and are not written.
    for (uint32_t i = 0; i < n; ++i) bus.Write8(dest + i, bus.Read8(source + i));
  }
  SetA20(c, a20_was_on);
  cpu.AX = fits ? 0x0000 : 0x0080;
  cpu.CF = fits ? 0 : 1;
  return true;
}

bool ExtendedMemorySize(core::CPU286& cpu, const BiosIntContext& c) {
  const uint64_t size = c.memory->size_;
  cpu.AX = size <= 0x100000 ? 0 : static_cast<uint16_t>((size - 0x100000) >> 10);
  cpu.CF = 0;
  return true;
}

bool A20Gate(core::CPU286& cpu, BiosIntContext& c) {
  switch (Al(cpu)) {
    case 0x00: SetA20(c, false); return Ok(cpu);
    case 0x01: SetA20(c, true); return Ok(cpu);
    case 0x02:
      cpu.AX = c.int10.bus->a20_enabled_ ? 1 : 0;
      cpu.CF = 0;
      return true;
    case 0x03:
      cpu.BX = AtModelExposesFastA20Gate92() ? 0x0003 : 0x0001;
      return Ok(cpu);
    default: return Fail(cpu, 0x86);
  }
}

// --- Pointing device (C2h) ---

// The handler installed with AL=07h lives in the EBDA, where the ROM's IRQ 12 handler finds it
// (the segment at 040Eh). Offsets in the EBDA, shared with the ROM:
constexpr uint32_t kPdHandler = 0x22;  // far pointer
constexpr uint32_t kPdIndex = 0x26;    // bytes of the current packet gathered so far (0-2)
constexpr uint32_t kPdFlags = 0x27;
constexpr uint8_t kPdInstalled = 0x80;  // a handler is installed
constexpr uint8_t kPdEnabled = 0x40;    // the device was enabled with AL=00h BH=01h
// Sample rates of the AL=02h codes 00h-06h, in reports per second.
constexpr uint8_t kSampleRates[7] = {10, 20, 40, 60, 80, 100, 200};

enum PdStatus : uint8_t { kPdInvalidFunction = 0x01, kPdInvalidInput = 0x02, kPdInterfaceError = 0x03 };

// The EBDA's physical address, 0 when there is none.
uint32_t Ebda(const core::PhysicalMemory& m) { return uint32_t{ReadPhysWord(m, 0x040E)} << 4; }

// Sets and clears bits of the EBDA's pointing-device flags and starts a new packet.
void UpdatePdFlags(core::PhysicalMemory& m, uint8_t set, uint8_t clear) {
  const uint32_t e = Ebda(m);
  if (e == 0) return;
  RawWrite8(m, e + kPdFlags, static_cast<uint8_t>((RawRead8(m, e + kPdFlags) & ~clear) | set));
  RawWrite8(m, e + kPdIndex, 0);
}

void EnableTail(KbcState& k) {
  k.command_byte = static_cast<uint8_t>((k.command_byte & ~0x20) | 0x02);
  k.pic_slave->SetMask(static_cast<uint8_t>(k.pic_slave->imr & ~(1u << k.aux_irq_line)));
}

bool PointingDevice(core::CPU286& cpu, BiosIntContext& c) {
  if (!c.int15.c2_enabled) return Fail(cpu, 0x86);
  KbcState& k = *c.kbc;
  core::PhysicalMemory& m = *c.memory;
  const uint8_t bh = Bh(cpu);
  switch (Al(cpu)) {
    case 0x00:  // enable (BH=01h) or disable (BH=00h)
      if (bh == 0x00) {
        k.aux_disabled = true;
        k.aux_reporting = false;
        k.command_byte = static_cast<uint8_t>((k.command_byte & ~0x02) | 0x20);
        k.pic_slave->SetMask(static_cast<uint8_t>(k.pic_slave->imr | 1u << k.aux_irq_line));
        UpdatePdFlags(m, 0, kPdEnabled);
      } else if (bh == 0x01) {
        k.aux_disabled = false;
        k.aux_reporting = true;
        EnableTail(k);
        UpdatePdFlags(m, kPdEnabled, 0);
      } else {
        return Fail(cpu, kPdInvalidInput);
      }
      return Ok(cpu);
    case 0x01:  // reset
      k.aux_disabled = k.aux_reporting = k.aux_expect_rate = k.aux_expect_resolution = false;
      k.aux_scaling = 0;
      k.aux_sample_rate = 100;
      k.aux_resolution = 2;
      UpdatePdFlags(m, 0, kPdEnabled);
      cpu.BX = 0x00AA;
      return Ok(cpu);
    case 0x02:  // sample rate, as a code
      if (bh >= sizeof(kSampleRates)) return Fail(cpu, kPdInvalidInput);
      k.aux_sample_rate = kSampleRates[bh];
      return Ok(cpu);
    case 0x03:  // resolution code 0-3: 1, 2, 4 or 8 counts per millimetre
      if (bh > 0x03) return Fail(cpu, kPdInvalidInput);
      k.aux_resolution = bh;
      return Ok(cpu);
    case 0x04:  // device type: a standard mouse
      cpu.BX &= 0x00FF;
      return Ok(cpu);
    case 0x05:  // initialize with a packet size of BH bytes
      if (bh < 0x01 || bh > 0x08) return Fail(cpu, kPdInvalidInput);
      k.aux_disabled = false;
      k.aux_reporting = false;
      EnableTail(k);
      UpdatePdFlags(m, 0, kPdEnabled);
      return Ok(cpu);
    case 0x06:  // extended commands
      if (bh == 0x00) {
        // The device's status bytes: mode, reporting, scaling and the buttons (right bit 0,
        // middle bit 1, left bit 2), then the resolution code and the sample rate.
        const uint8_t b = k.aux_buttons;
        uint8_t status = static_cast<uint8_t>((b & 0x01) << 2 | (b & 0x02) >> 1 | (b & 0x04) >> 1);
        if (k.aux_reporting) status |= 0x20;
        if (k.aux_scaling != 0) status |= 0x10;
        cpu.BX = static_cast<uint16_t>((cpu.BX & 0xFF00) | status);
        cpu.CX = static_cast<uint16_t>((cpu.CX & 0xFF00) | k.aux_resolution);
        cpu.DX = static_cast<uint16_t>((cpu.DX & 0xFF00) | k.aux_sample_rate);
        return Ok(cpu);
      }
      if (bh == 0x01 || bh == 0x02) {
        k.aux_scaling = bh - 1;
        return Ok(cpu);
      }
      return Fail(cpu, kPdInvalidFunction);
    case 0x07: {  // the handler at ES:BX; 0000:0000 removes it
      const uint32_t e = Ebda(m);
      if (e == 0) return Fail(cpu, kPdInterfaceError);
      RawWrite16(m, e + kPdHandler, cpu.BX);
      RawWrite16(m, e + kPdHandler + 2, cpu.ES);
      const bool installed = cpu.BX != 0 || cpu.ES != 0;
      UpdatePdFlags(m, installed ? kPdInstalled : 0, installed ? 0 : kPdInstalled);
      return Ok(cpu);
    }
    case 0x08:  // a byte to the device
      KbcHandleAuxWrite(k, bh);
      return Ok(cpu);
    case 0x09:  // the device's last byte
      cpu.BX = static_cast<uint16_t>((cpu.BX & 0x00FF) | k.aux_last_byte << 8);
      return Ok(cpu);
    default: return Fail(cpu, kPdInvalidFunction);
  }
}

}  // namespace

Int15RuntimeConfig ResolveInt15RuntimeConfig(const core::PhysicalMemory& memory, bool rom_calls_keyboard_intercept) {
  Int15RuntimeConfig c;
  c.keyboard_intercept = rom_calls_keyboard_intercept;
  c.ebda_enabled = memory.size_ > 0x9FFFF && !utils::environment_variable_flag_enabled("PELLORN_DISABLE_INT15_EBDA");
  c.model_byte = 0xFC;
  utils::try_get_environment_variable_u8("PELLORN_INT15_C0_MODEL", &c.model_byte);
  c.c2_enabled = !utils::environment_variable_flag_enabled("PELLORN_DISABLE_INT15_C2") && c.model_byte != 0xFC;
  return c;
}

uint8_t ConfigurationFeatureByte1(const Int15RuntimeConfig& config) {
  constexpr uint8_t kSecondPic = 0x40, kRealTimeClock = 0x20, kKeyboardIntercept = 0x10, kEbda = 0x04;
  return static_cast<uint8_t>(kSecondPic | kRealTimeClock | (config.keyboard_intercept ? kKeyboardIntercept : 0) |
                              (config.ebda_enabled ? kEbda : 0));
}

bool AtModelExposesFastA20Gate92() {
  const char* v = utils::nonempty_environment_variable("PELLORN_PORT92_A20");
  return v == nullptr || v[0] != '0';
}

bool Int15Service(core::CPU286& cpu, BiosIntContext& ctx) {
  const bool protected_mode = (cpu.msw_ & 1) != 0;
  switch (Ah(cpu)) {
    case 0xC0: return !protected_mode && ConfigurationTable(cpu, ctx);
    case 0xC1: return !protected_mode && EbdaSegment(cpu, ctx);
    case 0x87: return BlockMove(cpu, ctx);
    case 0x88: return ExtendedMemorySize(cpu, ctx);
    case 0x24: return A20Gate(cpu, ctx);
    case 0xC2: return PointingDevice(cpu, ctx);
    default: return false;
  }
}

}  // namespace pellorn::machine

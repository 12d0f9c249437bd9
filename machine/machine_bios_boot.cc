// The bootstrap service INT 19h: loads the boot sector of the floppy or of hard disk 0 at
// 0000:7C00 and starts it as a PC/AT BIOS would, after refreshing the fixed-disk parameter
// tables (vectors 41h and 46h) and the other low-memory tables that describe the disks.
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

// The system's own 16-byte table layout (not the PC/AT one): highest cylinder at 00h and 07h,
// heads at 02h, FFFFh at 03h, sectors per track at 09h. An absent disk gets zeros.
void WriteFixedDiskParamTableAt(core::PhysicalMemory& memory, uint32_t address,
                                const devices::BlockGeometry* geometry) {
  uint8_t t[16] = {};
  if (geometry != nullptr && geometry->IsComplete()) {
    const uint32_t c = geometry->cylinders - 1;
    t[0] = static_cast<uint8_t>(c);
    t[1] = static_cast<uint8_t>(c >> 8);
    t[2] = static_cast<uint8_t>(geometry->heads);
    t[3] = t[4] = 0xFF;
    t[7] = static_cast<uint8_t>(c);
    t[8] = static_cast<uint8_t>(c >> 8);
    t[9] = static_cast<uint8_t>(geometry->sectors_per_track);
  }
  for (uint32_t k = 0; k < 16; ++k) RawWrite8(memory, address + k, t[k]);
}

// Writes bytes in order and stops at the first one outside RAM.
void WriteCascade(core::PhysicalMemory& memory, const uint32_t* addresses, const uint8_t* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (addresses[i] >= memory.size_) return;
    RawWrite8(memory, addresses[i], values[i]);
  }
}

}  // namespace

void PublishFixedDiskParameterTables(core::PhysicalMemory& memory, const devices::HardDiskDevice& disk0,
                                     const devices::HardDiskDevice& disk1) {
  WriteFixedDiskParamTableAt(memory, 0x0820, disk0.IsPresent() ? &disk0.geometry() : nullptr);
  WriteFixedDiskParamTableAt(memory, 0x0830, disk1.IsPresent() ? &disk1.geometry() : nullptr);
  static constexpr uint32_t kAt[8] = {0x104, 0x105, 0x106, 0x107, 0x118, 0x119, 0x11A, 0x11B};
  static constexpr uint8_t kVectors[8] = {0x20, 0x08, 0x00, 0x00, 0x30, 0x08, 0x00, 0x00};
  WriteCascade(memory, kAt, kVectors, 8);
}

void ConfigureEbdaBda(core::PhysicalMemory& memory, bool ebda) {
  static constexpr uint32_t kAt[6] = {0x040E, 0x040F, 0x0413, 0x0414, 0x9FC00, 0x9FC01};
  const uint8_t with[6] = {0xC0, 0x9F, 0x7F, 0x02, 0x01, 0x00};     // EBDA 9FC0h, 639 KiB, 1 KiB
  const uint8_t without[6] = {0x00, 0x00, 0x80, 0x02, 0x00, 0x00};  // 640 KiB
  WriteCascade(memory, kAt, ebda ? with : without, 6);
}

bool Int19Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  if ((cpu.msw_ & 1) != 0) {  // protected mode: refuse politely
    cpu.AX = 0x4F53;
    cpu.CF = 0;
    return true;
  }
  std::vector<uint8_t> sector;
  uint8_t drive = 0;
  if (!LoadInt19BootSector(ctx, sector, drive)) return false;  // the ROM's INT 19h runs
  core::PhysicalMemory& m = *ctx.memory;
  for (uint32_t i = 0; i < 512; ++i) RawWrite8(m, 0x7C00 + i, sector[i]);
  if (m.size_ > 0x0475) WriteBdaHardDiskCount(m, *ctx.hard_disk0, *ctx.hard_disk1);
  PublishFixedDiskParameterTables(m, *ctx.hard_disk0, *ctx.hard_disk1);
  InstallMouseIvtStub(m);
  cpu.AX = cpu.BX = cpu.CX = 0;
  cpu.DX = drive;
  cpu.SP = 0x7C00;
  cpu.BP = cpu.SI = cpu.DI = 0;
  LoadRealModeSegment(cpu, cpu.CS, cpu.cs_cache_, 0, true);
  LoadRealModeSegment(cpu, cpu.DS, cpu.ds_cache_, 0, false);
  LoadRealModeSegment(cpu, cpu.ES, cpu.es_cache_, 0, false);
  LoadRealModeSegment(cpu, cpu.SS, cpu.ss_cache_, 0, false);
  cpu.IP = 0x7C00;
  cpu.IF = 1;
  cpu.DF = 0;
  cpu.ZF = 0;
  cpu.CF = 0;
  return true;  // the CPU continues at 0000:7C00; nothing was pushed
}

}  // namespace pellorn::machine

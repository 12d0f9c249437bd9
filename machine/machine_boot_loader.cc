// Finding the boot sector for INT 19h: the floppy first, then hard disk 0 (its master boot
// record, or the active partition's boot sector behind an MBR that only loops on itself).
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

bool HasBootSignature(const std::vector<uint8_t>& s) { return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA; }

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

bool LoadInt19BootSector(BiosIntContext& ctx, std::vector<uint8_t>& sector, uint8_t& drive) {
  sector.assign(512, 0);
  drive = 0x00;
  if (ctx.floppy->IsPresent() && ctx.floppy->ReadSectors(0, 1, sector.data()) && HasBootSignature(sector))
    return true;
  devices::HardDiskDevice& disk = *ctx.hard_disk0;
  std::fill(sector.begin(), sector.end(), 0);
  if (!disk.IsPresent() || !disk.ReadSectors(0, 1, sector.data()) || !HasBootSignature(sector)) return false;
  if (sector[0] == 0xEB && sector[1] == 0xFE) {
    // An MBR that jumps to itself: boot the first active partition with a valid boot sector.
    std::vector<uint8_t> candidate(512, 0);
    for (uint32_t entry = 0x1BE; entry <= 0x1EE; entry += 16) {
      const uint8_t* e = sector.data() + entry;
      const uint32_t start = Le32(e + 8), count = Le32(e + 12);
      if ((e[0] & 0x80) == 0 || e[4] == 0 || start == 0 || count == 0) continue;
      if (disk.ReadSectors(start, 1, candidate.data()) && HasBootSignature(candidate)) {
        sector = candidate;
        break;
      }
    }
  }
  drive = 0x80;
  return true;
}

}  // namespace pellorn::machine

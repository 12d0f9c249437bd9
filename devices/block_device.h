// The abstract 512-byte sector device behind the BIOS disk services, and the
// cylinder/head/sector geometry shared by the floppy and hard-disk images.
#pragma once

#include <cstdint>

namespace pellorn::devices {

// Disk layout. Sectors are numbered from 1, heads and cylinders from 0.
// A geometry is complete (the disk is usable) only when all four fields are
// non-zero; LBA = (cylinder * heads + head) * sectors_per_track + sector - 1.
struct BlockGeometry {
  uint32_t sector_size = 512;
  uint32_t sectors_per_track = 0;
  uint32_t heads = 0;
  uint32_t cylinders = 0;

  bool IsComplete() const {
    return sector_size != 0 && sectors_per_track != 0 && heads != 0 && cylinders != 0;
  }
};

// Validates a CHS address against `geometry` and a device's sector count and
// returns its LBA in `lba`. Returns false, leaving `lba` untouched, when the
// geometry is incomplete, cylinder >= cylinders, head >= heads, sector is 0 or
// above sectors_per_track, or the LBA is not below `sector_count`. All
// arithmetic is 64-bit, so no input can overflow it.
inline bool ChsToLbaForGeometry(const BlockGeometry& geometry, uint64_t sector_count,
                                uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) {
  if (!geometry.IsComplete()) return false;
  if (cylinder >= geometry.cylinders || head >= geometry.heads) return false;
  if (sector == 0 || sector > geometry.sectors_per_track) return false;
  const uint64_t result =
      (uint64_t{cylinder} * geometry.heads + head) * geometry.sectors_per_track + (sector - 1u);
  if (result >= sector_count) return false;
  lba = result;
  return true;
}

// A disk offered to the firmware as numbered sectors. Not thread-safe: the
// machine calls it from the host thread only.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  // Power-on of the drive: clears the transfer counters (the image stays).
  virtual void Reset() = 0;
  // True when an image is attached and its geometry is complete.
  virtual bool IsPresent() const = 0;
  // True when the attached image refuses writes; false with no image.
  virtual bool IsReadOnly() const = 0;
  // Bytes per sector; 512 also while no image is attached.
  virtual uint32_t SectorSize() const = 0;
  // Number of addressable sectors; 0 while not present.
  virtual uint64_t SectorCount() const = 0;
  // Copies `count` whole sectors from `lba` into `buffer`. False, with nothing
  // copied, when not present, `buffer` is null, `count` is 0 or the span
  // [lba, lba + count) does not lie inside the disk.
  virtual bool ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const = 0;
  // Copies `count` whole sectors from `buffer` into the image held in memory.
  // The same checks as ReadSectors, and false on a read-only image.
  virtual bool WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) = 0;
};

}  // namespace pellorn::devices

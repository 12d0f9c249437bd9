// Guest physical memory: the installed RAM size over one process-wide 16 MiB store.
#pragma once

#include <cstdint>

namespace pellorn::core {

inline constexpr uint64_t kMaxPhysicalMemory = 0x1000000;  // 16 MiB: the 80286's 24 address lines

class PhysicalMemory {
 public:
  // Installs `size` bytes (clamped to 16 MiB) over the shared store and zero-fills them.
  // Above 1 MiB the first 256 bytes get a fixed pattern (see memory.cc).
  explicit PhysicalMemory(uint64_t size);

  // Allocates the zero-filled process-wide store if it does not exist yet.
  static void EnsureStorageAllocated();

  // Raw byte access without A20 mask or memory-mapped regions: not-installed bytes read FFh
  // and ignore writes. The machine layer uses these for its BIOS data-area work.
  uint8_t ReadRaw8(uint32_t address) const { return address < size_ ? data_[address] : 0xFF; }
  void WriteRaw8(uint32_t address, uint8_t value) {
    if (address < size_) data_[address] = value;
  }

  uint64_t size_ = 0;          // installed bytes, at most 16 MiB
  static uint8_t* data_;       // the shared 16 MiB store; lives until process exit
};

}  // namespace pellorn::core

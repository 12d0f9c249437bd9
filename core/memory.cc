// Process-wide storage of guest RAM.
#include "core/memory.h"

#include <cstring>
#include <memory>

namespace pellorn::core {

uint8_t* PhysicalMemory::data_ = nullptr;

namespace {
// Owns the 16 MiB store; released at process exit.
std::unique_ptr<uint8_t[]> g_physical_memory_storage;
}  // namespace

void PhysicalMemory::EnsureStorageAllocated() {
  if (data_ != nullptr) return;
  g_physical_memory_storage = std::make_unique<uint8_t[]>(kMaxPhysicalMemory);  // zero-filled
  data_ = g_physical_memory_storage.get();
}

PhysicalMemory::PhysicalMemory(uint64_t size) : size_(size) {
  EnsureStorageAllocated();
  if (size_ > kMaxPhysicalMemory) size_ = kMaxPhysicalMemory;
  if (size_ == 0) return;
  // A second machine in the same process starts from zeroed RAM.
  std::memset(data_, 0, size_);
  // Extended memory starts with a recognisable pattern rather than zeros, so software that
  // probes for wrap-around at 1 MiB (A20) sees a difference from low memory.
  const uint64_t end = size_ < 0x100100 ? size_ : 0x100100;
  for (uint64_t i = 0x100000; i < end; ++i) data_[i] = static_cast<uint8_t>(((i >> 1) & 0xFF) ^ 0xA5);
}

}  // namespace pellorn::core

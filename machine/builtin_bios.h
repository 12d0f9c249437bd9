// The BIOS ROM image that the build assembles from rom/ and links into the library.
#pragma once

#include <cstdint>
#include <span>

namespace pellorn::machine {

// Returns our own 64 KiB BIOS ROM image; load it with Machine::LoadBIOS.
std::span<const uint8_t> BuiltinBiosImage();

}  // namespace pellorn::machine

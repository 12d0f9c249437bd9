// DOS file control blocks: where the normal part of an FCB starts, and its drive and blank-
// padded 8.3 name as text. Exported helpers for hosts that follow FCB calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellorn::machine {

// 7 for an extended FCB (first byte FFh), whose normal part follows a 7-byte header; else 0.
size_t DosFcbBodyOffset(uint8_t first_byte);

// "C:FOO.TXT" from drive 3, "FOO     " and "TXT": the prefix is the drive letter and ':' for
// drive 1-26 (0 is the default drive: none); name and extension lose their trailing blanks, a
// leading 05h stands for E5h, the dot appears only with an extension. No case conversion.
std::string FormatDosFcbName(uint8_t drive, const uint8_t (&name)[8], const uint8_t (&extension)[3]);

}  // namespace pellorn::machine

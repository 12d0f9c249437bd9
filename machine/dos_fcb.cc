// DOS file control block helpers.
#include "machine/dos_fcb.h"

namespace pellorn::machine {

namespace {

// The bytes without trailing blanks; a first byte of 05h is the escape DOS uses for a name
// that really begins with E5h (the deleted-entry mark in a directory).
template <size_t N>
std::string FcbField(const uint8_t (&field)[N]) {
  size_t length = N;
  while (length > 0 && field[length - 1] == ' ') --length;
  std::string text(reinterpret_cast<const char*>(field), length);
  if (!text.empty() && field[0] == 0x05) text[0] = static_cast<char>(0xE5);
  return text;
}

}  // namespace

size_t DosFcbBodyOffset(uint8_t first_byte) { return first_byte == 0xFF ? 7 : 0; }

std::string FormatDosFcbName(uint8_t drive, const uint8_t (&name)[8], const uint8_t (&extension)[3]) {
  std::string text;
  if (drive >= 1 && drive <= 26) {
    text += static_cast<char>('@' + drive);
    text += ':';
  }
  text += FcbField(name);
  const std::string ext = FcbField(extension);
  if (!ext.empty()) text += '.' + ext;
  return text;
}

}  // namespace pellorn::machine

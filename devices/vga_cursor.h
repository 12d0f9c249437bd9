// The text cursor as the VGA's CRTC registers give it, which Machine::GetVgaTextCursor returns.
// Part of the installed interface.
#pragma once

#include <cstdint>

namespace pellorn::devices {

struct VgaTextCursorInfo {
  bool visible;       // CRTC 0Ah bit 5 clear
  uint16_t position;  // cell index, CRTC 0Eh:0Fh
  uint8_t start;      // CRTC 0Ah & 1Fh
  uint8_t end;        // CRTC 0Bh & 1Fh
};

}  // namespace pellorn::devices

// System services INT 15h: the settings Reset resolves for them, and the service entry.
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::machine {

struct BiosIntContext;

struct Int15RuntimeConfig {
  bool ebda_enabled = false;  // an extended BIOS data area at 9FC0h
  uint8_t model_byte = 0xFC;
  bool c2_enabled = false;    // pointing-device services answered
  bool keyboard_intercept = false;  // the ROM's keyboard interrupt calls AH=4Fh
};

// EBDA on with RAM above 9FFFFh unless PELLORN_DISABLE_INT15_EBDA; model byte FCh or
// PELLORN_INT15_C0_MODEL; C2h services on when not disabled and the model is not FCh;
// keyboard_intercept as the caller knows it of the loaded ROM.
Int15RuntimeConfig ResolveInt15RuntimeConfig(const core::PhysicalMemory& memory, bool rom_calls_keyboard_intercept);
// Feature byte 1 of the configuration table: what the machine has. 40h a second 8259, 20h the
// real-time clock, 10h the keyboard intercept (AH=4Fh) when the ROM calls it, 04h the EBDA.
// Software tells an AT from an XT by bit 6.
uint8_t ConfigurationFeatureByte1(const Int15RuntimeConfig& config);
// Port 92h offers the fast A20 gate unless PELLORN_PORT92_A20 begins with '0'.
bool AtModelExposesFastA20Gate92();
// Serves one INT 15h call (true, whatever its status); false declines it and the ROM's
// handler runs. C0h and C1h are declined in protected mode.
bool Int15Service(core::CPU286& cpu, BiosIntContext& ctx);

}  // namespace pellorn::machine

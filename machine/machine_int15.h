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
};

// EBDA on with RAM above 9FFFFh unless PELLORN_DISABLE_INT15_EBDA; model byte FCh or
// PELLORN_INT15_C0_MODEL; C2h services on when not disabled and the model is not FCh.
Int15RuntimeConfig ResolveInt15RuntimeConfig(const core::PhysicalMemory& memory);
// Port 92h offers the fast A20 gate unless PELLORN_PORT92_A20 begins with '0'.
bool AtModelExposesFastA20Gate92();
// Serves one INT 15h call (true, whatever its status); false declines it and the ROM's
// handler runs. C0h and C1h are declined in protected mode.
bool Int15Service(core::CPU286& cpu, BiosIntContext& ctx);

}  // namespace pellorn::machine

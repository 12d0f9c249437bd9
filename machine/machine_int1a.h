// The host-side time service (INT 1Ah): the BIOS tick count at 046Ch-0470h and the
// real-time clock held in the CMOS RAM, read and written as stored (BCD, no conversion).
#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::machine {

struct BiosIntContext;

// BIOS data-area fields of the timer tick (raw memory: bytes beyond the RAM read FFh).
inline constexpr uint32_t kBdaTickCountLow = 0x046C;   // u16
inline constexpr uint32_t kBdaTickCountHigh = 0x046E;  // u16
inline constexpr uint32_t kBdaMidnightFlag = 0x0470;   // u8

// Serves the INT 1Ah function in AH on `memory` and the 128 CMOS registers `cmos`:
// 00h read ticks (clears the midnight flag), 01h set ticks, 02h/03h read/set time,
// 04h/05h read/set date; any other AH does nothing. CF is cleared in every case. Always true.
bool ServeInt1a(core::CPU286& cpu, core::PhysicalMemory& memory, uint8_t* cmos);

// The hook entry: ServeInt1a on the context's memory and CMOS RAM. Always true: the call
// never reaches the ROM, in real and in protected mode alike.
bool Int1aHook(core::CPU286& cpu, BiosIntContext& ctx);

}  // namespace pellorn::machine

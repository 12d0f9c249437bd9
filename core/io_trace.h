// The host's port observer: the callback type that Bus::ConfigureIoTrace and
// Machine::ConfigureIoTrace take. Part of the installed interface.
#pragma once

#include <cstdint>

namespace pellorn::core {

// Called for every port access while the trace is on: direction, whether no device handles
// the port, the port and value, the access width in bits, the bus's three context values,
// the machine tick and the host's pointer. Must not throw.
using IoTraceCallback = void (*)(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width_bits,
                                 uint16_t context_word1, uint16_t context_word2, uint8_t context_byte, uint64_t tick,
                                 void* user) noexcept;

}  // namespace pellorn::core

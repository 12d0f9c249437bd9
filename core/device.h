// Root interface of the timed devices of the machine (the VGA adapter is one).
#pragma once

#include <cstdint>

namespace pellorn::core {

class Device {
 public:
  virtual ~Device() = default;
  // Returns the device to its power-on state.
  virtual void Reset() = 0;
  // Advances the device by `ticks` units of its own clock.
  virtual void Tick(uint64_t ticks) = 0;
};

}  // namespace pellorn::core

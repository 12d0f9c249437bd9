// Placeholder step until the instruction set lands.
#include "core/cpu286.h"

namespace pellorn::core {
void CPU286::Step() {
  if (bus_ == nullptr) PanicCpu286StepNullBus();
  state_.cycle_count += 1;
}
}  // namespace pellorn::core

// The processor-shutdown hook. Resuming shutdown code 09h on the host side is not done yet:
// the hook declines, and the CPU's own shutdown path runs.
#include "machine/machine_impl.h"

namespace pellorn::machine {

bool MachineShutdownHook(core::CPU286* /*cpu*/, void* /*context*/) { return false; }

}  // namespace pellorn::machine

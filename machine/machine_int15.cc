// The INT 15h settings resolved at Reset. The functions themselves are not served yet: every
// INT 15h and INT 2Fh call is declined and goes to the ROM or the guest's handler.
#include "machine/machine_int15.h"

#include "utils/utils.h"

namespace pellorn::machine {

Int15RuntimeConfig ResolveInt15RuntimeConfig(const core::PhysicalMemory& memory) {
  Int15RuntimeConfig c;
  c.ebda_enabled = memory.size_ > 0x9FFFF && !utils::environment_variable_flag_enabled("PELLORN_DISABLE_INT15_EBDA");
  c.model_byte = 0xFC;
  utils::try_get_environment_variable_u8("PELLORN_INT15_C0_MODEL", &c.model_byte);
  c.c2_enabled = !utils::environment_variable_flag_enabled("PELLORN_DISABLE_INT15_C2") && c.model_byte != 0xFC;
  return c;
}

bool AtModelExposesFastA20Gate92() {
  const char* v = utils::nonempty_environment_variable("PELLORN_PORT92_A20");
  return v == nullptr || v[0] != '0';
}

bool Int15Service(core::CPU286& /*cpu*/, BiosIntContext& /*ctx*/) { return false; }

bool Int2fService(core::CPU286& /*cpu*/, BiosIntContext& /*ctx*/) { return false; }

}  // namespace pellorn::machine

// The INT 21h return matching of the run loop's DOS tracking.
#include "machine/machine_dos_trace.h"

namespace pellorn::machine {

bool MatchesTrackedInt21Site(const core::CPUState& state, uint16_t site_cs, uint16_t site_ip) {
  if (site_cs == 0) return false;
  if (state.ret_resume_cs == site_cs && state.ret_resume_ip == site_ip) return true;
  if (state.ret_caller_cs != site_cs) return false;
  return site_ip == state.ret_caller_ip || site_ip == static_cast<uint16_t>(state.ret_caller_ip + 2);
}

}  // namespace pellorn::machine

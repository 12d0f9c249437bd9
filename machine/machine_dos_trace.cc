// The INT 21h return matching of the run loop's DOS tracking. Refreshing DOS's drive tables
// after a host-side change of drive D: is not done yet: the refresh entry points do nothing.
#include "machine/machine_dos_trace.h"

namespace pellorn::machine {

bool MatchesTrackedInt21Site(const core::CPUState& state, uint16_t site_cs, uint16_t site_ip) {
  if (site_cs == 0) return false;
  if (state.ret_resume_cs == site_cs && state.ret_resume_ip == site_ip) return true;
  if (state.ret_caller_cs != site_cs) return false;
  return site_ip == state.ret_caller_ip || site_ip == static_cast<uint16_t>(state.ret_caller_ip + 2);
}

void RefreshDosDriveState(core::PhysicalMemory& /*memory*/, DosCdsCache& /*cache*/, uint8_t /*drive*/) {}

void RefreshDosDriveStateForInt13(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive) {
  RefreshDosDriveState(memory, cache, drive);
}

void RollbackHardDiskAfterFlushFailureForInt13(core::PhysicalMemory& memory, DosCdsCache& cache,
                                               devices::HardDiskDevice& disk, uint8_t disk_index) {
  if (disk_index == 1 && disk.IsPresent()) RefreshDosDriveState(memory, cache, 3);
}

}  // namespace pellorn::machine

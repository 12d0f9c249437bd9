// DOS awareness: where DOS keeps its drive tables (so a host-side change of drive D: can be
// made visible to it) and the matching of INT 21h returns used by the run loop's tracking.
// The machine core gives the state and the matching rule; the DOS unit fills in the refresh.
#pragma once

#include <cstdint>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "devices/hard_disk_device.h"

namespace pellorn::machine {

struct DosCdsCache {
  bool valid = false;
  uint32_t cds_base = 0;       // physical address of the CDS array
  uint32_t entry_size = 0;     // 81 or 88
  uint8_t drive_count = 0;
  uint32_t list_of_lists = 0;  // 0: not found yet
};

// Whether the return the CPU matched last belongs to the INT 21h at site_cs:site_ip.
bool MatchesTrackedInt21Site(const core::CPUState& state, uint16_t site_cs, uint16_t site_ip);
// Marks DOS's state of `drive` (0 = A:) stale so DOS reads the disk again.
void RefreshDosDriveState(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive);
void RefreshDosDriveStateForInt13(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive);
// After a failed flush of hard disk `disk_index` (1: drive D:), makes DOS reread it.
void RollbackHardDiskAfterFlushFailureForInt13(core::PhysicalMemory& memory, DosCdsCache& cache,
                                               devices::HardDiskDevice& disk, uint8_t disk_index);

}  // namespace pellorn::machine

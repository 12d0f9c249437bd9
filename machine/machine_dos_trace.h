// DOS awareness: where DOS keeps its drive tables (so a host-side change of drive D: can be
// made visible to it; dos_drive_state.cc) and the matching of INT 21h returns used by the run
// loop's tracking (machine_dos_trace.cc).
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
// Marks DOS's state of `drive` (0 = A:) stale so DOS reads the disk again: the drive's
// current-directory entry, its parameter block (media check forced, free space unknown) and
// every disk buffer of the drive, dirty ones included, which are dropped so that DOS can never
// write them back over the host's change. Nothing in guest memory is written unless the List
// of Lists, the CDS array, the drive's entry (a physical drive) and the buffer chain's start
// all validate; otherwise the cache is emptied.
void RefreshDosDriveState(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive);
void RefreshDosDriveStateForInt13(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive);
// After a failed flush of hard disk `disk_index` (1: drive D:), makes DOS reread it.
void RollbackHardDiskAfterFlushFailureForInt13(core::PhysicalMemory& memory, DosCdsCache& cache,
                                               devices::HardDiskDevice& disk, uint8_t disk_index);

// The pieces of the refresh, for tests.
// Whether n CDS entries of s bytes at base each hold a path of their own drive ("X:\" and a
// terminating zero within the 67-byte path field; a SUBST or JOIN entry may name any drive),
// whatever the current directory is.
bool LooksLikeDosCdsArray(const core::PhysicalMemory& memory, uint32_t base, uint32_t entry_size, uint8_t count);
// Finds the List of Lists in conventional memory from 0500h and fills the cache; false (cache
// emptied) when none validates.
bool DiscoverAndCacheDosSysinitVar(const core::PhysicalMemory& memory, DosCdsCache& cache);
// The invalidation with a filled cache; false, with nothing written, when the tables do not
// validate (any more) or the drive is not a physical one.
bool InvalidateCachedDosDriveCds(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive);

}  // namespace pellorn::machine

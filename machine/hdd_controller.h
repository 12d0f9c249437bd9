// The hard-disk latency model: times INT 13h requests (command overhead, a seek that grows
// with the head travel, with jitter, and the transfer) and counts them down in guest
// nanoseconds, so that a parked transfer completes after a plausible mechanical delay.
#pragma once

#include <cstdint>

namespace pellorn::machine {

// Plain state, no virtual members; the machine holds one for both hard disks and the run loop
// counts it down. Hosts may drive one themselves. Not thread-safe.
// The model is off (no request is ever timed) while transfer_kbps is 0, its default.
class HddController {
 public:
  static constexpr uint32_t kLcgSeed = 0xABCD1234u;

  // Stores each value when finite and greater than 0, else 0.0. Nothing else changes.
  void Configure(double overhead_ms, double transfer_kbps, double full_stroke_seek_ms, double jitter_percent);
  // Forgets positions, statistics and the request in flight; the configuration stays.
  void Reset();
  // Drops the request in flight, keeping positions and statistics.
  void ResetActiveRequestState();
  // Zeroes the last_* timing and reported_request.
  void ClearReportedTiming();
  // One step of the jitter generator: state * 1664525 + 1013904223 (mod 2^32).
  uint32_t LcgNext();
  // Times one request of `sectors` sectors at `lba` on a disk of `disk_sectors` (the seek
  // stroke) and starts its count-down when its total time is positive.
  void Submit(uint64_t lba, uint8_t sectors, uint64_t disk_sectors);
  // Counts the request in flight down by `ns`; reaching zero sets completed.
  void TickGuestTimeNs(uint64_t ns);

  double overhead_ms = 0;           // per request
  double transfer_kbps = 0;         // KiB per second; 0 switches the timing off
  double full_stroke_seek_ms = 0;   // seek across the whole disk
  double seek_jitter_percent = 0;   // spread of a seek, percent of it
  uint64_t last_lba = 0;            // head position: LBA of the last timed request
  uint64_t next_lba = 0;            // LBA just after it
  uint32_t last_seek_distance = 0;  // 0-4095
  double last_seek_ms = 0;
  double last_transfer_ms = 0;
  double last_total_ms = 0;
  uint64_t request_count = 0;       // requests timed since Reset
  uint64_t reported_request = 0;    // 1-based number of the request the last_* belong to; 0 none
  uint32_t lcg_state = kLcgSeed;
  bool busy = false;                // a request is counting down
  uint64_t remaining_ns = 0;
  bool completed = false;           // counted to zero; cleared by whoever completes the transfer
  bool timing_valid = false;        // the last Submit timed a request
  uint32_t requests_in_flight = 0;  // 1 while busy
};

}  // namespace pellorn::machine

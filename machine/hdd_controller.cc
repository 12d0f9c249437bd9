// The hard-disk latency model's arithmetic.
#include "machine/hdd_controller.h"

#include <cmath>

namespace pellorn::machine {

namespace {
// NaN, infinities and negative values all end up as 0.0.
double PositiveOrZero(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }
}  // namespace

void HddController::Configure(double overhead, double rate, double stroke, double jitter) {
  overhead_ms = PositiveOrZero(overhead);
  transfer_kbps = PositiveOrZero(rate);
  full_stroke_seek_ms = PositiveOrZero(stroke);
  seek_jitter_percent = PositiveOrZero(jitter);
}

// Also clears an unconsumed completed flag; Submit runs this first, so a new request replaces one
// still counting down.
void HddController::ResetActiveRequestState() {
  remaining_ns = 0;
  completed = false;
  busy = false;
  requests_in_flight = 0;
}

void HddController::ClearReportedTiming() {
  last_seek_distance = 0;
  last_seek_ms = 0;
  last_transfer_ms = 0;
  last_total_ms = 0;
  reported_request = 0;
}

// Reseeding the generator makes the same sequence of requests draw the same jitter again.
void HddController::Reset() {
  last_lba = 0;
  next_lba = 0;
  request_count = 0;
  ClearReportedTiming();
  ResetActiveRequestState();
  timing_valid = false;
  lcg_state = kLcgSeed;
}

uint32_t HddController::LcgNext() {
  lcg_state = lcg_state * 1664525u + 1013904223u;
  return lcg_state;
}

void HddController::Submit(uint64_t lba, uint8_t sectors, uint64_t disk_sectors) {
  ResetActiveRequestState();
  // While the model is off, head position and request count stay as they were and busy stays
  // false, so no completion follows.
  if (transfer_kbps <= 0) {
    timing_valid = false;
    ClearReportedTiming();
    return;
  }
  // An empty disk counts as one sector, which avoids a division by zero.
  const double stroke = static_cast<double>(disk_sectors == 0 ? 1 : disk_sectors);
  const uint64_t delta = lba >= last_lba ? lba - last_lba : last_lba - lba;
  const double fraction = std::fmin(static_cast<double>(delta) / stroke, 1.0);

  double seek = 0;
  uint32_t distance = 0;
  if (lba != last_lba) {
    if (request_count > 0 && lba == next_lba) {
      seek = 1.5;  // the heads are already there: a track-to-track step at most
    } else {
      seek = full_stroke_seek_ms * fraction;
      if (seek_jitter_percent > 0 && seek > 0) {
        // A draw of 0xC0000000 gives 0.5, so an 8 ms seek with 10 percent jitter grows by 0.4 ms.
        // Sequential requests draw nothing.
        const double factor = LcgNext() * 0x1p-31 - 1.0;  // in [-1, 1)
        seek += factor * seek * (seek_jitter_percent / 100.0);
        if (seek < 0) seek = 0;
      }
    }
    distance = static_cast<uint32_t>(4095.0 * fraction);
  }

  last_lba = lba;
  last_seek_distance = distance;
  next_lba = lba + sectors;
  // Eight sectors at 1024 KiB/s take 4096 / 1048576 s, or 3.90625 ms.
  const double transfer = (sectors * 512.0) / (transfer_kbps * 1024.0) * 1000.0;
  const double total = (overhead_ms + seek) + transfer;
  last_seek_ms = seek;
  last_transfer_ms = transfer;
  request_count += 1;
  reported_request = request_count;
  last_total_ms = total;

  if (total > 0) {
    timing_valid = true;
    const double ns = total * 1'000'000.0;
    // Converting a double of 2^64 or more to uint64_t is undefined, hence the cap; a fraction
    // below 1 ns is raised to 1.
    remaining_ns = ns >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
    if (remaining_ns == 0) remaining_ns = 1;
    busy = true;
    requests_in_flight = 1;
  } else {
    // The position and request_count updated above remain.
    timing_valid = false;
    ClearReportedTiming();
  }
}

void HddController::TickGuestTimeNs(uint64_t ns) {
  if (ns == 0 || !busy) return;
  // Time beyond the end of the request is dropped, not carried over to the next one.
  if (ns >= remaining_ns) {
    remaining_ns = 0;
    busy = false;
    requests_in_flight = 0;
    completed = true;
  } else {
    remaining_ns -= ns;
  }
}

}  // namespace pellorn::machine

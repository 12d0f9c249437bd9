// What every benchmark shares: a fixed iteration count on request and the guest instruction
// counter, so that tools/callgrind_ipi.sh can difference two runs of known size.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace pellorn::bench {

// Applied to each registration: PELLORN_BENCH_ITERATIONS=n runs exactly n iterations (callgrind
// measurements), otherwise the library picks the count by time. Returns whether it fixed them.
inline bool FixedIterationsOnRequest(benchmark::internal::Benchmark* b) {
  const char* n = std::getenv("PELLORN_BENCH_ITERATIONS");
  if (n == nullptr || std::atoll(n) <= 0) return false;
  b->Iterations(std::atoll(n));
  return true;
}

// The guest instructions the run executed, as a rate and as a plain count.
inline void ReportGuestInstructions(benchmark::State& state, uint64_t executed) {
  state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
  state.counters["guest_insns"] = static_cast<double>(executed);
}

}  // namespace pellorn::bench

// Video mode sets: a guest loop of a thousand INT 10h mode sets (12h, the 640x480 planar mode,
// then 03h, text), served on the host. Each clears its display memory; a thousand should take
// milliseconds, so that a guest that sets modes in a loop does not slow the machine down.
#include <benchmark/benchmark.h>

#include <vector>

#include "machine/machine.h"
#include "machine/machine_impl.h"
#include "bench/bench_support.h"

namespace {

using pellorn::machine::Machine;

// At 0000:7000h: CX = 500; twice per round INT 10h (AX = 0012h, then AX = 0003h); LOOP; HLT.
const std::vector<uint8_t> kModeSetLoop = {
    0xB9, 0xF4, 0x01,  // mov cx, 500
    0xB8, 0x12, 0x00,  // top: mov ax, 0012h
    0xCD, 0x10,        // int 10h
    0xB8, 0x03, 0x00,  // mov ax, 0003h
    0xCD, 0x10,        // int 10h
    0xE2, 0xF4,        // loop top
    0xF4,              // hlt
};

void BM_ThousandModeSets(benchmark::State& state) {
  Machine m(16 << 20, 256 * 1024, "");
  m.Reset();
  m.WriteMemory(0x7000, kModeSetLoop);
  for (auto _ : state) {
    m.SetRegister(0, 0);
    m.SetRegister(1, 0x7000);
    ImplOf(m)->cpu.IF = 0;
    ImplOf(m)->cpu.halted_ = 0;
    while (m.GetHalted() == 0) m.RunTicks(4096);
  }
  state.counters["mode_sets"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandModeSets)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

}  // namespace

// Guest instructions per second of the bare CPU on a fixed real-mode loop: register ALU, a
// store and a load through [BX+SI+disp8], PUSH/POP, near CALL/RET, a conditional jump and LOOP.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "bench/bench_support.h"

namespace {

using pellorn::core::Bus;
using pellorn::core::CPU286;
using pellorn::core::PhysicalMemory;

// Loaded at 0100:0000.
constexpr uint8_t kLoop[] = {
    0xB9, 0xE8, 0x03,        // 0000 mov cx, 1000
    0x01, 0xD8,              // 0003 add ax, bx
    0x31, 0xC2,              // 0005 xor dx, ax
    0x89, 0x40, 0x04,        // 0007 mov [bx+si+4], ax
    0x8B, 0x78, 0x04,        // 000A mov di, [bx+si+4]
    0x50,                    // 000D push ax
    0x52,                    // 000E push dx
    0xE8, 0x12, 0x00,        // 000F call 0024
    0x5A,                    // 0012 pop dx
    0x58,                    // 0013 pop ax
    0x83, 0xC6, 0x02,        // 0014 add si, 2
    0x81, 0xE6, 0xFE, 0x00,  // 0017 and si, 00FEh
    0x39, 0xD0,              // 001B cmp ax, dx
    0x74, 0x01,              // 001D je 0020
    0x45,                    // 001F inc bp
    0xE2, 0xE1,              // 0020 loop 0003
    0xEB, 0xDC,              // 0022 jmp 0000
    0x40,                    // 0024 inc ax
    0xC3,                    // 0025 ret
};

void BM_RealModeLoop(benchmark::State& state) {
  PhysicalMemory memory(1 << 20);
  Bus bus(memory);
  CPU286 cpu(&bus);
  cpu.Reset();
  std::memcpy(PhysicalMemory::data_ + 0x1000, kLoop, sizeof(kLoop));
  cpu.CS = 0x0100;
  cpu.cs_base_ = 0x1000;
  cpu.cs_cache_ = {0x1000, 0xFFFF, 0x9B, 1};
  cpu.IP = 0;
  cpu.DS = 0x2000;
  cpu.ds_cache_ = {0x20000, 0xFFFF, 0x93, 1};
  cpu.SS = 0x3000;
  cpu.ss_cache_ = {0x30000, 0xFFFF, 0x93, 1};
  cpu.SP = 0xFFFE;
  cpu.AX = 0x1234;
  cpu.BX = 0;
  cpu.SI = 0;

  const uint64_t start = cpu.state_.instruction_count;
  for (auto _ : state) {
    // One batch of 1000 steps: the same result as 1000 Step() calls.
    for (uint64_t n = 0; n < 1000;) n += cpu.RunSteps(1000 - n);
  }
  const uint64_t executed = cpu.state_.instruction_count - start;
  benchmark::DoNotOptimize(cpu.AX);
  pellorn::bench::ReportGuestInstructions(state, executed);
  state.counters["clocks_per_insn"] =
      static_cast<double>(cpu.state_.cycle_count) / static_cast<double>(cpu.state_.instruction_count);
}
BENCHMARK(BM_RealModeLoop)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

}  // namespace

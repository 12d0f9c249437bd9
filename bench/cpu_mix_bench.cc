// Guest instructions per second on a real-mode loop that mixes the heavier instruction families:
// REP MOVSW and STOSB elements, shifts and rotates, MUL and DIV, and a far CALL with RETF.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "bench/bench_support.h"

namespace {

using pellorn::core::Bus;
using pellorn::core::CPU286;
using pellorn::core::PhysicalMemory;

// The loop at 1000:0000 (source at DS:0000, destination at ES:0100, DS = ES = 3000h).
constexpr uint8_t kMixLoop[] = {
    0xB9, 0x08, 0x00,              // 00 MOV CX, 8
    0x31, 0xF6,                    // 03 XOR SI, SI
    0xBF, 0x00, 0x01,              // 05 MOV DI, 0100h
    0xF3, 0xA5,                    // 08 REP MOVSW          (8 elements)
    0xB1, 0x04,                    // 0A MOV CL, 4
    0xF3, 0xAA,                    // 0C REP STOSB          (4 elements)
    0xB1, 0x03,                    // 0E MOV CL, 3
    0xD3, 0xE0,                    // 10 SHL AX, CL
    0xD1, 0xCB,                    // 12 ROR BX, 1
    0xC1, 0xFA, 0x02,              // 14 SAR DX, 2
    0xD0, 0xD4,                    // 17 RCL AH, 1
    0xB8, 0x34, 0x12,              // 19 MOV AX, 1234h
    0xBB, 0x07, 0x00,              // 1C MOV BX, 7
    0xF7, 0xE3,                    // 1F MUL BX
    0xF7, 0xF3,                    // 21 DIV BX
    0xF6, 0xE3,                    // 23 MUL BL
    0x9A, 0x30, 0x00, 0x00, 0x10,  // 25 CALL FAR 1000:0030
    0xEB, 0xD4,                    // 2A JMP 0000
    0x90, 0x90, 0x90, 0x90,        // 2C
    0xCB,                          // 30 RETF
};

void BM_CpuMixRealMode(benchmark::State& state) {
  PhysicalMemory memory(0x110000);
  Bus bus(memory);
  auto cpu = std::make_unique<CPU286>(&bus);
  cpu->Reset();
  std::memcpy(PhysicalMemory::data_ + 0x10000, kMixLoop, sizeof(kMixLoop));
  cpu->CS = 0x1000;
  cpu->cs_base_ = 0x10000;
  cpu->IP = 0;
  cpu->DS = cpu->ES = 0x3000;
  cpu->SS = 0x2000;
  cpu->SP = 0x1000;
  constexpr uint64_t kStepsPerRound = 1 << 16;
  for (auto _ : state) {
    for (uint64_t n = 0; n < kStepsPerRound;) n += cpu->RunSteps(kStepsPerRound - n);
  }
  benchmark::DoNotOptimize(cpu->state_.cycle_count);
  state.SetItemsProcessed(state.iterations() * kStepsPerRound);
  pellorn::bench::ReportGuestInstructions(state, state.iterations() * kStepsPerRound);
}
BENCHMARK(BM_CpuMixRealMode)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

}  // namespace

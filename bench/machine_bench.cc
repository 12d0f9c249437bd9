// Machine run loop: a guest loop booted from a floppy by the built-in ROM, run through
// Machine::RunTicks with the ROM's timer interrupt (IRQ 0 at 18.2 Hz) active, and the same loop
// run with IF clear, so that the timer's request waits at the controller all the time. Reports
// guest instructions per second; the run loop's per-step duties should cost next to nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "machine/builtin_bios.h"
#include "machine/machine.h"
#include "bench/bench_support.h"

namespace {

using pellorn::machine::Machine;

// Boot sector: STI (or CLI, see MakeBootFloppy), then a register loop of ordinary instructions (ALU, shifts, a memory
// load and store, a conditional jump), forever. The timer interrupt keeps arriving.
constexpr uint8_t kLoop[] = {
    0xFB,              // sti
    0x31, 0xC0,        // xor ax, ax
    0xBB, 0x01, 0x00,  // mov bx, 1
    0xB9, 0x00, 0x00,  // mov cx, 0
    // top:
    0x01, 0xD8,        // add ax, bx
    0x43,              // inc bx
    0x31, 0xC1,        // xor cx, ax
    0xD1, 0xE0,        // shl ax, 1
    0x89, 0x0E, 0x00, 0x05,  // mov [0500h], cx
    0x8B, 0x16, 0x00, 0x05,  // mov dx, [0500h]
    0x4A,              // dec dx
    0x75, 0xEE,        // jnz top
    0xEB, 0xEC,        // jmp top
};

std::string MakeBootFloppy(bool interrupts_on) {
  std::vector<uint8_t> image(1474560, 0);
  std::copy(std::begin(kLoop), std::end(kLoop), image.begin());
  if (!interrupts_on) image[0] = 0xFA;  // cli
  image[510] = 0x55;
  image[511] = 0xAA;
  const std::string path = (std::filesystem::temp_directory_path() / "pellorn_bench_loop.img").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  return path;
}

void RunBootedLoop(benchmark::State& state, bool interrupts_on) {
  const std::string floppy = MakeBootFloppy(interrupts_on);
  Machine m(16 << 20, 256 * 1024);
  const auto rom = pellorn::machine::BuiltinBiosImage();
  if (!m.LoadBIOS(std::vector<uint8_t>(rom.begin(), rom.end())) || !m.AttachFloppyImage(floppy, true)) {
    state.SkipWithError("cannot set up the machine");
    return;
  }
  m.Reset();
  // Post and boot: run until the loop in the boot sector executes.
  for (int i = 0; i < 4000 && !(m.GetRegister(0) == 0 && m.GetRegister(1) >= 0x7C09); ++i) m.RunTicks(10000);
  if (m.GetRegister(0) != 0) {
    state.SkipWithError("the boot sector did not start");
    return;
  }
  const uint64_t start_instructions = m.GetCPUState().instruction_count;
  for (auto _ : state) m.RunTicks(1'000'000);
  const uint64_t instructions = m.GetCPUState().instruction_count - start_instructions;
  pellorn::bench::ReportGuestInstructions(state, instructions);
  std::filesystem::remove(floppy);
}

void BM_MachineRunTicksTimerActive(benchmark::State& state) { RunBootedLoop(state, true); }
BENCHMARK(BM_MachineRunTicksTimerActive)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
  if (!pellorn::bench::FixedIterationsOnRequest(b)) b->MinTime(2.0);
});

// The timer's request stays pending from its first tick on: IF is clear and nothing takes it.
void BM_MachineRunTicksRequestBehindCli(benchmark::State& state) { RunBootedLoop(state, false); }
BENCHMARK(BM_MachineRunTicksRequestBehindCli)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
  if (!pellorn::bench::FixedIterationsOnRequest(b)) b->MinTime(2.0);
});

}  // namespace

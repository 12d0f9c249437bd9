// Guest instructions per second of the bare CPU in 286 protected mode, against the same loop in
// real mode: the real-mode bench's loop with protected-mode selectors in CS, DS, ES and SS; the
// same with one #GP per round (a segment load, delivered through an interrupt gate, whose
// handler skips the instruction and IRETs); and the same with INT n through an interrupt gate
// and a far CALL through an inward call gate (both with a stack switch) per round, beside a
// real-mode loop that does INT n and a far CALL, so that the transfer costs compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "bench/bench_support.h"

namespace {

using pellorn::core::Bus;
using pellorn::core::CPU286;
using pellorn::core::PhysicalMemory;

// The real-mode bench's loop (CX = 1000 rounds of ALU, a store and a load through
// [BX+SI+4], two pushes, a near CALL and RET, two pops, a conditional jump and LOOP), with
// `extra` at the top of every round.
std::vector<uint8_t> Loop(const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> code;
  auto emit = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) code.push_back(b);
  };
  emit({0xB9, 0xE8, 0x03});  // mov cx, 1000
  const size_t top = code.size();
  for (uint8_t b : extra) code.push_back(b);
  emit({0x01, 0xD8, 0x31, 0xC2, 0x89, 0x40, 0x04, 0x8B, 0x78, 0x04, 0x50, 0x52});
  const size_t call = code.size();
  emit({0xE8, 0, 0});  // call sub
  emit({0x5A, 0x58, 0x83, 0xC6, 0x02, 0x81, 0xE6, 0xFE, 0x00, 0x39, 0xD0, 0x74, 0x01, 0x45});
  emit({0xE2, static_cast<uint8_t>(top - (code.size() + 2))});  // loop top
  emit({0xEB, static_cast<uint8_t>(0 - (code.size() + 2))});    // jmp 0
  const size_t sub = code.size();
  emit({0x40, 0xC3});  // inc ax; ret
  const uint16_t rel = static_cast<uint16_t>(sub - (call + 3));
  code[call + 1] = static_cast<uint8_t>(rel);
  code[call + 2] = static_cast<uint8_t>(rel >> 8);
  return code;
}

constexpr uint32_t kCode = 0x10000, kData = 0x20000, kStack3 = 0x30000, kStack0 = 0x40000;
constexpr uint32_t kGdt = 0x50000, kIdt = 0x51000, kTss = 0x52000;
// GDT slots.
constexpr uint16_t kCode0 = 0x08, kDataSel = 0x10, kStack0Sel = 0x18, kCode3 = 0x20, kStack3Sel = 0x28,
                   kTssSel = 0x30, kCallGate = 0x38;
// Handlers in the code segment (both code descriptors share its base).
constexpr uint16_t kGpHandler = 0x200, kIntHandler = 0x220, kFarProc = 0x230;

struct Cpu {
  PhysicalMemory memory{0x110000};
  Bus bus{memory};
  std::unique_ptr<CPU286> cpu = std::make_unique<CPU286>(&bus);
};

void Put(uint32_t at, const std::vector<uint8_t>& bytes) { std::memcpy(PhysicalMemory::data_ + at, bytes.data(), bytes.size()); }
void Put16(uint32_t at, uint16_t v) { Put(at, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void Descriptor(uint16_t sel, uint32_t base, uint16_t limit, uint8_t access) {
  Put(kGdt + sel, {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(base),
                   static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16), access, 0, 0});
}
// An interrupt gate, or a call gate (the same layout, `words` 0).
void Gate(uint32_t at, uint16_t target, uint16_t offset, uint8_t access) {
  Put(at, {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(target),
           static_cast<uint8_t>(target >> 8), 0, access, 0, 0});
}

// Protected mode at level `cpl` with the loop at CS:0 (CS, SS, DS and ES loaded as the guest's
// own loads would leave them), the GDT, an IDT with #GP (13) and INT 40h through interrupt
// gates into level 0, a TSS with the level-0 stack, and a call gate into level 0.
void EnterProtectedMode(CPU286& c, uint8_t cpl, const std::vector<uint8_t>& loop) {
  c.Reset();
  Put(kCode, loop);
  Descriptor(kCode0, kCode, 0xFFFF, 0x9B);
  Descriptor(kDataSel, kData, 0xFFFF, 0xF3);
  Descriptor(kStack0Sel, kStack0, 0xFFFF, 0x93);
  Descriptor(kCode3, kCode, 0xFFFF, 0xFB);
  Descriptor(kStack3Sel, kStack3, 0xFFFF, 0xF3);
  Descriptor(kTssSel, kTss, 0x2B, 0x81);
  Gate(kGdt + kCallGate, kCode0, kFarProc, 0xE4);
  Gate(kIdt + 13 * 8, kCode0, kGpHandler, 0x86);
  Gate(kIdt + 0x40 * 8, kCode0, kIntHandler, 0xE6);
  Put16(kTss + 2, 0xFFFE);  // SP0
  Put16(kTss + 4, kStack0Sel);
  // #GP handler: drop the error code, step the saved IP over the 2-byte MOV ES, AX, IRET.
  Put(kCode + kGpHandler, {0x83, 0xC4, 0x02, 0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x02, 0x5D, 0xCF});
  Put(kCode + kIntHandler, {0xCF});  // iret
  Put(kCode + kFarProc, {0xCB});     // retf
  c.msw_ = 0xFFF1;
  c.gdtr_ = {kGdt, 0x3F};
  c.idtr_ = {kIdt, 0x7FF};
  c.tr_ = kTssSel;
  c.tss_cache_ = {kTss, 0x2B};
  const uint8_t dpl = static_cast<uint8_t>(cpl << 5);
  c.CS = cpl == 0 ? kCode0 : static_cast<uint16_t>(kCode3 | cpl);
  c.cs_cache_ = {kCode, 0xFFFF, static_cast<uint8_t>(0x9B | dpl), 1};
  c.cs_base_ = kCode;
  c.IP = 0;
  c.SS = cpl == 0 ? kStack0Sel : static_cast<uint16_t>(kStack3Sel | cpl);
  c.ss_cache_ = {cpl == 0 ? kStack0 : kStack3, 0xFFFF, static_cast<uint8_t>(0x93 | dpl), 1};
  c.SP = 0xF000;
  c.DS = c.ES = static_cast<uint16_t>(kDataSel | cpl);
  c.ds_cache_ = c.es_cache_ = {kData, 0xFFFF, 0xF3, 1};
  c.AX = 0x1234;
}

void RunLoop(benchmark::State& state, CPU286& c) {
  const uint64_t start = c.state_.instruction_count;
  for (auto _ : state) {
    for (uint64_t n = 0; n < 1000;) n += c.RunSteps(1000 - n);
  }
  benchmark::DoNotOptimize(c.AX);
  pellorn::bench::ReportGuestInstructions(state, c.state_.instruction_count - start);
  if (c.msw_ != 0xFFF1 || c.state_.exception_shutdown != 0) state.SkipWithError("the loop left protected mode");
}

void BM_ProtectedModeLoop(benchmark::State& state) {
  Cpu m;
  EnterProtectedMode(*m.cpu, 0, Loop({}));
  RunLoop(state, *m.cpu);
}
BENCHMARK(BM_ProtectedModeLoop)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

void BM_ProtectedModeLoopGpFault(benchmark::State& state) {
  Cpu m;
  // push ax; mov ax, FFF8h (beyond the GDT limit); mov es, ax (#GP); pop ax.
  EnterProtectedMode(*m.cpu, 0, Loop({0x50, 0xB8, 0xF8, 0xFF, 0x8E, 0xC0, 0x58}));
  RunLoop(state, *m.cpu);
  state.counters["faults"] = static_cast<double>(m.cpu->state_.exception_count);
}
BENCHMARK(BM_ProtectedModeLoopGpFault)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

void BM_ProtectedModeLoopGateTransfers(benchmark::State& state) {
  Cpu m;
  // At level 3: int 40h (to level 0 and back by IRET); call far through the call gate (to level
  // 0 and back by RETF).
  EnterProtectedMode(*m.cpu, 3, Loop({0xCD, 0x40, 0x9A, 0x00, 0x00, kCallGate | 3, 0x00}));
  RunLoop(state, *m.cpu);
}
BENCHMARK(BM_ProtectedModeLoopGateTransfers)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

void BM_RealModeLoopTransfers(benchmark::State& state) {
  Cpu m;
  CPU286& c = *m.cpu;
  c.Reset();
  // int 40h; call far 1000:proc; the same handlers as in protected mode.
  Put(kCode, Loop({0xCD, 0x40, 0x9A, static_cast<uint8_t>(kFarProc), kFarProc >> 8, 0x00, 0x10}));
  Put(kCode + kIntHandler, {0xCF});
  Put(kCode + kFarProc, {0xCB});
  Put(0x40 * 4, {static_cast<uint8_t>(kIntHandler), kIntHandler >> 8, 0x00, 0x10});
  c.CS = 0x1000;
  c.cs_base_ = kCode;
  c.cs_cache_ = {kCode, 0xFFFF, 0x9B, 1};
  c.IP = 0;
  c.DS = c.ES = 0x2000;
  c.ds_cache_ = c.es_cache_ = {kData, 0xFFFF, 0x93, 1};
  c.SS = 0x3000;
  c.ss_cache_ = {kStack3, 0xFFFF, 0x93, 1};
  c.SP = 0xF000;
  c.AX = 0x1234;
  const uint64_t start = c.state_.instruction_count;
  for (auto _ : state) {
    for (uint64_t n = 0; n < 1000;) n += c.RunSteps(1000 - n);
  }
  benchmark::DoNotOptimize(c.AX);
  pellorn::bench::ReportGuestInstructions(state, c.state_.instruction_count - start);
}
BENCHMARK(BM_RealModeLoopTransfers)->Apply([](auto* b) { pellorn::bench::FixedIterationsOnRequest(b); });

}  // namespace

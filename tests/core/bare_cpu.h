// A CPU286 in real mode over a RAM-only bus (1 MiB + 64 KiB, A20 off), for tests that run guest
// code through Step. Code goes at CS:IP = 1000:0000, the stack is 2000:1000, DS 3000h, ES 4000h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace pellorn::core::testing {

class BareCpu {
 public:
  BareCpu() : memory_(0x110000), bus_(memory_), cpu_(std::make_unique<CPU286>(&bus_)) {
    cpu_->Reset();
    cpu_->CS = 0x1000;
    cpu_->cs_base_ = 0x10000;
    cpu_->IP = 0;
    cpu_->SS = 0x2000;
    cpu_->SP = 0x1000;
    cpu_->DS = 0x3000;
    cpu_->ES = 0x4000;
  }

  CPU286& cpu() { return *cpu_; }
  Bus& bus() { return bus_; }

  static uint32_t Linear(uint16_t seg, uint16_t off) { return (static_cast<uint32_t>(seg) << 4) + off; }
  void Poke(uint32_t address, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) PhysicalMemory::data_[address++] = b;
  }
  uint8_t Peek(uint32_t address) const { return PhysicalMemory::data_[address]; }
  uint16_t PeekWord(uint32_t address) const {
    return static_cast<uint16_t>(PhysicalMemory::data_[address] | (PhysicalMemory::data_[address + 1] << 8));
  }
  // Code at the current CS:IP.
  void Code(std::initializer_list<uint8_t> bytes) { Poke(Linear(cpu_->CS, cpu_->IP), bytes); }
  void SetVector(uint8_t vector, uint16_t seg, uint16_t off) {
    const uint32_t a = vector * 4u;
    Poke(a, {static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(seg),
             static_cast<uint8_t>(seg >> 8)});
  }
  // The word k words above SS:SP.
  uint16_t Stack(unsigned k) const {
    return PeekWord(Linear(cpu_->SS, static_cast<uint16_t>(cpu_->SP + 2 * k)));
  }
  // n steps, as one RunSteps batch or as n Step calls; returns the steps run.
  uint64_t Run(uint64_t n, bool batched) {
    if (batched) return cpu_->RunSteps(n);
    for (uint64_t i = 0; i < n; ++i) cpu_->Step();
    return n;
  }
  // One Step; returns the clocks it charged.
  uint64_t StepClocks() {
    const uint64_t before = cpu_->state_.cycle_count;
    cpu_->Step();
    return cpu_->state_.cycle_count - before;
  }

 private:
  PhysicalMemory memory_;
  Bus bus_;
  std::unique_ptr<CPU286> cpu_;
};

}  // namespace pellorn::core::testing

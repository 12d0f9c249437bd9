// The system bus: A20 gate, memory-mapped regions, per-port handlers and the host's I/O trace.
// Every guest memory and port access of the CPU goes through here; the access operations are
// inline and serve plain RAM with a mask, one window test and one bounds test.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/io_trace.h"
#include "core/memory.h"

namespace pellorn::core {

class Bus {
 public:
  using PIOReadHandler = uint8_t (*)(uint16_t port, void* ctx);
  using PIOWriteHandler = void (*)(uint16_t port, uint8_t value, void* ctx);
  // The address given to region handlers is the physical address after the A20 mask.
  using MMIOReadHandler = uint8_t (*)(uint32_t address, void* ctx);
  using MMIOWriteHandler = void (*)(uint32_t address, uint8_t value, void* ctx);
  using IoTraceCallback = core::IoTraceCallback;

  struct MMIORegion {
    uint32_t start;  // inclusive
    uint32_t end;    // inclusive
    MMIOReadHandler read;    // null: reads FFh
    MMIOWriteHandler write;  // null: writes are dropped
    void* ctx;
  };
  static constexpr uint64_t kMaxMmioRegions = 64;
  static constexpr uint32_t kPortCount = 65536;

  // Binds `memory`; A20 off; clears the process-wide port tables and the region count.
  explicit Bus(PhysicalMemory& memory);

  // Appends an inclusive region; the first registered region wins where two overlap.
  // An end below the start, or a 65th region, aborts the process (a broken invariant).
  void RegisterMMIO(uint32_t start, uint32_t end, MMIOReadHandler read, MMIOWriteHandler write, void* ctx);
  // A port has one context, shared by its read and write handler; the last call decides it.
  void RegisterPIORead(uint16_t port, PIOReadHandler handler, void* ctx);
  void RegisterPIOWrite(uint16_t port, PIOWriteHandler handler, void* ctx);

  void ConfigureIoTrace(IoTraceCallback callback, void* user);
  void SetIoTraceEnabled(bool on) { io_trace_enabled_.store(on, std::memory_order_relaxed); }
  bool IsIoTraceEnabled() const { return io_trace_enabled_.load(std::memory_order_relaxed); }

  // A20 gate; only the machine layer switches it.
  void SetA20(bool on) {
    a20_enabled_ = on;
    address_mask_ = on ? 0x00FFFFFFu : 0x000FFFFFu;
    UpdatePlainRamEnd();
  }

  uint8_t Read8(uint32_t linear) const {
    const uint32_t a = linear & address_mask_;
    if (a >= mmio_low_ && a <= mmio_high_) [[unlikely]] return ReadSlow8(a);
    return a < memory_->size_ ? PhysicalMemory::data_[a] : 0xFF;
  }
  void Write8(uint32_t linear, uint8_t value) {
    const uint32_t a = linear & address_mask_;
    if (a >= mmio_low_ && a <= mmio_high_) [[unlikely]] return WriteSlow8(a, value);
    if (a < memory_->size_) PhysicalMemory::data_[a] = value;
  }
  // Little-endian words: low byte at linear, high byte at (linear + 1) under the mask.
  uint16_t Read16(uint32_t linear) const {
    const uint32_t a = linear & address_mask_;
    if (IsPlainRamWord(a)) [[likely]] {
      uint16_t v;
      std::memcpy(&v, PhysicalMemory::data_ + a, 2);
      return v;
    }
    return static_cast<uint16_t>(Read8(linear) | (Read8(linear + 1) << 8));
  }
  void Write16(uint32_t linear, uint16_t value) {
    const uint32_t a = linear & address_mask_;
    if (IsPlainRamWord(a)) [[likely]] {
      std::memcpy(PhysicalMemory::data_ + a, &value, 2);
      return;
    }
    Write8(linear, static_cast<uint8_t>(value));
    Write8(linear + 1, static_cast<uint8_t>(value >> 8));
  }

  // The host bytes of the `size` bytes at `linear` when all of them are plain RAM (see
  // plain_ram_end_), where one host access gives what as many bus accesses would; else null,
  // and the caller goes through the accessors above.
  uint8_t* PlainRam(uint32_t linear, uint32_t size) const {
    const uint32_t a = linear & address_mask_;
    return a + size <= plain_ram_end_ ? PhysicalMemory::data_ + a : nullptr;
  }

  uint8_t ReadPort8(uint16_t port) {
    const PIOReadHandler h = pio_read_handlers_[port];
    const uint8_t value = h ? h(port, pio_ctx_[port]) : 0xFF;
    if (io_trace_enabled_.load(std::memory_order_relaxed)) [[unlikely]]
      TracePort(false, h == nullptr, port, value);
    return value;
  }
  void WritePort8(uint16_t port, uint8_t value) {
    const PIOWriteHandler h = pio_write_handlers_[port];
    if (io_trace_enabled_.load(std::memory_order_relaxed)) [[unlikely]]
      TracePort(true, h == nullptr, port, value);
    if (h) h(port, value, pio_ctx_[port]);
  }

  PhysicalMemory* memory_;
  bool a20_enabled_ = false;
  uint32_t address_mask_ = 0x000FFFFF;  // 000FFFFFh with A20 off, 00FFFFFFh on
  uint32_t mmio_low_ = 0xFFFFFFFF;      // lowest region start; FFFFFFFFh while there are none
  uint32_t mmio_high_ = 0;              // highest region end; 0 while there are none
  // Masked addresses below this are installed RAM below every memory-mapped region, so the
  // CPU's inline paths may serve them from PhysicalMemory::data_ directly. It is
  // min(installed size, mmio_low_, address_mask_ + 1), kept by the constructor, SetA20 and
  // RegisterMMIO.
  uint32_t plain_ram_end_ = 0;
  uint16_t context_word1_ = 0;          // passed to the I/O trace; nothing here changes them
  uint16_t context_word2_ = 0;
  uint8_t context_byte_ = 0;
  uint64_t trace_tick_ = 0;             // stored by the run loop before each step while tracing
  IoTraceCallback io_trace_ = nullptr;
  void* io_trace_user_ = nullptr;
  std::atomic<bool> io_trace_enabled_{false};

  static MMIORegion mmio_regions_[kMaxMmioRegions];
  static uint64_t mmio_region_count_;
  static PIOReadHandler pio_read_handlers_[kPortCount];
  static PIOWriteHandler pio_write_handlers_[kPortCount];
  static void* pio_ctx_[kPortCount];

 private:
  void UpdatePlainRamEnd() {
    uint64_t end = memory_->size_;
    if (mmio_low_ < end) end = mmio_low_;
    if (static_cast<uint64_t>(address_mask_) + 1 < end) end = static_cast<uint64_t>(address_mask_) + 1;
    plain_ram_end_ = static_cast<uint32_t>(end);
  }
  // Both bytes of a word at masked address a are RAM: installed, not wrapping the mask and
  // outside the region window. With no regions, mmio_low_ > mmio_high_ and the window is empty.
  bool IsPlainRamWord(uint32_t a) const {
    return a + 1 < memory_->size_ && a + 1 <= address_mask_ && (a + 1 < mmio_low_ || a > mmio_high_);
  }
  uint8_t ReadSlow8(uint32_t a) const;
  void WriteSlow8(uint32_t a, uint8_t value);
  void TracePort(bool is_write, bool unhandled, uint16_t port, uint8_t value);
};

// Raw physical reads that bypass the A20 mask and the regions (0 for a null bus).
uint16_t ReadWordRaw(Bus* bus, uint32_t address);
uint32_t ReadBase24Raw(Bus* bus, uint32_t address);

// Fatal reports of broken library invariants: one line on stderr, then abort.
[[noreturn]] void PanicBusInvalidMmioRange(uint32_t start, uint32_t end);
[[noreturn]] void PanicBusMmioRegionOverflow(uint64_t limit);
[[noreturn]] void PanicCpu286StepNullBus();

}  // namespace pellorn::core

// Out-of-line bus paths: region lookup, handler registration, the I/O trace and raw reads.
#include "core/bus.h"

#include <cstdio>
#include <cstdlib>

namespace pellorn::core {

// These static tables are shared by every Bus in the process. The port tables have one slot for
// each 16-bit port number, so indexing by port needs no bounds test.
Bus::MMIORegion Bus::mmio_regions_[Bus::kMaxMmioRegions];
uint64_t Bus::mmio_region_count_ = 0;
Bus::PIOReadHandler Bus::pio_read_handlers_[Bus::kPortCount];
Bus::PIOWriteHandler Bus::pio_write_handlers_[Bus::kPortCount];
void* Bus::pio_ctx_[Bus::kPortCount];

Bus::Bus(PhysicalMemory& memory) : memory_(&memory) {
  // The tables are process-wide: a new bus starts with no handlers. The region records stay
  // but a count of 0 hides them.
  std::memset(pio_read_handlers_, 0, sizeof(pio_read_handlers_));
  std::memset(pio_write_handlers_, 0, sizeof(pio_write_handlers_));
  std::memset(pio_ctx_, 0, sizeof(pio_ctx_));
  mmio_region_count_ = 0;
  // Needs memory_ bound first. With A20 off and 16 MB installed it yields 100000h, the end of the
  // masked range.
  UpdatePlainRamEnd();
}

void Bus::RegisterMMIO(uint32_t start, uint32_t end, MMIOReadHandler read, MMIOWriteHandler write, void* ctx) {
  if (end < start) PanicBusInvalidMmioRange(start, end);
  if (mmio_region_count_ >= kMaxMmioRegions) PanicBusMmioRegionOverflow(kMaxMmioRegions);
  mmio_regions_[mmio_region_count_++] = MMIORegion{start, end, read, write, ctx};
  // The window spans from the lowest start to the highest end, gaps included: regions
  // A0000h-AFFFFh and F0000h-FFFFFh also send B0000h down the slow path.
  if (start < mmio_low_) mmio_low_ = start;
  if (end > mmio_high_) mmio_high_ = end;
  // Must follow the change of mmio_low_; with a stale limit, PlainRam would hand out host bytes
  // that now lie under the region.
  UpdatePlainRamEnd();
}

void Bus::RegisterPIORead(uint16_t port, PIOReadHandler handler, void* ctx) {
  // A null handler returns the port to its unhandled state, where reads give FFh.
  pio_read_handlers_[port] = handler;
  pio_ctx_[port] = ctx;
}

void Bus::RegisterPIOWrite(uint16_t port, PIOWriteHandler handler, void* ctx) {
  pio_write_handlers_[port] = handler;
  pio_ctx_[port] = ctx;
}

void Bus::ConfigureIoTrace(IoTraceCallback callback, void* user) {
  io_trace_ = callback;
  io_trace_user_ = user;
}

// `a` is already masked by the caller. Scanning in registration order makes the earliest region
// win an overlap, and an address in a gap between regions falls through to RAM.
uint8_t Bus::ReadSlow8(uint32_t a) const {
  for (uint64_t i = 0; i < mmio_region_count_; ++i) {
    const MMIORegion& r = mmio_regions_[i];
    if (a >= r.start && a <= r.end) return r.read ? r.read(a, r.ctx) : 0xFF;
  }
  return a < memory_->size_ ? PhysicalMemory::data_[a] : 0xFF;
}

void Bus::WriteSlow8(uint32_t a, uint8_t value) {
  for (uint64_t i = 0; i < mmio_region_count_; ++i) {
    const MMIORegion& r = mmio_regions_[i];
    if (a >= r.start && a <= r.end) {
      if (r.write) r.write(a, value, r.ctx);
      // Returns even when the region has no write handler, so a dropped write never reaches the
      // RAM beneath it.
      return;
    }
  }
  if (a < memory_->size_) PhysicalMemory::data_[a] = value;
}

void Bus::TracePort(bool is_write, bool unhandled, uint16_t port, uint8_t value) {
  // Tracing can be enabled while no callback is configured.
  if (io_trace_ == nullptr) return;
  io_trace_(is_write, unhandled, port, value, 8, context_word1_, context_word2_, context_byte_, trace_tick_,
            io_trace_user_);
}

namespace {
uint8_t RawByte(const Bus* bus, uint32_t address) {
  // Wraps at 16 MB whatever the A20 state, so the byte after FFFFFFh is the one at 0.
  const uint32_t a = address & 0xFFFFFF;
  return a < bus->memory_->size_ ? PhysicalMemory::data_[a] : 0xFF;
}
}  // namespace

uint16_t ReadWordRaw(Bus* bus, uint32_t address) {
  if (bus == nullptr) return 0;
  return static_cast<uint16_t>(RawByte(bus, address) | (RawByte(bus, address + 1) << 8));
}

uint32_t ReadBase24Raw(Bus* bus, uint32_t address) {
  if (bus == nullptr) return 0;
  // Bytes 56h, 34h, 12h in ascending order give 123456h.
  return RawByte(bus, address) | (RawByte(bus, address + 1) << 8) | (RawByte(bus, address + 2) << 16);
}

void PanicBusInvalidMmioRange(uint32_t start, uint32_t end) {
  std::fprintf(stderr, "Error: Invalid MMIO range start=%08X end=%08X\n", start, end);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void PanicBusMmioRegionOverflow(uint64_t limit) {
  std::fprintf(stderr, "Error: Maximum number of MMIO regions (%zu) exceeded\n", static_cast<size_t>(limit));
  std::fflush(stderr);
  std::abort();
}

void PanicCpu286StepNullBus() {
  std::fprintf(stderr, "FATAL: CPU286::Step() called with null bus_\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace pellorn::core

// Readiness of hard disk 0 after power-on (spin-up, optional seek test, one second of settling,
// all in host time) and the ROM's two hypercall ports: B2h runs the INT 13h service for the
// ROM's own INT 13h entry, B3h advances the readiness state into BIOS data-area byte 048Fh.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <thread>

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

MonotonicNsSource g_monotonic_source = nullptr;

constexpr int64_t kSettleNs = 1'000'000'000;

void WriteReadyByte(BiosIntContext& ctx, bool ready) {
  if (ctx.memory->size_ > 0x048F) RawWrite8(*ctx.memory, 0x048F, ready ? 1 : 0);
}

// Host delays are clamped to [0, 10^6 s], so that the deadlines computed from them never
// overflow (and a NaN counts as no delay).
int64_t SecondsToNs(double seconds) {
  if (!(seconds > 0)) return 0;
  return seconds >= 1e6 ? 1'000'000'000'000'000 : static_cast<int64_t>(seconds * 1e9);
}

// The OUT that made this port write, when it is the expected one from ROM code: returns its
// length (2 for OUT imm8,AL, 1 for OUT DX,AL) or 0.
uint8_t QualifyingOutLength(const BiosIntContext& ctx, uint8_t port) {
  const core::CPU286& cpu = *ctx.cpu;
  const core::PhysicalMemory& m = *ctx.memory;
  const uint64_t before = cpu.cs_base_ + static_cast<uint16_t>(cpu.IP - 1);
  if (before >= m.size_) return 0;
  if (cpu.CS < 0xF000) return 0;
  if (RawRead8(m, before) == 0xEE && cpu.DX == port) return 1;
  const uint64_t two_before = cpu.cs_base_ + static_cast<uint16_t>(cpu.IP - 2);
  if (two_before < m.size_ && RawRead8(m, two_before) == 0xE6 && RawRead8(m, before) == port) return 2;
  return 0;
}

}  // namespace

void SetMonotonicNsSourceForTesting(MonotonicNsSource source) { g_monotonic_source = source; }

int64_t MonotonicNowNs() {
  if (g_monotonic_source != nullptr) return g_monotonic_source();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsHddReady(BiosIntContext& ctx) {
  const int64_t now = MonotonicNowNs();
  if (ctx.hdd_settling) {
    if (now >= ctx.hdd_settle_end_ns) {
      ctx.hdd_settling = false;
      ctx.hdd_spinup_active = false;
      ctx.hdd_spun_up = true;
      WriteReadyByte(ctx, true);
      return true;
    }
  } else if (ctx.hdd_seek_test_pending) {
    if (now >= ctx.hdd_seek_test_deadline_ns) {
      ctx.hdd_seek_test_pending = false;
      ctx.hdd_settling = true;
      ctx.hdd_settle_end_ns = now + kSettleNs;
    }
  } else if (!ctx.hdd_spinup_enabled || !ctx.hdd_spinup_active) {
    WriteReadyByte(ctx, true);
    return true;
  } else if (now >= ctx.hdd_ready_time_ns) {
    if (ctx.hdd_seek_test_seconds <= 0) {
      ctx.hdd_spinup_active = false;
      ctx.hdd_spun_up = true;
      WriteReadyByte(ctx, true);
      return true;
    }
    ctx.hdd_seek_test_pending = true;
    ctx.hdd_seek_test_deadline_ns = now + SecondsToNs(ctx.hdd_seek_test_seconds);
  }
  WriteReadyByte(ctx, false);
  return false;
}

namespace {

// The host time at which the readiness state can next move a phase on (INT64_MAX: none pending).
int64_t NextReadinessEventNs(const BiosIntContext& ctx) {
  if (ctx.hdd_settling) return ctx.hdd_settle_end_ns;
  if (ctx.hdd_seek_test_pending) return ctx.hdd_seek_test_deadline_ns;
  if (ctx.hdd_spinup_enabled && ctx.hdd_spinup_active) return ctx.hdd_ready_time_ns;
  return INT64_MAX;
}

}  // namespace

// The wait sleeps until the next phase can end rather than polling the clock at full speed:
// it blocks the host's thread either way, but need not burn a CPU for up to 10 s. A test clock
// advances by itself, so with one installed the wait only polls.
bool WaitForHddReady(BiosIntContext& ctx) {
  if (!ctx.hdd_spinup_enabled) return true;
  const int64_t deadline = MonotonicNowNs() + 10'000'000'000;
  for (int64_t now = MonotonicNowNs(); now < deadline; now = MonotonicNowNs()) {
    if (IsHddReady(ctx)) return true;
    if (g_monotonic_source != nullptr) continue;
    const int64_t wake = std::min(NextReadinessEventNs(ctx), deadline);
    if (wake > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
  }
  return false;
}

void StartHddSpinupDelay(BiosIntContext& ctx) {
  if (ctx.hdd_spinup_enabled && ctx.hdd_spinup_seconds > 0) {
    if (ctx.hdd_spun_up) {
      ctx.hdd_spinup_active = false;
      ctx.hdd_seek_test_pending = false;
      ctx.hdd_settling = false;
      WriteReadyByte(ctx, true);
      return;
    }
    ctx.hdd_spinup_active = true;
    ctx.hdd_ready_time_ns = MonotonicNowNs() + SecondsToNs(ctx.hdd_spinup_seconds);
    // Standard output belongs to the host: the library's one line goes to standard error.
    std::cerr << "  machine: StartHddSpinupDelay seconds=" << ctx.hdd_spinup_seconds
              << " ready_time_ms=" << ctx.hdd_ready_time_ns / 1'000'000 << "\n";
    ctx.hdd_seek_test_pending = false;
    ctx.hdd_settling = false;
    WriteReadyByte(ctx, false);
    return;
  }
  ctx.hdd_spinup_active = false;
  ctx.hdd_settling = false;
  WriteReadyByte(ctx, true);
}

bool IsHardDiskReadyNoAdvance(const BiosIntContext& ctx) {
  if (!ctx.hard_disk0->IsPresent()) return false;
  const int64_t now = MonotonicNowNs();
  if (ctx.hdd_settling) return now >= ctx.hdd_settle_end_ns;
  if (ctx.hdd_seek_test_pending) return false;
  if (!ctx.hdd_spinup_enabled || !ctx.hdd_spinup_active) return true;
  if (now < ctx.hdd_ready_time_ns) return false;
  return ctx.hdd_seek_test_seconds <= 0;
}

void DiskHypercall(uint16_t /*port*/, uint8_t /*value*/, void* context) {
  BiosIntContext& ctx = *static_cast<BiosIntContext*>(context);
  const uint8_t length = QualifyingOutLength(ctx, 0xB2);
  if (length == 0) return;
  core::CPU286& cpu = *ctx.cpu;
  core::PhysicalMemory& m = *ctx.memory;
  const uint16_t out_ip = static_cast<uint16_t>(cpu.IP - length);
  const uint16_t out_cs = cpu.CS;
  const uint32_t ss_base = SegmentBase(cpu.SS, cpu.ss_cache_);
  // The ROM's INT 13h entry was reached from segment 0070h (DOS's disk driver): the guest
  // keeps a small record at 0000:07B4h-07BBh that the transfer must not disturb.
  const bool from_dos_bios = ReadPhysWord(m, ss_base + cpu.SP + 2u) == 0x0070;
  uint8_t kept[4];
  for (uint32_t i = 0; i < 4; ++i) kept[i] = RawRead8(m, 0x07B8 + i);
  Int13HandleDiskAt(cpu, ctx, length);
  RequestPicCheck(*ctx.impl);  // a parked transfer finished early raises IRQ 14
  if (cpu.IP == out_ip) return;  // the call is held at the OUT until its transfer completes
  // The carry goes into the FLAGS word of the interrupt frame the ROM returns through.
  const uint64_t flags_at = ss_base + static_cast<uint16_t>(cpu.SP + 4);
  const uint16_t flags = static_cast<uint16_t>((ReadPhysWord(m, static_cast<uint32_t>(flags_at)) & ~1u) | cpu.CF);
  RawWrite16(m, flags_at, flags);
  if (from_dos_bios && m.size_ > 0x07B4) {
    const uint8_t bytes[8] = {static_cast<uint8_t>(out_ip), static_cast<uint8_t>(out_ip >> 8),
                              static_cast<uint8_t>(out_cs), static_cast<uint8_t>(out_cs >> 8),
                              kept[0], kept[1], kept[2], kept[3]};
    for (uint32_t i = 0; i < 8 && 0x07B4 + i < m.size_; ++i) RawWrite8(m, 0x07B4 + i, bytes[i]);
  }
}

void HddBootSyncHypercall(uint16_t /*port*/, uint8_t /*value*/, void* context) {
  BiosIntContext& ctx = *static_cast<BiosIntContext*>(context);
  if (QualifyingOutLength(ctx, 0xB3) != 0) IsHddReady(ctx);
}

// --- Machine members ---

void Machine::ConfigureHardDiskSpinupDelay(bool enabled, double seconds) {
  if (impl_ == nullptr) return;
  BiosIntContext& c = impl_->bios_ctx;
  const bool present = impl_->hard_disks[0].IsPresent();
  if (std::isfinite(seconds) && seconds > 0) {
    c.hdd_spinup_enabled = enabled;
    c.hdd_spinup_seconds = seconds;
    if (enabled && present) {
      StartHddSpinupDelay(c);
      return;
    }
  } else {
    c.hdd_spinup_enabled = enabled;
    c.hdd_spinup_seconds = 0;
  }
  c.hdd_spinup_active = c.hdd_seek_test_pending = c.hdd_settling = false;
  WriteReadyByte(c, present);
}

void Machine::ConfigureHardDiskSeekTestDelay(bool enabled, double seconds) {
  if (impl_ == nullptr) return;
  BiosIntContext& c = impl_->bios_ctx;
  const bool present = impl_->hard_disks[0].IsPresent();
  if (enabled) {
    c.hdd_seek_test_seconds = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    if (present && c.hdd_seek_test_seconds > 0 && c.hdd_spinup_enabled && c.hdd_spinup_seconds > 0) {
      if (c.hdd_spinup_active) return;  // the seek test follows the spin-up
      c.hdd_seek_test_pending = true;
      c.hdd_seek_test_deadline_ns = MonotonicNowNs() + SecondsToNs(c.hdd_seek_test_seconds);
      WriteReadyByte(c, false);
      return;
    }
  } else {
    c.hdd_seek_test_seconds = 0;
  }
  c.hdd_seek_test_pending = false;
  c.hdd_settling = false;
  WriteReadyByte(c, IsHardDiskReadyNoAdvance(c));
}

bool Machine::PollHardDiskReady() { return impl_ != nullptr && IsHddReady(impl_->bios_ctx); }
bool Machine::IsHardDiskReady() const { return impl_ != nullptr && IsHardDiskReadyNoAdvance(impl_->bios_ctx); }
bool Machine::WaitForHardDiskReady() const { return impl_ != nullptr && WaitForHddReady(impl_->bios_ctx); }
bool Machine::IsHardDiskSeekTestPending() const {
  return impl_ != nullptr && impl_->hard_disks[0].IsPresent() && impl_->bios_ctx.hdd_seek_test_pending;
}

double Machine::GetHardDiskSpinupRemainingSeconds() const {
  if (impl_ == nullptr) return 0.0;
  const BiosIntContext& c = impl_->bios_ctx;
  const int64_t now = MonotonicNowNs();
  if (impl_->hard_disks[0].IsPresent() && c.hdd_spinup_enabled && c.hdd_spinup_active && now < c.hdd_ready_time_ns)
    return static_cast<double>(c.hdd_ready_time_ns - now) / 1e9;
  return 0.0;
}

double Machine::GetHardDiskSeekTestRemainingSeconds() const {
  if (impl_ == nullptr) return 0.0;
  const BiosIntContext& c = impl_->bios_ctx;
  const int64_t now = MonotonicNowNs();
  if (impl_->hard_disks[0].IsPresent() && c.hdd_seek_test_pending && now < c.hdd_seek_test_deadline_ns)
    return static_cast<double>(c.hdd_seek_test_deadline_ns - now) / 1e9;
  return 0.0;
}

void Machine::NotifyHardDiskPowerOff() {
  if (impl_ == nullptr) return;
  BiosIntContext& c = impl_->bios_ctx;
  c.hdd_seek_test_pending = c.hdd_settling = c.hdd_spinup_active = c.hdd_spun_up = false;
  WriteReadyByte(c, false);
}

}  // namespace pellorn::machine

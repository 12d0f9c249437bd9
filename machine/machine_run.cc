// The run loop and its clocks: one CPU step per machine tick, PIC delivery before each step,
// the DOS INT 21h tracking around it, and the devices that real hardware runs by itself (PIT
// with IRQ 0, port 61h refresh toggle, hard-disk latency with IRQ 14, typematic repeat).
//
// Those devices are advanced lazily (see RunSchedule): the loop computes the step (or CPU
// clock) at which the next of them is due and does nothing for them until then; a port
// access to the PIT or port 61h first brings them up to the current step. Every count-down
// below composes exactly (advancing by a then b equals advancing by a + b), so the guest sees
// the same values and the same interrupt at the same step as with a per-step count-down.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

using devices::PIT8253;
using u128 = unsigned __int128;

constexpr uint64_t kPitInputHz = 1'193'182;
constexpr uint64_t kNever = UINT64_MAX;

uint64_t Saturate(u128 v) { return v > kNever ? kNever : static_cast<uint64_t>(v); }
uint64_t AddSat(uint64_t a, uint64_t b) { return a > kNever - b ? kNever : a + b; }

// --- PIT channel count-down (the per-step rules, each applicable to any k at once) ---

uint32_t Mode3LowPhase(uint32_t reload) { return reload < 2 ? 1u : reload >> 1; }
uint32_t Mode3HighPhase(uint32_t reload) { return (reload + 1u) >> 1; }

// Mode 0, interrupt on terminal count: counts to 0 once and stays there.
bool AdvanceMode0(PIT8253::Channel& ch, uint64_t k) {
  bool irq = false;
  if (k == 0 || ch.counter == 0) return false;
  if (k < ch.counter) {
    ch.counter -= static_cast<uint32_t>(k);
  } else {
    ch.counter = 0;
    irq = !ch.terminal;
    ch.terminal = true;
  }
  return irq;
}

// The count after k input ticks of a counter that runs c, c-1, ..., 1, reload, reload-1, ...
// (a counter of 0 reloads on its first tick, as a counter of 1 does).
uint32_t CountDown(uint32_t counter, uint32_t reload, uint64_t k) {
  const uint64_t c = counter == 0 ? 1 : counter;
  return k < c ? static_cast<uint32_t>(c - k) : static_cast<uint32_t>(reload - ((k - c) % reload));
}

// Mode 2, rate generator: out high for max(reload, 2) - 1 ticks, low for 1, IRQ on the rise.
// The count runs on through its reload tick by tick, also when one step spans several input
// ticks (the real-time clock): the 8253 does not skip to the reload value.
bool AdvanceMode2(PIT8253::Channel& ch, uint64_t k) {
  bool irq = false;
  const uint64_t period = std::max<uint32_t>(ch.reload, 2);
  ch.counter = CountDown(ch.counter, ch.reload, k);
  while (k > 0) {
    const uint64_t p = ch.phase_ticks_left != 0 ? ch.phase_ticks_left : 1;
    const uint64_t m = std::min(k, p);
    ch.phase_ticks_left = static_cast<uint32_t>(p - m);
    k -= m;
    if (m != p) break;
    if (ch.out) {
      ch.out = false;
      ch.phase_ticks_left = 1;
    } else {
      ch.out = true;
      ch.phase_ticks_left = static_cast<uint32_t>(period - 1);
      irq = true;
      // From a rising edge the output repeats itself every `period` ticks, so whole periods
      // can be skipped.
      k %= period;
    }
  }
  return irq;
}

// Mode 3, square wave: the counter and the output phase run independently, tick by tick.
bool AdvanceMode3(PIT8253::Channel& ch, uint64_t k) {
  if (k == 0) return false;
  const uint32_t reload = ch.reload;
  ch.counter = CountDown(ch.counter, reload, k);
  // Output: the first toggle comes after max(phase, 1) ticks, then the phases alternate.
  bool irq = false;
  const uint64_t high = Mode3HighPhase(reload), low = Mode3LowPhase(reload);
  uint64_t first = ch.phase_ticks_left != 0 ? ch.phase_ticks_left : 1;
  if (k < first) {
    ch.phase_ticks_left = static_cast<uint32_t>(first - k);
    return false;
  }
  k -= first;
  bool skipped = false;
  for (;;) {
    ch.out = !ch.out;
    const uint64_t len = ch.out ? high : low;
    if (ch.out) irq = true;
    if (!skipped) {
      // From here the output repeats every high + low ticks; each whole period holds a rise.
      if (k >= high + low) irq = true;
      k %= high + low;
      skipped = true;
    }
    if (k < len) {
      ch.phase_ticks_left = static_cast<uint32_t>(len - k);
      return irq;
    }
    k -= len;
  }
}

// Modes 1, 4 and 5 as the machine runs them: reload and interrupt each time the count runs out.
bool AdvanceOtherMode(PIT8253::Channel& ch, uint64_t k) {
  if (k < ch.counter) {
    ch.counter -= static_cast<uint32_t>(k);
    return false;
  }
  k -= ch.counter;  // a counter of 0 reloads without consuming ticks
  k %= ch.reload;
  ch.counter = static_cast<uint32_t>(ch.reload - k);
  return true;
}

void RaiseIrq0(PIT8253& pit) {
  if (pit.pic == nullptr) return;
  pit.pic->irr |= 0x01;
  pit.pic->Dispatch();
}

// --- The schedule ---

// Nanoseconds of guest time for `clocks` CPU clocks at the loop's rate, carrying the fraction.
uint64_t GuestNsForClocks(Machine::Impl& m, uint64_t clocks) {
  const RunSchedule& s = m.sched;
  u128 ns = u128{s.ns_per_clock} * clocks;
  if (s.ns_remainder != 0) {
    const u128 x = u128{s.ns_remainder} * clocks + m.clock.ns_accumulator;
    ns += x / s.cpu_hz;
    m.clock.ns_accumulator = static_cast<uint64_t>(x % s.cpu_hz);
  }
  return Saturate(ns);
}

// Whether `clocks` more CPU clocks give at least `needed` ns (without changing anything).
bool ClocksReachNs(const Machine::Impl& m, uint64_t clocks, uint64_t needed) {
  const RunSchedule& s = m.sched;
  u128 ns = u128{s.ns_per_clock} * clocks;
  if (s.ns_remainder != 0) ns += (u128{s.ns_remainder} * clocks + m.clock.ns_accumulator) / s.cpu_hz;
  return ns >= needed;
}

void SyncHddLatency(Machine::Impl& m, uint64_t cycle_now) {
  RunSchedule& s = m.sched;
  HddController& hdd = m.hdd_controller;
  if (!hdd.busy) {
    s.hdd_first_step = false;
    s.hdd_cycle = cycle_now;
    return;
  }
  uint64_t clocks;
  if (s.hdd_first_step) {
    // The step that submitted the request counts its own clocks only when it began with the
    // model already busy or with the real-time clock on; otherwise it counts as one clock.
    clocks = s.hdd_first_step_in_clocks && cycle_now > s.step_start_cycle ? cycle_now - s.step_start_cycle : 1;
    s.hdd_first_step = false;
  } else {
    clocks = cycle_now - s.hdd_cycle;
  }
  s.hdd_cycle = cycle_now;
  if (clocks == 0) return;
  const uint64_t ns = GuestNsForClocks(m, clocks);
  if (ns > 0) hdd.TickGuestTimeNs(ns);
}

void SyncPit(Machine::Impl& m, uint64_t tick_now, uint64_t cycle_now) {
  RunSchedule& s = m.sched;
  uint64_t k;
  if (s.realtime_on) {
    const u128 total = u128{m.clock.pit_accumulator} + u128{cycle_now - s.pit_cycle} * kPitInputHz;
    k = Saturate(total / s.cpu_hz);
    m.clock.pit_accumulator = static_cast<uint64_t>(total % s.cpu_hz);
  } else {
    k = tick_now - s.pit_tick;
  }
  s.pit_tick = tick_now;
  s.pit_cycle = cycle_now;
  if (k != 0 && AdvancePitChannels(m.pit, k)) RaiseIrq0(m.pit);
}

void SyncPort61(Machine::Impl& m, uint64_t tick_now) {
  Port61State& p = m.port61;
  const uint64_t total = p.step_counter + (tick_now - m.sched.port61_tick);
  if ((total / 16) & 1) p.refresh_bit ^= 0x10;
  p.step_counter = static_cast<uint8_t>(total % 16);
  m.sched.port61_tick = tick_now;
}

// Nothing can be delivered while neither controller has an unmasked request.
inline bool PicsMayRequest(const Machine::Impl& m) {
  static_assert(offsetof(devices::PIC8259, imr) == offsetof(devices::PIC8259, irr) + 1);
  uint16_t master, slave;  // irr in the low byte, imr in the high byte
  std::memcpy(&master, &m.pic_master.irr, 2);
  std::memcpy(&slave, &m.pic_slave.irr, 2);
  return ((master & ~(master >> 8)) | (slave & ~(slave >> 8))) & 0xFF;
}

void RefreshPreStepFlags(Machine::Impl& m) {
  const MouseState& mouse = m.mouse;
  uint8_t f = 0;
  if (mouse.in_callback || (mouse.pending_events & mouse.event_mask) != 0) f |= kPreMouse;
  if (m.int21_read.on || m.bios_ctx.get_psp_pending) f |= kPreDosTracking;
  if (m.sched.io_trace_on) f |= kPreIoTrace;
  // With IF clear a request can only wait (TryDeliverPendingPicInterrupts would do nothing but
  // pass a slave request on to the master), so it needs no look before every step.
  const bool request = PicsMayRequest(m);
  const bool accepts = m.cpu.IF != 0;
  if (request && accepts) f |= kPrePic;
  m.sched.pic_waits_for_if = request && !accepts;
  m.sched.pre_flags = f;
  const MsbioShadow& sh = m.msbio;
  m.sched.msbio_watch_cs = !sh.armed ? 0x10000u : (!sh.saved ? 0x9F0Cu : (!sh.restored ? 0x0070u : 0x10000u));
}

void ScheduleNextEvents(Machine::Impl& m) {
  RunSchedule& s = m.sched;
  uint64_t next_tick = kNever, next_cycle = kNever;
  const uint64_t pit_ticks = PitTicksUntilIrq0(m.pit);
  if (pit_ticks != kNever) {
    if (!s.realtime_on) {
      next_tick = AddSat(s.pit_tick, pit_ticks);
    } else {
      // The fewest clocks c with accumulator + c * 1193182 >= pit_ticks * rate.
      const u128 need = u128{pit_ticks} * s.cpu_hz - m.clock.pit_accumulator;
      next_cycle = std::min(next_cycle, AddSat(s.pit_cycle, Saturate((need + kPitInputHz - 1) / kPitInputHz)));
    }
  }
  if (m.kbc.repeat_active) next_tick = std::min(next_tick, std::max(m.kbc.next_repeat_tick, s.tick + 1));
  if (m.hdd_controller.busy) {
    if (s.hdd_first_step) {
      next_tick = s.tick;  // the submitting step's own share is counted at its end
    } else {
      // The fewest clocks that complete the count-down (the guest time is monotone in clocks).
      const uint64_t needed = m.hdd_controller.remaining_ns;
      uint64_t lo = 1, hi = kNever;
      if (ClocksReachNs(m, hi, needed)) {
        while (lo < hi) {
          const uint64_t mid = lo + (hi - lo) / 2;
          if (ClocksReachNs(m, mid, needed)) hi = mid;
          else lo = mid + 1;
        }
        next_cycle = std::min(next_cycle, AddSat(s.hdd_cycle, lo));
      }
    }
  }
  s.next_event_tick = std::min(next_tick, s.end_tick);  // the loop also stops there
  s.next_event_cycle = next_cycle;
  RefreshPreStepFlags(m);
}

void KeyboardRepeat(Machine::Impl& m, uint64_t t) {
  KbcState& k = m.kbc;
  if (!k.repeat_active || !k.scanning || (k.status & 0x10) != 0 || t < k.next_repeat_tick) return;
  if (k.output_count >= 16) return;  // a full queue retries on the next tick
  const bool was_empty = k.output_count == 0;
  k.output[k.output_tail] = {k.repeat_scancode, KbcState::Keyboard};
  k.output_tail = static_cast<uint8_t>((k.output_tail + 1) % 16);
  ++k.output_count;
  if (was_empty && (k.command_byte & 0x01) != 0) {
    m.pic_master.irr |= 0x02;
    m.pic_master.Dispatch();
  }
  const uint64_t p = static_cast<uint64_t>((k.typematic & 7) + 8) << ((k.typematic >> 3) & 3);
  const uint64_t steps = Saturate((u128{p} * m.sched.cpu_hz + 239) / 240);
  k.next_repeat_tick = AddSat(t, std::max<uint64_t>(1, steps));
}

// The post-step duties of the step that has just brought the tick to s.tick.
[[gnu::noinline]] void ServiceAfterStep(Machine::Impl& m) {
  RunSchedule& s = m.sched;
  const uint64_t cycles = m.cpu.state_.cycle_count;
  KeyboardRepeat(m, s.tick);
  SyncHddLatency(m, cycles);
  SyncPit(m, s.tick, cycles);
  HddController& hdd = m.hdd_controller;
  if (hdd.completed && hdd.timing_valid) {
    CompleteParkedTransferForCaller(m.bios_ctx);
    m.pic_slave.irr |= 0x40;  // IRQ 14
    hdd.completed = false;
    hdd.timing_valid = false;
    m.pic_slave.Dispatch();
  }
  ScheduleNextEvents(m);
}

void MsbioShadowStep(Machine::Impl& m, uint64_t t) {
  MsbioShadow& sh = m.msbio;
  const core::CPU286& cpu = m.cpu;
  if (!sh.saved && cpu.CS == 0x9F0C && cpu.IP == 0x0133) {
    for (uint32_t i = 0; i < MsbioShadow::kSize; ++i) sh.bytes[i] = RawRead8(m.memory, MsbioShadow::kBase + i);
    sh.saved = true;
    sh.saved_tick = t;
  } else if (sh.saved && !sh.restored && cpu.CS == 0x0070 && cpu.IP == 0x20B9 && m.memory.size_ > 0x27B9 &&
             RawRead8(m.memory, 0x27B9) == 0x00) {
    for (uint32_t i = 0; i < MsbioShadow::kSize; ++i) RawWrite8(m.memory, MsbioShadow::kBase + i, sh.bytes[i]);
    sh.restored_tick = t;
    sh.restored = true;
    sh.armed = false;
  }
}

void MouseStep(Machine::Impl& m) {
  MouseState& mouse = m.mouse;
  if (MouseCallbackReturnReached(mouse, m.cpu)) RestoreMouseCallbackCpuContext(mouse, m.cpu);
  if (!mouse.in_callback && (mouse.pending_events & mouse.event_mask) != 0 &&
      (mouse.handler_segment != 0 || mouse.handler_offset != 0))
    InvokeMouseUserCallback(m.bios_ctx);
}

// The step bracketed by the DOS INT 21h read tracking (r) and get-PSP tracking (p).
void TrackedStep(Machine::Impl& m, bool r, bool p) {
  core::CPU286& cpu = m.cpu;
  const uint64_t r0 = cpu.state_.ret_match_count;
  const uint64_t i0 = cpu.state_.int_count;
  cpu.Step();
  const core::CPUState& st = cpu.state_;
  Int21ReadTracking& rt = m.int21_read;
  if (r && st.int_vector == 0x21 && st.int_count > i0 && (cpu.AX >> 8) == 0x3F) {
    rt.pending = true;
    rt.int_count = st.int_count;
    rt.site_cs = st.int_site_cs;
    rt.site_ip = st.int_site_ip;
    rt.bx = cpu.BX;
    rt.cx = cpu.CX;
    rt.ds = cpu.DS;
    rt.dx = cpu.DX;
  }
  const bool returned21 = st.ret_vector == 0x21 && st.ret_match_count > r0;
  if (r && rt.pending && returned21 && MatchesTrackedInt21Site(st, rt.site_cs, rt.site_ip)) {
    Machine::DosInt21ReadInfo info{};
    info.ok = cpu.CF == 0;
    info.int_count = rt.int_count;
    info.ret_match_count = st.ret_match_count;
    info.ret_caller_cs = st.ret_caller_cs;
    info.ret_caller_ip = st.ret_caller_ip;
    info.ret_resume_cs = st.ret_resume_cs;
    info.ret_resume_ip = st.ret_resume_ip;
    info.handle = rt.bx;
    info.requested = rt.cx;
    info.buffer_segment = rt.ds;
    info.buffer_offset = rt.dx;
    info.ax = cpu.AX;
    info.cf = cpu.CF;
    if (cpu.CF == 0) {
      info.bytes_read = cpu.AX;
      info.buffer_linear = (uint32_t{rt.ds} << 4) + rt.dx;
      info.data_length = static_cast<uint8_t>(std::min<uint16_t>(cpu.AX, 64));
      for (uint8_t i = 0; i < info.data_length; ++i) info.data[i] = RawRead8(m.memory, uint64_t{info.buffer_linear} + i);
    }
    m.dos_last_int21_read = info;
    rt.pending = false;
  }
  BiosIntContext& c = m.bios_ctx;
  if (p && returned21 && MatchesTrackedInt21Site(st, c.get_psp_site_cs, c.get_psp_site_ip)) {
    if (cpu.CF == 0 && cpu.BX != 0) {
      c.current_psp = cpu.BX;
      c.current_psp_valid = true;
      c.current_dta_segment = cpu.BX;
      c.current_dta_offset = 0x0080;
      c.current_dta_valid = true;
    }
    c.get_psp_pending = false;
    c.get_psp_ah = 0;
    c.get_psp_site_cs = c.get_psp_site_ip = 0;
  }
}


// The pre-step duties in their order, then the step (bracketed by the DOS tracking).
[[gnu::noinline]] void PreStepDuties(Machine::Impl& m, uint64_t t, bool msbio) {
  RunSchedule& s = m.sched;
  if (msbio) MsbioShadowStep(m, t);
  if ((s.pre_flags & kPreMouse) != 0) MouseStep(m);
  if (s.io_trace_on) m.bus.trace_tick_ = t;
  const bool r = m.int21_read.on;
  const bool p = m.bios_ctx.get_psp_pending;
  TryDeliverPendingPicInterrupts(m);
  s.step_start_cycle = m.cpu.state_.cycle_count;  // the mouse call may have moved the CPU
  if (r || p) TrackedStep(m, r, p);
  else m.cpu.Step();
  RefreshPreStepFlags(m);
}

}  // namespace

bool AdvancePitChannels(PIT8253& pit, uint64_t k) {
  bool irq0 = false;
  for (int i = 0; i < 3; ++i) {
    PIT8253::Channel& ch = pit.channels[i];
    if (!ch.counting || ch.reload == 0 || !ch.gate) continue;
    bool irq;
    switch (ch.mode) {
      case 0: irq = AdvanceMode0(ch, k); break;
      case 2: irq = AdvanceMode2(ch, k); break;
      case 3: irq = AdvanceMode3(ch, k); break;
      default: irq = AdvanceOtherMode(ch, k); break;
    }
    if (i == 0) irq0 = irq;  // channels 1 and 2 drive no interrupt
  }
  return irq0;
}

uint64_t PitTicksUntilIrq0(const PIT8253& pit) {
  const PIT8253::Channel& ch = pit.channels[0];
  if (pit.pic == nullptr || !ch.counting || ch.reload == 0 || !ch.gate) return kNever;
  const uint64_t phase = ch.phase_ticks_left != 0 ? ch.phase_ticks_left : 1;
  switch (ch.mode) {
    case 0: return ch.counter > 0 && !ch.terminal ? ch.counter : kNever;
    case 2: return ch.out ? phase + 1 : phase;  // the low phase is one tick
    case 3: return ch.out ? phase + Mode3LowPhase(ch.reload) : phase;
    default: return ch.counter == 0 ? 1 : ch.counter;
  }
}

void SyncPeripheralsForAccess(Machine::Impl& m) {
  // Inside a step the devices reflect every step before it; between RunTicks calls they are
  // already in step (the loop syncs them on exit), so this changes nothing then.
  SyncPit(m, m.sched.tick, m.sched.step_start_cycle);
  SyncPort61(m, m.sched.tick);
}

void SyncHddLatencyForSubmit(Machine::Impl& m) {
  const bool was_busy = m.hdd_controller.busy;
  SyncHddLatency(m, m.sched.step_start_cycle);
  m.sched.hdd_first_step = true;
  m.sched.hdd_first_step_in_clocks = was_busy || m.sched.realtime_on;
  RequestRunLoopService(m);
}

namespace {

// A slave request raises the master's cascade line (IRQ 2), whatever IF is.
void CascadeSlaveRequest(Machine::Impl& m) {
  devices::PIC8259& master = m.pic_master;
  if (m.pic_slave.PeekPendingIRQ() >= 0 && (master.irr & 0x04) == 0 && (master.isr & 0x04) == 0) {
    master.irr |= 0x04;
    master.Dispatch();
  }
}

// Steps while a request waits behind IF clear: the pre-step look at the controllers would only
// cascade a slave request, which nothing but a port access or a device event (each followed by
// a fresh look) can change within the batch, so it runs once here. The batch ends after the
// step that sets IF, and the look before every step resumes.
[[gnu::noinline]] uint64_t RunStepsBehindIf(Machine::Impl& m, uint64_t room) {
  core::CPU286& cpu = m.cpu;
  RunSchedule& s = m.sched;
  if (cpu.IF != 0) {  // set between the look and now (by the host): look again first
    RefreshPreStepFlags(m);
    return 0;
  }
  CascadeSlaveRequest(m);
  const uint64_t n = cpu.RunSteps(room, s.next_event_cycle, s.msbio_watch_cs, true);
  if (cpu.IF != 0) RefreshPreStepFlags(m);
  return n;
}

}  // namespace

bool TryDeliverPendingPicInterrupts(Machine::Impl& m) {
  devices::PIC8259& master = m.pic_master;
  devices::PIC8259& slave = m.pic_slave;
  CascadeSlaveRequest(m);
  const core::CPU286& cpu = m.cpu;
  if (cpu.IF == 0 || cpu.irq_shadow_ != 0 || cpu.has_pending_vector_) return false;
  const int line = master.PeekPendingIRQ();
  if (line < 0) return false;
  uint8_t vector = 0;
  if (line != 2) {
    if (!master.TryAcknowledgeIRQ(static_cast<uint8_t>(line), vector)) return false;
    m.cpu.InjectInterrupt(vector);
    return true;
  }
  const int slave_line = slave.PeekPendingIRQ();
  if (slave_line < 0) return false;  // the cascade request stays on the master
  uint8_t cascade_vector = 0;
  if (!master.TryAcknowledgeIRQ(2, cascade_vector)) return false;
  if (!slave.TryAcknowledgeIRQ(static_cast<uint8_t>(slave_line), vector)) return false;
  m.cpu.InjectInterrupt(vector);
  return true;
}

uint64_t RunTicksLoop(Machine::Impl* impl, uint64_t n, uint64_t& tick) {
  if (impl == nullptr || n == 0) return tick;
  if (n > UINT64_MAX - tick) n = UINT64_MAX - tick;  // the tick counter never wraps
  Machine::Impl& m = *impl;
  RunSchedule& s = m.sched;
  core::CPU286& cpu = m.cpu;
  // Read once per call: a change made during the call (from a trace callback) applies from
  // the next call.
  s.io_trace_on = m.bus.IsIoTraceEnabled();
  s.realtime_on = m.clock.realtime_on;
  s.cpu_hz = m.clock.cpu_hz;
  s.ns_per_clock = m.clock.ns_per_clock;
  s.ns_remainder = m.clock.ns_remainder;
  const uint64_t end = tick + n;
  s.tick = tick;
  s.end_tick = end;
  s.step_start_cycle = cpu.state_.cycle_count;
  s.in_run = true;
  ScheduleNextEvents(m);  // the host may have changed anything since the last call

  // s.tick is the step being run while it runs (what the port handlers see) and the step just
  // completed while its post-step duties run; only the loop writes it.
  for (uint64_t t = tick;;) {
    s.tick = t;
    // One test for every pre-step duty; the usual answer is that none is due.
    const bool msbio = cpu.CS == s.msbio_watch_cs;
    s.step_start_cycle = cpu.state_.cycle_count;
    if ((s.pre_flags | msbio) == 0) [[likely]] {
      // No duty before any step until the next event: the CPU runs the steps up to it as one
      // batch. A batch stops before every instruction that can reach a device or a host hook
      // (those run as the first step of a batch, with s.tick and step_start_cycle exact), so
      // nothing inside it observes the two. It also stops before a step in the segment the
      // MSBIO watch waits for, which then runs with its duty here.
      const uint64_t room = s.next_event_tick > t ? s.next_event_tick - t : 1;
      if (!s.pic_waits_for_if) [[likely]]
        t += cpu.RunSteps(room, s.next_event_cycle, s.msbio_watch_cs);
      else
        t += RunStepsBehindIf(m, room);
    } else {
      PreStepDuties(m, t, msbio);
      ++t;
    }
    // next_event_tick is at most `end`; the duties may run early there (they only ever do
    // what is due), which also leaves every device in step for the exit.
    if (t >= s.next_event_tick || cpu.state_.cycle_count >= s.next_event_cycle) [[unlikely]] {
      s.tick = t;
      ServiceAfterStep(m);
      if (t == end) break;
    }
  }

  // Leave every lazily advanced device in step, for the host's readers and for a change of
  // clock settings before the next call.
  const uint64_t cycles = cpu.state_.cycle_count;
  SyncHddLatency(m, cycles);
  SyncPit(m, s.tick, cycles);
  SyncPort61(m, s.tick);
  s.step_start_cycle = cycles;
  s.in_run = false;
  tick = end;
  return end;
}

void Machine::ConfigureRealtimePeripheralClock(bool on, double cpu_hz) {
  if (impl_ == nullptr) return;
  Impl& m = *impl_;
  // Steps already run keep the clock they ran under (only matters when called from a trace
  // callback during RunTicks; between calls everything is in step already).
  SyncPeripheralsForAccess(m);
  SyncHddLatency(m, m.sched.step_start_cycle);
  ClockSettings& c = m.clock;
  c.realtime_on = on;
  if (!std::isfinite(cpu_hz) || cpu_hz <= 0) {
    c.cpu_hz = 30'000'000;
  } else if (cpu_hz < 1) {
    c.cpu_hz = 1;
  } else if (cpu_hz >= 18446744073709551616.0) {
    c.cpu_hz = UINT64_MAX;
  } else {
    c.cpu_hz = static_cast<uint64_t>(cpu_hz);
  }
  c.ns_per_clock = 1'000'000'000ull / c.cpu_hz;
  c.ns_remainder = 1'000'000'000ull % c.cpu_hz;
  c.pit_accumulator = 0;
  c.ns_accumulator = 0;
  RequestRunLoopService(m);
}

}  // namespace pellorn::machine

// The 8253 control words, count byte sequencing, latching and gates.
#include "devices/pit8253.h"

namespace pellorn::devices {

void PIT8253::Reset() {
  for (Channel& ch : channels) ch = Channel{};
  Channel& timer = channels[0];
  timer.reload = 100;
  timer.counter = 100;
  timer.counting = true;
  timer.phase_ticks_left = InitialPhaseTicks(2, 100);  // 99
}

void PIT8253::StartCount(Channel& ch, uint32_t count) {
  ch.reload = count == 0 ? 65536u : count;
  ch.counter = ch.reload;
  ch.counting = true;
  ch.read_msb_next = false;
  ch.terminal = false;
  ch.out = true;
  ch.phase_ticks_left = InitialPhaseTicks(ch.mode, ch.reload);
}

void PIT8253::WriteChannelData(uint64_t channel, uint8_t value) {
  if (channel > 2) return;
  Channel& ch = channels[channel];
  uint32_t count;
  switch (ch.access) {
    case 1:  // low byte only: the previous high byte stays
      count = (ch.reload & 0xFF00u) | value;
      break;
    case 2:  // high byte only: the previous low byte stays
      count = (ch.reload & 0x00FFu) | (uint32_t{value} << 8);
      break;
    case 3:
      if (!ch.write_msb_next) {
        ch.pending_lsb = value;
        ch.write_msb_next = true;
        return;
      }
      ch.write_msb_next = false;
      count = ch.pending_lsb | (uint32_t{value} << 8);
      break;
    default:
      return;
  }
  StartCount(ch, count);
}

void PIT8253::LoadChannelValue(uint64_t channel, uint16_t value) {
  if (channel > 2) return;
  StartCount(channels[channel], value);
}

void PIT8253::WriteControlWord(uint8_t value) {
  const unsigned select = value >> 6;
  if (select == 3) return;  // the 8254's read-back command; the 8253 has none
  Channel& ch = channels[select];
  const uint8_t rw = (value >> 4) & 3;
  if (rw == 0) {
    // Counter latch: freeze the live count; a second latch replaces the first.
    ch.latch = static_cast<uint16_t>(ch.counter);
    ch.latched = true;
    ch.latch_msb_next = false;
    return;
  }
  uint8_t mode = (value >> 1) & 7;
  if (mode >= 6) mode -= 4;  // 6 and 7 are aliases of 2 and 3
  ch.access = rw;
  ch.mode = mode;  // BCD (bit 0) is ignored: counting is always binary
  ch.counting = false;
  ch.write_msb_next = false;
  ch.read_msb_next = false;
  ch.terminal = false;
  ch.out = true;
  ch.phase_ticks_left = ch.reload != 0 ? InitialPhaseTicks(mode, ch.reload) : 0;
}

uint8_t PIT8253::ReadPort(uint16_t port) {
  if (port < 0x40 || port > 0x42) return 0xFF;
  Channel& ch = channels[port - 0x40];
  if (ch.latched) {
    switch (ch.access) {
      case 3:
        if (!ch.latch_msb_next) {
          ch.latch_msb_next = true;
          return static_cast<uint8_t>(ch.latch);
        }
        ch.latch_msb_next = false;
        ch.latched = false;
        return static_cast<uint8_t>(ch.latch >> 8);
      case 2:
        ch.latched = false;
        return static_cast<uint8_t>(ch.latch >> 8);
      default:
        ch.latched = false;
        return static_cast<uint8_t>(ch.latch);
    }
  }
  const uint16_t live = static_cast<uint16_t>(ch.counter);  // 65536 reads as 0
  switch (ch.access) {
    case 2:
      return static_cast<uint8_t>(live >> 8);
    case 3: {
      const bool high = ch.read_msb_next;
      ch.read_msb_next = !high;
      return static_cast<uint8_t>(high ? live >> 8 : live);
    }
    default:
      return static_cast<uint8_t>(live);
  }
}

void PIT8253::WritePort(uint16_t port, uint8_t value) {
  if (port >= 0x40 && port <= 0x42) {
    WriteChannelData(port - 0x40u, value);
  } else if (port == 0x43) {
    WriteControlWord(value);
  }
}

void PIT8253::SetChannelGate(uint64_t channel, bool level) {
  if (channel > 2) return;
  Channel& ch = channels[channel];
  if (ch.gate == level) return;
  ch.gate = level;
  if (ch.mode != 2 && ch.mode != 3) return;
  if (!level) {
    // Gate low holds the output high and pauses the count.
    ch.out = true;
    ch.phase_ticks_left = 0;
  } else if (ch.counting && ch.reload != 0) {
    // A rising gate retriggers the period from the reload value.
    ch.counter = ch.reload;
    ch.terminal = false;
    ch.out = true;
    ch.phase_ticks_left = InitialPhaseTicks(ch.mode, ch.reload);
  }
}

void PIT8253::SetTicksPerIRQ(uint64_t ticks) {
  Channel& ch = channels[0];
  const uint32_t reload = ticks == 0 ? 1u : ticks > 65536 ? 65536u : static_cast<uint32_t>(ticks);
  ch.reload = reload;
  ch.counter = reload;
  ch.counting = true;
  ch.write_msb_next = false;
  ch.read_msb_next = false;
  ch.latched = false;
  ch.terminal = false;
  ch.out = true;
  ch.phase_ticks_left = InitialPhaseTicks(ch.mode, reload);  // by the mode it had
  ch.access = 3;
  ch.mode = 2;
}

}  // namespace pellorn::devices

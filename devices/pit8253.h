// The Intel 8253 programmable interval timer as the guest's port accesses see
// it: three counters with their count registers, byte sequencing, latching,
// modes and gates. It does not count by itself: the machine's run loop
// advances the channels through the fields below and raises IRQ 0 on `pic`.
#pragma once

#include <cstdint>

#include "devices/pic8259.h"

namespace pellorn::devices {

// Channel 0 is the system timer (IRQ 0), channel 2 the speaker timer whose gate
// and output are reached through port 61h, channel 1 drives nothing.
// Not thread-safe.
class PIT8253 {
 public:
  struct Channel {
    uint32_t reload = 0;            // last count written, 1..65536 (0 written = 65536); 0 = never written
    uint32_t counter = 0;           // live count, down toward 0, restarts from reload
    uint8_t access = 3;             // RW: 1 low byte, 2 high byte, 3 low then high
    uint8_t mode = 2;               // 0-5
    bool counting = false;          // a count was written since the last control word
    bool write_msb_next = false;    // access 3: next data write is the high byte
    bool read_msb_next = false;     // access 3: next live read gives the high byte
    bool latched = false;           // a latch command froze `latch` for the next reads
    bool latch_msb_next = false;    // access 3: next latched read gives the high byte
    uint16_t latch = 0;             // the frozen count
    uint8_t pending_lsb = 0;        // low byte held until the high byte arrives
    bool gate = true;               // gate input level
    bool terminal = false;          // mode 0 reached terminal count since the count was written
    bool out = true;                // output level
    uint32_t phase_ticks_left = 0;  // modes 2/3: input ticks left in the current output phase
  };

  PIC8259* pic = nullptr;  // receives IRQ 0; set by the machine, untouched by Reset
  Channel channels[3];

  // Power-on: channel 0 runs in mode 2 with reload 100; channels 1 and 2 are
  // idle in mode 2 with no count. Every gate high, every output high.
  void Reset();

  // Ports 40h-42h read a channel's count (latched value first); anything else FFh.
  uint8_t ReadPort(uint16_t port);
  // Ports 40h-42h write a count byte; 43h takes a control word or a latch
  // command; other ports are ignored.
  void WritePort(uint16_t port, uint8_t value);

  // A count byte for `channel` (0-2; others ignored), sequenced by its access mode.
  void WriteChannelData(uint64_t channel, uint8_t value);
  // Loads a whole count as a completing data write does (0 means 65536).
  void LoadChannelValue(uint64_t channel, uint16_t value);
  // Sets a gate level; only an edge has an effect (modes 2 and 3 pause on a
  // falling edge and restart from reload on a rising one). Channels above 2 ignored.
  void SetChannelGate(uint64_t channel, bool level);
  // The channel's output level; false for a channel above 2.
  bool DebugChannelOutput(uint64_t channel) const { return channel <= 2 && channels[channel].out; }
  // Reprograms channel 0 to fire every `ticks` input ticks (clamped to 1..65536) in mode 2.
  void SetTicksPerIRQ(uint64_t ticks);

  // Ticks of the first output phase after a (re)start from `reload` in `mode`:
  // max(reload, 2) - 1 in mode 2, (reload + 1) / 2 in mode 3, else 0.
  static uint32_t InitialPhaseTicks(uint8_t mode, uint32_t reload) {
    if (mode == 2) return (reload < 2 ? 2u : reload) - 1u;
    if (mode == 3) return (reload + 1u) >> 1;
    return 0;
  }

 private:
  void WriteControlWord(uint8_t value);
  static void StartCount(Channel& ch, uint32_t count);
};

}  // namespace pellorn::devices

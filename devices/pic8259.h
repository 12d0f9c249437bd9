// One Intel 8259A programmable interrupt controller: request, mask and
// in-service registers, the ICW1-4 initialisation sequence, OCW1-3 (EOIs,
// rotation, special mask, register read select) and the priority resolver.
#pragma once

#include <bit>
#include <cstdint>

namespace pellorn::devices {

// The machine holds a master and a slave, reads irr/imr/isr directly and
// delivers requests by polling PeekPendingIRQ / TryAcknowledgeIRQ before each
// CPU step. Device models raise a line by setting its irr bit and calling
// Dispatch. The controller never calls the CPU. Not thread-safe.
//
// Priority: the rank of line n is (n - lowest_priority - 1) & 7; rank 0 is
// served first. Every search below visits lines in rank order.
class PIC8259 {
 public:
  // Optional push delivery; the machine leaves it null and polls instead.
  using RequestCallback = void (*)(uint8_t vector, void* context);

  RequestCallback request_callback = nullptr;
  void* request_context = nullptr;
  uint8_t irr = 0;              // interrupt request register, bit n = line n requesting
  uint8_t imr = 0;              // interrupt mask register, bit n = line n masked
  uint8_t isr = 0;              // in-service register
  uint8_t vector_base = 0x08;   // vector of line 0 (ICW2 & F8h)
  bool read_isr = false;        // command port reads ISR (true) or IRR (OCW3)
  bool initializing = false;    // an ICW sequence is under way
  bool expect_icw2 = false;
  bool expect_icw3 = false;     // cascade mode (ICW1 bit 1 clear)
  bool expect_icw4 = false;     // ICW1 bit 0
  bool auto_eoi = false;        // ICW4 bit 1
  bool special_mask = false;    // OCW3 special mask mode
  uint8_t lowest_priority = 7;  // 0-7; line (lowest_priority + 1) & 7 ranks first

  // Power-on: irr/isr 0, every line masked (imr FFh), vector_base 08h, no
  // initialisation under way, fixed priority with line 0 first. Keeps the callback.
  void Reset();

  // Command port (20h/A0h): ICW1 (bit 4), OCW3 (bit 3) or OCW2.
  void WriteCommand(uint8_t value);
  // Data port (21h/A1h): the next expected ICW, otherwise OCW1 (the mask).
  void WriteData(uint8_t value);
  // Command port read: ISR when OCW3 selected it, else IRR.
  uint8_t ReadCommand() const { return read_isr ? isr : irr; }
  // Data port read: the mask.
  uint8_t ReadData() const { return imr; }
  // imr = mask, then Dispatch.
  void SetMask(uint8_t mask) {
    imr = mask;
    Dispatch();
  }

  // The unmasked request line that is due now, or -1. A request waits while a
  // line of equal or higher priority is in service (in special mask mode,
  // masked in-service lines do not block).
  int PeekPendingIRQ() const {
    const uint8_t pending = static_cast<uint8_t>(irr & ~imr);
    if (pending == 0) return -1;  // the common case: nothing to do
    return PeekPendingSlow(pending);
  }

  // Acknowledges `irq` when it is the line PeekPendingIRQ gives: clears its irr
  // bit, sets its isr bit unless auto_eoi, and returns vector_base + irq.
  // False (nothing changes) otherwise.
  bool TryAcknowledgeIRQ(uint8_t irq, uint8_t& vector);

  // With a callback set, acknowledges the due line and passes its vector on.
  // Without one (always, in this machine) does nothing.
  void Dispatch() {
    if (request_callback != nullptr) DispatchToCallback();
  }

  // Pieces of the command handling, usable on their own.
  void BeginInitialization(uint8_t icw1);
  // Ends the sequence when no further ICW is expected.
  void CompleteInitializationStep();
  // OCW2 / OCW3 branch of WriteCommand; false when `value` is not such a command.
  bool TryHandleOcw2(uint8_t value);
  bool TryHandleOcw3(uint8_t value);
  // Clears the highest-priority ISR bit (the full ISR, also in special mask mode).
  void NonSpecificEOI();
  // Clears ISR bit `line`; lines above 7 are ignored.
  void SpecificEOI(uint8_t line);
  // Makes `line` the lowest priority; lines above 7 are ignored.
  void RotatePriorityTo(uint8_t line);
  // First line of `mask` in priority order, or -1 (both names, one rule).
  int HighestSetBit(uint8_t mask) const { return HighestPriorityInMask(mask); }
  int HighestPriorityInMask(uint8_t mask) const {
    const uint8_t ranked = ByRank(mask);
    if (ranked == 0) return -1;
    return LineOfRank(std::countr_zero(ranked));
  }
  // ISR, or ISR without masked lines in special mask mode.
  uint8_t EffectiveIsrForDispatch() const {
    return special_mask ? static_cast<uint8_t>(isr & ~imr) : isr;
  }

 private:
  // `mask` rotated so that bit r holds the line of rank r.
  uint8_t ByRank(uint8_t mask) const {
    const unsigned shift = (lowest_priority + 1u) & 7u;
    return static_cast<uint8_t>((mask >> shift) | (mask << ((8u - shift) & 7u)));
  }
  int LineOfRank(unsigned rank) const { return static_cast<int>((rank + lowest_priority + 1u) & 7u); }
  int PeekPendingSlow(uint8_t pending) const;
  void DispatchToCallback();
};

}  // namespace pellorn::devices

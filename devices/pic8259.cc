// The 8259A command decoding and priority resolution.
#include "devices/pic8259.h"

namespace pellorn::devices {

void PIC8259::Reset() {
  irr = 0;
  imr = 0xFF;
  isr = 0;
  vector_base = 0x08;
  read_isr = false;
  initializing = false;
  expect_icw2 = false;
  expect_icw3 = false;
  expect_icw4 = false;
  auto_eoi = false;
  special_mask = false;
  lowest_priority = 7;
}

int PIC8259::PeekPendingSlow(uint8_t pending) const {
  const uint8_t pending_ranked = ByRank(pending);
  const uint8_t in_service_ranked = ByRank(EffectiveIsrForDispatch());
  if (in_service_ranked == 0) return LineOfRank(std::countr_zero(pending_ranked));
  // Only lines ranked strictly above the highest in-service line may interrupt it.
  const unsigned blocking_rank = std::countr_zero(in_service_ranked);
  const uint8_t eligible = static_cast<uint8_t>(pending_ranked & ((1u << blocking_rank) - 1u));
  if (eligible == 0) return -1;
  return LineOfRank(std::countr_zero(eligible));
}

bool PIC8259::TryAcknowledgeIRQ(uint8_t irq, uint8_t& vector) {
  if (irq > 7 || PeekPendingIRQ() != irq) return false;
  const uint8_t bit = static_cast<uint8_t>(1u << irq);
  irr = static_cast<uint8_t>(irr & ~bit);
  if (!auto_eoi) isr = static_cast<uint8_t>(isr | bit);
  vector = static_cast<uint8_t>(vector_base + irq);
  return true;
}

void PIC8259::DispatchToCallback() {
  const int line = PeekPendingIRQ();
  if (line < 0) return;
  const uint8_t bit = static_cast<uint8_t>(1u << line);
  irr = static_cast<uint8_t>(irr & ~bit);
  if (!auto_eoi) isr = static_cast<uint8_t>(isr | bit);
  request_callback(static_cast<uint8_t>(vector_base + line), request_context);
}

void PIC8259::BeginInitialization(uint8_t icw1) {
  // ICW1 restarts the controller but keeps the mask and the vector base;
  // bits 2, 3 and 5-7 (call interval, trigger mode, MCS-80 address) do not
  // matter on a PC.
  initializing = true;
  expect_icw2 = true;
  expect_icw3 = (icw1 & 0x02) == 0;  // SNGL clear: cascaded, ICW3 follows
  expect_icw4 = (icw1 & 0x01) != 0;  // IC4
  auto_eoi = false;
  special_mask = false;
  lowest_priority = 7;
  read_isr = false;
  irr = 0;
  isr = 0;
}

void PIC8259::CompleteInitializationStep() {
  if (!expect_icw2 && !expect_icw3 && !expect_icw4) initializing = false;
}

bool PIC8259::TryHandleOcw3(uint8_t value) {
  if ((value & 0x18) != 0x08) return false;
  switch ((value >> 5) & 3) {
    case 3: special_mask = true; break;   // SMM set
    case 2: special_mask = false; break;  // SMM reset
    default: break;                       // no action
  }
  if (value & 0x02) read_isr = (value & 0x01) != 0;  // RR with RIS
  // The poll command (bit 2) is not modelled.
  return true;
}

bool PIC8259::TryHandleOcw2(uint8_t value) {
  if ((value & 0x18) != 0) return false;
  const uint8_t line = value & 7;
  switch (value >> 5) {
    case 1:  // non-specific EOI
      NonSpecificEOI();
      Dispatch();
      break;
    case 3:  // specific EOI
      SpecificEOI(line);
      Dispatch();
      break;
    case 5: {  // rotate on non-specific EOI
      const int served = HighestPriorityInMask(isr);
      if (served < 0) break;  // nothing in service: not even the priority moves
      isr = static_cast<uint8_t>(isr & ~(1u << served));
      Dispatch();
      lowest_priority = static_cast<uint8_t>(served);
      break;
    }
    case 6:  // set priority
      lowest_priority = line;
      Dispatch();
      break;
    case 7:  // rotate on specific EOI
      SpecificEOI(line);
      Dispatch();
      lowest_priority = line;
      break;
    default:  // 0, 2, 4: automatic-EOI rotation and no-op, not modelled
      break;
  }
  return true;
}

void PIC8259::WriteCommand(uint8_t value) {
  if (value & 0x10) {
    BeginInitialization(value);
    return;
  }
  if (TryHandleOcw3(value)) return;
  TryHandleOcw2(value);
}

void PIC8259::WriteData(uint8_t value) {
  if (initializing && expect_icw2) {
    expect_icw2 = false;
    vector_base = value & 0xF8;
    CompleteInitializationStep();
    return;
  }
  if (initializing && expect_icw3) {
    expect_icw3 = false;  // cascade wiring is fixed on the AT
    CompleteInitializationStep();
    return;
  }
  if (initializing && expect_icw4) {
    expect_icw4 = false;
    auto_eoi = (value & 0x02) != 0;  // 8086 mode, buffering and SFNM are irrelevant here
    CompleteInitializationStep();
    return;
  }
  imr = value;  // OCW1
  Dispatch();
}

void PIC8259::NonSpecificEOI() {
  const int served = HighestPriorityInMask(isr);
  if (served >= 0) isr = static_cast<uint8_t>(isr & ~(1u << served));
}

void PIC8259::SpecificEOI(uint8_t line) {
  if (line > 7) return;
  isr = static_cast<uint8_t>(isr & ~(1u << line));
}

void PIC8259::RotatePriorityTo(uint8_t line) {
  if (line > 7) return;
  lowest_priority = line;
}

}  // namespace pellorn::devices

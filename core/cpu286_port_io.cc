// Port input and output: IN and OUT with an immediate port or DX (E4-E7, EC-EF) and the INS and
// OUTS string elements (6C-6F, repeated by the string handler). The bus has only byte ports: a
// word moves as two bytes, at port p and then at port (p + 1) mod 65536, so devices and the
// host's I/O trace see each byte on its own.
#include "core/cpu286.h"
#include "core/cpu286_handlers.h"

namespace pellorn::core {

void CPU286::ExecPortIoStep(StepFrame& f) {
  const uint8_t op = f.opcode;
  // The privilege test comes before anything after the opcode is fetched.
  if (f.pe && IOPL < f.cpl) {
    RaiseGeneralProtectionStep(0, f.cs, f.ip, op);
    return;
  }
  uint16_t port = DX;
  if (op < 0xE8) {
    uint8_t imm;
    if (!detail::FetchByte(*this, imm, f)) return;
    port = imm;
  }
  const bool word = op & 1;
  if (op & 2) {  // OUT
    const uint16_t v = AX;
    bus_->WritePort8(port, static_cast<uint8_t>(v));
    if (word) bus_->WritePort8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(v >> 8));
    detail::Charge(*this, 3);
  } else {  // IN: AX changes only after both bytes are read
    const uint8_t lo = bus_->ReadPort8(port);
    if (word)
      AX = static_cast<uint16_t>(lo | (bus_->ReadPort8(static_cast<uint16_t>(port + 1)) << 8));
    else
      detail::SetAL(*this, lo);
    detail::Charge(*this, 5);
  }
}

// The memory operand is tested before the port is touched: a faulting INS reads no port and a
// faulting OUTS writes none.
bool CPU286::Ins8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  uint32_t dst;
  if (!detail::CheckedStringDest(*this, DI, 1, access::Access::kWrite, 0, cs, ip, opcode, dst)) return false;
  bus_->Write8(dst + DI, bus_->ReadPort8(DX));
  DI = static_cast<uint16_t>(DI + detail::StringDelta(*this, 1));
  return true;
}

bool CPU286::Ins16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode) {
  uint32_t dst;
  if (!detail::CheckedStringDest(*this, DI, 2, access::Access::kWrite, detail::kStepDi, cs, ip, opcode, dst))
    return false;
  const uint8_t lo = bus_->ReadPort8(DX);
  const uint8_t hi = bus_->ReadPort8(static_cast<uint16_t>(DX + 1));
  bus_->Write16(dst + DI, static_cast<uint16_t>(lo | (hi << 8)));
  DI = static_cast<uint16_t>(DI + detail::StringDelta(*this, 2));
  return true;
}

bool CPU286::Outs8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  uint32_t src;
  if (!detail::CheckedStringSource(*this, segment, SI, 1, 0, cs, ip, opcode, src)) return false;
  bus_->WritePort8(DX, bus_->Read8(src + SI));
  SI = static_cast<uint16_t>(SI + detail::StringDelta(*this, 1));
  return true;
}

bool CPU286::Outs16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode) {
  uint32_t src;
  if (!detail::CheckedStringSource(*this, segment, SI, 2, detail::kStepSi, cs, ip, opcode, src)) return false;
  const uint16_t v = bus_->Read16(src + SI);
  bus_->WritePort8(DX, static_cast<uint8_t>(v));
  bus_->WritePort8(static_cast<uint16_t>(DX + 1), static_cast<uint8_t>(v >> 8));
  SI = static_cast<uint16_t>(SI + detail::StringDelta(*this, 2));
  return true;
}

}  // namespace pellorn::core

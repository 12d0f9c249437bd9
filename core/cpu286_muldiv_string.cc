// String, port, far-transfer, interrupt and escape handlers (placeholder bodies until they land).
#include "core/cpu286.h"

namespace pellorn::core {
void CPU286::Movs8CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Movs16CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Cmps8CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Cmps16CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Lods8CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Lods16CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Stos8CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Stos16CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Scas8CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Scas16CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Ins8CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Ins16CheckedStep(uint16_t, uint16_t, uint8_t) {}
void CPU286::Outs8CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Outs16CheckedStep(int, uint16_t, uint16_t, uint8_t) {}
void CPU286::Movs8(int) {}
void CPU286::Movs16(int) {}
void CPU286::Cmps8(int) {}
void CPU286::Cmps16(int) {}
void CPU286::Lods8(int) {}
void CPU286::Lods16(int) {}
void CPU286::Scas8() {}
void CPU286::Scas16() {}
void CPU286::ExecShiftGroupStep(StepFrame&) {}
void CPU286::ExecMulDivStep(StepFrame&, const ModRM&) {}
void CPU286::ExecImulImmediateStep(StepFrame&) {}
void CPU286::ExecDecimalAdjustStep(StepFrame&) {}
void CPU286::ExecStringStep(StepFrame&) {}
void CPU286::ExecPortIoStep(StepFrame&) {}
void CPU286::ExecSoftwareInterruptStep(StepFrame&) {}
void CPU286::ExecIretStep(StepFrame&) {}
void CPU286::ExecFarTransferStep(StepFrame&) {}
void CPU286::ExecFarIndirectStep(StepFrame&, const ModRM&) {}
void CPU286::ExecEscapeStep(StepFrame&) {}
void CPU286::ExecLoadallStep(StepFrame&) {}
CPU286::SegDescCache CPU286::ReadLoadallDescEntry(uint32_t) { return {}; }
CPU286::DescTableReg CPU286::ReadLoadallDtReg(uint32_t) { return {}; }
}  // namespace pellorn::core

// Shift, rotate, multiply and divide helpers (placeholder bodies until they land).
#include "core/cpu286.h"

namespace pellorn::core {
uint8_t CPU286::Shl8(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Shl16(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Shr8(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Shr16(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Sar8(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Sar16(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Rol8Step(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Rol16Step(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Ror8Step(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Ror16Step(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Rcl8Step(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Rcl16Step(uint16_t v, uint8_t) { return v; }
uint8_t CPU286::Rcr8Step(uint8_t v, uint8_t) { return v; }
uint16_t CPU286::Rcr16Step(uint16_t v, uint8_t) { return v; }
void CPU286::Mul8(uint8_t) {}
void CPU286::Mul16(uint16_t) {}
void CPU286::Imul8(uint8_t) {}
void CPU286::Imul16(uint16_t) {}
void CPU286::Div8(uint8_t) {}
void CPU286::Div16(uint16_t) {}
void CPU286::Idiv8(uint8_t) {}
void CPU286::Idiv16(uint16_t) {}
}  // namespace pellorn::core

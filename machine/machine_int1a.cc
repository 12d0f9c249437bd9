// The host-side time service (INT 1Ah).
#include "machine/machine_int1a.h"

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

// CMOS clock registers, BCD as the guest or the defaults left them.
constexpr uint8_t kCmosSeconds = 0x00;
constexpr uint8_t kCmosMinutes = 0x02;
constexpr uint8_t kCmosHours = 0x04;
constexpr uint8_t kCmosDay = 0x07;
constexpr uint8_t kCmosMonth = 0x08;
constexpr uint8_t kCmosYear = 0x09;
constexpr uint8_t kCmosCentury = 0x32;

// Low byte first, as the guest stores words: bytes 34h, 12h give 1234h. Two byte reads, so the
// address need not be even.
uint16_t ReadWord(const core::PhysicalMemory& memory, uint32_t address) {
  return static_cast<uint16_t>(memory.ReadRaw8(address) | memory.ReadRaw8(address + 1) << 8);
}

void WriteWord(core::PhysicalMemory& memory, uint32_t address, uint16_t value) {
  memory.WriteRaw8(address, static_cast<uint8_t>(value));
  memory.WriteRaw8(address + 1, static_cast<uint8_t>(value >> 8));
}

uint16_t Word(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
uint8_t Hi(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
uint8_t Lo(uint16_t r) { return static_cast<uint8_t>(r); }

}  // namespace

bool ServeInt1a(core::CPU286& cpu, core::PhysicalMemory& memory, uint8_t* cmos) {
  switch (Hi(cpu.AX)) {
    case 0x00:
      cpu.CX = ReadWord(memory, kBdaTickCountHigh);
      cpu.DX = ReadWord(memory, kBdaTickCountLow);
      // AH becomes 0 and AL the flag. The flag must be read before the next line clears it, so
      // each midnight is reported to one caller only.
      cpu.AX = memory.ReadRaw8(kBdaMidnightFlag);
      memory.WriteRaw8(kBdaMidnightFlag, 0);
      break;
    case 0x01:
      // The midnight flag stays as it was; only function 00h clears it.
      WriteWord(memory, kBdaTickCountLow, cpu.DX);
      WriteWord(memory, kBdaTickCountHigh, cpu.CX);
      break;
    case 0x02:
      // BCD bytes are packed unchanged: hours 13h and minutes 45h give CX = 1345h.
      cpu.CX = Word(cmos[kCmosHours], cmos[kCmosMinutes]);
      // DL, the daylight-saving flag, is always 0 here, and function 03h ignores the caller's DL.
      cpu.DX = Word(cmos[kCmosSeconds], 0x00);
      break;
    case 0x03:
      cmos[kCmosHours] = Hi(cpu.CX);
      cmos[kCmosMinutes] = Lo(cpu.CX);
      cmos[kCmosSeconds] = Hi(cpu.DX);
      break;
    case 0x04:
      cpu.CX = Word(cmos[kCmosCentury], cmos[kCmosYear]);
      cpu.DX = Word(cmos[kCmosMonth], cmos[kCmosDay]);
      break;
    case 0x05:
      // Nothing is validated: a value that is not BCD is stored and read back by 04h as it is.
      cmos[kCmosCentury] = Hi(cpu.CX);
      cmos[kCmosYear] = Lo(cpu.CX);
      cmos[kCmosMonth] = Hi(cpu.DX);
      cmos[kCmosDay] = Lo(cpu.DX);
      break;
    default:  // alarm and the other AT functions: nothing, success
      break;
  }
  // Except in function 00h, AX still holds the caller's value here.
  cpu.CF = 0;
  return true;
}

bool Int1aHook(core::CPU286& cpu, BiosIntContext& ctx) { return ServeInt1a(cpu, *ctx.memory, ctx.cmos); }

}  // namespace pellorn::machine

// LOADALL (0F 05): the whole visible and hidden processor state from the block at physical
// 000800h. It tests nothing: every loaded cache is valid whatever its access byte says, and PE
// may be cleared as well as set.
#include "core/cpu286.h"
#include "core/cpu286_handlers.h"

namespace pellorn::core {

namespace {

constexpr uint32_t kBlock = 0x800;

// Offsets of the register words, in the order the processor stores them.
struct WordSlot {
  uint8_t offset;
  uint16_t CPU286::*reg;
};
constexpr WordSlot kSelectorAndGeneralWords[] = {
    {0x1E, &CPU286::DS}, {0x20, &CPU286::SS}, {0x22, &CPU286::CS}, {0x24, &CPU286::ES},
    {0x26, &CPU286::DI}, {0x28, &CPU286::SI}, {0x2A, &CPU286::BP}, {0x2C, &CPU286::SP},
    {0x2E, &CPU286::BX}, {0x30, &CPU286::DX}, {0x32, &CPU286::CX}, {0x34, &CPU286::AX},
};

uint16_t ReadBlockWord(const Bus& bus, uint32_t address) {
  return static_cast<uint16_t>(bus.Read8(address) | (bus.Read8(address + 1) << 8));
}

}  // namespace

// A 6-byte cache entry: base (3 bytes, read raw), access byte, limit.
CPU286::SegDescCache CPU286::ReadLoadallDescEntry(uint32_t address) {
  SegDescCache cache;
  cache.base = ReadBase24Raw(bus_, address);
  cache.access = bus_->Read8(address + 3);
  cache.limit = ReadBlockWord(*bus_, address + 4);
  cache.valid = 1;
  return cache;
}

// A 6-byte table entry: base (3 bytes, read raw), one byte not read, limit.
CPU286::DescTableReg CPU286::ReadLoadallDtReg(uint32_t address) {
  DescTableReg table;
  table.base = ReadBase24Raw(bus_, address);
  table.limit = ReadBlockWord(*bus_, address + 4);
  return table;
}

void CPU286::ExecLoadallStep(StepFrame& f) {
  if (f.pe && f.cpl != 0) {
    RaiseGeneralProtectionStep(0, f.cs, f.ip, f.opcode);
    return;
  }
  const Bus& bus = *bus_;
  const uint16_t msw_word = ReadBlockWord(bus, kBlock + 0x06);
  tr_ = ReadBlockWord(bus, kBlock + 0x16);
  const uint16_t flags = ReadBlockWord(bus, kBlock + 0x18);
  LoadFlagBits(flags);
  IOPL = (flags >> 12) & 3;
  NT = (flags >> 14) & 1;
  IP = ReadBlockWord(bus, kBlock + 0x1A);
  ldtr_ = ReadBlockWord(bus, kBlock + 0x1C);
  for (const WordSlot& slot : kSelectorAndGeneralWords) this->*slot.reg = ReadBlockWord(bus, kBlock + slot.offset);
  es_cache_ = ReadLoadallDescEntry(kBlock + 0x36);
  cs_cache_ = ReadLoadallDescEntry(kBlock + 0x3C);
  cs_base_ = cs_cache_.base;
  ss_cache_ = ReadLoadallDescEntry(kBlock + 0x42);
  ds_cache_ = ReadLoadallDescEntry(kBlock + 0x48);
  gdtr_ = ReadLoadallDtReg(kBlock + 0x4E);
  ldt_cache_ = ReadLoadallDtReg(kBlock + 0x54);
  idtr_ = ReadLoadallDtReg(kBlock + 0x5A);
  tss_cache_ = ReadLoadallDtReg(kBlock + 0x60);
  msw_ = static_cast<uint16_t>((msw_ & 0xFFF0) | (msw_word & 0x0F));
}

}  // namespace pellorn::core

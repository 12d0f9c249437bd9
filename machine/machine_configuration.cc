// The equipment word and the CMOS configuration bytes, written from the machine at every reset.
#include "machine/machine_configuration.h"

#include <algorithm>

namespace pellorn::machine {

namespace {

constexpr uint32_t kBdaEquipment = 0x0410;
constexpr uint16_t kEquipmentSerialMask = 0x0E00;
constexpr uint16_t kEquipmentDefault = 0x0021;  // one diskette drive, 80x25 colour

constexpr uint64_t kBaseMemoryBytes = 640 * 1024;
constexpr uint64_t kExtendedStart = 0x100000;
constexpr uint8_t kFixedDiskUserType = 0x2F;  // type 47: parameters defined by the user

// CMOS registers of the configuration area.
enum CmosRegister : uint8_t {
  kDisketteTypes = 0x10,
  kFixedDiskTypes = 0x12,
  kEquipment = 0x14,
  kBaseMemoryLow = 0x15,
  kBaseMemoryHigh = 0x16,
  kExtendedMemoryLow = 0x17,
  kExtendedMemoryHigh = 0x18,
  kFixedDisk0Type = 0x19,
  kFixedDisk1Type = 0x1A,
  kChecksumFirst = 0x10,
  kChecksumLast = 0x2D,
  kChecksumHigh = 0x2E,
  kChecksumLow = 0x2F,
  kExtendedMemoryPostLow = 0x30,
  kExtendedMemoryPostHigh = 0x31,
};

// The two registers are passed separately because the checksum pair is stored high byte first
// (2Eh, then 2Fh), while the memory sizes are stored low byte first.
void WriteWord(CmosArray& cmos, uint8_t low_register, uint8_t high_register, uint16_t value) {
  cmos[low_register] = static_cast<uint8_t>(value);
  cmos[high_register] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void CompleteBdaEquipmentWord(core::PhysicalMemory& memory) {
  const uint16_t equipment = ReadPhysWord(memory, kBdaEquipment);
  // The serial-port count is masked out of the test but kept in the result: 0400h becomes 0421h,
  // while 0020h is left alone. A second call changes nothing, since the default bits now fail the
  // test.
  if ((equipment & ~kEquipmentSerialMask) == 0) RawWrite16(memory, kBdaEquipment, equipment | kEquipmentDefault);
}

void WriteCmosConfiguration(CmosArray& cmos, const core::PhysicalMemory& memory,
                            const devices::FloppyDevice& floppy, const devices::HardDiskDevice& disk0,
                            const devices::HardDiskDevice& disk1) {
  const uint8_t diskette = floppy.IsPresent() ? FloppyDriveType(floppy.geometry()) : 0;
  cmos[kDisketteTypes] = static_cast<uint8_t>(diskette << 4);
  cmos[kFixedDiskTypes] = static_cast<uint8_t>((disk0.IsPresent() ? 0xF0 : 0) | (disk1.IsPresent() ? 0x0F : 0));
  cmos[kFixedDisk0Type] = disk0.IsPresent() ? kFixedDiskUserType : 0;
  cmos[kFixedDisk1Type] = disk1.IsPresent() ? kFixedDiskUserType : 0;
  // Needs CompleteBdaEquipmentWord to have run first, or this byte misses the defaults. The
  // serial-port count lies in the high byte and is not copied.
  cmos[kEquipment] = RawRead8(memory, kBdaEquipment);

  const uint64_t ram = memory.size_;
  WriteWord(cmos, kBaseMemoryLow, kBaseMemoryHigh, static_cast<uint16_t>(std::min(ram, kBaseMemoryBytes) >> 10));
  // The comparison keeps the unsigned subtraction from wrapping when RAM ends at or below 1 MiB.
  // 16 MiB gives 15360 (3C00h); larger sizes stop at FFFFh instead of losing their high bits in
  // the cast.
  const uint16_t extended =
      static_cast<uint16_t>(std::min<uint64_t>(ram > kExtendedStart ? (ram - kExtendedStart) >> 10 : 0, 0xFFFF));
  WriteWord(cmos, kExtendedMemoryLow, kExtendedMemoryHigh, extended);
  WriteWord(cmos, kExtendedMemoryPostLow, kExtendedMemoryPostHigh, extended);

  // Summed last because it covers the bytes written above as well as registers this function
  // leaves alone. Thirty bytes add up to at most 7650, so the sum cannot overflow. 30h-31h lie
  // outside the range.
  uint16_t sum = 0;
  for (uint8_t r = kChecksumFirst; r <= kChecksumLast; ++r) sum = static_cast<uint16_t>(sum + cmos[r]);
  WriteWord(cmos, kChecksumLow, kChecksumHigh, sum);
}

}  // namespace pellorn::machine

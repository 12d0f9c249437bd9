// What the machine tells its software about itself at every reset: the BIOS equipment word and
// the CMOS configuration bytes (drive types, equipment, memory sizes) with their checksum, so
// that a program reading either finds the drives and the memory the machine has.
#pragma once

#include "machine/machine_impl.h"

namespace pellorn::machine {

// Completes the equipment word at 0410h: when it holds nothing but the serial-port count (bits
// 9-11, written by the serial ports' reset, or replaced whole by PELLORN_BDA_EQUIPMENT), the
// machine describes the rest: one diskette drive (bit 0) and an 80x25 colour display (bits 4-5 =
// 10b). The ROM applies the same rule at POST; the word is final here so that the CMOS byte
// written from it below agrees with it already after Reset.
void CompleteBdaEquipmentWord(core::PhysicalMemory& memory);

// Writes the configuration bytes from the attached drives, the equipment word and the RAM:
// 10h diskette types (drive 0 in the high nibble: the type INT 13h AH=08h reports for the
// attached image, 0 without one; no drive 1), 12h fixed-disk types (Fh per present disk, high
// nibble disk 0, low nibble disk 1) with the extended types 2Fh (user-defined) in 19h and 1Ah,
// 14h the low byte of the equipment word, 15h-16h base memory in KiB (at most 640), 17h-18h
// and 30h-31h memory above 1 MiB in KiB, then the checksum of 10h-2Dh in 2Eh (high byte) and
// 2Fh (low byte). Every other register keeps what it holds (the CMOS file's or the guest's).
void WriteCmosConfiguration(CmosArray& cmos, const core::PhysicalMemory& memory,
                            const devices::FloppyDevice& floppy, const devices::HardDiskDevice& disk0,
                            const devices::HardDiskDevice& disk1);

}  // namespace pellorn::machine

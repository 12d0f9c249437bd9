// The disk service INT 13h: the guest's only road to the floppy and the two hard disks (there
// is no controller hardware). Reads and writes copy between the in-memory images and guest RAM;
// with the latency model on, hard-disk transfers are parked and completed later.
#include <chrono>
#include <cstring>

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

using core::CPU286;

constexpr uint32_t kSector = 512;

uint8_t AH(const CPU286& c) { return static_cast<uint8_t>(c.AX >> 8); }
uint8_t AL(const CPU286& c) { return static_cast<uint8_t>(c.AX); }
void SetAH(CPU286& c, uint8_t v) { c.AX = static_cast<uint16_t>((c.AX & 0x00FF) | v << 8); }
// Keeps a copy of the carry flag in the context. LastStatus bypasses this function so that the
// copy stays as it was.
void SetCF(CPU286& c, BiosIntContext& ctx, bool cf) {
  c.CF = cf;
  ctx.int13_last_cf = cf;
}

// Status s: AH = s, CF = (s != 0), recorded as the last status.
bool Status(CPU286& c, BiosIntContext& ctx, uint8_t s) {
  SetAH(c, s);
  SetCF(c, ctx, s != 0);
  ctx.int13_last_status = s;
  return true;
}
bool Success(CPU286& c, BiosIntContext& ctx) { return Status(c, ctx, 0x00); }
// AH and CF set without touching the recorded status (AH=15h and AH=16h answers).
bool Answer(CPU286& c, BiosIntContext& ctx, uint8_t ah) {
  SetAH(c, ah);
  SetCF(c, ctx, false);
  return true;
}

struct ChsRequest {
  uint16_t cylinder;
  uint8_t head;
  uint8_t sector;
};
// CL carries cylinder bits 8 and 9 in its top two bits and the sector number in the lower six. CH
// = 2Ch with CL = C5h is cylinder 32Ch (812), sector 5.
ChsRequest DecodeChs(const CPU286& c) {
  const uint8_t cl = static_cast<uint8_t>(c.CX);
  const uint8_t ch = static_cast<uint8_t>(c.CX >> 8);
  return {static_cast<uint16_t>(ch | ((cl & 0xC0) << 2)), static_cast<uint8_t>(c.DX >> 8),
          static_cast<uint8_t>(cl & 0x3F)};
}

// The caller's buffer ES:BX as a physical address (no A20 mask, no VGA windows).
uint32_t BufferAddress(const CPU286& c) { return SegmentBase(c.ES, c.es_cache_) + c.BX; }

// The address runs on linearly for each byte, so a buffer that passes offset FFFFh continues into
// the next 64 KiB instead of wrapping within its segment.
void CopyToGuest(core::PhysicalMemory& m, uint64_t address, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) RawWrite8(m, address + i, data[i]);
}
void CopyFromGuest(const core::PhysicalMemory& m, uint64_t address, uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i] = RawRead8(m, address + i);
}

// Readiness wait before a hard-disk data request: up to 10 s of host time.
bool WaitReady(BiosIntContext& ctx) {
  // Readiness is judged by the first hard disk, even when the request is for the second. With no
  // spin-up model or no first disk, there is nothing to wait for.
  if (!ctx.hdd_spinup_enabled || !ctx.hard_disk0->IsPresent() || IsHddReady(ctx)) return true;
  return WaitForHddReady(ctx);  // sleeps between the phases, up to 10 s
}

void ApplyHddDelay(BiosIntContext& ctx, uint64_t lba, uint8_t sectors) {
  // The stroke is the first disk's total sector count, raised to 1 if the disk reports zero.
  const uint64_t stroke = ctx.hard_disk0->SectorCount();
  SyncHddLatencyForSubmit(*ctx.impl);  // the request in flight (if any) counts up to this step
  ctx.hdd_controller->Submit(lba, sectors, stroke == 0 ? 1 : stroke);
  if (ctx.hdd_controller->requests_in_flight != 0) RawWrite8(*ctx.memory, 0x048E, 1);
}

// Bundles references for the length of one service call and must not be kept beyond it.
struct Call {
  CPU286& cpu;
  BiosIntContext& ctx;
  devices::HardDiskDevice* disk;  // the selected hard disk
  uint8_t insn_length;            // 0: the caller cannot be held
};

// A parked transfer: done now when nothing is timed; otherwise the caller is held at its
// instruction until the run loop completes the transfer (or finished at once when it cannot).
bool ParkTransfer(Call& call, uint64_t lba, uint8_t count) {
  BiosIntContext& ctx = call.ctx;
  CPU286& cpu = call.cpu;
  ApplyHddDelay(ctx, lba, count);
  // Three cases finish at once: the model timed nothing, the caller's instruction length is
  // unknown, or another call is already being held and the wait fields are taken.
  if (ctx.hdd_controller->requests_in_flight == 0 || call.insn_length == 0 || ctx.int13_wait_active) {
    // Has to be read before completion, which empties the record and sets its kind to none.
    const bool write = ctx.pending_hdd->kind == PendingHddCompletion::kWrite;
    // Drops the timing of this request, so that no count-down is left running for a transfer that
    // is finished here.
    ctx.hdd_controller->ResetActiveRequestState();
    ctx.hdd_controller->timing_valid = false;
    const bool ok = CompletePendingHddCompletion(*ctx.pending_hdd, ctx);
    return ok ? Success(cpu, ctx) : Status(cpu, ctx, write ? 0x03 : 0x04);
  }
  ctx.int13_wait_active = true;
  ctx.int13_wait_done = false;
  ctx.int13_wait_cs = cpu.CS;
  // IP already points past the INT instruction. For an INT at 0100h it is 0102h, and taking off
  // the length of 2 leads back to 0100h. The cast keeps this right when the instruction ends at
  // the top of the segment.
  ctx.int13_wait_ip = static_cast<uint16_t>(cpu.IP - call.insn_length);
  cpu.IP = ctx.int13_wait_ip;  // re-executes until the data is in place
  return true;
}

// Parks one hard-disk transfer in the single pending record for the latency model.
bool ParkHardDiskTransfer(Call& call, PendingHddCompletion transfer) {
  // Both values are taken out before the record is moved away. The count came from AL, so it fits
  // in a byte.
  const uint64_t lba = transfer.lba;
  const uint8_t count = static_cast<uint8_t>(transfer.count);
  *call.ctx.pending_hdd = std::move(transfer);
  return ParkTransfer(call, lba, count);
}

// The sectors are read from the image at once, in either mode. With the latency model on, it is
// the copy into guest memory that waits, and with it the caller.
bool HardDiskRead(Call& call) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  const uint8_t count = AL(cpu);
  if (count == 0) return Status(cpu, ctx, 0x01);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  if (!call.disk->ChsToLba(chs.cylinder, chs.head, chs.sector, lba)) return Status(cpu, ctx, 0x04);
  std::vector<uint8_t> buffer(size_t{count} * kSector, 0);
  // Reading into a host buffer first means that a failed read leaves guest memory as it was.
  if (!call.disk->ReadSectors(lba, count, buffer.data())) return Status(cpu, ctx, 0x04);
  const uint32_t address = BufferAddress(cpu);
  if (ctx.hdd_overhead_ms > 0) {
    // The address is resolved now and cut to 24 bits, so later changes to ES or BX do not move the
    // destination.
    PendingHddCompletion read{PendingHddCompletion::kRead, call.disk, 0, lba, count, address & 0xFFFFFF, false,
                              std::move(buffer)};
    return ParkHardDiskTransfer(call, std::move(read));
  }
  CopyToGuest(*ctx.memory, address, buffer.data(), buffer.size());
  return Success(cpu, ctx);
}

// Writes sectors and flushes them to the image file; false (after a rollback notice) on failure.
bool WriteAndFlush(Call& call, uint64_t lba, uint32_t count, const uint8_t* data) {
  if (!call.disk->WriteSectors(lba, count, data)) return false;
  if (!call.disk->FlushIfDirty()) {
    RollbackHardDiskAfterFlushFailureForInt13(*call.ctx.memory, call.ctx.impl->dos_cds_cache, *call.disk,
                                              static_cast<uint8_t>((call.cpu.DX & 0xFF) - 0x80));
    return false;
  }
  return true;
}

bool HardDiskWrite(Call& call) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  const uint8_t count = AL(cpu);
  if (count == 0) return Status(cpu, ctx, 0x01);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  if (!call.disk->ChsToLba(chs.cylinder, chs.head, chs.sector, lba)) return Status(cpu, ctx, 0x04);
  std::vector<uint8_t> buffer(size_t{count} * kSector, 0);
  // The data is taken from the guest at the time of the call, so a parked write is not affected by
  // what happens to the buffer afterwards.
  CopyFromGuest(*ctx.memory, BufferAddress(cpu), buffer.data(), buffer.size());
  if (ctx.hdd_overhead_ms > 0) {
    // A write needs no guest address later, so that field is 0. The flush flag makes the
    // completion do the same flush and rollback as WriteAndFlush.
    PendingHddCompletion write{PendingHddCompletion::kWrite, call.disk, static_cast<uint8_t>((cpu.DX & 0xFF) - 0x80),
                               lba, count, 0, true, std::move(buffer)};
    return ParkHardDiskTransfer(call, std::move(write));
  }
  return WriteAndFlush(call, lba, count, buffer.data()) ? Success(cpu, ctx) : Status(cpu, ctx, 0x03);
}

// A long sector takes 516 bytes in guest memory: 512 of data and four check bytes, which are zero
// here. Two sectors fill 1032 bytes, the second starting at offset 516. The copy is made at once,
// even with the latency model on.
bool HardDiskReadLong(Call& call) {
  CPU286& cpu = call.cpu;
  const uint8_t count = AL(cpu);
  if (count == 0) return Status(cpu, call.ctx, 0x01);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  if (!call.disk->ChsToLba(chs.cylinder, chs.head, chs.sector, lba)) return Status(cpu, call.ctx, 0x04);
  std::vector<uint8_t> buffer(size_t{count} * kSector, 0);
  if (!call.disk->ReadSectors(lba, count, buffer.data())) return Status(cpu, call.ctx, 0x04);
  const uint64_t address = BufferAddress(cpu);
  static const uint8_t kEcc[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < count; ++i) {
    CopyToGuest(*call.ctx.memory, address + i * 516ull, buffer.data() + i * kSector, kSector);
    CopyToGuest(*call.ctx.memory, address + i * 516ull + kSector, kEcc, 4);
  }
  return Success(cpu, call.ctx);
}

bool HardDiskWriteLong(Call& call) {
  CPU286& cpu = call.cpu;
  const uint8_t count = AL(cpu);
  if (count == 0) return Status(cpu, call.ctx, 0x01);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  if (!call.disk->ChsToLba(chs.cylinder, chs.head, chs.sector, lba)) return Status(cpu, call.ctx, 0x04);
  std::vector<uint8_t> buffer(size_t{count} * kSector, 0);
  // Uses the same 516-byte spacing as the long read, but the four check bytes after each sector
  // are skipped and not stored.
  const uint64_t address = BufferAddress(cpu);
  for (uint32_t i = 0; i < count; ++i)
    CopyFromGuest(*call.ctx.memory, address + i * 516ull, buffer.data() + i * kSector, kSector);
  return WriteAndFlush(call, lba, count, buffer.data()) ? Success(cpu, call.ctx) : Status(cpu, call.ctx, 0x03);
}

// Formatting writes zeros over AL sectors from the start of the track and does not look at the
// caller's buffer. Unlike the transfers, a count of zero succeeds and changes nothing.
bool HardDiskFormat(Call& call) {
  CPU286& cpu = call.cpu;
  const uint8_t count = AL(cpu);
  if (count == 0) return Success(cpu, call.ctx);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  // The sector is fixed at 1, whatever CL holds, because formatting starts at the beginning of the
  // track.
  if (!call.disk->ChsToLba(chs.cylinder, chs.head, 1, lba)) return Status(cpu, call.ctx, 0x04);
  const std::vector<uint8_t> zeros(size_t{count} * kSector, 0);
  return WriteAndFlush(call, lba, count, zeros.data()) ? Success(cpu, call.ctx) : Status(cpu, call.ctx, 0x03);
}

bool HardDiskParameters(Call& call) {
  CPU286& cpu = call.cpu;
  const devices::BlockGeometry& g = call.disk->geometry();
  const uint32_t c = g.cylinders - 1;
  // Reports the highest cylinder number, not the count. For 615 cylinders and 17 sectors the
  // highest is 614 (266h): its upper bits give 80h, the sectors 11h, and CX becomes 6691h.
  const uint8_t cl = static_cast<uint8_t>((g.sectors_per_track & 0x3F) | ((c >> 2) & 0xC0));
  cpu.CX = static_cast<uint16_t>((c & 0xFF) << 8 | cl);
  // DL reports how many of the two disks are present, replacing the drive number the caller passed
  // in.
  const uint8_t disks = static_cast<uint8_t>(call.ctx.hard_disk0->IsPresent() + call.ctx.hard_disk1->IsPresent());
  cpu.DX = static_cast<uint16_t>(((g.heads - 1) & 0xFF) << 8 | disks);
  return Success(cpu, call.ctx);
}

// AH=01h: the status of the last call; AL, the recorded status and recorded CF stay.
bool LastStatus(Call& call) {
  SetAH(call.cpu, call.ctx.int13_last_status);
  // Sets the flag directly, because going through SetCF or Status would overwrite what this
  // function is there to report.
  call.cpu.CF = call.ctx.int13_last_status != 0;
  return true;
}

// Drive numbers 0 and 1 both reach the one floppy device.
bool FloppyReady(const Call& call) {
  const uint8_t dl = static_cast<uint8_t>(call.cpu.DX);
  return call.ctx.floppy->IsPresent() && dl <= 0x01;
}

// The checks run from drive to count, position and buffer, and the first that fails decides the
// status. No data moves until all of them have passed.
bool FloppyTransfer(Call& call, bool write) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  devices::FloppyDevice& floppy = *ctx.floppy;
  if (!FloppyReady(call)) return Status(cpu, ctx, 0x80);
  const uint8_t count = AL(cpu);
  if (count == 0) return Status(cpu, ctx, 0x01);
  const ChsRequest chs = DecodeChs(cpu);
  uint64_t lba = 0;
  if (!floppy.ChsToLba(chs.cylinder, chs.head, chs.sector, lba)) return Status(cpu, ctx, 0x04);
  const uint32_t address = BufferAddress(cpu);
  // The buffer may end exactly on a 64 KiB boundary but not cross it. At 1FE00h one sector fits,
  // as FE00h + 200h = 10000h, while two give status 09h.
  if ((address & 0xFFFF) + uint32_t{count} * kSector > 0x10000) return Status(cpu, ctx, 0x09);  // DMA boundary
  std::vector<uint8_t> buffer(size_t{count} * kSector, 0);
  if (write) {
    CopyFromGuest(*ctx.memory, address, buffer.data(), buffer.size());
    if (!floppy.WriteSectors(lba, count, buffer.data())) return Status(cpu, ctx, 0x03);
  } else {
    if (!floppy.ReadSectors(lba, count, buffer.data())) return Status(cpu, ctx, 0x04);
    CopyToGuest(*ctx.memory, address, buffer.data(), buffer.size());
  }
  // Reached after a successful transfer; a failed one leaves the media-change mark in place for
  // function 16h.
  floppy.ClearMediaChanged();
  return Success(cpu, ctx);
}

// ES:DI = 0000:0800, the diskette parameter table.
void PointAtDisketteTable(CPU286& cpu) {
  // Loads the selector and its cached descriptor together, so that accesses through ES see the new
  // segment at once.
  LoadRealModeSegment(cpu, cpu.ES, cpu.es_cache_, 0, false);
  cpu.DI = 0x0800;
}

bool FloppyParameters(Call& call) {
  CPU286& cpu = call.cpu;
  if (!FloppyReady(call)) return Status(cpu, call.ctx, 0x80);
  const devices::BlockGeometry& g = call.ctx.floppy->geometry();
  const uint32_t c = g.cylinders - 1;
  // Comes after the readiness check, so a failing call leaves ES:DI alone.
  PointAtDisketteTable(cpu);
  const uint8_t cl = static_cast<uint8_t>((g.sectors_per_track & 0x3F) | ((c >> 2) & 0xC0));
  cpu.CX = static_cast<uint16_t>((c & 0xFF) << 8 | cl);
  cpu.DX = static_cast<uint16_t>(((g.heads - 1) & 0xFF) << 8 | 0x01);
  // The drive type goes into BL and BH is kept. A geometry that FloppyDriveType does not know
  // gives type 0.
  cpu.BX = static_cast<uint16_t>((cpu.BX & 0xFF00) | FloppyDriveType(g));
  return Success(cpu, call.ctx);
}

bool FloppyFunction(Call& call) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  const bool dl_valid = static_cast<uint8_t>(cpu.DX) <= 0x01;
  switch (AH(cpu)) {
    case 0x00: return Success(cpu, ctx);
    case 0x01: return LastStatus(call);
    case 0x02: return FloppyTransfer(call, false);
    case 0x03: return FloppyTransfer(call, true);
    case 0x04:
    // Verify and format check the drive and then succeed without touching the image.
    case 0x05: return FloppyReady(call) ? Success(cpu, ctx) : Status(cpu, ctx, 0x80);
    case 0x08: return FloppyParameters(call);
    case 0x15: return FloppyReady(call) ? Answer(cpu, ctx, 0x01) : Status(cpu, ctx, 0x80);
    case 0x16:
      if (!FloppyReady(call)) return Status(cpu, ctx, 0x80);
      if (ctx.floppy->media_changed()) {
        // The mark is cleared as it is reported, so a change gives status 06h once and the next
        // poll answers 00h.
        ctx.floppy->ClearMediaChanged();
        return Status(cpu, ctx, 0x06);
      }
      return Answer(cpu, ctx, 0x00);
    case 0x17: return dl_valid ? Success(cpu, ctx) : Status(cpu, ctx, 0x80);
    case 0x18:
      if (!dl_valid) return Status(cpu, ctx, 0x80);
      PointAtDisketteTable(cpu);
      return Success(cpu, ctx);
    default: return Status(cpu, ctx, 0x01);
  }
}

// Works in two stages. Functions that need no data are answered in the first switch, without
// delay; those that would move the heads fall through to the readiness wait and are served in the
// second. A new function must be placed in the right stage.
bool HardDiskFunction(Call& call) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  const uint8_t ah = AH(cpu);
  switch (ah) {
    case 0x00:
      if (ctx.hdd_spinup_enabled) IsHddReady(ctx);  // a readiness poll
      return Success(cpu, ctx);
    case 0x01: return LastStatus(call);
    case 0x08: return HardDiskParameters(call);
    // A program polls with this function, so it reports the present state and does not wait.
    case 0x10: return IsHddReady(ctx) ? Success(cpu, ctx) : Status(cpu, ctx, 0xAA);
    case 0x15: {
      const uint64_t n = call.disk->SectorCount();
      // The sector count is split over CX (high) and DX (low). A disk of 615 x 4 x 17 = 41820
      // sectors gives CX = 0 and DX = A35Ch.
      cpu.CX = static_cast<uint16_t>(n >> 16);
      cpu.DX = static_cast<uint16_t>(n);
      return Answer(cpu, ctx, 0x03);
    }
    case 0x16: return Answer(cpu, ctx, 0x00);
    case 0x17:
    case 0x18: return Success(cpu, ctx);
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x09: case 0x0A:
    case 0x0B: case 0x0C: case 0x0D: case 0x11:
      break;  // data and positioning requests: after the readiness wait
    default: return Status(cpu, ctx, 0x01);
  }
  if (!WaitReady(ctx)) return Status(cpu, ctx, 0xAA);
  switch (ah) {
    case 0x02: return HardDiskRead(call);
    case 0x03: return HardDiskWrite(call);
    case 0x05: return HardDiskFormat(call);
    case 0x0A: return HardDiskReadLong(call);
    case 0x0B: return HardDiskWriteLong(call);
    default: return Success(cpu, ctx);  // verify, initialise, seek, resets, recalibrate
  }
}

// Known functions on a missing disk time out with 80h, while unknown ones give 01h, as on a disk
// that is present. Programs look for disks with 15h, so it answers type 0 with carry clear.
bool AbsentHardDiskFunction(Call& call) {
  CPU286& cpu = call.cpu;
  BiosIntContext& ctx = call.ctx;
  switch (AH(cpu)) {
    case 0x00:
      if (ctx.hdd_spinup_enabled) IsHddReady(ctx);
      return Success(cpu, ctx);
    case 0x01: return LastStatus(call);
    case 0x10: return Status(cpu, ctx, 0xAA);
    case 0x15: return Answer(cpu, ctx, 0x00);
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x08: case 0x09: case 0x0A: case 0x0B:
    case 0x0C: case 0x0D: case 0x11: case 0x16: case 0x17: case 0x18:
      return Status(cpu, ctx, 0x80);
    default: return Status(cpu, ctx, 0x01);
  }
}

}  // namespace

// Looks for an exact match of cylinders, heads and sectors: 80 x 2 x 18 is type 04h. Other
// layouts, and sector sizes other than 512, give 0.
uint8_t FloppyDriveType(const devices::BlockGeometry& g) {
  struct Row {
    uint32_t cylinders, heads, sectors;
    uint8_t type;
  };
  static constexpr Row kTypes[] = {{40, 2, 9, 0x01}, {80, 2, 9, 0x03}, {80, 2, 15, 0x02}, {80, 2, 18, 0x04}};
  if (g.sector_size != 512) return 0;
  for (const Row& r : kTypes)
    if (g.cylinders == r.cylinders && g.heads == r.heads && g.sectors_per_track == r.sectors) return r.type;
  return 0;
}

void EmptyPendingHddCompletion(PendingHddCompletion& pending) {
  pending.kind = PendingHddCompletion::kNone;
  pending.disk = nullptr;
  pending.drive = 0;
  pending.lba = 0;
  pending.count = 0;
  pending.guest_address = 0;
  pending.flush = false;
  pending.data.clear();  // the capacity stays for the next transfer
}

// Carries out the parked transfer and empties the record, on failure as well, so the next one can
// be parked. The guest's registers are not touched; passing the result on is left to the caller.
// An empty record counts as success.
bool CompletePendingHddCompletion(PendingHddCompletion& pending, BiosIntContext& ctx) {
  bool result = true;
  switch (pending.kind) {
    case PendingHddCompletion::kNone: return true;
    case PendingHddCompletion::kRead:
      // The mask is applied to each byte's address, so a buffer that runs past 16 MiB continues at
      // address 0.
      for (size_t i = 0; i < pending.data.size(); ++i)
        RawWrite8(*ctx.memory, (pending.guest_address + i) & 0xFFFFFF, pending.data[i]);
      break;
    case PendingHddCompletion::kWrite:
      if (pending.disk == nullptr || pending.count == 0 || pending.data.empty()) {
        result = false;
        break;
      }
      result = pending.disk->WriteSectors(pending.lba, pending.count, pending.data.data());
      if (result && pending.flush) {
        result = pending.disk->FlushIfDirty();
        if (!result)
          RollbackHardDiskAfterFlushFailureForInt13(*ctx.memory, ctx.impl->dos_cds_cache, *pending.disk,
                                                    pending.drive);
      }
      break;
    default: break;
  }
  EmptyPendingHddCompletion(pending);
  return result;
}

void CompleteParkedTransferForCaller(BiosIntContext& ctx) {
  // Read first, because completion resets the kind and the error code depends on it.
  const bool write = ctx.pending_hdd->kind == PendingHddCompletion::kWrite;
  const bool ok = CompletePendingHddCompletion(*ctx.pending_hdd, ctx);
  if (ctx.int13_wait_active) {
    // The result is just stored here. The held INT picks it up when it executes again and puts it
    // into AH and CF.
    ctx.int13_wait_done = true;
    ctx.int13_wait_status = ok ? 0x00 : (write ? 0x03 : 0x04);
  }
}

void FinishParkedTransferNow(BiosIntContext& ctx) {
  // With nothing parked there is no completion, so no interrupt is raised either.
  if (ctx.pending_hdd->kind == PendingHddCompletion::kNone) return;
  ctx.hdd_controller->ResetActiveRequestState();
  ctx.hdd_controller->timing_valid = false;
  CompleteParkedTransferForCaller(ctx);
  // The slave controller handles IRQ 8-15, so IRQ 14 is its input 6, bit 40h.
  ctx.impl->pic_slave.irr |= 0x40;  // IRQ 14, as the count-down's end would raise it
  ctx.impl->pic_slave.Dispatch();
}

bool Int13HandleDiskAt(CPU286& cpu, BiosIntContext& ctx, uint8_t insn_length) {
  if (ctx.int13_wait_active) {
    // A held call is recognised by the address of its INT instruction. A length of 0 never
    // matches, so a call made that way counts as a different one.
    const bool same_call = insn_length != 0 && cpu.CS == ctx.int13_wait_cs &&
                           static_cast<uint16_t>(cpu.IP - insn_length) == ctx.int13_wait_ip;
    if (same_call) {
      if (!ctx.int13_wait_done) {
        cpu.IP = ctx.int13_wait_ip;  // still in flight: hold the caller one more step
        return true;
      }
      // Ends the hold before the status is delivered, so that the next INT from the same address,
      // as in a read loop, starts a new request.
      ctx.int13_wait_active = false;
      return Status(cpu, ctx, ctx.int13_wait_status);
    }
    // Another call while one is held: the held transfer completes now, so the single record
    // is free, and the new call is served without holding.
    FinishParkedTransferNow(ctx);
  }

  // Repeats of a held INT have returned by now, so a held call is recorded and counted once,
  // however many steps it waits.
  ctx.int13_last_ah = AH(cpu);
  ctx.int13_last_al = AL(cpu);
  ctx.int13_last_ch = static_cast<uint8_t>(cpu.CX >> 8);
  ctx.int13_last_cl = static_cast<uint8_t>(cpu.CX);
  ctx.int13_last_dh = static_cast<uint8_t>(cpu.DX >> 8);
  ctx.int13_last_dl = static_cast<uint8_t>(cpu.DX);
  ctx.int13_last_es = cpu.ES;
  ctx.int13_last_bx = cpu.BX;
  ctx.int13_call_count += 1;

  const uint8_t dl = static_cast<uint8_t>(cpu.DX);
  devices::HardDiskDevice* disk = dl == 0x81 ? ctx.hard_disk1 : ctx.hard_disk0;
  Call call{cpu, ctx, disk, insn_length};
  if (dl >= 0x80 && disk->IsPresent()) {
    bool reloaded = false;
    // The image is checked for outside changes before the request is served. If it cannot be
    // reloaded, the call ends with 80h and the old contents are not used.
    if (!disk->ReloadIfChanged(&reloaded)) return Status(cpu, ctx, 0x80);
    if (reloaded && dl == 0x81) RefreshDosDriveStateForInt13(*ctx.memory, ctx.impl->dos_cds_cache, 3);
    return HardDiskFunction(call);
  }
  return dl < 0x80 ? FloppyFunction(call) : AbsentHardDiskFunction(call);
}

// A length of 0 means that the caller cannot be held, so a timed transfer is completed before this
// returns.
bool Int13HandleDisk(CPU286& cpu, BiosIntContext& ctx) { return Int13HandleDiskAt(cpu, ctx, 0); }

// The segment half of vector 13h lies at 13h x 4 + 2 = 4Eh. A value of F000h or above counts as
// the ROM.
bool Int13Hook(CPU286& cpu, BiosIntContext& ctx) {
  // Served while the vector still points into the ROM; a guest driver that took it over gets
  // the INT through the vector table.
  if (ctx.memory->size_ >= 0x50 && ReadPhysWord(*ctx.memory, 0x004E) < 0xF000) return false;
  // INT 13h is a two-byte instruction, which lets ParkTransfer step IP back to it.
  return Int13HandleDiskAt(cpu, ctx, 2);
}

}  // namespace pellorn::machine

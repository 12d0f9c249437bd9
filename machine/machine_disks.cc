// The host's disk interface: attaching, ejecting, flushing, reloading and patching the floppy
// and hard-disk images, keeping the guest-visible disk state (0475h, readiness) coherent.
#include <cstring>

#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

devices::HardDiskDevice* PresentDisk(Machine::Impl* impl, uint8_t drive) {
  if (impl == nullptr || drive > 1 || !impl->hard_disks[drive].IsPresent()) return nullptr;
  return &impl->hard_disks[drive];
}

void Write048F(Machine::Impl& m, uint8_t v) {
  if (m.memory.size_ > 0x048F) RawWrite8(m.memory, 0x048F, v);
}

// The sector span covering [offset, offset + size) of a disk, when it lies inside it.
bool CoveringSpan(const devices::HardDiskDevice& disk, uint64_t offset, uint64_t size, uint64_t& first,
                  uint32_t& count, bool& span_too_large) {
  span_too_large = false;
  const uint64_t total = disk.SectorCount() * 512;
  if (size == 0 || offset >= total || offset + size < offset || offset + size > total) return false;
  first = offset / 512;
  const uint64_t last = (offset + size - 1) / 512;
  if (last - first > 0xFFFFFFFEull) {
    span_too_large = true;
    return false;
  }
  count = static_cast<uint32_t>(last - first + 1);
  return true;
}

// Another drive of this machine that has the file at `path` attached so that attaching it to
// `self` as asked would clash: two drives on one file, one of them writable, would overwrite
// each other's sectors (the file's lock cannot tell drives of one process apart reliably).
// Sets the reason and returns true on a clash.
bool AttachedElsewhere(Machine::Impl& m, const void* self, const std::string& path, bool read_only) {
  devices::detail::FileIdentity identity;
  if (!devices::detail::QueryFileIdentity(path, identity)) return false;  // the load says why
  struct Drive {
    const void* device;
    const devices::detail::FileIdentity& identity;
    bool read_only;
    const char* name;
  };
  const Drive drives[] = {
      {&m.floppy, m.floppy.file_identity(), m.floppy.IsReadOnly(), "the floppy"},
      {&m.hard_disks[0], m.hard_disks[0].file_identity(), m.hard_disks[0].IsReadOnly(), "hard disk 0"},
      {&m.hard_disks[1], m.hard_disks[1].file_identity(), m.hard_disks[1].IsReadOnly(), "hard disk 1"},
  };
  for (const Drive& d : drives) {
    if (d.device == self || !(d.identity == identity) || (read_only && d.read_only)) continue;
    m.last_disk_error = std::string("already attached as ") + d.name + ": " + path;
    return true;
  }
  return false;
}

// A disk attached (or reloaded) before the machine is powered on gets the spin-up of power-on.
// Once Reset has powered the machine, a disk attached or reloaded is hot-plugged into a running
// machine: it starts no power-on spin-up, whose readiness wait would stall INT 13h calls that
// the guest's ROM never expects to wait after its power-on self test.
void RestartPowerOnSpinup(Machine::Impl& m) {
  if (m.powered_on) return;
  m.bios_ctx.hdd_spun_up = false;
  StartHddSpinupDelay(m.bios_ctx);
}

}  // namespace

void WriteBdaHardDiskCount(core::PhysicalMemory& memory, const devices::HardDiskDevice& disk0,
                           const devices::HardDiskDevice& disk1) {
  if (memory.size_ > 0x0475) RawWrite8(memory, 0x0475, static_cast<uint8_t>(disk0.IsPresent() + disk1.IsPresent()));
}

const std::string& Machine::GetLastDiskError() const {
  static const std::string kInert = "the machine is not usable";
  return impl_ != nullptr ? impl_->last_disk_error : kInert;
}

bool Machine::AttachFloppyImage(const std::string& path, bool read_only) {
  if (impl_ == nullptr) return false;
  impl_->last_disk_error.clear();
  if (AttachedElsewhere(*impl_, &impl_->floppy, path, read_only)) return false;
  return impl_->floppy.LoadImage(path, read_only, &impl_->last_disk_error);
}

bool Machine::EjectFloppy() {
  if (impl_ == nullptr) return false;
  impl_->last_disk_error.clear();
  return impl_->floppy.Eject(&impl_->last_disk_error);
}

bool Machine::HasFloppy() const { return impl_ != nullptr && impl_->floppy.IsPresent(); }

bool Machine::GetFloppyInfo(FloppyInfo& info) const {
  info = FloppyInfo{};
  if (impl_ == nullptr || !impl_->floppy.IsPresent()) return false;
  const devices::FloppyDevice& f = impl_->floppy;
  info.present = true;
  info.read_only = f.IsReadOnly();
  info.image_path = f.image_path().string();
  info.sector_count = f.SectorCount();
  info.sector_size = f.SectorSize();
  info.size_bytes = uint64_t{info.sector_size} * info.sector_count;
  return true;
}

bool Machine::AttachHardDiskImage(const std::string& path, bool read_only) {
  if (impl_ == nullptr) return false;
  FinishParkedTransferNow(impl_->bios_ctx);  // a parked transfer belongs to the disk as it is
  impl_->last_disk_error.clear();
  const bool ok = !AttachedElsewhere(*impl_, &impl_->hard_disks[0], path, read_only) &&
                  impl_->hard_disks[0].LoadImage(path, read_only, &impl_->last_disk_error);
  WriteBdaHardDiskCount(impl_->memory, impl_->hard_disks[0], impl_->hard_disks[1]);
  if (ok) RestartPowerOnSpinup(*impl_);
  return ok;
}

bool Machine::AttachSecondHardDiskImage(const std::string& path, bool read_only) {
  if (impl_ == nullptr) return false;
  FinishParkedTransferNow(impl_->bios_ctx);  // a parked transfer belongs to the disk as it is
  impl_->last_disk_error.clear();
  const bool ok = !AttachedElsewhere(*impl_, &impl_->hard_disks[1], path, read_only) &&
                  impl_->hard_disks[1].LoadImage(path, read_only, &impl_->last_disk_error);
  WriteBdaHardDiskCount(impl_->memory, impl_->hard_disks[0], impl_->hard_disks[1]);
  if (ok) RefreshDosDriveState(impl_->memory, impl_->dos_cds_cache, 3);
  return ok;
}

bool Machine::EjectHardDisk() {
  if (impl_ == nullptr) return false;
  FinishParkedTransferNow(impl_->bios_ctx);  // a parked transfer belongs to the disk as it is
  // A dirty disk is flushed first; when that fails it stays attached (nothing is lost).
  impl_->last_disk_error.clear();
  if (!impl_->hard_disks[0].Eject(&impl_->last_disk_error)) return false;
  BiosIntContext& c = impl_->bios_ctx;
  c.hdd_spinup_active = c.hdd_seek_test_pending = c.hdd_settling = false;
  WriteBdaHardDiskCount(impl_->memory, impl_->hard_disks[0], impl_->hard_disks[1]);
  Write048F(*impl_, 0);
  return true;
}

bool Machine::HasHardDisk() const { return impl_ != nullptr && impl_->hard_disks[0].IsPresent(); }

bool Machine::GetHardDiskInfo(uint8_t drive, HardDiskInfo& info) const {
  info = HardDiskInfo{};
  const devices::HardDiskDevice* d = PresentDisk(impl_, drive);
  if (d == nullptr) return false;
  info.present = true;
  info.read_only = d->IsReadOnly();
  info.image_path = d->image_path().string();
  info.sector_count = d->SectorCount();
  info.sector_size = d->SectorSize();
  info.size_bytes = uint64_t{info.sector_size} * info.sector_count;
  info.cylinders = d->geometry().cylinders;
  info.heads = d->geometry().heads;
  info.sectors_per_track = d->geometry().sectors_per_track;
  return true;
}

bool Machine::FlushHardDiskImage(uint8_t drive, std::string& error) {
  error.clear();
  devices::HardDiskDevice* d = PresentDisk(impl_, drive);
  if (d == nullptr) {
    error = "drive not present";
    return false;
  }
  if (d->IsReadOnly()) return true;
  if (!d->Sync()) {
    error = "failed to flush disk image";
    return false;
  }
  return true;
}

bool Machine::ReloadHardDiskImage(uint8_t drive, std::string& error) {
  error.clear();
  devices::HardDiskDevice* d = PresentDisk(impl_, drive);
  if (d == nullptr) {
    error = "drive not present";
    return false;
  }
  const std::string path = d->image_path().string();
  if (path.empty()) {
    error = "drive has no image path";
    return false;
  }
  FinishParkedTransferNow(impl_->bios_ctx);
  if (!d->LoadImage(path, d->IsReadOnly())) {
    error = "failed to reload disk image";
    return false;
  }
  if (drive == 0) {
    RestartPowerOnSpinup(*impl_);
  } else {
    RefreshDosDriveState(impl_->memory, impl_->dos_cds_cache, 3);
  }
  return true;
}

bool Machine::WriteHardDiskBytes(uint8_t drive, uint64_t offset, const std::vector<uint8_t>& bytes,
                                 std::string& error) {
  error.clear();
  devices::HardDiskDevice* d = PresentDisk(impl_, drive);
  if (d == nullptr) {
    error = "drive not present";
    return false;
  }
  if (d->IsReadOnly()) {
    error = "drive is read-only";
    return false;
  }
  if (bytes.empty()) {
    error = "empty write body";
    return false;
  }
  uint64_t first = 0;
  uint32_t count = 0;
  bool too_large = false;
  if (!CoveringSpan(*d, offset, bytes.size(), first, count, too_large)) {
    error = too_large ? "invalid sector span" : "write range out of bounds";
    return false;
  }
  std::vector<uint8_t> buffer(size_t{count} * 512, 0);
  if (!d->ReadSectors(first, count, buffer.data())) {
    error = "failed to read target sectors";
    return false;
  }
  std::memcpy(buffer.data() + offset % 512, bytes.data(), bytes.size());
  if (!d->WriteSectors(first, count, buffer.data())) {
    error = "failed to write target sectors";
    return false;
  }
  if (!d->FlushIfDirty()) {
    if (drive == 1 && impl_->hard_disks[1].IsPresent()) RefreshDosDriveState(impl_->memory, impl_->dos_cds_cache, 3);
    error = "failed to flush disk image";
    return false;
  }
  // Written behind DOS's back, like a reload: DOS must not go on with its copies of drive D:.
  if (drive == 1) RefreshDosDriveState(impl_->memory, impl_->dos_cds_cache, 3);
  return true;
}

bool Machine::ReadHardDiskBytes(uint8_t drive, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) const {
  out.clear();
  const devices::HardDiskDevice* d = PresentDisk(impl_, drive);
  if (d == nullptr) return false;
  uint64_t first = 0;
  uint32_t count = 0;
  bool too_large = false;
  if (!CoveringSpan(*d, offset, length, first, count, too_large)) return false;
  std::vector<uint8_t> buffer(size_t{count} * 512, 0);
  if (!d->ReadSectors(first, count, buffer.data())) return false;
  out.assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset % 512),
             buffer.begin() + static_cast<std::ptrdiff_t>(offset % 512 + length));
  return true;
}

bool Machine::IsHddIoBusy() const { return impl_ != nullptr && impl_->hdd_controller.requests_in_flight != 0; }

Machine::HddTimingInfo Machine::GetLastHddTimingInfo() const {
  if (impl_ == nullptr) return HddTimingInfo{};
  const HddController& h = impl_->hdd_controller;
  return {h.last_seek_distance, h.last_seek_ms, h.last_transfer_ms, h.last_total_ms, h.reported_request};
}

}  // namespace pellorn::machine

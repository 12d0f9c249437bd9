// The hard-disk image device: fixed 16 x 63 geometry, sectors read and written
// in place through the open file, and a fresh look on outside change.
#include "devices/hard_disk_device.h"

#include <algorithm>
#include <cstring>
#include <cerrno>

namespace pellorn::devices {

namespace fs = std::filesystem;
using detail::SetError;

namespace {

// Checks that `path` names a usable raw image and returns its size: a regular
// file of a non-zero multiple of 512 bytes, at most the device's limit.
bool CheckRawImageFile(const fs::path& path, uint64_t& size, std::string* error) {
  if (!detail::QueryImageFileSize(path, size, error)) return false;
  if (size == 0) {
    SetError(error, "image file is empty: " + path.string());
    return false;
  }
  if (size % HardDiskDevice::kSectorSize != 0) {
    SetError(error, "image size " + std::to_string(size) +
                        " bytes is not a multiple of 512: " + path.string());
    return false;
  }
  if (size > HardDiskDevice::kMaxImageBytes) {
    SetError(error, "image size " + std::to_string(size) + " bytes exceeds the limit of " +
                        std::to_string(HardDiskDevice::kMaxImageBytes) +
                        " bytes: " + path.string());
    return false;
  }
  return true;
}

// The size of the opened file, checked again: it may have changed since the path was checked.
bool CheckOpenedSize(const detail::ImageFile& file, const fs::path& path, uint64_t& size, std::string* error) {
  uint64_t now = 0;
  if (!file.QuerySize(now) || now != size) {
    SetError(error, "image file changed size while being attached: " + path.string());
    return false;
  }
  return true;
}

}  // namespace

void HardDiskDevice::Reset() {
  sectors_read_ = 0;
  sectors_written_ = 0;
}

BlockGeometry HardDiskDevice::ComputeGeometry(uint64_t sector_count) {
  if (sector_count == 0) return BlockGeometry{kSectorSize, 0, 1, 1};
  constexpr uint64_t kPerCylinder = uint64_t{kHeads} * kSectorsPerTrack;  // 1008
  const uint64_t whole = std::clamp<uint64_t>(sector_count / kPerCylinder, 1, kMaxCylinders);
  return BlockGeometry{kSectorSize, kSectorsPerTrack, kHeads, static_cast<uint32_t>(whole)};
}

bool HardDiskDevice::SpanOk(uint64_t lba, uint32_t count, const void* buffer) const {
  if (!IsPresent() || buffer == nullptr || count == 0) return false;
  const uint64_t total = SectorCount();
  return lba < total && count <= total - lba;
}

std::vector<uint64_t> HardDiskDevice::dirty_sectors() const {
  std::vector<uint64_t> lbas;
  for (const auto& [lba, data] : dirty_) lbas.push_back(lba);
  return lbas;
}

bool HardDiskDevice::ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const {
  if (!SpanOk(lba, count, buffer)) return false;
  if (!file_.ReadAt(lba * kSectorSize, buffer, uint64_t{count} * kSectorSize)) return false;
  // Sectors the file refused are still the guest's latest data.
  for (auto it = dirty_.lower_bound(lba); it != dirty_.end() && it->first < lba + count; ++it)
    std::memcpy(buffer + (it->first - lba) * kSectorSize, it->second.data(), kSectorSize);
  sectors_read_ += count;
  return true;
}

bool HardDiskDevice::WriteThrough(uint64_t lba, uint32_t count, const uint8_t* data) {
  if (write_back_observer_ == nullptr) return file_.WriteAt(lba * kSectorSize, data, uint64_t{count} * kSectorSize);
  for (uint32_t i = 0; i < count; ++i) {
    if (!write_back_observer_(lba + i, write_back_context_) ||
        !file_.WriteAt((lba + i) * kSectorSize, data + size_t{i} * kSectorSize, kSectorSize))
      return false;
  }
  return true;
}

bool HardDiskDevice::WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) {
  if (read_only_ || !SpanOk(lba, count, buffer)) return false;
  sectors_written_ += count;
  errno = 0;
  if (WriteThrough(lba, count, buffer)) {
    // Older refused copies of these sectors are superseded by what is now in the file.
    dirty_.erase(dirty_.lower_bound(lba), dirty_.lower_bound(lba + count));
    // The file changed by our own hand: not an outside change for the next poll.
    known_stamp_ = file_.Stamp();
    return true;
  }
  if (dirty_.size() + count <= kMaxDirtySectors) {
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(dirty_[lba + i].data(), buffer + size_t{i} * kSectorSize, kSectorSize);
  }
  known_stamp_ = file_.Stamp();
  return false;
}

bool HardDiskDevice::LoadImage(const std::string& path, bool read_only, std::string* error) {
  const fs::path file(path);
  uint64_t size = 0;
  if (!CheckRawImageFile(file, size, error)) return false;
  // The guest's unflushed sectors belong to the current file: put them there
  // before it is replaced (or looked at anew, when `path` names the same file).
  // Replacing a disk is an eject of the old one: its file is synced too.
  std::string flush_error;
  if (!Sync(&flush_error)) {
    SetError(error, "the attached disk has sectors that could not be written back (" +
                        flush_error + "); it stays attached");
    return false;
  }
  detail::ImageFile opened;
  bool reused = false;
  if (!detail::OpenImageReplacing(file_, image_path_, file, read_only, opened, reused, error)) return false;
  if (!CheckOpenedSize(opened, file, size, error)) {
    if (reused) file_ = std::move(opened);  // the disk keeps its own file
    opened.Close();
    if (!file_.is_open() && !image_path_.empty()) file_.Open(image_path_, read_only_, nullptr);  // as it was
    return false;
  }

  dirty_.clear();
  image_path_ = file;
  file_ = std::move(opened);
  size_bytes_ = size;
  geometry_ = ComputeGeometry(size / kSectorSize);
  read_only_ = read_only;
  known_stamp_ = file_.Stamp();
  last_change_check_ = Now();
  sectors_read_ = 0;
  sectors_written_ = 0;
  return IsPresent();
}

bool HardDiskDevice::FlushIfDirty(std::string* error) {
  if (dirty_.empty()) return true;
  if (!IsPresent() || read_only_ || image_path_.empty()) {
    SetError(error, "disk has no writable image file");
    return false;
  }
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    errno = 0;  // so that a reason given below is this write's own
    if (!WriteThrough(it->first, 1, it->second.data())) {
      SetError(error, "failed to write sector " + std::to_string(it->first) + " (" + detail::SystemReason() +
                          ") to " + image_path_.string());
      known_stamp_ = file_.Stamp();
      return false;
    }
    it = dirty_.erase(it);
  }
  known_stamp_ = file_.Stamp();
  last_change_check_ = Now();
  return true;
}

bool HardDiskDevice::Sync(std::string* error) {
  return FlushIfDirty(error) && file_.Sync(error);
}

bool HardDiskDevice::ReloadIfChanged(bool* reloaded, std::string* error) {
  if (reloaded != nullptr) *reloaded = false;
  if (image_path_.empty()) return true;
  const Clock::time_point now = Now();
  if (now - last_change_check_ < kChangePollInterval) return true;
  last_change_check_ = now;

  const detail::FileStamp current = detail::QueryFileStamp(image_path_);
  detail::FileIdentity identity;
  if (!current.time_ok || !current.size_ok || !detail::QueryFileIdentity(image_path_, identity)) {
    SetError(error, "cannot examine image file: " + image_path_.string());
    return false;
  }
  const bool replaced = identity != file_.identity();
  if (!replaced && current.SameFileState(known_stamp_)) return true;

  uint64_t size = 0;
  if (!CheckRawImageFile(image_path_, size, error)) return false;
  detail::ImageFile opened;
  if (replaced && !opened.Open(image_path_, read_only_, error)) return false;
  if (replaced && !CheckOpenedSize(opened, image_path_, size, error)) return false;
  if (replaced) {
    // The guest's refused sectors go into the file that now bears the name.
    std::swap(file_, opened);
    if (!FlushIfDirty(error)) {
      std::swap(file_, opened);
      return false;
    }
  } else if (!FlushIfDirty(error)) {
    return false;
  }
  if (!replaced && !file_.QuerySize(size)) return false;
  size_bytes_ = size;
  geometry_ = ComputeGeometry(size / kSectorSize);
  known_stamp_ = file_.Stamp();
  if (reloaded != nullptr) *reloaded = true;
  return true;
}

bool HardDiskDevice::Eject(std::string* error) {
  if (!Sync(error)) return false;
  dirty_.clear();
  image_path_.clear();
  file_.Close();
  size_bytes_ = 0;
  read_only_ = false;
  geometry_ = BlockGeometry{512, 0, 0, 0};
  known_stamp_ = detail::FileStamp{};
  last_change_check_ = Clock::time_point{};
  sectors_read_ = 0;
  sectors_written_ = 0;
  return true;
}

bool HardDiskDevice::ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector,
                              uint64_t& lba) const {
  if (!IsPresent()) return false;
  return ChsToLbaForGeometry(geometry_, SectorCount(), cylinder, head, sector, lba);
}

bool HardDiskDevice::ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                                   uint8_t* buffer) const {
  uint64_t lba = 0;
  return ChsToLba(cylinder, head, sector, lba) && ReadSectors(lba, 1, buffer);
}

bool HardDiskDevice::WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                                    const uint8_t* buffer) {
  uint64_t lba = 0;
  return ChsToLba(cylinder, head, sector, lba) && WriteSectors(lba, 1, buffer);
}

bool HardDiskDevice::SaveImage(const std::string& path, std::string* error) const {
  const fs::path target = path.empty() ? image_path_ : fs::path(path);
  if (!IsPresent()) {
    SetError(error, "no hard-disk image attached");
    return false;
  }
  if (target.empty()) {
    SetError(error, "no target path for the hard-disk image");
    return false;
  }
  if (read_only_ && (path.empty() || detail::IsSameFile(target, image_path_))) {
    // A read-only image is never written back over its own file.
    SetError(error, "hard-disk image is read-only: " + image_path_.string());
    return false;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_bytes_);
  } catch (const std::exception&) {
    SetError(error, "not enough memory to copy the hard-disk image");
    return false;
  }
  if (!ReadSectors(0, static_cast<uint32_t>(SectorCount()), bytes.data())) {
    SetError(error, "cannot read the hard-disk image: " + image_path_.string());
    return false;
  }
  return detail::ReplaceFileContents(target, bytes.data(), bytes.size(), error);
}

}  // namespace pellorn::devices

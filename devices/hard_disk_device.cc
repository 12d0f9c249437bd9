// The hard-disk image device: fixed 16 x 63 geometry, dirty-sector write-back
// in place and reload on outside change.
#include "devices/hard_disk_device.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fstream>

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

// Reads a checked raw image whole; `stamp` is the file's state just before
// the read, so a change made during the read is seen by the next poll.
bool TryReadRawImageFile(const fs::path& path, uint64_t size, std::vector<uint8_t>& bytes,
                         detail::FileStamp& stamp, std::string* error) {
  stamp = detail::QueryFileStamp(path);
  return detail::ReadImageFileExactly(path, size, bytes, error);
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
  const uint64_t total = SectorCount();  // bytes / 512, so lba + count <= total fits the array
  return lba < total && count <= total - lba;
}

bool HardDiskDevice::ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const {
  if (!SpanOk(lba, count, buffer)) return false;
  std::memcpy(buffer, image_.data() + lba * kSectorSize, size_t{count} * kSectorSize);
  sectors_read_ += count;
  return true;
}

bool HardDiskDevice::WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) {
  if (read_only_ || !SpanOk(lba, count, buffer)) return false;
  std::memmove(image_.data() + lba * kSectorSize, buffer, size_t{count} * kSectorSize);
  sectors_written_ += count;
  auto hint = dirty_.end();
  for (uint64_t i = 0; i < count; ++i) hint = dirty_.insert(hint, lba + i);
  return true;
}

bool HardDiskDevice::LoadImage(const std::string& path, bool read_only, std::string* error) {
  const fs::path file(path);
  uint64_t size = 0;
  if (!CheckRawImageFile(file, size, error)) return false;
  if (!read_only && !detail::ProbeWritable(file, error)) return false;
  // The guest's unflushed sectors belong to the current file: put them there
  // before it is replaced (or reread, when `path` names the same file).
  std::string flush_error;
  if (!FlushIfDirty(&flush_error)) {
    SetError(error, "the attached disk has sectors that could not be written back (" +
                        flush_error + "); it stays attached");
    return false;
  }
  std::vector<uint8_t> bytes;
  detail::FileStamp stamp;
  if (!TryReadRawImageFile(file, size, bytes, stamp, error)) return false;

  dirty_.clear();
  image_path_ = file;
  image_ = std::move(bytes);
  geometry_ = ComputeGeometry(image_.size() / kSectorSize);
  read_only_ = read_only;
  known_stamp_ = stamp;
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
  // In place, without truncation: a large image is never rewritten whole.
  errno = 0;  // so that a reason given below is this flush's own
  std::fstream out(image_path_, std::ios::in | std::ios::out | std::ios::binary);
  if (!out.is_open()) {
    SetError(error, "cannot open image file for writing (" + detail::SystemReason() + "): " + image_path_.string());
    return false;
  }
  uint64_t next_offset = ~uint64_t{0};
  for (const uint64_t lba : dirty_) {
    if (lba >= image_.size() / kSectorSize) continue;  // cannot happen; never write past the image
    const uint64_t offset = lba * kSectorSize;
    bool ok = write_back_observer_ == nullptr || write_back_observer_(lba, write_back_context_);
    // Contiguous runs go out as one stream write; seek only at a gap.
    if (ok && offset != next_offset) ok = static_cast<bool>(out.seekp(static_cast<std::streamoff>(offset)));
    ok = ok && static_cast<bool>(out.write(reinterpret_cast<const char*>(image_.data() + offset),
                                           kSectorSize));
    if (!ok) {
      SetError(error, "failed to write sector " + std::to_string(lba) + " (" + detail::SystemReason() + ") to " +
                          image_path_.string());
      return false;
    }
    next_offset = offset + kSectorSize;
  }
  if (!out.flush()) {
    SetError(error, "failed to flush image file (" + detail::SystemReason() + "): " + image_path_.string());
    return false;
  }
  out.close();
  if (out.fail()) {
    SetError(error, "failed to close image file: " + image_path_.string());
    return false;
  }
  dirty_.clear();
  known_stamp_ = detail::QueryFileStamp(image_path_);
  last_change_check_ = Now();
  return true;
}

bool HardDiskDevice::ReloadIfChanged(bool* reloaded, std::string* error) {
  if (reloaded != nullptr) *reloaded = false;
  if (image_path_.empty()) return true;
  const Clock::time_point now = Now();
  if (now - last_change_check_ < kChangePollInterval) return true;
  last_change_check_ = now;

  const detail::FileStamp current = detail::QueryFileStamp(image_path_);
  if (!current.time_ok || !current.size_ok) {
    SetError(error, "cannot examine image file: " + image_path_.string());
    return false;
  }
  if (current.SameFileState(known_stamp_)) return true;

  const detail::FileStamp before_flush = known_stamp_;
  if (!FlushIfDirty(error)) return false;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
  detail::FileStamp stamp;
  if (!CheckRawImageFile(image_path_, size, error) ||
      !TryReadRawImageFile(image_path_, size, bytes, stamp, error)) {
    // Keep the old stamps so the next poll tries the new file again.
    known_stamp_ = before_flush;
    return false;
  }
  image_ = std::move(bytes);
  geometry_ = ComputeGeometry(image_.size() / kSectorSize);
  known_stamp_ = stamp;
  if (reloaded != nullptr) *reloaded = true;
  return true;
}

bool HardDiskDevice::Eject(std::string* error) {
  if (!FlushIfDirty(error)) return false;
  dirty_.clear();
  image_path_.clear();
  image_ = std::vector<uint8_t>();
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
  if (image_.empty() || !geometry_.IsComplete()) {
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
  return detail::ReplaceFileContents(target, image_.data(), image_.size(), error);
}

}  // namespace pellorn::devices

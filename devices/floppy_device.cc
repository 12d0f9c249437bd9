// The floppy image device: geometry by image size, sector transfers on the
// memory image, written through into the image file in place.
#include "devices/floppy_device.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "devices/image_file.h"

namespace pellorn::devices {

namespace fs = std::filesystem;
using detail::SetError;

// Marks for sectors the file refused survive a reset, so a later write-back still finds them.
void FloppyDevice::Reset() {
  sectors_read_ = 0;
  sectors_written_ = 0;
  media_changed_ = false;
}

// The first factor is widened to 64 bits, so the whole product is. The 1.44 MB layout gives 18 * 2
// * 80 = 2880.
uint64_t FloppyDevice::SectorCount() const {
  if (!IsPresent()) return 0;
  return uint64_t{geometry_.sectors_per_track} * geometry_.heads * geometry_.cylinders;
}

bool FloppyDevice::SpanOk(uint64_t lba, uint32_t count, const void* buffer) const {
  if (!IsPresent() || buffer == nullptr || count == 0) return false;
  const uint64_t total = SectorCount();
  // The first test has to come first: it keeps total - lba from wrapping below zero. With 2880
  // sectors, lba 2879 and count 2, only 1 sector is left, so the span is refused.
  if (lba >= total || count > total - lba) return false;
  // Divide rather than multiply so no product can wrap.
  return lba + count <= image_.size() / geometry_.sector_size;
}

bool FloppyDevice::ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const {
  if (!SpanOk(lba, count, buffer)) return false;
  const size_t size = geometry_.sector_size;
  // Reads are served from memory alone, so they also return sectors that the file has refused.
  std::memcpy(buffer, image_.data() + lba * size, size_t{count} * size);
  sectors_read_ += count;
  return true;
}

bool FloppyDevice::WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) {
  if (read_only_ || !SpanOk(lba, count, buffer)) return false;
  const size_t size = geometry_.sector_size;
  uint8_t* dest = image_.data() + lba * size;
  const size_t bytes = size_t{count} * size;
  // memmove tolerates a buffer that overlaps the image. The file write below takes its bytes from
  // dest because such a buffer may have changed during the move.
  std::memmove(dest, buffer, bytes);
  sectors_written_ += count;
  const bool written = file_.WriteAt(lba * size, dest, bytes);
  // Success also clears marks left by an earlier refusal of these sectors, since the file now
  // holds their newest bytes.
  std::fill(sector_changed_.begin() + static_cast<std::ptrdiff_t>(lba),
            sector_changed_.begin() + static_cast<std::ptrdiff_t>(lba + count), written ? 0 : 1);
  // One successful write cannot clear the flag, as other sectors may still be marked. It can
  // therefore be true with no mark left; the write-back then just syncs and clears it.
  image_changed_ = image_changed_ || !written;
  return written;
}

BlockGeometry FloppyDevice::DetectGeometry(uint64_t image_bytes) {
  for (const FloppyLayout& layout : kKnownLayouts) {
    if (layout.size_bytes == image_bytes) {
      return BlockGeometry{512, layout.sectors_per_track, layout.heads, layout.cylinders};
    }
  }
  return BlockGeometry{512, 0, 0, 0};
}

bool FloppyDevice::LoadImage(const std::string& path, bool read_only, std::string* error) {
  const bool was_present = IsPresent();
  const fs::path file(path);
  uint64_t size = 0;
  if (!detail::QueryImageFileSize(file, size, error)) return false;
  if (size == 0) {
    SetError(error, "image file is empty: " + path);
    return false;
  }
  const BlockGeometry geometry = DetectGeometry(size);
  if (!geometry.IsComplete()) {
    SetError(error, "Unrecognized image size " + std::to_string(size) +
                        " bytes, cannot determine geometry");
    return false;
  }
  // The disk being replaced keeps the guest's changes: write them back first
  // (before reading, since the new path may name the same file).
  std::string write_back_error;
  if (!WriteBackIfChanged(&write_back_error)) {
    SetError(error, "the attached disk has changes that could not be written back (" +
                        write_back_error + "); it stays attached");
    return false;
  }
  detail::ImageFile opened;
  bool reused = false;
  if (!detail::OpenImageReplacing(file_, image_path_, file, read_only, opened, reused, error)) return false;
  // The bytes go into a local vector, so a failed read leaves the attached image intact.
  std::vector<uint8_t> bytes(size);
  uint64_t size_now = 0;
  // The size was taken from the path before the file was opened, so it is checked again on the
  // open file; geometry and buffer both depend on it.
  if (!opened.QuerySize(size_now) || size_now != size || !opened.ReadAt(0, bytes.data(), size)) {
    if (reused) file_ = std::move(opened);  // the disk keeps its own file
    opened.Close();
    if (!file_.is_open() && !image_path_.empty()) file_.Open(image_path_, read_only_, nullptr);  // as it was
    SetError(error, "image file changed size while being read: " + path);
    return false;
  }

  file_ = std::move(opened);
  image_path_ = file;
  image_ = std::move(bytes);
  geometry_ = geometry;
  read_only_ = read_only;
  // An unreported change is kept: after Eject and then a load into the empty drive, was_present is
  // false but the flag stays set.
  media_changed_ = media_changed_ || was_present;
  sectors_read_ = 0;
  sectors_written_ = 0;
  image_changed_ = false;
  // One flag per sector, indexed by LBA, so the length must follow the new image: 1,474,560 / 512
  // = 2880.
  sector_changed_.assign(image_.size() / geometry_.sector_size, 0);
  return true;
}

bool FloppyDevice::SaveImage(const std::string& path, std::string* error) const {
  const fs::path target = path.empty() ? image_path_ : fs::path(path);
  if (image_.empty() || !geometry_.IsComplete()) {
    SetError(error, "no floppy image attached");
    return false;
  }
  if (target.empty()) {
    SetError(error, "no target path for the floppy image");
    return false;
  }
  if (read_only_ && (path.empty() || detail::IsSameFile(target, image_path_))) {
    // A read-only image is never written back over its own file.
    SetError(error, "floppy image is read-only: " + image_path_.string());
    return false;
  }
  // Writing to its own file leaves the changed marks alone, so a later write-back writes those
  // sectors again.
  if (detail::IsSameFile(target, image_path_))
    return detail::WriteImageInPlace(target, image_.data(), image_.size(), {{0, image_.size()}}, error);
  return detail::ReplaceFileContents(target, image_.data(), image_.size(), error);
}

bool FloppyDevice::WriteBackIfChanged(std::string* error) {
  // WriteSectors does not sync, so even with no refused sector there may be accepted writes to put
  // on the disk.
  if (!image_changed_) return file_.Sync(error);
  if (read_only_ || !IsPresent() || image_path_.empty()) {
    // Unreachable through the public operations; refuse rather than guess.
    SetError(error, "changed floppy image has no writable file");
    return false;
  }
  // The sectors the file refused, each run of them in one piece.
  const uint64_t size = geometry_.sector_size;
  // Neighbouring marked sectors become one write. With 5, 6 and 7 marked, end stops at 8 and 1536
  // bytes go to offset 2560.
  for (uint64_t lba = 0; lba < sector_changed_.size(); ++lba) {
    if (sector_changed_[lba] == 0) continue;
    uint64_t end = lba;
    while (end < sector_changed_.size() && sector_changed_[end] != 0) ++end;
    // Cleared so that a stale errno from an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    if (!file_.WriteAt(lba * size, image_.data() + lba * size, (end - lba) * size)) {
      SetError(error, "failed to write image file (" + detail::SystemReason() + "): " + image_path_.string());
      return false;
    }
    // Clearing run by run means that if a later run is refused, a retry skips the runs already
    // written.
    std::fill(sector_changed_.begin() + static_cast<std::ptrdiff_t>(lba),
              sector_changed_.begin() + static_cast<std::ptrdiff_t>(end), 0);
    // The loop's increment then steps past end, which is either unmarked or beyond the last
    // sector.
    lba = end;
  }
  if (!file_.Sync(error)) return false;
  DiscardChanges();
  return true;
}

bool FloppyDevice::Eject(std::string* error) {
  if (!WriteBackIfChanged(error)) return false;
  // Must be read before the image and geometry are cleared, because IsPresent depends on both.
  media_changed_ = IsPresent();
  file_.Close();
  image_path_.clear();
  // Assigning a new vector gives the memory back; clear() would keep the capacity.
  image_ = std::vector<uint8_t>();
  read_only_ = false;
  geometry_ = BlockGeometry{512, 0, 0, 0};
  sectors_read_ = 0;
  sectors_written_ = 0;
  image_changed_ = false;
  sector_changed_.clear();
  return true;
}

// With 18 sectors and 2 heads, cylinder 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 0 = 36, and
// the last address, 79/1/18, gives 2879.
bool FloppyDevice::ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) const {
  if (!IsPresent()) return false;
  return ChsToLbaForGeometry(geometry_, SectorCount(), cylinder, head, sector, lba);
}

bool FloppyDevice::ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                                 uint8_t* buffer) const {
  uint64_t lba = 0;
  // A bad address stops at the first operand, so neither the buffer nor the read counter is
  // touched.
  return ChsToLba(cylinder, head, sector, lba) && ReadSectors(lba, 1, buffer);
}

bool FloppyDevice::WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                                  const uint8_t* buffer) {
  uint64_t lba = 0;
  return ChsToLba(cylinder, head, sector, lba) && WriteSectors(lba, 1, buffer);
}

}  // namespace pellorn::devices

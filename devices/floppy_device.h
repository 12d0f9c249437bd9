// The floppy drive: a raw image file held whole in memory, its geometry chosen
// by the exact image size (eight PC formats from 160 KB to 2.88 MB).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/block_device.h"
#include "devices/image_file.h"

namespace pellorn::devices {

// One accepted floppy format; size_bytes == cylinders * heads * sectors * 512.
struct FloppyLayout {
  uint64_t size_bytes;
  uint16_t cylinders;
  uint8_t heads;
  uint8_t sectors_per_track;
};

inline constexpr FloppyLayout kKnownLayouts[8] = {
    {163'840, 40, 1, 8},     // 160 KB
    {184'320, 40, 1, 9},     // 180 KB
    {327'680, 40, 2, 8},     // 320 KB
    {368'640, 40, 2, 9},     // 360 KB
    {737'280, 80, 2, 9},     // 720 KB
    {1'228'800, 80, 2, 15},  // 1.2 MB
    {1'474'560, 80, 2, 18},  // 1.44 MB
    {2'949'120, 80, 2, 36},  // 2.88 MB
};

// The machine owns one FloppyDevice; the disk service, the boot loader and the
// host disk interface call it from the host thread. The device owns its bytes;
// no pointer into them survives a call.
//
// Writes: the image is held in memory (it is small) and its file stays open and
// locked while attached (detail::ImageFile). A guest write changes the memory
// image and goes into the file at once, only the sectors written, in place: the
// file keeps its identity (owner, mode, hard links) and is never truncated, and
// a process that is killed loses no write the guest was told succeeded. A
// sector the file refused is marked changed; WriteBackIfChanged() (and Eject or
// a LoadImage over it, which call it first) writes the marked sectors and puts
// the file on the disk.
class FloppyDevice final : public BlockDevice {
 public:
  FloppyDevice() = default;

  // BlockDevice. Reset clears the counters and media_changed; the image stays.
  void Reset() override;
  bool IsPresent() const override { return !image_.empty() && geometry_.IsComplete(); }
  bool IsReadOnly() const override { return read_only_; }
  uint32_t SectorSize() const override { return geometry_.sector_size; }
  uint64_t SectorCount() const override;
  bool ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const override;
  // Changes the memory image and writes the sectors into the file. False, with the sectors
  // marked changed for a later write-back, when the file refuses them.
  bool WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) override;

  // Attaches the image file at `path`. Its size must be one of kKnownLayouts
  // (any other gives "Unrecognized image size N bytes, cannot determine
  // geometry"), checked before anything is read. The file is opened and locked
  // (detail::ImageFile); without read_only it must be writable. Loading over a
  // present disk first writes back a changed image (failure refuses the load)
  // and sets media_changed. On any failure the device is unchanged and `*error`
  // (if given) says why.
  bool LoadImage(const std::string& path, bool read_only, std::string* error = nullptr);

  // Writes the whole image to `path`, or to its own file when `path` is empty:
  // its own file (by identity) in place, any other file by replacing it whole
  // without ever leaving it truncated. False when not present, the target is
  // empty, or the image is read-only and the target is its own file (by path
  // or by file identity). The device itself does not change.
  bool SaveImage(const std::string& path, std::string* error = nullptr) const;

  // Writes the sectors the file refused earlier and puts what was written on the
  // disk (fdatasync). True when nothing needed writing or it succeeded; false
  // keeps the changed marks so a later call can retry.
  bool WriteBackIfChanged(std::string* error = nullptr);

  // Detaches the image after writing it back if changed. When that write-back
  // fails the disk stays attached, unchanged, and false is returned. Ejecting
  // sets media_changed to whether a disk was present.
  bool Eject(std::string* error = nullptr);

  // Drops the guest's unsaved changes (the memory image stays as it is but is
  // no longer written back). For a host that wants to eject regardless.
  void DiscardChanges() {
    image_changed_ = false;
    std::fill(sector_changed_.begin(), sector_changed_.end(), 0);
  }

  // CHS access with the same checks as the LBA operations.
  bool ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) const;
  bool ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t* buffer) const;
  bool WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, const uint8_t* buffer);

  // The complete geometry of the kKnownLayouts row of exactly `image_bytes`, or
  // {512, 0, 0, 0} for any other size.
  static BlockGeometry DetectGeometry(uint64_t image_bytes);

  // Disk-change line: set by LoadImage over a present disk and by Eject, cleared
  // by Reset and by the disk service once it has reported the change.
  bool media_changed() const { return media_changed_; }
  void ClearMediaChanged() { media_changed_ = false; }

  const std::filesystem::path& image_path() const { return image_path_; }
  const BlockGeometry& geometry() const { return geometry_; }
  const std::vector<uint8_t>& image_bytes() const { return image_; }
  // True when sectors of the memory image are not yet in the file.
  bool image_changed() const { return image_changed_; }
  // The identity of the attached file (zero when none).
  const detail::FileIdentity& file_identity() const { return file_.identity(); }
  uint64_t sectors_read() const { return sectors_read_; }
  uint64_t sectors_written() const { return sectors_written_; }

 private:
  // The span check shared by every transfer: present, buffer, count, bounds.
  bool SpanOk(uint64_t lba, uint32_t count, const void* buffer) const;

  std::filesystem::path image_path_;
  detail::ImageFile file_;
  std::vector<uint8_t> image_;
  BlockGeometry geometry_{512, 0, 0, 0};
  bool read_only_ = false;
  mutable uint64_t sectors_read_ = 0;  // counted by const reads
  uint64_t sectors_written_ = 0;
  bool media_changed_ = false;
  bool image_changed_ = false;
  std::vector<uint8_t> sector_changed_;  // one flag per sector: refused by the file, not yet in it
};

}  // namespace pellorn::devices

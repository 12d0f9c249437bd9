// A hard disk: a raw image file held whole in memory with a fixed 16-head,
// 63-sector geometry of whole cylinders, write-back of exactly the written
// sectors in place, and reload when another program changes the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "devices/block_device.h"
#include "devices/image_file.h"

namespace pellorn::devices {

// The machine owns two HardDiskDevice (BIOS drives 80h and 81h); the disk
// service, the boot loader, the fixed-disk tables and the host disk interface
// call them from the host thread.
//
// Unlike the floppy, every LBA is bounded by the image's own sector count
// (bytes / 512), not by the geometry product. The geometry reports only whole
// cylinders, at most 1024 (what INT 13h's 10-bit cylinder number reaches), so
// the sectors past the last one stay reachable by LBA but not by CHS.
// Guest writes change the memory image and add their LBAs to the dirty set;
// FlushIfDirty writes exactly those sectors into the file, ascending, in place.
// A dirty set is never dropped silently: a failed flush keeps it, and Eject or
// a LoadImage over the disk flush first and refuse when that fails.
class HardDiskDevice final : public BlockDevice {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of the host's monotonic time; the outside-change poll is throttled
  // on it. Tests install a fake; null restores Clock::now.
  using ClockFn = Clock::time_point (*)(void* context);
  // Seen before each dirty sector is written back, in write order; returning
  // false makes that write fail as a host I/O error would. Tests use it to
  // observe the order and to fail a flush part-way.
  using WriteBackObserver = bool (*)(uint64_t lba, void* context);

  static constexpr uint32_t kSectorSize = 512;
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  // INT 13h carries the cylinder in 10 bits.
  static constexpr uint32_t kMaxCylinders = 1024;
  // The largest image accepted: 8 GiB, above what any AT-era INT 13h interface
  // can address (1024 x 255 x 63 sectors, about 7.8 GiB). The image is held in
  // memory, so a larger file is refused before anything is read.
  static constexpr uint64_t kMaxImageBytes = uint64_t{8} << 30;
  // Outside changes are looked for at most once per this interval.
  static constexpr std::chrono::nanoseconds kChangePollInterval{400'000'000};

  HardDiskDevice() = default;

  // BlockDevice. Reset clears the counters; nothing else.
  void Reset() override;
  bool IsPresent() const override { return !image_.empty() && geometry_.IsComplete(); }
  bool IsReadOnly() const override { return read_only_; }
  uint32_t SectorSize() const override { return kSectorSize; }
  uint64_t SectorCount() const override { return IsPresent() ? image_.size() / kSectorSize : 0; }
  bool ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const override;
  // Also marks [lba, lba + count) dirty. The file is not touched.
  bool WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) override;

  // Attaches the image at `path`: a regular file whose size is a non-zero
  // multiple of 512 and at most kMaxImageBytes, checked before it is read;
  // without read_only it must also be writable by this process.
  // Over a dirty disk it flushes first and refuses the load if that fails.
  // On failure the device is exactly as before and `*error` says why.
  bool LoadImage(const std::string& path, bool read_only, std::string* error = nullptr);

  // Writes the dirty sectors into the image file, ascending, in place. True at
  // once with nothing dirty. On failure the memory image and the whole dirty
  // set stay (some sectors may already be in the file; a retry rewrites them).
  bool FlushIfDirty(std::string* error = nullptr);

  // Rereads the image when its file's time or size changed since it was last
  // recorded; looks at most once per kChangePollInterval (returning true in
  // between). Dirty sectors are flushed into the changed file first, so they
  // win over the outside change. `*reloaded` tells whether the image was
  // replaced. False when the file cannot be examined, the flush fails or the
  // new file is unusable; the current image then stays.
  bool ReloadIfChanged(bool* reloaded = nullptr, std::string* error = nullptr);

  // Detaches the image, flushing dirty sectors first; when that flush fails the
  // disk stays attached with its dirty set and false is returned.
  bool Eject(std::string* error = nullptr);

  // Drops the dirty set without writing it (the host's explicit choice).
  void DiscardChanges() { dirty_.clear(); }

  bool ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) const;
  bool ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t* buffer) const;
  bool WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, const uint8_t* buffer);

  // Writes the whole image to a file with the floppy's rules: an empty `path`
  // means its own file, which a read-only image never overwrites.
  bool SaveImage(const std::string& path, std::string* error = nullptr) const;

  // {512, 63, 16, min(n / 1008, 1024)}: whole cylinders only, since software
  // that sizes a disk by its geometry must not find sectors that do not exist.
  // An image smaller than one cylinder keeps one (partial) cylinder, so it can
  // still be addressed; n = 0 gives {512, 0, 1, 1}.
  static BlockGeometry ComputeGeometry(uint64_t sector_count);

  void SetClock(ClockFn clock, void* context) {
    clock_ = clock;
    clock_context_ = context;
  }
  void SetWriteBackObserver(WriteBackObserver observer, void* context) {
    write_back_observer_ = observer;
    write_back_context_ = context;
  }

  const std::filesystem::path& image_path() const { return image_path_; }
  const BlockGeometry& geometry() const { return geometry_; }
  const std::vector<uint8_t>& image_bytes() const { return image_; }
  const std::set<uint64_t>& dirty_sectors() const { return dirty_; }
  uint64_t sectors_read() const { return sectors_read_; }
  uint64_t sectors_written() const { return sectors_written_; }
  const detail::FileStamp& known_file_stamp() const { return known_stamp_; }

 private:
  bool SpanOk(uint64_t lba, uint32_t count, const void* buffer) const;
  Clock::time_point Now() const { return clock_ != nullptr ? clock_(clock_context_) : Clock::now(); }

  std::filesystem::path image_path_;
  std::vector<uint8_t> image_;
  BlockGeometry geometry_{512, 0, 0, 0};
  bool read_only_ = false;
  std::set<uint64_t> dirty_;
  mutable uint64_t sectors_read_ = 0;  // counted by const reads
  uint64_t sectors_written_ = 0;
  detail::FileStamp known_stamp_;
  Clock::time_point last_change_check_{};

  ClockFn clock_ = nullptr;
  void* clock_context_ = nullptr;
  WriteBackObserver write_back_observer_ = nullptr;
  void* write_back_context_ = nullptr;
};

}  // namespace pellorn::devices

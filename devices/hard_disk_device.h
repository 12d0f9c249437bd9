// A hard disk: a raw image file read and written in place, sector by sector as
// the guest asks, with a fixed 16-head, 63-sector geometry, and a fresh look at
// the file when another program changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <array>
#include <map>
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
//
// Nothing of the image is held in memory: the file stays open (and locked, see
// detail::ImageFile) while attached, reads come from it and writes go into it at
// once, only the sectors written, so a large image costs only what the guest
// touches and a killed process loses no write the guest was told succeeded.
// A write the file refused is kept as a dirty sector (reads see it) until a
// flush gets it into the file; the dirty set is never dropped silently: a
// failed flush keeps it, and Eject or a LoadImage over the disk flush first and
// refuse when that fails.
class HardDiskDevice final : public BlockDevice {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of the host's monotonic time; the outside-change poll is throttled
  // on it. Tests install a fake; null restores Clock::now.
  using ClockFn = Clock::time_point (*)(void* context);
  // Seen before each sector is written into the file (by a write or a flush),
  // in write order; returning false makes that write fail as a host I/O error
  // would. Tests use it to observe the order and to fail writes.
  using WriteBackObserver = bool (*)(uint64_t lba, void* context);

  static constexpr uint32_t kSectorSize = 512;
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  // INT 13h carries the cylinder in 10 bits.
  static constexpr uint32_t kMaxCylinders = 1024;
  // The largest image accepted: 8 GiB, above what any AT-era INT 13h interface
  // can address (1024 x 255 x 63 sectors, about 7.8 GiB).
  static constexpr uint64_t kMaxImageBytes = uint64_t{8} << 30;
  // Outside changes are looked for at most once per this interval.
  static constexpr std::chrono::nanoseconds kChangePollInterval{400'000'000};
  // Writes the file refused are kept for a retry up to this many sectors (32 MiB); beyond it a
  // refused write is not kept (the guest is told it failed either way).
  static constexpr size_t kMaxDirtySectors = 65536;

  HardDiskDevice() = default;

  // BlockDevice. Reset clears the counters; nothing else.
  void Reset() override;
  bool IsPresent() const override { return file_.is_open() && size_bytes_ != 0 && geometry_.IsComplete(); }
  bool IsReadOnly() const override { return read_only_; }
  uint32_t SectorSize() const override { return kSectorSize; }
  uint64_t SectorCount() const override { return IsPresent() ? size_bytes_ / kSectorSize : 0; }
  // Reads the file (dirty sectors from memory). False also when the file cannot give them (it
  // was cut short outside).
  bool ReadSectors(uint64_t lba, uint32_t count, uint8_t* buffer) const override;
  // Writes the sectors into the file. When the file refuses them they become dirty sectors
  // (while fewer than kMaxDirtySectors are kept) and false is returned.
  bool WriteSectors(uint64_t lba, uint32_t count, const uint8_t* buffer) override;

  // Attaches the image at `path`: a regular file whose size is a non-zero
  // multiple of 512 and at most kMaxImageBytes; it is opened and locked
  // (detail::ImageFile), nothing of it is read. Without read_only it must also
  // be writable. Over a dirty disk it flushes first and refuses the load if
  // that fails. On failure the device is exactly as before and `*error` says why.
  bool LoadImage(const std::string& path, bool read_only, std::string* error = nullptr);

  // Writes the dirty sectors into the image file, ascending, in place. True at
  // once with nothing dirty. On failure the sectors not written stay dirty.
  bool FlushIfDirty(std::string* error = nullptr);
  // FlushIfDirty, then puts everything written since the last sync on the disk.
  bool Sync(std::string* error = nullptr);

  // Takes a fresh look at the image when its file's time or size changed since
  // it was last recorded, or its path now names another file (which is then
  // opened and locked in its place); looks at most once per kChangePollInterval
  // (returning true in between). Dirty sectors are flushed into the changed
  // file first, so they win over the outside change. `*reloaded` tells whether
  // the image changed. False when the file cannot be examined, the flush fails
  // or the new file is unusable; the current file and size then stay.
  bool ReloadIfChanged(bool* reloaded = nullptr, std::string* error = nullptr);

  // Detaches the image, flushing dirty sectors and syncing first; when that
  // fails the disk stays attached with its dirty set and false is returned.
  bool Eject(std::string* error = nullptr);

  // Drops the dirty set without writing it (the host's explicit choice).
  void DiscardChanges() { dirty_.clear(); }
  // The identity of the attached file (zero when none).
  const detail::FileIdentity& file_identity() const { return file_.identity(); }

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
  // The dirty sectors' LBAs, ascending.
  std::vector<uint64_t> dirty_sectors() const;
  uint64_t sectors_read() const { return sectors_read_; }
  uint64_t sectors_written() const { return sectors_written_; }
  const detail::FileStamp& known_file_stamp() const { return known_stamp_; }

 private:
  using SectorData = std::array<uint8_t, kSectorSize>;

  bool SpanOk(uint64_t lba, uint32_t count, const void* buffer) const;
  // Writes sectors into the file through the observer; false at the first one refused.
  bool WriteThrough(uint64_t lba, uint32_t count, const uint8_t* data);
  Clock::time_point Now() const { return clock_ != nullptr ? clock_(clock_context_) : Clock::now(); }

  std::filesystem::path image_path_;
  detail::ImageFile file_;
  uint64_t size_bytes_ = 0;  // the image's size as last recorded
  BlockGeometry geometry_{512, 0, 0, 0};
  bool read_only_ = false;
  std::map<uint64_t, SectorData> dirty_;  // written but refused by the file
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

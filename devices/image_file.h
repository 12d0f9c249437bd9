// Host-file plumbing shared by the disk image devices: size checks before a
// whole-file read, exact reads, crash-safe whole-file replacement and the
// time/size stamp used to notice outside changes. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pellorn::devices::detail {

// Stores `text` into `*error` when the caller asked for a message.
void SetError(std::string* error, std::string text);

// Finds the size of the regular file at `path` without opening it. False, with
// a message naming the path, when it does not exist, is a directory or another
// non-regular file (a device, a FIFO), or its size cannot be queried.
bool QueryImageFileSize(const std::filesystem::path& path, uint64_t& size, std::string* error);

// Reads exactly `expected_size` bytes of `path` into `out` (replacing it). False,
// with `out` emptied and a message, when the file cannot be opened, memory
// cannot be had, or the file turns out shorter or longer than `expected_size`
// (it changed between the size check and the read).
bool ReadImageFileExactly(const std::filesystem::path& path, uint64_t expected_size,
                          std::vector<uint8_t>& out, std::string* error);

// Replaces the contents of `target` with `size` bytes without ever leaving it
// truncated: the bytes go to a new file in the same directory, which is flushed
// to the disk and then renamed over the target (a symbolic link is followed, so
// the file it names is replaced). An existing target's permission bits carry
// over. On failure the target is untouched and no temporary file remains.
bool ReplaceFileContents(const std::filesystem::path& target, const uint8_t* data, size_t size,
                         std::string* error);

// True when `a` and `b` name one file: by file identity (device and inode, so a
// second hard link counts), or, when that cannot be tested because a file does
// not exist, by their normalised absolute paths.
bool IsSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Last-write time and size of a file as last seen, used to notice a change by
// another program. A failed query stores file_time_type::min() or the all-ones
// size, so two failed queries of a missing file compare equal.
struct FileStamp {
  std::filesystem::file_time_type time = std::filesystem::file_time_type::min();
  uint64_t size = ~uint64_t{0};
  bool time_ok = false;
  bool size_ok = false;

  bool SameFileState(const FileStamp& other) const { return time == other.time && size == other.size; }
};

FileStamp QueryFileStamp(const std::filesystem::path& path);

}  // namespace pellorn::devices::detail

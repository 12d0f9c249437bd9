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

// The system's text for the current errno ("Permission denied"), for error messages.
std::string SystemReason();

// Fails with "image file is not writable (<reason>): <path>" unless this process can open the
// existing file at `path` for writing. An image attached for writing is probed with it, so a
// file the guest's changes could never reach is refused at once rather than at write-back.
bool ProbeWritable(const std::filesystem::path& path, std::string* error);

// One span of bytes to write back: [offset, offset + length) of the image.
struct ByteRun {
  uint64_t offset;
  uint64_t length;
};

// Writes the runs of an image of `size` bytes into its own file in place, so the file keeps its
// identity (inode, owner, mode, hard links; a symbolic link's target is written) and is never
// truncated below the image. When the file's size differs from `size` the whole image is
// written (and a longer file is cut to `size`); a file that no longer exists is created with
// the whole image. The data is flushed to the disk. On failure some runs may be in the file;
// a retry writes them all again.
bool WriteImageInPlace(const std::filesystem::path& path, const uint8_t* data, uint64_t size,
                       const std::vector<ByteRun>& runs, std::string* error);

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

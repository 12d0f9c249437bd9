// Host-file plumbing shared by the disk image devices: the open, locked file an
// attached image is read and written through, size checks, crash-safe
// whole-file replacement and the stamp used to notice outside changes.
// Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pellorn::devices::detail {

// Stores `text` into `*error` when the caller asked for a message.
void SetError(std::string* error, std::string text);

// Finds the size of the regular file at `path` without opening it. False, with
// a message naming the path, when it does not exist, is a directory or another
// non-regular file (a device, a FIFO), or its size cannot be queried.
bool QueryImageFileSize(const std::filesystem::path& path, uint64_t& size, std::string* error);

// Replaces the contents of `target` with `size` bytes without ever leaving it
// truncated: the bytes go to a new file in the same directory, which is flushed
// to the disk and then renamed over the target (a symbolic link is followed, so
// the file it names is replaced). An existing target's permission bits carry
// over. On failure the target is untouched and no temporary file remains.
bool ReplaceFileContents(const std::filesystem::path& target, const uint8_t* data, size_t size,
                         std::string* error);

// The system's text for the current errno ("Permission denied"), for error messages.
std::string SystemReason();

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

// Which file a path names: device and inode. Zero for none.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (a link is followed); false when it cannot be had.
bool QueryFileIdentity(const std::filesystem::path& path, FileIdentity& out);

// The file of an attached image, open for as long as the image is attached, so guest writes
// cost one system call and a process that is killed loses nothing the guest was told is
// written. It holds an advisory lock (flock) on the file: exclusive when open for writing,
// shared when open for reading, so a second writer or a reader beside a writer, in this or in
// another process, is refused rather than overwritten underneath. Move-only; closing releases
// the lock.
class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile() { Close(); }
  ImageFile(ImageFile&& other) noexcept { *this = std::move(other); }
  ImageFile& operator=(ImageFile&& other) noexcept;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens the regular file at `path` and locks it. For writing (read_only false) the file must
  // have a write permission bit (also for root, who could otherwise write a file its owner
  // protected) and this process must be able to open it for writing. False, closed, with the
  // reason ("in use by another process: <path>" for a lock conflict) on failure.
  bool Open(const std::filesystem::path& path, bool read_only, std::string* error);
  void Close();

  bool is_open() const { return fd_ >= 0; }
  bool read_only() const { return read_only_; }
  const FileIdentity& identity() const { return identity_; }
  // The file's size now (fstat); false when it cannot be had.
  bool QuerySize(uint64_t& size) const;
  // The stamp of the open file (fstat), as QueryFileStamp gives for its path.
  FileStamp Stamp() const;

  // Exactly `length` bytes at `offset`; false on an error or a short read (past the end).
  bool ReadAt(uint64_t offset, uint8_t* out, uint64_t length) const;
  // Writes `length` bytes at `offset` into the file (the page cache; Sync puts it on the disk).
  bool WriteAt(uint64_t offset, const uint8_t* data, uint64_t length);
  // Puts what was written since the last Sync on the disk (fdatasync); nothing to do is true.
  bool Sync(std::string* error);

 private:
  int fd_ = -1;
  bool read_only_ = true;
  bool unsynced_ = false;
  FileIdentity identity_;
  std::string path_;  // for messages
};

// Opens `path` (read_only as asked) to take the place of `current`, a device's open image file.
// When `path` names the same file in the same mode, `out` takes over `current`'s descriptor and
// lock (`reused` true; on a later failure the caller gives it back). When it names the same file
// in the other mode, `current`'s lock is given up first, since it would refuse the new one, and
// taken again (as far as the file allows) when the open fails.
bool OpenImageReplacing(ImageFile& current, const std::filesystem::path& current_path,
                        const std::filesystem::path& path, bool read_only, ImageFile& out, bool& reused,
                        std::string* error);

}  // namespace pellorn::devices::detail

// Host-file plumbing shared by the disk image devices.
#include "devices/image_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellorn::devices::detail {

namespace fs = std::filesystem;

// Takes finished text, so a message that includes SystemReason() has already read errno by the
// time it arrives here. A null `error` drops the text.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Symbolic links are followed, so a link to a regular file passes. `size` is written only on
// success.
bool QueryImageFileSize(const fs::path& path, uint64_t& size, std::string* error) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    SetError(error, "image file not found: " + path.string());
    return false;
  }
  if (fs::is_directory(st)) {
    SetError(error, "image path is a directory: " + path.string());
    return false;
  }
  if (!fs::is_regular_file(st)) {
    // Devices and FIFOs have no trustworthy size and may never end.
    SetError(error, "image path is not a regular file: " + path.string());
    return false;
  }
  // The file can still vanish or become unreachable after the status call above, so this step has
  // its own failure path.
  const uintmax_t n = fs::file_size(path, ec);
  if (ec) {
    SetError(error, "cannot query the size of image file: " + path.string());
    return false;
  }
  size = n;
  return true;
}

namespace {

// Closes a C stream on scope exit unless released.
struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// A fresh, exclusively created file beside `target`; empty path on failure.
fs::path CreateTemporarySibling(const fs::path& target, std::FILE*& file) {
  // Shared by calls from all threads. Multiplying successive counts by an odd constant gives
  // distinct values until the 32-bit count wraps, so tags differ even if random_device repeats a
  // number.
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  // The temporary must be in the target's own directory because a rename cannot cross file
  // systems. For images/c.img and tag 2a, the name becomes images/.c.img.pellorn-tmp-0000002a.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Built by appending: GCC 12 warns falsely about `"." + std::string`.
  std::string stem(1, '.');
  stem.append(target.filename().string()).append(".pellorn-tmp-");
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t tag = rd() ^ (counter.fetch_add(1) * 0x9E3779B9u);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", tag);
    fs::path candidate = dir / (stem + suffix);
    // "x": never open a file that already exists (ours or anybody's).
    file = std::fopen(candidate.c_str(), "wbx");
    if (file != nullptr) return candidate;
    // Only a name collision is worth another tag; a missing directory or permission would fail the
    // same way again.
    if (errno != EEXIST) break;
  }
  file = nullptr;
  return {};
}

}  // namespace

// Writes the new contents to a temporary sibling and renames it over the target, so the old file
// keeps its contents if a step before the rename fails. The name then refers to a new file: an
// ImageFile open on the old one keeps that one, and its identity no longer matches the path.
bool ReplaceFileContents(const fs::path& requested, const uint8_t* data, size_t size,
                         std::string* error) {
  std::error_code ec;
  fs::path target = requested;
  if (fs::is_symlink(fs::symlink_status(requested, ec))) {
    // Replace the file the link names, not the link itself.
    fs::path resolved = fs::canonical(requested, ec);
    if (!ec) target = resolved;
  }
  const fs::file_status target_status = fs::status(target, ec);
  const bool target_exists = fs::exists(target_status);
  if (target_exists && fs::is_directory(target_status)) {
    SetError(error, "cannot write image over a directory: " + target.string());
    return false;
  }
  if (target_exists && !fs::is_regular_file(target_status)) {
    // Renaming over a device node or FIFO would replace it, not write to it.
    SetError(error, "cannot write image over a non-regular file: " + target.string());
    return false;
  }
  if (target_exists) {
    // A rename needs only the directory's permission; honour the file's own.
    std::FILE* probe = std::fopen(target.c_str(), "r+b");
    if (probe == nullptr) {
      SetError(error, "image file is not writable: " + target.string());
      return false;
    }
    std::fclose(probe);
  }

  FileCloser closer;
  const fs::path temp = CreateTemporarySibling(target, closer.f);
  if (temp.empty()) {
    SetError(error, "cannot create a temporary file beside " + target.string());
    return false;
  }
  // Each step runs only if the previous ones succeeded. With size 0 nothing is written and `data`
  // is not touched.
  bool ok = size == 0 || std::fwrite(data, 1, size, closer.f) == size;
  ok = ok && std::fflush(closer.f) == 0;
  // The rename must not reach the disk before the data does.
  ok = ok && ::fsync(::fileno(closer.f)) == 0;
  // Closed even after a failure, and the result counts because closing can report a late write
  // error. Clearing the pointer afterwards keeps FileCloser from closing the stream twice.
  const int close_result = std::fclose(closer.f);
  closer.f = nullptr;
  ok = ok && close_result == 0;
  if (!ok) {
    fs::remove(temp, ec);
    SetError(error, "failed to write image data for " + target.string());
    return false;
  }
  // The temporary was created with default permissions; the old file's mode is applied before the
  // rename so that the name does not first appear with a different one.
  if (target_exists) {
    fs::permissions(temp, target_status.permissions(), fs::perm_options::replace, ec);
  }
  fs::rename(temp, target, ec);
  if (ec) {
    // A separate code for the cleanup, so that `ec` still holds the rename's reason for the
    // message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    SetError(error, "cannot replace image file " + target.string() + ": " + ec.message());
    return false;
  }
  return true;
}

// Reads errno as it stands, so call it before anything else can change it. Zero occurs when a
// caller cleared errno and the failure set none, such as a write that returned 0 bytes.
std::string SystemReason() { return errno != 0 ? std::strerror(errno) : "reason unknown"; }

namespace {

std::string NotWritableMessage(const std::string& reason, const std::string& path) {
  return "image file is not writable (" + reason + "): " + path +
         "; attach it read-only to run without saving the guest's writes";
}

}  // namespace

namespace {

// One pwrite may take fewer bytes than asked, so this advances by what was taken until nothing is
// left. Requests are capped at 1 GiB: 2.5 GiB needs at least three calls. A result of 0 counts as
// failure, since repeating it might never end.
bool PwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)),
                               static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// `data` is the whole image of `size` bytes, and each run's offset applies to both `data` and the
// file. Runs are used only when the file already has that size; otherwise the whole image is
// written. A failure midway leaves the earlier writes in the file.
bool WriteImageInPlace(const fs::path& path, const uint8_t* data, uint64_t size, const std::vector<ByteRun>& runs,
                       std::string* error) {
  bool whole = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    // The file went away (moved or deleted by another program): put the whole image back.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    whole = true;
  }
  if (fd < 0) {
    SetError(error, "cannot open image file for writing (" + SystemReason() + "): " + path.string());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(error, "image file is no longer a regular file: " + path.string());
    return false;
  }
  whole = whole || static_cast<uint64_t>(st.st_size) != size;
  bool ok = true;
  if (whole) {
    // An oversized file is cut only after the data is in: with a 1024-byte image over a 1536-byte
    // file, bytes 0 to 1023 are written and the last 512 removed. A shorter file grows through the
    // writes.
    ok = PwriteAll(fd, data, size, 0) && (static_cast<uint64_t>(st.st_size) <= size ||
                                           ::ftruncate(fd, static_cast<off_t>(size)) == 0);
  } else {
    for (const ByteRun& run : runs) {
      // Comparing with size - offset avoids overflow in offset + length. With size 1024, a run at
      // 512 of length 1024 exceeds the remaining 512 and is skipped whole, not clipped.
      if (run.offset >= size || run.length > size - run.offset) continue;  // never past the image
      if (!(ok = PwriteAll(fd, data + run.offset, run.length, run.offset))) break;
    }
  }
  ok = ok && ::fsync(fd) == 0;
  // Captured before close, which may overwrite errno.
  const std::string reason = ok ? std::string() : SystemReason();
  if (::close(fd) != 0 && ok) {
    SetError(error, "failed to close image file (" + SystemReason() + "): " + path.string());
    return false;
  }
  if (!ok) {
    SetError(error, "failed to write image file (" + reason + "): " + path.string());
    return false;
  }
  return true;
}

// Existing files are compared by identity, so different links to one file match. If that gives no
// match, as when a file is missing, normalised absolute paths are compared: a/../c.img equals
// c.img. That second step does not resolve symbolic links.
bool IsSameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  const fs::path abs_a = fs::absolute(a, ec).lexically_normal();
  if (ec) return false;
  const fs::path abs_b = fs::absolute(b, ec).lexically_normal();
  if (ec) return false;
  return abs_a == abs_b;
}

namespace {

// One stat gives both halves of a stamp; the time is the file's own modification time, so a
// stamp of the open file and one of its path compare equal.
FileStamp StampFromStat(const struct stat& st) {
  FileStamp stamp;
  // The Unix time is stored without converting it to the file clock's own epoch, so compare it
  // only with other stamps made here, not with fs::last_write_time.
  stamp.time = fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.time_ok = stamp.size_ok = true;
  return stamp;
}

}  // namespace

// Device and inode together tell whether a path still names the same file: a file renamed over it
// changes the identity, while an in-place write does not.
bool QueryFileIdentity(const fs::path& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = FileIdentity{st.st_dev, st.st_ino};
  return true;
}

// The descriptor moves with its lock, so the file is not unlocked on the way. `unsynced_` moves
// too, so a later Sync still covers writes made through the old object.
ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    read_only_ = other.read_only_;
    unsynced_ = other.unsynced_;
    identity_ = other.identity_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.unsynced_ = false;
    other.identity_ = FileIdentity{};
  }
  return *this;
}

// The previous file is closed first, so a failed Open leaves the object closed. Members are set
// only after all checks pass.
bool ImageFile::Open(const fs::path& path, bool read_only, std::string* error) {
  Close();
  // O_NONBLOCK: a FIFO put in the image's place must not hang the open.
  const int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    SetError(error, !read_only && refused
                        ? NotWritableMessage(SystemReason(), path.string())
                        : "cannot open image file (" + SystemReason() + "): " + path.string());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(error, "image path is not a regular file: " + path.string());
    return false;
  }
  if (!read_only && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    // Root may write any file; a file nobody may write was protected on purpose.
    ::close(fd);
    SetError(error, NotWritableMessage("it has no write permission bit", path.string()));
    return false;
  }
  // Readers share the lock and a writer excludes everyone else. The lock belongs to this open, so
  // a second open of the file conflicts even within one process; OpenImageReplacing depends on
  // knowing that.
  if (::flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    SetError(error, "in use by another process: " + path.string());
    return false;
  }
  // Any other lock failure (a file system without locks) leaves the file usable, unlocked.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  read_only_ = read_only;
  unsynced_ = false;
  identity_ = FileIdentity{st.st_dev, st.st_ino};
  path_ = path.string();
  return true;
}

// Does not sync; a caller that needs its writes on the disk calls Sync first, as
// HardDiskDevice::Eject does.
void ImageFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
  fd_ = -1;
  unsynced_ = false;
  identity_ = FileIdentity{};
}

// Asks the descriptor, so the answer is for the open file even if its path now names another.
bool ImageFile::QuerySize(uint64_t& size) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

FileStamp ImageFile::Stamp() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? StampFromStat(st) : FileStamp{};
}

// On failure `out` may already be partly filled.
bool ImageFile::ReadAt(uint64_t offset, uint8_t* out, uint64_t length) const {
  if (fd_ < 0) return false;
  while (length > 0) {
    const ssize_t n = ::pread(fd_, out, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the end of the file
    out += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool ImageFile::WriteAt(uint64_t offset, const uint8_t* data, uint64_t length) {
  if (fd_ < 0 || read_only_) return false;
  // Set before writing, because even a failed write may have put some bytes into the file.
  unsynced_ = true;
  return PwriteAll(fd_, data, length, offset);
}

bool ImageFile::Sync(std::string* error) {
  if (fd_ < 0 || !unsynced_) return true;
  // fdatasync also stores the metadata needed to read the data back, such as a new size. On
  // failure `unsynced_` stays set, so the next Sync tries again.
  if (::fdatasync(fd_) != 0) {
    SetError(error, "failed to sync image file to the disk (" + SystemReason() + "): " + path_);
    return false;
  }
  unsynced_ = false;
  return true;
}

// An open file wanted in the same mode is handed over with its lock, leaving `current` closed;
// `reused` tells the caller to move it back if it gives up. For a different file `current` stays
// open, so a failure does not disturb it.
bool OpenImageReplacing(ImageFile& current, const fs::path& current_path, const fs::path& path, bool read_only,
                        ImageFile& out, bool& reused, std::string* error) {
  FileIdentity identity;
  const bool same_file = current.is_open() && QueryFileIdentity(path, identity) && identity == current.identity();
  reused = same_file && read_only == current.read_only();
  if (reused) {
    out = std::move(current);
    return true;
  }
  if (!same_file) return out.Open(path, read_only, error);
  const bool old_read_only = current.read_only();
  // The same file in another mode needs a new lock, which the one held here could block, so it is
  // released first. If the new open fails, the old mode is reopened with a null error to keep the
  // first message.
  current.Close();
  if (out.Open(path, read_only, error)) return true;
  current.Open(current_path, old_read_only, nullptr);
  return false;
}

// The path's counterpart of ImageFile::Stamp, used to notice changes made outside.
FileStamp QueryFileStamp(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? StampFromStat(st) : FileStamp{};
}

}  // namespace pellorn::devices::detail

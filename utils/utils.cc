// Environment switches and file helpers of libpellorn_utils.
#include "utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellorn::utils {

namespace {
bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  std::string s(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s = s.substr(2);
    base = 16;
  } else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) {
    s.pop_back();
    base = 16;
  }
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    if (value > max) return false;
  }
  *out = value;
  return true;
}
}  // namespace

bool environment_variable_flag_enabled(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  for (const char* on : {"1", "true", "yes", "on"})
    if (strcasecmp(v, on) == 0) return true;
  return false;
}

const char* nonempty_environment_variable(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool try_get_environment_variable_u8(const char* name, uint8_t* out) {
  uint64_t v;
  if (!ParseNumber(std::getenv(name), 0xFF, &v)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool try_get_environment_variable_u16(const char* name, uint16_t* out) {
  uint64_t v;
  if (!ParseNumber(std::getenv(name), 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool read_text_file(const std::filesystem::path& path, std::string& text, std::string& error,
                    const char* open_message, const char* read_message) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string(open_message) + ": " + path.string();
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = std::string(read_message) + ": " + path.string();
    return false;
  }
  text = buffer.str();
  return true;
}

namespace {

std::string Reason(const std::string& message, const std::string& path, int err) {
  return message + ": " + path + ": " + std::strerror(err);
}

// Writes all bytes to a descriptor, resuming after short writes and signals.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 64 unpredictable bits for a temporary name.
uint64_t RandomTag() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

// A new file beside `target`, created with O_EXCL and O_NOFOLLOW, so that neither an existing
// file nor a planted symbolic link is ever opened. Returns the descriptor (or -1, errno set).
int CreateTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temp) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (int attempt = 0; attempt < 32; ++attempt) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(RandomTag()));
    std::string name(1, '.');
    name.append(target.filename().string()).append(".tmp-").append(tag);
    temp = dir / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(022);  // the library is single-threaded: read and restore
  ::umask(mask);
  return mask;
}

}  // namespace

bool write_binary_file(const std::string& path, std::span<const uint8_t> bytes, std::string& error,
                       const char* open_message, const char* write_message, bool in_place) {
  if (in_place) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = Reason(open_message, path, errno);
      return false;
    }
    const bool written = WriteAll(fd, bytes);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      error = Reason(write_message, path, written ? errno : write_errno);
      return false;
    }
    return true;
  }

  // The file to replace: a symbolic link's target (the link itself stays a link).
  std::error_code ec;
  std::filesystem::path target(path);
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
    // Link by link, so that a dangling link leads to the file it names (which the write then
    // creates) instead of being replaced by a file of its own.
    for (int depth = 0; depth < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec));
         ++depth) {
      const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
      if (ec) {
        error = Reason(open_message, path, ec.value());
        return false;
      }
      target = next.is_absolute() ? next : target.parent_path() / next;
    }
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
    if (ec) {
      error = Reason(open_message, path, ec.value());
      return false;
    }
    target = resolved;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A rename would replace a directory, FIFO or device instead of writing to it.
    error = std::string(open_message) + ": " + path + ": not a regular file";
    return false;
  }
  std::filesystem::path temp;
  const int fd = CreateTemporaryBeside(target, temp);
  if (fd < 0) {
    error = Reason(open_message, path, errno);
    return false;
  }
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  bool ok = ::fchmod(fd, mode) == 0;
  ok = ok && WriteAll(fd, bytes);
  ok = ok && ::fsync(fd) == 0;  // the rename must not reach the disk before the data does
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = Reason(write_message, path, err);
    return false;
  }
  return true;
}

}  // namespace pellorn::utils

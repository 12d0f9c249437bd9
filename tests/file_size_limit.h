// Makes the file system refuse writes in a test: past this process's file-size limit a write
// fails with EFBIG, as it would on a full disk.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace pellorn::testing {

// Lowers the limit to `bytes` for its lifetime (SIGXFSZ ignored, so the write just fails).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace pellorn::testing

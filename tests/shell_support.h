// What the end-to-end tests share for the host's tools (nasm, mtools, dosfstools) and the
// shared FreeDOS boot floppy: a shell command with its output, and a writable copy of the image.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace pellorn::testing {

inline const std::string kSharedFreeDos = std::string(PELLORN_SHARED_DIR) + "/images/freedos-boot-1440k.img";

// Runs `command` through the shell with stderr joined to stdout (appended to `out` if given);
// returns its exit status, -1 when it did not exit. mtools is told not to check geometry.
inline int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
    if (out != nullptr) out->append(buf.data(), n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name + " >/dev/null") == 0; }

// Copies `image` to `copy` with the owner's write bit added: the shared images are read-only,
// and the machine refuses a writable attach of a file that no one may write.
inline void CopyWritable(const std::string& image, const std::string& copy) {
  std::filesystem::copy_file(image, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

}  // namespace pellorn::testing

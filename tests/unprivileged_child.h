// Runs a piece of a test as a user whom file permissions bind. Root ignores permission bits, so
// a test of "this file cannot be written" runs its body in a child process that has dropped to
// the unprivileged user 65534 ("nobody"); as any other user the body runs in a child as it is.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace pellorn::testing {

// The body's result as the child's exit status (0-125), 126 when the privileges could not be
// dropped, 127 when the child died otherwise.
inline int RunAsUnprivilegedChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(126);
    std::_Exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 127;
  return WEXITSTATUS(status);
}

}  // namespace pellorn::testing

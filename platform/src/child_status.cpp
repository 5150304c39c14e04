/*
 * Asks once, without blocking, whether a child has ended, and puts the way it ended into words.
 */
#include "platform/child_status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
ChildStatus PollChild(pid_t pid) {
  ChildStatus result;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  // Still running, or the question itself failed: nothing is claimed. ECHILD goes on, since no
  // such child is left to wait for.
  if (r == 0 || (r < 0 && errno != ECHILD)) return result;
  result.ended = true;
  if (r == pid && WIFEXITED(status))
    result.how = "exit code " + std::to_string(WEXITSTATUS(status));
  else if (r == pid && WIFSIGNALED(status))
    result.how = "signal " + std::to_string(WTERMSIG(status));
  else
    result.how = "reaped elsewhere";
  return result;
}

uid_t CurrentUser() { return geteuid(); }
}  // namespace platform

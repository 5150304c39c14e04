#pragma once
// How a child process we started has ended, looked at without waiting.
#include <sys/types.h>

#include <string>

namespace platform {
struct ChildStatus {
  bool ended = false;
  // "exit code N", "signal N", or "reaped elsewhere" when another waiter collected it.
  std::string how;
};
// Reaps `pid` when it has ended; a child already collected by someone else counts as ended.
ChildStatus PollChild(pid_t pid);
// The user this process runs as (the effective user).
uid_t CurrentUser();
}  // namespace platform

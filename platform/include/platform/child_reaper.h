#pragma once
// Children that their starter no longer watches (it was released while they still run) are
// reaped here as soon as they end, so none stays a zombie for the rest of the process. One
// thread waits for them; it runs only while it has children and ends when the last is reaped.
#include <sys/types.h>

#include <cstddef>

namespace platform {
// Any thread: `pid` (a child of this process) is reaped once it ends.
void ReapWhenEnded(pid_t pid);
// Stops and joins the reaper thread (process exit; exit() runs it too). Children still running
// are left to the system, which reaps them once this process has ended. Later children get a
// new thread.
void StopChildReaper();
// Tests: children handed over and not yet reaped.
size_t ChildrenAwaitingReap();
}  // namespace platform

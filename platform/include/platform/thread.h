#pragma once
// Starting and naming threads, and giving freed heap back to the system.
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
// Names a running thread (cut to the 15 characters the system keeps).
void NameThread(std::thread& thread, const char* name);

// Starts a thread running `body` and names it. A start the system refuses (no threads left for
// this user, no memory) is a result, never a throw: false, `thread` left as it was, and the
// reason (an errno value) in `error` when given.
template <class Body>
bool StartThread(std::thread& thread, const char* name, Body&& body,
                 int* error = nullptr) noexcept {
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    if (error) *error = e.code().value();
    return false;
  } catch (...) {
    if (error) *error = ENOMEM;
    return false;
  }
  NameThread(thread, name);
  return true;
}

// Returns freed heap to the system, so a burst of allocations does not stay in the process.
void ReleaseFreedHeap();
}  // namespace platform

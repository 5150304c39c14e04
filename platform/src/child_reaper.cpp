/*
 * Collects the exit status of child processes handed over to it on one background thread, so ended
 * ones do not linger as zombies. Adding a child starts the thread or wakes it through an eventfd;
 * the thread reaps what has ended, sleeps in poll on the children's pidfds, and returns once no
 * child is left. One mutex guards the list and the flags, and it is free while the thread polls.
 */
#include "platform/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Child {
  pid_t pid;
  int pidfd;  // -1 when the kernel has none: the thread then looks again every 200 ms
};

class Reaper {
 public:
  void Add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    children_.push_back(Child{pid, pidfd});
    if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Run clears this flag under the same mutex as it returns, so while it is true the thread
    // still has to take the lock again and will see the new child.
    if (running_) {
      Wake();
      return;
    }
    // A thread that ended by itself is joined before the next one starts.
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      Wake();
      // Joined outside the lock: Run needs the mutex to see stop_, so joining while holding it
      // would deadlock.
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Children still running are forgotten, neither ended nor waited for.
    for (Child& c : children_)
      if (c.pidfd >= 0) close(c.pidfd);
    children_.clear();
    running_ = false;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
  }

 private:
  void Wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      bool polling = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reap what has ended.
        for (auto it = children_.begin(); it != children_.end();) {
          int status = 0;
          // Asks for this pid alone, leaving the statuses of other children to their owners. 0
          // means still running; ECHILD means it was collected elsewhere, so the entry goes too.
          pid_t r = waitpid(it->pid, &status, WNOHANG);
          if (r == it->pid || (r < 0 && errno == ECHILD)) {
            if (it->pidfd >= 0) close(it->pidfd);
            it = children_.erase(it);
          } else {
            ++it;
          }
        }
        if (stop_ || children_.empty()) {
          running_ = false;
          return;
        }
        // Must stay first: the check after poll reads fds[0] as the wake-up.
        fds.push_back(pollfd{wake_, POLLIN, 0});
        for (const Child& c : children_) {
          if (c.pidfd >= 0)
            fds.push_back(pollfd{c.pidfd, POLLIN, 0});
          else
            polling = true;
        }
      }
      int r = poll(fds.data(), fds.size(), polling ? 200 : -1);
      // Without this read the eventfd stays readable and poll would return at once every time.
      if (r > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof count);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  std::thread thread_;
  int wake_ = -1;
  bool running_ = false;
  bool stop_ = false;
};

// Never destroyed: a child may be handed over while static objects are being destroyed. Its
// thread is joined at exit at the latest.
Reaper& TheReaper() {
  static Reaper* reaper = [] {
    auto* r = new Reaper();
    std::atexit([] { TheReaper().Stop(); });
    return r;
  }();
  return *reaper;
}

}  // namespace

void ReapWhenEnded(pid_t pid) {
  // waitpid takes 0 and negative values as groups of children, so only a real pid may enter the
  // list.
  if (pid > 0) TheReaper().Add(pid);
}

void StopChildReaper() { TheReaper().Stop(); }

size_t ChildrenAwaitingReap() { return TheReaper().Count(); }

}  // namespace platform

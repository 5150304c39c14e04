#pragma once
// Test programs linked with tavrix::thread_refusal: their pthread_create refuses on demand, as
// the system does when the user has no threads left (EAGAIN).
namespace testsupport {

// While one lives, every thread start after the first `allowed` ones is refused.
class ThreadRefusal {
 public:
  explicit ThreadRefusal(int allowed = 0);
  ~ThreadRefusal();
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
  // Starts refused since this one began.
  int Refused() const;
};

}  // namespace testsupport

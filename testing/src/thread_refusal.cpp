#include "testing/thread_refusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> g_refusing{false};
std::atomic<int> g_allowed{0};
std::atomic<int> g_refused{0};
}  // namespace

// Ours in place of the C library's (exported from the test program, so libstdc++'s std::thread
// reaches it); the real one, or a sanitizer's in front of it, is the next definition.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refusing.load() && g_allowed.fetch_sub(1) <= 0) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace testsupport {

ThreadRefusal::ThreadRefusal(int allowed) {
  g_allowed = allowed;
  g_refused = 0;
  g_refusing = true;
}

ThreadRefusal::~ThreadRefusal() { g_refusing = false; }

int ThreadRefusal::Refused() const { return g_refused.load(); }

}  // namespace testsupport

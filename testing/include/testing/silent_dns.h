#pragma once
// Tests run by build/tests/silent_dns (a private mount namespace whose name server never
// answers): the name to look up, whether the namespace is in place, and a bounded run of a
// call that would otherwise hang the test program.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Not in the hosts file: only the silent name server could answer it.
inline constexpr const char kSilentHost[] = "lookup.silent-dns.test";

// Empty under silent_dns; otherwise why the namespace is missing (the reason to skip).
inline std::string SilentDnsMissing() {
  if (getenv("TAVRIX_SILENT_DNS")) return std::string();
  const char* why = getenv("TAVRIX_SILENT_DNS_MISSING");
  return std::string("no silent name server: ") +
         (why ? why : "the program was not started by silent_dns");
}

// Answers every query waiting at the silent server, and those arriving within `window`, with "no
// such name": the look-ups waiting on it end. The number answered.
inline int AnswerWaitingLookUps(std::chrono::milliseconds window) {
  const char* fdText = getenv("TAVRIX_SILENT_DNS_FD");
  if (!fdText) return 0;
  const int fd = atoi(fdText);
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) break;
    unsigned char query[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, query, sizeof query, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    query[2] |= 0x80;  // a response, the question echoed
    query[3] = 0x83;   // recursion available, NXDOMAIN
    if (sendto(fd, query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen) == n)
      ++answered;
  }
  return answered;
}

// Runs `f` on a thread of its own and waits up to `bound`; the time it took. A call still
// running at the bound would hang the program (its thread can be neither ended nor joined), so
// the program ends there with a message naming `what`.
inline std::chrono::milliseconds RunBounded(const char* what, std::chrono::milliseconds bound,
                                            std::function<void()> f) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([shared, f = std::move(f)] {
    f();
    std::lock_guard<std::mutex> g(shared->m);
    shared->done = true;
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->m);
  if (!shared->cv.wait_for(lock, bound, [&] { return shared->done; })) {
    fprintf(stderr, "FAILED: %s still running after %lld ms\n", what,
            static_cast<long long>(bound.count()));
    fflush(stderr);
    _exit(1);
  }
  lock.unlock();
  worker.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace testsupport

// The first line of a test that needs the silent name server.
#define TAVRIX_REQUIRE_SILENT_DNS()                                        \
  do {                                                                     \
    const std::string silentDnsMissing = testsupport::SilentDnsMissing(); \
    if (!silentDnsMissing.empty()) GTEST_SKIP() << silentDnsMissing;       \
  } while (0)

// The delay probe on its own: a name server that does not answer costs no more than the probe's
// limit (or its abort), and the servers whose names came back are measured all the same.
#include "delay_probe.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "testing/link_sockets.h"

namespace {
using namespace std::chrono_literals;
using netperf_impl::MeasureConnectDelays;
using netperf_impl::Resolver;

TEST(DelayProbe, ANameServerThatDoesNotAnswerIsBoundedByTheLimitOrTheAbort) {
  uint16_t port = 0;
  const int listener = linktest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  struct Case {
    const char* name;
    int timeoutMs;
    bool abort;
  } cases[] = {{"limit", 300, false}, {"abort", 60000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool release = false, lookupEnded = false;
    Resolver resolver(
        [&](const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
          if (std::string(host) != "slow.example") return ::getaddrinfo(host, service, hints, out);
          // A name server that does not answer (until the test lets it, or a long time passed).
          std::unique_lock<std::mutex> lock(m);
          cv.wait_for(lock, 20s, [&] { return release; });
          lookupEnded = true;
          return EAI_AGAIN;
        });
    const int abortFd = eventfd(c.abort ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(abortFd, 0);
    const auto delays =
        MeasureConnectDelays({"https://slow.example/app",
                              "http://127.0.0.1:" + std::to_string(port) + "/x", "no scheme"},
                             c.timeoutMs, abortFd, resolver);
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_FALSE(lookupEnded) << "the probe waited for the lookup";
      release = true;
    }
    cv.notify_all();
    ASSERT_EQ(delays.size(), 3u);
    EXPECT_FALSE(delays[0]);
    if (!c.abort) {
      EXPECT_TRUE(delays[1]) << "the server whose name came back is measured";
    }
    EXPECT_FALSE(delays[2]);
    // The lookup's thread is joined once it ends.
    resolver.Stop();
    EXPECT_TRUE(lookupEnded);
    close(abortFd);
  }
  close(listener);
}

}  // namespace

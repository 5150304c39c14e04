/*
 * Checks that a refused thread start comes back as false with an optional error number, and that a
 * started thread runs its body under its name. A ThreadRefusal in scope makes the starts fail.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "testing/thread_refusal.h"

namespace {

TEST(StartThread, ARefusedStartIsAResultAndTheBodyNeverRuns) {
  std::atomic<int> runs{0};
  // The body owns something: a refused start must still free it.
  auto owned = std::make_shared<int>(1);
  std::thread thread;
  int error = 0;
  {
    testsupport::ThreadRefusal refusal;
    // The closure holds a second reference to owned, so the count of 1 checked below proves the
    // closure was destroyed.
    EXPECT_FALSE(platform::StartThread(
        thread, "refused", [&runs, owned] { ++runs; }, &error));
    EXPECT_EQ(refusal.Refused(), 1);
  }
  EXPECT_EQ(error, EAGAIN);
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(owned.use_count(), 1);
  // Without a place for the reason it is the same.
  {
    testsupport::ThreadRefusal refusal;
    EXPECT_FALSE(platform::StartThread(thread, "refused", [&runs] { ++runs; }));
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(StartThread, AStartedThreadRunsItsBodyUnderItsName) {
  std::promise<void> go;
  std::promise<std::string> named;
  std::thread thread;
  // No error number is -1, so any write to it would show.
  int error = -1;
  ASSERT_TRUE(platform::StartThread(
      thread, "qvrtc-kafkapoll-thread",
      [&go, &named, started = go.get_future()]() mutable {
        started.wait();  // named by then
        // Linux keeps 16 bytes with the terminator, so 15 characters of the name remain.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value(name);
      },
      &error));
  // Must precede join, since the body waits for it.
  go.set_value();
  thread.join();
  EXPECT_EQ(error, -1);  // untouched on success
  EXPECT_EQ(named.get_future().get(), "qvrtc-kafkapoll");
}

}  // namespace

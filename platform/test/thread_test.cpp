#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>
#include <thread>

namespace {

// A name longer than the system keeps is cut, not refused (the system refuses it whole).
TEST(Threads, ANameIsCutToWhatTheSystemKeeps) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"qvrtc-reports", "qvrtc-reports"}, {"qvrtc-kafkapoll-thread", "qvrtc-kafkapoll"}};
  for (const auto& c : cases) {
    std::promise<void> done;
    std::thread t([f = done.get_future()]() mutable { f.wait(); });
    platform::NameThread(t, c.given);
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(t.native_handle(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), c.shown);
    done.set_value();
    t.join();
  }
}

}  // namespace

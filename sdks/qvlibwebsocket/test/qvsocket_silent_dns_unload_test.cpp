// The signalling socket library unloaded after its token request gave a name look-up up (run by
// silent_dns): the look-up's thread runs on in libcurl's code, and ends without a fault once the
// name server answers. This program does not link the library (nor libcurl), so dlclose() really
// unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "qvlibwebsocket/qv_socket.h"
#include "testing/ignoring_socket_handler.h"
#include "testing/polling.h"
#include "testing/silent_dns.h"

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
using LeakCheckOff = __lsan::ScopedDisabler;
#else
struct LeakCheckOff {};
#endif

// Counted with "." and "..": only differences are compared.
int ThreadCount() { return testsupport::CountEntries("/proc/self/task"); }

TEST(SocketLibrarySilentDns, ALookUpGivenUpEndsSafelyAfterTheLibraryIsUnloaded) {
  TAVRIX_REQUIRE_SILENT_DNS();
  void* lib = dlopen(QVSOCKET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create =
      reinterpret_cast<CQvSocket* (*)(CQvSocketEventHandler*)>(dlsym(lib, "CreateQvSocket"));
  auto setTokenTimeout = reinterpret_cast<void (*)(int)>(
      dlsym(lib, "_ZN22qvlibwebsocket_testing17SetTokenTimeoutMsEi"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(setTokenTimeout, nullptr);
  // A first thread started and ended: a sanitizer starts a helper thread of its own with it.
  std::thread([] {}).join();
  const int threads = ThreadCount();
  // Kept for the process's life with its socket, as the engine keeps its socket.
  static testsupport::IgnoringSocketHandler handler;
  std::string token = "unset";
  // On a thread that ends before the unloading (see qvsocket_unload_test).
  std::thread([&] {
    [[maybe_unused]] LeakCheckOff off;
    setTokenTimeout(1000);
    CQvSocket* s = create(&handler);
    if (!s) return;
    s->beginJoin();
    token = s->getToken(std::string("https://") + testsupport::kSilentHost, "room", "u", 7,
                        "presenter", "student", 45, "linux", "1", "b", "erizo",
                        "TYPE_ONE2ONE_LESSON", 2);
  }).join();
  EXPECT_EQ(token, "");

  EXPECT_EQ(dlclose(lib), 0) << dlerror();
  EXPECT_EQ(dlopen(QVSOCKET_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded, so this shows nothing";
  ASSERT_GT(ThreadCount(), threads) << "no look-up was left running, so this shows nothing";
  // The look-up's thread returns into libcurl: it must still be there.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        testsupport::AnswerWaitingLookUps(100ms);
        return ThreadCount() <= threads;
      },
      60s))
      << ThreadCount() << " threads, " << threads << " before";
}

}  // namespace

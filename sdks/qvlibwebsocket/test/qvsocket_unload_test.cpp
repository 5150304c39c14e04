// The signalling socket library unloaded while a socket it made is still connected and the
// server keeps sending: the unloading ends the socket's thread before the library's code and
// statics go. This program does not link the library, so dlclose() really unloads it.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <thread>

#include "qvlibwebsocket/qv_socket.h"
#include "testing/devcloud_signalling.h"
#include "testing/event_recorder.h"
#include "testing/ignoring_socket_handler.h"
#include "testing/temp_dir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
using LeakCheckOff = __lsan::ScopedDisabler;
#else
struct LeakCheckOff {};
#endif

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Recorder final : public testsupport::IgnoringSocketHandler {
 public:
  testsupport::EventRecorder events;
  CQvSocket* socket = nullptr;  // never destroyed, as the engine never destroys its socket
  void onConnected(void*) override { events.Add("connected"); }
  void onJoinRoomSuccess(void*, SocketRoomInfo) override { events.Add("joined"); }
  void onStateSendInverval(void*, bool, int) override { events.Add("interval"); }
  void onError(void*, int type, const SocketErrorInfo*) override {
    events.Add("error" + std::to_string(type));
  }
};

TEST(SocketLibrary, UnloadingItEndsTheThreadOfASocketStillConnected) {
  const std::string ca = testsupport::TestCaDir();
  testsupport::DevcloudSignalling server;
  ASSERT_TRUE(server.Start(ca + "/server.pem", ca + "/server-key.pem"));
  testsupport::TempDir dir;
  const std::string settings = dir / "settings.json";
  testsupport::WriteFile(settings, "{\"caBundle\":\"" + ca + "/ca.pem\"}");
  setenv("TAVRIX_SETTINGS", settings.c_str(), 1);

  void* lib = dlopen(QVSOCKET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create =
      reinterpret_cast<CQvSocket* (*)(CQvSocketEventHandler*)>(dlsym(lib, "CreateQvSocket"));
  ASSERT_NE(create, nullptr);
  const int threads = ThreadCount();
  // Kept for the process's life with its socket; the socket is never called after the unload.
  static Recorder handler;
  // The calls run on a thread that ends before the unloading, none on the socket's own
  // thread: a thread that wrote a message keeps the library loaded while it lives (its
  // thread-local writer belongs to the library).
  bool flooded = false;
  std::thread([&] {
    CQvSocket* s;
    {
      // The JSON writer's settings, made with the library's first socket, are kept for the
      // library's life on purpose; unloaded, they can no longer be told from a leak.
      LeakCheckOff off;
      s = handler.socket = create(&handler);
    }
    if (!s) return;
    const std::string token = s->getToken(server.url(), "room", "u", 7, "presenter", "student", 45,
                                          "linux", "1", "b", "erizo", "TYPE_ONE2ONE_LESSON", 2);
    flooded =
        !token.empty() && s->connect(token, {}) && handler.events.WaitForEvent("connected") &&
        s->joinRoom(token, 45) && handler.events.WaitForEvent("joined") &&
        server.Command(
            R"({"cmd":"push","count":3000,"msg":{"type":"stateInterval","start":true,"interval":1}})") &&
        handler.events.WaitForEvent("interval");
  }).join();
  ASSERT_TRUE(flooded) << ::testing::PrintToString(handler.events.Events());

  EXPECT_EQ(dlclose(lib), 0) << dlerror();
  EXPECT_EQ(dlopen(QVSOCKET_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded, so this shows nothing";
  EXPECT_EQ(ThreadCount(), threads) << "the socket's thread outlived its library";
  unsetenv("TAVRIX_SETTINGS");
}

}  // namespace

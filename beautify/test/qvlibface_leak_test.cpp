// Set-up/release cycles on a real X server must leave no X or GL objects behind.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "face_fixture.h"
#include "nama/nama_testing.h"
#include "qvlibface/qvlibface.h"
#include "testing/polling.h"
// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

using namespace facetest;

namespace {

// Every resource the X server holds for all its clients, as seen from our own connection.
long ServerResources(Display* dpy, int* clients) {
  int n = 0;
  XResClient* list = nullptr;
  if (!XResQueryClients(dpy, &n, &list)) return -1;
  long total = 0;
  for (int i = 0; i < n; ++i) {
    int types = 0;
    XResType* counts = nullptr;
    if (XResQueryClientResources(dpy, list[i].resource_base, &types, &counts)) {
      for (int t = 0; t < types; ++t) total += counts[t].count;
      XFree(counts);
    }
  }
  XFree(list);
  *clients = n;
  return total;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Another reference to every library now loaded, so that none is unloaded until the handles are
// closed.
std::vector<void*> KeepLoaded() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  std::vector<void*> handles;
  for (const std::string& name : names)
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) handles.push_back(h);
  return handles;
}

class Leak : public FaceTest {};

// One set-up, a frame made up and a release; `whileSetUp` runs before the release.
void Cycle(const std::function<void()>& whileSetUp = nullptr) {
  std::string error;
  ASSERT_TRUE(face_GlobalInit(true, true, error)) << error;
  ASSERT_TRUE(face_SetBeautifyParam(3, 5.0f));
  auto frame = MakeFrame(32, 32, Noise(150, 8), 110, 150);
  unsigned char* p = frame.data();
  ASSERT_TRUE(face_MakeBeautify(&p, 32, 32));
  ASSERT_GT(nama_testing_gl_objects(), 0);
  if (whileSetUp) whileSetUp();
  ASSERT_TRUE(face_GlobalUnInit());
}

TEST_F(Leak, TenCyclesLeaveNoXOrGlObjects) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  int event = 0, error = 0;
  ASSERT_TRUE(XResQueryExtension(dpy, &event, &error)) << "X-Resource extension missing";

  // One cycle first: libraries may keep a one-time cache of their own. The GL driver it loads
  // stays loaded: loading it again is most of a cycle's time, which a busy machine stretches far.
  int clients0 = 0;
  ASSERT_GT(ServerResources(dpy, &clients0), 0);
  std::vector<void*> kept;
  ASSERT_NO_FATAL_FAILURE(Cycle([&] { kept = KeepLoaded(); }));
  // The server forgets a closed connection a moment after the close.
  int clients = 0;
  long resources0 = 0;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        resources0 = ServerResources(dpy, &clients);
        return clients == clients0;
      },
      std::chrono::seconds(30)))
      << clients << " clients, " << clients0 << " before the set-up";
  const int fds0 = OpenFds();

  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(Cycle()) << "cycle " << i;

  long resources = 0;
  testsupport::Eventually(
      [&] {
        resources = ServerResources(dpy, &clients);
        return resources == resources0 && clients == clients0;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(resources, resources0);
  EXPECT_EQ(clients, clients0);
  EXPECT_EQ(OpenFds(), fds0);
  EXPECT_EQ(nama_testing_gl_objects(), 0);
  EXPECT_EQ(nama_testing_item_count(), 0);
  EXPECT_FALSE(nama_testing_is_setup() && nama_testing_item_count() > 0);
  XCloseDisplay(dpy);
  for (void* h : kept) dlclose(h);
}

}  // namespace

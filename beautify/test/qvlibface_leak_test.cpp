// A hundred set-up/release cycles on a real X server must leave no X or GL objects behind.
#include <dirent.h>

#include <string>

#include "face_fixture.h"
#include "nama/nama_testing.h"
#include "qvlibface/qvlibface.h"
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

class Leak : public FaceTest {};

void Cycle() {
  std::string error;
  ASSERT_TRUE(face_GlobalInit(true, true, error)) << error;
  ASSERT_TRUE(face_SetBeautifyParam(3, 5.0f));
  auto frame = MakeFrame(32, 32, Noise(150, 8), 110, 150);
  unsigned char* p = frame.data();
  ASSERT_TRUE(face_MakeBeautify(&p, 32, 32));
  ASSERT_GT(nama_testing_gl_objects(), 0);
  ASSERT_TRUE(face_GlobalUnInit());
}

TEST_F(Leak, HundredCyclesLeaveNoXOrGlObjects) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  int event = 0, error = 0;
  ASSERT_TRUE(XResQueryExtension(dpy, &event, &error)) << "X-Resource extension missing";

  // One cycle first: libraries may keep a one-time cache of their own.
  ASSERT_NO_FATAL_FAILURE(Cycle());
  int clients0 = 0;
  const long resources0 = ServerResources(dpy, &clients0);
  const int fds0 = OpenFds();
  ASSERT_GT(resources0, 0);

  for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(Cycle()) << "cycle " << i;

  int clients = 0;
  EXPECT_EQ(ServerResources(dpy, &clients), resources0);
  EXPECT_EQ(clients, clients0);
  EXPECT_EQ(OpenFds(), fds0);
  EXPECT_EQ(nama_testing_gl_objects(), 0);
  EXPECT_EQ(nama_testing_item_count(), 0);
  EXPECT_FALSE(nama_testing_is_setup() && nama_testing_item_count() > 0);
  XCloseDisplay(dpy);
}

}  // namespace

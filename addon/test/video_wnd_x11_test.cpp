// Video windows as real X11 windows (run under Xvfb): state, geometry, stacking, owner and
// background read back with Xlib over a connection of the test's own; double clicks sent as
// X events.
#include <chrono>
#include <functional>
#include <thread>

#include "media_fixture.h"
#include "testing/polling.h"
#include "module/service_methods.h"

// After the test framework, whose names X's macros would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None

namespace {

using Calls = std::vector<std::string>;

class VideoWndX11Test : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    const char* name = std::getenv("DISPLAY");
    ASSERT_TRUE(name && *name) << "needs an X display";
    display_ = XOpenDisplay(name);
    ASSERT_TRUE(display_);
    manager.ResetForTesting(name);
    root_ = DefaultRootWindow(display_);
    // The classroom client's window: a plain top-level window.
    classroom_ = XCreateSimpleWindow(display_, root_, 100, 100, 800, 600, 0, 0, 0xFFFFFF);
    XMapWindow(display_, classroom_);
    XSync(display_, False);
    CAVControl::SetClassroomWindow(static_cast<uint32_t>(classroom_));
  }
  void TearDown() override {
    manager.ResetForTesting("");
    if (display_) {
      XDestroyWindow(display_, classroom_);
      XCloseDisplay(display_);
    }
    MediaTest::TearDown();
  }
  // Waits (bounded) until the server shows what `ok` asks; requests of the addon's connection
  // reach the server in their own time.
  bool Eventually(const std::function<bool()>& ok) {
    return testsupport::Eventually([&] {
      XSync(display_, False);
      return ok();
    });
  }
  int MapState(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) ? a.map_state : -1;
  }
  bool Geometry(Window w, int x, int y, int cx, int cy) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return false;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(display_, w, root_, 0, 0, &rx, &ry, &child);
    return rx == x && ry == y && a.width == cx && a.height == cy && a.border_width == 0;
  }
  Window TransientFor(Window w) {
    Window owner = 0;
    return XGetTransientForHint(display_, w, &owner) ? owner : 0;
  }
  std::vector<Window> RootChildren() {
    Window rootOut, parent, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, root_, &rootOut, &parent, &children, &n)) {
      out.assign(children, children + n);  // bottom to top
      XFree(children);
    }
    return out;
  }
  void SendPress(Window w, Time time) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.display = display_;
    e.xbutton.window = w;
    e.xbutton.root = root_;
    e.xbutton.time = time;
    e.xbutton.x_root = 400;
    e.xbutton.y_root = 300;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(display_, w, False, ButtonPressMask, &e);
    XFlush(display_);
  }

  VideoWndManager& manager = VideoWndManager::GetInstance();
  Display* display_ = nullptr;
  Window root_ = 0, classroom_ = 0;
};

TEST_F(VideoWndX11Test, ABorderlessOwnedWindowAtScreenCoordinates) {
  ASSERT_GE(manager.EventFd(), 0);
  methods::showLocalVideo(std::nullopt, 4321, R"({"x":300,"y":200,"w":160,"h":120})");
  auto window = manager.FindVideoWnd(4321);
  ASSERT_TRUE(window);
  Window w = window->Handle();
  ASSERT_TRUE(Eventually([&] { return MapState(w) == IsViewable; }));
  EXPECT_TRUE(Eventually([&] { return Geometry(w, 300, 200, 160, 120); }));
  EXPECT_EQ(TransientFor(w), classroom_);
  // Stacked above the classroom window.
  EXPECT_TRUE(Eventually([&] {
    std::vector<Window> order = RootChildren();
    auto c = std::find(order.begin(), order.end(), classroom_);
    auto v = std::find(order.begin(), order.end(), w);
    return c != order.end() && v != order.end() && v > c;
  }));
  // Its class name, no frame, and the background colour RGB(20, 23, 27).
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display_, w, &hint));
  EXPECT_EQ(std::string(hint.res_class), window->State().className);
  XFree(hint.res_name);
  XFree(hint.res_class);
  Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False), type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, w, motif, 0, 5, False, motif, &type, &format, &items,
                               &after, &data),
            Success);
  ASSERT_EQ(items, 5u);
  EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[2], 0u);  // no decorations
  XFree(data);
  XImage* image = XGetImage(display_, w, 80, 60, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(image);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x14171Bu);
  XDestroyImage(image);

  // Moved; hidden without owner; shown again; destroyed.
  methods::moveVideoWin(40, 50, 320, 240, 4321);
  EXPECT_TRUE(Eventually([&] { return Geometry(w, 40, 50, 320, 240); }));
  methods::ShowVideo(R"({"mute":0,"uid":4321})");
  EXPECT_TRUE(Eventually([&] { return MapState(w) == IsUnmapped; }));
  EXPECT_EQ(TransientFor(w), 0u);
  methods::ShowVideo(R"({"mute":1,"uid":4321})");
  EXPECT_TRUE(Eventually([&] { return MapState(w) == IsViewable; }));
  EXPECT_EQ(TransientFor(w), classroom_);
  manager.DestroyVideoWnd(4321);
  EXPECT_TRUE(Eventually([&] {
    std::vector<Window> order = RootChildren();
    return std::find(order.begin(), order.end(), w) == order.end();
  }));
}

TEST_F(VideoWndX11Test, DoubleClickFromTwoClicksWithinTheInterval) {
  auto slow = manager.AddVideoWnd(1234);
  auto quick = manager.AddVideoWnd(5678);
  manager.MoveVideoWnd(0, 0, 50, 50, 1234);
  manager.MoveVideoWnd(60, 0, 50, 50, 5678);
  SendPress(slow->Handle(), 10000);
  SendPress(slow->Handle(), 11000);  // a second apart: two single clicks
  SendPress(quick->Handle(), 20000);
  SendPress(quick->Handle(), 20150);
  // The events are handled where the addon handles them: on the thread that owns the windows.
  const std::string event = "{\"MsgType\":\"WinDoubleClick\",\"data\":5678}\n";
  bool seen = Eventually([&] {
    manager.ProcessEvents();
    return !Events().empty();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(Events(), Calls{event});
}

TEST_F(VideoWndX11Test, AClassroomWindowIdThatNamesNoWindowIsSurvived) {
  CAVControl::SetClassroomWindow(0x1fffff01);
  methods::showRemoteVideoWin(10, 10, 64, 48, 9);
  auto window = manager.FindVideoWnd(9);
  ASSERT_TRUE(window);
  Window w = window->Handle();
  EXPECT_TRUE(Eventually([&] { return MapState(w) == IsViewable; }));
  EXPECT_TRUE(Eventually([&] { return Geometry(w, 10, 10, 64, 48); }));
}

}  // namespace

// Screenshots, the full-screen lock, the pen's event texts and the system-information worker,
// against a private Xvfb and fixture /proc folders.
#include <gtest/gtest.h>
#include <json/json.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "module/robot_pen.h"
#include "link/local_link_service.h"
#include "module/system_info_worker.h"
#include "platform/crash_handler.h"
#include "platform/folders.h"
#include "platform/registry_store.h"
#include "services/crash_guard.h"
#include "services/full_screen_lock.h"
#include "services/screen_shot.h"
#include "testing/event_recorder.h"
#include "testing/polling.h"
#include "thread_bridge_window.h"
#include "testing/temp_dir.h"

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {
using testsupport::DataFolder;
using testsupport::EventRecorder;

// Checks results from outside the code under test: a screenshot is decoded again from its JPEG
// file and sampled at a few points, a key grab is tried from a second X connection, and the
// worker's JSON answers are parsed. The screenshot and lock tests need a display that
// XOpenDisplay(nullptr) can reach. Tests that use the policy value or the crash guards' file make
// a DataFolder first, so that it is in place before anything is read or written. The lock and the
// bridge window belong to the whole process, so the tests that use them here undo them before they
// end.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool ok = false;
};

// The base must stay the first member: libjpeg hands the error handler only a pointer to it, and
// the cast back to DecodeError works because both start at the same address.
struct DecodeError {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// Decodes a file into packed RGB rows, top row first. When the file cannot be opened or libjpeg
// reports a fatal error, ok stays false, so callers check ok before they read a pixel.
Picture DecodeJpeg(const std::string& path) {
  Picture p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  jpeg_decompress_struct cinfo;
  DecodeError err;
  cinfo.err = jpeg_std_error(&err.base);
  // The default error_exit of libjpeg ends the process. This one jumps back into DecodeJpeg
  // instead, since a handler of this kind must not return to the library.
  err.base.error_exit = [](j_common_ptr c) {
    longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1);
  };
  // The first pass gets 0 and goes on; after a longjmp the same call gives 1 and cleans up. It has
  // to come before jpeg_create_decompress, so that an error there already has a place to land.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return p;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // This belongs between reading the header, which sets a default output format, and starting the
  // decompressor, which fixes it. Three bytes a pixel are what the buffer size below counts on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  p.width = cinfo.output_width;
  p.height = cinfo.output_height;
  // An 80 by 60 picture takes 80 * 60 * 3 = 14400 bytes. The cast makes the product a size_t
  // before it can overflow an int.
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // The row pointer goes straight into the buffer, so nothing is copied afterwards. libjpeg
    // advances output_scanline itself with each row read; with a width of 80, row 1 starts at byte
    // 240.
    JSAMPROW row = &p.rgb[static_cast<size_t>(cinfo.output_scanline) * p.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  p.ok = true;
  return p;
}

// Allows each channel to be off by up to 24, because JPEG is lossy and seldom gives back the exact
// colour. The point must lie inside the picture, as no bounds are checked: (70, 10) at width 80
// reads from byte (10 * 80 + 70) * 3 = 2610.
bool Near(const Picture& p, int x, int y, uint32_t rgb) {
  const uint8_t* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
  // Splits 0xRRGGBB into its channels: 0x00FF00 becomes 0, 255, 0.
  int want[3] = {int(rgb >> 16), int((rgb >> 8) & 255), int(rgb & 255)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(px[i] - want[i]) > 24) return false;
  return true;
}

// A mapped window of four coloured quarters: red, green / blue, white.
struct QuarterWindow {
  // Stays null without a display, in which case no window is made; the tests assert on it before
  // they use w.
  Display* d = XOpenDisplay(nullptr);
  Window w = 0;
  static constexpr int kW = 80, kH = 60;
  QuarterWindow() {
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, kW, kH, 0, 0, 0);
    // Exposure is selected before the window is mapped. The other way round, the first Expose
    // event could be missed and the wait below would not end.
    XSelectInput(d, w, ExposureMask);
    XMapWindow(d, w);
    XEvent e;
    XWindowEvent(d, w, ExposureMask, &e);  // mapped and viewable
    GC gc = XCreateGC(d, w, 0, nullptr);
    // These pixel values are taken as 0xRRGGBB, which holds on a TrueColor screen with that
    // channel layout.
    const unsigned long colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int i = 0; i < 4; ++i) {
      XSetForeground(d, gc, colours[i]);
      // The column is i % 2 and the row i / 2, so i = 3 fills from (40, 30) to the bottom right
      // corner, in white.
      XFillRectangle(d, w, gc, (i % 2) * kW / 2, (i / 2) * kH / 2, kW / 2, kH / 2);
    }
    XFreeGC(d, gc);
    // The capture may come over another connection, so the server has to finish drawing before the
    // constructor returns.
    XSync(d, False);
  }
  // Closing the connection also destroys the window on the server.
  ~QuarterWindow() {
    if (d) XCloseDisplay(d);
  }
};

TEST(ScreenShot, WindowComesOutUprightWithItsColours) {
  DataFolder data;
  QuarterWindow window;
  ASSERT_TRUE(window.d) << "no display";
  const std::string base = data.path() + "/shot";
  ScreenShot(base, static_cast<uint32_t>(window.w));
  Picture p = DecodeJpeg(base + ".jpg");
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(platform::FileExists(base));  // exactly one file, with the extension
  // The size must be the window's own, not the screen's.
  ASSERT_EQ(p.width, QuarterWindow::kW);
  ASSERT_EQ(p.height, QuarterWindow::kH);
  // One point well inside each quarter, away from the edges where JPEG blurs colours. A picture
  // flipped upside down would swap red with blue, and a red and blue channel mix-up would fail the
  // same checks.
  EXPECT_TRUE(Near(p, 10, 10, 0xFF0000));
  EXPECT_TRUE(Near(p, 70, 10, 0x00FF00));
  EXPECT_TRUE(Near(p, 10, 50, 0x0000FF));
  EXPECT_TRUE(Near(p, 70, 50, 0xFFFFFF));
  // The guard marks the screenshot finished.
  EXPECT_EQ(CrashGuards().screenFirst.load(), 1);
  EXPECT_EQ(CrashGuards().screenValue.load(), 1);
}

TEST(ScreenShot, AWindowPartlyOffTheScreenKeepsItsFullSize) {
  DataFolder data;
  QuarterWindow window;
  ASSERT_TRUE(window.d);
  Display* d = window.d;
  const int screenW = DisplayWidth(d, DefaultScreen(d));
  // With the window's left edge 40 pixels from the right border of the screen, columns 0 to 39 are
  // visible and 40 to 79 are not.
  XMoveWindow(d, window.w, screenW - QuarterWindow::kW / 2, 10);  // the right half off screen
  XSync(d, False);
  ASSERT_TRUE(testsupport::Eventually([&] {  // the server has moved it
    Window child;
    int x = 0, y = 0;
    // Translating the window's origin to the root gives its real place on the screen, whatever its
    // parent is.
    XTranslateCoordinates(d, window.w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return x == screenW - QuarterWindow::kW / 2;
  }));
  // Repaint the visible half.
  GC gc = XCreateGC(d, window.w, 0, nullptr);
  XSetForeground(d, gc, 0xFF0000);
  XFillRectangle(d, window.w, gc, 0, 0, QuarterWindow::kW / 2, QuarterWindow::kH / 2);
  XFreeGC(d, gc);
  XSync(d, False);
  // The capture is called directly here, so its own result can be checked as well as the file.
  ASSERT_TRUE(CaptureScreen(data.path() + "/edge", static_cast<uint32_t>(window.w)));
  Picture p = DecodeJpeg(data.path() + "/edge.jpg");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, QuarterWindow::kW);
  EXPECT_EQ(p.height, QuarterWindow::kH);
  EXPECT_TRUE(Near(p, 10, 10, 0xFF0000));
  // Column 70 lies in the hidden half, which must come out black while the width stays 80.
  EXPECT_TRUE(Near(p, 70, 10, 0x000000));  // off the screen
}

TEST(ScreenShot, WholeScreenWithoutAWindowAndSkippedAfterAnUnfinishedOne) {
  DataFolder data;
  // First=1 with value=0 stands for a screenshot that began and did not finish; with value=1,
  // further down, it did finish and capturing is allowed again.
  testsupport::WriteFile(data.Data() + "QvConfig.ini", "[screen]\nFirst=1\nvalue=0\n");
  // The guards are held in memory, so the file just written counts only after this call.
  ReadCrashGuards();
  ScreenShot(data.path() + "/skipped", 0);
  EXPECT_FALSE(platform::FileExists(data.path() + "/skipped.jpg"));

  testsupport::WriteFile(data.Data() + "QvConfig.ini", "[screen]\nFirst=1\nvalue=1\n");
  ReadCrashGuards();
  // Window 0 means the whole screen, which is why the size is compared with the display's below.
  ScreenShot(data.path() + "/screen", 0);
  Picture p = DecodeJpeg(data.path() + "/screen.jpg");
  ASSERT_TRUE(p.ok);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(p.width, DisplayWidth(d, DefaultScreen(d)));
  EXPECT_EQ(p.height, DisplayHeight(d, DefaultScreen(d)));
  XCloseDisplay(d);
}

TEST(WriteJpeg, FailuresAreResultsAndTheProcessGoesOn) {
  testsupport::TempDir dir;
  // One row of 70000 pixels, enough for the widest call below; the 10 by 10 call would need just
  // 300 bytes. libjpeg takes at most 65500 pixels a side.
  std::vector<uint8_t> rgb(70000 * 3, 128);
  // No such folder.
  EXPECT_EQ(WriteJpeg(dir.path() + "/none/x.jpg", rgb.data(), 10, 10), -1);
  // The encoder refuses the size: its error handler must not end the process.
  EXPECT_EQ(WriteJpeg(dir / "wide.jpg", rgb.data(), 70000, 1), -1);
  EXPECT_FALSE(platform::FileExists(dir / "wide.jpg"));
  // A write that fails (file-size limit): reported, and no partial file left behind.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so that the old value can be set again
  // without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<uint8_t> noise(200 * 200 * 3);
  // Values that vary from byte to byte compress badly, so the file runs well past 100 bytes: i = 1
  // gives 138 and i = 2 gives 25.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 % 251);
  int result = WriteJpeg(dir / "full.jpg", noise.data(), 200, 200);
  // The limit covers every file the process writes, so it is lifted before the checks and the good
  // write that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(platform::FileExists(dir / "full.jpg"));
  // And a good one still works.
  EXPECT_EQ(WriteJpeg(dir / "ok.jpg", noise.data(), 200, 200), 0);
}

// The Super keys are blocked with no modifier at all, Escape only together with Control or Alt,
// and Tab only with Alt. Ordinary letters and Alt+F4 pass.
TEST(FullScreenLock, BlockedKeyTable) {
  struct Case {
    unsigned long key;
    bool control, alt, blocked;
  } cases[] = {
      {XK_Super_L, false, false, true}, {XK_Super_R, false, false, true},
      {XK_Escape, true, false, true},   {XK_Escape, false, true, true},
      {XK_Escape, false, false, false}, {XK_Tab, false, true, true},
      {XK_Tab, false, false, false},    {XK_Tab, true, false, false},
      {XK_a, true, true, false},        {XK_F4, false, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(full_screen_lock::IsBlockedKey(c.key, c.control, c.alt), c.blocked)
        << c.key << " ctrl " << c.control << " alt " << c.alt;
}

// Whether another client may grab a key combination on the root window (a grab held by the
// lock makes it fail with BadAccess).
bool OtherClientCanGrab(KeySym sym, unsigned int modifiers) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // An Xlib error handler is a plain function pointer and the lambda can capture nothing, so the
  // result goes through a static. It is reset for each call.
  static std::atomic<bool> denied;
  denied = false;
  // The default handler would end the process on the expected BadAccess.
  auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) denied = true;
    return 0;
  });
  XGrabKey(d, XKeysymToKeycode(d, sym), modifiers, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  // Errors arrive asynchronously; the sync makes the server answer before the old handler is put
  // back and denied is read.
  XSync(d, False);
  XSetErrorHandler(old);
  // A grab that succeeded ends with this connection, so the probe does not block the next one.
  XCloseDisplay(d);
  return !denied;
}

TEST(FullScreenLock, OnAndUndoneWithThePolicyValueAndTheGrabs) {
  DataFolder data;
  platform::RegistryStore store(full_screen_lock::RegistryRoot());
  const char* key = full_screen_lock::kPolicyKey;
  const char* value = full_screen_lock::kPolicyValue;

  full_screen_lock::ToggleScreen("2", 0);  // neither on nor off: nothing
  EXPECT_FALSE(full_screen_lock::IsLocked());
  EXPECT_FALSE(store.GetDword(key, value));

  full_screen_lock::ToggleScreen("1", 0);
  // Locking twice must not need two undos: the single "0" below has to free every combination.
  full_screen_lock::ToggleScreen("1", 0);  // one set of grabs
  EXPECT_EQ(store.GetDword(key, value), 1u);
  EXPECT_FALSE(OtherClientCanGrab(XK_Tab, Mod1Mask));
  EXPECT_FALSE(OtherClientCanGrab(XK_Escape, ControlMask));
  EXPECT_FALSE(OtherClientCanGrab(XK_Super_L, 0));
  EXPECT_TRUE(OtherClientCanGrab(XK_Tab, 0));  // Tab alone still works

  full_screen_lock::ToggleScreen("0", 0);
  EXPECT_FALSE(store.GetDword(key, value));
  EXPECT_TRUE(OtherClientCanGrab(XK_Tab, Mod1Mask));
  EXPECT_TRUE(OtherClientCanGrab(XK_Super_L, 0));
}

// The JavaScript thread toggles while the exit hook (or SendClose) undoes on another thread:
// each call runs whole, so afterwards the lock, the policy value and the grabs agree.
TEST(FullScreenLock, TogglesAndUndoesOnTwoThreadsLeaveOneState) {
  DataFolder data;
  platform::RegistryStore store(full_screen_lock::RegistryRoot());
  auto valueSet = [&] {
    return store.GetDword(full_screen_lock::kPolicyKey, full_screen_lock::kPolicyValue).has_value();
  };
  for (int round = 0; round < 20; ++round) {
    // Each round ends in either state. If the undo runs after the last "1", the lock is off; if it
    // runs earlier, that "1" leaves it on. The checks therefore ask only that the three signs
    // agree.
    std::thread toggles([] {
      for (const char* text : {"1", "0", "1"}) full_screen_lock::ToggleScreen(text, 0);
    });
    std::thread undo([] { full_screen_lock::Undo(); });
    // Both threads are joined first, so the state read below no longer changes.
    toggles.join();
    undo.join();
    const bool locked = full_screen_lock::IsLocked();
    EXPECT_EQ(valueSet(), locked) << "round " << round;
    EXPECT_EQ(OtherClientCanGrab(XK_Tab, Mod1Mask), !locked) << "round " << round;
  }
  // The last round may have left the lock on.
  full_screen_lock::Undo();
  EXPECT_FALSE(full_screen_lock::IsLocked());
  EXPECT_FALSE(valueSet());
  EXPECT_TRUE(OtherClientCanGrab(XK_Tab, Mod1Mask));
}

TEST(FullScreenLock, ACrashRemovesThePolicyValue) {
  DataFolder data;
  platform::RegistryStore store(full_screen_lock::RegistryRoot());
  // The crash happens in a child, so the test process lives on to look at what is left. The data
  // folder was set up before the fork and is the same for both.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallAddonCrashFilter();
    full_screen_lock::Lock(0);
    raise(SIGSEGV);
    // Reached only if the signal did not end the child; exit code 0 then fails the parent's check.
    // _exit skips the exit handlers inherited from the test process.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Ended by the signal (under AddressSanitizer, whose handler runs last, by its exit code).
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
  EXPECT_FALSE(store.GetDword(full_screen_lock::kPolicyKey, full_screen_lock::kPolicyValue));
}

TEST(RobotPen, EventTexts) {
  // Builds a 56-byte event: type in byte 0, status in byte 2, then x, y and pressure as
  // little-endian pairs from byte 3. An x of 21100 is stored as 108, 82, since 82 * 256 + 108 =
  // 21100.
  auto record = [](uint8_t type, uint8_t status, uint16_t x, uint16_t y, uint16_t press) {
    std::vector<uint8_t> r(56, 0);
    r[0] = type;
    r[2] = status;
    r[3] = x & 255, r[4] = x >> 8, r[5] = y & 255, r[6] = y >> 8;
    r[7] = press & 255, r[8] = press >> 8;
    return r;
  };
  // Type 24 is scaled by its own fixed range: the ranges passed are 0, and still 21100 and 13500
  // come out as 1.0000.
  auto pos = record(24, 17, 21100, 13500, 300);
  EXPECT_EQ(RobotPenEventText(pos.data(), 0, 0),
            "{\"MsgType\": \"RobotPen Pos\",\"SendType\":\"ws\",\"nStatus\":17,\"nPress\":300,"
            "\"nX\":1.0000,\"nY\":1.0000}");
  auto wide = record(35, 1, 500, 250, 0);
  float width = 2.5f;
  // In a type 35 event a float width starts at byte 7, over the pressure bytes. That offset is not
  // aligned for a float, hence memcpy.
  std::memcpy(&wide[7], &width, 4);
  EXPECT_EQ(
      RobotPenEventText(wide.data(), 1000, 1000),
      "{\"MsgType\": \"RobotPen Pos\",\"nStatus\":1,\"fWidth\":2.50,\"nX\":0.5000,\"nY\":0.2500}");
  // A range of 0 gives 0, not an infinite value that no JSON reader accepts.
  EXPECT_EQ(
      RobotPenEventText(wide.data(), 0, 0),
      "{\"MsgType\": \"RobotPen Pos\",\"nStatus\":1,\"fWidth\":2.50,\"nX\":0.0000,\"nY\":0.0000}");
  auto mode = record(70, 3, 0, 0, 0);
  EXPECT_EQ(RobotPenEventText(mode.data(), 0, 0),
            "{\"MsgType\": \"RobotPen Mode\",\"SendType\":\"ws\",\"mode_type\":3}");
  // An unknown type gives an empty text.
  EXPECT_EQ(RobotPenEventText(record(1, 4, 0, 0, 0).data(), 0, 0), "");
}

// A /proc and /sys of our own.
struct FakeRoot : testsupport::TempDir {
  // Busy ticks go into the first counter of the line and idle ticks into the fourth; the rest stay
  // 0. The counters are running totals, so a load comes from the difference between two readings.
  void Cpu(uint64_t busy, uint64_t idle) {
    testsupport::WriteFile(*this / "proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " +
                                                    std::to_string(idle) + " 0 0 0 0 0 0\n");
  }
  FakeRoot() {
    platform::MakeDirs(*this / "proc");
    Cpu(100, 900);
    testsupport::WriteFile(*this / "proc/meminfo",
                           "MemTotal:       8388608 kB\nMemAvailable:   2097152 kB\n");
    testsupport::WriteFile(*this / "proc/cpuinfo", "model name\t: Test CPU @ 3.0GHz\n");
  }
};

TEST(SystemInfoWorker, AnswersWithReadingsCbStrAndDisplayCards) {
  FakeRoot root;
  // Declared before the worker, as is the flag, and so destroyed after it: the callbacks hold
  // references to them.
  EventRecorder events, keyPoints;
  SystemInfoWorker::Options options;
  options.root = root.path();
  options.post = [&](const std::string& t) { events.Add(t); };
  std::atomic<bool> flag{true};
  options.keyPoint = [&](const std::string& t) {
    // The exchange gives true once, so later key points are dropped here whatever the worker
    // sends.
    if (flag.exchange(false)) keyPoints.Add(t);
  };
  SystemInfoWorker worker(options);
  worker.PostRequest({1, ""});
  // The first reading must have been taken before the counters change below, or there is no
  // 100/900 baseline to compare with.
  ASSERT_TRUE(events.WaitFor(1));
  Json::Value first;
  ASSERT_TRUE(Json::Reader().parse(events.Events()[0], first));
  EXPECT_EQ(first["MsgType"], "CurrentSystemData");
  EXPECT_EQ(first["cpuName"], "Test CPU @ 3.0GHz");
  // The file gives kB and the answer MB: 8388608 / 1024 = 8192.
  EXPECT_EQ(first["MemoryTotalPhys"], 8192);
  EXPECT_EQ(first["MemoryAvailPhys"], 2048);
  // An empty request text leaves the field out, while the card list is present but null until
  // cards are set.
  EXPECT_FALSE(first.isMember("cbStr"));
  EXPECT_TRUE(first.isMember("DisplayCard"));
  EXPECT_TRUE(first["DisplayCard"].isNull());

  // From 100/900 to 150/950 both counters grow by 50, so 50 of 100 ticks were busy.
  root.Cpu(150, 950);  // 50 of 100 ticks busy
  worker.SetDisplayCards({"Card A", "Card B"});
  worker.PostRequest({1, "abc"});
  // A request of kind 2 gets no answer, so the four requests so far make three events.
  worker.PostRequest({2, "ignored"});
  worker.PostRequest({1, "last"});
  ASSERT_TRUE(events.WaitFor(3));
  Json::Value second;
  ASSERT_TRUE(Json::Reader().parse(events.Events()[1], second));
  EXPECT_EQ(second["cbStr"], "abc");
  EXPECT_EQ(second["cpuUsage"], 50);
  ASSERT_EQ(second["DisplayCard"].size(), 2u);
  EXPECT_EQ(second["DisplayCard"][1], "Card B");
  EXPECT_EQ(keyPoints.Events().size(), 1u);  // only the first answer
  worker.Stop();
  worker.PostRequest({1, "after stop"});
  EXPECT_EQ(events.Events().size(), 3u);
}

// Fractions are cut off, so 42.9 gives 42 and 100.7 still gives 100. From 101 up, and below 0, the
// result is 0, even for a value far outside the int32_t range.
TEST(SystemInfoWorker, LoadPercentTable) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {{0, 0},   {42.9, 42}, {100, 100}, {100.7, 100},
               {101, 0}, {150, 0},   {-3, 0},    {1e12, 0}};
  for (const Case& c : cases) EXPECT_EQ(SystemInfoWorker::LoadPercent(c.in), c.out) << c.in;
}
}  // namespace

namespace {
// The link's dispatch thread hands on display cards while SendClose releases the worker and
// InitModule makes a new one: the update reaches a live worker or none.
TEST(SystemInfoWorker, DisplayCardsRacingTheReleaseOfTheWorker) {
  EventRecorder js;
  platform::MessageWindow* window = MakeThreadBridgeWindow(js);
  ASSERT_NE(window, nullptr);
  std::atomic<bool> stop{false};
  std::thread link([&] {
    while (!stop) link_service::ForwardDisplayCards({"Card"});
  });
  // Each release may come before its worker has answered, so the number of "x" answers is left
  // open and not checked.
  for (int i = 0; i < 50; ++i) {
    system_info::Start();
    system_info::Request("x");
    system_info::Release();
  }
  stop = true;
  link.join();
  system_info::Request("after");  // no worker: nothing happens

  // A worker made afterwards gets the cards sent to it. Its answer is posted after anything the
  // released workers posted, so once it is in, every earlier answer is too.
  system_info::Start();
  link_service::ForwardDisplayCards({"Card A", "Card B"});
  system_info::Request("probe");
  // Looks for an answer by its request text; a text that does not parse is passed over here and
  // caught in the final loop.
  auto answered = [&](const std::string& cbStr) {
    for (const std::string& e : js.Events()) {
      Json::Value v;
      if (Json::Reader().parse(e, v) && v["cbStr"] == cbStr) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return answered("probe"); }));
  system_info::Release();
  // The window's thread is stopped before the window is closed and the sink cleared, because the
  // sink refers to the local recorder.
  if (auto* owner = dynamic_cast<platform::ThreadMessageWindow*>(window)) owner->Stop();
  bridge::CloseMainWindow();
  bridge::SetJsEventSink(nullptr);

  // What the race let out is whole, with the race's cards or none; nothing answers "after".
  const std::vector<std::string> events = js.Events();
  for (size_t i = 0; i < events.size(); ++i) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(events[i], v)) << events[i];
    EXPECT_EQ(v["MsgType"], "CurrentSystemData") << events[i];
    const bool last = i + 1 == events.size();
    EXPECT_EQ(v["cbStr"], last ? "probe" : "x") << events[i];
    Json::Value cards(Json::arrayValue);
    if (last) {
      cards.append("Card A");
      cards.append("Card B");
      // The cards were forwarded before the request, so this answer must have both, in order.
      EXPECT_EQ(v["DisplayCard"], cards) << events[i];
    } else if (!v["DisplayCard"].isNull()) {
      cards.append("Card");
      EXPECT_EQ(v["DisplayCard"], cards) << events[i];
    }
  }
}
}  // namespace

// The window renderer against displays of the test's own: a private Xvfb with shared memory and
// one without it. Frames land in the window, scaled I420 follows the window's size, handing
// frames never waits for the server (even a stopped one) and the newest frame is the one shown,
// and the drawing thread ends however the renderer ends.
#include "platform/window_renderer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window of the test's own, read back pixel by pixel.
class TestWindow {
 public:
  TestWindow(int width, int height) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    uint32_t black = screen->black_pixel;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, &black);
    xcb_map_window(c_, id_);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
  }
  ~TestWindow() {
    Destroy();
    xcb_disconnect(c_);
  }
  void Destroy() {
    if (id_) xcb_destroy_window(c_, id_);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    id_ = 0;
  }
  uint32_t id() const { return id_; }
  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t Pixel(int x, int y) {
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, int16_t(x), int16_t(y), 1, 1, ~0u),
        nullptr);
    if (!r) return 0xDEAD;
    const uint8_t* d = xcb_get_image_data(r);
    const uint32_t p = uint32_t(d[2]) << 16 | uint32_t(d[1]) << 8 | d[0];
    free(r);
    return p & 0xFFFFFF;
  }
  // Polls until the pixel is `want` (drawing is asynchronous); the last value seen otherwise.
  uint32_t AwaitPixel(int x, int y, uint32_t want) {
    const auto deadline = Clock::now() + 30s;
    uint32_t p = Pixel(x, y);
    while (p != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      p = Pixel(x, y);
    }
    return p;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
};

// The renderers' drawing threads alive in this process, by the name they carry.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name == "window-render";
    }
    closedir(d);
  }
  return n;
}

template <class Pred>
bool Await(Pred pred) {
  const auto deadline = Clock::now() + 30s;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A frame of one colour (0xRRGGBB) in BGRx.
std::vector<uint8_t> Solid(int width, int height, uint32_t rgb) {
  std::vector<uint8_t> f(size_t(width) * height * 4);
  for (size_t i = 0; i < f.size(); i += 4) {
    f[i] = uint8_t(rgb), f[i + 1] = uint8_t(rgb >> 8), f[i + 2] = uint8_t(rgb >> 16), f[i + 3] = 0;
  }
  return f;
}
uint32_t Colour(int i) { return uint32_t((i * 37) & 0xFF) << 16 | 0x80u << 8 | uint32_t(i & 0xFF); }

// A private Xvfb, with or without the shared memory extension, made the display of the test.
class RendererOnDisplay : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* old = getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    if (old) oldDisplay_ = old;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) GTEST_SKIP() << "no pipe";
    const std::string fd = std::to_string(p[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24",
                                     "-nolisten", "tcp", "-noreset"};
    if (!GetParam()) args.insert(args.end(), {"-extension", "MIT-SHM"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(p[1], F_SETFD, 0);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(p[1]);
    std::string number;
    const auto deadline = Clock::now() + 30s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
    }
    close(p[0]);
    if (number.find('\n') == std::string::npos) GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (hadDisplay_) setenv("DISPLAY", oldDisplay_.c_str(), 1);
    else unsetenv("DISPLAY");
  }
  void Server(int sig) { kill(pid_, sig); }

  pid_t pid_ = -1;
  bool hadDisplay_ = false;
  std::string oldDisplay_;
};

INSTANTIATE_TEST_SUITE_P(Paths, RendererOnDisplay, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "PutImage"; });

TEST(WindowRenderer, OpensOnlyExistingWindowsOnADisplay) {
  TestWindow window(101, 51);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width(), 100);  // even sizes
  EXPECT_EQ(r->height(), 50);
  EXPECT_EQ(platform::WindowRenderer::Open(0), nullptr);
  EXPECT_EQ(platform::WindowRenderer::Open(0x7FFFFFF0), nullptr);  // no such window
  const std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::WindowRenderer::Open(window.id()), nullptr);
  setenv("DISPLAY", display.c_str(), 1);
}

TEST_P(RendererOnDisplay, DrawsBgrxRowsOfAnyStride) {
  TestWindow window(64, 32);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SharedMemory(), GetParam());
  for (int pad : {0, 16}) {
    SCOPED_TRACE(pad);
    const int stride = 64 * 4 + pad;
    std::vector<uint8_t> frame(size_t(stride) * 32, 0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        uint8_t* p = &frame[size_t(y) * stride + x * 4];
        p[0] = uint8_t(x * 4);      // blue
        p[1] = uint8_t(y * 8);      // green
        p[2] = uint8_t(pad + 100);  // red
      }
    r->Draw(frame.data(), stride);
    frame.assign(frame.size(), 0);  // the renderer keeps a copy of its own
    EXPECT_EQ(window.AwaitPixel(63, 31, uint32_t(pad + 100) << 16 | 248u << 8 | 252u),
              uint32_t(pad + 100) << 16 | 248u << 8 | 252u);
    EXPECT_EQ(window.Pixel(0, 0), uint32_t(pad + 100) << 16);
    EXPECT_EQ(window.Pixel(5, 3), uint32_t(pad + 100) << 16 | 24u << 8 | 20u);
  }
}

TEST_P(RendererOnDisplay, ScalesI420ToTheWindowAndStopsWhenTheWindowGoes) {
  TestWindow window(40, 20);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
  // A 4 x 2 frame: the left half white, the right half black (video levels).
  const uint8_t y[8] = {235, 235, 16, 16, 235, 235, 16, 16};
  const uint8_t u[2] = {128, 128}, v[2] = {128, 128};
  // Black first, so the white must come from the drawing.
  EXPECT_TRUE(r->DrawI420(y, 4, u, 2, v, 2, 4, 2));
  EXPECT_EQ(window.AwaitPixel(0, 0, 0xFFFFFFu), 0xFFFFFFu);
  EXPECT_EQ(window.AwaitPixel(19, 19, 0xFFFFFFu), 0xFFFFFFu);
  EXPECT_EQ(window.Pixel(20, 0), 0x000000u);
  EXPECT_EQ(window.Pixel(39, 19), 0x000000u);
  EXPECT_FALSE(r->Gone());

  window.Destroy();
  // Found on the next drawing: from then on nothing is drawn and the thread has ended.
  EXPECT_TRUE(Await([&] { return !r->DrawI420(y, 4, u, 2, v, 2, 4, 2); }));
  EXPECT_TRUE(r->Gone());
  EXPECT_FALSE(r->DrawI420(y, 4, u, 2, v, 2, 4, 2));
  EXPECT_TRUE(Await([&] { return ThreadCount() == 0; })) << ThreadCount();
}

TEST_P(RendererOnDisplay, HandingNeverWaitsForTheServerAndTheNewestFrameIsShown) {
  TestWindow window(640, 480);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
  r->Draw(Solid(640, 480, Colour(0)).data(), 640 * 4);
  ASSERT_EQ(window.AwaitPixel(639, 479, Colour(0)), Colour(0));

  // A server that draws nothing at all: each frame (1.2 MB) is far more than a socket holds.
  Server(SIGSTOP);
  constexpr int kFrames = 40;
  auto handing = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kFrames; ++i) r->Draw(Solid(640, 480, Colour(i)).data(), 640 * 4);
  });
  const bool handed = handing.wait_for(30s) == std::future_status::ready;
  Server(SIGCONT);
  handing.wait();
  EXPECT_TRUE(handed) << "handing frames waited for a stopped server";

  EXPECT_EQ(window.AwaitPixel(639, 479, Colour(kFrames)), Colour(kFrames));
  EXPECT_EQ(window.AwaitPixel(0, 0, Colour(kFrames)), Colour(kFrames));
  EXPECT_FALSE(r->Gone());
}

TEST_P(RendererOnDisplay, DestroyingWhileFramesFlowEndsTheThreadEvenWithTheServerStopped) {
  TestWindow window(640, 480);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    auto r = platform::WindowRenderer::Open(window.id());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ThreadCount(), 1u);
    auto destroying = std::async(std::launch::async, [&] {
      for (int i = 0; i < 10; ++i) {
        if (stopped && i == 5) Server(SIGSTOP);
        r->Draw(Solid(640, 480, Colour(i)).data(), 640 * 4);
      }
      r.reset();
    });
    const bool destroyed = destroying.wait_for(30s) == std::future_status::ready;
    Server(SIGCONT);
    destroying.wait();
    EXPECT_TRUE(destroyed) << "handing frames or the renderer's end waited for the server";
    EXPECT_EQ(ThreadCount(), 0u);
  }
}

TEST_P(RendererOnDisplay, LosingTheDisplayEndsTheThread) {
  auto window = std::make_unique<TestWindow>(64, 32);
  auto r = platform::WindowRenderer::Open(window->id());
  ASSERT_NE(r, nullptr);
  const auto frame = Solid(64, 32, 0x123456);
  r->Draw(frame.data(), 64 * 4);
  Server(SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(Await([&] {
    r->Draw(frame.data(), 64 * 4);
    return r->Gone();
  }));
  EXPECT_TRUE(Await([&] { return ThreadCount() == 0; }));
  r.reset();
  window.reset();
}

}  // namespace

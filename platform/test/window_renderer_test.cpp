// The window renderer against a display (the wrapper starts Xvfb when none is set): frames land
// in the window, scaled I420 follows the window's size, a window that goes away stops the drawing
// without ending the process.
#include "platform/window_renderer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace {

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
    uint32_t p = 0;
    const uint8_t* d = xcb_get_image_data(r);
    p = uint32_t(d[2]) << 16 | uint32_t(d[1]) << 8 | d[0];
    free(r);
    return p & 0xFFFFFF;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
};

// Round trips until the server has drawn what was sent.
void Settle() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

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

TEST(WindowRenderer, DrawsBgrxRowsOfAnyStride) {
  TestWindow window(64, 32);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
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
    Settle();
    EXPECT_EQ(window.Pixel(0, 0), uint32_t(pad + 100) << 16);
    EXPECT_EQ(window.Pixel(63, 31), uint32_t(pad + 100) << 16 | 248u << 8 | 252u);
  }
}

TEST(WindowRenderer, ScalesI420ToTheWindowAndStopsWhenTheWindowGoes) {
  TestWindow window(40, 20);
  auto r = platform::WindowRenderer::Open(window.id());
  ASSERT_NE(r, nullptr);
  // A 4 x 2 frame: the left half white, the right half black (video levels).
  const uint8_t y[8] = {235, 235, 16, 16, 235, 235, 16, 16};
  const uint8_t u[2] = {128, 128}, v[2] = {128, 128};
  EXPECT_TRUE(r->DrawI420(y, 4, u, 2, v, 2, 4, 2));
  Settle();
  EXPECT_EQ(window.Pixel(0, 0), 0xFFFFFFu);
  EXPECT_EQ(window.Pixel(19, 19), 0xFFFFFFu);
  EXPECT_EQ(window.Pixel(20, 0), 0x000000u);
  EXPECT_EQ(window.Pixel(39, 19), 0x000000u);
  EXPECT_FALSE(r->Gone());

  window.Destroy();
  EXPECT_FALSE(r->DrawI420(y, 4, u, 2, v, 2, 4, 2));
  EXPECT_TRUE(r->Gone());
  EXPECT_FALSE(r->DrawI420(y, 4, u, 2, v, 2, 4, 2));
}

}  // namespace

/*
 * Opens a 320x240 black window on its own connection, whose id can be given to code that draws
 * from another connection, and reads the result back from the server. Without a display the id
 * stays 0.
 */
#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

// An X11 window of the test's own, read back pixel by pixel.
class TestWindow {
 public:
  TestWindow() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    uint32_t black = screen->black_pixel;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, 320, 240, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &black);
    xcb_map_window(c_, id_);
    xcb_flush(c_);
  }
  ~TestWindow() {
    Destroy();
    xcb_disconnect(c_);
  }
  void Destroy() {
    if (id_) xcb_destroy_window(c_, id_);
    xcb_flush(c_);
    // Zeroing the id lets the destructor call this again after a test has already destroyed the
    // window.
    id_ = 0;
  }
  uint32_t id() const { return id_; }
  // Mean of the green channel over the window's centre.
  int Brightness() {
    // The 120x80 area at (100, 80) is centred on (160, 120). A failed read, as after Destroy,
    // gives no reply and so -1.
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, 100, 80, 120, 80, ~0u), nullptr);
    if (!r) return -1;
    const uint8_t* d = xcb_get_image_data(r);
    const int n = xcb_get_image_data_length(r) / 4;
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += d[i * 4 + 1];
    free(r);
    return n ? static_cast<int>(sum / n) : -1;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
};

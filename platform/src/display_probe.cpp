/*
 * Asks the default X server whether it can be reached and how large its default screen is.
 * xcb_connect returns an object even on failure, so it is checked for an error and disconnected
 * either way.
 */
#include "platform/display_probe.h"

#include <xcb/xcb.h>

namespace platform {

bool DisplayOpens() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool opens = !xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  return opens;
}

void PrimaryScreenSize(int& width, int& height) {
  width = height = 0;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  if (!xcb_connection_has_error(connection)) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screen number 1 takes one step; if the screens run out, the size stays 0 by 0.
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    if (it.rem) {
      width = it.data->width_in_pixels;
      height = it.data->height_in_pixels;
    }
  }
  xcb_disconnect(connection);
}

}  // namespace platform

#include "platform/display_probe.h"

#include <xcb/xcb.h>

namespace platform {

bool DisplayOpens() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool opens = !xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  return opens;
}

}  // namespace platform

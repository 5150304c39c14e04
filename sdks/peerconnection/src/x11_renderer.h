#pragma once
// Frames of a peer are drawn into the host's X11 window by the platform's renderer.
#include "platform/window_renderer.h"

namespace peerconnection {
using X11Renderer = platform::WindowRenderer;
}  // namespace peerconnection

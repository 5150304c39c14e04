#pragma once
// The media-server list that Vantor measured ({"MsgType":"GrsServerList","nodePerf":[{"url",
// "delay"}...]}) as the engine's node records.
#include <string>
#include <vector>

#include "qvrtc/IRtcEngine.h"

// False, leaving `nodes` as it was, when the text does not parse or has no array `nodePerf`.
// Otherwise `nodes` becomes one zeroed entry per element, filled from each element's `url` text
// and `delay` number; an element that is not an object or lacks either (or whose url is of
// another type) keeps what it received and makes the result false. A url that does not fit an
// entry (255 bytes) is never cut: its element is left out and the result is false.
bool ParseGrsNodeList(const std::string& text, std::vector<QVRTC::NodePerf>& nodes);

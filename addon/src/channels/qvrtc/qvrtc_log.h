#pragma once
// The channel's log: every line goes to the engine's log (qvrtc.log) and to the addon's
// (Tavrix.log) with the same format and arguments, prefixed "[qvrtcChannel]"; an error line's
// engine-log copy is prefixed "[qvrtcChannel] [ERROR] " instead.
#include "qvrtc/IRtcEngine.h"
#include "services/json_log.h"

#define QVRTC_CHANNEL_LOG(format, ...)                     \
  do {                                                     \
    QvRtcLogWrite("[qvrtcChannel]" format, ##__VA_ARGS__); \
    LogCommon("[qvrtcChannel]" format, ##__VA_ARGS__);     \
  } while (0)

#define QVRTC_CHANNEL_ERROR(format, ...)                            \
  do {                                                              \
    QvRtcLogWrite("[qvrtcChannel] [ERROR] " format, ##__VA_ARGS__); \
    LogCommon("[qvrtcChannel]" format, ##__VA_ARGS__);              \
  } while (0)

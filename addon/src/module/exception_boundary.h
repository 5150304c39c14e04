#pragma once
// The addon's one exception boundary. Whatever is thrown inside a JavaScript method, the bridge
// window's procedure, the pump, the video-events poll, the module's one-time start or a step of
// the shut-down stops here: it is logged "<Name> exception: ..." and the caller goes on with the
// result a bad argument gives. Nothing thrown inside the addon reaches Node-API or libuv, which
// would end the process.
#include <exception>
#include <utility>

#include "services/json_log.h"

namespace boundary {

// Inside a handler only: logs the exception being handled. Never throws.
inline void LogCurrent(const char* name) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      LogCommon("<%s> exception: %s", name, e.what());
    } catch (...) {
      LogCommon("<%s> exception: %s", name, "unknown");
    }
  } catch (...) {
    // The log line itself could not be written (no memory left): nothing more to do.
  }
}

// Runs `work`; a throw is logged under `name` and goes no further.
template <class Work>
void Run(const char* name, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    LogCurrent(name);
  }
}

// Runs `work` for its result; a throw is logged under `name` and gives `failed`.
template <class Result, class Work>
Result Call(const char* name, Result failed, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    LogCurrent(name);
    return failed;
  }
}

}  // namespace boundary

// The library's plain exports and the one engine object, built while the library loads.
#include <cstdarg>
#include <new>

#include "engine_internal.h"
#include "log_mgr.h"
#include "qvrtc/IRtcEngine.h"

namespace {
qvrtc::CQvRtcEngineInternal* NewEngine() {
  try {
    return new qvrtc::CQvRtcEngineInternal();
  } catch (...) {
    QVLOG_ERROR("%s - new CQvRtcEngineInternal catch(...)", "CQvRtcEngineInternal::getInstence");
    return nullptr;
  }
}

// The process-wide engine; never deleted while the process runs.
qvrtc::CQvRtcEngineInternal* g_engine = NewEngine();

// Made after the engine (and the log it uses), so ended before them when the process ends.
struct EngineThreadsEndAtExit {
  ~EngineThreadsEndAtExit() {
    if (g_engine) g_engine->stopThreadsAtExit();
  }
} g_engineThreadsEndAtExit;
}  // namespace

extern "C" {

QVRTC::IRtcEngine* QvRtcCreateEngine() {
  if (!g_engine) g_engine = NewEngine();
  return g_engine;
}

void QvRtcDestroyEngine() { QVLOG_INFO("QvRtcDestroyEngine() called !"); }

const char* QvRtcGetEngineVersion() {
  static const char kVersion[] = "1.0.1.5";
  QVLOG_INFO("version: %s", kVersion);
  return kVersion;
}

bool QvRtcLogWrite(const char* format, ...) {
  if (!format) return false;
  va_list args;
  va_start(args, format);
  std::string text = qvrtc::FormatCut(qvrtc::LogMgr::kHostBuffer, format, args);
  va_end(args);
  return qvrtc::LogMgr::GetInstance()->writeInfo("%s", text.c_str());
}

}  // extern "C"

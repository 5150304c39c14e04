/*
 * Puts a C interface over one recorder shared by every caller. Only a start creates it; stop and
 * the failure query do nothing with an absent one. Exceptions end here, because they must not
 * unwind into C callers.
 */
#include <memory>
#include <mutex>

#include "clipwell/clipwell.h"
#include "interview_record.h"

namespace {

std::mutex g_createLock;
std::unique_ptr<clipwell::CInterviewRecord> g_recorder;  // lives while the library is loaded

// The lock covers creation and lookup only; the recorder does its own locking for the calls that
// follow.
clipwell::CInterviewRecord* Recorder(bool create) {
  std::lock_guard<std::mutex> hold(g_createLock);
  if (!g_recorder && create) g_recorder = std::make_unique<clipwell::CInterviewRecord>();
  return g_recorder.get();
}

}  // namespace

extern "C" int StartMediaRecord(const char* file_path, const char* audio_device) {
  try {
    return Recorder(true)->Start(file_path, audio_device);
  } catch (...) {
    return CLIPWELL_OUTPUT_FAILED;
  }
}

extern "C" void StopMediaRecord(bool /*abort_now*/) {
  try {
    if (clipwell::CInterviewRecord* recorder = Recorder(false)) recorder->Stop();
  } catch (...) {
  }
}

extern "C" int MediaRecordFailed() {
  try {
    clipwell::CInterviewRecord* recorder = Recorder(false);
    return recorder ? recorder->Failure() : 0;
  } catch (...) {
    return 0;
  }
}

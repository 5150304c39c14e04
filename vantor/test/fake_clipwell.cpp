// Stand-in for libClipwell.so in the binding's tests.
#include <string>

#include "clipwell/clipwell.h"

namespace {
// StartMediaRecord keeps returning this value until FakeSetResult replaces it. Nothing here resets
// the counters or the stored arguments, so they add up over all calls in one process.
int g_result = 0;
int g_calls = 0;
int g_stops = 0;
int g_failed = 0;
bool g_lastAbort = false;
std::string g_path, g_device;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int StartMediaRecord(const char* path, const char* device) {
  ++g_calls;
  // Copied, so the caller's buffer may go away after the call. Null is stored as an empty text.
  g_path = path ? path : "";
  g_device = device ? device : "";
  return g_result;
}
__attribute__((visibility("default"))) void StopMediaRecord(bool abort_now) {
  ++g_stops;
  g_lastAbort = abort_now;
}
__attribute__((visibility("default"))) int MediaRecordFailed() { return g_failed; }
__attribute__((visibility("default"))) void FakeSetResult(int code) { g_result = code; }
__attribute__((visibility("default"))) void FakeSetFailed(int code) { g_failed = code; }
__attribute__((visibility("default"))) int FakeCalls() { return g_calls; }
__attribute__((visibility("default"))) int FakeStops() { return g_stops; }
__attribute__((visibility("default"))) bool FakeLastAbort() { return g_lastAbort; }
// Points into g_path: a later StartMediaRecord may change or free the text, so copy it before
// starting again.
__attribute__((visibility("default"))) const char* FakePath() { return g_path.c_str(); }
__attribute__((visibility("default"))) const char* FakeDevice() { return g_device.c_str(); }
}

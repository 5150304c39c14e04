// The writing-pad stand-in: accepts identification texts of GUID form and posts button codes
// through the poster the test build gives it.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "qvtablet/qvtablet.h"
#include "qvtablet/qvtablet_testing.h"

// Open and close requests are judged by the form of the text alone, and no open state is kept, so
// a close needs no earlier open. The test entries store the result, delay and poster in atomics
// that the pad entries read at call time. Calls are counted before the text is checked, so refused
// ones count too.
#define PAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<qvtablet_post_fn> g_post{nullptr};
std::atomic<int32_t> g_openResult{0};
std::atomic<int> g_openDelayMs{0};
std::atomic<int> g_openCalls{0}, g_closeCalls{0};

// 8-4-4-4-12 upper-case hexadecimal digits.
bool GuidForm(const char* id) {
  // Exactly 36 characters here keeps the indexing below inside the text.
  if (!id || std::strlen(id) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen ? c != '-'
               : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}
}  // namespace

PAD_EXPORT int32_t QVOpen(const char* id) {
  ++g_openCalls;
  // The delay comes before the check, so a malformed text waits too.
  if (int ms = g_openDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return GuidForm(id) ? g_openResult.load() : -1;
}

PAD_EXPORT int32_t QVClose(const char* id) {
  ++g_closeCalls;
  return GuidForm(id) ? 0 : -1;
}

PAD_EXPORT void qvtablet_testing_SetPoster(qvtablet_post_fn post) { g_post = post; }
PAD_EXPORT void qvtablet_testing_PressButton(uint32_t code) {
  // One load serves both test and call, so clearing the poster in between cannot cause a call
  // through null.
  if (qvtablet_post_fn post = g_post.load()) post(code);
}
PAD_EXPORT void qvtablet_testing_SetOpenResult(int32_t result, int delayMs) {
  g_openResult = result;
  g_openDelayMs = delayMs;
}
PAD_EXPORT int qvtablet_testing_OpenCalls() { return g_openCalls; }
PAD_EXPORT int qvtablet_testing_CloseCalls() { return g_closeCalls; }
// The poster stays as it was set.
PAD_EXPORT void qvtablet_testing_Reset() {
  g_openResult = 0;
  g_openDelayMs = 0;
  g_openCalls = 0;
  g_closeCalls = 0;
}

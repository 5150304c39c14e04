/*
 * Creates the shared state on first use and looks up injected failures in it under its mutex.
 */
#include "sdk_state.h"

namespace agora_sdk {

SdkState& State() {
  static SdkState* s = new SdkState;
  return *s;
}

int Failure(const char* operation) {
  SdkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.failures.find(operation);
  return it == s.failures.end() ? 0 : it->second;
}

}  // namespace agora_sdk

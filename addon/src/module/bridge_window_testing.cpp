// Test-only: the bridge window back to its state at load. Built into the tests, never into
// tavrix.node.
#include "bridge_window.h"
#include "bridge_window_state.h"

namespace bridge {

void ResetForTesting() {
  BridgeState& state = State();
  CloseMainWindow();
  std::vector<std::unique_ptr<platform::MessageWindow>> windows;
  {
    std::lock_guard<std::mutex> lock(state.slot.mu);
    windows.swap(state.slot.retired);
    if (state.slot.owner) windows.push_back(std::move(state.slot.owner));
    state.slot.factory = nullptr;
  }
  windows.clear();  // a thread window joins its thread here
  state.hooks = WindowThreadHooks{};
  state.dropped.SetHandler(nullptr);
  state.dropped.caching = true;
  state.registry.writingPad = 0;
}

}  // namespace bridge

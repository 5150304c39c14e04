// Test-only controls of the link service. Built into the tests, never into tavrix.node.
#include "link/link_state.h"
#include "link/local_link_messages.h"
#include "link/local_link_service.h"

namespace link_service {

void SetOptionsForTesting(const LocalLinkServer::Options& options) {
  std::lock_guard<std::mutex> lock(State().slot.mu);
  State().slot.options = options;
}

void ResetForTesting() {
  Release();
  std::lock_guard<std::mutex> lock(State().slot.mu);
  State().slot.handler = nullptr;
  State().slot.options.reset();
}

}  // namespace link_service

void ResetServerListForTesting() {
  link_service::ServerList& list = link_service::State().serverList;
  std::lock_guard<std::mutex> lock(list.mu);
  list.text.clear();
}

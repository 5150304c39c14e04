#pragma once
// The state behind link_service and the Vantor messages, each part with the lock that guards it.
// One instance lives for the process (State()).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/local_link_server.h"

namespace link_service {

// The one link server and what servers made later are made with.
struct ServerSlot {
  std::mutex mu;
  std::shared_ptr<LocalLinkServer> server;          // guarded by mu
  LocalLinkServer::Handler handler;                 // guarded by mu
  std::optional<LocalLinkServer::Options> options;  // guarded by mu; tests only
};

// Where "DisplayCard" lists go.
struct DisplayCardRoute {
  std::mutex mu;
  std::function<void(const std::vector<std::string>&)> sink;  // guarded by mu
};

// The last "GrsServerList" text Vantor sent.
struct ServerList {
  std::mutex mu;
  std::string text;  // guarded by mu
};

struct LinkState {
  ServerSlot slot;
  DisplayCardRoute displayCards;
  ServerList serverList;
};
LinkState& State();

}  // namespace link_service

/*
 * Keeps one shared link server in a mutex-guarded slot and passes sends, flushes and the release
 * on to it. Callers hold the slot's mutex only to copy the shared_ptr, or to make and start the
 * server, and then work on their copy unlocked, so a long Flush or Stop holds up no other caller.
 * That copy also keeps the server object alive when Release empties the slot meanwhile.
 */
#include "link/local_link_service.h"

#include <mutex>
#include <optional>

#include "link/link_state.h"

namespace link_service {

namespace {
LinkState linkState;
}  // namespace
LinkState& State() { return linkState; }

namespace {
// Caller holds the slot's mu.
std::shared_ptr<LocalLinkServer> MakeLocked() {
  ServerSlot& slot = State().slot;
  if (!slot.server) {
    slot.server = slot.options ? std::make_shared<LocalLinkServer>(slot.handler, *slot.options)
                               : std::make_shared<LocalLinkServer>(slot.handler);
    // A server that cannot listen stays: its queued texts wait for ever, as the addon runs on
    // without the link.
    slot.server->Start();
  }
  return slot.server;
}
}  // namespace

void Start(LocalLinkServer::Handler handler) {
  std::lock_guard<std::mutex> lock(State().slot.mu);
  State().slot.handler = std::move(handler);
  MakeLocked();
}

void PostText(const std::string& text) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(State().slot.mu);
    server = MakeLocked();
  }
  server->PostText(text);
}

void SendNow(const std::string& text, bool makeServer) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(State().slot.mu);
    server = makeServer ? MakeLocked() : State().slot.server;
  }
  if (server) server->SendMsg(text);
}

bool Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(State().slot.mu);
    server = State().slot.server;
  }
  return server && server->Flush(limit);
}

void Release() {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(State().slot.mu);
    // Emptying the slot before Stop lets a second call find nothing to do; a PostText that arrives
    // during the Stop makes a new server.
    server.swap(State().slot.server);
  }
  if (server) server->Stop();
}

std::shared_ptr<LocalLinkServer> Current() {
  std::lock_guard<std::mutex> lock(State().slot.mu);
  return State().slot.server;
}

void SetDisplayCardSink(std::function<void(const std::vector<std::string>&)> sink) {
  std::lock_guard<std::mutex> lock(State().displayCards.mu);
  State().displayCards.sink = std::move(sink);
}

void ForwardDisplayCards(const std::vector<std::string>& names) {
  std::function<void(const std::vector<std::string>&)> sink;
  {
    std::lock_guard<std::mutex> lock(State().displayCards.mu);
    // The sink runs from a copy, outside the lock, so it may call SetDisplayCardSink itself; a
    // sink replaced meanwhile can still receive this list.
    sink = State().displayCards.sink;
  }
  if (sink) sink(names);
}
}  // namespace link_service

#pragma once
// The addon's one link server, made on first need and shared. InitModule keeps the handler
// (copied into every server made later) and makes the server; methods that send before it make
// one with whatever handler is kept (none before InitModule: received texts are then dropped).
// Every maker starts the server at once, which also starts the watchdog that launches Vantor.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/local_link_server.h"

namespace link_service {
// Keeps the handler for servers made from now on and makes the server when none exists.
void Start(LocalLinkServer::Handler handler);
// Queued sending (made first when none exists).
void PostText(const std::string& text);
// Sent at once to the connected clients; lost when none is connected. `makeServer`: make one
// first when none exists; otherwise nothing is sent without a server.
void SendNow(const std::string& text, bool makeServer = true);
// Waits at most `limit` until what was queued and sent so far is written to the connected
// clients (a last "Close", say); false when none is connected or the time ran out.
bool Flush(std::chrono::milliseconds limit);
// Releases the server: every connection closed, every thread joined. Safe to call twice.
void Release();
// The current server, if any.
std::shared_ptr<LocalLinkServer> Current();
// Tests: the options of servers made from now on (port, watchdog).
void SetOptionsForTesting(const LocalLinkServer::Options& options);
void ResetForTesting();

// Where "DisplayCard" lists go: the system-information worker sets this while it exists.
void SetDisplayCardSink(std::function<void(const std::vector<std::string>&)> sink);
void ForwardDisplayCards(const std::vector<std::string>& names);
}  // namespace link_service

#include "link/local_link_service.h"

#include <mutex>
#include <optional>

namespace link_service {
namespace {
std::mutex g_mutex;
std::shared_ptr<LocalLinkServer> g_server;
LocalLinkServer::Handler g_handler;
std::optional<LocalLinkServer::Options> g_testOptions;

std::mutex g_sinkMutex;
std::function<void(const std::vector<std::string>&)> g_displayCardSink;

// Caller holds g_mutex.
std::shared_ptr<LocalLinkServer> MakeLocked() {
  if (!g_server) {
    g_server = g_testOptions ? std::make_shared<LocalLinkServer>(g_handler, *g_testOptions)
                             : std::make_shared<LocalLinkServer>(g_handler);
    // A server that cannot listen stays: its queued texts wait for ever, as the addon runs on
    // without the link.
    g_server->Start();
  }
  return g_server;
}
}  // namespace

void Start(LocalLinkServer::Handler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = std::move(handler);
  MakeLocked();
}

void PostText(const std::string& text) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    server = MakeLocked();
  }
  server->PostText(text);
}

void SendNow(const std::string& text, bool makeServer) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    server = makeServer ? MakeLocked() : g_server;
  }
  if (server) server->SendMsg(text);
}

bool Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    server = g_server;
  }
  return server && server->Flush(limit);
}

void Release() {
  std::shared_ptr<LocalLinkServer> server;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    server.swap(g_server);
  }
  if (server) server->Stop();
}

std::shared_ptr<LocalLinkServer> Current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_server;
}

void SetOptionsForTesting(const LocalLinkServer::Options& options) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_testOptions = options;
}

void ResetForTesting() {
  Release();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = nullptr;
  g_testOptions.reset();
}

void SetDisplayCardSink(std::function<void(const std::vector<std::string>&)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_displayCardSink = std::move(sink);
}

void ForwardDisplayCards(const std::vector<std::string>& names) {
  std::function<void(const std::vector<std::string>&)> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_displayCardSink;
  }
  if (sink) sink(names);
}
}  // namespace link_service

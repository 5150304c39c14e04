/*
 * Tracks the client process by a handle taken from the link, and falls back to a search by name
 * while none is held. Both the running check and the kill follow that order, and the mutex covers
 * only the swap and copy of the shared handle.
 */
#include "services/served_process.h"

#include "platform/settings.h"

ServedProcess::ServedProcess(std::string name) : name_(std::move(name)) {}

ServedProcess::ServedProcess()
    : ServedProcess(platform::Setting("clientProcessName", "LumoraTutor")) {}

void ServedProcess::OnLinkPeer(int fd) {
  platform::ProcessHandle peer = platform::OpenLoopbackPeerByName(fd, name_, false);
  if (!peer) return;
  auto held = std::make_shared<const platform::ProcessHandle>(std::move(peer));
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = std::move(held);
}

// The returned copy keeps the handle alive for its user even if OnLinkPeer replaces it meanwhile.
std::shared_ptr<const platform::ProcessHandle> ServedProcess::Peer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_;
}

bool ServedProcess::PeerSeen() const { return Peer() != nullptr; }

bool ServedProcess::Running() const {
  if (auto peer = Peer()) return !peer->WaitForExit(0);
  return static_cast<bool>(platform::OpenScopedProcessByName(name_, false));
}

bool ServedProcess::Terminate() const {
  // A process that has ended but is not yet reaped still takes the signal: it is asked first.
  if (auto peer = Peer()) return !peer->WaitForExit(0) && peer->Terminate();
  const platform::ProcessHandle client = platform::OpenScopedProcessByName(name_, false);
  return client && client.Terminate();
}

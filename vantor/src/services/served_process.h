#pragma once
// The classroom client Vantor serves, the one process "Close" and the watchdog look for: the
// process at the other end of the link once one was seen there; before that, the first process
// of the client's name among this user's, login session's and pid namespace's own.
//
// Once a peer was seen the name is never searched again: a later connection replaces the
// remembered client only when its own peer is the client. (A client killed after "Close" can let
// the link reconnect into its dying listener's queue, where no process holds the other end;
// forgetting the peer then would turn the search on a same-named neighbour.)
//
// Thread-safe: link peers are told on the link's receive thread, the look-ups come from the
// window's thread and the check after "Close".
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"

class ServedProcess {
 public:
  // `name`: the client's process name (the setting `clientProcessName`, exact letter case).
  explicit ServedProcess(std::string name);
  // The setting's name.
  ServedProcess();

  // A link connection on `fd` whose peer has spoken: that peer becomes the client when it is one.
  void OnLinkPeer(int fd);
  // True while the client runs.
  bool Running() const;
  // Ends the client at once. True only when the kill reached a client that was running.
  bool Terminate() const;
  // True once a link peer was taken as the client.
  bool PeerSeen() const;

 private:
  std::shared_ptr<const platform::ProcessHandle> Peer() const;

  const std::string name_;
  mutable std::mutex mutex_;
  std::shared_ptr<const platform::ProcessHandle> peer_;  // guarded by mutex_
};

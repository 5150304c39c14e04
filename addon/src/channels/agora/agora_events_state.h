#pragma once
// The state the Agora event dispatcher keeps between events, each part with the lock that
// guards it. One instance lives for the process (State()).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace agora_events {

// A quality watchdog: consecutive bad samples and whether the measure was last reported good.
struct Watchdog {
  int32_t badCount = 0;
  bool normal = true;
};

// The four quality watchdogs and the last own volume. The SDK delivers events on one thread;
// the lock is for tests, which dispatch too.
struct QualityWatch {
  std::mutex mu;
  Watchdog network;            // guarded by mu
  Watchdog cpu;                // guarded by mu
  Watchdog localVideo;         // guarded by mu
  Watchdog remoteVideo;        // guarded by mu
  uint32_t lastOwnVolume = 0;  // guarded by mu
};

// Per remote user: when the user joined and when its first video and audio are due.
struct RemoteWatch {
  int64_t joined = 0;
  int64_t videoDue = 0;  // 0: none pending
  int64_t audioDue = 0;
};
// Read by the dispatcher (SDK thread) and the window's timer expiry.
struct RemoteWatches {
  std::mutex mu;
  std::map<uint32_t, RemoteWatch> users;  // guarded by mu
  int64_t lastJoin = 0;                   // guarded by mu
};

struct EventState {
  QualityWatch quality;
  RemoteWatches remote;
  // Written by the channel on the JavaScript thread, read by the dispatcher.
  std::atomic<bool> localVideoFailed{false};
  std::atomic<bool> ownVideoMuted{false};
};
EventState& State();

}  // namespace agora_events

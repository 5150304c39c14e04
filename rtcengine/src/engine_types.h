#pragma once
// Data holders shared by the engine's flows: stream records, the local room record, the remote
// stream list, auto-reset events and the state names.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

enum engine_state { engine_starting = 0, engine_started, engine_stoping, engine_stoped };
enum module_state {
  module_initializing = 0,
  module_initialized,
  module_uninitializing,
  module_uninitialized
};
enum client_state { client_joining = 0, client_joined, client_leaving, client_leaved };

// Process-wide name functions; any other value prints as "unknown".
extern const std::function<const char*(int)> engineStateName;
extern const std::function<const char*(int)> moduleStateName;
extern const std::function<const char*(int)> clientStateName;

const char* RoleName(int roleType);
const char* RoomTypeName(int roomType);

enum { TYPE_PUBLISH = 1, TYPE_SUBSCRIBE = 2 };

struct RtcStreamInfo {
  uint32_t uid = 0;
  int64_t streamId = -1;
  int32_t peerId = 0;
  QVRTC::HWND renderWindow = nullptr;
  int32_t type = TYPE_PUBLISH;
  QVRTC::RtcVideoAttribute attribute{-1, -1, -1, -1, -1, -1};
  uint8_t flags[4] = {0, 0, 0, 0};
  bool ready = false;
};

// The local client's record; every operation holds the mutex for that one access.
class RoomInfoHolder {
 public:
  RtcStreamInfo Get() const {
    std::lock_guard<std::mutex> g(m_);
    return info_;
  }
  void Set(const RtcStreamInfo& info) {
    std::lock_guard<std::mutex> g(m_);
    info_ = info;
  }
  uint32_t uid() const {
    std::lock_guard<std::mutex> g(m_);
    return info_.uid;
  }
  int64_t streamId() const {
    std::lock_guard<std::mutex> g(m_);
    return info_.streamId;
  }
  void setUid(uint32_t uid) {
    std::lock_guard<std::mutex> g(m_);
    info_.uid = uid;
  }
  void setTypePublish() {
    std::lock_guard<std::mutex> g(m_);
    info_.type = TYPE_PUBLISH;
  }
  // Changes the record in one access (never call out from `change`); returns it as changed.
  RtcStreamInfo Update(const std::function<void(RtcStreamInfo&)>& change) {
    std::lock_guard<std::mutex> g(m_);
    change(info_);
    return info_;
  }
  // Sets the streamId and returns the whole record, in one access.
  RtcStreamInfo setStreamId(int64_t streamId) {
    std::lock_guard<std::mutex> g(m_);
    info_.streamId = streamId;
    return info_;
  }
  // Takes the peerId and marks the stream not ready; returns the old peerId.
  int32_t TakePeerId() {
    std::lock_guard<std::mutex> g(m_);
    int32_t p = info_.peerId;
    info_.peerId = 0;
    info_.ready = false;
    return p;
  }

 private:
  mutable std::mutex m_;
  RtcStreamInfo info_;
};

// Remote streams of the room; the mutex is never held across a manager, socket or host call.
class RemoteStreamList {
 public:
  std::vector<RtcStreamInfo> Copy() const;
  std::vector<RtcStreamInfo> TakeAll();
  void Append(const RtcStreamInfo& s);
  // Appends unless `max` records are held; false then.
  bool AppendBounded(const RtcStreamInfo& s, size_t max);
  bool FindByUid(uint32_t uid, RtcStreamInfo* out) const;
  bool FindByPeerId(int32_t peerId, RtcStreamInfo* out) const;
  bool FindByStreamId(int64_t streamId, RtcStreamInfo* out) const;
  bool RemoveUid(uint32_t uid, RtcStreamInfo* removed);
  std::vector<RtcStreamInfo> ListExpired(uint32_t uid, int64_t streamId) const;
  void RemoveExpired(uint32_t uid, int64_t streamId);
  bool Has(uint32_t uid, int64_t streamId) const;
  bool ReplaceByUid(const RtcStreamInfo& s);
  // Changes the first record of a uid in one access (never call out from `change`); false when
  // there is none. `after` gets the record as changed.
  bool UpdateByUid(uint32_t uid, const std::function<void(RtcStreamInfo&)>& change,
                   RtcStreamInfo* after = nullptr);
  // In one access: the record of that streamId as it was, its peerId then set to 0 and its
  // ready flag cleared.
  bool TakePeerByStreamId(int64_t streamId, RtcStreamInfo* before);
  size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<RtcStreamInfo> list_;
};

// An auto-reset event: Set wakes one Wait, which resets it.
class AutoEvent {
 public:
  static constexpr int WAIT_OBJECT_0 = 0;
  static constexpr int WAIT_TIMEOUT = 258;
  void Set() {
    std::lock_guard<std::mutex> g(m_);
    signalled_ = true;
    cv_.notify_one();
  }
  int Wait(int ms) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return signalled_; }))
      return WAIT_TIMEOUT;
    signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};
using AutoHandle = std::shared_ptr<AutoEvent>;

const char* WaitResultText(int result);

// Waits for an event at most `ms`; the wait result and the time it took. An abandoned or
// failed wait (no event to wait on) pauses 100 ms.
struct WaitOutcome {
  int result;
  unsigned long elapsedMs;
};
WaitOutcome TimedWait(const AutoHandle& ev, int ms);

// Waits of the synchronous peer-connection stop, by peerId.
class StopEventMap {
 public:
  void Insert(int32_t peerId, AutoHandle h) {
    std::lock_guard<std::mutex> g(m_);
    map_[peerId] = std::move(h);
  }
  void Remove(int32_t peerId) {
    std::lock_guard<std::mutex> g(m_);
    map_.erase(peerId);
  }
  bool Has(int32_t peerId) const {
    std::lock_guard<std::mutex> g(m_);
    return map_.count(peerId) != 0;
  }
  AutoHandle Get(int32_t peerId) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = map_.find(peerId);
    return it == map_.end() ? nullptr : it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    map_.clear();
  }

 private:
  mutable std::mutex m_;
  std::map<int32_t, AutoHandle> map_;
};

// A record of the reports an engine built, for tests that follow a report sequence; it keeps
// nothing unless recording was switched on for the process (only test programs do).
class EventReports {
 public:
  static void SetRecording(bool on);
  static bool Recording();
  struct Report {
    std::string eventName;
    std::string lessonID;
    uint32_t uid;
    std::string para;
  };
  void Queue(Report r);
  std::vector<Report> Snapshot() const;
  void Clear();

 private:
  mutable std::mutex m_;
  std::deque<Report> items_;  // the newest 4096; a flood drops from the front in constant time
};

}  // namespace qvrtc

/*
 * Turns state, role, room and wait codes into text, times waits on events, and keeps two
 * mutex-guarded stores: the remote stream list and the report record. Lookups in the stream list
 * hand out copies, so callers work on records without holding the lock. Changes that must not be
 * split, such as reading a peerId and clearing it, happen inside one locked call. The report
 * record stays empty until recording is switched on for the process, and then drops its oldest
 * entries when full.
 */
#include "engine_types.h"

#include <algorithm>
#include <thread>

namespace qvrtc {

namespace {
// The range check keeps a stray value from reading outside the array; -1 and 4 both give
// "unknown".
const char* Pick(int v, const char* const names[4]) {
  return v >= 0 && v < 4 ? names[v] : "unknown";
}
// The position in each array is the enum value in the header, so reordering either side alone
// gives wrong names: engine_stoping is 2 and must stay third.
const char* const kEngine[4] = {"engine_starting", "engine_started", "engine_stoping",
                                "engine_stoped"};
const char* const kModule[4] = {"module_initializing", "module_initialized",
                                "module_uninitializing", "module_uninitialized"};
const char* const kClient[4] = {"client_joining", "client_joined", "client_leaving",
                                "client_leaved"};
}  // namespace

const std::function<const char*(int)> engineStateName = [](int v) { return Pick(v, kEngine); };
const std::function<const char*(int)> moduleStateName = [](int v) { return Pick(v, kModule); };
const std::function<const char*(int)> clientStateName = [](int v) { return Pick(v, kClient); };

const char* RoleName(int roleType) {
  switch (roleType) {
    case 1:
      return "teacher";
    case 2:
      return "student";
    case 3:
      return "watcher";
    default:
      return "unknown";
  }
}

const char* RoomTypeName(int roomType) {
  switch (roomType) {
    case 1:
      return "TYPE_ONE2ONE_LESSON";
    case 2:
      return "TYPE_ONE2EIGHT_LESSON";
    case 3:
      return "TYPE_ONE2ALL_LESSON";
    default:
      return "TYPE_UNKNOWN";
  }
}

const char* WaitResultText(int result) {
  switch (result) {
    case AutoEvent::WAIT_OBJECT_0:
      return "WAIT_OBJECT_0";
    case AutoEvent::WAIT_TIMEOUT:
      return "WAIT_TIMEOUT";
    case 0x80:
      return "WAIT_ABANDONED";
    case -1:
      return "WAIT_FAILED";
    default:
      return "null";
  }
}

// The result is the event's own code, or -1 for a null handle. The pause counts in the elapsed
// time: a null handle returns -1 with about 100 ms, even when ms is 0.
WaitOutcome TimedWait(const AutoHandle& ev, int ms) {
  constexpr int kWaitFailed = -1;  // no event to wait on
  auto t0 = std::chrono::steady_clock::now();
  int w = ev ? ev->Wait(ms) : kWaitFailed;
  // Without the pause, a caller that repeats a failed wait in a loop would spin, as such a wait
  // returns at once.
  if (w != AutoEvent::WAIT_OBJECT_0 && w != AutoEvent::WAIT_TIMEOUT)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // abandoned or failed
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  return {w, static_cast<unsigned long>(elapsed)};
}

std::vector<RtcStreamInfo> RemoteStreamList::Copy() const {
  std::lock_guard<std::mutex> g(m_);
  return list_;
}
// Swapping under the lock empties the list in the same step, so two callers can't both receive the
// same record.
std::vector<RtcStreamInfo> RemoteStreamList::TakeAll() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<RtcStreamInfo> out;
  out.swap(list_);
  return out;
}
void RemoteStreamList::Append(const RtcStreamInfo& s) {
  std::lock_guard<std::mutex> g(m_);
  list_.push_back(s);
}
bool RemoteStreamList::AppendBounded(const RtcStreamInfo& s, size_t max) {
  std::lock_guard<std::mutex> g(m_);
  // The check and the append share one lock, so two threads can't both take the last place. With
  // max 2 and two records held, the third is refused.
  if (list_.size() >= max) return false;
  list_.push_back(s);
  return true;
}
// Callers must hold the list's mutex. The match is copied out because a pointer into the vector
// could dangle after a later append or erase. On a miss `out` is left untouched; it may be null.
template <class Pred>
static bool FindIn(const std::vector<RtcStreamInfo>& l, Pred p, RtcStreamInfo* out) {
  auto it = std::find_if(l.begin(), l.end(), p);
  if (it == l.end()) return false;
  if (out) *out = *it;
  return true;
}
bool RemoteStreamList::FindByUid(uint32_t uid, RtcStreamInfo* out) const {
  std::lock_guard<std::mutex> g(m_);
  return FindIn(
      list_, [&](const RtcStreamInfo& s) { return s.uid == uid; }, out);
}
bool RemoteStreamList::FindByPeerId(int32_t peerId, RtcStreamInfo* out) const {
  std::lock_guard<std::mutex> g(m_);
  return FindIn(
      list_, [&](const RtcStreamInfo& s) { return s.peerId == peerId; }, out);
}
bool RemoteStreamList::FindByStreamId(int64_t streamId, RtcStreamInfo* out) const {
  std::lock_guard<std::mutex> g(m_);
  return FindIn(
      list_, [&](const RtcStreamInfo& s) { return s.streamId == streamId; }, out);
}
// Removes the first record of the uid only; a second one with the same uid stays.
bool RemoteStreamList::RemoveUid(uint32_t uid, RtcStreamInfo* removed) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const RtcStreamInfo& s) { return s.uid == uid; });
  if (it == list_.end()) return false;
  // The copy must come before the erase, which invalidates the iterator.
  if (removed) *removed = *it;
  list_.erase(it);
  return true;
}
// Lists the uid's records left from other streams. With uid 7 on streams 100 and 200, a call with
// (7, 200) returns the record of 100; other uids are not touched.
std::vector<RtcStreamInfo> RemoteStreamList::ListExpired(uint32_t uid, int64_t streamId) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<RtcStreamInfo> out;
  for (const auto& s : list_)
    if (s.uid == uid && s.streamId != streamId) out.push_back(s);
  return out;
}
void RemoteStreamList::RemoveExpired(uint32_t uid, int64_t streamId) {
  std::lock_guard<std::mutex> g(m_);
  list_.erase(std::remove_if(
                  list_.begin(), list_.end(),
                  [&](const RtcStreamInfo& s) { return s.uid == uid && s.streamId != streamId; }),
              list_.end());
}
bool RemoteStreamList::Has(uint32_t uid, int64_t streamId) const {
  std::lock_guard<std::mutex> g(m_);
  return FindIn(
      list_, [&](const RtcStreamInfo& s) { return s.uid == uid && s.streamId == streamId; },
      nullptr);
}
// Overwrites the whole first record of that uid, streamId and peerId included. It never inserts:
// false means the list is unchanged.
bool RemoteStreamList::ReplaceByUid(const RtcStreamInfo& s) {
  std::lock_guard<std::mutex> g(m_);
  for (auto& r : list_)
    if (r.uid == s.uid) {
      r = s;
      return true;
    }
  return false;
}
bool RemoteStreamList::UpdateByUid(uint32_t uid, const std::function<void(RtcStreamInfo&)>& change,
                                   RtcStreamInfo* after) {
  std::lock_guard<std::mutex> g(m_);
  for (auto& r : list_)
    if (r.uid == uid) {
      // Runs with the mutex held, and std::mutex is not recursive, so a `change` that calls back
      // into this list would deadlock.
      change(r);
      if (after) *after = r;
      return true;
    }
  return false;
}
bool RemoteStreamList::TakePeerByStreamId(int64_t streamId, RtcStreamInfo* before) {
  std::lock_guard<std::mutex> g(m_);
  for (auto& r : list_)
    if (r.streamId == streamId) {
      // Saved before the clearing below, so the caller gets the old peerId. A repeated call still
      // finds the record but sees peerId 0, unless it was set again in between.
      if (before) *before = r;
      r.peerId = 0;
      r.ready = false;
      return true;
    }
  return false;
}
size_t RemoteStreamList::size() const {
  std::lock_guard<std::mutex> g(m_);
  return list_.size();
}

namespace {
std::atomic<bool> g_recordReports{false};
}
void EventReports::SetRecording(bool on) { g_recordReports = on; }
// Relaxed order is enough because the flag publishes no other data; the items have their own
// mutex.
bool EventReports::Recording() { return g_recordReports.load(std::memory_order_relaxed); }
void EventReports::Queue(Report r) {
  // Tested before locking, so with recording off a report costs one atomic load.
  if (!Recording()) return;
  std::lock_guard<std::mutex> g(m_);
  // At 4096 items the oldest goes before the new one is added, so the size stays at 4096.
  if (items_.size() >= 4096) items_.pop_front();
  items_.push_back(std::move(r));
}
std::vector<EventReports::Report> EventReports::Snapshot() const {
  std::lock_guard<std::mutex> g(m_);
  return std::vector<Report>(items_.begin(), items_.end());
}
void EventReports::Clear() {
  std::lock_guard<std::mutex> g(m_);
  items_.clear();
}

}  // namespace qvrtc

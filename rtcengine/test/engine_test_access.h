#pragma once
// What the engine's tests look at and adjust inside the engine; the engine names this class
// its friend and nothing else uses it.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "testing/polling.h"

namespace qvrtc {

class EngineTestAccess {
 public:
  explicit EngineTestAccess(CQvRtcEngineInternal& e) : e_(e) {}
  int engineState() const { return e_.links_.m_engine_state.load(); }
  int moduleState() const { return e_.links_.m_module_state.load(); }
  int clientState() const { return e_.links_.m_client_state.load(); }
  CQvSocket* socket() const { return e_.links_.m_pWebSocket.load(); }
  EventReports& reports() { return e_.links_.reports.recorded(); }
  ConnectingRateThread& reportQueue() { return e_.links_.reports.queue(); }
  void reportEvent(uint32_t uid, const std::string& lessonID, const char* eventName,
                   const std::string& para) {
    e_.links_.reports.reportEvent(uid, lessonID, eventName, para);
  }
  template <class... A>
  void reportError(const std::string& lessonID, uint32_t uid, const char* format, A... args) {
    e_.links_.reports.reportError(lessonID, uid, format, args...);
  }
  NetPerfModule& netPerf() { return e_.room_.m_netPerf; }
  std::string roomName() const { return e_.links_.reports.roomName(); }
  uint32_t localUid() const { return e_.media_.RtcRoomInfo.uid(); }
  RtcStreamInfo localStream() const { return e_.media_.RtcRoomInfo.Get(); }
  std::vector<RtcStreamInfo> remoteStreams() const { return e_.media_.m_listRemoteStreams.Copy(); }
  bool stateRequestRunning() const { return e_.statistics_.stateRequest_.Running(); }
  bool timerRunning() const { return e_.statistics_.timer_.Running(); }
  bool hasStatistics() const {
    QVRTC::RtcStats s;
    return e_.statistics_.stats_.Snapshot(&s);
  }
  void setLocalStream(const RtcStreamInfo& s) { e_.media_.RtcRoomInfo.Set(s); }
  void addRemoteStream(const RtcStreamInfo& s) { e_.media_.m_listRemoteStreams.Append(s); }
  std::string sdkInstanceSign() const { return e_.links_.reports.sign(); }
  const std::string& kafkaUrl() const { return e_.kafkaUrl_; }
  const std::string& kafkaTopic() const { return e_.kafkaTopic_; }
  const std::string& grsUrl() const { return e_.room_.m_strGrsUrl; }
  bool reconnecting() const { return e_.room_.reconnecting_.load(); }
  bool grsJoinPending() const { return e_.room_.grsJoinPending_.load(); }
  std::string serverRoomKey() const { return e_.room_.values_.ServerRoomKey(); }
  void setModuleWaitMs(int ms) { e_.moduleWaitMs_ = ms; }
  void setPeerStopWaitMs(int ms) { e_.media_.peerStopWaitMs_ = ms; }
  void failEventCreation(bool fail) { e_.links_.failEventCreation_ = fail; }
  // Runs on the join worker right after a pending join became client_joining (set before the
  // join starts).
  void setJoinClaimedHold(std::function<void()> hold) {
    e_.room_.joinClaimedHold_ = std::move(hold);
  }
  // As if a join were under way, for events fed without a signalling server.
  void forceClientState(int s) { e_.links_.m_client_state = s; }

 private:
  CQvRtcEngineInternal& e_;
};

inline EngineTestAccess Peek(CQvRtcEngineInternal& e) { return EngineTestAccess(e); }

// Test programs keep the record of built reports that reports() reads.
inline const bool kRecordReports = (EventReports::SetRecording(true), true);

// Whether the engine queued a report of that name (whose para contains `para`).
inline bool Reported(CQvRtcEngineInternal& e, const std::string& name,
                     const std::string& para = "") {
  for (const auto& r : Peek(e).reports().Snapshot())
    if (r.eventName == name && (para.empty() || r.para.find(para) != std::string::npos))
      return true;
  return false;
}

// Polls `f` until it holds, at most `ms`.
template <class F>
bool Eventually(F f, int ms = 5000) {
  return testsupport::Eventually(std::move(f), std::chrono::milliseconds(ms));
}

}  // namespace qvrtc

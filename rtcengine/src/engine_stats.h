#pragma once
// The statistics part: the state-request thread, the statistics timer, the per-stream
// statistics and the session state sent to the signalling server.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_links.h"
#include "simple_timer.h"
#include "stream_stats.h"

namespace qvrtc {

class StateRequestThreadEventHandler {
 public:
  virtual void onStateRequest() = 0;

 protected:
  ~StateRequestThreadEventHandler() = default;
};

// Asks the manager for fresh counters every interval while started; ends on Stop.
class StateRequestThread {
 public:
  virtual ~StateRequestThread() { Stop(); }
  virtual void setInterval(int ms) { interval_ = ms; }
  virtual int getInterval() { return interval_; }
  void SetHandler(StateRequestThreadEventHandler* h) { handler_ = h; }
  // Starting over a running thread stops and joins that one first.
  void Start();
  void Stop();
  void SetStarted(bool started);
  bool Running() const { return thread_ != nullptr; }

 private:
  std::shared_ptr<std::thread> thread_;
  bool stop_ = false;
  bool started_ = false;
  std::atomic<int> interval_{500};
  std::condition_variable cv_;
  std::mutex m_;
  std::atomic<StateRequestThreadEventHandler*> handler_{nullptr};
  void Run();
};

// Lock order: the per-stream statistics' locks are held while the owner and uid look-ups of a
// delivery take the media holders' locks and a report's; neither a media lock nor a report's is
// ever held while calling into this part.
class EngineStatistics : public EnginePart,
                         public SimpleTimerHandler,
                         public StateRequestThreadEventHandler {
 public:
  explicit EngineStatistics(EngineLinks& links) : EnginePart(links) {}
  ~EngineStatistics() { StopThreads(); }

  // The host's statistics calls.
  void setTimerInterval(int ms) { timerInterval_ = ms; }
  int getTimerInterval() const { return timerInterval_; }
  bool startStateRequest(bool serverReport);
  bool stopStateRequest();
  bool isStateRequesting() const { return requesting_; }
  bool sendSessionState(const QVRTC::SessionState* state);
  void startTimer();
  void stopTimer();
  // The module started: the state-request thread asks the manager from now on.
  void StartRequests();
  // The timer's thread and the state-request thread end (the module stops, the process ends).
  void StopRequests() { stateRequest_.Stop(); }
  void StopThreads();

  // The signalling server's interval and start or stop of the statistics.
  void onStateSendInverval(bool start, int intervalMs);
  // One delivery of the manager's counters, with the owner and uid of each peer connection.
  bool onState(tFrontState* records, int count, const StreamStatistics::OwnerOf& ownerOf,
               const StreamStatistics::UidOf& uidOf);
  void onTimer() override;
  void onStateRequest() override;

  // Statistics of streams that ended and of a room that was left.
  void deleteFrontState(uint32_t uid, uint32_t localUid) { stats_.DeleteUid(uid, localUid); }
  void dropPeerStatistics(int32_t peerId) { stats_.DropPeer(peerId); }
  void clearStatistics();

 private:
  friend class EngineTestAccess;  // tests only; defined beside them

  // True while joined; false otherwise, with the error report while statistics are requested
  // and the room is not being left.
  bool statisticsWanted(const char* fn);

  StateRequestThread stateRequest_;        // owns its lock
  std::atomic<bool> serverReport_{false};  // atomic
  std::atomic<int> timerInterval_{1000};   // atomic
  std::atomic<bool> requesting_{false};    // atomic
  // Last: the timer's thread uses the members above until it is joined.
  StreamStatistics stats_;  // owns its locks
  SimpleTimer timer_;       // owns its lock
};

}  // namespace qvrtc

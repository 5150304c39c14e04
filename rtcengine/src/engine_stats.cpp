// The statistics part: the state-request thread, the statistics timer, the per-stream
// statistics and the session state.
#include <json/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine_stats.h"
#include "log_mgr.h"
#include "platform/sysinfo.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- StateRequestThread

void StateRequestThread::Start() {
  // Joins an earlier thread before stop_ is cleared; cleared sooner, the old thread could miss its
  // stop and the join would not return.
  Stop();
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
  }
  thread_ = std::make_shared<std::thread>([this] { Run(); });
}

// Returns at once if no thread exists, so repeated calls do nothing. It waits for a request under
// way to finish, and must not be called from onStateRequest, as a thread cannot join itself.
void StateRequestThread::Stop() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    started_ = true;
  }
  cv_.notify_all();
  thread_->join();
  thread_.reset();
  std::lock_guard<std::mutex> g(m_);
  // A thread started later idles until SetStarted(true).
  started_ = false;
}

// Parks or wakes the thread without ending it. A false does not cut short the current interval,
// whose wait looks only at stop_; the thread parks once that interval is over.
void StateRequestThread::SetStarted(bool started) {
  {
    std::lock_guard<std::mutex> g(m_);
    started_ = started;
  }
  cv_.notify_all();
}

// One round is a wait for started_, one request and one interval. The handler and the interval are
// read afresh in each round, so a new interval counts from the next wait on.
void StateRequestThread::Run() {
  QVLOG_INFO("The tFrontState struct request thread has been started");
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [&] { return started_ || stop_; });
    if (stop_) break;
    // The request goes to the manager without this thread's lock held, so starting, stopping
    // and the interval never wait for the manager.
    l.unlock();
    if (auto* h = handler_.load()) h->onStateRequest();
    l.lock();
    // One interval, at least the timer's shortest, ended early by a stop.
    const int ms = std::max(interval_.load(), SimpleTimer::kMinIntervalMs);
    // Gives the predicate's value: true on a stop, false when the interval ran out, which starts
    // the next round.
    if (cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_; })) break;
  }
  l.unlock();
  QVLOG_INFO("The tFrontState struct request thread has been exited");
}

// ---------------------------------------------------------------- statistics (interval and
// requests)

bool EngineStatistics::startStateRequest(bool serverReport) {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startStateRequest");
  serverReport_ = serverReport;
  stateRequest_.SetStarted(true);
  startTimer();
  requesting_ = true;
  return true;
}

// The request thread stays alive and parked, so a later start needs no new thread; StopThreads is
// what ends it.
bool EngineStatistics::stopStateRequest() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopStateRequest");
  stateRequest_.SetStarted(false);
  stopTimer();
  requesting_ = false;
  return true;
}

// Copies the host's structure into the socket's own type. A null head or group keeps that part's
// default values, and null texts become empty strings.
bool EngineStatistics::sendSessionState(const QVRTC::SessionState* state) {
  QVLOG_INFO("## %s  ##", "CQvRtcEngineInternal::sendSessionState");
  CQvSocket* sock = m_pWebSocket;
  if (!sock || !state) return false;
  SocketStateInfo info;
  if (state->head) std::copy(state->head, state->head + 3, info.head);
  // The triples lie flat in one array: a count of 2 reads the indices 0 to 5. A null array or a
  // count of 0 or less gives no triples.
  for (int i = 0; state->triples && i < state->count; ++i)
    info.triples.push_back(
        {state->triples[3 * i], state->triples[3 * i + 1], state->triples[3 * i + 2]});
  for (int g = 0; g < 3; ++g) {
    if (const auto* grp = state->group[g]) {
      info.group[g].text0 = grp->text0 ? grp->text0 : "";
      info.group[g].text1 = grp->text1 ? grp->text1 : "";
      info.group[g].value = grp->value;
    }
  }
  sock->sendSessionState(info);
  return true;
}

// The interval is read here, so a setTimerInterval made while the timer runs takes effect at the
// next start.
void EngineStatistics::startTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startTimer");
  timer_.Enable();
  timer_.SetTimer(this, timerInterval_);
}

void EngineStatistics::stopTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopTimer");
  timer_.KillTimer();
}

bool EngineStatistics::statisticsWanted(const char* fn) {
  // Read once, so that the tests and the error text speak of the same state.
  const int state = m_client_state;
  if (state == client_joined) return true;
  // A room being left stops its statistics: a tick or a delivery that was under way then, or a
  // delivery of a request made just before the stop, is no error.
  if (state == client_leaving || !requesting_) return false;
  errorReport(
      "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s", fn,
      clientStateName(state));
  return false;
}

namespace {
// The statistics as the signalling server gets them.
std::string StatsJson(const QVRTC::RtcStats& s) {
  Json::Value v(Json::objectValue);
  v["localUid"] = s.localUid;
  v["localVideoBitrate"] = s.localVideoBitrate;
  v["localVideoLoss"] = s.localVideoLoss;
  v["localVideoWord176"] = s.localVideoWord176;
  v["localVideoWord180"] = s.localVideoWord180;
  v["sentFrameRate"] = s.sentFrameRate;
  Json::Value words(Json::arrayValue);
  for (int w : s.localVideoWords220to236) words.append(w);
  v["localVideoWords220to236"] = words;
  v["localVideoWord240"] = s.localVideoWord240;
  v["localAudioBitrate"] = s.localAudioBitrate;
  v["localAudioLoss"] = s.localAudioLoss;
  v["localAudioWord192"] = s.localAudioWord192;
  v["localAudioWord196"] = s.localAudioWord196;
  Json::Value remote(Json::arrayValue);
  for (const auto& r : s.remote) {
    Json::Value o(Json::objectValue);
    o["uid"] = r.uid;
    o["videoBitrate"] = r.videoBitrate;
    o["videoLoss"] = r.videoLoss;
    o["recvFrameRate"] = r.recvFrameRate;
    o["videoWord188"] = r.videoWord188;
    o["width"] = r.width;
    o["height"] = r.height;
    o["videoWord300"] = r.videoWord300;
    o["delay"] = r.delay;
    o["audioBitrate"] = r.audioBitrate;
    o["audioLoss"] = r.audioLoss;
    o["audioWord192"] = r.audioWord192;
    o["audioWord188"] = r.audioWord188;
    o["audioWord248"] = r.audioWord248;
    remote.append(o);
  }
  v["remote"] = remote;
  v["cpuLoad"] = s.cpuLoad;
  v["memoryLoad"] = s.memoryLoad;
  v["diskBusy"] = s.diskBusy;
  return CompactJson(v);
}
}  // namespace

// One tick: takes the stream statistics, adds the system load, hands the result to the host and,
// if serverReport_ is set, to the signalling server. It lasts at least 300 ms because of the pause
// between the CPU readings, all on the timer's thread.
void EngineStatistics::onTimer() {
  if (timer_.Stopping() || !statisticsWanted("CQvRtcEngineInternal::onTimer")) return;
  QVRTC::RtcStats snapshot;
  if (!stats_.Snapshot(&snapshot)) return;
  // System load; each sample ends at once when the timer is killed, and the tick is dropped.
  auto pause = [this](int ms) { return timer_.Pause(ms); };
  // This first result is dropped; the one kept is read 300 ms later and capped, so 103.5 becomes
  // 100.
  getCpuUsage();
  if (!pause(300)) return;
  snapshot.cpuLoad = std::min(100.0, getCpuUsage());
  snapshot.diskBusy = getDiskUsage(pause);
  // The disk reading returns a value even when its pause was cut short, so the stop is tested
  // separately before that value is used.
  if (timer_.Stopping()) return;
  const platform::MemoryInfo memory = platform::ReadMemory();
  // A failed memory reading is reported as 0.
  snapshot.memoryLoad = memory.ok ? memory.loadPercent : 0;
  if (auto* h = host()) h->onRtcStats(&snapshot);
  if (!serverReport_) return;
  if (CQvSocket* sock = m_pWebSocket) {
    SocketStateInfo state;
    state.statsJson = StatsJson(snapshot);
    sock->sendState(state, links_.reports.roomName(), links_.reports.localUid());
  }
}

void EngineStatistics::StartRequests() {
  stateRequest_.SetHandler(this);
  stateRequest_.Start();
}

// Also run by the destructor, so both threads are gone before the members they use. It must not be
// called from either of them.
void EngineStatistics::StopThreads() {
  timer_.KillTimer();
  stateRequest_.Stop();
}

// Runs on the request thread. Without a manager the round is skipped and the thread goes on.
void EngineStatistics::onStateRequest() {
  if (CWebrtc_Manager* mgr = m_pManager) mgr->RequestState();
}

// False means that the delivery was dropped and the stored statistics are unchanged.
bool EngineStatistics::onState(tFrontState* records, int count,
                               const StreamStatistics::OwnerOf& ownerOf,
                               const StreamStatistics::UidOf& uidOf) {
  if (!statisticsWanted("CQvRtcEngineInternal::onState")) return false;
  stats_.Apply(records, count, ownerOf, uidOf);
  return true;
}

void EngineStatistics::clearStatistics() {
  stats_.ClearRemoteAux();
  stats_.ResetLocalAux();
  stats_.ClearAll();
}

// A negative interval changes nothing. The intervals are set first because startStateRequest reads
// the timer's at once. The start flag decides only whether the snapshots also go to the server:
// with false, the requests and the host's onRtcStats run all the same.
void EngineStatistics::onStateSendInverval(bool start, int intervalMs) {
  if (intervalMs < 0) {
    errorReport("%s - Time interval should not be less than 0!",
                "CQvRtcEngineInternal::onStateSendInverval");
    return;
  }
  setTimerInterval(intervalMs);
  stateRequest_.setInterval(intervalMs);
  startStateRequest(start);
}

}  // namespace qvrtc

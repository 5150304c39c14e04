// The state-request thread, the statistics interval and the session state.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- StateRequestThread

void StateRequestThread::Start() {
  Stop();
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
  }
  thread_ = std::make_shared<std::thread>([this] { Run(); });
}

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
  started_ = false;
}

void StateRequestThread::SetStarted(bool started) {
  {
    std::lock_guard<std::mutex> g(m_);
    started_ = started;
  }
  cv_.notify_all();
}

void StateRequestThread::Run() {
  QVLOG_INFO("The tFrontState struct request thread has been started");
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [&] { return started_ || stop_; });
    if (stop_) break;
    if (auto* h = handler_.load()) h->onStateRequest();
    // Sleep one interval, but wake at once for a stop.
    cv_.wait_for(l, std::chrono::milliseconds(interval_.load()), [&] { return stop_; });
    if (stop_) break;
  }
  l.unlock();
  QVLOG_INFO("The tFrontState struct request thread has been exited");
}

// ---------------------------------------------------------------- statistics (interval and
// requests)

void CQvRtcEngineInternal::setTimerInterval(int ms) { timerInterval_ = ms; }
int CQvRtcEngineInternal::getTimerInterval() { return timerInterval_; }

bool CQvRtcEngineInternal::startStateRequest(bool serverReport) {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startStateRequest");
  serverReport_ = serverReport;
  stateRequest_.SetStarted(true);
  startTimer();
  requesting_ = true;
  return true;
}

bool CQvRtcEngineInternal::stopStateRequest() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopStateRequest");
  stateRequest_.SetStarted(false);
  stopTimer();
  requesting_ = false;
  return true;
}

bool CQvRtcEngineInternal::isStateRequesting() { return requesting_; }

bool CQvRtcEngineInternal::sendSessionState(const QVRTC::SessionState* state) {
  QVLOG_INFO("## %s  ##", "CQvRtcEngineInternal::sendSessionState");
  CQvSocket* sock = m_pWebSocket;
  if (!sock || !state) return false;
  SocketStateInfo info;
  if (state->head) std::copy(state->head, state->head + 3, info.head);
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

// The statistics timer and the per-stream counters arrive with the statistics work.
void CQvRtcEngineInternal::startTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startTimer");
}
void CQvRtcEngineInternal::stopTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopTimer");
}
void CQvRtcEngineInternal::onTimer() {}

void CQvRtcEngineInternal::onStateRequest() {
  if (CWebrtc_Manager* mgr = m_pManager) mgr->RequestState();
}

bool CQvRtcEngineInternal::onState(tFrontState*, int) {
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        "CQvRtcEngineInternal::onState", clientStateName(m_client_state));
    return false;
  }
  return true;
}

void CQvRtcEngineInternal::onStateSendInverval(void*, bool start, int intervalMs) {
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

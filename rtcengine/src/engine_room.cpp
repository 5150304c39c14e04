// The room and signalling part's host calls: join, leave and the signalling pass-through; the
// room values and the pending join.
#include <cstring>

#include "engine_room.h"
#include "log_mgr.h"
#include "platform/settings.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- room values

void RoomValues::Set(Data d) {
  std::lock_guard<std::mutex> g(m_);
  // The record is replaced as a whole under one lock, so a reader can't see the new room's name
  // beside the previous room's role. The token and the server's room key are not part of it;
  // ClearSession empties those.
  d_ = std::move(d);
}

RoomValues::Data RoomValues::Get() const {
  std::lock_guard<std::mutex> g(m_);
  // The caller gets a copy and may go on using it after the lock is released, even while another
  // thread calls Set.
  return d_;
}

std::string RoomValues::roomName() const {
  std::lock_guard<std::mutex> g(m_);
  return d_.roomName;
}

void RoomValues::ClearRoomName() {
  std::lock_guard<std::mutex> g(m_);
  // The role, duration and other join values stay until the next Set, so roleName still answers
  // with the last join's role after a leave.
  d_.roomName.clear();
}

const char* RoomValues::roleName() const {
  std::lock_guard<std::mutex> g(m_);
  // The pointer is used after the lock is released, so RoleName must return text that outlives
  // this call.
  return RoleName(d_.roleType);
}

void RoomValues::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> g(m_);
  token_ = token;
}

std::string RoomValues::Token(int64_t* duration) const {
  std::lock_guard<std::mutex> g(m_);
  *duration = d_.duration;
  return token_;
}

std::string RoomValues::ServerRoomKey() const {
  std::lock_guard<std::mutex> g(m_);
  return serverRoomKey_;
}

void RoomValues::ClearSession() {
  std::lock_guard<std::mutex> g(m_);
  token_.clear();
  serverRoomKey_.clear();
}

void RoomValues::MarkJoinStart() {
  std::lock_guard<std::mutex> g(m_);
  // The steady clock keeps an elapsed time right even when the system time is changed during the
  // join.
  joinStart_ = std::chrono::steady_clock::now();
}

std::string RoomValues::Joined(const std::string& serverRoomKey,
                               std::chrono::steady_clock::time_point* joinStart) {
  std::lock_guard<std::mutex> g(m_);
  // Storing the key and reading the name and start time happen in one locked step, so a concurrent
  // ClearSession or ClearRoomName falls wholly before or wholly after it.
  serverRoomKey_ = serverRoomKey;
  *joinStart = joinStart_;
  return d_.roomName;
}

// ---------------------------------------------------------------- join and leave

bool EngineRoom::joinRoom(const char* serverUrl, const char* connType, const char* roomName,
                          int roomType, const char* userName, int uid, int roleType,
                          int64_t duration, const char* platform, const char* clientVersion,
                          const char* clientBuildInfo) {
  const char* fn = "CQvRtcEngineInternal::joinRoom";
  QVLOG_INFO("## %s ##", fn);
  // Checked before any value is stored, so a refused call leaves the previous values untouched.
  // The other texts may be null: they become empty strings, except connType, whose null is refused
  // below.
  if (!userName || !roomName || roomType == 0 || roleType == 0) {
    errorReport(
        "%s - error : userName == NULL || roomName == NULL || qvRoomType == TYPE_UNKNOWN || "
        "qvRoleType == ROLE_UNKNOWN",
        fn);
    return false;
  }
  int ct = 0;
  // The comparison is exact and case-sensitive: "https" gives 2, while "HTTPS" or null leaves 0
  // and the join is refused.
  if (connType && std::strcmp(connType, "http") == 0)
    ct = 1;
  else if (connType && std::strcmp(connType, "https") == 0)
    ct = 2;
  if (ct == 0) {
    errorReport("joinRoom failed, connType == enumUnknown");
    return false;
  }
  // A room that is joined or being joined (also while its server is being selected) keeps
  // its own name and uid.
  if (!requireClientState(fn, client_leaved)) return false;
  // A pending join leaves the client state at client_leaved until the worker claims it, so the
  // state check alone would let a second call overwrite the first one's values.
  if (grsJoinPending_) {
    errorReport("%s - error : a join is waiting for server selection", fn);
    return false;
  }
  auto s = [](const char* p) { return p ? std::string(p) : std::string(); };
  QVLOG_INFO("%s - Initialize room, user and connection information.", fn);
  {
    RoomValues::Data d;
    d.serverUrl = s(serverUrl);
    d.roomName = roomName;
    d.userName = userName;
    d.platform = s(platform);
    d.clientVersion = s(clientVersion);
    d.clientBuildInfo = s(clientBuildInfo);
    d.roleType = roleType;
    d.duration = duration;
    d.roomType = roomType;
    d.connType = ct;
    // Stored before the reports further down, which take their room name and role from these
    // values.
    values_.Set(std::move(d));
  }
  // The cast wraps a negative uid: -1 becomes 4294967295.
  media_.BeginRoom(static_cast<uint32_t>(uid));
  // The process's executable carries no version of the classroom client; the host names its
  // version here, and the reports carry it from now on.
  if (const std::string v = HostVersionText(s(clientVersion)); !v.empty()) {
    // This must come before versionReport, so that the report already carries the host's version.
    if (links_.reports.SetHostVersion(v)) QVLOG_INFO("%s - AppVer:%s", fn, v.c_str());
  }

  links_.reports.versionReport(media_.localUid(), roomName);
  links_.reports.deviceReport(media_.localUid(), roomName);

  // The room connection (token request, connect) runs on the join worker: its outcome reaches
  // the host as onJoinRoom or onError, as after a server selection.
  auto bypass = [&](const std::string& url) {
    // The join gets its number before the task is queued, so the worker can't look for a number
    // that isn't set yet. The result true means that the join was accepted, not that the room is
    // joined.
    postJoin(armPendingJoin(), url);
    return true;
  };
  // A selection that isn't idle is not opened again: its decided address is used when there is
  // one, otherwise the host's own serverUrl.
  if (!m_netPerf.IsIdle()) {
    std::string cached = m_netPerf.DecisionUrl();
    if (cached.empty()) {
      errorReport("%s - Local cache url is EMPTY, Attempting to rejoin the room bypass GRS......",
                  fn);
      return bypass(s(serverUrl));
    }
    report("useCacheUrl");
    QVLOG_INFO("%s - useCacheUrl, url = %s", fn, cached.c_str());
    return bypass(cached);
  }
  if (m_netPerf.NodeListEmpty()) {
    errorReport(
        "%s - The Server node list is Empty, Attempting to rejoin the room bypass GRS......", fn);
    return bypass(s(serverUrl));
  }
  QVLOG_INFO("%s - Connecting to the GRS", fn);
  GrsAuthInfo auth;
  auth.lessonId = roomName;
  auth.uid = media_.localUid();
  auth.role = RoleName(roleType);
  auth.duration = duration;
  auth.clientVersion = s(clientVersion);
  auth.key = platform::Setting("grsKey");
  m_netPerf.SetAuthInfo(auth);
  GrsSettings grs;
  grs.caFile = platform::Setting("caBundle");
  grs.decisionTimeoutMs = platform::SettingInt("grsDecisionTimeoutMs", grs.decisionTimeoutMs);
  m_netPerf.SetSettings(grs);
  QVLOG_INFO("%s", "NetPerfModule::SetAuthInfo");
  report("beginOpenConnectionToGrs");
  bool failed = false;
  if (m_strGrsUrl.empty()) {
    errorReport("%s - m_strGrsUrl == nullptr, Attempting to rejoin the room bypass GRS......", fn);
    failed = true;
  } else {
    const uint64_t gen = armPendingJoin();  // before the session can answer
    grsJoin_ = gen;
    if (!m_netPerf.OpenConnection(m_strGrsUrl)) {
      // Retires the number armed above before the bypass arms a new one. If this attempt was 5,
      // the bypass runs as 6, and a late answer for 5 no longer finds its join pending.
      cancelPendingJoin();
      errorReport(
          "%s - m_netPerf.OpenConnection failed, Attempting to rejoin the room bypass GRS......",
          fn);
      failed = true;
    }
  }
  report("endOpenConnectionToGrs");
  if (failed) return bypass(s(serverUrl));
  return true;
}

bool EngineRoom::leaveRoomImpl(const char* fn, bool sync) {
  QVLOG_INFO("## %s ##", fn);
  // A join still waiting (for server selection or for the join worker) is called off: no
  // decision joins it later. Decided with the join lock held, so a pending join is either
  // cancelled here or already client_joining and left below.
  std::unique_lock<std::mutex> joinLock(joinMutex_);
  // A pending join hasn't moved the client state yet, so this branch neither changes that state
  // nor disconnects the socket.
  if (pendingJoin_ != 0) {
    pendingJoin_ = 0;
    grsJoinPending_ = false;
    // Must be released here: clearRoomLeftovers locks joinMutex_ again through cancelPendingJoin,
    // and a std::mutex can't be locked twice by one thread.
    joinLock.unlock();
    QVLOG_INFO("%s - the join waiting for server selection is cancelled", fn);
    report("leaveRoom");
    closeGrs();
    clearRoomLeftovers();
    values_.ClearRoomName();
    media_.EndRoom();
    report("leaveRoomSuccess");
    return true;
  }
  // A join in progress is left like a joined room, so a join that never completes can always
  // be ended.
  int expected = client_joined;
  // A failed exchange writes the actual state into expected. With client_joining, the first
  // exchange fails, expected becomes client_joining and the second one retries from there.
  // Afterwards expected holds the state that was left, or the one that caused the refusal, for the
  // log text.
  if (!m_client_state.compare_exchange_strong(expected, client_leaving)) {
    if (expected != client_joining ||
        !m_client_state.compare_exchange_strong(expected, client_leaving)) {
      joinLock.unlock();
      errorReport(
          "%s - error : m_client_state != client_state::client_joined, current m_client_state = "
          "%s",
          fn, clientStateName(expected));
      return false;
    }
  }
  joinLock.unlock();
  QVLOG_INFO("%s - state changed : %s --> client_leaving", fn, clientStateName(expected));
  report("leaveRoom");
  CQvSocket* sock = m_pWebSocket;
  closeGrs();
  packetObserver_ = nullptr;
  statistics_.stopStateRequest();
  if (!sock) {
    errorReport("leaveRoom failed, m_pWebSocket == NULL");
    report("leaveRoomSuccess");
    return true;
  }
  QVLOG_INFO("m_pWebSocket->disConnect() (1)");
  if (sync)
    sock->disConnectSync();
  else
    sock->disConnect();
  QVLOG_INFO("m_pWebSocket->disConnect() (2)");
  QVLOG_INFO("&& %s - LeaveRoomSuccess &&", fn);
  clearRoomLeftovers();
  setClientState(client_leaved);
  QVLOG_INFO("%s", "CQvRtcEngineInternal::clearInfoRelatedToCurrentClientSync");
  // Both results are taken before they are combined, so a failure with the local stream doesn't
  // skip clearing the remote ones.
  bool local = media_.clearLocalStreamSync();
  bool remote = media_.clearRemoteStreamSync();
  values_.ClearRoomName();
  media_.EndRoom();
  statistics_.clearStatistics();
  media_.ClearStopWaits();
  report("leaveRoomSuccess");
  return local && remote;
}

bool EngineRoom::signalPassThrough(const char* text) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::signalPassThrough");
  // The shared pointer is loaded once, so the null test and the call use the same socket. Before
  // initModule has created one, the result is false.
  CQvSocket* sock = m_pWebSocket;
  return sock ? sock->signalPassThrough(text) : false;
}

bool EngineRoom::leaveRoom() { return leaveRoomImpl("CQvRtcEngineInternal::leaveRoom", false); }

void EngineRoom::ListenToServerSelection() {
  QVLOG_INFO("%s", "NetPerfModule::SetEventHandler");
  m_netPerf.SetEventHandler(this);
}

void EngineRoom::setGrsUrl(const char* url) {
  if (!url) {
    // A null url keeps the address set earlier.
    QVLOG_ERROR("%s - url == nullptr", "CQvRtcEngineInternal::setGrsUrl");
    return;
  }
  m_strGrsUrl = url;
}

void EngineRoom::closeGrs() {
  report("disConnectToGrs");
  m_netPerf.CloseConnection();
}

void EngineRoom::clearRoomLeftovers() {
  // Takes joinMutex_, so a caller must not hold it.
  cancelPendingJoin();
  reconnecting_ = false;
  media_.ResetRemoteCap();
  values_.ClearSession();
}

// ---------------------------------------------------------------- the pending join

void JoinWorker::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> g(m_);
  // stop_ is not reset, so a task posted after Stop is dropped and the thread isn't started again.
  if (stop_) return;
  tasks_.push_back(std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void JoinWorker::Stop() {
  Stop([] {});
}

void JoinWorker::Stop(const std::function<void()>& nudge) {
  {
    std::unique_lock<std::mutex> l(m_);
    stop_ = true;
    tasks_.clear();
    cv_.notify_all();
    // On the worker's own thread the wait is skipped, since it would wait for itself. Otherwise a
    // task that needs another 120 ms is nudged at about 0, 50 and 100 ms, and its end wakes the
    // wait early.
    while (running_ && thread_.get_id() != std::this_thread::get_id()) {
      l.unlock();
      nudge();
      l.lock();
      cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return !running_; });
    }
  }
  // A repeated Stop finds the thread no longer joinable and returns, so the destructor may follow
  // an explicit Stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void JoinWorker::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // Set in the same locked step that takes the task, so Stop can't find a task taken but not
      // marked as running.
      running_ = true;
    }
    // Runs without the lock, so Post and Stop aren't held up by a slow connect.
    task();
    std::lock_guard<std::mutex> g(m_);
    running_ = false;
    cv_.notify_all();
  }
}

uint64_t EngineRoom::armPendingJoin() {
  std::lock_guard<std::mutex> g(joinMutex_);
  // Counting up first makes the first number 1 and keeps 0 free for "none". Arming again replaces
  // the old number, so a task still queued under it finds itself outdated.
  pendingJoin_ = ++lastJoin_;
  grsJoinPending_ = true;
  return pendingJoin_;
}

void EngineRoom::cancelPendingJoin() {
  std::lock_guard<std::mutex> g(joinMutex_);
  pendingJoin_ = 0;
  grsJoinPending_ = false;
}

bool EngineRoom::joinIsPending(uint64_t gen) {
  std::lock_guard<std::mutex> g(joinMutex_);
  // Without the test for 0, a caller holding no number would match the 0 that means nothing is
  // pending.
  return gen != 0 && pendingJoin_ == gen;
}

void EngineRoom::postJoin(uint64_t gen, const std::string& serverUrl) {
  // The address is captured by value because the task may run after the caller's string is gone.
  joinWorker_.Post([this, gen, serverUrl] { runJoin(gen, serverUrl); });
}

}  // namespace qvrtc

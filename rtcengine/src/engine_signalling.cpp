// The room and signalling part's room connection, signalling's room events and the results of
// server selection.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_room.h"
#include "log_mgr.h"
#include "sys_helpers.h"

namespace qvrtc {

namespace {
constexpr const char* kReconnectNote =
    "[Note] Receiving this information only indicates that the automatic reconnection is "
    "successful at the signaling layer. If already in the classroom, audio and video may not be "
    "100%% restored, subsequent versions will provide better solutions!";
}  // namespace

// Takes a join that runJoin has already moved to client_joining through the token request and the
// socket's connect, blocking the calling thread during both. True means only that the connection
// opened: the room itself is requested from onConnected and completed in onJoinRoomSuccess. A
// failure is told to the host only if endJoin still found the join in progress, so a leave that
// got there first is not followed by an error.
bool EngineRoom::connectRoom(const std::string& serverUrl, int connType,
                             const std::string& roomName, int roomType, const std::string& userName,
                             uint32_t uid, int roleType, int64_t duration,
                             const std::string& platform, const std::string& clientVersion,
                             const std::string& clientBuildInfo) {
  const char* fn = "CQvRtcEngineInternal::joinRoom_aux";
  CQvSocket* sock = m_pWebSocket;
  if (!sock) {
    errorReport("joinRoom failed, m_pWebSocket == NULL");
    if (endJoin()) joinFailed(21, "joinRoom failed, m_pWebSocket == NULL");
    return false;
  }
  report("getToken");
  // True just around the blocking request: StopAtExit reads it to decide whether there is a
  // request that a disConnect has to end.
  tokenRequest_ = true;
  std::string token =
      sock->getToken(serverUrl, roomName, userName, uid, roleType == 3 ? "viewer" : "presenter",
                     RoleName(roleType), duration, platform, clientVersion, clientBuildInfo,
                     "erizo", RoomTypeName(roomType), connType);
  tokenRequest_ = false;
  // Tested before the token is looked at, because a request ended by StopAtExit also returns here
  // and must lead neither to an error nor to a connect.
  if (exiting_) return false;
  // Kept for onConnected, which reads it back for the joinRoom request.
  values_.SetToken(token);
  if (token.empty()) {
    errorReport("m_strRoomToken is empty, m_pWebSocket->getToken failed!");
    if (endJoin()) {
      QVLOG_INFO("%s - state changed : %s --> client_leaved", fn, clientStateName(client_joining));
      joinFailed(28, "m_strRoomToken is empty, m_pWebSocket->getToken failed!");
    }
    return false;
  }
  report("getTokenSuccess");
  if (!stillJoining(fn)) return false;  // left while the token was on its way
  report("connect");
  if (!connectSocket(sock, token)) {
    if (endJoin()) {
      errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal",
                  clientStateName(client_joining), clientStateName(client_leaved));
      joinFailed(20, "m_pWebSocket->connect failed");
    }
    return false;
  }
  if (m_client_state != client_joining) {
    // Left while connecting: that connection must not stay open.
    sock->disConnect();
    return false;
  }
  return true;
}

// Only a snapshot, good for giving up early. Another thread can change the state right after it,
// so the steps that end or complete a join use a compare-exchange instead.
bool EngineRoom::stillJoining(const char* fn) const {
  if (m_client_state == client_joining) return true;
  QVLOG_INFO("%s - info : m_client_state != client_state::client_joining", fn);
  return false;
}

// Of several threads that try to end the same join, exactly one gets true, and that one reports
// the failure. A state other than client_joining is left as it is, so a joined room cannot be
// ended by a late failure.
bool EngineRoom::endJoin() {
  int from = client_joining;
  return m_client_state.compare_exchange_strong(from, client_leaved);
}

void EngineRoom::joinFailed(int code, const char* text) {
  if (exiting_) return;  // the host is going away with the process
  if (auto* h = host()) h->onError(code, text);
}

// Claims the pending join numbered gen and runs it. The number is used up under joinMutex_: with
// pendingJoin_ at 5, the first call with 5 sets it to 0 and goes on, while a second call with 5
// finds 0 and returns. Zero stands for no join, hence the separate test for gen == 0.
void EngineRoom::runJoin(uint64_t gen, const std::string& serverUrl) {
  const char* fn = "CQvRtcEngineInternal::joinRoom_aux";
  QVLOG_INFO("## %s ##", fn);
  int module = module_initialized;
  // A failed compare-exchange writes the state it found into this variable. After the locked
  // block, client_leaved therefore means that the claim succeeded or was not tried, and another
  // value is the state that refused the join, as named in the error.
  int expected = client_leaved;
  {
    std::lock_guard<std::mutex> g(joinMutex_);
    if (gen == 0 || pendingJoin_ != gen) {
      QVLOG_INFO("%s - the join was called off", fn);
      return;
    }
    pendingJoin_ = 0;
    grsJoinPending_ = false;
    module = m_module_state;
    if (module == module_initialized &&
        m_client_state.compare_exchange_strong(expected, client_joining)) {
      // Before a leave can see client_joining: its disConnect then ends this join's token
      // request even when it comes before the request starts.
      if (CQvSocket* sock = m_pWebSocket) sock->beginJoin();
      values_.MarkJoinStart();
    }
  }
  // Both refusals are reported after joinMutex_ is released, so a host that calls back into the
  // engine from onError does not meet a lock held by its own thread. The client state is left
  // untouched, since this join never owned it.
  if (module != module_initialized) {
    errorReport(
        "%s - error : m_module_state != module_state::module_initialized, current m_module_state "
        "= %s",
        fn, moduleStateName(module));
    joinFailed(21, "m_module_state != module_state::module_initialized");
    return;
  }
  if (expected != client_leaved) {
    errorReport(
        "%s - error : m_client_state != client_state::client_leaved, current m_client_state = %s",
        fn, clientStateName(expected));
    joinFailed(21, "m_client_state != client_state::client_leaved");
    return;
  }
  QVLOG_INFO("%s - state changed : %s --> client_joining", fn, clientStateName(client_leaved));
  // One copy of the settings serves the whole join, so a change made meanwhile cannot mix two sets
  // of values in one token request.
  const RoomValues::Data d = values_.Get();
  const uint32_t uid = media_.localUid();
  // Optional hook, run when the join is claimed but its token request has not begun. While it
  // blocks, the state stays client_joining.
  if (joinClaimedHold_) joinClaimedHold_();
  connectRoom(serverUrl, d.connType, d.roomName, d.roomType, d.userName, uid, d.roleType,
              d.duration, d.platform, d.clientVersion, d.clientBuildInfo);
}

// Retries on every false from connect, whatever its cause, until the deadline, a leave or the
// exit. The deadline is tested after an attempt, so even a wait of 0 ms gives one try; with 50 ms
// there are at most about five retries. A leave is noticed after the current attempt and a sleep
// of about 10 ms.
bool EngineRoom::connectSocket(CQvSocket* sock, const std::string& token) {
  // The socket refuses a connect while the previous room's connection is still closing; that
  // ends within the socket's own leave bound. Usually the first retry succeeds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(socketBusyWaitMs_);
  for (;;) {
    if (sock->connect(token, {})) return true;
    if (std::chrono::steady_clock::now() >= end || m_client_state != client_joining || exiting_)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Serves first connections and reconnections alike, told apart by the flag that onError sets. On a
// first connection, or when the drop happened during a join, it goes on to request the room.
void EngineRoom::onConnected() {
  const char* fn = "CQvRtcEngineInternal::onConnected";
  CQvSocket* sock = m_pWebSocket;
  // The exchange reads and clears the flag in one step, so one reconnection gives the host one
  // note.
  if (reconnecting_.exchange(false)) {
    QVLOG_INFO("&& %s - sock.io reconnected! &&", fn);
    if (auto* h = host()) h->onNeedReJoinRoom(std::string(kReconnectNote));
    if (sock) sock->resumeRoom(values_.ServerRoomKey());
    // A room that was already joined needs only resumeRoom, so the work ends here for it; a second
    // joinRoom is sent only if the join was still unfinished when the connection dropped.
    if (!stillJoining(fn)) return;
  }
  QVLOG_INFO("&& %s &&", fn);
  report("connectSuccess");
  // Only client_leaved closes the socket here. In client_joined the connection is in use, and in
  // client_leaving the path that set that state, such as abortJoin, does its own disConnect.
  if (!stillJoining(fn)) {
    // A connection that opened after its room was left is closed again.
    if (m_client_state == client_leaved && sock) sock->disConnect();
    return;
  }
  if (!sock) return;
  report("joinRoom");
  int64_t duration = 0;
  const std::string token = values_.Token(&duration);
  if (!sock->joinRoom(token, duration)) {
    errorReport("m_pWebSocket->joinRoom failed");
    // The request never left (the connection dropped since it opened): no answer will come,
    // so the host hears the join's end here, once, as for a refused join.
    if (abortJoin(fn))
      if (auto* h = host()) h->onError(21, "m_pWebSocket->joinRoom failed");
  }
}

// Ends a join that may already have a connection and remote streams. Unlike endJoin it passes
// through client_leaving, and client_leaved comes last: runJoin claims only from client_leaved, so
// a new join cannot start while the old one's streams are still being dropped. True goes only to
// the caller that made the change.
bool EngineRoom::abortJoin(const char* fn) {
  int from = client_joining;
  if (!m_client_state.compare_exchange_strong(from, client_leaving)) return false;
  QVLOG_INFO("%s - state changed : %s --> client_leaving", fn, clientStateName(client_joining));
  if (CQvSocket* sock = m_pWebSocket) sock->disConnect();
  clearRoomLeftovers();
  media_.DropRemoteStreams();
  setClientState(client_leaved);
  return true;
}

void EngineRoom::onJoinRoomSuccess(const SocketRoomInfo& info) {
  const char* fn = "CQvRtcEngineInternal::onJoinRoomSuccess";
  QVLOG_INFO("&& %s &&", fn);
  report("joinRoomSuccess");
  // Only a join in progress completes; one that was left or abandoned stays ended.
  int from = client_joining;
  if (!m_client_state.compare_exchange_strong(from, client_joined)) {
    QVLOG_INFO("%s - info : m_client_state != client_state::client_joining", fn);
    return;
  }
  QVLOG_INFO("%s - state changed : %s --> client_joined", "CQvRtcEngineInternal",
             clientStateName(client_joining));
  const uint32_t localUid = media_.localUid();
  const std::vector<QVRTC::RtcRemoteUser> users = media_.AddRoomStreams(info.streams, localUid, fn);
  std::chrono::steady_clock::time_point start;
  // Stores the server's room key, which onConnected needs to resume the room after a reconnection,
  // and gives back the room name and the start time for the elapsed milliseconds.
  const std::string room = values_.Joined(info.serverRoomKey, &start);
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr) return;
  QVLOG_INFO("[STATE] : AddStateRequest");
  bool r = mgr->AddStateRequest(0, 0);
  // The result is only logged; a refused state request does not undo the join.
  QVLOG_INFO("%s - m_pManager->AddStateRequest() called! return value = %d", fn, r);
  if (auto* h = host()) {
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The room name and the user array live in this function's locals, so the pointers hold only
    // during the call. An empty room gives a null pointer with a count of 0.
    h->onJoinRoom(room.c_str(), localUid, static_cast<int>(elapsed),
                  users.empty() ? nullptr : users.data(), static_cast<int>(users.size()));
  } else {
    errorReport("%s : m_plEngineEvent is NULL", fn);
  }
  if (CQvSocket* sock = m_pWebSocket) sock->joinCompleted();
  closeGrs();
}

void EngineRoom::onLeaveRoomSuccess() {
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onLeaveRoomSuccess");
  if (auto* h = host()) h->onLeaveRoom();
}

// Turns the socket's error types into the host's codes. State changes come before the host's
// callback at the end, so a host that hears code 20 or 28 during a join finds that join already
// ended. For type 6, a join in progress is aborted and a joined room is kept, but the host gets 21
// in both cases.
void EngineRoom::onError(void* ctx, int errorType, const SocketErrorInfo* info) {
  const char* fn = "CQvRtcEngineInternal::onError";
  if (!ctx || !info) return;
  errorReport("%s - error-type = %s, error-info = %s", fn, info->errorType.c_str(),
              info->errorInfo.c_str());
  int code = 0;
  switch (errorType) {
    case 1:
    case 2:
      report("reConnect");
      errorReport("%s - ERROR_RECONNECTING || ERROR_RECONNECT", fn);
      reconnecting_ = true;
      code = 19;
      break;
    case 3:
      errorReport("%s - ERROR_SOCKET_FAILED", fn);
      // No reconnection is awaited any more. Left set, the flag would make the next room's first
      // connection look like a reconnection and send the host the note.
      reconnecting_ = false;
      // Before the room was joined there is nothing to leave: the join itself ends.
      if (m_client_state == client_joining)
        abortJoin(fn);
      else
        leaveRoom();
      code = 20;
      break;
    case 6:
      errorReport("%s - ERR_SOCKET_JOIN_ROOM", fn);
      abortJoin(fn);  // a refused join ends; a joined room is left to the host
      code = 21;
      break;
    case 7:
      code = 22;
      break;
    case 8:
      code = 23;
      break;
    case 4:
    case 9:
      errorReport("%s - ERR_SOCKET_PUBLISH", fn);
      code = 24;
      break;
    case 5:
    case 10:
      errorReport("%s - ERR_SOCKET_SUBSCRIBE", fn);
      code = 25;
      break;
    case 11:
      code = 26;
      break;
    case 12:
      code = 27;
      break;
    case 13:
      errorReport("%s - ERR_SOCKET_GET_TOKEN", fn);
      // When this event comes while getToken is still running, the state has left client_joining
      // by the time connectRoom sees the empty token. Its endJoin then fails and the host hears
      // code 28 once, from here.
      abortJoin(fn);
      code = 28;
      break;
    // An unknown type still reaches the host, with code 0 and the socket's text.
    default:
      code = 0;
      break;
  }
  if (auto* h = host()) h->onError(code, info->errorInfo.c_str());
}

void EngineRoom::onMediaMuted(const SocketMuteNotice* n) {
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onMediaMuted");
  if (!n) return;
  // A kind outside 0 to 3 is passed on as 0: 2 stays 2, while 7 and -1 become 0.
  QVRTC::MediaMuteInfo m{n->audio, n->video, n->extra, n->uid,
                         (n->kind >= 0 && n->kind <= 3) ? n->kind : 0};
  if (auto* h = host()) h->onMediaMuted(&m);
}

// A decision, an error and a timeout can each try to start the same waiting join. All three use
// the number in grsJoin_ and check that it is still pending, and runJoin checks it again under its
// lock, so the join runs once.
void EngineRoom::onDecisionAddress(const char* url, int) {
  const char* fn = "CQvRtcEngineInternal::onDecisionAddress";
  const std::string decided = url ? url : "";
  QVLOG_INFO("[GRS] %s, Decision result is: url = %s", fn, decided.c_str());
  const uint64_t gen = grsJoin_;
  if (!joinIsPending(gen)) {
    QVLOG_INFO("%s - no join is waiting for a decision", fn);
    return;
  }
  if (decided.empty()) {
    errorReport("%s - Decision url is EMPTY, Attempting to rejoin the room bypass GRS......", fn);
    // Without a decided address the join goes to the server URL from the host's settings.
    postJoin(gen, values_.Get().serverUrl);
  } else {
    postJoin(gen, decided);
  }
  report("byGrsDecision");
}

// The error type is the index into the table, so the order of the rows matters: 1 gives code 41
// and a rejoin, 3 gives 42 and none, and 6 or -1 gives "unknown error" with code 0. The host is
// told in each case, even when a rejoin follows, so a code from here does not by itself mean that
// the join failed.
void EngineRoom::onGRSError(int errorType, const char*) {
  const char* fn = "CQvRtcEngineInternal::onGRSError";
  static const struct {
    const char* name;
    int code;
    bool rejoin;
  } table[] = {{"err_reconnect", 39, false},     {"err_connection_failed", 41, true},
               {"err_authentication", 40, true}, {"err_requestServerList", 42, false},
               {"err_sendTestResult", 43, true}, {"err_requestUrl", 44, false}};
  const char* name = "unknown error";
  int code = 0;
  bool rejoin = false;
  if (errorType >= 0 && errorType < 6) {
    name = table[errorType].name;
    code = table[errorType].code;
    rejoin = table[errorType].rejoin;
  }
  errorReport("%s - %s", fn, name);
  if (auto* h = host()) h->onError(code, name);
  // Read after the host's callback, so a leave made inside onError is seen here and stops the
  // rejoin.
  const uint64_t gen = grsJoin_;
  if (!rejoin || !joinIsPending(gen)) return;
  errorReport("%s - Communication error with GRS, trying to rejoin room bypass GRS.......", fn);
  postJoin(gen, values_.Get().serverUrl);
}

// Falls back to the configured server without an onError to the host, since the join is still
// going on.
void EngineRoom::onGRSTimeout() {
  const char* fn = "CQvRtcEngineInternal::onGRSTimeout";
  const uint64_t gen = grsJoin_;
  if (!joinIsPending(gen)) return;
  errorReport("%s - No decision from GRS in time, trying to rejoin room bypass GRS.......", fn);
  postJoin(gen, values_.Get().serverUrl);
}

void EngineRoom::StopAtExit() {
  // No join is left to wait for: a token request under way is ended as a leave ends it (the
  // socket's disConnect, which gives no event while nothing is connected). The join worker
  // checks exiting_ once the request returned, so it never connects afterwards.
  exiting_ = true;
  joinWorker_.Stop([this] {
    CQvSocket* sock = m_pWebSocket;
    if (sock && tokenRequest_) sock->disConnect();
  });
}

}  // namespace qvrtc

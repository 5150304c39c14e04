// The host's room operations: join, leave, the synchronous peer stops, publish, subscribe
// and the mutes.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "platform/settings.h"
#include "sys_helpers.h"

namespace qvrtc {

namespace {
const char* TF(bool b) { return b ? "true" : "false"; }
}  // namespace

// ---------------------------------------------------------------- join and leave

bool CQvRtcEngineInternal::joinRoom(const char* serverUrl, const char* connType,
                                    const char* roomName, int roomType, const char* userName,
                                    int uid, int roleType, int64_t duration, const char* platform,
                                    const char* clientVersion, const char* clientBuildInfo) {
  const char* fn = "CQvRtcEngineInternal::joinRoom";
  QVLOG_INFO("## %s ##", fn);
  if (!userName || !roomName || roomType == 0 || roleType == 0) {
    errorReport(
        "%s - error : userName == NULL || roomName == NULL || qvRoomType == TYPE_UNKNOWN || "
        "qvRoleType == ROLE_UNKNOWN",
        fn);
    return false;
  }
  int ct = 0;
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
    room_.Set(std::move(d));
  }
  RtcRoomInfo.setUid(static_cast<uint32_t>(uid));
  RtcRoomInfo.setTypePublish();
  // The process's executable carries no version of the classroom client; the host names its
  // version here, and the reports carry it from now on.
  if (const std::string v = HostVersionText(s(clientVersion)); !v.empty()) {
    if (reporter_.SetHostVersion(v)) QVLOG_INFO("%s - AppVer:%s", fn, v.c_str());
  }

  versionReport(RtcRoomInfo.uid(), roomName);
  deviceReport(RtcRoomInfo.uid(), roomName);

  // The room connection (token request, connect) runs on the join worker: its outcome reaches
  // the host as onJoinRoom or onError, as after a server selection.
  auto bypass = [&](const std::string& url) {
    postJoin(armPendingJoin(), url);
    return true;
  };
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
  auth.uid = RtcRoomInfo.uid();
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

bool CQvRtcEngineInternal::leaveRoom() {
  return leaveRoomImpl("CQvRtcEngineInternal::leaveRoom", false);
}
bool CQvRtcEngineInternal::leaveRoomSync() {
  return leaveRoomImpl("CQvRtcEngineInternal::leaveRoomSync", true);
}

bool CQvRtcEngineInternal::leaveRoomImpl(const char* fn, bool sync) {
  QVLOG_INFO("## %s ##", fn);
  // A join still waiting (for server selection or for the join worker) is called off: no
  // decision joins it later. Decided with the join lock held, so a pending join is either
  // cancelled here or already client_joining and left below.
  std::unique_lock<std::mutex> joinLock(joinMutex_);
  if (pendingJoin_ != 0) {
    pendingJoin_ = 0;
    grsJoinPending_ = false;
    joinLock.unlock();
    QVLOG_INFO("%s - the join waiting for server selection is cancelled", fn);
    report("leaveRoom");
    closeGrs();
    clearRoomLeftovers();
    room_.ClearRoomName();
    RtcRoomInfo.setUid(0);
    report("leaveRoomSuccess");
    return true;
  }
  // A join in progress is left like a joined room, so a join that never completes can always
  // be ended.
  int expected = client_joined;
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
  stopStateRequest();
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
  bool local = clearLocalStreamSync();
  bool remote = clearRemoteStreamSync();
  room_.ClearRoomName();
  RtcRoomInfo.setUid(0);
  clearStatistics();
  m_mapEventStopPeerConnection.Clear();
  report("leaveRoomSuccess");
  return local && remote;
}

bool CQvRtcEngineInternal::clearLocalStreamSync() {
  RtcStreamInfo local = RtcRoomInfo.Get();
  if (local.peerId <= 0) return true;
  int32_t peerId = RtcRoomInfo.TakePeerId();
  QVLOG_INFO("Destroy local peerId when leaving the room. peerId = %d", peerId);
  bool ok = StopPeerConnectionSync(peerId);
  QVLOG_INFO("StopPeerConnectionSync: (local) uid = %d, peerId = %d, streamId = %lld", local.uid,
             peerId, static_cast<long long>(local.streamId));
  deleteFrontState(local.uid);
  return ok;
}

bool CQvRtcEngineInternal::clearRemoteStreamSync() {
  bool all = true;
  for (const auto& r : m_listRemoteStreams.TakeAll()) {
    if (r.peerId <= 0) continue;
    QVLOG_INFO("Destroy remote peerId when leaving the room. peerId = %d", r.peerId);
    bool ok = StopPeerConnectionSync(r.peerId);
    QVLOG_INFO("StopPeerConnectionSync: (remote) uid = %d, peerId = %d, streamId = %lld", r.uid,
               r.peerId, static_cast<long long>(r.streamId));
    deleteFrontState(r.uid);
    all = all && ok;
  }
  return all;
}

bool CQvRtcEngineInternal::StopPeerConnectionSync(int32_t peerId) {
  const char* fn = "CQvRtcEngineInternal::StopPeerConnectionSync";
  QVLOG_INFO("## %s (peerId = %d) ##", fn, peerId);
  QVLOG_INFO(" -- Step (1). CreateEvent, peerId = %d", peerId);
  AutoHandle ev = failEventCreation_ ? nullptr : std::make_shared<AutoEvent>();
  if (!ev)
    errorReport("CreateEvent failed\xEF\xBC\x81 peerId = %d", peerId);
  else
    m_mapEventStopPeerConnection.Insert(peerId, ev);
  QVLOG_INFO(" -- Step (2). StopPeerConnection\xEF\xBC\x81 peerId = %d", peerId);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection called! return value = %d, peerId = %d", fn, r,
               peerId);
    if (!r) {
      errorReport("%s - m_pManager->StopPeerConnection failed!", fn);
      if (AutoHandle h = m_mapEventStopPeerConnection.Get(peerId)) {
        QVLOG_INFO(
            " -- Step (2). m_pManager->StopPeerConnection - set SetEvent signed, peerId = %d ",
            peerId);
        h->Set();
      }
    }
  }
  QVLOG_INFO(" -- Step (3). WaitForSingleObject\xEF\xBC\x81 peerId = %d", peerId);
  const auto [w, ms] = timedWait(ev, peerStopWaitMs_);
  QVLOG_INFO(
      " -- Step (5). WaitForSingleObject returned. errInfo = %s, peerId = %d, wait elapsed time = "
      "%lu (ms)",
      WaitResultText(w), peerId, ms);
  QVLOG_INFO(" -- Step (6). delete m_mapEventStopPeerConnection[peerId], peerId = %d", peerId);
  m_mapEventStopPeerConnection.Remove(peerId);
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->StopPeerConnection() NOT RETURN", fn);
    return false;
  }
  QVLOG_INFO(" -- Step (7) StopPeerConnectionSync finish, peerId = %d", peerId);
  return true;
}

void CQvRtcEngineInternal::stopPeerAsync(int32_t peerId, const char* fn) {
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr || peerId <= 0) return;
  bool r = mgr->StopPeerConnection(peerId);
  QVLOG_INFO("%s - m_pManager->StopPeerConnection() called ! return value = %d", fn, r);
  if (!r) errorReport("%s - m_pManager->StopPeerConnection() failed!", fn);
}

void CQvRtcEngineInternal::checkAndDeleteExpiredStream(uint32_t uid, int64_t streamId) {
  const char* fn = "CQvRtcEngineInternal::checkAndDeleteExpiredStream";
  auto expired = m_listRemoteStreams.ListExpired(uid, streamId);
  if (expired.empty()) return;
  m_listRemoteStreams.RemoveExpired(uid, streamId);
  for (const auto& r : expired) {
    stopPeerAsync(r.peerId, fn);
    if (auto* h = host()) h->onExpiredUidDeleted(uid);
  }
}

bool CQvRtcEngineInternal::signalPassThrough(const char* text) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::signalPassThrough");
  CQvSocket* sock = m_pWebSocket;
  return sock ? sock->signalPassThrough(text) : false;
}

// ---------------------------------------------------------------- publish, subscribe, mutes

bool CQvRtcEngineInternal::publish(QVRTC::HWND renderWindow,
                                   const QVRTC::RtcVideoAttribute* attribute) {
  const char* fn = "CQvRtcEngineInternal::publish";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  // One access: a signalling event changing the record meanwhile is not undone.
  int32_t previous = 0;
  const RtcStreamInfo local = RtcRoomInfo.Update([&](RtcStreamInfo& s) {
    previous = s.peerId;
    s.renderWindow = renderWindow;
    if (attribute) s.attribute = *attribute;
    s.peerId = nextPeerId();
    s.ready = false;
  });
  if (previous > 0) {
    // A second publish replaces the first peer connection instead of leaking it.
    QVLOG_INFO("%s - Destroy previous local peerId, peerId = %d", fn, previous);
    stopPeerAsync(previous, fn);
  }
  QVLOG_INFO("Local peerId generation, peerId = %d", local.peerId);
  for (auto& f : firstFrame_) f = true;
  if (CQvSocket* sock = m_pWebSocket) {
    report("P1.publish");
    if (!sock->publish(local.uid)) {
      errorReport("%s - m_pWebSocket->publish return false", fn);
      return false;
    }
  }
  return true;
}

bool CQvRtcEngineInternal::unPublish() {
  const char* fn = "CQvRtcEngineInternal::unPublish";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  if (CQvSocket* sock = m_pWebSocket) {
    report("unpublish");
    sock->unPublish(RtcRoomInfo.streamId());
  }
  return true;
}

bool CQvRtcEngineInternal::subscribe(QVRTC::HWND renderWindow, unsigned uid,
                                     const QVRTC::RtcVideoAttribute* attribute) {
  const char* fn = "CQvRtcEngineInternal::subscribe";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  int32_t previous = 0;
  RtcStreamInfo r;
  if (!m_listRemoteStreams.UpdateByUid(
          uid,
          [&](RtcStreamInfo& s) {
            previous = s.peerId;
            s.renderWindow = renderWindow;
            if (attribute) s.attribute = *attribute;
            s.peerId = nextPeerId();
            s.ready = false;
          },
          &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  if (previous > 0) {
    QVLOG_INFO("%s - Destroy previous remote peerId, peerId = %d", fn, previous);
    stopPeerAsync(previous, fn);
  }
  QVLOG_INFO("Remote peerId generation. peerId = %d", r.peerId);
  if (CQvSocket* sock = m_pWebSocket) {
    reportUid("S1.subscribe", uid);
    if (!sock->subscribe(r.streamId)) {
      errorReport("%s - m_pWebSocket->subscribe return false", fn);
      return false;
    }
  }
  return true;
}

bool CQvRtcEngineInternal::unSubscribe(unsigned uid) {
  const char* fn = "CQvRtcEngineInternal::unSubscribe";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  if (CQvSocket* sock = m_pWebSocket) {
    reportUid("unsubscribe", uid);
    sock->unSubscribe(r.streamId);
  }
  return true;
}

bool CQvRtcEngineInternal::muteLocalVideo(bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteLocalVideo";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->MuteLocalVideo(mute);
    QVLOG_INFO("%s - m_pManager->MuteLocalVideo called! return value = %d, mute = [%s]", fn, r,
               TF(mute));
    if (!r) {
      errorReport("%s - m_pManager->MuteLocalVideo failed!", fn);
      if (auto* h = host()) h->onError(37, "m_pManager->MuteLocalVideo failed!");
    }
  }
  if (CQvSocket* sock = m_pWebSocket) {
    RtcStreamInfo local = RtcRoomInfo.Get();
    SocketMuteNotice n{0, static_cast<uint8_t>(mute ? 1 : 0), 0, local.uid, local.streamId, 2};
    sock->sendMuteNotice(&n);
  }
  return true;
}

bool CQvRtcEngineInternal::muteLocalAudio(bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteLocalAudio";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->MuteLocalAudio(mute);
    QVLOG_INFO("%s - m_pManager->MuteLocalAudio() called! return value = %d, mute = [%s]", fn, r,
               TF(mute));
    if (!r) {
      errorReport("%s - m_pManager->MuteLocalAudio failed!", fn);
      if (auto* h = host()) h->onError(37, "m_pManager->MuteLocalAudio failed!");
    }
  }
  if (CQvSocket* sock = m_pWebSocket) {
    RtcStreamInfo local = RtcRoomInfo.Get();
    SocketMuteNotice n{static_cast<uint8_t>(mute ? 1 : 0), 0, 0, local.uid, local.streamId, 1};
    sock->sendMuteNotice(&n);
  }
  return true;
}

bool CQvRtcEngineInternal::muteRemoteVideo(unsigned uid, bool mute) {
  return muteRemote(uid, mute, true);
}

bool CQvRtcEngineInternal::muteRemoteAudio(unsigned uid, bool mute) {
  return muteRemote(uid, mute, false);
}

// Both remote mutes: the uid's stream, the manager's call by its peer, error 38 on refusal.
bool CQvRtcEngineInternal::muteRemote(unsigned uid, bool mute, bool video) {
  const char* fn =
      video ? "CQvRtcEngineInternal::muteRemoteVideo" : "CQvRtcEngineInternal::muteRemoteAudio";
  const char* op = video ? "MuteRemoteVideo" : "MuteRemoteAudio";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  bool result = true;
  if (CWebrtc_Manager* mgr = m_pManager) {
    result = video ? mgr->MuteRemoteVideo(r.peerId, mute) : mgr->MuteRemoteAudio(r.peerId, mute);
    QVLOG_INFO(video ? "%s - m_pManager->%s() called! return value = %d, uid = %u, mute = [%s]"
                     : "%s - m_pManager->%s() called! return value = %d, uid = %u,   mute = [%s]",
               fn, op, result, uid, TF(mute));
    if (!result) {
      errorReport("%s - m_pManager->%s failed!", fn, op);
      if (auto* h = host())
        h->onError(38, video ? "m_pManager->MuteRemoteVideo failed!"
                             : "m_pManager->MuteRemoteAudio failed!");
    }
  }
  return result;
}

}  // namespace qvrtc

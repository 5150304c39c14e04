// The host's media calls (publish, subscribe, mutes) and the bookkeeping of the room's streams
// and their peer connections.
#include <cstring>

#include "engine_media.h"
#include "log_mgr.h"

namespace qvrtc {

namespace {
const char* TF(bool b) { return b ? "true" : "false"; }
}  // namespace

// Pre-increment makes the first id 1, so 0 can stand for "no peer connection"; this is why the
// code here tests for peerId > 0. With one counter for both directions, a local and a remote
// connection never share an id, and a bare peerId is enough to find its owner.
int EngineMedia::nextPeerId() {
  static std::atomic<int> counter{0};  // process-wide, shared by publish and subscribe
  return ++counter;
}

// ---------------------------------------------------------------- publish, subscribe, mutes

bool EngineMedia::publish(QVRTC::HWND renderWindow, const QVRTC::RtcVideoAttribute* attribute) {
  const char* fn = "CQvRtcEngineInternal::publish";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  // One access: a signalling event changing the record meanwhile is not undone.
  int32_t previous = 0;
  // The old id is read in the same access that stores the new one, so no other change can slip
  // between them and lose an id that still has to be stopped.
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
    // By now the record holds the new id, so a late event or statistics line for the old
    // connection no longer matches the local stream.
    stopPeerAsync(previous, fn);
  }
  QVLOG_INFO("Local peerId generation, peerId = %d", local.peerId);
  // Set before the request goes out, so frames of the new connection find all four flags raised,
  // also on a repeated publish.
  for (auto& f : firstFrame_) f = true;
  if (CQvSocket* sock = m_pWebSocket) {
    report("P1.publish");
    // A refusal leaves the new peerId in the record; the next publish then takes it as the
    // previous one. Without a socket nothing is sent and the call still returns true.
    if (!sock->publish(local.uid)) {
      errorReport("%s - m_pWebSocket->publish return false", fn);
      return false;
    }
  }
  return true;
}

// Only sends the request: the local record and its peer connection are left as they are here, and
// the socket's answer does not affect the result.
bool EngineMedia::unPublish() {
  const char* fn = "CQvRtcEngineInternal::unPublish";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  if (CQvSocket* sock = m_pWebSocket) {
    report("unpublish");
    sock->unPublish(RtcRoomInfo.streamId());
  }
  return true;
}

bool EngineMedia::subscribe(QVRTC::HWND renderWindow, unsigned uid,
                            const QVRTC::RtcVideoAttribute* attribute) {
  const char* fn = "CQvRtcEngineInternal::subscribe";
  QVLOG_INFO("## %s ##", fn);
  if (!requireClientState(fn, client_joined)) return false;
  int32_t previous = 0;
  RtcStreamInfo r;
  // Finds the record and changes it in one access, giving back the changed copy in r. False means
  // no stream of this uid is listed, so a uid can be subscribed only after the server has
  // announced it.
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
    // The host names streams by uid, the server by streamId; the copy in r translates between
    // them.
    if (!sock->subscribe(r.streamId)) {
      errorReport("%s - m_pWebSocket->subscribe return false", fn);
      return false;
    }
  }
  return true;
}

// The record stays in the list, so the same uid can be subscribed again without a new
// announcement. As in unPublish, the peer connection is not stopped here.
bool EngineMedia::unSubscribe(unsigned uid) {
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

// Both local mutes: the manager's call, error 37 on refusal, and the notice to the server
// either way (kind 2 for video, 1 for audio).
bool EngineMedia::muteLocal(bool mute, bool video) {
  const char* fn =
      video ? "CQvRtcEngineInternal::muteLocalVideo" : "CQvRtcEngineInternal::muteLocalAudio";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = video ? mgr->MuteLocalVideo(mute) : mgr->MuteLocalAudio(mute);
    QVLOG_INFO(video ? "%s - m_pManager->MuteLocalVideo called! return value = %d, mute = [%s]"
                     : "%s - m_pManager->MuteLocalAudio() called! return value = %d, mute = [%s]",
               fn, r, TF(mute));
    if (!r) {
      const char* text =
          video ? "m_pManager->MuteLocalVideo failed!" : "m_pManager->MuteLocalAudio failed!";
      errorReport("%s - %s", fn, text);
      if (auto* h = host()) h->onError(37, text);
    }
  }
  if (CQvSocket* sock = m_pWebSocket) {
    RtcStreamInfo local = RtcRoomInfo.Get();
    const uint8_t on = mute ? 1 : 0;
    // The first two fields are the audio and video flags, the last the kind. Muting video sends
    // {0, 1, 0, uid, streamId, 2}, muting audio {1, 0, 0, uid, streamId, 1}. On unmuting both
    // flags are 0, so only the kind tells which medium changed.
    SocketMuteNotice n{video ? uint8_t{0} : on,
                       video ? on : uint8_t{0},
                       0,
                       local.uid,
                       local.streamId,
                       video ? 2 : 1};
    sock->sendMuteNotice(&n);
  }
  // True even when the manager refused; the host learns of that through error 37 only.
  return true;
}

// Unlike muteLocal, this returns the manager's answer and sends the server no notice. It needs a
// listed stream but does not check the client state; without a manager it returns true.
bool EngineMedia::muteRemote(unsigned uid, bool mute, bool video) {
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

// ---------------------------------------------------------------- streams and peer connections

void EngineMedia::onAddStream(const SocketStreamDesc* d) {
  const char* fn = "CQvRtcEngineInternal::onAddStream";
  QVLOG_INFO("&& %s &&", fn);
  if (!d) {
    // Reported without a uid, since there is no descriptor to read one from.
    report("onAddStream");
    errorReport("%s - pAddInfo == NULL", fn);
    return;
  }
  reportUid("onAddStream", d->uid);
  if (d->uid == RtcRoomInfo.uid()) {
    QVLOG_INFO("%s - Local stream, do nothing.", fn);
    return;
  }
  // Must come before the duplicate check and the append: an outdated stream of this user is
  // stopped and removed first, which also frees its place under kMaxRemoteStreams.
  checkAndDeleteExpiredStream(d->uid, d->streamId);
  if (m_listRemoteStreams.Has(d->uid, d->streamId)) {
    QVLOG_INFO("%s - New stream already exist: uid = %d, streamId = %lld", fn, d->uid,
               static_cast<long long>(d->streamId));
    return;
  }
  RtcStreamInfo r;
  r.uid = d->uid;
  r.streamId = d->streamId;
  r.type = TYPE_SUBSCRIBE;
  // A refused stream is not announced to the host, so the host hears only of users it can
  // subscribe to.
  if (!addRemoteStream(r, fn)) return;
  if (auto* h = host()) h->onRemoteJoined(QVRTC::RtcRemoteUser{d->uid, {0, 0, 0, 0}});
}

bool EngineMedia::addRemoteStream(const RtcStreamInfo& r, const char* fn) {
  if (m_listRemoteStreams.AppendBounded(r, kMaxRemoteStreams)) return true;
  // exchange returns the old value, so even with two refusals at once a single caller sees false
  // and reports; ResetRemoteCap arms it again.
  if (!remoteCapReported_.exchange(true))
    errorReport("%s - the room already holds %zu remote streams, further streams are ignored", fn,
                kMaxRemoteStreams);
  return false;
}

void EngineMedia::onRemoveStream(int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onRemoveStream";
  QVLOG_INFO("&& %s && streamId = %lld, uid = %u", fn, static_cast<long long>(streamId), uid);
  reportUid("onRemoveStream", uid);
  if (uid == RtcRoomInfo.uid()) return;
  RtcStreamInfo r;
  // Removal goes by uid; streamId is only logged. Taking the record out before stopping the
  // connection means look-ups by this peerId already fail while the manager shuts it down.
  if (!m_listRemoteStreams.RemoveUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return;
  }
  CWebrtc_Manager* mgr = m_pManager;
  // A stream that was never subscribed has no connection or statistics to clear; only the host is
  // told.
  if (r.peerId > 0 && mgr) {
    QVLOG_INFO("Passive destroy remote peerId, peerId = %d", r.peerId);
    bool ok = mgr->StopPeerConnection(r.peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    if (!ok) {
      errorReport("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
    statistics_.dropPeerStatistics(r.peerId);
    deleteFrontState(uid);
  }
  // Sent even if the stop failed: the record is gone, so for the host the user has left either
  // way.
  if (auto* h = host()) h->onRemoteLeaved(uid);
}

void EngineMedia::checkAndDeleteExpiredStream(uint32_t uid, int64_t streamId) {
  const char* fn = "CQvRtcEngineInternal::checkAndDeleteExpiredStream";
  auto expired = m_listRemoteStreams.ListExpired(uid, streamId);
  if (expired.empty()) return;
  m_listRemoteStreams.RemoveExpired(uid, streamId);
  for (const auto& r : expired) {
    // No check of peerId is needed, as stopPeerAsync ignores ids of 0 or less. The records are
    // already out of the list when the manager and the host are called.
    stopPeerAsync(r.peerId, fn);
    if (auto* h = host()) h->onExpiredUidDeleted(uid);
  }
}

bool EngineMedia::clearLocalStreamSync() {
  RtcStreamInfo local = RtcRoomInfo.Get();
  if (local.peerId <= 0) return true;
  // Takes the id out of the record, so a second call finds none and returns true at once. The copy
  // in local still supplies uid and streamId for the steps below.
  int32_t peerId = RtcRoomInfo.TakePeerId();
  QVLOG_INFO("Destroy local peerId when leaving the room. peerId = %d", peerId);
  bool ok = StopPeerConnectionSync(peerId);
  QVLOG_INFO("StopPeerConnectionSync: (local) uid = %d, peerId = %d, streamId = %lld", local.uid,
             peerId, static_cast<long long>(local.streamId));
  deleteFrontState(local.uid);
  return ok;
}

bool EngineMedia::clearRemoteStreamSync() {
  bool all = true;
  // The list is emptied first, then each connection is waited for in turn, so the waits add up:
  // with the default of 7000 ms, three connections that never answer take 21 seconds.
  for (const auto& r : m_listRemoteStreams.TakeAll()) {
    if (r.peerId <= 0) continue;
    QVLOG_INFO("Destroy remote peerId when leaving the room. peerId = %d", r.peerId);
    bool ok = StopPeerConnectionSync(r.peerId);
    QVLOG_INFO("StopPeerConnectionSync: (remote) uid = %d, peerId = %d, streamId = %lld", r.uid,
               r.peerId, static_cast<long long>(r.streamId));
    deleteFrontState(r.uid);
    // One failed stop does not end the loop; the others are still stopped and the failure shows in
    // the result.
    all = all && ok;
  }
  return all;
}

bool EngineMedia::StopPeerConnectionSync(int32_t peerId) {
  const char* fn = "CQvRtcEngineInternal::StopPeerConnectionSync";
  QVLOG_INFO("## %s (peerId = %d) ##", fn, peerId);
  QVLOG_INFO(" -- Step (1). CreateEvent, peerId = %d", peerId);
  // The event must be in the map before the manager is asked to stop: the stopped event may arrive
  // before StopPeerConnection returns, and would otherwise find nothing to set.
  AutoHandle ev = links_.failEventCreation_ ? nullptr : std::make_shared<AutoEvent>();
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
        // After a refusal no stopped event is to be expected, so the event is set here and the
        // wait below ends at once instead of running to its limit.
        h->Set();
      }
    }
  }
  QVLOG_INFO(" -- Step (3). WaitForSingleObject\xEF\xBC\x81 peerId = %d", peerId);
  const auto [w, ms] = TimedWait(ev, peerStopWaitMs_);
  QVLOG_INFO(
      " -- Step (5). WaitForSingleObject returned. errInfo = %s, peerId = %d, wait elapsed time = "
      "%lu (ms)",
      WaitResultText(w), peerId, ms);
  QVLOG_INFO(" -- Step (6). delete m_mapEventStopPeerConnection[peerId], peerId = %d", peerId);
  // The map gives up its reference only after the wait. The handle is shared, so a thread that
  // fetched it just before can still set it.
  m_mapEventStopPeerConnection.Remove(peerId);
  // Only a timeout counts as failure. A refused stop, whose event was set above, is reported as an
  // error but returns true.
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->StopPeerConnection() NOT RETURN", fn);
    return false;
  }
  QVLOG_INFO(" -- Step (7) StopPeerConnectionSync finish, peerId = %d", peerId);
  return true;
}

// Returns without waiting for the connection to end, so it suits calls made from signalling
// events. A refusal is reported but not passed to the host.
void EngineMedia::stopPeerAsync(int32_t peerId, const char* fn) {
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr || peerId <= 0) return;
  bool r = mgr->StopPeerConnection(peerId);
  QVLOG_INFO("%s - m_pManager->StopPeerConnection() called ! return value = %d", fn, r);
  if (!r) errorReport("%s - m_pManager->StopPeerConnection() failed!", fn);
}

// ---------------------------------------------------------------- the room's streams

void EngineMedia::BeginRoom(uint32_t uid) {
  // From here on announcements carrying this uid are taken as the local stream and skipped;
  // EndRoom sets it back to 0.
  RtcRoomInfo.setUid(uid);
  RtcRoomInfo.setTypePublish();
}

std::vector<QVRTC::RtcRemoteUser> EngineMedia::AddRoomStreams(
    const std::vector<SocketStreamDesc*>& streams, uint32_t localUid, const char* fn) {
  for (const SocketStreamDesc* d : streams) {
    if (!d || d->uid == localUid) continue;
    checkAndDeleteExpiredStream(d->uid, d->streamId);
    if (m_listRemoteStreams.Has(d->uid, d->streamId)) continue;
    RtcStreamInfo r;
    r.uid = d->uid;
    r.streamId = d->streamId;
    r.type = TYPE_SUBSCRIBE;
    // A refusal skips only this entry. With 70 new users and an empty list, 64 are kept and six
    // refused, with one error report.
    if (!addRemoteStream(r, fn)) continue;
    QVLOG_INFO(" - m_listRemoteStreams.push_back: uid = %d, type = %d, peerid = %d", r.uid, r.type,
               r.peerId);
  }
  std::vector<QVRTC::RtcRemoteUser> users;
  // Built from the whole list rather than from the entries just added, so streams announced
  // earlier through onAddStream are included. The host is not called here; the caller gets the
  // users.
  for (const auto& r : m_listRemoteStreams.Copy()) users.push_back({r.uid, {0, 0, 0, 0}});
  return users;
}

void EngineMedia::DropStreams() {
  // The peerIds are lost with the records, so connections that must be stopped have to go through
  // the clear calls first.
  m_listRemoteStreams.TakeAll();
  RtcStreamInfo local;
  local.type = TYPE_PUBLISH;
  RtcRoomInfo.Set(local);
}

StreamStatistics::Owner EngineMedia::ownerOfPeer(int32_t peerId) const {
  if (RtcRoomInfo.Get().peerId == peerId) return StreamStatistics::Owner::Local;
  // Only whether a record exists matters, hence no output. Gone covers ids replaced by a second
  // publish or subscribe as well as removed streams.
  if (m_listRemoteStreams.FindByPeerId(peerId, nullptr)) return StreamStatistics::Owner::Remote;
  return StreamStatistics::Owner::Gone;
}

uint32_t EngineMedia::getUidForPeerID(int32_t peerId) {
  const RtcStreamInfo local = RtcRoomInfo.Get();
  // The test for > 0 keeps an id of 0 from matching a local record that has no connection yet.
  if (peerId > 0 && local.peerId == peerId) return local.uid;
  RtcStreamInfo r;
  if (m_listRemoteStreams.FindByPeerId(peerId, &r)) return r.uid;
  errorReport("%s - No corresponding stream was found. peerId = %d",
              "CQvRtcEngineInternal::getUidForPeerID", peerId);
  // 0 is the answer for an unknown peer, after an error report on each such call.
  return 0;
}

}  // namespace qvrtc

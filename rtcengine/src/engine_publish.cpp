// The media part's publish and subscribe steps from the signalling server and the WebRTC
// manager's peer-connection events.
#include <json/json.h>

#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine_media.h"
#include "log_mgr.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- secrets in session texts

namespace {
// Carries a publication or subscription through its signalling steps: started, offer, answer,
// candidates, ready and the end. onStarted opens a peer connection through the manager, and the
// manager answers with events in onPeerEvent, which creates the offer and passes it and the ICE
// candidates to the signalling socket; onAnswer hands the reply back to the manager. The steps
// meet in the stream records, RtcRoomInfo for the own stream and m_listRemoteStreams for the
// others, where a peerId above 0 means a connection was requested. Session texts are masked before
// they are logged, while the socket and the manager get them unmasked.
constexpr const char* kMasked = "***";

// Splits at every single space, so two spaces in a row give an empty word between them. Word
// positions therefore count spaces, and Join puts the double space back.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Words that hold an address: by position, and the one after "raddr" in a candidate.
std::string MaskWords(const std::string& line, std::initializer_list<size_t> at,
                      bool candidate = false) {
  // Positions count from 0, and one past the end of a short line is skipped. In "candidate:1 1 udp
  // 99 ADDR 9 typ host" position 4 is ADDR, which becomes "***".
  std::vector<std::string> w = Words(line);
  for (size_t i : at)
    if (i < w.size()) w[i] = kMasked;
  // The related address has no fixed position, so it is found by the "raddr" keyword before it.
  // The bound i + 1 keeps a line that ends in "raddr" from writing past the last word.
  if (candidate)
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == "raddr") w[i + 1] = kMasked;
  return Join(w);
}

// One SDP or candidate line with its ICE password, certificate fingerprint and addresses
// masked; the rest of the line stays as it is.
std::string MaskSdpLine(const std::string& line) {
  if (StartsWith(line, "a=ice-pwd:")) return std::string("a=ice-pwd:") + kMasked;
  if (StartsWith(line, "a=fingerprint:")) {
    // The first word, "a=fingerprint:" with the hash name, stays readable; everything after it is
    // replaced by one mask, however many words follow.
    std::vector<std::string> w = Words(line);
    return w[0] + " " + kMasked;
  }
  // Both spellings occur: with "a=" inside an SDP text and without it in a bare candidate. The
  // prefix adds no space, so the address is word 4 in either form.
  if (StartsWith(line, "a=candidate:") || StartsWith(line, "candidate:"))
    return MaskWords(line, {4}, true);
  if (StartsWith(line, "c=")) return MaskWords(line, {2});       // c=IN IP4 <address>
  if (StartsWith(line, "o=")) return MaskWords(line, {5});       // o=- id version IN IP4 <address>
  if (StartsWith(line, "a=rtcp:")) return MaskWords(line, {3});  // a=rtcp:port IN IP4 <address>
  return line;
}
}  // namespace

// Works line by line and keeps the line ends as they were, whether "\r\n", "\n" or none after the
// last line. An empty text gives an empty result.
std::string MaskSessionText(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(at, end - at);
    // The carriage return is taken off before masking and put back after it; otherwise it would be
    // part of the last word and vanish when that word is masked, as in a "c=" line.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    out += MaskSdpLine(line);
    if (cr) out += '\r';
    if (!last) out += '\n';
    // For the last line end is text.size(), so at moves past the size and the loop ends.
    at = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- publish and subscribe steps

void EngineMedia::onPublished(int64_t streamId) {
  QVLOG_INFO("&& %s streamId = %lld &&", "CQvRtcEngineInternal::onPublished",
             static_cast<long long>(streamId));
  report("P1.publishSuccess");
}

void EngineMedia::onSubscribed() {
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onSubscribed");
  report("S1.subscribeSuccess");
}

// The server ended the own publication. The host hears onUnPublished on every path, also when
// there was no connection to stop or the stop failed; a failed stop adds error 34 before it.
void EngineMedia::onUnPublished() {
  const char* fn = "CQvRtcEngineInternal::onUnPublished";
  CWebrtc_Manager* mgr = m_pManager;
  // The peerId is taken only when there is a manager to stop it with; without one it counts as 0
  // and the stop is skipped.
  const int32_t peerId = mgr ? RtcRoomInfo.TakePeerId() : 0;
  // Only a connection that was started is stopped: the server may end a publication that
  // never got one.
  if (mgr && peerId > 0) {
    QVLOG_INFO("Active destroy local peerId, peerId = %d", peerId);
    bool ok = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    deleteFrontState(RtcRoomInfo.uid());
    if (!ok) {
      QVLOG_INFO("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
  }
  if (auto* h = host()) h->onUnPublished();
}

// Ends one remote subscription by its stream id. Unlike onUnPublished, an unknown stream is
// reported as an error and the host is not told, since there is no uid to name.
void EngineMedia::onUnSubscribed(int64_t streamId) {
  const char* fn = "CQvRtcEngineInternal::onUnSubscribed";
  CWebrtc_Manager* mgr = m_pManager;
  RtcStreamInfo r;
  // With a manager the record's peer is taken for the stop below; without one the record is only
  // looked up, because just its uid is needed for the host.
  const bool found = mgr ? m_listRemoteStreams.TakePeerByStreamId(streamId, &r)
                         : m_listRemoteStreams.FindByStreamId(streamId, &r);
  if (!found) {
    errorReport("%s - No corresponding stream was found. streamId = %lld", fn,
                static_cast<long long>(streamId));
    return;
  }
  // r is a local copy, so its uid and peerId stay usable for the stop, deleteFrontState and the
  // host call.
  if (mgr && r.peerId > 0) {
    const int32_t peerId = r.peerId;
    QVLOG_INFO("Active destroy remote peerId, peerId = %d", peerId);
    bool ok = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    deleteFrontState(r.uid);
    if (!ok) {
      QVLOG_INFO("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
  }
  if (auto* h = host()) h->onUnSubscribed(r.uid);
}

namespace {
TWebrtc_VideoSetting Setting(int w, int h, int fps) {
  // The braces zero the structure first, so fields not set here reach the manager as 0.
  TWebrtc_VideoSetting s{};
  s.width = w;
  s.height = h;
  s.frameRate = fps;
  return s;
}
}  // namespace

// Opens the peer connection once the server has started a stream. Mode 1 is publish and passes the
// render window as the third argument, mode 2 is subscribe and passes it as the fourth; the
// argument not used stays 0. Other kinds are ignored. A successful start continues in onPeerEvent
// with WEBRTC_EVENT_PEER_STARTED.
void EngineMedia::onStarted(int kind, int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onStarted";
  CWebrtc_Manager* mgr = m_pManager;
  RtcStreamInfo s;
  int mode = 0;
  intptr_t third = 0, fourth = 0;
  if (kind == QVSOCKET_KIND_PUBLISH) {
    report("P2.started");
    QVLOG_INFO("%s for TYPE_PUBLISH", fn);
    // Not published: the own record keeps its stream (the refusal follows below).
    s = RtcRoomInfo.Get().peerId > 0 ? RtcRoomInfo.setStreamId(streamId) : RtcRoomInfo.Get();
    // The started report has gone out by now and, for a requested publication, the stream id is
    // stored, so both happen even without a manager.
    if (!mgr) return;
    bool r = mgr->SetPublishMode(4);
    QVLOG_INFO("%s - m_pManager->SetPublishMode() called! return value = %d", fn, r);
    mode = 1;
    third = reinterpret_cast<intptr_t>(s.renderWindow);
  } else if (kind == QVSOCKET_KIND_SUBSCRIBE) {
    reportUid("S2.started", uid);
    QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
    // s becomes a copy of the remote record; its peerId, render window and attributes drive the
    // rest of the method.
    if (!m_listRemoteStreams.FindByUid(uid, &s)) {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
      return;
    }
    if (!mgr) return;
    mode = 2;
    fourth = reinterpret_cast<intptr_t>(s.renderWindow);
  } else {
    return;
  }
  // Only a connection this engine asked for (publish or subscribe gave it a peerId) starts: a
  // server naming a stream that was never requested gets nothing that would outlive the room.
  if (s.peerId <= 0) {
    errorReport("%s - no publish or subscribe was requested for this stream. uid = %u", fn,
                mode == 1 ? s.uid : uid);
    return;
  }
  // The order is crossed: the fields ending in 1 fill the first setting and those ending in 0 the
  // second. The attributes are set before the connection starts.
  TWebrtc_VideoSetting first = Setting(s.attribute.width1, s.attribute.height1, s.attribute.fps1);
  TWebrtc_VideoSetting second = Setting(s.attribute.width0, s.attribute.height0, s.attribute.fps0);
  bool r = mgr->SetVideoAttribute(&first, &second, 0);
  QVLOG_INFO("%s - m_pManager->SetVideoAttribute() called! return value = %d", fn, r);
  r = mgr->StartPeerConnection(s.peerId, mode, third, fourth);
  QVLOG_INFO("%s - m_pManager->StartPeerConnection() called! return value = %d", fn, r);
  if (!r) {
    errorReport("%s - m_pManager->StartPeerConnection() failed!", fn);
    if (auto* h = host()) h->onError(33, "call m_pManager->StartPeerConnection() failed");
  }
}

// Hands the remote answer to the manager. The uid decides whose connection it is for: the own uid
// means the publication, another is looked up among the remote streams. A null answer is ignored.
void EngineMedia::onAnswer(const SocketAnswerInfo* a) {
  const char* fn = "CQvRtcEngineInternal::onAnswer";
  if (!a) return;
  int32_t peerId = 0;
  if (a->uid == RtcRoomInfo.uid()) {
    report("P4.answer");
    QVLOG_INFO("%s for TYPE_PUBLISH", fn);
    peerId = RtcRoomInfo.Get().peerId;
  } else {
    RtcStreamInfo r;
    if (!m_listRemoteStreams.FindByUid(a->uid, &r)) {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, a->uid);
      return;
    }
    reportUid("S4.answer", a->uid);
    QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
    peerId = r.peerId;
  }
  // Logged before the peerId check, so a refused answer still leaves its masked text in the log.
  QVLOG_INFO("%s - peerId = %d, uid = %d, Answer = \n%s", fn, peerId, a->uid,
             MaskSessionText(a->sdp).c_str());
  // A record can exist without a connection, for instance after the media path was lost and its
  // peerId was set to 0. Such an answer is reported and dropped.
  if (peerId <= 0) {
    errorReport("%s - no corresponding peerId find When receive answer", fn);
    return;
  }
  auto desc = std::make_unique<TWebrtc_SessionDescription>();
  // The zero fill matters for the copies below: strncpy writes at most size - 1 bytes, so the last
  // byte stays 0 and the text is terminated even when it is cut.
  std::memset(desc.get(), 0, sizeof *desc);
  desc->peerId = peerId;
  std::strncpy(desc->type, a->sdpType.c_str(), sizeof desc->type - 1);
  std::strncpy(desc->sdp, a->sdp.c_str(), sizeof desc->sdp - 1);
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr) return;
  // The description is owned by this method and freed when it returns.
  bool r = mgr->SetSdpInfo(2, desc.get());
  QVLOG_INFO("%s - m_pManager->SetSdpInfo() called! return value = %d, uid = %d", fn, r, a->uid);
  if (!r) {
    errorReport("%s - m_pManager->SetSdpInfo() failed!", fn);
    if (auto* h = host()) h->onError(35, "m_pManager->SetSdpInfo() failed!");
  }
}

// Marks a stream as ready and tells the host. A publish message whose uid is not the own one
// matches neither branch and is dropped without a report. The ready flag also ends the candidate
// reports in onPeerEvent.
void EngineMedia::onReady(int kind, int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onReady";
  // Only a stream this engine asked for (publish or subscribe gave it a peerId) becomes ready,
  // checked and marked in one access: a server naming any other stream is refused as its
  // "started" is, and the host hears of no publication or subscription that was never made.
  bool requested = false;
  // Runs inside the record's update call and passes its verdict out through requested. If no
  // record is found it does not run and requested stays false.
  auto markRequested = [&requested](RtcStreamInfo& s) {
    requested = s.peerId > 0;
    if (requested) s.ready = true;
  };
  auto refuse = [&] {
    errorReport("%s - no publish or subscribe was requested for this stream. uid = %u", fn, uid);
  };
  if (kind == QVSOCKET_KIND_PUBLISH && uid == RtcRoomInfo.uid()) {
    RtcRoomInfo.Update(markRequested);
    if (!requested) return refuse();
    QVLOG_INFO("%s : publish stream success, uid = %u, streamId = %lld", fn, uid,
               static_cast<long long>(streamId));
    // The ready report is tied to the host: without one the record is still marked and the log
    // line written, but no report is made.
    if (auto* h = host()) {
      report("P5.ready");
      QVLOG_INFO("%s for TYPE_PUBLISH", fn);
      h->onPublished();
    }
  } else if (kind == QVSOCKET_KIND_SUBSCRIBE) {
    // Two different refusals: false here means there is no record for the uid, while a record
    // without a peerId is found but leaves requested false for the check below.
    if (!m_listRemoteStreams.UpdateByUid(uid, markRequested)) {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
      return;
    }
    if (!requested) return refuse();
    QVLOG_INFO("%s : subscribe stream success, uid = %u, streamId = %lld", fn, uid,
               static_cast<long long>(streamId));
    if (auto* h = host()) {
      reportUid("S5.ready", uid);
      QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
      h->onSubscribed(uid);
    }
  }
}

// ---------------------------------------------------------------- the manager's peer-connection
// events

void EngineMedia::onPeerStopResult(int code, int32_t peerId) {
  // Success and failure take the same path through statistics and event; the code only selects the
  // log texts and, at the end, the host's error 34.
  const char* fn = code == WEBRTC_EVENT_PEER_STOPPED
                       ? "CQvRtcEngineInternal::onStopPeerConnectionSuccess"
                       : "CQvRtcEngineInternal::onStopPeerConnectionFailed";
  if (code == WEBRTC_EVENT_PEER_STOPPED) {
    QVLOG_INFO("@@ %s peerId = %d @@", fn, peerId);
    QVLOG_INFO("%s - peerId Destroy Completed Successful. peerId = %d", fn, peerId);
  } else {
    errorReport("@@ %s peerId = %d @@", fn, peerId);
    QVLOG_INFO("%s - peerId Destroy Completed Failure. peerId = %d", fn, peerId);
  }
  // Dropped before the event is set, so the drop has been asked for by the time a waiting thread
  // wakes.
  statistics_.dropPeerStatistics(peerId);
  // The event is set after a failed stop too; otherwise a thread waiting on this peerId would not
  // learn that the stop is over. If no event is held for the peerId, the step is skipped.
  if (AutoHandle ev = m_mapEventStopPeerConnection.Get(peerId)) {
    QVLOG_INFO(code == WEBRTC_EVENT_PEER_STOPPED
                   ? " -- Step (4). OnStopPeerConnectionSuccess - set SetEvent signed, peerId = %d "
                   : " -- Step (4). OnStopPeerConnectionFailed - set SetEvent signed, peerId = %d ",
               peerId);
    ev->Set();
  }
  if (code == WEBRTC_EVENT_PEER_STOP_FAILED)
    if (auto* h = host()) h->onError(34, "onStopPeerConnectionFailed");
}

// Finds the stream behind a peerId, the own record first and then the remote list, and copies it
// to out. On false, local is false and out must not be relied on.
bool EngineMedia::streamOfPeer(int32_t peerId, RtcStreamInfo* out, bool* local) const {
  RtcStreamInfo own = RtcRoomInfo.Get();
  // A record without a connection has peerId 0, so without the test for more than 0 a lookup of
  // peerId 0 would match an own stream that is not published.
  if (peerId > 0 && own.peerId == peerId) {
    *out = own;
    *local = true;
    return true;
  }
  *local = false;
  return m_listRemoteStreams.FindByPeerId(peerId, out);
}

// Dispatches the manager's events. The code decides what data points to: a TWebrtc_PeerEvent for
// started, stopped and lost, a TWebrtc_SessionDescription for an offer, a TWebrtc_IceCandidate for
// a candidate. The start failure does not read it, and unknown codes are ignored.
void EngineMedia::onPeerEvent(int code, void* data) {
  CWebrtc_Manager* mgr = m_pManager;
  CQvSocket* sock = m_pWebSocket;
  switch (code) {
    case WEBRTC_EVENT_PEER_STARTED: {
      const char* fn = "CQvRtcEngineInternal::onStartPeerConnectionSuccess";
      int32_t peerId = static_cast<const TWebrtc_PeerEvent*>(data)->peerId;
      QVLOG_INFO("@@ %s @@", fn);
      if (!mgr) break;
      // Starts the negotiation; the offer comes back later as WEBRTC_EVENT_OFFER. A failure is
      // reported as error 36, yet the track settings below are still applied.
      bool r = mgr->CreateOffer(peerId);
      QVLOG_INFO("%s - m_pManager->CreateOffer() called! return value = %d", fn, r);
      if (!r) {
        errorReport("%s - m_pManager->CreateOffer() failed!", fn);
        if (auto* h = host()) h->onError(36, "m_pManager->CreateOffer() failed!");
      }
      mgr->SetTrackOption(1, 1);
      mgr->SetTrackOption(1, 16);
      mgr->SetTrackFlag(1, 1, 1);
      mgr->SetTrackFlag(1, 16, 1);
      mgr->SetTrackPriority(1, 1);
      mgr->SetTrackPriority(1, 16);
      mgr->SetTrackLimit(1, 16);
      mgr->SetTrackLimit(1, 1);
      break;
    }
    case WEBRTC_EVENT_PEER_START_FAILED:
      errorReport("@@ %s @@", "CQvRtcEngineInternal::onStartPeerConnectionFailed");
      if (auto* h = host())
        h->onError(33,
                   "onStartPeerConnectionFailed - init peer connection failed, may be occupied or "
                   "no device detected!");
      break;
    case WEBRTC_EVENT_PEER_STOPPED:
    case WEBRTC_EVENT_PEER_STOP_FAILED:
      onPeerStopResult(code, static_cast<const TWebrtc_PeerEvent*>(data)->peerId);
      break;
    case WEBRTC_EVENT_PEER_LOST: {
      // A lost media path ends its connection: the stream keeps its record (the signalling
      // server still lists it) without a peer, as after the server ended it.
      const char* fn = "CQvRtcEngineInternal::onPeerConnectionLost";
      const int32_t peerId = static_cast<const TWebrtc_PeerEvent*>(data)->peerId;
      RtcStreamInfo s;
      bool local = false;
      // An unknown peerId means the stream was ended in the meantime, so the event is only logged
      // and the host gets no error.
      if (!streamOfPeer(peerId, &s, &local)) {
        QVLOG_INFO("%s - peerId = %d is stopped already", fn, peerId);
        break;
      }
      errorReport("%s - the media path was lost, the connection is stopped. peerId = %d, uid = %u",
                  fn, peerId, s.uid);
      bool taken = false;
      // The lookup above returned a copy, so the record may have changed since. The peerId is
      // compared again inside the update, and only the caller that clears it stops the connection,
      // so a newer connection of the same stream is left alone.
      auto take = [&](RtcStreamInfo& r) {
        if (r.peerId != peerId) return;
        r.peerId = 0;
        r.ready = false;
        taken = true;
      };
      if (local)
        RtcRoomInfo.Update(take);
      else
        m_listRemoteStreams.UpdateByUid(s.uid, take);
      // The record is cleared before the stop, so a late offer or candidate of this peer no longer
      // finds a stream and is not sent.
      if (taken && mgr) {
        const bool ok = mgr->StopPeerConnection(peerId);
        QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
        deleteFrontState(s.uid);
      }
      if (auto* h = host())
        h->onError(33, "onPeerConnectionLost - the media path was lost (ICE, DTLS or no media)");
      break;
    }
    case WEBRTC_EVENT_OFFER: {
      const char* fn = "CQvRtcEngineInternal::onOffer";
      if (!sock) break;
      const auto* d = static_cast<const TWebrtc_SessionDescription*>(data);
      // -1 stands for no stream. A found record whose streamId is still -1 ends the same way: the
      // offer is logged and reported but not sent.
      int64_t streamId = -1;
      bool isLocal = false;
      RtcStreamInfo r;
      if (streamOfPeer(d->peerId, &r, &isLocal)) {
        streamId = r.streamId;
        if (isLocal)
          report("P3.sendOffer");
        else
          reportUid("S3.sendOffer", r.uid);
        QVLOG_INFO("%s for %s", fn, isLocal ? "TYPE_PUBLISH" : "TYPE_SUBSCRIBE");
      }
      // The length is bounded by the field, so a text that fills it without a terminator is not
      // read past its end.
      std::string sdp(d->sdp, strnlen(d->sdp, sizeof d->sdp));
      QVLOG_INFO("%s - streamID = %lld, peerId = %d, Offer = \n%s", fn,
                 static_cast<long long>(streamId), d->peerId, MaskSessionText(sdp).c_str());
      if (streamId == -1) {
        errorReport("%s - No corresponding stream was found. peerId = %d", fn, d->peerId);
        break;
      }
      if (sock->sendOffer(streamId, sdp))
        report(isLocal ? "P3.sendOfferSuccess" : "S3.sendOfferSuccess");
      else
        errorReport("%s - m_pWebSocket->sendOffer return false", fn);
      break;
    }
    case WEBRTC_EVENT_ICE_CANDIDATE: {
      const char* fn = "CQvRtcEngineInternal::onCandidate";
      const auto* c = static_cast<const TWebrtc_IceCandidate*>(data);
      // The "a=" makes the candidate an SDP attribute line, the form in which it is both masked
      // for the log and sent to the server.
      std::string cand =
          "a=" + std::string(c->candidate, strnlen(c->candidate, sizeof c->candidate));
      QVLOG_INFO("@@ %s @@ peerId = %d, Candidate = %s", fn, c->peerId,
                 MaskSessionText(cand).c_str());
      RtcStreamInfo r;
      bool isLocal = false;
      int64_t streamId = -1;
      if (streamOfPeer(c->peerId, &r, &isLocal)) {
        streamId = r.streamId;
        // Candidates are reported only until the stream is ready; later ones are still sent,
        // without a report.
        if (!r.ready) {
          if (isLocal)
            report("P.candidate");
          else
            reportUid("S.candidate", r.uid);
          QVLOG_INFO("%s for %s", fn, isLocal ? "TYPE_PUBLISH" : "TYPE_SUBSCRIBE");
        }
      } else {
        errorReport("%s - No corresponding stream was found. peerId = %d", fn, c->peerId);
        break;
      }
      // Without a socket the candidate is dropped, after it has been logged and possibly reported.
      if (sock)
        sock->sendCandidate(streamId, cand, std::string(c->mid, strnlen(c->mid, sizeof c->mid)),
                            c->mlineIndex);
      break;
    }
    default:
      break;
  }
}

}  // namespace qvrtc

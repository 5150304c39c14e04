#pragma once
// The media part: the local stream and the remote ones, publish and subscribe with their
// signalling and manager steps, the mutes, the peer connections and the frame observers.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine_links.h"
#include "engine_stats.h"
#include "stream_stats.h"

namespace qvrtc {

// PeerIds whose failed stream look-up a frame handler has already written: a peer that keeps
// sending after its record went away is written once, not once per frame or packet. Remembers
// the last kSize peers without allocating; peerIds are never reused.
class ReportedPeers {
 public:
  // True the first time a peerId is seen.
  bool First(int32_t peerId);

 private:
  static constexpr int kSize = 32;
  std::mutex m_;
  int32_t ids_[kSize] = {};
  int used_ = 0;
  int next_ = 0;
};

// Remote streams one room may hold: far above the largest lesson, so a server announcing
// streams without end cannot make the engine (and its host) keep them all.
constexpr size_t kMaxRemoteStreams = 64;

// Each holder owns its lock and none is held while calling out (manager, socket, host,
// statistics or reports).
class EngineMedia : public EnginePart {
 public:
  EngineMedia(EngineLinks& links, EngineStatistics& statistics)
      : EnginePart(links), statistics_(statistics) {}

  // The host's media calls.
  bool publish(QVRTC::HWND renderWindow, const QVRTC::RtcVideoAttribute* attribute);
  bool unPublish();
  bool subscribe(QVRTC::HWND renderWindow, unsigned uid, const QVRTC::RtcVideoAttribute* attribute);
  bool unSubscribe(unsigned uid);
  bool muteLocal(bool mute, bool video);
  bool muteRemote(unsigned uid, bool mute, bool video);

  // Signalling's stream events and publish and subscribe steps.
  void onAddStream(const SocketStreamDesc* stream);
  void onRemoveStream(int64_t streamId, uint32_t uid);
  void onPublished(int64_t streamId);
  void onSubscribed();
  void onUnPublished();
  void onUnSubscribed(int64_t streamId);
  void onStarted(int kind, int64_t streamId, uint32_t uid);
  void onAnswer(const SocketAnswerInfo* answer);
  void onReady(int kind, int64_t streamId, uint32_t uid);

  // The manager's peer-connection events (started, failed, stopped, lost, offer, candidate).
  void onPeerEvent(int code, void* data);

  // The frame observers.
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length);
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length);
  bool localSendFrame(int kind);
  bool onRenderReceiverFrame(int peerId);
  bool onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data, int length,
                           int peerId, int32_t last);

  // The room: the local uid a join names, the remote streams a joined room lists (the users the
  // host hears of), and what a left or ended room leaves.
  uint32_t localUid() const { return RtcRoomInfo.uid(); }
  const RoomInfoHolder& localRecord() const { return RtcRoomInfo; }
  void BeginRoom(uint32_t uid);
  std::vector<QVRTC::RtcRemoteUser> AddRoomStreams(const std::vector<SocketStreamDesc*>& streams,
                                                   uint32_t localUid, const char* fn);
  void EndRoom() { RtcRoomInfo.setUid(0); }
  // Stops every peer connection, waiting for each; false when one did not stop.
  bool clearLocalStreamSync();
  bool clearRemoteStreamSync();
  void ClearStopWaits() { m_mapEventStopPeerConnection.Clear(); }
  // The remote streams and the local record forgotten, without stopping anything.
  void DropRemoteStreams() { m_listRemoteStreams.TakeAll(); }
  void DropStreams();
  // A new room may be refused streams (and reported) again.
  void ResetRemoteCap() { remoteCapReported_ = false; }

  // The statistics' look-ups.
  StreamStatistics::Owner ownerOfPeer(int32_t peerId) const;
  uint32_t getUidForPeerID(int32_t peerId);

  void checkAndDeleteExpiredStream(uint32_t uid, int64_t streamId);
  bool StopPeerConnectionSync(int32_t peerId);

 private:
  friend class EngineTestAccess;  // tests only; defined beside them

  static int nextPeerId();
  // Adds an announced remote stream unless the room holds kMaxRemoteStreams; a refusal is
  // reported once per room.
  bool addRemoteStream(const RtcStreamInfo& r, const char* fn);
  // The stream record of a peer connection: the local one or a remote one.
  bool streamOfPeer(int32_t peerId, RtcStreamInfo* out, bool* local) const;
  void stopPeerAsync(int32_t peerId, const char* name);
  void onPeerStopResult(int code, int32_t peerId);
  void deleteFrontState(uint32_t uid) { statistics_.deleteFrontState(uid, RtcRoomInfo.uid()); }

  EngineStatistics& statistics_;
  RoomInfoHolder RtcRoomInfo;                   // owns its lock
  RemoteStreamList m_listRemoteStreams;         // owns its lock
  std::atomic<bool> remoteCapReported_{false};  // atomic
  StopEventMap m_mapEventStopPeerConnection;    // owns its lock
  // Frames.
  std::atomic<bool> firstFrame_[4] = {false, false, false, false};  // atomic
  ReportedPeers unknownRenderPeers_, unknownPacketPeers_;           // own their locks
  int peerStopWaitMs_ = 7000;  // the synchronous peer-connection stop; host thread (tests)
};

// An offer, answer or candidate as the log may show it: ICE password, fingerprint and
// addresses masked, every line kept.
std::string MaskSessionText(const std::string& text);

}  // namespace qvrtc

#pragma once
// The one engine object of the library: implements the host's engine interface and the
// callback interfaces of the signalling socket and the WebRTC manager by handing each call to
// the part whose state it works on (room and signalling, media, statistics, reports); starts
// and stops the engine and its WebRTC module itself.
#include <atomic>
#include <mutex>
#include <string>

#include "engine_links.h"
#include "engine_media.h"
#include "engine_reports.h"
#include "engine_room.h"
#include "engine_stats.h"
#include "engine_types.h"
#include "peerconnection/webrtc_manager.h"
#include "qvlibwebsocket/qv_socket.h"
#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

// The module start and stop waits: the event set-up waits on, published for the manager's
// event. Owns its lock.
class ModuleEvents {
 public:
  enum Kind { kStart, kStop };
  void Set(Kind k, AutoHandle ev);
  AutoHandle Get(Kind k) const;

 private:
  mutable std::mutex m_;
  AutoHandle m_hEventInitWebrtcModule, m_hEventUnitWebrtcModule;  // under m_
};

// No lock of its own is held while a part is called; the parts call one another only as the
// room calls media and statistics, media calls statistics, and statistics' deliveries look up
// media (see EngineStatistics for the one order where two parts' locks are held together).
class CQvRtcEngineInternal : public QVRTC::IRtcEngine,
                             public CQvSocketEventHandler,
                             public CWebrtc_ManagerObserver,
                             public CWebrtc_FrameObserver {
 public:
  CQvRtcEngineInternal();
  ~CQvRtcEngineInternal() override;

  // QVRTC::IRtcEngine
  void setConnectRateSvrInfo(const char* url, const char* topic) override;
  void setGrsUrl(const char* url) override { room_.setGrsUrl(url); }
  bool initEngine() override;
  bool initModule() override;
  bool unInitEngine() override;
  bool unInitModule() override;
  bool setCallback(QVRTC::IRtcEngineEventHandler* handler,
                   QVRTC::IPacketObserver* observer) override;
  bool setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) override {
    return room_.setNetworkNodePerfList(list, count);
  }
  bool joinRoom(const char* serverUrl, const char* connType, const char* roomName, int roomType,
                const char* userName, int uid, int roleType, int64_t duration, const char* platform,
                const char* clientVersion, const char* clientBuildInfo) override {
    return room_.joinRoom(serverUrl, connType, roomName, roomType, userName, uid, roleType,
                          duration, platform, clientVersion, clientBuildInfo);
  }
  bool leaveRoom() override { return room_.leaveRoom(); }
  bool leaveRoomSync() override {
    return room_.leaveRoomImpl("CQvRtcEngineInternal::leaveRoomSync", true);
  }
  bool signalPassThrough(const char* text) override { return room_.signalPassThrough(text); }
  bool publish(QVRTC::HWND renderWindow, const QVRTC::RtcVideoAttribute* attribute) override {
    return media_.publish(renderWindow, attribute);
  }
  bool unPublish() override { return media_.unPublish(); }
  bool subscribe(QVRTC::HWND renderWindow, unsigned uid,
                 const QVRTC::RtcVideoAttribute* attribute) override {
    return media_.subscribe(renderWindow, uid, attribute);
  }
  bool unSubscribe(unsigned uid) override { return media_.unSubscribe(uid); }
  bool reserved17() override { return true; }
  bool reserved18() override { return true; }
  bool muteLocalVideo(bool mute) override { return media_.muteLocal(mute, true); }
  bool muteRemoteVideo(unsigned uid, bool mute) override {
    return media_.muteRemote(uid, mute, true);
  }
  bool muteLocalAudio(bool mute) override { return media_.muteLocal(mute, false); }
  bool muteRemoteAudio(unsigned uid, bool mute) override {
    return media_.muteRemote(uid, mute, false);
  }
  bool reserved23(int32_t) override { return true; }
  bool reserved24(int32_t) override { return true; }
  void setTimerInterval(int ms) override { statistics_.setTimerInterval(ms); }
  int getTimerInterval() override { return statistics_.getTimerInterval(); }
  bool startStateRequest(bool serverReport) override {
    return statistics_.startStateRequest(serverReport);
  }
  bool stopStateRequest() override { return statistics_.stopStateRequest(); }
  bool isStateRequesting() override { return statistics_.isStateRequesting(); }
  bool sendSessionState(const QVRTC::SessionState* state) override {
    return statistics_.sendSessionState(state);
  }

  // CQvSocketEventHandler
  void onConnected(void*) override { room_.onConnected(); }
  void onJoinRoomSuccess(void*, SocketRoomInfo info) override { room_.onJoinRoomSuccess(info); }
  void onLeaveRoomSuccess(void*) override { room_.onLeaveRoomSuccess(); }
  void onPublished(void*, int64_t streamId) override { media_.onPublished(streamId); }
  void onSubscribed(void*) override { media_.onSubscribed(); }
  void onUnPublished(void*, int64_t) override { media_.onUnPublished(); }
  void onUnSubscribed(void*, int64_t streamId) override { media_.onUnSubscribed(streamId); }
  void onStarted(void*, int kind, int64_t streamId, uint32_t uid) override {
    media_.onStarted(kind, streamId, uid);
  }
  void onAnswer(void*, const SocketAnswerInfo* answer) override { media_.onAnswer(answer); }
  void onAddStream(void*, const SocketStreamDesc* stream) override { media_.onAddStream(stream); }
  void onRemoveStream(void*, int64_t streamId, uint32_t uid) override {
    media_.onRemoveStream(streamId, uid);
  }
  void onReady(void*, int kind, int64_t streamId, uint32_t uid) override {
    media_.onReady(kind, streamId, uid);
  }
  void onError(void* ctx, int errorType, const SocketErrorInfo* info) override {
    room_.onError(ctx, errorType, info);
  }
  void onReserved13(void*, int32_t, int32_t) override {}
  void onReserved14(void*) override {}
  void onReserved15(void*, std::string) override {}
  void onMediaMuted(void*, const SocketMuteNotice* notice) override { room_.onMediaMuted(notice); }
  void onStateSendInverval(void*, bool start, int intervalMs) override {
    statistics_.onStateSendInverval(start, intervalMs);
  }
  void onReserved18(void*) override {}
  void onReserved19(void*) override {}
  void onReserved20(void*) override {}

  // CWebrtc_ManagerObserver
  bool onEvent(int code, void* data) override;
  bool onState(tFrontState* records, int count) override;
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }

  // CWebrtc_FrameObserver
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) override {
    return media_.localCaptureAudioFrame(frame, length);
  }
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) override {
    return media_.localCaptureVideoFrame(frame, length);
  }
  bool localSendFrame(int kind, int32_t, int32_t) override { return media_.localSendFrame(kind); }
  bool onRenderReceiverFrame(int, int32_t, int32_t, int peerId) override {
    return media_.onRenderReceiverFrame(peerId);
  }
  bool onReserved4(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data, int length,
                           int peerId, int32_t last) override {
    return media_.onRtpReceiverPacket(kind, header, data, length, peerId, last);
  }
  bool onReserved6(int32_t, int32_t) override { return true; }
  bool onReserved7(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onReserved8(int32_t, int32_t, int32_t, int32_t) override { return true; }

  // One statistics tick, as the timer gives it.
  void onTimer() { statistics_.onTimer(); }
  // The process ends: the statistics timer and the state-request thread end with it, and a
  // join under way ends at once (its token request is ended as a leave ends it), unreported.
  void stopThreadsAtExit();

 private:
  friend class EngineTestAccess;  // tests only; defined beside them

  void report(const char* eventName) { links_.reports.report(eventName); }
  void errorReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The module start and stop waits: the event made and published (false after the error
  // report and the state change), the wait with its log lines.
  AutoHandle armModuleEvent(ModuleEvents::Kind kind, const char* fn, const char* name);
  int moduleWait(const AutoHandle& ev);
  // Ends a module start that failed: the engine is stopped as unInitEngine leaves it, the host's
  // handler kept. Always false, the start's result.
  bool stopAfterFailedStart(const char* fn);
  void onModuleEvent(int code);

  // First: the parts report and reach the outside components through it until they end.
  EngineLinks links_;
  std::string kafkaUrl_, kafkaTopic_;  // host thread only
  ModuleEvents moduleEvents_;          // owns its lock
  int moduleWaitMs_ = 15000;           // initModule and unInitModule; host thread (tests)
  // The parts, each owning its locks; the later ones use the earlier ones.
  EngineStatistics statistics_;
  EngineMedia media_;
  EngineRoom room_;
};

}  // namespace qvrtc

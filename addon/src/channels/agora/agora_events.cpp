#include "agora_events.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "agora_face_beautify.h"
#include "agora_object.h"
#include "channels/audio_channel.h"
#include "channels/video_wnd.h"
#include "module/bridge_window.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "services/core_configure.h"
#include "services/json_log.h"

using namespace agora_events;

namespace {

// A quality watchdog: consecutive bad samples and whether the measure was last reported good.
// Touched by the dispatcher only (the SDK delivers events on one thread).
struct Watchdog {
  int32_t badCount = 0;
  bool normal = true;
};
std::mutex g_watchMutex;  // the four watchdogs and the last own volume (tests dispatch too)
Watchdog g_network, g_cpu, g_localVideo, g_remoteVideo;
uint32_t g_lastOwnVolume = 0;

std::atomic<bool> g_localVideoFailed{false};
std::atomic<bool> g_ownVideoMuted{false};

// Per remote user: when the user joined and when its first video and audio are due.
struct RemoteWatch {
  int64_t joined = 0;
  int64_t videoDue = 0;  // 0: none pending
  int64_t audioDue = 0;
};
std::mutex g_remoteMutex;
std::map<uint32_t, RemoteWatch> g_remote;
int64_t g_lastRemoteJoin = 0;

int64_t Now() { return platform::SteadyMs(); }

// Milliseconds since `start`; 0 when nothing started.
int32_t Since(int64_t start) {
  if (start == 0) return 0;
  int64_t d = Now() - start;
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}

std::string Line(const Json::Value& v) { return platform::ToCompactJsonLine(v); }
void ToJs(const Json::Value& v) { PostJsonMessage(platform::ToCompactJson(v)); }
void ToJs(const char* text) { PostJsonMessage(text); }

Json::Value ElapsedUid(int elapsed, uint32_t uid) {
  Json::Value ep(Json::objectValue);
  ep["elapsed"] = elapsed;
  ep["uid"] = Json::UInt(uid);
  return ep;
}

// Under g_remoteMutex: the timer of one kind armed for the earliest pending deadline, or killed.
// Posted (never set directly) so that changes reach the window in the order they were decided.
void ArmRemoteTimerLocked(bool video) {
  int64_t earliest = 0;
  for (const auto& [uid, w] : g_remote) {
    int64_t due = video ? w.videoDue : w.audioDue;
    if (due != 0 && (earliest == 0 || due < earliest)) earliest = due;
  }
  const uint32_t id = video ? TIMER_REMOTE_VIDEO : TIMER_REMOTE_AUDIO;
  if (earliest == 0) {
    PostTimerChange(id, 0);
  } else {
    int64_t wait = std::max<int64_t>(1, earliest - Now());
    PostTimerChange(id, static_cast<uint32_t>(std::min<int64_t>(wait, INT32_MAX)));
  }
}

// One sample of a watchdog; `bad` decides, `count` is the configured run of bad samples.
void Sample(Watchdog& w, bool bad, int32_t count, const char* badName, const char* normalName,
            const std::string& ep, bool reportBad = true) {
  if (bad) {
    if (++w.badCount >= count) {
      if (reportBad) PostKeyPointToBI(badName, ep, 0);
      w.badCount = 0;
      w.normal = false;
    }
    return;
  }
  w.badCount = 0;
  if (!w.normal) PostKeyPointToBI(normalName, ep, 0);
  w.normal = true;
}

void VolumeIndication(const VolumeRecord& r) {
  if (r.count == 0) return;
  Json::Value data(Json::arrayValue);
  const unsigned n = std::min<unsigned>(r.count, 16);
  for (unsigned i = 0; i < n; ++i) {
    const auto& s = r.speakers[i];
    Json::Value entry(Json::objectValue);
    entry["uid"] = Json::UInt(s.uid);
    entry["value"] = static_cast<double>(s.volume) / 255;
    if (s.uid != 0) {
      data.append(entry);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(g_watchMutex);
      if (s.volume == g_lastOwnVolume) continue;
      g_lastOwnVolume = s.volume;
    }
    char text[150] = {};
    snprintf(text, sizeof text, "{\"MsgType\": \"agora speech analysis\",\"volume\":\"%u\"}",
             s.volume);
    ToJs(text);
    data.append(entry);
  }
  if (data.empty()) return;
  Json::Value event(Json::objectValue);
  event["MsgType"] = "volumn level";
  event["data"] = data;
  ToJs(event);
  LogTyped(event, "volumn level");
}

void DeviceState(const DeviceStateRecord& r) {
  if (r.deviceId.empty() || r.deviceState == agora::rtc::kDeviceStateActive) return;
  CAgoraObject& layer = CAgoraObject::Instance();
  const char* name;
  std::string inUse;
  if (r.kind == 2) {
    name = "video";
    inUse = layer.CurrentCamera();
  } else if (r.kind == 1 && r.deviceType == 0) {
    name = "speaker";
    inUse = layer.CurrentSpeaker();
  } else if (r.kind == 1 && r.deviceType == 1) {
    name = "mic";
    inUse = layer.CurrentMic();
  } else {
    return;
  }
  char text[1024] = {};
  if (r.deviceId == inUse)
    snprintf(text, sizeof text, "{\"MsgType\": \"deviceChange\",\"type\":\"%s\"}", name);
  else
    LogCommon("[%s]:device id is not equal", name);
  LogCommon("[%s]:cur device id :%s,_deviceId:%s", name, inUse.c_str(), r.deviceId.c_str());
  if (text[0] == '\0') return;
  face_glue::RequestRelease(false);
  ToJs(text);
  LogCommon("%s", text);
}

}  // namespace

namespace agora_events {

void SetLocalVideoFailed(bool failed) { g_localVideoFailed.store(failed); }
void SetOwnVideoMuted(bool muted) { g_ownVideoMuted.store(muted); }

void OnRemoteTimer(bool video) {
  const char* failed = video ? "remote_video_failed" : "remote_audio_failed";
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  const int64_t now = Now();
  for (auto it = g_remote.begin(); it != g_remote.end();) {
    int64_t& due = video ? it->second.videoDue : it->second.audioDue;
    if (due != 0 && due <= now) {
      due = 0;
      PostKeyPointToBI(failed, "", 0);
    }
    if (it->second.videoDue == 0 && it->second.audioDue == 0)
      it = g_remote.erase(it);
    else
      ++it;
  }
  ArmRemoteTimerLocked(video);
}

void StopRemoteWatches() {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_remote.clear();
  // The channel kills timers 4 and 5 itself.
}

size_t PendingRemoteWatches(bool video) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  return static_cast<size_t>(std::count_if(g_remote.begin(), g_remote.end(), [&](const auto& p) {
    return (video ? p.second.videoDue : p.second.audioDue) != 0;
  }));
}

void ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_network = g_cpu = g_localVideo = g_remoteVideo = Watchdog{};
    g_lastOwnVolume = 0;
  }
  g_localVideoFailed = false;
  g_ownVideoMuted = false;
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_remote.clear();
  g_lastRemoteJoin = 0;
}

}  // namespace agora_events

void OnAgoraEngineEvent(int eventId, const void* record) {
  const CoreConfigure config = GetCoreConfigure();
  const int64_t joinStart = CAgoraObject::Instance().JoinStart();
  switch (eventId) {
    case kError: {
      auto* r = static_cast<const ErrorRecord*>(record);
      if (!r || r->code == 18) return;
      LogCommon(" err = %d && msg = %s ", r->code, r->message.c_str());
      char ep[1024] = {};
      snprintf(ep, sizeof ep, "AGORA_EVENT_ERROR code:%d, msg:%s", r->code, r->message.c_str());
      PostKeyPointToBI("room_occurred_error", ep, 0);
      return;
    }
    case kJoinChannelSuccess: {
      auto* r = static_cast<const JoinRecord*>(record);
      face_glue::OnJoinSuccess();
      if (r)
        PostKeyPointToBI("join_room_success", Line(ElapsedUid(r->elapsed, r->uid)),
                         Since(joinStart));
      LogCommon("%s", "AGORA_EVENT_JOIN_SUC");
      if (platform::MessageWindow* w = bridge::MainWindow()) w->Post(WM_MESSAGE_AGORA_JOINED);
      return;
    }
    case kRejoinChannelSuccess: {
      auto* r = static_cast<const ElapsedRecord*>(record);
      PostKeyPointToBI("rejoin_channel_success", "", r ? r->elapsed : 0);
      return;
    }
    case kLeaveChannel:
      PostKeyPointToBI("leave_room_success", "", Since(joinStart));
      return;
    case kUserOffline: {
      auto* r = static_cast<const UidRecord*>(record);
      if (!r) return;
      {
        std::lock_guard<std::mutex> lock(g_remoteMutex);
        if (g_remote.erase(r->uid)) {
          ArmRemoteTimerLocked(true);
          ArmRemoteTimerLocked(false);
        }
      }
      char text[1024] = {};
      snprintf(text, sizeof text, "{\"MsgType\": \"RemoteUseroff\",\"uid\":\"%u\"}", r->uid);
      ToJs(text);
      PostKeyPointToBI("remote_leave", text, 0);
      return;
    }
    case kUserJoined: {
      auto* r = static_cast<const UidElapsedRecord*>(record);
      if (!r) return;
      LogCommon("%s", "remote_join");
      PostKeyPointToBI("remote_join", Line(ElapsedUid(r->elapsed, r->uid)), r->elapsed);
      std::lock_guard<std::mutex> lock(g_remoteMutex);
      const int64_t now = Now();
      g_lastRemoteJoin = now;
      RemoteWatch& w = g_remote[r->uid];
      w.joined = now;
      w.videoDue = now + int64_t(config.remote_video_time) * 1000;
      w.audioDue = now + int64_t(config.remote_audio_time) * 1000;
      ArmRemoteTimerLocked(true);
      ArmRemoteTimerLocked(false);
      return;
    }
    case kFirstRemoteVideoDecoded:
    case kFirstRemoteAudioFrame: {
      const bool video = eventId == kFirstRemoteVideoDecoded;
      uint32_t uid;
      int elapsed;
      if (video) {
        auto* r = static_cast<const RemoteVideoRecord*>(record);
        if (!r) return;
        uid = r->uid;
        elapsed = r->elapsed;
      } else {
        auto* r = static_cast<const UidElapsedRecord*>(record);
        if (!r) return;
        uid = r->uid;
        elapsed = r->elapsed;
      }
      int64_t joined;
      {
        std::lock_guard<std::mutex> lock(g_remoteMutex);
        joined = g_lastRemoteJoin;
        auto it = g_remote.find(uid);
        if (it != g_remote.end()) {
          joined = it->second.joined;
          (video ? it->second.videoDue : it->second.audioDue) = 0;
          if (it->second.videoDue == 0 && it->second.audioDue == 0) g_remote.erase(it);
          ArmRemoteTimerLocked(video);
        }
      }
      Json::Value ep = ElapsedUid(elapsed, uid);
      if (video) {
        LogCommon("AGORA_EVENT_REMOTE_VIDEO ret  = %d", static_cast<int>(uid));
        char text[1024] = {};
        snprintf(text, sizeof text, "{\"MsgType\": \"RemoteJoin\",\"uid\":\"%u\"}", uid);
        ToJs(text);
        PostKeyPointToBI("remote_video", Line(ep), Since(joined));
      } else {
        LogCommon("%s", "onFirstRemoteAudioFrame");
        Json::Value event(Json::objectValue);
        event["MsgType"] = "onFirstRemoteAudioFrame";
        event["uid"] = Json::UInt(uid);
        event["elapsed"] = elapsed;
        ToJs(event);
        PostKeyPointToBI("remote_audio", Line(ep), Since(joined));
      }
      return;
    }
    case kAudioQuality: {
      auto* r = static_cast<const AudioQualityRecord*>(record);
      if (!r) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "AudioQuality";
      event["uid"] = Json::UInt(r->uid);
      event["quality"] = r->quality;
      event["delay"] = r->delay;
      event["lost"] = r->lost;
      LogTyped(event, "AudioQuality");
      ToJs(event);
      return;
    }
    case kUserMuteAudio:
    case kUserMuteVideo: {
      auto* r = static_cast<const MuteRecord*>(record);
      if (!r) return;
      const bool video = eventId == kUserMuteVideo;
      const char* name = video ? "mute_remote_video" : "mute_remote_audio";
      if (video) {
        if (auto window = VideoWndManager::GetInstance().FindVideoWnd(r->uid))
          window->Show(!r->muted);
      }
      Json::Value event(Json::objectValue);
      event["MsgType"] = name;
      event["uid"] = Json::UInt(r->uid);
      event["mute"] = r->muted;
      ToJs(event);
      Json::Value ep(Json::objectValue);
      ep["mute"] = r->muted;
      ep["uid"] = Json::UInt(r->uid);
      const std::string epText = Line(ep);
      PostKeyPointToBI(name, epText, 0);
      if (video) LogCommon("mute_remote_video: %s", epText.c_str());
      return;
    }
    case kAudioVolumeIndication:
      if (record) VolumeIndication(*static_cast<const VolumeRecord*>(record));
      return;
    case kNetworkQuality: {
      auto* r = static_cast<const NetworkQualityRecord*>(record);
      if (!r) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "NetQA";
      event["uid"] = Json::UInt(r->uid);
      event["txQuality"] = r->txQuality;
      event["rxQuality"] = r->rxQuality;
      if (r->uid == 0) {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        Sample(g_network, r->rxQuality >= config.bad_network_value, config.bad_network_count,
               "bad_network", "normal_network", "");
      }
      ToJs(event);
      LogTyped(event, "NetworkQuality");
      return;
    }
    case kFirstLocalAudioFrame:
    case kFirstLocalVideoFrame: {
      auto* r = static_cast<const ElapsedRecord*>(record);
      const bool video = eventId == kFirstLocalVideoFrame;
      Json::Value ep(Json::objectValue);
      ep["elapsed"] = r ? r->elapsed : 0;
      PostKeyPointToBI(video ? "local_video" : "local_audio", Line(ep), Since(joinStart));
      PostTimerChange(video ? TIMER_LOCAL_VIDEO : TIMER_LOCAL_AUDIO, 0);
      const char* name = video ? "onFirstLocalVideoFrame" : "onFirstLocalAudioFrame";
      LogCommon("%s", name);
      Json::Value event(Json::objectValue);
      event["MsgType"] = name;
      ToJs(event);
      return;
    }
    case kDeviceStateChanged:
      if (record) DeviceState(*static_cast<const DeviceStateRecord*>(record));
      return;
    case kAudioDeviceVolumeChanged: {
      auto* r = static_cast<const DeviceVolumeRecord*>(record);
      if (!r) return;
      char text[1024] = {};
      snprintf(text, sizeof text, "{\"MsgType\": \"AudioVolumeChange\",\"type\":\"%d\"}",
               r->deviceType);
      ToJs(text);
      LogCommon("%s", text);
      return;
    }
    case kRtcStats: {
      auto* s = static_cast<const agora::rtc::RtcStats*>(record);
      if (!s) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "rtcStatus";
      event["duration"] = s->duration;
      event["txBytes"] = s->txBytes;
      event["rxBytes"] = s->rxBytes;
      event["txKBitRate"] = s->txKBitRate;
      event["rxKBitRate"] = s->rxKBitRate;
      event["rxAudioKBitRate"] = s->rxAudioKBitRate;
      event["txAudioKBitRate"] = s->txAudioKBitRate;
      event["rxVideoKBitRate"] = s->rxVideoKBitRate;
      event["txVideoKBitRate"] = s->txVideoKBitRate;
      event["uerCount"] = s->userCount;
      event["cpuAppUsage"] = s->cpuAppUsage;
      event["cpuTotalUsage"] = s->cpuTotalUsage;
      {
        Json::Value ep(Json::objectValue);
        ep["cpu"] = s->cpuTotalUsage;
        std::lock_guard<std::mutex> lock(g_watchMutex);
        Sample(g_cpu, s->cpuTotalUsage >= static_cast<double>(config.bad_cpu_value),
               config.bad_cpu_count, "bad_cpu", "normal_cpu", Line(ep));
      }
      LogTyped(event, "rtcStatus");
      ToJs(event);
      return;
    }
    case kLocalVideoStats: {
      auto* s = static_cast<const agora::rtc::LocalVideoStats*>(record);
      if (!s) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "LocalVideoStats";
      event["sentBitrate"] = s->sentBitrate;
      event["sentFrameRate"] = s->sentFrameRate;
      LogTyped(event, "LocalVideoStats");
      ToJs(event);
      const bool report = !g_localVideoFailed.load() && !g_ownVideoMuted.load();
      std::lock_guard<std::mutex> lock(g_watchMutex);
      Sample(g_localVideo, s->sentFrameRate <= config.bad_local_video_value,
             config.bad_local_video_count, "bad_local_video", "normal_local_video", "", report);
      return;
    }
    case kRemoteVideoStats: {
      auto* s = static_cast<const agora::rtc::RemoteVideoStats*>(record);
      if (!s) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "RemoteVideoStats";
      event["uid"] = Json::UInt(s->uid);
      event["delay"] = s->delay;
      event["width"] = s->width;
      event["height"] = s->height;
      event["receivedBitrate"] = s->receivedBitrate;
      event["receivedFrameRate"] = s->receivedFrameRate;
      LogTyped(event, "RemoteVideoStats");
      ToJs(event);
      std::lock_guard<std::mutex> lock(g_watchMutex);
      Sample(g_remoteVideo, s->receivedFrameRate <= config.bad_remote_video_value,
             config.bad_remote_video_count, "bad_remote_video", "normal_remote_video", "");
      return;
    }
    case kConnectionLost: {
      Json::Value event(Json::objectValue);
      event["MsgType"] = "ConnectionLost";
      ToJs(event);
      PostKeyPointToBI("connection_lost", "", 0);
      return;
    }
    case kLastmileQuality: {
      auto* r = static_cast<const QualityRecord*>(record);
      if (!r) return;
      Json::Value event(Json::objectValue);
      event["MsgType"] = "LastMileQuality";
      event["quality"] = r->quality;
      ToJs(event);
      return;
    }
    case kAudioMixingFinished: {
      Json::Value event(Json::objectValue);
      event["MsgType"] = "AudioMixingFinished";
      ToJs(event);
      return;
    }
    default:
      return;
  }
}

// ---- the handler ----

CAGEngineEventHandler& AgoraEventHandler() {
  static CAGEngineEventHandler* handler = new CAGEngineEventHandler();
  return *handler;
}

void CAGEngineEventHandler::SetDispatcher(Dispatcher dispatcher) { dispatcher_.store(dispatcher); }

void CAGEngineEventHandler::Dispatch(int eventId, const void* record) {
  if (Dispatcher d = dispatcher_.load()) d(eventId, record);
}

#define HANDLER_NAME(fn) "CAGEngineEventHandler::" #fn

using agora::rtc::uid_t;

void CAGEngineEventHandler::onError(int err, const char* msg) {
  ErrorRecord r{err, msg ? msg : ""};
  Dispatch(kError, &r);
}
void CAGEngineEventHandler::onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  LogCommon("<%s> uid=%d,elapsed=%d,channel=%s", HANDLER_NAME(onJoinChannelSuccess),
            static_cast<int>(uid), elapsed, channel ? channel : "");
  JoinRecord r{channel ? channel : "", uid, elapsed};
  Dispatch(kJoinChannelSuccess, &r);
}
void CAGEngineEventHandler::onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  LogCommon(" <%s> channel = %s && uid= %d && elapsed = %d", HANDLER_NAME(onRejoinChannelSuccess),
            channel ? channel : "", static_cast<int>(uid), elapsed);
  ElapsedRecord r{elapsed};
  Dispatch(kRejoinChannelSuccess, &r);
}
void CAGEngineEventHandler::onLeaveChannel(const agora::rtc::RtcStats&) {
  Dispatch(kLeaveChannel, nullptr);
}
void CAGEngineEventHandler::onUserOffline(uid_t uid, int reason) {
  LogCommon(" <%s> uid=%d,reason=%d", HANDLER_NAME(onUserOffline), static_cast<int>(uid), reason);
  UidRecord r{uid};
  Dispatch(kUserOffline, &r);
}
void CAGEngineEventHandler::onUserJoined(uid_t uid, int elapsed) {
  LogCommon("<%s> uid=%d,elapsed=%d", HANDLER_NAME(onUserJoined), static_cast<int>(uid), elapsed);
  UidElapsedRecord r{uid, elapsed};
  Dispatch(kUserJoined, &r);
}
void CAGEngineEventHandler::onFirstRemoteVideoDecoded(uid_t uid, int width, int height,
                                                      int elapsed) {
  LogCommon("<%s> uid=%d,width=%d,height=%d,elapsed=%d", HANDLER_NAME(onFirstRemoteVideoDecoded),
            static_cast<int>(uid), width, height, elapsed);
  RemoteVideoRecord r{uid, width, height, elapsed};
  Dispatch(kFirstRemoteVideoDecoded, &r);
}
void CAGEngineEventHandler::onAudioQuality(uid_t uid, int quality, unsigned short delay,
                                           unsigned short lost) {
  AudioQualityRecord r{uid, quality, delay, lost};
  Dispatch(kAudioQuality, &r);
}
void CAGEngineEventHandler::onUserMuteAudio(uid_t uid, bool muted) {
  LogCommon("<%s> >> uid=%d,muted=%d", HANDLER_NAME(onUserMuteAudio), static_cast<int>(uid),
            muted ? 1 : 0);
  MuteRecord r{uid, muted};
  Dispatch(kUserMuteAudio, &r);
}
void CAGEngineEventHandler::onUserMuteVideo(uid_t uid, bool muted) {
  LogCommon(" <%s>  uid=%u,muted=%d", HANDLER_NAME(onUserMuteVideo), uid, muted ? 1 : 0);
  MuteRecord r{uid, muted};
  Dispatch(kUserMuteVideo, &r);
}
void CAGEngineEventHandler::onAudioVolumeIndication(const agora::rtc::AudioVolumeInfo* speakers,
                                                    unsigned int speakerNumber, int totalVolume) {
  if (speakerNumber == 0 || !speakers) return;
  VolumeRecord r{};
  r.count = std::min(speakerNumber, 16u);
  for (unsigned i = 0; i < r.count; ++i) r.speakers[i] = speakers[i];
  if (r.count == 1 && r.speakers[0].uid == 0)
    r.speakers[0].volume = static_cast<unsigned int>(totalVolume);
  Dispatch(kAudioVolumeIndication, &r);
}
void CAGEngineEventHandler::onNetworkQuality(uid_t uid, int txQuality, int rxQuality) {
  NetworkQualityRecord r{uid, txQuality, rxQuality};
  Dispatch(kNetworkQuality, &r);
}
void CAGEngineEventHandler::onFirstLocalAudioFrame(int elapsed) {
  LogCommon("<%s> elapsed=%d", HANDLER_NAME(onFirstLocalAudioFrame), elapsed);
  ElapsedRecord r{elapsed};
  Dispatch(kFirstLocalAudioFrame, &r);
}
void CAGEngineEventHandler::onFirstRemoteAudioFrame(uid_t uid, int elapsed) {
  LogCommon("<%s> uid=%u, elapsed=%d", HANDLER_NAME(onFirstRemoteAudioFrame), uid, elapsed);
  UidElapsedRecord r{uid, elapsed};
  Dispatch(kFirstRemoteAudioFrame, &r);
}
void CAGEngineEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed) {
  LogCommon("<%s> width=%d,height=%d,elapsed=%d", HANDLER_NAME(onFirstLocalVideoFrame), width,
            height, elapsed);
  ElapsedRecord r{elapsed};
  Dispatch(kFirstLocalVideoFrame, &r);
}
void CAGEngineEventHandler::onAudioDeviceStateChanged(const char* deviceId, int deviceType,
                                                      int deviceState) {
  DeviceStateRecord r{1, deviceId ? deviceId : "", deviceType, deviceState};
  Dispatch(kDeviceStateChanged, &r);
}
void CAGEngineEventHandler::onVideoDeviceStateChanged(const char* deviceId, int deviceType,
                                                      int deviceState) {
  DeviceStateRecord r{2, deviceId ? deviceId : "", deviceType, deviceState};
  Dispatch(kDeviceStateChanged, &r);
}
void CAGEngineEventHandler::onAudioDeviceVolumeChanged(int deviceType, int volume, bool muted) {
  if (!muted) return;
  DeviceVolumeRecord r{deviceType, volume, muted};
  Dispatch(kAudioDeviceVolumeChanged, &r);
}
void CAGEngineEventHandler::onRtcStats(const agora::rtc::RtcStats& stats) {
  Dispatch(kRtcStats, &stats);
}
void CAGEngineEventHandler::onLocalVideoStats(const agora::rtc::LocalVideoStats& stats) {
  Dispatch(kLocalVideoStats, &stats);
}
void CAGEngineEventHandler::onRemoteVideoStats(const agora::rtc::RemoteVideoStats& stats) {
  Dispatch(kRemoteVideoStats, &stats);
}
void CAGEngineEventHandler::onConnectionLost() {
  LogCommon("<%s> ", HANDLER_NAME(onConnectionLost));
  Dispatch(kConnectionLost, nullptr);
}
void CAGEngineEventHandler::onLastmileQuality(int quality) {
  LogCommon("<%s>quality=%d", HANDLER_NAME(onLastmileQuality), quality);
  QualityRecord r{quality};
  Dispatch(kLastmileQuality, &r);
}
void CAGEngineEventHandler::onAudioMixingFinished() {
  LogCommon("<%s> ", HANDLER_NAME(onAudioMixingFinished));
  Dispatch(kAudioMixingFinished, nullptr);
}
void CAGEngineEventHandler::onFirstRemoteVideoFrame(uid_t uid, int width, int height, int elapsed) {
  LogCommon("<%s> uid=%d,width=%d,height=%d,elapsed=%d", HANDLER_NAME(onFirstRemoteVideoFrame),
            static_cast<int>(uid), width, height, elapsed);
}
void CAGEngineEventHandler::onCameraReady() { LogCommon("<%s> ", HANDLER_NAME(onCameraReady)); }
void CAGEngineEventHandler::onVideoStopped() { LogCommon("<%s> ", HANDLER_NAME(onVideoStopped)); }
void CAGEngineEventHandler::onAudioTransportQuality(uid_t uid, unsigned short delay,
                                                    unsigned short lost) {
  LogCommon(" <%s> uid=%d,delay=%d(ms),lost=%d%%", HANDLER_NAME(onAudioTransportQuality),
            static_cast<int>(uid), delay, lost);
}
void CAGEngineEventHandler::onVideoTransportQuality(uid_t uid, unsigned short delay,
                                                    unsigned short lost) {
  LogCommon(" <%s> uid=%d,delay=%d(ms),lost=%d%%", HANDLER_NAME(onVideoTransportQuality),
            static_cast<int>(uid), delay, lost);
}
void CAGEngineEventHandler::onAudioRecorderException(int elapsed) {
  LogCommon(" <%s>  >> elapsed=%d", HANDLER_NAME(onAudioRecorderException), elapsed);
}

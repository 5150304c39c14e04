/*
 * Turns Agora SDK callbacks into messages for JavaScript, analytics key points, log lines and
 * watchdog decisions. A callback that has an event id passes a record, or null, to Dispatch; the
 * installed dispatcher, OnAgoraEngineEvent, finds the id in kRoutes and runs its handler on the
 * calling thread. Handlers share one EventState: the remote watches and the quality watches each
 * have a mutex, and the two local-video flags are atomic. A join creates a user's deadlines; first
 * frames, a departure, OnRemoteTimer or StopRemoteWatches clear them. Timer changes are posted, so
 * the window's thread carries them out.
 */
#include "agora_events.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "agora_events_state.h"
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

namespace agora_events {
namespace {
// The one state shared by the SDK callbacks, the timer expiry and the channel's flag setters. It
// sits in an unnamed namespace, so other files reach it through State() alone.
EventState eventState;
}  // namespace
EventState& State() { return eventState; }
}  // namespace agora_events

namespace {

// Deadlines and remote join times are taken from this steady clock, so a change of the system's
// wall clock neither fires a watchdog early nor distorts a duration.
int64_t Now() { return platform::SteadyMs(); }

// Milliseconds since `start`; 0 when nothing started.
int32_t Since(int64_t start) {
  if (start == 0) return 0;
  int64_t d = Now() - start;
  // The difference is taken in 64 bits and clamped before narrowing: a start of 5000 at time 7500
  // gives 2500, a start in the future gives 0, and a very long span stops at INT32_MAX instead of
  // wrapping.
  return static_cast<int32_t>(std::clamp<int64_t>(d, 0, INT32_MAX));
}
int32_t SinceJoinStart() { return Since(CAgoraObject::Instance().JoinStart()); }

std::string Line(const Json::Value& v) { return platform::ToCompactJsonLine(v); }
void ToJs(const Json::Value& v) { PostJsonMessage(platform::ToCompactJson(v)); }
// The text goes out as it stands, so the caller must already have built valid JSON; the snprintf
// callers do so by inserting only numbers and fixed names.
void ToJs(const char* text) { PostJsonMessage(text); }

Json::Value ElapsedUid(int elapsed, uint32_t uid) {
  Json::Value ep(Json::objectValue);
  ep["elapsed"] = elapsed;
  ep["uid"] = Json::UInt(uid);
  return ep;
}

// Holding the remote watches' mu: the timer of one kind armed for the earliest pending
// deadline, or killed. Posted (never set directly) so that changes reach the window in the
// order they were decided.
void ArmRemoteTimerLocked(const RemoteWatches& remote, bool video) {
  // Zero means no deadline, both in a watch and in earliest. With deadlines 0, 9000 and 7000 the
  // loop skips the first and ends with 7000; at time 6500 the timer is then asked for 500 ms.
  int64_t earliest = 0;
  for (const auto& [uid, w] : remote.users) {
    int64_t due = video ? w.videoDue : w.audioDue;
    if (due != 0 && (earliest == 0 || due < earliest)) earliest = due;
  }
  const uint32_t id = video ? TIMER_REMOTE_VIDEO : TIMER_REMOTE_AUDIO;
  if (earliest == 0) {
    PostTimerChange(id, 0);
  } else {
    // An overdue deadline still gives a wait of at least 1, because a period of 0 is the request
    // to kill the timer.
    int64_t wait = std::max<int64_t>(1, earliest - Now());
    PostTimerChange(id, static_cast<uint32_t>(std::min<int64_t>(wait, INT32_MAX)));
  }
}

// One sample of a watchdog (its QualityWatch's mu held); `bad` decides, `count` is the
// configured run of bad samples.
void Sample(Watchdog& w, bool bad, int32_t count, const char* badName, const char* normalName,
            const std::string& ep, bool reportBad = true) {
  if (bad) {
    // With count 3, the third bad sample in a row posts badName and restarts the count, so a
    // lasting bad spell is posted again at the sixth and the ninth.
    if (++w.badCount >= count) {
      if (reportBad) PostKeyPointToBI(badName, ep, 0);
      w.badCount = 0;
      // Set even when reportBad is false, so the next good sample still posts normalName after a
      // run that was not itself posted.
      w.normal = false;
    }
    return;
  }
  // One good sample ends the run. normalName is posted only if a full bad run came before, so with
  // count 3 two bad samples followed by a good one post nothing.
  w.badCount = 0;
  if (!w.normal) PostKeyPointToBI(normalName, ep, 0);
  w.normal = true;
}

// ---- one handler per event; a handler given a null record does what its event does without one

void OnError(const ErrorRecord& r) {
  // Code 18 leaves no trace here: no log line and no key point.
  if (r.code == 18) return;
  LogCommon(" err = %d && msg = %s ", r.code, r.message.c_str());
  char ep[1024] = {};
  snprintf(ep, sizeof ep, "AGORA_EVENT_ERROR code:%d, msg:%s", r.code, r.message.c_str());
  PostKeyPointToBI("room_occurred_error", ep, 0);
}

void OnJoinChannelSuccess(const JoinRecord* r) {
  face_glue::OnJoinSuccess();
  // Without a record only the key point is skipped; the calls around it still run.
  if (r)
    PostKeyPointToBI("join_room_success", Line(ElapsedUid(r->elapsed, r->uid)), SinceJoinStart());
  LogCommon("%s", "AGORA_EVENT_JOIN_SUC");
  // Posted rather than handled here because this runs on the SDK's thread; with no main window the
  // message is dropped.
  if (platform::MessageWindow* w = bridge::MainWindow()) w->Post(WM_MESSAGE_AGORA_JOINED);
}

void OnRejoinChannelSuccess(const ElapsedRecord* r) {
  // The value is the SDK's own elapsed time, not the time since JoinStart that the join and leave
  // key points use.
  PostKeyPointToBI("rejoin_channel_success", "", r ? r->elapsed : 0);
}

void OnLeaveChannel(const void*) { PostKeyPointToBI("leave_room_success", "", SinceJoinStart()); }

void OnUserOffline(const UidRecord& r) {
  {
    RemoteWatches& remote = State().remote;
    std::lock_guard<std::mutex> lock(remote.mu);
    // A user whose watch has already ended has no entry, and then no timer changes. Otherwise both
    // kinds are rearmed, since the departing user may have held the earliest deadline of either.
    if (remote.users.erase(r.uid)) {
      ArmRemoteTimerLocked(remote, true);
      ArmRemoteTimerLocked(remote, false);
    }
  }
  // The same JSON text serves as the JavaScript message and as the key point's detail. The lock is
  // already released at this point.
  char text[1024] = {};
  snprintf(text, sizeof text, "{\"MsgType\": \"RemoteUseroff\",\"uid\":\"%u\"}", r.uid);
  ToJs(text);
  PostKeyPointToBI("remote_leave", text, 0);
}

void OnUserJoined(const UidElapsedRecord& r) {
  const CoreConfigure config = GetCoreConfigure();
  LogCommon("%s", "remote_join");
  PostKeyPointToBI("remote_join", Line(ElapsedUid(r.elapsed, r.uid)), r.elapsed);
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  const int64_t now = Now();
  remote.lastJoin = now;
  // Creates the entry or reuses one left from an earlier join. The join time and both deadlines
  // are then overwritten, so a repeated join restarts the user's watch.
  RemoteWatch& w = remote.users[r.uid];
  w.joined = now;
  // The configured times are in seconds. A remote_video_time of 10 at now 50000 gives a deadline
  // of 60000; widening to 64 bits before multiplying prevents int overflow.
  w.videoDue = now + int64_t(config.remote_video_time) * 1000;
  w.audioDue = now + int64_t(config.remote_audio_time) * 1000;
  ArmRemoteTimerLocked(remote, true);
  ArmRemoteTimerLocked(remote, false);
}

// A remote user's first video or audio ends that user's watch of the kind; the key point's
// value is the time since that user joined (or since the last join when no watch is left).
int64_t EndRemoteWatch(uint32_t uid, bool video) {
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  int64_t joined = remote.lastJoin;
  auto it = remote.users.find(uid);
  if (it != remote.users.end()) {
    joined = it->second.joined;
    (video ? it->second.videoDue : it->second.audioDue) = 0;
    // The entry goes only when both kinds are finished. After a user's first video, an outstanding
    // audio deadline keeps it, and with it the join time that the first audio will be measured
    // from.
    if (it->second.videoDue == 0 && it->second.audioDue == 0) remote.users.erase(it);
    // Only this kind's deadline changed, so only its timer needs rearming: the next earliest user
    // takes over, or the timer is killed if none is left.
    ArmRemoteTimerLocked(remote, video);
  }
  return joined;
}

void OnFirstRemoteVideoDecoded(const RemoteVideoRecord& r) {
  const int64_t joined = EndRemoteWatch(r.uid, true);
  LogCommon("AGORA_EVENT_REMOTE_VIDEO ret  = %d", static_cast<int>(r.uid));
  char text[1024] = {};
  snprintf(text, sizeof text, "{\"MsgType\": \"RemoteJoin\",\"uid\":\"%u\"}", r.uid);
  ToJs(text);
  // Two times are sent: the SDK's elapsed in the detail and, as the value, the time since this
  // user joined. A join at 1000 with video at 1800 gives 800.
  PostKeyPointToBI("remote_video", Line(ElapsedUid(r.elapsed, r.uid)), Since(joined));
}

void OnFirstRemoteAudioFrame(const UidElapsedRecord& r) {
  const int64_t joined = EndRemoteWatch(r.uid, false);
  LogCommon("%s", "onFirstRemoteAudioFrame");
  Json::Value event(Json::objectValue);
  event["MsgType"] = "onFirstRemoteAudioFrame";
  // Here uid is a JSON number, while RemoteJoin and RemoteUseroff carry it as a string; the reader
  // in JavaScript depends on each form.
  event["uid"] = Json::UInt(r.uid);
  event["elapsed"] = r.elapsed;
  ToJs(event);
  PostKeyPointToBI("remote_audio", Line(ElapsedUid(r.elapsed, r.uid)), Since(joined));
}

void OnAudioQuality(const AudioQualityRecord& r) {
  Json::Value event(Json::objectValue);
  event["MsgType"] = "AudioQuality";
  event["uid"] = Json::UInt(r.uid);
  event["quality"] = r.quality;
  event["delay"] = r.delay;
  event["lost"] = r.lost;
  LogTyped(event, "AudioQuality");
  ToJs(event);
}

void UserMute(const MuteRecord& r, bool video) {
  const char* name = video ? "mute_remote_video" : "mute_remote_audio";
  if (video) {
    // The user's video window is hidden on mute and shown again on unmute; a user without a window
    // still gets the message and the key point.
    if (auto window = VideoWndManager::GetInstance().FindVideoWnd(r.uid)) window->Show(!r.muted);
  }
  Json::Value event(Json::objectValue);
  event["MsgType"] = name;
  event["uid"] = Json::UInt(r.uid);
  event["mute"] = r.muted;
  ToJs(event);
  Json::Value ep(Json::objectValue);
  ep["mute"] = r.muted;
  ep["uid"] = Json::UInt(r.uid);
  const std::string epText = Line(ep);
  PostKeyPointToBI(name, epText, 0);
  if (video) LogCommon("mute_remote_video: %s", epText.c_str());
}
void OnUserMuteAudio(const MuteRecord& r) { UserMute(r, false); }
void OnUserMuteVideo(const MuteRecord& r) { UserMute(r, true); }

void OnAudioVolumeIndication(const VolumeRecord& r) {
  if (r.count == 0) return;
  Json::Value data(Json::arrayValue);
  // Bounds the loop to the 16 entries of the record's array, whatever count says.
  const unsigned n = std::min<unsigned>(r.count, 16);
  for (unsigned i = 0; i < n; ++i) {
    const auto& s = r.speakers[i];
    Json::Value entry(Json::objectValue);
    entry["uid"] = Json::UInt(s.uid);
    // Scales the SDK's range of 0 to 255 to 0 to 1: a volume of 51 becomes 0.2.
    entry["value"] = static_cast<double>(s.volume) / 255;
    if (s.uid != 0) {
      data.append(entry);
      continue;
    }
    {
      QualityWatch& quality = State().quality;
      std::lock_guard<std::mutex> lock(quality.mu);
      // Entries with uid 0 are the local user's. An unchanged own volume is left out of data as
      // well as the speech message: after 40, another 40 adds nothing, while 41 is sent and
      // remembered. The continue also releases the lock.
      if (s.volume == quality.lastOwnVolume) continue;
      quality.lastOwnVolume = s.volume;
    }
    char text[150] = {};
    snprintf(text, sizeof text, "{\"MsgType\": \"agora speech analysis\",\"volume\":\"%u\"}",
             s.volume);
    ToJs(text);
    data.append(entry);
  }
  // Reached when the only sample was an unchanged own volume; neither JavaScript nor the log gets
  // an empty list.
  if (data.empty()) return;
  Json::Value event(Json::objectValue);
  event["MsgType"] = "volumn level";
  event["data"] = data;
  ToJs(event);
  LogTyped(event, "volumn level");
}

void OnNetworkQuality(const NetworkQualityRecord& r) {
  const CoreConfigure config = GetCoreConfigure();
  Json::Value event(Json::objectValue);
  event["MsgType"] = "NetQA";
  event["uid"] = Json::UInt(r.uid);
  event["txQuality"] = r.txQuality;
  event["rxQuality"] = r.rxQuality;
  // Only samples with uid 0, the local user, feed the watchdog, and only their receiving side. A
  // higher number means worse quality, hence the test with >=.
  if (r.uid == 0) {
    QualityWatch& quality = State().quality;
    std::lock_guard<std::mutex> lock(quality.mu);
    Sample(quality.network, r.rxQuality >= config.bad_network_value, config.bad_network_count,
           "bad_network", "normal_network", "");
  }
  ToJs(event);
  LogTyped(event, "NetworkQuality");
}

void FirstLocalFrame(const ElapsedRecord* r, bool video) {
  Json::Value ep(Json::objectValue);
  ep["elapsed"] = r ? r->elapsed : 0;
  PostKeyPointToBI(video ? "local_video" : "local_audio", Line(ep), SinceJoinStart());
  // The first frame ends the local watchdog of this kind: a period of 0 asks the window's thread
  // to kill its timer.
  PostTimerChange(video ? TIMER_LOCAL_VIDEO : TIMER_LOCAL_AUDIO, 0);
  const char* name = video ? "onFirstLocalVideoFrame" : "onFirstLocalAudioFrame";
  LogCommon("%s", name);
  Json::Value event(Json::objectValue);
  event["MsgType"] = name;
  ToJs(event);
}
void OnFirstLocalAudioFrame(const ElapsedRecord* r) { FirstLocalFrame(r, false); }
void OnFirstLocalVideoFrame(const ElapsedRecord* r) { FirstLocalFrame(r, true); }

void OnDeviceStateChanged(const DeviceStateRecord& r) {
  // Only a device that is no longer active matters here, and only if it has an id to compare with
  // the device in use.
  if (r.deviceId.empty() || r.deviceState == agora::rtc::kDeviceStateActive) return;
  CAgoraObject& layer = CAgoraObject::Instance();
  const char* name;
  std::string inUse;
  // Kind and type together pick the device to compare: 2 is the camera, 1 with type 0 the speaker,
  // 1 with type 1 the mic. Any other pair is ignored without a log line.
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
  // The text is filled only when the ids matched, so an empty one means the change concerned a
  // device not in use, and JavaScript is not told.
  if (text[0] == '\0') return;
  face_glue::RequestRelease(false);
  ToJs(text);
  LogCommon("%s", text);
}

void OnAudioDeviceVolumeChanged(const DeviceVolumeRecord& r) {
  char text[1024] = {};
  // Only the device type is passed on, as a string; volume and muted stay in the record.
  snprintf(text, sizeof text, "{\"MsgType\": \"AudioVolumeChange\",\"type\":\"%d\"}", r.deviceType);
  ToJs(text);
  LogCommon("%s", text);
}

void OnRtcStats(const agora::rtc::RtcStats& s) {
  const CoreConfigure config = GetCoreConfigure();
  Json::Value event(Json::objectValue);
  event["MsgType"] = "rtcStatus";
  event["duration"] = s.duration;
  event["txBytes"] = s.txBytes;
  event["rxBytes"] = s.rxBytes;
  event["txKBitRate"] = s.txKBitRate;
  event["rxKBitRate"] = s.rxKBitRate;
  event["rxAudioKBitRate"] = s.rxAudioKBitRate;
  event["txAudioKBitRate"] = s.txAudioKBitRate;
  event["rxVideoKBitRate"] = s.rxVideoKBitRate;
  event["txVideoKBitRate"] = s.txVideoKBitRate;
  event["uerCount"] = s.userCount;
  event["cpuAppUsage"] = s.cpuAppUsage;
  event["cpuTotalUsage"] = s.cpuTotalUsage;
  {
    // The reading goes along as detail, so bad_cpu shows the sample that completed the run and
    // normal_cpu the one that ended it. The lock covers only the sampling and is released before
    // the log and JavaScript calls.
    Json::Value ep(Json::objectValue);
    ep["cpu"] = s.cpuTotalUsage;
    QualityWatch& quality = State().quality;
    std::lock_guard<std::mutex> lock(quality.mu);
    Sample(quality.cpu, s.cpuTotalUsage >= static_cast<double>(config.bad_cpu_value),
           config.bad_cpu_count, "bad_cpu", "normal_cpu", Line(ep));
  }
  LogTyped(event, "rtcStatus");
  ToJs(event);
}

void OnLocalVideoStats(const agora::rtc::LocalVideoStats& s) {
  const CoreConfigure config = GetCoreConfigure();
  Json::Value event(Json::objectValue);
  event["MsgType"] = "LocalVideoStats";
  event["sentBitrate"] = s.sentBitrate;
  event["sentFrameRate"] = s.sentFrameRate;
  LogTyped(event, "LocalVideoStats");
  ToJs(event);
  // While local video has failed or is muted, low frame rates still count toward the run, but
  // bad_local_video is not posted.
  const bool report = !State().localVideoFailed.load() && !State().ownVideoMuted.load();
  QualityWatch& quality = State().quality;
  std::lock_guard<std::mutex> lock(quality.mu);
  // A frame rate at or below the threshold is bad: with bad_local_video_value 5, a rate of 5
  // counts and a rate of 6 clears the run.
  Sample(quality.localVideo, s.sentFrameRate <= config.bad_local_video_value,
         config.bad_local_video_count, "bad_local_video", "normal_local_video", "", report);
}

void OnRemoteVideoStats(const agora::rtc::RemoteVideoStats& s) {
  const CoreConfigure config = GetCoreConfigure();
  Json::Value event(Json::objectValue);
  event["MsgType"] = "RemoteVideoStats";
  event["uid"] = Json::UInt(s.uid);
  event["delay"] = s.delay;
  event["width"] = s.width;
  event["height"] = s.height;
  event["receivedBitrate"] = s.receivedBitrate;
  event["receivedFrameRate"] = s.receivedFrameRate;
  LogTyped(event, "RemoteVideoStats");
  ToJs(event);
  QualityWatch& quality = State().quality;
  std::lock_guard<std::mutex> lock(quality.mu);
  // One watchdog covers all remote users, so samples of different uids add to the same run and a
  // good sample from any of them clears it.
  Sample(quality.remoteVideo, s.receivedFrameRate <= config.bad_remote_video_value,
         config.bad_remote_video_count, "bad_remote_video", "normal_remote_video", "");
}

void OnConnectionLost(const void*) {
  Json::Value event(Json::objectValue);
  event["MsgType"] = "ConnectionLost";
  ToJs(event);
  PostKeyPointToBI("connection_lost", "", 0);
}

void OnLastmileQuality(const QualityRecord& r) {
  Json::Value event(Json::objectValue);
  event["MsgType"] = "LastMileQuality";
  event["quality"] = r.quality;
  ToJs(event);
}

void OnAudioMixingFinished(const void*) {
  Json::Value event(Json::objectValue);
  event["MsgType"] = "AudioMixingFinished";
  ToJs(event);
}

// ---- the table: event id to handler, with the record's type

using Handler = void (*)(const void* record);

// A handler that needs its record: a null record does nothing.
template <typename Record, void (*Fn)(const Record&)>
void Needs(const void* record) {
  // The cast is unchecked: Record must be the very type the callback passes with this event id.
  if (record) Fn(*static_cast<const Record*>(record));
}
// A handler that runs with or without its record.
template <typename Record, void (*Fn)(const Record*)>
void Takes(const void* record) {
  Fn(static_cast<const Record*>(record));
}

struct Route {
  int id;
  Handler handle;
};

// The record type in each row must match what the callback passes to Dispatch for that id, since
// the compiler sees only a void pointer. The wrapper decides what a null record does: Needs drops
// the event, Takes still runs the handler. Handlers that read no record take the void pointer
// directly. A new event needs an id, a callback that dispatches it and a row here.
constexpr Route kRoutes[] = {
    {kError, &Needs<ErrorRecord, OnError>},
    {kJoinChannelSuccess, &Takes<JoinRecord, OnJoinChannelSuccess>},
    {kRejoinChannelSuccess, &Takes<ElapsedRecord, OnRejoinChannelSuccess>},
    {kLeaveChannel, &OnLeaveChannel},
    {kUserOffline, &Needs<UidRecord, OnUserOffline>},
    {kUserJoined, &Needs<UidElapsedRecord, OnUserJoined>},
    {kFirstRemoteVideoDecoded, &Needs<RemoteVideoRecord, OnFirstRemoteVideoDecoded>},
    {kAudioQuality, &Needs<AudioQualityRecord, OnAudioQuality>},
    {kUserMuteAudio, &Needs<MuteRecord, OnUserMuteAudio>},
    {kUserMuteVideo, &Needs<MuteRecord, OnUserMuteVideo>},
    {kAudioVolumeIndication, &Needs<VolumeRecord, OnAudioVolumeIndication>},
    {kNetworkQuality, &Needs<NetworkQualityRecord, OnNetworkQuality>},
    {kFirstLocalAudioFrame, &Takes<ElapsedRecord, OnFirstLocalAudioFrame>},
    {kFirstRemoteAudioFrame, &Needs<UidElapsedRecord, OnFirstRemoteAudioFrame>},
    {kFirstLocalVideoFrame, &Takes<ElapsedRecord, OnFirstLocalVideoFrame>},
    {kDeviceStateChanged, &Needs<DeviceStateRecord, OnDeviceStateChanged>},
    {kAudioDeviceVolumeChanged, &Needs<DeviceVolumeRecord, OnAudioDeviceVolumeChanged>},
    {kRtcStats, &Needs<agora::rtc::RtcStats, OnRtcStats>},
    {kLocalVideoStats, &Needs<agora::rtc::LocalVideoStats, OnLocalVideoStats>},
    {kRemoteVideoStats, &Needs<agora::rtc::RemoteVideoStats, OnRemoteVideoStats>},
    {kConnectionLost, &OnConnectionLost},
    {kLastmileQuality, &Needs<QualityRecord, OnLastmileQuality>},
    {kAudioMixingFinished, &OnAudioMixingFinished},
};

}  // namespace

namespace agora_events {

// Both flags are atomic because OnLocalVideoStats reads them on the SDK's thread without taking a
// lock.
void SetLocalVideoFailed(bool failed) { State().localVideoFailed.store(failed); }
void SetOwnVideoMuted(bool muted) { State().ownVideoMuted.store(muted); }

void OnRemoteTimer(bool video) {
  const char* failed = video ? "remote_video_failed" : "remote_audio_failed";
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  // With video deadlines 10000 and 12000 and an expiry at 10005, the first user is reported and
  // cleared, the second is kept, and the timer is rearmed for 1995 ms.
  const int64_t now = Now();
  for (auto it = remote.users.begin(); it != remote.users.end();) {
    int64_t& due = video ? it->second.videoDue : it->second.audioDue;
    if (due != 0 && due <= now) {
      // Zeroing the entry through the reference means the user is not reported again for this kind
      // until a new join sets a deadline.
      due = 0;
      PostKeyPointToBI(failed, "", 0);
    }
    // A user still waiting for the other kind stays. erase returns the next iterator, so the loop
    // advances only when nothing was erased.
    if (it->second.videoDue == 0 && it->second.audioDue == 0)
      it = remote.users.erase(it);
    else
      ++it;
  }
  // Runs even if no deadline had passed: an early expiry rearms for the time left, and one that
  // finds no deadline of this kind asks for the timer to be killed.
  ArmRemoteTimerLocked(remote, video);
}

void StopRemoteWatches() {
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  // lastJoin is left alone. An expiry already queued when the users are cleared finds nothing to
  // report.
  remote.users.clear();
  // The channel kills timers 4 and 5 itself.
}

size_t PendingRemoteWatches(bool video) {
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  return static_cast<size_t>(std::count_if(
      remote.users.begin(), remote.users.end(),
      [&](const auto& p) { return (video ? p.second.videoDue : p.second.audioDue) != 0; }));
}

}  // namespace agora_events

void OnAgoraEngineEvent(int eventId, const void* record) {
  const Route* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                    [eventId](const Route& r) { return r.id == eventId; });
  // The handler finishes before this returns, which is what lets the records live on the
  // callback's stack.
  if (route != std::end(kRoutes)) route->handle(record);
}

// ---- the handler ----

CAGEngineEventHandler& AgoraEventHandler() {
  // Allocated once and not deleted, so a callback arriving from an SDK thread during process exit
  // still finds a live object.
  static CAGEngineEventHandler* handler = new CAGEngineEventHandler();
  return *handler;
}

void CAGEngineEventHandler::SetDispatcher(Dispatcher dispatcher) { dispatcher_.store(dispatcher); }

void CAGEngineEventHandler::Dispatch(int eventId, const void* record) {
  // Loaded once into d so that the null test and the call see the same pointer even if
  // SetDispatcher runs on another thread in between.
  if (Dispatcher d = dispatcher_.load()) d(eventId, record);
}

#define HANDLER_NAME(fn) "CAGEngineEventHandler::" #fn

using agora::rtc::uid_t;

void CAGEngineEventHandler::onError(int err, const char* msg) {
  // A null msg becomes an empty string, since building a std::string from a null pointer is
  // undefined.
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
  // The leave statistics are not forwarded; OnLeaveChannel reads no record, so null is enough.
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
  // More than 16 speakers are cut to the size of the record's array: with 20 reported, the last 4
  // are not passed on.
  r.count = std::min(speakerNumber, 16u);
  for (unsigned i = 0; i < r.count; ++i) r.speakers[i] = speakers[i];
  // When the only entry is the local user's, its volume is replaced by totalVolume before the
  // handler scales it or compares it with the last one.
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
  // Both device callbacks share kDeviceStateChanged; the leading 1 or 2 tells the handler which
  // group of devices deviceType refers to.
  DeviceStateRecord r{1, deviceId ? deviceId : "", deviceType, deviceState};
  Dispatch(kDeviceStateChanged, &r);
}
void CAGEngineEventHandler::onVideoDeviceStateChanged(const char* deviceId, int deviceType,
                                                      int deviceState) {
  DeviceStateRecord r{2, deviceId ? deviceId : "", deviceType, deviceState};
  Dispatch(kDeviceStateChanged, &r);
}
void CAGEngineEventHandler::onAudioDeviceVolumeChanged(int deviceType, int volume, bool muted) {
  // Changes that leave the device unmuted stop here, so JavaScript gets AudioVolumeChange only
  // when the device is reported muted.
  if (!muted) return;
  DeviceVolumeRecord r{deviceType, volume, muted};
  Dispatch(kAudioDeviceVolumeChanged, &r);
}
void CAGEngineEventHandler::onRtcStats(const agora::rtc::RtcStats& stats) {
  // The SDK's own object is passed by address without a copy, so handlers must be done with it
  // when they return.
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
  // Logged only, with no event id: the RemoteJoin message and the end of the video watch come from
  // onFirstRemoteVideoDecoded.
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

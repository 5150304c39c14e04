// What the own-RTC channel does with the engine's callbacks. They run on the engine's threads:
// JavaScript hears of them only through posted texts, analytics through posted key points.
#include <cinttypes>
#include <cstdio>

#include "audio_channel_qvrtc.h"
#include "channels/video_wnd.h"
#include "module/bridge_window.h"
#include "qvrtc_log.h"

// Guards one engine callback against the closing of the channel. The constructor reads closed_ and
// raises callbacksRunning_ under one lock, so a thread that sets closed_ under that mutex and then
// waits for the count to reach zero knows that no admitted callback still runs and that later ones
// are refused. A callback whose scope is not open has to return without using the channel further.
class AudioChannelQvRtc::CallbackScope {
 public:
  explicit CallbackScope(AudioChannelQvRtc& channel) : channel_(channel) {
    std::lock_guard<std::mutex> lock(channel_.callbacksMutex_);
    open_ = !channel_.closed_;
    if (open_) ++channel_.callbacksRunning_;
  }
  ~CallbackScope() {
    // A refused scope was not counted, so it must not lower the count either.
    if (!open_) return;
    std::lock_guard<std::mutex> lock(channel_.callbacksMutex_);
    // Notified with the mutex held, so a waiter cannot go on, and perhaps destroy the channel,
    // before notify_all has returned.
    if (--channel_.callbacksRunning_ == 0) channel_.callbacksDone_.notify_all();
  }
  bool Open() const { return open_; }

 private:
  AudioChannelQvRtc& channel_;
  bool open_ = false;
};

// Belongs at the top of a callback. It is not wrapped in do/while because `scope` has to live
// until the function ends, not just to the end of the macro. The bare return limits it to
// functions returning void, so the audio frame callbacks, which return bool, open their scope by
// hand.
#define CALLBACK_SCOPE()      \
  CallbackScope scope(*this); \
  if (!scope.Open()) return

namespace {

// The code minus 19 is the index: 21 gives entry 2, "Join room failed!". The 26 entries match
// codes 19 to 44 one to one, so an inserted or removed text shifts the meaning of those after it,
// and the bounds below have to move with the table.
const char* ErrorText(int code) {
  static const char* const kTexts[] = {
      "Connecting Signal server failed, trying to reconnect, please wait a moment......",  // 19
      "Attempt to connect to Signal server failed, please contact the relevant personnel!",
      "Join room failed!",
      "Start recorder failed!",
      "Stop recorder failed!",
      "Transmit media data to room failed!",
      "Receive media data from room failed!",
      "Stop transferring media data to room failed!",
      "Stop receiving media data failed!",
      "Authorization failed to enter the room!",
      "Initialization Engine failed!",
      "Deinitialization Engine failed!",
      "Initialization module failed!",
      "Uninitialization module failed!",
      "StartPeerConnection failed!",
      "StopPeerConnection failed!",
      "Set SDP failed!",
      "Create Offer failed!",
      "Mute local media failed!",
      "Mute remote media failed!",
      "GRS reconnect ......!",
      "GRS Authorization failed!",
      "Connect to GRS failed!",
      "Request node list failed from GRS!",
      "Send test results to GRG failed!",
      "Request decision result failed from GRS!",  // 44
  };
  if (code < 19 || code > 44) return "An unknown error occurred!";
  return kTexts[code - 19];
}

// A window made visible owned by the classroom window, or hidden without owner.
void ShowWindowOf(uint32_t uid, bool show) {
  // The shared_ptr keeps the window object alive during Show; a uid without a window is passed
  // over.
  if (std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(uid))
    window->Show(show);
}

}  // namespace

void AudioChannelQvRtc::SendRemoteEvent(const char* type, uint32_t uid) {
  // Without a main window there is no one to tell, so the event is dropped rather than kept for
  // later.
  if (!hasMainWindow_) return;
  char text[1024] = {};
  // The uid travels as quoted text, not as a number: user 42 gives {"MsgType":
  // "RemoteJoin","uid":"42"}.
  snprintf(text, sizeof text, "{\"MsgType\": \"%s\",\"uid\":\"%u\"}", type, uid);
  // Posted: an engine thread never waits for JavaScript.
  PostJsonMessage(text);
}

// Publishes the local stream, marks the channel as joined and then announces the users who were in
// the room already. roomActive_ is tested at both ends because the lesson can be left on another
// thread while this callback runs.
void AudioChannelQvRtc::onJoinRoom(const char*, unsigned uid, int,
                                   const QVRTC::RtcRemoteUser* users, int count) {
  CALLBACK_SCOPE();
  const char* name = "AudioChannelQvRtc::onJoinRoom";
  if (!roomActive_) {
    // The lesson was left while this join was pending; the leave has already been asked for.
    QVRTC_CHANNEL_LOG("==> %s  Join room reported after leaving; ignored.", name);
    return;
  }
  QVRTC_CHANNEL_LOG("==> %s  Join room successful.", name);
  PostKeyPointToBI("join_room_success", "", 0);
  for (int i = 0; i < count; ++i) QVRTC_CHANNEL_LOG("%s  Remote stream %u", name, users[i].uid);
  // Read once, so that the test and the video attributes below work from the same role even if
  // role_ changes meanwhile.
  const int32_t role = role_;
  // Role 1 joins without publishing. For the other roles a missing window or engine skips the
  // publishing too, but the join still counts.
  if (role != 1) {
    QVRTC_CHANNEL_LOG("==> %s  Publish local stream", name);
    std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(uid);
    // The local copy makes the null test and the call use the same pointer.
    QVRTC::IRtcEngine* engine = engine_;
    if (window && engine) {
      const QVRTC::RtcVideoAttribute attribute = GetVideoAttribute(role);
      // The handle is a plain integer here, widened to pointer size before it becomes the engine's
      // window type. `attribute` is a local, so its address is good only until this block ends.
      engine->publish(reinterpret_cast<QVRTC::HWND>(static_cast<uintptr_t>(window->Handle())),
                      &attribute);
    }
  }
  // Set before roomActive_ is read again. A leave that cleared roomActive_ before that second test
  // is noticed there and the flag is taken back; with the test first, a leave falling between the
  // two steps would leave joined_ set for a room already left.
  joined_ = true;
  if (!roomActive_) {
    // Left while this ran: the leave has been asked for, the next join must not be refused.
    joined_ = false;
    return;
  }
  // Users already present are reported with the same event as those who come later through
  // onRemoteJoined, so JavaScript needs only one way to handle both.
  for (int i = 0; i < count; ++i) SendRemoteEvent("RemoteJoin", users[i].uid);
}

void AudioChannelQvRtc::onLeaveRoom() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  Leave room successful.", "AudioChannelQvRtc::onLeaveRoom");
  PostKeyPointToBI("leave_room_success", "", 0);
}

// Only logged: no new join is started from here, and joined_ stays as it is.
void AudioChannelQvRtc::onNeedReJoinRoom(const std::string& note) {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_ERROR("==> %s %s", "AudioChannelQvRtc::onNeedReJoinRoom", note.c_str());
}

// Reports one late arrival twice over: as a key point carrying the uid as text, and as a
// RemoteJoin event for JavaScript. No window is created here.
void AudioChannelQvRtc::onRemoteJoined(QVRTC::RtcRemoteUser user) {
  CALLBACK_SCOPE();
  const char* name = "AudioChannelQvRtc::onRemoteJoined";
  QVRTC_CHANNEL_LOG("==> %s (1) There is a remote stream join room, uid = %u", name, user.uid);
  PostKeyPointToBI("remote_joined", std::to_string(user.uid), 0);
  SendRemoteEvent("RemoteJoin", user.uid);
  QVRTC_CHANNEL_LOG("==> %s (2) uid = %u", name, user.uid);
}

void AudioChannelQvRtc::onRemoteLeaved(unsigned uid) {
  CALLBACK_SCOPE();
  const char* name = "AudioChannelQvRtc::onRemoteLeaved";
  QVRTC_CHANNEL_LOG("==> %s %u (1)", name, uid);
  QVRTC_CHANNEL_LOG("%s The user uid = %u has left the room.", name, uid);
  // Only reported: the remote window stays and JavaScript hears nothing.
  PostKeyPointToBI("remote_leave", std::to_string(uid), 0);
  QVRTC_CHANNEL_LOG("==> %s %u (2)", name, uid);
}

// From here to onVideoDeviceRemoved the callbacks write a log line and nothing else: no channel
// state changes, no event is posted and no key point is sent. They still open the scope, so
// closing the channel takes them into account as well.
void AudioChannelQvRtc::onExpiredUidDeleted(unsigned uid) {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  Found expired stream, uid = %u",
                    "AudioChannelQvRtc::onExpiredUidDeleted", uid);
}

void AudioChannelQvRtc::onPublished() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  Publish stream successful.", "AudioChannelQvRtc::onPublished");
}

void AudioChannelQvRtc::onSubscribed(unsigned uid) {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  Subscribe stream successful. uid = %u",
                    "AudioChannelQvRtc::onSubscribed", uid);
}

void AudioChannelQvRtc::onUnPublished() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  unpublish stream successful.", "AudioChannelQvRtc::onUnPublished");
}

void AudioChannelQvRtc::onUnSubscribed(unsigned uid) {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s  unsubscribe stream successful, uid = %u",
                    "AudioChannelQvRtc::onUnSubscribed", uid);
}

// The device callbacks do not select another device; they only leave a trace of the change in the
// logs.
void AudioChannelQvRtc::onAudioDeviceInserted() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s %s", "AudioChannelQvRtc::onAudioDeviceInserted",
                    "An audio device has been inserted.");
}

void AudioChannelQvRtc::onAudioDeviceRemoved() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s %s", "AudioChannelQvRtc::onAudioDeviceRemoved",
                    "An audio device has been removed.");
}

void AudioChannelQvRtc::onVideoDeviceInserted() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s %s", "AudioChannelQvRtc::onVideoDeviceInserted",
                    "An video device has been inserted.");
}

void AudioChannelQvRtc::onVideoDeviceRemoved() {
  CALLBACK_SCOPE();
  QVRTC_CHANNEL_LOG("==> %s %s", "AudioChannelQvRtc::onVideoDeviceRemoved",
                    "An video device has been removed.");
}

// Logs the table's text for the code together with the engine's own message. The code also decides
// whether the channel still counts as joined.
void AudioChannelQvRtc::onError(int code, const char* text) {
  CALLBACK_SCOPE();
  const char* chosen = ErrorText(code);
  // The two signal server failures and the failed join end the joined state; with another code,
  // such as 22, joined_ keeps its value. Only the failed join itself, 21, is also sent as a key
  // point.
  if (code == 19 || code == 20 || code == 21) joined_ = false;
  if (code == 21) PostKeyPointToBI("join_room_failed", "", 0);
  // A null message is logged as empty text, since %s must not be given a null pointer.
  QVRTC_CHANNEL_ERROR("%s - [Internal error message]:%s", chosen, text ? text : "");
}

// Turns one statistics report into log records: a summary of the whole channel, one record for the
// local video and one for each remote stream. Nothing goes to JavaScript from here.
void AudioChannelQvRtc::onRtcStats(const QVRTC::RtcStats* stats) {
  CALLBACK_SCOPE();
  if (!stats) return;
  // Sums of the received bitrates, truncated after each addition as the records always were.
  const std::vector<QVRTC::RtcRemoteStats> remote = stats->remote;
  int64_t videoSum = 0, audioSum = 0, totalSum = 0;
  for (const QVRTC::RtcRemoteStats& r : remote) {
    // Two streams at 10.6 give 10 and then 20, not 21, because the fraction is lost at each step.
    // Adding everything first and truncating once would change the logged figures.
    videoSum = static_cast<int64_t>(static_cast<double>(videoSum) + r.videoBitrate);
    audioSum = static_cast<int64_t>(static_cast<double>(audioSum) + r.audioBitrate);
    // Audio and video are added to the total in two steps, each truncated by itself: 1.5 and 1.5
    // make 1 and then 2, not 3.
    totalSum = static_cast<int64_t>(static_cast<double>(totalSum) + r.audioBitrate);
    totalSum = static_cast<int64_t>(static_cast<double>(totalSum) + r.videoBitrate);
  }
  Json::Value status(Json::objectValue);
  status["MsgType"] = "rtcStatus";
  status["cpuTotalUsage"] = stats->cpuLoad;
  status["rxAudioKBitRate"] = Json::Int64(audioSum);
  status["txAudioKBitRate"] = stats->localAudioBitrate;
  status["rxKBitRate"] = Json::Int64(totalSum);
  // Here the two rates are added first and truncated once, so 1.6 and 1.6 give 3, while the
  // separate video and audio members keep the values as the engine gave them.
  status["txKBitRate"] =
      Json::Int64(static_cast<int64_t>(stats->localVideoBitrate + stats->localAudioBitrate));
  status["rxVideoKBitRate"] = Json::Int64(videoSum);
  status["txVideoKBitRate"] = stats->localVideoBitrate;
  LogTyped(status, "qvrtcChannel_rtcStatus");

  Json::Value local(Json::objectValue);
  local["MsgType"] = "LocalVideoStats";
  local["sentBitrate"] = stats->localVideoBitrate;
  local["sentFrameRate"] = stats->sentFrameRate;
  LogTyped(local, "qvrtcChannel_LocalVideoStats");

  for (const QVRTC::RtcRemoteStats& r : std::vector<QVRTC::RtcRemoteStats>(stats->remote)) {
    Json::Value record(Json::objectValue);
    record["MsgType"] = "RemoteVideoStats";
    record["uid"] = Json::UInt(r.uid);
    record["delay"] = r.delay;
    record["width"] = r.width;
    record["height"] = r.height;
    record["receivedBitrate"] = r.videoBitrate;
    record["receivedFrameRate"] = r.recvFrameRate;
    LogTyped(record, "qvrtcChannel_RemoteVideoStats");
  }
}

// Logs the mute change, sends a key point according to its kind and brings the user's window in
// line with the video state.
void AudioChannelQvRtc::onMediaMuted(const QVRTC::MediaMuteInfo* info) {
  CALLBACK_SCOPE();
  if (!info) return;
  char text[256] = {};
  snprintf(text, sizeof text, "uid = %d, audio = %d, video = %d", static_cast<int>(info->uid),
           info->audioMuted, info->videoMuted);
  QVRTC_CHANNEL_LOG("==> %s %s", "AudioChannelQvRtc::onMediaMuted", text);
  if (info->kind == 1) PostKeyPointToBI("mute_remote_audio", "", 0);
  if (info->kind == 2) PostKeyPointToBI("mute_remote_video", "", 0);
  // Follows videoMuted whatever the kind is: a notice about audio with videoMuted 0 also asks for
  // the window to be shown. A uid without a window has no effect.
  ShowWindowOf(info->uid, info->videoMuted == 0);
}

// Builds a volume record for one frame and lets only a few through to the log. The caller passes
// the counter, so local and remote frames are thinned out independently of each other.
void AudioChannelQvRtc::VolumeRecord(uint32_t uid, const QVRTC::RtcFrameInfo* frame,
                                     std::atomic<int>& counter) {
  Json::Value entry(Json::objectValue);
  entry["uid"] = Json::UInt(uid);
  // A null frame is recorded as level 0.
  entry["value"] = Json::UInt(frame ? static_cast<uint32_t>(frame->word[6]) : 0u);
  Json::Value record(Json::objectValue);
  record["MsgType"] = "volumn level";
  record["data"].append(entry);
  // Every 300th frame is written; the others are dropped.
  if (counter.fetch_add(1, std::memory_order_relaxed) + 1 > 299) {
    counter.store(0, std::memory_order_relaxed);
    LogTyped(record, "qvrtcChannel_volumn_level");
  }
}

bool AudioChannelQvRtc::onLocalCaptureAudioFrame(const QVRTC::RtcFrameInfo* frame, int) {
  CallbackScope scope(*this);
  // A closed channel skips only the record; the engine gets true in either case.
  if (scope.Open()) VolumeRecord(ownUid_, frame, localVolumeCalls_);
  return true;
}

bool AudioChannelQvRtc::onRemoteRenderAudioFrame(int32_t, int32_t uid) {
  // The engine never calls this slot. Its first word cannot hold a frame record's address on
  // this platform, so the level is not read.
  CallbackScope scope(*this);
  // Passing no frame makes the recorded level 0.
  if (scope.Open()) VolumeRecord(static_cast<uint32_t>(uid), nullptr, remoteVolumeCalls_);
  return true;
}

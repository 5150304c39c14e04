/*
 * Carries a lesson over the Agora engine by turning channel calls into engine calls, video windows
 * and watch timers. Init prepares the engine and connects the event and frame callbacks,
 * JoinChannel enters the room and arms the timers, and the timeout handlers report what did not
 * arrive in time. Leaving or muting the own video first lets the face glue release its library on
 * a frame and only then stops the video. The engine belongs to the process and is reached through
 * the layer object, so the steps test for it before using it. Device tests can run without a
 * lesson and set the engine up themselves.
 */
#include "audio_channel_agora.h"

#include <chrono>
#include <thread>

#include "agora_events.h"
#include "agora_face_beautify.h"
#include "agora_face_state.h"
#include "agora_object.h"
#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "module/bridge_window.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "services/core_configure.h"
#include "services/json_log.h"
#include "services/json_records.h"
#include "services/utilities.h"

using namespace agora::rtc;

namespace {

// Blocks the calling thread; zero or a negative time returns at once.
void Pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CAgoraObject& Layer() { return CAgoraObject::Instance(); }

// The engine path with a usable layer: ready, frame observer made, engine made.
bool EngineUsable() { return Layer().Ready() && Layer().FrameObserverMade() && Layer().Engine(); }

void NotReady(const char* step) { LogCommon("<%s>: the Agora layer is not ready", step); }

// The uid is written as an unsigned number, so an id above 2147483647 does not turn negative.
std::string MuteJson(uint32_t uid, bool mute) {
  Json::Value v(Json::objectValue);
  v["uid"] = Json::UInt(uid);
  v["mute"] = mute;
  return platform::ToCompactJsonLine(v);
}

}  // namespace

AudioChannelAgora::AudioChannelAgora() = default;
AudioChannelAgora::~AudioChannelAgora() = default;

// Callers pass 0 ms to stop a timer.
void AudioChannelAgora::SetWatchTimer(uint32_t id, uint32_t ms) {
  // Posted, like the dispatcher's changes, so every change reaches the window in order.
  PostTimerChange(id, ms);
}

// The parameters are moved into the base class, so they must be read from params_ afterwards. The
// face switch is set before InitInstance connects the frame callback.
int AudioChannelAgora::Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
                            ChannelParams params) {
  AudioChannel::Init(mainWindow, classroomWindow, std::move(params));
  face_glue::SetFaceSwitch(params_.isFace);
  return InitInstance();
}

// Kept apart from Init because a device test needs the same set-up without a window or lesson
// parameters. A repeated call returns 0 and changes nothing.
int AudioChannelAgora::InitInstance() {
  if (initialised_) {
    LogCommon("%s", " Node_Agora_Init node module is init ");
    return 0;
  }
  initialised_ = true;
  CAgoraObject& layer = Layer();
  if (!layer.FrameObserverMade()) {
    layer.MakeFrameObserver();
    LogCommon("<%s>=%s\n", "CAgoraObject::GetSDKVersion", CAgoraObject::GetSDKVersion().c_str());
  }
  layer.SetAppId(platform::Setting("agoraAppId"));
  // A failed engine set-up is only logged and does not change the result; later steps test for the
  // engine themselves.
  if (layer.InitEngine() != 0) LogCommon("%s", " InitEngine  is fail");
  if (!layer.FrameObserverMade()) {
    layer.SetReady(false);
    LogCommon("%s", " GetAgoraObject null,return ");
    return -1;
  }
  // InitEngine gave the handler object to the engine; this tells the handler where to pass its
  // events. The observer gets its callback here too, but it is registered with the media engine
  // only in JoinChannel, so no frames arrive through it before a join.
  AgoraEventHandler().SetDispatcher(&OnAgoraEngineEvent);
  layer.FrameObserver().SetCallback(&face_glue::AgoraFaceBeautify);
  LogCommon("%s", "Agora_Init OK!");
  return 0;
}

// The engine is released before the observer's callback is cleared. Clearing initialised_ lets a
// later Init run the whole set-up again.
int AudioChannelAgora::Unit() {
  if (!initialised_) {
    LogCommon("%s", " node module is not init ");
    return 0;
  }
  LogCommon("%s", "Agora_Uninit");
  CAgoraObject& layer = Layer();
  layer.ReleaseEngine();
  layer.DeleteFrameObserver();
  layer.SetReady(true);
  initialised_ = false;
  LogCommon("%s", " Agora_Uninit");
  return 0;
}

// Role 1 is a watcher, who gets no local view and no local watchdogs. Roles 0 and 2 get a window
// and a local view. The result is that of the SDK's joinChannel, or -1 when that call was not
// reached.
int AudioChannelAgora::JoinChannel(const std::string& roomId, uint32_t uid, int role,
                                   int duration) {
  (void)duration;
  CAgoraObject& layer = Layer();
  ownUid_ = uid;
  watcher_ = role == 1;
  if (role == 0 || role == 2) {
    std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().AddVideoWnd(uid);
    if (layer.Ready()) {
      if (layer.FrameObserverMade() && layer.Engine()) {
        // Uid 0 stands for the local user in the SDK, whatever uid the join uses.
        VideoCanvas canvas{reinterpret_cast<view_t>(uintptr_t(window->Handle())), 2, 0};
        int r = layer.Engine()->setupLocalVideo(canvas);
        LogCommon("m_lpAgoraEngine->setupLocalVideo, ret=%d", r);
      }
    } else {
      NotReady("Agora_SetupLocalVideo");
    }
  }

  int result = -1;
  if (layer.Ready() && layer.FrameObserverMade()) {
    // A changed profile is applied by building a new engine. The release is asynchronous, so the
    // pause gives the old engine time to go before InitEngine creates the next one.
    if (layer.RestartNeeded()) {
      LogCommon("%s , need switch channelProfile,release engine", "CAgoraObject::JoinChannel");
      layer.ReleaseEngine();
      Pause(100);
      layer.InitEngine();
      // The engine now has the new profile: later joins keep it.
      layer.ClearRestartNeeded();
    }
    if (IRtcEngine* engine = layer.Engine()) {
      // A profile that was never set (-1) becomes 0. Client roles exist only in profile 1, where
      // role 1 joins as audience and any other role as broadcaster. The SDK expects the profile
      // before joinChannel.
      const int profile = layer.ChannelProfile() == -1 ? 0 : layer.ChannelProfile();
      int r = engine->setChannelProfile(profile);
      if (profile == 1) engine->setClientRole(role == 1 ? kRoleAudience : kRoleBroadcaster, "");
      LogCommon("setChannelProfile, type: %d, ret=%d", profile, r);
      result = engine->joinChannel("", roomId.c_str(), "", uid);
      LogCommon("joinChannel: roomid=%s, ret=%d", roomId.c_str(), result);
      // Registered on every join, because an engine restarted above has a new media engine that
      // does not know the observer yet.
      if (agora::media::IMediaEngine* media = layer.MediaEngine())
        media->registerVideoFrameObserver(&layer.FrameObserver());
    }
  } else {
    NotReady("Agora_EnterRoom");
  }

  // These steps run whatever the join returned. The flags of an earlier lesson are cleared, and
  // the join timer is armed even after a refused join, so its timeout can report the failure.
  agora_events::SetLocalVideoFailed(false);
  agora_events::SetOwnVideoMuted(false);
  PostKeyPointToBI("join_room", "Agora_EnterRoom", 0);
  layer.SetJoinStart(platform::SteadyMs());
  const CoreConfigure config = GetCoreConfigure();
  // The configured times are in seconds and the timers take milliseconds: 30 becomes 30000.
  SetWatchTimer(TIMER_JOIN_ROOM, uint32_t(config.join_room_time) * 1000);
  if (watcher_) return result;  // a watcher sends no media: no local watchdogs
  SetWatchTimer(TIMER_LOCAL_VIDEO, uint32_t(config.local_video_time) * 1000);
  SetWatchTimer(TIMER_LOCAL_AUDIO, uint32_t(config.local_audio_time) * 1000);

  // Reached only by members who send media, since a watcher has already returned. A failure here
  // is not part of the join result.
  if (EngineUsable())
    layer.SetParameterObject("che.audio.volume_indication", "{\"interval\":400,\"smooth\":3}");
  else
    NotReady("Agora_EnableAudioVolumeCallback");
  return result;
}

int AudioChannelAgora::LeaveChannel(int) {
  // Relies on the timer ids being consecutive from TIMER_JOIN_ROOM to TIMER_REMOTE_AUDIO. A new
  // timer must get an id within this range to be stopped on leaving.
  for (uint32_t id = TIMER_JOIN_ROOM; id <= TIMER_REMOTE_AUDIO; ++id) SetWatchTimer(id, 0);
  agora_events::StopRemoteWatches();
  // The face library is released only by a captured frame, so the request must come while capture
  // still runs. The pause leaves time for that frame: at 15 frames a second one comes about every
  // 67 ms, well within the default of 110 ms. After leaveChannel there may be no further frame to
  // do it.
  face_glue::RequestRelease(true);
  Pause(face_glue::State().pauses.leaveMs.load());
  int result = -1;
  if (EngineUsable()) {
    result = Layer().Engine()->leaveChannel();
    LogCommon(" m_lpAgoraEngine->leaveChannel = %d", result);
  }
  // The windows go last, because the engine was given their handles to draw into.
  VideoWndManager::GetInstance().DestroyAll();
  LogCommon(" %s = %d ", "AudioChannelAgora::LeaveChannel", result);
  PostKeyPointToBI("leave_room", "AudioChannelAgora::LeaveChannel", 0);
  return result;
}

// The window is shown or hidden for any user who has one. The own uid then switches the local
// video and returns 0 whatever the engine answered; another uid mutes that user's video on this
// side only and returns the engine's result, or -1 without a usable engine.
int AudioChannelAgora::OnMuteVideo(bool mute, uint32_t uid) {
  if (std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(uid))
    window->Show(!mute);
  if (uid == ownUid_) {
    if (mute) {
      // As on leaving, the release request and the pause come before the video is switched off,
      // while a frame can still carry the release out.
      face_glue::RequestRelease(true);
      Pause(face_glue::State().pauses.muteMs.load());
    }
    Layer().EnableLocalVideo(!mute);
    LogCommon(" Agora_EnableLocalVideo   mute = %d, uid:%d ", mute ? 1 : 0, static_cast<int>(uid));
    agora_events::SetOwnVideoMuted(mute);
    // Muting left the glue stopped, and without this call later frames would pass without beautify
    // until the next successful join.
    if (!mute) face_glue::ClearStopped();
    return 0;
  }
  int r =
      EngineUsable() ? Layer().SetParameterObject("rtc.video.mute_peer", MuteJson(uid, mute)) : -1;
  LogCommon(" Agora_MuteRemoteVideo ret= %d  mute = %d, uid:%d ", r, mute ? 1 : 0,
            static_cast<int>(uid));
  return r;
}

// The own uid goes through MuteLocalAudio, which tests the layer itself. For other users the test
// is made here and gives -1 when it fails.
int AudioChannelAgora::OnMuteAudio(bool mute, uint32_t uid) {
  if (uid == ownUid_) {
    int r = Layer().MuteLocalAudio(mute);
    LogCommon("<%s>mute_local :%s :ret= %d", "AudioChannelAgora::OnMuteAudio",
              mute ? "true" : "false", r);
    return r;
  }
  int r =
      EngineUsable() ? Layer().SetParameterObject("rtc.audio.mute_peer", MuteJson(uid, mute)) : -1;
  LogCommon(" MuteRemoteAudio: %s, ret= %d , uid:%u ", mute ? "true" : "false", r, uid);
  return r;
}

int AudioChannelAgora::SetRemoteVideo(NativeWindow window, uint32_t uid) {
  CAgoraObject& layer = Layer();
  if (!layer.Ready() || !layer.Engine()) {
    NotReady("Agora_SetupRemoteVideo");
    return -1;
  }
  // The uid in the canvas tells the engine whose video belongs in this window.
  VideoCanvas canvas{reinterpret_cast<view_t>(uintptr_t(window)), 2, uid};
  int r = layer.Engine()->setupRemoteVideo(canvas);
  LogCommon("m_lpAgoraEngine->setupRemoteVideo, ret=%d", r);
  LogCommon(" Agora_SetupRemoteVideo ret= %d  uid:%u", r, uid);
  return r;
}

void AudioChannelAgora::OnUpdateDevice(const std::string& deviceJson) {
  devices::UpdateDevices("AudioChannelAgora::OnUpdateDevice", deviceJson, mainWindow_);
}

// Type 0 is the microphone, 1 the speaker and 3 the camera. Any other value, 2 included, is
// ignored.
void AudioChannelAgora::OnSwitchDevice(int type, const std::string& deviceId) {
  LogCommon("%s: %s", "AudioChannelAgora::OnSwitchDevice", deviceId.c_str());
  devices::Kind kind;
  switch (type) {
    case 0:
      kind = devices::Kind::Recording;
      break;
    case 1:
      kind = devices::Kind::Playout;
      break;
    case 3:
      kind = devices::Kind::Camera;
      break;
    default:
      return;
  }
  // The caller knows a device by its shown id, so the current list is searched by that form, while
  // the engine below gets the entry's own id. A device that is no longer listed changes nothing
  // and writes nothing. `match` points into `entries`, which must stay unchanged until the end.
  const std::vector<devices::Entry> entries = devices::List(kind);
  const devices::Entry* match = nullptr;
  for (const devices::Entry& e : entries)
    if (devices::ShownId(e.id) == deviceId) {
      match = &e;
      break;
    }
  if (!match) return;
  CAgoraObject& layer = Layer();
  // Only the fields of the switched kind are filled in; for a camera that is the id as well as the
  // name.
  DeviceSelection selection;
  const std::wstring name = AnsiToWide(Utf8ToAnsi(match->name));
  switch (kind) {
    case devices::Kind::Camera:
      layer.SetUseCam(match->id);
      selection.cameraName = name;
      selection.cameraId = AnsiToWide(Utf8ToAnsi(match->id));
      layer.SetCurrentCamera(match->id);
      LogCommon("%s,camera name:%s", "AudioChannelAgora::OnSwitchDevice", match->name.c_str());
      break;
    case devices::Kind::Recording:
      layer.SetUseMic(match->id);
      selection.micName = name;
      layer.SetCurrentMic(match->id);
      LogCommon("%s,mic name:%s", "AudioChannelAgora::OnSwitchDevice", match->name.c_str());
      break;
    case devices::Kind::Playout:
      layer.SetUsePlayer(match->id);
      selection.speakerName = name;
      layer.SetCurrentSpeaker(match->id);
      break;
  }
  WriteDeviceIni(selection);
}

void AudioChannelAgora::SetChannelProfile(int profile) { Layer().SetChannelProfile(profile); }

bool AudioChannelAgora::MixingUsable() {
  return Layer().FrameObserverMade() && Layer().Engine() != nullptr;
}

// True means that the layer could take the request, not that playback began: neither a failed path
// conversion nor the engine's answer changes it.
bool AudioChannelAgora::StartAudioMixing(const std::string& file, bool loopback, bool replace,
                                         int cycle) {
  if (!MixingUsable()) return false;
  std::string converted;
  // The engine expects its own form of the path, so the file name cannot be passed on as it came.
  if (Layer().ConvertPath(file, converted)) {
    // The path is the caller's text: the JSON library escapes it.
    Json::Value v(Json::objectValue);
    v["filePath"] = converted;
    v["loopback"] = loopback;
    v["replace"] = replace;
    v["cycle"] = cycle;
    Layer().SetParameterObject("che.audio.start_file_as_playout", platform::ToCompactJsonLine(v));
  }
  return true;
}

bool AudioChannelAgora::StopAudioMixing() {
  if (!MixingUsable()) return false;
  Layer().SetParameterBool("che.audio.stop_file_as_playout", true);
  return true;
}

// Pause and resume share one parameter: true pauses, false resumes. Stopping has a key of its own.
bool AudioChannelAgora::PauseAudioMixing() {
  if (!MixingUsable()) return false;
  Layer().SetParameterBool("che.audio.pause_file_as_playout", true);
  return true;
}

bool AudioChannelAgora::ResumeAudioMixing() {
  if (!MixingUsable()) return false;
  Layer().SetParameterBool("che.audio.pause_file_as_playout", false);
  return true;
}

void AudioChannelAgora::OnFaceValue(int level) { face_glue::OnFaceValue(level); }

// Video windows are found by uid, and the uid is read as a number from the text in user.mobile.
void AudioChannelAgora::onUserLeaveRoom(const std::string& userJson) {
  UserInfo user;
  user.Parse(userJson);
  uint32_t uid = static_cast<uint32_t>(StringToUInt64(user.mobile.c_str()));
  VideoWndManager::GetInstance().DestroyVideoWnd(uid);
}

// The join timer is stopped first, so a join that succeeded is not reported as timed out. The
// success message goes out before the role decides about the media: a watcher has video and
// microphone switched off, anyone else has both switched on and the own window shown, if there is
// one.
void AudioChannelAgora::OnAgoraJoinChannleSuc() {
  SetWatchTimer(TIMER_JOIN_ROOM, 0);
  Json::Value event(Json::objectValue);
  event["MsgType"] = "join_room_success";
  PostJsonMessage(platform::ToCompactJson(event));
  CAgoraObject& layer = Layer();
  if (params_.roleType == 1) {
    LogCommon("<%s>: role is watcher", "AudioChannelAgora::OnAgoraJoinChannleSuc");
    layer.EnableLocalVideo(false);
    layer.MuteLocalAudio(true);
    return;
  }
  if (std::shared_ptr<VideoWnd> window =
          VideoWndManager::GetInstance().FindVideoWnd(params_.userId))
    window->Show(true);
  LogCommon("<%s>: not watcher", "AudioChannelAgora::OnAgoraJoinChannleSuc");
  layer.EnableLocalVideo(true);
  layer.MuteLocalAudio(false);
}

// Stopping the timer before reporting keeps it to one report for each join.
void AudioChannelAgora::OnJoinRoomTimeout() {
  SetWatchTimer(TIMER_JOIN_ROOM, 0);
  PostKeyPointToBI("join_room_failed", "", 0);
}

// Besides the report, the failure is kept in a flag for the event dispatcher, which the next
// JoinChannel clears.
void AudioChannelAgora::OnLocalVideoTimeout() {
  SetWatchTimer(TIMER_LOCAL_VIDEO, 0);
  PostKeyPointToBI("local_video_failed", "", 0);
  agora_events::SetLocalVideoFailed(true);
}

void AudioChannelAgora::OnLocalAudioTimeout() {
  SetWatchTimer(TIMER_LOCAL_AUDIO, 0);
  PostKeyPointToBI("local_audio_failed", "", 0);
}

// Timers 4 and 5 serve every remote user: the watch reports the users whose time ran out and
// arms the timer for the next one.
void AudioChannelAgora::OnRemoteVideoTimeout() { agora_events::OnRemoteTimer(true); }
void AudioChannelAgora::OnRemoteAudioTimeout() { agora_events::OnRemoteTimer(false); }

// True guarantees an engine, so the callers use Layer().Engine() without testing it again.
bool AudioChannelAgora::DeviceTestReady(const char* step) {
  // A device test on an engine that was never set up would fail inside the SDK: set it up.
  if (!initialised_) InitInstance();
  if (!Layer().Ready()) {
    NotReady(step);
    return false;
  }
  // The engine belongs to the process and not to this object, so it can be absent although
  // initialised_ is true, for example when its creation failed earlier.
  if (!Layer().Engine()) Layer().InitEngine();
  return Layer().Engine() != nullptr;
}

// Nothing is returned to the caller: the SDK's answer goes to the log, and without a device
// manager no test starts.
void AudioChannelAgora::StartRecordingVantor(int indicationIntervalMs) {
  if (!DeviceTestReady("Agora_StartMicTest")) return;
  if (IAudioDeviceManager* m = Layer().AudioDeviceManager()) {
    int r = m->startRecordingDeviceTest(indicationIntervalMs);
    LogCommon("<%s> ret=%d", "Agora_StartMicTest", r);
  }
}

// The layer caches the manager, so the stop reaches the same object as the start unless the engine
// was released in between.
void AudioChannelAgora::StopRecordingVantor() {
  if (!DeviceTestReady("Agora_StopMicTest")) return;
  if (IAudioDeviceManager* m = Layer().AudioDeviceManager()) m->stopRecordingDeviceTest();
}

void AudioChannelAgora::StartCaptureVantor(NativeWindow window) {
  if (!DeviceTestReady("Agora_StartCamTest")) return;
  if (IVideoDeviceManager* m = Layer().VideoDeviceManager()) {
    int r = m->startDeviceTest(reinterpret_cast<view_t>(uintptr_t(window)));
    LogCommon("<%s> ret=%d", "Agora_StartCamTest", r);
  }
}

void AudioChannelAgora::StopCaptureVantor() {
  if (!DeviceTestReady("Agora_StopCamTest")) return;
  if (IVideoDeviceManager* m = Layer().VideoDeviceManager()) m->stopDeviceTest();
}

// The path goes to the SDK as it came, without the conversion that audio mixing uses.
void AudioChannelAgora::StartPlaybackVantor(std::string soundFile) {
  if (!DeviceTestReady("Agora_StartPlayerTest")) return;
  if (IAudioDeviceManager* m = Layer().AudioDeviceManager()) {
    int r = m->startPlaybackDeviceTest(soundFile.c_str());
    LogCommon("<%s> ret=%d", "Agora_StartPlayerTest", r);
  }
}

void AudioChannelAgora::StopPlaybackVantor() {
  if (!DeviceTestReady("Agora_StopPlayerTest")) return;
  if (IAudioDeviceManager* m = Layer().AudioDeviceManager()) m->stopPlaybackDeviceTest();
}

// Runs on the engine itself and needs no device manager. The measured quality arrives later as an
// SDK event, not as a result here.
void AudioChannelAgora::EnableLastmileTest() {
  if (!DeviceTestReady("enableLastmileTest")) return;
  Layer().Engine()->enableLastmileTest();
}

void AudioChannelAgora::DisableLastmileTest() {
  if (!DeviceTestReady("disableLastmileTest")) return;
  Layer().Engine()->disableLastmileTest();
}

// The holder gets a maker, so a channel object exists only once one is asked for. The device layer
// is the process-wide object, so the pointer handed over stays valid to the end.
void RegisterAgoraChannel() {
  AudioChannelHolder::Instance().SetChannelMaker(
      kChannelAgora, [] { return std::make_shared<AudioChannelAgora>(); });
  devices::SetAgoraDeviceLayer(&CAgoraObject::Instance());
}

void ShutdownAgoraChannel() {
  // A released engine calls nothing back; its threads end with the SDK when the process does.
  CAgoraObject& layer = Layer();
  if (layer.Engine()) layer.ReleaseEngine();
  // Cleared after the release, so a capture thread that is still running finds no callback and
  // does not enter the face glue.
  layer.DeleteFrameObserver();
}

#include "audio_channel_qvrtc.h"

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "grs_node_list.h"
#include "link/local_link_messages.h"
#include "module/av_control.h"
#include "module/bridge_window.h"
#include "qvrtc_log.h"

namespace {

constexpr const char* kClientVersion = "2.2.3";

// The parts of a version text "a.b.c" as numbers, at compile time.
constexpr uint16_t VersionPart(const char* text, int index) {
  int at = 0;
  for (; index > 0; ++at)
    if (text[at] == '.') --index;
  uint16_t value = 0;
  for (; text[at] >= '0' && text[at] <= '9'; ++at)
    value = static_cast<uint16_t>(value * 10 + (text[at] - '0'));
  return value;
}

}  // namespace

// The classroom client's product version, which the engine reports as its host's (appVer). The
// engine reads it when it loads, so its welcome line and its first reports carry it.
extern "C" __attribute__((visibility("default"))) const uint16_t QvHostProductVersion[4] = {
    VersionPart(kClientVersion, 0), VersionPart(kClientVersion, 1), VersionPart(kClientVersion, 2),
    0};

namespace {

constexpr const char* kBuildInfo = "qvrtcChannel build time : " __DATE__ " " __TIME__;

QVRTC::HWND EngineWindow(NativeWindow window) {
  return reinterpret_cast<QVRTC::HWND>(static_cast<uintptr_t>(window));
}

// What the process's end needs of the channel. Never destroyed: the exit hook reads it.
struct ProcessEnd {
  // The channel whose engine the process end must release (one object per process). Atomic on
  // its own: set and cleared by the channel, read by the exit hook on any thread.
  std::atomic<AudioChannelQvRtc*> live{nullptr};
  // exit() has begun: the main thread's thread-local objects are gone, so the engine (whose log
  // keeps one per thread) is called only from a thread of its own from now on. Atomic on its own.
  std::atomic<bool> exiting{false};
  std::mutex keptMu;
  // Guarded by keptMu. The channel kept by the addon's shutdown, never freed (see
  // ShutdownQvRtcChannel).
  std::shared_ptr<AudioChannel>* kept = nullptr;
};

ProcessEnd& End() {
  static ProcessEnd* end = new ProcessEnd();
  return *end;
}

}  // namespace

AudioChannelQvRtc::AudioChannelQvRtc() {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::AudioChannelQvRtc");
  End().live = this;
}

AudioChannelQvRtc::~AudioChannelQvRtc() {
  AudioChannelQvRtc* self = this;
  End().live.compare_exchange_strong(self, nullptr);
  if (!End().exiting)
    QvRtcLogWrite("[qvrtcChannel]==> %s", "AudioChannelQvRtc::~AudioChannelQvRtc");
  joined_ = false;
  ReleaseEngine();
  CloseCallbacks();
}

void AudioChannelQvRtc::CloseCallbacks() {
  std::unique_lock<std::mutex> lock(callbacksMutex_);
  closed_ = true;
  callbacksDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

void AudioChannelQvRtc::ReleaseEngine() {
  // The engine outlives the channel: it must neither stay in a room nor keep calling an object
  // that is gone, nor keep its module running.
  QVRTC::IRtcEngine* engine = engine_;
  if (!engine || engineReleased_.exchange(true)) return;
  if (roomActive_.exchange(false)) engine->leaveRoom();
  if (initialised_) {
    engine->unInitModule();
    engine->unInitEngine();
    initialised_ = false;
  }
  engine->setCallback(nullptr, nullptr);
}

void AudioChannelQvRtc::ReleaseEngineAtExit() {
  End().exiting = true;
  AudioChannelQvRtc* channel = End().live;
  if (!channel) return;
  // What the engine reports while it stops would reach services that are ending: not heard.
  channel->CloseCallbacks();
  std::thread([channel] { channel->ReleaseEngine(); }).join();
}

int AudioChannelQvRtc::Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
                            ChannelParams params) {
  const char* name = "AudioChannelQvRtc::Init";
  QVRTC_CHANNEL_LOG("%s", "======================= Begin =======================");
  QVRTC_CHANNEL_LOG("==> %s", name);
  AudioChannel::Init(mainWindow, classroomWindow, std::move(params));
  hasMainWindow_ = mainWindow != nullptr;

  config_ = RtcServerConfigFor(CAVControl::GetEnvironment());
  QVRTC_CHANNEL_LOG(
      "%s - httpServerUrl = %s, httpServerConnType = %s, connectionRateServerUrl = %s, "
      "connectionRateServerTopic = %s, grsUrl = %s, verionClient = %s",
      name, config_.httpServerUrl.c_str(), config_.httpServerConnType.c_str(),
      config_.connectionRateServerUrl.c_str(), config_.connectionRateServerTopic.c_str(),
      config_.grsUrl.c_str(), kClientVersion);

  if (!engine_) engine_ = QvRtcCreateEngine();
  if (!engine_) {
    QVRTC_CHANNEL_ERROR("%s QVRTC::QvRtcCreateEngine() failed!", name);
    return 0;
  }
  if (!initialised_) {
    engine_.load()->setConnectRateSvrInfo(config_.connectionRateServerUrl.c_str(),
                                          config_.connectionRateServerTopic.c_str());
    engine_.load()->setGrsUrl(config_.grsUrl.c_str());
    engine_.load()->setCallback(static_cast<QVRTC::IRtcEngineEventHandler*>(this),
                                static_cast<QVRTC::IPacketObserver*>(this));
    if (!engine_.load()->initEngine()) {
      QVRTC_CHANNEL_ERROR("%s m_pRtcEngine->initEngine() failed!", name);
      return 0;
    }
    if (!engine_.load()->initModule()) {
      // The engine stopped itself again (unless the start never began), and the channel stays
      // uninitialised: the next Init starts over with initEngine.
      QVRTC_CHANNEL_ERROR("%s m_pRtcEngine->initModule() failed!", name);
      return 0;
    }
    initialised_ = true;
    // The process may end without the module's clean-up (exit(), an uncaught exception): the
    // engine is released then too. Registered now, after the engine's own objects exist, so
    // this runs before they are destroyed.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&AudioChannelQvRtc::ReleaseEngineAtExit); });
  }
  QvRtcGetEngineVersion();

  role_ = params_.roleType;
  ownUid_ = params_.userId;
  if (params_.roleType != 1) {
    if (std::shared_ptr<VideoWnd> window =
            VideoWndManager::GetInstance().AddVideoWnd(params_.userId))
      window->Show(true);
  }
  if (!ParseGrsNetworkNodeList()) QVRTC_CHANNEL_ERROR("%s ParseGrsNetworkNodeList failed!", name);
  return 1;
}

bool AudioChannelQvRtc::ParseGrsNetworkNodeList() {
  const std::string text = GetServerListText();
  QVRTC_CHANNEL_LOG("==> %s g_strGrsResultList = %s", "AudioChannelQvRtc::ParseGrsNetworkNodeList",
                    text.c_str());
  return ParseGrsNodeList(text, nodes_);
}

int AudioChannelQvRtc::MapRoleType(int role) {
  switch (role) {
    case 0:
      return 1;  // teacher
    case 1:
      return 3;  // watcher
    case 2:
      return 2;  // student
    default:
      return 0;
  }
}

QVRTC::RtcVideoAttribute AudioChannelQvRtc::GetVideoAttribute(int role) {
  if (role == 0 || role == 2) return {320, 320, 240, 240, 20, 15};
  return {-1, -1, -1, -1, -1, -1};
}

int AudioChannelQvRtc::JoinChannel(const std::string& roomId, uint32_t uid, int role,
                                   int duration) {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::JoinChannel");
  if (!engine_ || joined_) return 0;
  PostKeyPointToBI("join_room", "", 0);
  engine_.load()->setNetworkNodePerfList(nodes_.empty() ? nullptr : nodes_.data(),
                                         static_cast<int>(nodes_.size()));
  const std::string userName = std::to_string(uid);
  // Marked before the call: the engine may report the join before joinRoom returns.
  const bool wasActive = roomActive_.exchange(true);
  const bool started = engine_.load()->joinRoom(
      config_.httpServerUrl.c_str(), config_.httpServerConnType.c_str(), roomId.c_str(), 1,
      userName.c_str(), static_cast<int>(uid), MapRoleType(role),
      static_cast<int64_t>(static_cast<uint32_t>(duration)), "windows", kClientVersion, kBuildInfo);
  if (!started && !wasActive) roomActive_ = false;
  return 1;
}

int AudioChannelQvRtc::LeaveChannel(int) {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::LeaveChannel");
  VideoWndManager& windows = VideoWndManager::GetInstance();
  windows.HideAll();
  windows.DestroyAll();
  // A join still pending is left too: otherwise it completes later and the next lesson finds
  // the engine in the old room.
  // The room first: a join success arriving meanwhile sees it gone and takes its mark back.
  const bool wasActive = roomActive_.exchange(false);
  const bool wasJoined = joined_.exchange(false);
  if (!wasJoined && !wasActive) return 0;
  PostKeyPointToBI("leave_room", "", 0);
  if (engine_) engine_.load()->leaveRoom();
  QVRTC_CHANNEL_LOG("%s", "======================= End =======================");
  return 1;
}

bool AudioChannelQvRtc::IsLocal(uint32_t uid) const { return uid == 0 || uid == ownUid_.load(); }

int AudioChannelQvRtc::OnMuteVideo(bool mute, uint32_t uid) {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::OnMuteVideo");
  std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(uid);
  const bool local = IsLocal(uid);
  if (local) PostKeyPointToBI("mute_local_video", "", 0);
  if (window) window->Show(!mute);
  if (!engine_) return 0;
  // A remote uid mutes that user's video here, never the own camera.
  if (local)
    engine_.load()->muteLocalVideo(mute);
  else
    engine_.load()->muteRemoteVideo(uid, mute);
  return 0;
}

int AudioChannelQvRtc::OnMuteAudio(bool mute, uint32_t uid) {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::OnMuteAudio");
  const bool local = IsLocal(uid);
  if (local) PostKeyPointToBI("mute_local_audio", "", 0);
  if (!engine_) return 0;
  if (local)
    engine_.load()->muteLocalAudio(mute);
  else
    engine_.load()->muteRemoteAudio(uid, mute);
  return 0;
}

int AudioChannelQvRtc::SetRemoteVideo(NativeWindow window, uint32_t uid) {
  QVRTC_CHANNEL_LOG("==> %s %u", "AudioChannelQvRtc::SetRemoteVideo", uid);
  if (engine_) {
    const QVRTC::RtcVideoAttribute attribute = GetVideoAttribute(role_);
    engine_.load()->subscribe(EngineWindow(window), uid, &attribute);
  }
  return 1;
}

void AudioChannelQvRtc::CloseMediaDevice() {
  QVRTC_CHANNEL_LOG("==> %s", "AudioChannelQvRtc::CloseMediaDevice");
  if (joined_ && engine_) engine_.load()->leaveRoom();
}

void AudioChannelQvRtc::OnUpdateDevice(const std::string& deviceJson) {
  const char* name = "AudioChannelQvRtc::OnUpdateDevice";
  QVRTC_CHANNEL_LOG("==> %s, strJson = %s", name, deviceJson.c_str());
  devices::UpdateDevices(name, deviceJson, mainWindow_);
}

void AudioChannelQvRtc::onUserLeaveRoom(const std::string& userJson) {
  QVRTC_CHANNEL_LOG("%s : %s", "AudioChannelQvRtc::onUserLeaveRoom", userJson.c_str());
}

int AudioChannelQvRtc::Unit() {
  const char* name = "AudioChannelQvRtc::Unit";
  QVRTC_CHANNEL_LOG("==> %s", name);
  if (!engine_) return 0;
  // The module first: the engine's stop takes the module down with it only as a state, and
  // would leave it running.
  if (!engine_.load()->unInitModule())
    QVRTC_CHANNEL_ERROR("%s m_pRtcEngine->unInitModule failed!", name);
  if (!engine_.load()->unInitEngine())
    QVRTC_CHANNEL_ERROR("%s m_pRtcEngine->unInitEngine failed!", name);
  initialised_ = false;
  QvRtcDestroyEngine();
  nodes_.clear();
  nodes_.shrink_to_fit();
  return 1;
}

void ShutdownQvRtcChannel() {
  AudioChannelQvRtc::ReleaseEngineAtExit();
  // The engine lives to the end of the process, and a callback it began before its handler was
  // taken back may still arrive: the object it calls stays, closed, for the process.
  if (std::shared_ptr<AudioChannel> channel =
          AudioChannelHolder::Instance().KeptInstance(kChannelQvRtc)) {
    ProcessEnd& end = End();
    std::lock_guard<std::mutex> lock(end.keptMu);
    if (!end.kept) end.kept = new std::shared_ptr<AudioChannel>(std::move(channel));
  }
}

void RegisterQvRtcChannel() {
  AudioChannelHolder::Instance().SetChannelMaker(
      kChannelQvRtc, [] { return std::make_shared<AudioChannelQvRtc>(); });
}

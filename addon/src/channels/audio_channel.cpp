/*
 * Gives the channel interface neutral defaults, so a concrete channel overrides just the
 * operations it supports, and carries JSON texts and tasks to the bridge window. The defaults do
 * nothing and return 0 or false, except OnLocalNotify, which returns 1. JSON takes one of two
 * paths: the installed poster, or a direct Send to the main window that the channel kept in Init.
 */
#include "audio_channel.h"

#include <atomic>

AudioChannel::~AudioChannel() = default;

// An override has to call this or fill the members itself: with mainWindow_ still null,
// SendJsonMessage drops the text without a sign.
int AudioChannel::Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
                       ChannelParams params) {
  mainWindow_ = mainWindow;
  classroomWindow_ = classroomWindow;
  params_ = std::move(params);
  return 0;
}
int AudioChannel::Unit() { return 0; }
int AudioChannel::JoinChannel(const std::string&, uint32_t, int, int) { return 0; }
void AudioChannel::Reserved1(uint32_t) {}
void AudioChannel::CloseMediaDevice() {}
void AudioChannel::OnUpdateDevice(const std::string&) {}
void AudioChannel::OnSwitchDevice(int, const std::string&) {}
void AudioChannel::SetChannelProfile(int) {}
void AudioChannel::SetClientRole(int) {}
bool AudioChannel::StartAudioMixing(const std::string&, bool, bool, int) { return false; }
bool AudioChannel::StopAudioMixing() { return false; }
bool AudioChannel::PauseAudioMixing() { return false; }
bool AudioChannel::ResumeAudioMixing() { return false; }
void AudioChannel::OnFaceValue(int) {}
void AudioChannel::Reserved2(uint32_t) {}
void AudioChannel::OnTencentRoomCreate(const std::string&) {}
int AudioChannel::OnLocalNotify(uint32_t, uintptr_t, intptr_t) { return 1; }
void AudioChannel::LogOut() {}
void AudioChannel::PushTencentStream() {}
void AudioChannel::onUserLeaveRoom(const std::string&) {}
void AudioChannel::OnAgoraJoinChannleSuc() {}
void AudioChannel::OnJoinRoomTimeout() {}
void AudioChannel::OnLocalVideoTimeout() {}
void AudioChannel::OnLocalAudioTimeout() {}
void AudioChannel::OnRemoteVideoTimeout() {}
void AudioChannel::OnRemoteAudioTimeout() {}
int AudioChannel::InitInstance() { return 0; }
void AudioChannel::StartRecordingVantor(int) {}
void AudioChannel::StopRecordingVantor() {}
void AudioChannel::StartCaptureVantor(NativeWindow) {}
void AudioChannel::StopCaptureVantor() {}
void AudioChannel::StartPlaybackVantor(std::string) {}
void AudioChannel::StopPlaybackVantor() {}
void AudioChannel::EnableLastmileTest() {}
void AudioChannel::DisableLastmileTest() {}

namespace {
// Atomic because posting threads read it while the module may be storing it; null until a poster
// is installed.
std::atomic<bool (*)(const std::string&)> g_jsonPoster{nullptr};
}

void SetJsonPoster(bool (*post)(const std::string&)) { g_jsonPoster.store(post); }

bool PostJsonMessage(const std::string& utf8Json) {
  // Loaded once, so a poster cleared by another thread between the test and the call cannot lead
  // to a null call.
  auto post = g_jsonPoster.load();
  return post && post(utf8Json);
}

void SendJsonMessage(MainWindowHandle mainWindow, const char* utf8Json) {
  if (mainWindow)
    mainWindow->Send(WM_MESSAGE_JSON_SEND, reinterpret_cast<platform::WPARAM>(utf8Json), 0);
}

bool PostTaskMessage(MainWindowHandle window, std::function<void()> task) {
  if (!window) return false;
  auto* heap = new std::function<void()>(std::move(task));
  // Handed over with the message, so that a task still queued when the window closes can be freed
  // without being run.
  auto free = [](platform::WPARAM w, platform::LPARAM) {
    delete reinterpret_cast<std::function<void()>*>(w);
  };
  // Once Post succeeds the window owns the task and may already have run and freed it, so heap is
  // not touched again.
  if (window->Post(WM_MESSAGE_RUN_TASK, reinterpret_cast<platform::WPARAM>(heap), 0, free))
    return true;
  delete heap;
  return false;
}

/*
 * Holds one engine's state behind three groups of calls: the public engine interface, the device
 * and parameter calls made by other classes, and the hooks for tests. All three share the members
 * at the end of the class, which mutex_, the atomics and the event loop let several threads work
 * with. Events leave through Emit, so the handler runs on the loop's thread and not inside the
 * call that caused the event. The camera test and the local capture each have their own
 * CameraCapture.
 */
#pragma once
// The engine of the stand-in: simulated rooms on the SDK's event thread, real devices through
// audio_devices and video_devices.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "agora/agora_testing.h"
#include "audio_devices.h"
#include "event_loop.h"
#include "video_devices.h"

namespace agora_sdk {

using agora::rtc::IRtcEngineEventHandler;
using agora::rtc::uid_t;

class Engine final : public agora::rtc::IRtcEngine {
 public:
  Engine();

  // IRtcEngine
  void release(bool sync) override;
  int initialize(const agora::rtc::RtcEngineContext& context) override;
  int queryInterface(agora::rtc::InterfaceId iid, void** inter) override;
  int setChannelProfile(int profile) override;
  int setClientRole(int role, const char* permissionKey) override;
  int joinChannel(const char* token, const char* channelId, const char* info, uid_t uid) override;
  int leaveChannel() override;
  int enableVideo() override;
  int disableVideo() override;
  int setVideoProfile(int profile, bool swapWidthAndHeight) override;
  int setupLocalVideo(const agora::rtc::VideoCanvas& canvas) override;
  int setupRemoteVideo(const agora::rtc::VideoCanvas& canvas) override;
  int enableLastmileTest() override;
  int disableLastmileTest() override;

  // Runs `event` with the handler on the event thread after `delayMs`.
  void Emit(std::function<void(IRtcEngineEventHandler&)> event, int delayMs = 0);
  bool Initialized();

  // Devices, for the managers and collections.
  std::vector<agora_testing::Device> List(agora_testing::DeviceKind kind, bool* injected,
                                          std::string* defaultId);
  int Select(agora_testing::DeviceKind kind, const std::string& id);
  std::string Current(agora_testing::DeviceKind kind);
  // The device an operation acts on: the one set, else the default. Empty when there is none.
  std::string InUse(agora_testing::DeviceKind kind, bool* injected);
  int GetVolume(agora_testing::DeviceKind kind, int* volume, bool* mute);
  int SetVolume(agora_testing::DeviceKind kind, const int* volume, const bool* mute);
  int StartPlaybackTest(const char* file);
  int StopPlaybackTest();
  int StartRecordingTest(int interval);
  int StopRecordingTest();
  int StartCameraTest(agora::rtc::view_t view);
  int StopCameraTest();

  // Parameters.
  int SetParameter(const std::string& key, const std::string& jsonValue);
  std::string Parameter(const std::string& key);
  // Keeps just the pointer and takes no lock; observer_ is atomic, so another thread can load it
  // meanwhile. The observer must outlive its use here.
  void SetObserver(agora::media::IVideoFrameObserver* observer) { observer_ = observer; }

  // Testing.
  bool CameraTestRunning() const { return cameraTest_.Running(); }
  bool PlaybackTestRunning() const { return playback_.Running(); }
  bool RecordingTestRunning() const { return recording_.Running(); }
  // This and the next two read cameraTest_ alone; frames of localCapture_ are not counted.
  int CameraFrames() const { return cameraTest_.Frames(); }
  int CameraDropped() const { return cameraTest_.Dropped(); }
  int CameraRunMs() const { return cameraTest_.RunMs(); }
  void AddRemoteUser(uid_t uid, bool video, bool audio);
  void RemoveRemoteUser(uid_t uid, int reason);
  // Ends every thread of the engine; the object stays.
  void StopThreads();

 private:
  // Private, so outside code can neither delete an engine nor put one on the stack.
  ~Engine() = default;
  void DeliverFrame(agora::media::VideoFrame& frame);
  void StartLocalCapture();
  void StatsTick();
  agora::rtc::RtcStats Stats();
  int EventDelay();

  // Not recursive: a method holding it must not call another that locks it. Stopping loop_ while
  // holding it would deadlock if the running task waits for this lock, because the stop joins that
  // thread.
  std::mutex mutex_;
  IRtcEngineEventHandler* handler_ = nullptr;
  bool initialized_ = false;
  std::map<std::string, std::string> parameters_;
  std::string current_[3];
  std::atomic<agora::media::IVideoFrameObserver*> observer_{nullptr};
  bool videoEnabled_ = false;
  int profile_ = 0, role_ = 1, videoProfile_ = 0;
  // The room.
  bool joined_ = false;
  std::string channel_;
  uid_t uid_ = 0;
  // Steady clock, so time measured from here does not jump when the system clock is set.
  std::chrono::steady_clock::time_point joinTime_;
  // 0 can stand for no timer, because EventLoop::Every numbers its timers from 1.
  uint64_t statsTimer_ = 0, volumeTimer_ = 0, lastmileTimer_ = 0;
  uintptr_t localView_ = 0;
  std::map<uid_t, uintptr_t> remoteViews_;
  std::map<uid_t, bool> remoteUsers_;  // uid -> sends video
  unsigned int txBytes_ = 0, rxBytes_ = 0;
  bool localAudioMuted_ = false;
  std::atomic<bool> firstLocalFrame_{false};

  // The place in this list matters. Members are destroyed in reverse order, so the devices below
  // go first, then the loop, while mutex_ and the room state above still exist for a task that is
  // finishing.
  std::unique_ptr<EventLoop> loop_;
  PlaybackTest playback_;
  RecordingTest recording_;
  CameraCapture cameraTest_;
  CameraCapture localCapture_;
  PulseWatcher watcher_;
};

// Every engine made and not yet released.
void ForEachEngine(const std::function<void(Engine&)>& fn);

}  // namespace agora_sdk

#pragma once
// The Agora layer of the addon: the one engine of the process with its interfaces, the frame
// observer, the channel profile, the App ID, the ids of the devices in use and the capture
// type. The channel (JavaScript thread) drives it; the event dispatcher reads the device ids
// from the SDK's threads; the frame observer runs on the capture thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "agora/agora_rtc_engine.h"
#include "channels/device_choice.h"

// The SDK's video-frame observer: every captured frame goes to one callback (the face glue) with
// the captured-frame event id; everything else passes.
class AgoraFrameObserver : public agora::media::IVideoFrameObserver {
 public:
  using Callback = void (*)(int eventId, agora::media::VideoFrame* frame);
  void SetCallback(Callback callback) { callback_.store(callback); }
  bool onCaptureVideoFrame(agora::media::VideoFrame& frame) override;
  bool onRenderVideoFrame(unsigned int uid, agora::media::VideoFrame& frame) override;

 private:
  std::atomic<Callback> callback_{nullptr};
};

class CAgoraObject : public devices::AgoraDeviceLayer {
 public:
  // Made on first use, kept for the process (the SDK may call its observer until it ends).
  static CAgoraObject& Instance();

  // Set-up: makes the engine when there is none, initialises it with the event handler and the
  // App ID, sets the renderer, video profile and H.264 interop, enables video and queries the
  // media engine. 0 or the SDK's error.
  int InitEngine();
  // Releases the media engine, the device managers and the engine (asynchronously).
  void ReleaseEngine();
  agora::rtc::IRtcEngine* Engine() const { return engine_; }
  agora::media::IMediaEngine* MediaEngine() const { return mediaEngine_; }
  static std::string GetSDKVersion();

  // The frame observer: "made" by InitInstance, "deleted" by Unit. The object itself lives for
  // the process, since a capture thread may still be inside it when the engine goes.
  bool FrameObserverMade() const { return observerMade_; }
  void MakeFrameObserver() { observerMade_ = true; }
  void DeleteFrameObserver();
  AgoraFrameObserver& FrameObserver() { return observer_; }

  bool Ready() const { return ready_; }
  void SetReady(bool ready) { ready_ = ready; }
  int ChannelProfile() const { return channelProfile_; }
  // Restart needed := a profile was set before and this one differs.
  void SetChannelProfile(int profile);
  bool RestartNeeded() const { return restartNeeded_; }
  void ClearRestartNeeded() { restartNeeded_ = false; }
  void SetAppId(const std::string& appId) { appId_ = appId; }

  // Layer steps: -1 when the layer is not ready (logged with the step's name).
  int SetUseCam(const std::string& id) override;
  int SetUseMic(const std::string& id) override;
  int SetUsePlayer(const std::string& id) override;
  int MuteLocalAudio(bool mute);
  int EnableLocalVideo(bool on);
  // A parameter whose value is a JSON text; -7 without a parameter interface, -1 without the
  // frame observer and engine.
  int SetParameterObject(const char* key, const std::string& json);
  int SetParameters(const std::string& json);
  int SetParameterBool(const char* key, bool value);
  int SetParameterInt(const char* key, int value);
  // The engine's form of a file path; false when it cannot be converted.
  bool ConvertPath(const std::string& path, std::string& out);
  agora::rtc::IAudioDeviceManager* AudioDeviceManager();
  agora::rtc::IVideoDeviceManager* VideoDeviceManager();

  // Ids in use (camera, microphone, speaker), under a lock of their own.
  void SetCurrentIds(const std::string& camera, const std::string& mic,
                     const std::string& speaker) override;
  void SetCurrentCamera(const std::string& id);
  void SetCurrentMic(const std::string& id);
  void SetCurrentSpeaker(const std::string& id);
  std::string CurrentCamera() const;
  std::string CurrentMic() const;
  std::string CurrentSpeaker() const;

  void SetCaptureType(int32_t type) override { captureType_.store(type); }
  int32_t CaptureType() override { return captureType_.load(); }
  bool HasFrameObserver() override { return observerMade_; }
  void SetVideoCaptureTypeParameter(int32_t type) override;

  // The process clock (ms) at the last join.
  void SetJoinStart(int64_t ms) { joinStart_.store(ms); }
  int64_t JoinStart() const { return joinStart_.load(); }

  // Tests: forget the engine (releasing it) and every setting.
  void ResetForTesting();

 private:
  CAgoraObject() = default;
  bool ParametersUsable(const char* step);

  // JavaScript thread.
  agora::rtc::IRtcEngine* engine_ = nullptr;
  agora::media::IMediaEngine* mediaEngine_ = nullptr;
  agora::rtc::IAudioDeviceManager* audioManager_ = nullptr;
  agora::rtc::IVideoDeviceManager* videoManager_ = nullptr;
  AgoraFrameObserver observer_;
  std::atomic<bool> observerMade_{false};
  std::atomic<bool> ready_{true};
  int channelProfile_ = -1;
  bool restartNeeded_ = false;
  std::string appId_;

  std::atomic<int64_t> joinStart_{0};
  std::atomic<int32_t> captureType_{0};
  mutable std::mutex idsMutex_;
  std::string cameraId_, micId_, speakerId_;  // guarded by idsMutex_
};

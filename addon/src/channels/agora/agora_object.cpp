/*
 * Keeps the process's engine and the interfaces obtained from it, and turns layer calls into SDK
 * calls. InitEngine creates and configures the engine, the device managers are fetched when first
 * asked for, and ReleaseEngine gives everything back so that a later InitEngine can start afresh.
 * Most settings travel through a parameter interface that is fetched for one call and released at
 * its end. The engine pointers have no lock and belong to one thread, while the device ids have a
 * mutex because other threads read them.
 */
#include "agora_object.h"

#include "agora_events.h"
#include "services/json_log.h"

using namespace agora::rtc;

// The callback is loaded once into a local, so clearing it on another thread between the test and
// the call cannot lead to a call through null.
bool AgoraFrameObserver::onCaptureVideoFrame(agora::media::VideoFrame& frame) {
  if (Callback callback = callback_.load()) callback(2047, &frame);
  return true;
}

bool AgoraFrameObserver::onRenderVideoFrame(unsigned int, agora::media::VideoFrame&) {
  return true;
}

// Allocated and never deleted: a plain static object would be destroyed at exit, and the observer
// inside it too.
CAgoraObject& CAgoraObject::Instance() {
  static CAgoraObject* object = new CAgoraObject();
  return *object;
}

// Needs no engine. A null version becomes an empty text, because a std::string must not be built
// from null.
std::string CAgoraObject::GetSDKVersion() {
  int build = 0;
  const char* version = getAgoraRtcEngineVersion(&build);
  return version ? version : "";
}

// May be called while an engine exists: creation is then skipped, but initialize and the settings
// run again.
int CAgoraObject::InitEngine() {
  LogCommon("%s", "CAgoraObject::InitEngine");
  if (!engine_) engine_ = createAgoraRtcEngine();
  if (!engine_) return -1;
  // The context points into appId_, so SetAppId has to come before this call.
  RtcEngineContext context{&AgoraEventHandler(), appId_.c_str()};
  int result = engine_->initialize(context);
  if (result != 0) {
    LogCommon("%s,  errorCode = %d", "CAgoraObject::InitEngine", result);
    return result;
  }
  // The settings from here on do not change the result: 0 is returned even if the engine refuses
  // one of them.
  SetParameterInt("che.video.renderer.type", 9);
  engine_->setVideoProfile(20, false);
  SetParameters(
      "{\"rtc.video.web_h264_interop_enable\":true,\"che.video.web_h264_interop_enable\":true}");
  engine_->enableVideo();
  void* media = nullptr;
  if (!mediaEngine_ && engine_->queryInterface(kMediaEngineId, &media) == 0)
    mediaEngine_ = static_cast<agora::media::IMediaEngine*>(media);
  return 0;
}

// Interfaces obtained from the engine go before the engine itself, and the observer is
// unregistered while the media engine still exists. Each pointer is cleared, so a second call does
// nothing and the getters query again on the next engine.
void CAgoraObject::ReleaseEngine() {
  if (mediaEngine_) {
    mediaEngine_->registerVideoFrameObserver(nullptr);
    mediaEngine_->release();
    mediaEngine_ = nullptr;
  }
  if (audioManager_) {
    audioManager_->release();
    audioManager_ = nullptr;
  }
  if (videoManager_) {
    videoManager_->release();
    videoManager_ = nullptr;
  }
  if (engine_) {
    engine_->release(false);
    engine_ = nullptr;
  }
}

// With the callback cleared, an observer that is still registered lets frames pass without doing
// any work.
void CAgoraObject::DeleteFrameObserver() {
  observer_.SetCallback(nullptr);
  observerMade_ = false;
}

// The first profile needs no restart: from -1 to 0 the flag is false, from 0 to 1 it is true.
void CAgoraObject::SetChannelProfile(int profile) {
  restartNeeded_ = channelProfile_ != -1 && channelProfile_ != profile;
  channelProfile_ = profile;
}

namespace {
int NotReady(const char* step) {
  LogCommon("<%s>: the Agora layer is not ready", step);
  return -1;
}
}  // namespace

// Queried on first request and then cached. The pointer stays owned by this object, so callers
// must not release it. Null means no engine or a failed query, and the next call tries again.
IAudioDeviceManager* CAgoraObject::AudioDeviceManager() {
  if (!audioManager_ && engine_) {
    void* p = nullptr;
    if (engine_->queryInterface(kAudioDeviceManagerId, &p) == 0)
      audioManager_ = static_cast<IAudioDeviceManager*>(p);
  }
  return audioManager_;
}

IVideoDeviceManager* CAgoraObject::VideoDeviceManager() {
  if (!videoManager_ && engine_) {
    void* p = nullptr;
    if (engine_->queryInterface(kVideoDeviceManagerId, &p) == 0)
      videoManager_ = static_cast<IVideoDeviceManager*>(p);
  }
  return videoManager_;
}

int CAgoraObject::SetUseCam(const std::string& id) {
  if (!ready_) return NotReady("Agora_SetUseCam");
  IVideoDeviceManager* manager = VideoDeviceManager();
  if (!manager) {
    LogCommon("%s", " Agora_SetUseCam videomanger null ");
    return -1;
  }
  return manager->setDevice(id.c_str());
}

namespace {
// One audio collection's setDevice.
int SetAudioDevice(IAudioDeviceManager* manager, bool recording, const std::string& id,
                   const char* step) {
  if (!manager) {
    LogCommon("<%s>: no audio device manager", step);
    return -1;
  }
  // Each enumeration returns a collection that this function must release, which is why the result
  // is saved before release() and returned after it.
  IDeviceCollection* devices =
      recording ? manager->enumerateRecordingDevices() : manager->enumeratePlaybackDevices();
  if (!devices) {
    LogCommon("<%s>: no device collection", step);
    return -1;
  }
  int result = devices->setDevice(id.c_str());
  devices->release();
  return result;
}
}  // namespace

int CAgoraObject::SetUseMic(const std::string& id) {
  if (!ready_) return NotReady("Agora_SetUseMic");
  return SetAudioDevice(AudioDeviceManager(), true, id, "Agora_SetUseMic");
}

int CAgoraObject::SetUsePlayer(const std::string& id) {
  if (!ready_) return NotReady("Agora_SetUsePlayer");
  return SetAudioDevice(AudioDeviceManager(), false, id, "Agora_SetUsePlayer");
}

// The stricter test, for calls made during a lesson. SetParameters, SetParameterBool and
// SetParameterInt ask only for an engine, which lets InitEngine use them while it is still setting
// up.
bool CAgoraObject::ParametersUsable(const char* step) {
  if (!ready_ || !observerMade_ || !engine_) {
    NotReady(step);
    return false;
  }
  return true;
}

namespace {
// The engine's parameter interface for one call; null when it has none.
struct Parameters {
  // The query happens here and the release in the destructor, so every return path of a caller
  // gives the interface back. After a failed query iface stays null and nothing is released.
  explicit Parameters(IRtcEngine* engine) {
    void* p = nullptr;
    if (engine && engine->queryInterface(kParametersId, &p) == 0)
      iface = static_cast<IEngineParameters*>(p);
  }
  ~Parameters() {
    if (iface) iface->release();
  }
  IEngineParameters* iface = nullptr;
};
constexpr int kNoParameters = -7;
}  // namespace

// The key also serves as the step name in the log.
int CAgoraObject::SetParameterObject(const char* key, const std::string& json) {
  if (!ParametersUsable(key)) return -1;
  Parameters p(engine_);
  return p.iface ? p.iface->setObject(key, json.c_str()) : kNoParameters;
}

int CAgoraObject::SetParameters(const std::string& json) {
  if (!engine_) return -1;
  Parameters p(engine_);
  return p.iface ? p.iface->setParameters(json.c_str()) : kNoParameters;
}

int CAgoraObject::SetParameterBool(const char* key, bool value) {
  if (!engine_) return -1;
  Parameters p(engine_);
  return p.iface ? p.iface->setBool(key, value) : kNoParameters;
}

int CAgoraObject::SetParameterInt(const char* key, int value) {
  if (!engine_) return -1;
  Parameters p(engine_);
  return p.iface ? p.iface->setInt(key, value) : kNoParameters;
}

// `out` is written only on success. A null engine is accepted and ends in false, since the
// interface then stays null.
bool CAgoraObject::ConvertPath(const std::string& path, std::string& out) {
  Parameters p(engine_);
  if (!p.iface) return false;
  char value[kMaxDeviceIdLength] = {};
  if (p.iface->convertPath(path.c_str(), value) != 0) return false;
  out = value;
  return true;
}

// For mute = true the text is {"rtc.audio.mute_me":true,"che.audio.mute_me":true}. Only the
// literals true and false are inserted, so nothing needs escaping.
int CAgoraObject::MuteLocalAudio(bool mute) {
  if (!ParametersUsable("Agora_MuteLocalAudio")) return -1;
  const char* v = mute ? "true" : "false";
  return SetParameters(std::string("{\"rtc.audio.mute_me\":") + v + ",\"che.audio.mute_me\":" + v +
                       "}");
}

// Capture, rendering and sending go out in one text, so a single call switches them together.
int CAgoraObject::EnableLocalVideo(bool on) {
  if (!ParametersUsable("Agora_EnableLocalVideo")) return -1;
  const char* v = on ? "true" : "false";
  LogCommon("enableLocalVideo: %s", v);
  int result = SetParameters(
      std::string("{\"rtc.video.capture\":") + v + ",\"che.video.local.capture\":" + v +
      ",\"che.video.local.render\":" + v + ",\"che.video.local.send\":" + v + "}");
  if (result == 0) LogCommon("<%s>:  enableLocalVideo is %s", "Agora_EnableLocalVideo", v);
  return result;
}

void CAgoraObject::SetVideoCaptureTypeParameter(int32_t type) {
  if (engine_) SetParameterInt("che.video.videoCaptureType", type);
}

// The three ids change under one lock, but each getter locks for itself, so three reads in a row
// may straddle a change.
void CAgoraObject::SetCurrentIds(const std::string& camera, const std::string& mic,
                                 const std::string& speaker) {
  std::lock_guard<std::mutex> lock(idsMutex_);
  cameraId_ = camera;
  micId_ = mic;
  speakerId_ = speaker;
}
void CAgoraObject::SetCurrentCamera(const std::string& id) {
  std::lock_guard<std::mutex> lock(idsMutex_);
  cameraId_ = id;
}
void CAgoraObject::SetCurrentMic(const std::string& id) {
  std::lock_guard<std::mutex> lock(idsMutex_);
  micId_ = id;
}
void CAgoraObject::SetCurrentSpeaker(const std::string& id) {
  std::lock_guard<std::mutex> lock(idsMutex_);
  speakerId_ = id;
}
std::string CAgoraObject::CurrentCamera() const {
  std::lock_guard<std::mutex> lock(idsMutex_);
  return cameraId_;
}
std::string CAgoraObject::CurrentMic() const {
  std::lock_guard<std::mutex> lock(idsMutex_);
  return micId_;
}
std::string CAgoraObject::CurrentSpeaker() const {
  std::lock_guard<std::mutex> lock(idsMutex_);
  return speakerId_;
}

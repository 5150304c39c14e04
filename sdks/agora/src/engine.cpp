/*
 * Implements the engine: devices come from the machine or from lists injected through State(),
 * while the room, its remote users and its statistics are simulated. An engine is created,
 * initialised, used directly or through the proxies of queryInterface, and ended with release.
 * Events for the handler pass through Emit to the engine's own loop thread, whereas captured
 * frames go to the observer straight from the capture thread. The engine's mutex_ guards its room
 * and settings, and State().mutex guards what all engines share. Threads that take mutex_ must be
 * joined without holding it.
 */
#include "engine.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "sdk_state.h"

using agora::media::IMediaEngine;
using agora::media::IVideoFrameObserver;
using agora::media::VideoFrame;
using namespace agora::rtc;
using agora_testing::DeviceKind;

namespace agora_sdk {
namespace {

constexpr const char* kVersion = "2.2.3.7";
constexpr int kBuild = 3017;

}  // namespace

struct Registry {
  std::mutex mutex;
  std::set<Engine*> engines;
  // Finishes asynchronous releases, so a release asked for on an engine's own event thread
  // never joins that thread from itself.
  EventLoop reaper;
};
Registry& Engines() {
  static Registry* r = new Registry;  // never destroyed: threads may use it while the process ends
  return *r;
}

namespace {

// Accepts exactly 32 lower-case hexadecimal digits; upper case is refused. The length test comes
// first so that the scan stays inside the string.
bool ValidAppId(const char* id) {
  if (!id || std::strlen(id) != 32) return false;
  return std::all_of(id, id + 32,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies a UTF-8 text into a 512-byte field without splitting a character.
void CopyField(char* out, const std::string& text) {
  // Keeps room for the final zero, then steps back while the first byte left out continues a
  // character. If bytes 510 and 511 form one character, n goes from 511 to 510 and the whole
  // character is dropped.
  size_t n = std::min(text.size(), size_t(kMaxDeviceIdLength - 1));
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Writes a value on a single line, with strings quoted and non-ASCII text left as UTF-8. This is
// the form in which parameters are stored and read back.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// Plain values such as 9 or true parse as well as objects, so a caller that needs an object has to
// check for one. The parser's message is discarded.
bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  return r->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// ---- interfaces handed out by queryInterface; each proxy is freed by its release() ----

class Collection final : public IDeviceCollection {
 public:
  // Holds a copy of the list made at enumeration, so indexes stay put while devices come and go.
  // The engine is a bare pointer, so the collection must not be used after the engine is gone.
  Collection(Engine* e, DeviceKind kind, std::vector<agora_testing::Device> devices)
      : engine_(e), kind_(kind), devices_(std::move(devices)) {}
  int getCount() override { return static_cast<int>(devices_.size()); }
  int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) override {
    // An injected failure is returned ahead of the argument checks, a pattern repeated in the
    // engine's methods below.
    if (int f = Failure("getDevice")) return f;
    if (index < 0 || index >= getCount() || !name || !id) return -ERR_INVALID_ARGUMENT;
    CopyField(name, devices_[index].name);
    CopyField(id, devices_[index].id);
    return 0;
  }
  // Select checks the id against the list as it is now, not this copy, so a device unplugged since
  // the enumeration is refused.
  int setDevice(const char* id) override {
    if (!id) return -ERR_INVALID_ARGUMENT;
    return engine_->Select(kind_, id);
  }
  void release() override { delete this; }

 private:
  Engine* engine_;
  DeviceKind kind_;
  std::vector<agora_testing::Device> devices_;
};

// Null means an injected failure. Having no devices gives a collection with a count of 0, which
// the caller still has to release.
IDeviceCollection* Enumerate(Engine* e, DeviceKind kind) {
  if (Failure("enumerate")) return nullptr;
  return new Collection(e, kind, e->List(kind, nullptr, nullptr));
}

// Volume and mute share one engine method for each direction: the value that is not meant is
// passed as null and left alone.
class AudioManager final : public IAudioDeviceManager {
 public:
  explicit AudioManager(Engine* e) : e_(e) {}
  IDeviceCollection* enumeratePlaybackDevices() override {
    return Enumerate(e_, agora_testing::kPlayback);
  }
  IDeviceCollection* enumerateRecordingDevices() override {
    return Enumerate(e_, agora_testing::kRecording);
  }
  int setPlaybackDevice(const char* id) override {
    return id ? e_->Select(agora_testing::kPlayback, id) : -ERR_INVALID_ARGUMENT;
  }
  int setRecordingDevice(const char* id) override {
    return id ? e_->Select(agora_testing::kRecording, id) : -ERR_INVALID_ARGUMENT;
  }
  int setPlaybackDeviceVolume(int v) override {
    return e_->SetVolume(agora_testing::kPlayback, &v, nullptr);
  }
  int getPlaybackDeviceVolume(int* v) override {
    return e_->GetVolume(agora_testing::kPlayback, v, nullptr);
  }
  int setRecordingDeviceVolume(int v) override {
    return e_->SetVolume(agora_testing::kRecording, &v, nullptr);
  }
  int getRecordingDeviceVolume(int* v) override {
    return e_->GetVolume(agora_testing::kRecording, v, nullptr);
  }
  int setPlaybackDeviceMute(bool m) override {
    return e_->SetVolume(agora_testing::kPlayback, nullptr, &m);
  }
  int getPlaybackDeviceMute(bool* m) override {
    return e_->GetVolume(agora_testing::kPlayback, nullptr, m);
  }
  int setRecordingDeviceMute(bool m) override {
    return e_->SetVolume(agora_testing::kRecording, nullptr, &m);
  }
  int getRecordingDeviceMute(bool* m) override {
    return e_->GetVolume(agora_testing::kRecording, nullptr, m);
  }
  int startPlaybackDeviceTest(const char* file) override { return e_->StartPlaybackTest(file); }
  int stopPlaybackDeviceTest() override { return e_->StopPlaybackTest(); }
  int startRecordingDeviceTest(int interval) override { return e_->StartRecordingTest(interval); }
  int stopRecordingDeviceTest() override { return e_->StopRecordingTest(); }
  void release() override { delete this; }

 private:
  Engine* e_;
};

class VideoManager final : public IVideoDeviceManager {
 public:
  explicit VideoManager(Engine* e) : e_(e) {}
  IDeviceCollection* enumerateVideoDevices() override {
    return Enumerate(e_, agora_testing::kCamera);
  }
  int setDevice(const char* id) override {
    return id ? e_->Select(agora_testing::kCamera, id) : -ERR_INVALID_ARGUMENT;
  }
  int getDevice(char id[kMaxDeviceIdLength]) override {
    if (!id) return -ERR_INVALID_ARGUMENT;
    // Gives the camera that would be used, so the default if none was chosen, and an empty text
    // with result 0 if there is no camera.
    CopyField(id, e_->InUse(agora_testing::kCamera, nullptr));
    return 0;
  }
  int startDeviceTest(view_t hwnd) override { return e_->StartCameraTest(hwnd); }
  int stopDeviceTest() override { return e_->StopCameraTest(); }
  void release() override { delete this; }

 private:
  Engine* e_;
};

// Setters turn their value into JSON text and pass it through Set to the engine, so setInt with 9
// and setObject with the text 9 store the same thing.
class Parameters final : public IEngineParameters {
 public:
  explicit Parameters(Engine* e) : e_(e) {}
  void release() override { delete this; }
  int setBool(const char* key, bool value) override { return Set(key, value ? "true" : "false"); }
  int setInt(const char* key, int value) override { return Set(key, std::to_string(value)); }
  int setUInt(const char* key, unsigned int value) override {
    return Set(key, std::to_string(value));
  }
  int setNumber(const char* key, double value) override {
    return Set(key, Compact(Json::Value(value)));
  }
  int setString(const char* key, const char* value) override {
    // Stored with its quotes and escapes: abc becomes "abc", which keeps the text "true" apart
    // from the flag true.
    return value ? Set(key, Compact(Json::Value(value))) : -ERR_INVALID_ARGUMENT;
  }
  int setObject(const char* key, const char* value) override {
    Json::Value v;
    if (!value || !ParseJson(value, v)) return -ERR_INVALID_ARGUMENT;
    // Written out again from the parsed value, so spacing in the caller's text does not matter.
    return Set(key, Compact(v));
  }
  int setParameters(const char* json) override {
    Json::Value v;
    if (!json || !ParseJson(json, v) || !v.isObject()) return -ERR_INVALID_ARGUMENT;
    // Members are applied one by one in sorted name order. If one is refused, those before it stay
    // applied.
    for (const auto& name : v.getMemberNames()) {
      if (int r = Set(name.c_str(), Compact(v[name]))) return r;
    }
    return 0;
  }
  int getInt(const char* key, int* value) override {
    if (!key || !value) return -ERR_INVALID_ARGUMENT;
    Json::Value v;
    // A parameter not yet set reads as empty text, which does not parse, so it gives the same
    // error as a value that is not an integer.
    if (!ParseJson(e_->Parameter(key), v) || !v.isInt()) return -ERR_FAILED;
    *value = v.asInt();
    return 0;
  }
  int convertPath(const char* filePath, char value[kMaxDeviceIdLength]) override {
    // A path too long for the field is refused instead of cut, since a shortened path would name
    // another file.
    if (!filePath || !value || !*filePath || std::strlen(filePath) >= kMaxDeviceIdLength)
      return -ERR_INVALID_ARGUMENT;
    std::string p(filePath);
    std::replace(p.begin(), p.end(), '\\', '/');
    CopyField(value, p);
    return 0;
  }

 private:
  int Set(const char* key, const std::string& value) {
    if (!key || !*key) return -ERR_INVALID_ARGUMENT;
    return e_->SetParameter(key, value);
  }
  Engine* e_;
};

class MediaEngine final : public IMediaEngine {
 public:
  explicit MediaEngine(Engine* e) : e_(e) {}
  void release() override { delete this; }
  int registerVideoFrameObserver(IVideoFrameObserver* observer) override {
    e_->SetObserver(observer);
    return 0;
  }

 private:
  Engine* e_;
};

}  // namespace

// `fn` runs with the registry locked, so it must not create or release an engine: both take the
// same mutex and would deadlock.
void ForEachEngine(const std::function<void(Engine&)>& fn) {
  Registry& r = Engines();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (Engine* e : r.engines) fn(*e);
}

// Registered from construction, before initialize, so code that walks the engines can meet one
// that is not initialised yet.
Engine::Engine() : loop_(std::make_unique<EventLoop>()) {
  Registry& r = Engines();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.engines.insert(this);
}

// The loop stops first, so no event or timer body is running when the workers that feed it are
// joined. This can run twice on one engine, at exit and again at unload, so the stops must
// tolerate repetition.
void Engine::StopThreads() {
  loop_->Stop();
  cameraTest_.Stop();
  localCapture_.Stop();
  playback_.Stop();
  recording_.Stop();
  watcher_.Stop();
}

// Leaves the registry first, so no walk over the engines can find one that is being torn down. The
// caller must not touch the pointer afterwards, even when the deletion itself is left to the
// reaper.
void Engine::release(bool sync) {
  {
    Registry& r = Engines();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.engines.erase(this);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = nullptr;  // nothing is called back once released
    initialized_ = false;
  }
  observer_ = nullptr;
  // A synchronous release from inside an event handler cannot join the thread it runs on, so it
  // takes the reaper's path although `sync` was asked for.
  if (sync && !loop_->OnLoopThread()) {
    StopThreads();
    delete this;
    return;
  }
  const bool queued = Engines().reaper.Post([this] {
    StopThreads();
    delete this;
  });
  if (!queued && !loop_->OnLoopThread()) {
    // The process is ending: finish here.
    StopThreads();
    delete this;
  }
}

// A second call on an initialised engine returns 0 and keeps the first handler; the new context is
// ignored apart from its app id check.
int Engine::initialize(const RtcEngineContext& context) {
  if (int f = Failure("initialize")) return f;
  if (!ValidAppId(context.appId)) return -ERR_INVALID_APP_ID;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return 0;
    handler_ = context.eventHandler;
    initialized_ = true;
  }
  // Speakers and microphones that come and go are reported as device state changes.
  watcher_.Start([this](const std::string& id, int type, int state) {
    // The id is copied into the event because the event runs later, on the loop thread, when the
    // watcher's string may be gone.
    Emit([id, type, state](IRtcEngineEventHandler& h) {
      h.onAudioDeviceStateChanged(id.c_str(), type, state);
    });
  });
  return 0;
}

bool Engine::Initialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

int Engine::queryInterface(InterfaceId iid, void** inter) {
  if (!inter) return -ERR_INVALID_ARGUMENT;
  *inter = nullptr;
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  if (int f = Failure("queryInterface")) return f;
  // The cast to the interface matters: the caller turns the void pointer back into that interface,
  // so it must hold the address of exactly that base. The caller owns the proxy and ends it with
  // release().
  switch (iid) {
    case kAudioDeviceManagerId:
      *inter = static_cast<IAudioDeviceManager*>(new AudioManager(this));
      return 0;
    case kVideoDeviceManagerId:
      *inter = static_cast<IVideoDeviceManager*>(new VideoManager(this));
      return 0;
    case kParametersId:
      *inter = static_cast<IEngineParameters*>(new Parameters(this));
      return 0;
    case kMediaEngineId:
      *inter = static_cast<IMediaEngine*>(new MediaEngine(this));
      return 0;
  }
  return -ERR_NOT_SUPPORTED;
}

void Engine::Emit(std::function<void(IRtcEngineEventHandler&)> event, int delayMs) {
  // The handler is looked up at delivery, not when the event is posted, so events still queued at
  // a release find null and vanish.
  loop_->Post(
      [this, event = std::move(event)] {
        IRtcEngineEventHandler* h;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          h = handler_;
        }
        // Called with mutex_ released, so the handler may call back into the engine without
        // deadlocking.
        if (h) event(*h);
      },
      delayMs);
}

int Engine::EventDelay() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().eventDelayMs;
}

// ---- devices ----

std::vector<agora_testing::Device> Engine::List(DeviceKind kind, bool* injected,
                                                std::string* defaultId) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // An injected list replaces the machine's even when it is empty, and its first entry acts as
    // the default device.
    if (State().lists[kind]) {
      if (injected) *injected = true;
      if (defaultId)
        *defaultId = State().lists[kind]->empty() ? "" : State().lists[kind]->front().id;
      return *State().lists[kind];
    }
  }
  if (injected) *injected = false;
  std::vector<MachineDevice> machine;
  std::string def;
  if (kind == agora_testing::kCamera) {
    machine = ListV4l2Cameras();
    if (!machine.empty()) def = machine.front().id;
  } else {
    // The result is not checked: if no server answers, `machine` and `def` stay empty and callers
    // see a machine without devices.
    ListPulseDevices(kind == agora_testing::kPlayback, machine, &def);
  }
  if (defaultId) *defaultId = def;
  std::vector<agora_testing::Device> out;
  for (auto& m : machine) out.push_back({m.name, m.id});
  return out;
}

// Only an id in the present list is accepted. The choice is kept in the engine, which acts on it,
// and in State() for read-back.
int Engine::Select(DeviceKind kind, const std::string& id) {
  if (int f = Failure("setDevice")) return f;
  auto list = List(kind, nullptr, nullptr);
  if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.id == id; }))
    return -ERR_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_[kind] = id;
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  State().current[kind] = id;
  return 0;
}

std::string Engine::Current(DeviceKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_[kind];
}

// The chosen device counts only while it is listed. With B chosen and unplugged the default is
// used, and B is used again once it returns, since the choice is kept. Empty means there is no
// device.
std::string Engine::InUse(DeviceKind kind, bool* injected) {
  std::string def;
  auto list = List(kind, injected, &def);
  std::string cur = Current(kind);
  if (!cur.empty() &&
      std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.id == cur; }))
    return cur;
  return def;
}

int Engine::GetVolume(DeviceKind kind, int* volume, bool* mute) {
  if (int f = Failure("volume")) return f;
  if (!volume && !mute) return -ERR_INVALID_ARGUMENT;
  bool injected = false;
  std::string id = InUse(kind, &injected);
  if (id.empty()) return -ERR_NO_DEVICE;
  if (injected) {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (const auto& d : *State().lists[kind])
      if (d.id == id && volume) *volume = d.volume;
    // The key joins kind and id, as in "1:mic", so a speaker and a microphone with the same id
    // have separate mutes.
    if (mute) *mute = State().injectedMute[std::to_string(kind) + ":" + id];
    return 0;
  }
  return GetPulseVolume(kind == agora_testing::kPlayback, id, volume, mute) ? 0 : -ERR_FAILED;
}

// A null pointer leaves that property as it is. A volume outside 0-255 is refused here, before any
// device is looked up.
int Engine::SetVolume(DeviceKind kind, const int* volume, const bool* mute) {
  if (int f = Failure("volume")) return f;
  if (volume && (*volume < 0 || *volume > 255)) return -ERR_INVALID_ARGUMENT;
  bool injected = false;
  std::string id = InUse(kind, &injected);
  if (id.empty()) return -ERR_NO_DEVICE;
  if (injected) {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (auto& d : *State().lists[kind])
      if (d.id == id && volume) d.volume = *volume;
    if (mute) State().injectedMute[std::to_string(kind) + ":" + id] = *mute;
    return 0;
  }
  const bool sink = kind == agora_testing::kPlayback;
  bool ok = true;
  if (volume) ok = SetPulseVolume(sink, id, *volume);
  // Mute is tried even when the volume failed; the order of the operands keeps the call from being
  // skipped, and one failure is enough for an error.
  if (mute) ok = SetPulseMute(sink, id, *mute) && ok;
  return ok ? 0 : -ERR_FAILED;
}

int Engine::StartPlaybackTest(const char* file) {
  if (int f = Failure("deviceTest")) return f;
  if (!file) return -ERR_INVALID_ARGUMENT;
  WavSound sound;
  // The file is loaded in full before a device is looked for, so a bad file is reported as such
  // even on a machine without speakers.
  if (!LoadWav(file, sound)) return -ERR_INVALID_ARGUMENT;
  bool injected = false;
  std::string id = InUse(agora_testing::kPlayback, &injected);
  if (id.empty()) return -ERR_NO_DEVICE;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().playbackFile = file;
  }
  // Starting while a test runs ends that test first, as Launch stops the old thread.
  playback_.Start(id, std::move(sound), injected);
  return 0;
}

int Engine::StopPlaybackTest() {
  playback_.Stop();
  return 0;
}

int Engine::StartRecordingTest(int interval) {
  if (int f = Failure("deviceTest")) return f;
  if (interval <= 0) return -ERR_INVALID_ARGUMENT;
  bool injected = false;
  std::string id = InUse(agora_testing::kRecording, &injected);
  if (id.empty()) return -ERR_NO_DEVICE;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().recordingInterval = interval;
  }
  // Both callbacks run on the test's thread. The level is passed on through Emit so that the
  // handler hears it on the loop thread like its other events.
  recording_.Start(
      id, interval, injected,
      [] {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().micLevel;
      },
      [this](int level) {
        Emit([level](IRtcEngineEventHandler& h) {
          // Uid 0 stands for the local user. The record lives on the event's stack, so the handler
          // may use the pointer only during the call.
          AudioVolumeInfo speaker{0, static_cast<unsigned int>(level)};
          h.onAudioVolumeIndication(&speaker, 1, level);
        });
      });
  return 0;
}

int Engine::StopRecordingTest() {
  recording_.Stop();
  return 0;
}

void Engine::DeliverFrame(VideoFrame& frame) {
  // Loaded once into a local, so that clearing the observer on another thread cannot turn the
  // pointer null between test and call. Without an observer the frame goes nowhere.
  if (IVideoFrameObserver* o = observer_.load()) o->onCaptureVideoFrame(frame);
}

int Engine::StartCameraTest(view_t view) {
  if (int f = Failure("deviceTest")) return f;
  bool injected = false;
  std::string id = InUse(agora_testing::kCamera, &injected);
  if (id.empty()) return -ERR_NO_DEVICE;
  CameraCapture::Options o;
  o.deviceId = id;
  o.synthetic = injected;
  // The view arrives as a pointer-sized handle and the capture takes its low 32 bits.
  o.view = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(view));
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    o.fps = State().cameraFps;
    o.width = State().cameraWidth;
    o.height = State().cameraHeight;
  }
  cameraTest_.Start(
      o, [this](VideoFrame& f) { DeliverFrame(f); },
      [this, id] {
        Emit([id](IRtcEngineEventHandler& h) {
          h.onVideoDeviceStateChanged(id.c_str(), kVideoCaptureDevice, kDeviceStateDisabled);
        });
      });
  return 0;
}

int Engine::StopCameraTest() {
  cameraTest_.Stop();
  return 0;
}

// ---- parameters ----

int Engine::SetParameter(const std::string& key, const std::string& value) {
  {
    // Kept per engine for getInt and below in State() for read-back. A key without special
    // handling is simply stored and also returns 0.
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_[key] = value;
  }
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().parameters[key] = value;
  }
  if (key == "che.audio.volume_indication") {
    // {"interval": ms, "smooth": n}: the speakers' levels while in the room.
    Json::Value v;
    // {"interval": 200, "smooth": 3} gives 200. Text that is not an object, or has no interval,
    // gives 0, which turns the reports off.
    int interval = ParseJson(value, v) && v.isObject() ? v.get("interval", 0).asInt() : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // The old timer goes first, so changing the interval does not leave two running. Cancel is
    // called with mutex_ held while the timer's body takes mutex_, so it must not wait for a
    // running tick.
    if (volumeTimer_) loop_->Cancel(volumeTimer_);
    volumeTimer_ = 0;
    if (interval > 0) {
      volumeTimer_ = loop_->Every(
          interval,
          [this] {
            std::vector<AudioVolumeInfo> speakers;
            int level;
            {
              std::lock_guard<std::mutex> s(State().mutex);
              level = State().micLevel;
            }
            {
              std::lock_guard<std::mutex> lock(mutex_);
              // The timer keeps running outside the room and just reports nothing, so the
              // parameter may be set before joining.
              if (!joined_ || !handler_) return;
              if (localAudioMuted_) level = 0;
              speakers.push_back({0, static_cast<unsigned int>(level)});
              // Remote users are listed with a fixed level of 60; only the local level comes from
              // State().
              for (auto& [uid, video] : remoteUsers_) speakers.push_back({uid, 60});
            }
            Emit([speakers, level](IRtcEngineEventHandler& h) {
              h.onAudioVolumeIndication(speakers.data(), unsigned(speakers.size()), level);
            });
          },
          interval);
    }
  } else if (key == "rtc.audio.mute_me" || key == "che.audio.mute_me") {
    std::lock_guard<std::mutex> lock(mutex_);
    localAudioMuted_ = value == "true";
  } else if (key == "rtc.video.capture" || key == "che.video.local.capture") {
    // The own camera stops while the own video is switched off, and starts again after.
    bool start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start = value == "true" && joined_ && videoEnabled_ && role_ != kRoleAudience;
    }
    // Done after the lock is released: Stop joins the capture thread, whose first frame takes
    // mutex_, and StartLocalCapture takes it too.
    if (value == "false")
      localCapture_.Stop();
    else if (start && !localCapture_.Running())
      StartLocalCapture();
  }
  return 0;
}

std::string Engine::Parameter(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = parameters_.find(key);
  return it == parameters_.end() ? std::string() : it->second;
}

// ---- the room, simulated ----

int Engine::setChannelProfile(int profile) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  if (profile != kProfileCommunication && profile != kProfileLiveBroadcasting)
    return -ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  if (joined_) return -ERR_REFUSED;
  profile_ = profile;
  return 0;
}

// Allowed inside the room, unlike a change of profile. It stores the role without touching a
// running capture; the role is read at the next join or capture parameter.
int Engine::setClientRole(int role, const char*) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  if (role != kRoleBroadcaster && role != kRoleAudience) return -ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  role_ = role;
  return 0;
}

// Being in the room already is refused. The state changes at once, while the events follow later:
// with a delay of 20 ms the join is reported at 20 and the first audio frame at 40, with those
// figures as the elapsed times.
int Engine::joinChannel(const char* token, const char* channelId, const char* info, uid_t uid) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  if (!channelId || !*channelId || std::strlen(channelId) > 64) return -ERR_INVALID_ARGUMENT;
  const int d = EventDelay();
  std::string channel(channelId);
  bool video;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (joined_) return -ERR_REFUSED;
    if (uid == 0) {
      std::random_device rd;
      // A uid of 0 asks for one to be assigned: 100000000 plus 0 to 899999999, so it has nine
      // digits and is not 0 itself.
      uid = 100000000u + rd() % 900000000u;
    }
    joined_ = true;
    channel_ = channel;
    uid_ = uid;
    joinTime_ = std::chrono::steady_clock::now();
    txBytes_ = rxBytes_ = 0;
    video = videoEnabled_ && role_ != kRoleAudience;
    // Reset for each join, so that the first local frame is announced once per stay in the room.
    firstLocalFrame_ = false;
    statsTimer_ = loop_->Every(
        2000, [this] { StatsTick(); }, 2000);
  }
  Emit([channel, uid,
        d](IRtcEngineEventHandler& h) { h.onJoinChannelSuccess(channel.c_str(), uid, d); },
       d);
  Emit([d](IRtcEngineEventHandler& h) { h.onFirstLocalAudioFrame(2 * d); }, 2 * d);
  // Called outside the lock because it takes mutex_ itself.
  if (video) StartLocalCapture();
  return 0;
}

void Engine::StartLocalCapture() {
  bool injected = false;
  std::string id = InUse(agora_testing::kCamera, &injected);
  if (id.empty()) return;  // no camera: no local video
  CameraCapture::Options o;
  o.deviceId = id;
  o.synthetic = injected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    o.view = static_cast<uint32_t>(localView_);
  }
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // The room's capture runs at 15 frames per second at most: a camera set to 30 gives 15, one
    // set to 10 stays at 10.
    o.fps = std::min(State().cameraFps, 15);
    o.width = State().cameraWidth;
    o.height = State().cameraHeight;
  }
  localCapture_.Start(
      o,
      [this](VideoFrame& f) {
        DeliverFrame(f);
        // The exchange lets only the first frame through, and later frames skip the lock and the
        // event.
        if (!firstLocalFrame_.exchange(true)) {
          int elapsed;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            elapsed = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - joinTime_)
                              .count());
          }
          // Copied now because the event runs later, when this frame may no longer exist.
          int w = f.width, h = f.height;
          Emit([w, h, elapsed](IRtcEngineEventHandler& ev) {
            ev.onFirstLocalVideoFrame(w, h, elapsed);
          });
        }
      },
      nullptr);
}

// The caller must hold mutex_, as this reads the room's state without locking. The rates are fixed
// figures: with video on and two remote users it gives 424 sent, 24 + 800 = 824 received and a
// user count of 3.
RtcStats Engine::Stats() {
  RtcStats s{};
  s.duration = unsigned(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - joinTime_)
          .count());
  s.txBytes = txBytes_;
  s.rxBytes = rxBytes_;
  s.txAudioKBitRate = 24;
  s.rxAudioKBitRate = remoteUsers_.empty() ? 0 : 24;
  s.txVideoKBitRate = videoEnabled_ ? 400 : 0;
  s.rxVideoKBitRate = static_cast<unsigned short>(remoteUsers_.size() * 400);
  s.txKBitRate = s.txAudioKBitRate + s.txVideoKBitRate;
  s.rxKBitRate = s.rxAudioKBitRate + s.rxVideoKBitRate;
  s.userCount = unsigned(remoteUsers_.size() + 1);
  s.cpuAppUsage = 5.0;
  s.cpuTotalUsage = 20.0;
  return s;
}

void Engine::StatsTick() {
  RtcStats stats;
  int tx, rx;
  bool video;
  std::vector<uid_t> remotes;
  {
    std::lock_guard<std::mutex> s(State().mutex);
    tx = State().txQuality;
    rx = State().rxQuality;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A tick already under way when the room was left ends here without counting or reporting.
    if (!joined_) return;
    // Two seconds of traffic in bytes: 2 * 1000 * 424 / 8 = 106000 with video, 6000 with audio
    // alone.
    txBytes_ += 2 * 1000 * (24 + (videoEnabled_ ? 400 : 0)) / 8;
    rxBytes_ += unsigned(remoteUsers_.size()) * 2 * 1000 * 424 / 8;
    stats = Stats();
    video = videoEnabled_;
    for (auto& [uid, v] : remoteUsers_)
      if (v) remotes.push_back(uid);
  }
  // One event makes all the calls, so a handler gets the figures of a tick together and in this
  // order. Everything is captured by value because the locals are gone by then.
  Emit([=](IRtcEngineEventHandler& h) {
    h.onRtcStats(stats);
    h.onNetworkQuality(0, tx, rx);
    if (video) h.onLocalVideoStats(LocalVideoStats{400, 15});
    for (uid_t uid : remotes) {
      h.onRemoteVideoStats(RemoteVideoStats{uid, 80, 640, 480, 400, 15});
      h.onNetworkQuality(uid, tx, rx);
    }
  });
}

int Engine::leaveChannel() {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  RtcStats stats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaving when not in a room succeeds without a leave event.
    if (!joined_) return 0;
    joined_ = false;
    loop_->Cancel(statsTimer_);
    statsTimer_ = 0;
    // Taken before the users are cleared, so the final figures still count them.
    stats = Stats();
    remoteUsers_.clear();
  }
  // Stopped without the lock, since the capture thread may be waiting for mutex_ in its frame
  // callback.
  localCapture_.Stop();
  Emit([stats](IRtcEngineEventHandler& h) { h.onLeaveChannel(stats); }, EventDelay());
  return 0;
}

// Only sets the flag. The camera starts at the next join or when the capture parameter is set to
// true.
int Engine::enableVideo() {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(mutex_);
  videoEnabled_ = true;
  return 0;
}

// Unlike enabling, this acts at once on a running capture, which is stopped after the lock is
// released because the stop joins its thread.
int Engine::disableVideo() {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    videoEnabled_ = false;
  }
  localCapture_.Stop();
  return 0;
}

int Engine::setVideoProfile(int profile, bool) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  if (profile < 0) return -ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  videoProfile_ = profile;
  return 0;
}

int Engine::setupLocalVideo(const VideoCanvas& canvas) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a capture starts, so a view set during one takes effect at the next start.
  localView_ = reinterpret_cast<uintptr_t>(canvas.view);
  return 0;
}

int Engine::setupRemoteVideo(const VideoCanvas& canvas) {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  // Uid 0 means the local user, who has no remote view.
  if (canvas.uid == 0) return -ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  remoteViews_[canvas.uid] = reinterpret_cast<uintptr_t>(canvas.view);
  return 0;
}

int Engine::enableLastmileTest() {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastmileTimer_) return 0;
  // The first report comes after the event delay and the rest every two seconds. EventDelay takes
  // State().mutex while mutex_ is held here, so code must not take the two in the opposite order.
  lastmileTimer_ = loop_->Every(
      2000,
      [this] {
        int q;
        {
          std::lock_guard<std::mutex> s(State().mutex);
          q = State().lastmileQuality;
        }
        Emit([q](IRtcEngineEventHandler& h) { h.onLastmileQuality(q); });
      },
      EventDelay());
  return 0;
}

int Engine::disableLastmileTest() {
  if (!Initialized()) return -ERR_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastmileTimer_) loop_->Cancel(lastmileTimer_);
  lastmileTimer_ = 0;
  return 0;
}

// Ignored outside a room. Adding a known uid again overwrites its video flag and repeats the
// events. The join comes after one delay and the first frames after two, so a handler hears of the
// user first.
void Engine::AddRemoteUser(uid_t uid, bool video, bool audio) {
  const int d = EventDelay();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!joined_ || !initialized_) return;
    remoteUsers_[uid] = video;
  }
  Emit([uid, d](IRtcEngineEventHandler& h) { h.onUserJoined(uid, d); }, d);
  if (video)
    Emit(
        [uid, d](IRtcEngineEventHandler& h) {
          h.onFirstRemoteVideoDecoded(uid, 640, 480, 2 * d);
          h.onFirstRemoteVideoFrame(uid, 640, 480, 2 * d);
        },
        2 * d);
  if (audio)
    Emit([uid, d](IRtcEngineEventHandler& h) { h.onFirstRemoteAudioFrame(uid, 2 * d); }, 2 * d);
}

void Engine::RemoveRemoteUser(uid_t uid, int reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown uid raises no event, and that includes everyone after leaveChannel, which empties
    // the list.
    if (!remoteUsers_.erase(uid)) return;
  }
  Emit([uid, reason](IRtcEngineEventHandler& h) { h.onUserOffline(uid, reason); }, EventDelay());
}

}  // namespace agora_sdk

namespace {
// Every engine's threads end before the process tears down what they may call: at exit, ahead
// of the objects made before the first engine (a host's event handler among them), and at the
// library's unload.
void EndEngineThreads() {
  // The engines are collected under the registry's lock and stopped outside it: a handler still
  // running may create or release an engine, and joining its thread with the lock held would
  // deadlock. The engines themselves are not deleted, as the host may still hold them.
  std::vector<agora_sdk::Engine*> live;
  agora_sdk::ForEachEngine([&](agora_sdk::Engine& e) { live.push_back(&e); });
  for (auto* e : live) e->StopThreads();
  // Engines released just before the end are still queued: finish them rather than leave
  // their threads running and their memory behind.
  agora_sdk::Engines().reaper.StopAfterQueued();
}
__attribute__((destructor)) void EndEngineThreadsAtUnload() { EndEngineThreads(); }
}  // namespace

extern "C" {
AGORA_API agora::rtc::IRtcEngine* createAgoraRtcEngine() {
  static std::once_flag atExit;
  // Registered once, before the first engine is made; exit handlers run in reverse order of
  // registration.
  std::call_once(atExit, [] { std::atexit(EndEngineThreads); });
  {
    std::lock_guard<std::mutex> lock(agora_sdk::State().mutex);
    ++agora_sdk::State().enginesCreated;
  }
  // The caller owns the engine, which is not usable until initialize succeeds, and gives it back
  // with release.
  return new agora_sdk::Engine();
}

// `build` may be null. The text is a constant of the library, so the caller must not free it.
AGORA_API const char* getAgoraRtcEngineVersion(int* build) {
  if (build) *build = agora_sdk::kBuild;
  return agora_sdk::kVersion;
}
}

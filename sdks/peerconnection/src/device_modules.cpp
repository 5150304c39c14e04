// Device modules: PulseAudio sources and sinks and V4L2 cameras where the machine has them,
// simulated devices otherwise.
#include "device_modules.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_lists.h"
#include "platform/device_watcher.h"

namespace peerconnection {
namespace {

// Lists microphones, speakers and cameras, remembers which one the host selected, and reports
// devices coming and going. Each query reads the device lists afresh and then looks for the
// remembered id, so a selection survives while its device is away. The two module objects serve
// the host's interface, while the Chosen functions give the real device's id, or an empty string
// when there is none to use. The simulation flag is shared by all of these paths and is atomic
// because they may run on different threads.
std::atomic<bool> g_forceSimulated{false};
std::mutex g_folderMutex;
std::string g_videoFolder = "/dev";
constexpr const char* kSimulatedCamera = "sim-camera-0";

using Device = platform::DeviceEntry;

void Fill(TWebrtc_DeviceInfo* e, const Device& d) {
  // Clearing the entry first leaves the fields not filled here at zero; names and ids longer than
  // 255 bytes are cut and still end in a NUL.
  std::memset(e, 0, sizeof *e);
  snprintf(e->name, sizeof e->name, "%s", d.name.c_str());
  snprintf(e->id, sizeof e->id, "%s", d.id.c_str());
}

bool FillList(TWebrtc_DeviceInfo* entries, int capacity, int* count,
              const std::vector<Device>& list) {
  // The count is zeroed before the other arguments are checked, so a caller that passes one never
  // reads a stale number after a failure.
  if (!count) return false;
  *count = 0;
  if (!entries || capacity <= 0) return false;
  int n = 0;
  for (const auto& d : list) {
    // Extra devices are dropped without an error: three devices with a capacity of 2 give a count
    // of 2 and true.
    if (n >= capacity) break;
    Fill(&entries[n++], d);
  }
  *count = n;
  return true;
}

std::vector<Device> Cameras() {
  std::vector<Device> out;
  if (!g_forceSimulated) out = platform::ListCameras();
  // The list is therefore never empty, and CurrentCamera relies on that when it takes the front
  // entry.
  if (out.empty()) out.push_back({"Simulated Camera", kSimulatedCamera});
  return out;
}

class AudioModule final : public IWebrtcAudioDevice {
 public:
  bool ListRecordingDevices(TWebrtc_DeviceInfo* entries, int capacity, int* count) override {
    return FillList(entries, capacity, count, Lists().sources);
  }
  bool ListPlayoutDevices(TWebrtc_DeviceInfo* entries, int capacity, int* count) override {
    return FillList(entries, capacity, count, Lists().sinks);
  }
  bool CurrentRecordingDevice(TWebrtc_DeviceInfo* e) override { return Current(e, true); }
  bool CurrentPlayoutDevice(TWebrtc_DeviceInfo* e) override { return Current(e, false); }
  bool SelectRecordingDevice(const char* id) override { return Select(id, true); }
  bool SelectPlayoutDevice(const char* id) override { return Select(id, false); }

 public:
  std::string Chosen(bool source) {
    TWebrtc_DeviceInfo e;
    // A simulated device has an id for the host's lists but cannot be opened, so it counts as no
    // choice.
    if (!Current(&e, source) || Lists().simulated) return {};
    return e.id;
  }

 private:
  std::mutex m_;
  std::string selectedSource_, selectedSink_;

  struct Lists_ {
    std::vector<Device> sources, sinks;
    std::string defSource, defSink;
    bool simulated = false;
  };
  Lists_ Lists() {
    Lists_ l;
    platform::SoundDevices p;
    if (!g_forceSimulated) p = platform::ListSoundDevices("peerconnection");
    // One real source or sink is enough to use the real lists. The other list may then be empty,
    // and Current returns false for it.
    if (p.Ok() && (!p.sources.empty() || !p.sinks.empty())) {
      l.sources = std::move(p.sources);
      l.sinks = std::move(p.sinks);
      l.defSource = std::move(p.defaultSource);
      l.defSink = std::move(p.defaultSink);
    } else {
      l.sources = {{"Simulated Microphone", "sim-mic-0"}};
      l.sinks = {{"Simulated Speaker", "sim-speaker-0"}};
      l.simulated = true;
    }
    return l;
  }
  bool Current(TWebrtc_DeviceInfo* e, bool source) {
    if (!e) return false;
    Lists_ l = Lists();
    const auto& list = source ? l.sources : l.sinks;
    if (list.empty()) return false;
    std::string want;
    {
      // The lock covers only the copy of the id; the device query above runs outside it, so a slow
      // sound server does not block a selection.
      std::lock_guard<std::mutex> g(m_);
      want = source ? selectedSource_ : selectedSink_;
    }
    // The system default counts only while nothing has been selected.
    if (want.empty()) want = source ? l.defSource : l.defSink;
    for (const auto& d : list)
      if (d.id == want) {
        Fill(e, d);
        return true;
      }
    // Reached when the wanted id is not listed. After a real microphone was selected and
    // simulation is forced, this gives "sim-mic-0".
    Fill(e, list.front());
    return true;
  }
  bool Select(const char* id, bool source) {
    if (!id) return false;
    Lists_ l = Lists();
    // Only an id in the current list is accepted; an unknown one returns false and keeps the
    // earlier selection.
    for (const auto& d : source ? l.sources : l.sinks)
      if (d.id == id) {
        std::lock_guard<std::mutex> g(m_);
        (source ? selectedSource_ : selectedSink_) = id;
        return true;
      }
    return false;
  }
};

class VideoModule final : public IWebrtcVideoDevice {
 public:
  bool ListCameras(TWebrtc_DeviceInfo* entries, int capacity, int* count) override {
    // The qualified name is needed because the interface has its own Cameras member, which would
    // hide the free function.
    return FillList(entries, capacity, count, peerconnection::Cameras());
  }
  bool CurrentCamera(TWebrtc_DeviceInfo* e) override {
    if (!e) return false;
    auto list = peerconnection::Cameras();
    std::lock_guard<std::mutex> g(m_);
    for (const auto& d : list)
      if (d.id == selected_) {
        Fill(e, d);
        return true;
      }
    // No selection yet, or the selected camera is gone: the first camera stands in, and the stored
    // id is kept for its return.
    Fill(e, list.front());
    return true;
  }
  bool SelectCamera(const char* id) override {
    if (!id) return false;
    for (const auto& d : peerconnection::Cameras())
      if (d.id == id) {
        std::lock_guard<std::mutex> g(m_);
        selected_ = id;
        return true;
      }
    return false;
  }

 private:
  std::mutex m_;
  std::string selected_;
};

AudioModule& TheAudio() {
  // Built on first use and shared by the interface pointer and the Chosen functions, so both see
  // the same selection.
  static AudioModule m;
  return m;
}
VideoModule& TheVideo() {
  static VideoModule m;
  return m;
}

}  // namespace

IWebrtcAudioDevice* AudioDevices() { return &TheAudio(); }
IWebrtcVideoDevice* VideoDevices() { return &TheVideo(); }
std::string ChosenMicrophone() {
  return g_forceSimulated ? std::string() : TheAudio().Chosen(true);
}
std::string ChosenSpeaker() { return g_forceSimulated ? std::string() : TheAudio().Chosen(false); }
std::string ChosenCamera() {
  TWebrtc_DeviceInfo e;
  if (g_forceSimulated || !TheVideo().CurrentCamera(&e)) return {};
  // A simulated id such as "sim-camera-0" fails the prefix test below and gives an empty result,
  // as does a node this process may not both read and write.
  std::string id = e.id;
  // Only a device node of our own listing reaches the capture element.
  if (id.rfind("/dev/video", 0) != 0 || access(id.c_str(), R_OK | W_OK) != 0) return {};
  return id;
}
void ForceSimulated(bool force) { g_forceSimulated = force; }

void SetVideoDeviceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_folderMutex);
  g_videoFolder = folder;
}

void DeviceWatcher::Start(Callback changed) {
  std::string folder;
  {
    // Copied under the lock, which is released before the watcher starts; a later folder change
    // does not reach a running watcher.
    std::lock_guard<std::mutex> g(g_folderMutex);
    folder = g_videoFolder;
  }
  watcher_.Start(
      [changed = std::move(changed)](const platform::DeviceChange& c) {
        // Tested on each change rather than once at the start, so forcing simulation also silences
        // a watcher that is already running.
        if (g_forceSimulated) return;
        // Any kind other than a camera is reported as an audio device.
        if (c.kind == platform::DeviceKind::kCamera)
          changed(c.arrived ? WEBRTC_EVENT_VIDEO_DEVICE_ARRIVED
                            : WEBRTC_EVENT_VIDEO_DEVICE_REMOVED);
        else
          changed(c.arrived ? WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED
                            : WEBRTC_EVENT_AUDIO_DEVICE_REMOVED);
      },
      folder);
}

void DeviceWatcher::Stop() { watcher_.Stop(); }

}  // namespace peerconnection

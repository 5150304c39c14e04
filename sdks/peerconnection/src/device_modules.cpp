// Device modules: PulseAudio sources and sinks and V4L2 cameras where the machine has them,
// simulated devices otherwise.
#include "device_modules.h"

#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace peerconnection {
namespace {

std::atomic<bool> g_forceSimulated{false};
std::mutex g_folderMutex;
std::string g_videoFolder = "/dev";
constexpr const char* kSimulatedCamera = "sim-camera-0";

struct Device {
  std::string name;
  std::string id;
};

struct PulseLists {
  std::vector<Device> sources, sinks;
  std::string defaultSource, defaultSink;
  bool ok = false;
};

// One query against the PulseAudio server; ok is false when no server answers in time.
struct PulseQuery {
  PulseLists* out;
  int pending;
};

PulseLists QueryPulse() {
  PulseLists out;
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return out;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "peerconnection");
  if (!ctx) {
    pa_mainloop_free(ml);
    return out;
  }
  PulseQuery q{&out, -1};
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      pa_context_state_t st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) break;
      if (st == PA_CONTEXT_READY && q.pending < 0) {
        q.pending = 3;
        pa_operation* o = pa_context_get_source_info_list(
            ctx,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
              auto* p = static_cast<PulseQuery*>(u);
              if (eol) {
                --p->pending;
                return;
              }
              if (i && i->monitor_of_sink == PA_INVALID_INDEX)
                p->out->sources.push_back({i->description ? i->description : i->name, i->name});
            },
            &q);
        if (o)
          pa_operation_unref(o);
        else
          --q.pending;
        o = pa_context_get_sink_info_list(
            ctx,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
              auto* p = static_cast<PulseQuery*>(u);
              if (eol) {
                --p->pending;
                return;
              }
              if (i) p->out->sinks.push_back({i->description ? i->description : i->name, i->name});
            },
            &q);
        if (o)
          pa_operation_unref(o);
        else
          --q.pending;
        o = pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* u) {
              auto* p = static_cast<PulseQuery*>(u);
              if (i) {
                p->out->defaultSource = i->default_source_name ? i->default_source_name : "";
                p->out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
              }
              --p->pending;
            },
            &q);
        if (o)
          pa_operation_unref(o);
        else
          --q.pending;
      }
      if (q.pending == 0) {
        out.ok = true;
        break;
      }
      if (pa_mainloop_prepare(ml, 50000) < 0 || pa_mainloop_poll(ml) < 0 ||
          pa_mainloop_dispatch(ml) < 0)
        break;
    }
    pa_context_disconnect(ctx);
  }
  pa_context_unref(ctx);
  pa_mainloop_free(ml);
  return out;
}

void Fill(TWebrtc_DeviceInfo* e, const Device& d) {
  std::memset(e, 0, sizeof *e);
  snprintf(e->name, sizeof e->name, "%s", d.name.c_str());
  snprintf(e->id, sizeof e->id, "%s", d.id.c_str());
}

bool FillList(TWebrtc_DeviceInfo* entries, int capacity, int* count,
              const std::vector<Device>& list) {
  if (!count) return false;
  *count = 0;
  if (!entries || capacity <= 0) return false;
  int n = 0;
  for (const auto& d : list) {
    if (n >= capacity) break;
    Fill(&entries[n++], d);
  }
  *count = n;
  return true;
}

std::vector<Device> Cameras() {
  std::vector<Device> out;
  if (!g_forceSimulated) {
    if (DIR* dir = opendir("/sys/class/video4linux")) {
      while (dirent* ent = readdir(dir)) {
        if (std::strncmp(ent->d_name, "video", 5) != 0) continue;
        std::ifstream in(std::string("/sys/class/video4linux/") + ent->d_name + "/name");
        std::string name;
        std::getline(in, name);
        out.push_back({name.empty() ? ent->d_name : name, std::string("/dev/") + ent->d_name});
      }
      closedir(dir);
    }
  }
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
    PulseLists p;
    if (!g_forceSimulated) p = QueryPulse();
    if (p.ok && (!p.sources.empty() || !p.sinks.empty())) {
      l.sources = p.sources;
      l.sinks = p.sinks;
      l.defSource = p.defaultSource;
      l.defSink = p.defaultSink;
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
      std::lock_guard<std::mutex> g(m_);
      want = source ? selectedSource_ : selectedSink_;
    }
    if (want.empty()) want = source ? l.defSource : l.defSink;
    for (const auto& d : list)
      if (d.id == want) {
        Fill(e, d);
        return true;
      }
    Fill(e, list.front());
    return true;
  }
  bool Select(const char* id, bool source) {
    if (!id) return false;
    Lists_ l = Lists();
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

// Everything below runs on the watcher's thread, inside its PulseAudio main loop; the inotify
// descriptor and the stop request are two more inputs of that loop.
struct DeviceWatcher::Loop {
  Callback changed;
  std::string videoFolder;
  int wakeFd = -1;
  std::thread thread;

  pa_mainloop* ml = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* ctx = nullptr;
  pa_time_event* retry = nullptr;
  int inotifyFd = -1;
  std::set<uint32_t> sources, sinks;  // present devices by PulseAudio index
  int listsPending = 0;

  // Start waits until the loop knows what is present (or that no sound server answers).
  std::mutex readyMutex;
  std::condition_variable readyCv;
  bool ready = false;
  void MarkReady() {
    std::lock_guard<std::mutex> g(readyMutex);
    ready = true;
    readyCv.notify_all();
  }

  void Fire(int code) {
    if (!g_forceSimulated) changed(code);
  }

  void Run() {
    ml = pa_mainloop_new();
    if (!ml) {
      MarkReady();
      return;
    }
    api = pa_mainloop_get_api(ml);
    api->io_new(
        api, wakeFd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event*, int, pa_io_event_flags_t, void*) { a->quit(a, 0); },
        this);
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd >= 0 &&
        inotify_add_watch(inotifyFd, videoFolder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) >= 0)
      api->io_new(api, inotifyFd, PA_IO_EVENT_INPUT, OnVideoFolder, this);
    Connect();
    pa_mainloop_run(ml, nullptr);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_mainloop_free(ml);  // with its io and time events
    if (inotifyFd >= 0) close(inotifyFd);
  }

  void Connect() {
    sources.clear();
    sinks.clear();
    ctx = pa_context_new(api, "peerconnection-devices");
    if (!ctx) {
      MarkReady();
      return;
    }
    pa_context_set_state_callback(ctx, OnState, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) RetryLater();
  }

  // A sound server that is gone or not there yet is looked for again every second.
  void RetryLater() {
    MarkReady();
    if (retry) return;
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, 1000 * 1000);
    retry = api->time_new(
        api, &tv,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* u) {
          auto* l = static_cast<Loop*>(u);
          a->time_free(e);
          l->retry = nullptr;
          if (l->ctx) {
            pa_context_disconnect(l->ctx);
            pa_context_unref(l->ctx);
            l->ctx = nullptr;
          }
          l->Connect();
        },
        this);
  }

  static void Unref(pa_operation* o) {
    if (o) pa_operation_unref(o);
  }

  static void OnState(pa_context* c, void* u) {
    auto* l = static_cast<Loop*>(u);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(c, OnChange, l);
        Unref(pa_context_subscribe(c,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                       PA_SUBSCRIPTION_MASK_SOURCE),
                                   nullptr, nullptr));
        // What is present now arrives silently; only later changes are events.
        l->listsPending = 2;
        if (pa_operation* o = pa_context_get_source_info_list(c, OnSource<false>, l))
          pa_operation_unref(o);
        else
          l->ListDone();
        if (pa_operation* o = pa_context_get_sink_info_list(c, OnSink<false>, l))
          pa_operation_unref(o);
        else
          l->ListDone();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        l->RetryLater();
        break;
      default:
        break;
    }
  }

  void ListDone() {
    if (--listsPending == 0) MarkReady();
  }

  template <bool kEvent>
  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* l = static_cast<Loop*>(u);
    if (eol && !kEvent) l->ListDone();
    if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
    if (l->sources.insert(i->index).second && kEvent) l->Fire(WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED);
  }
  template <bool kEvent>
  static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* u) {
    auto* l = static_cast<Loop*>(u);
    if (eol && !kEvent) l->ListDone();
    if (eol || !i) return;
    if (l->sinks.insert(i->index).second && kEvent) l->Fire(WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED);
  }

  static void OnChange(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u) {
    auto* l = static_cast<Loop*>(u);
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    const bool source = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      // A monitor source comes with every sink; only real sources count.
      Unref(source ? pa_context_get_source_info_by_index(c, index, OnSource<true>, l)
                   : pa_context_get_sink_info_by_index(c, index, OnSink<true>, l));
    } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if ((source ? l->sources : l->sinks).erase(index)) l->Fire(WEBRTC_EVENT_AUDIO_DEVICE_REMOVED);
    }
  }

  static void OnVideoFolder(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* u) {
    auto* l = static_cast<Loop*>(u);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || std::strncmp(ev->name, "video", 5) != 0) continue;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO))
          l->Fire(WEBRTC_EVENT_VIDEO_DEVICE_ARRIVED);
        else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
          l->Fire(WEBRTC_EVENT_VIDEO_DEVICE_REMOVED);
      }
    }
  }
};

DeviceWatcher::DeviceWatcher() = default;
DeviceWatcher::~DeviceWatcher() { Stop(); }

void DeviceWatcher::Start(Callback changed) {
  Stop();
  auto loop = std::make_unique<Loop>();
  loop->changed = std::move(changed);
  {
    std::lock_guard<std::mutex> g(g_folderMutex);
    loop->videoFolder = g_videoFolder;
  }
  loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakeFd < 0) return;
  Loop* l = loop.get();
  l->thread = std::thread([l] { l->Run(); });
  loop_ = std::move(loop);
  // Bounded like a device query: a sound server that does not answer in time is looked for
  // again later.
  std::unique_lock<std::mutex> lock(l->readyMutex);
  l->readyCv.wait_for(lock, std::chrono::seconds(2), [l] { return l->ready; });
}

void DeviceWatcher::Stop() {
  if (!loop_) return;
  const uint64_t one = 1;
  (void)!write(loop_->wakeFd, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
  close(loop_->wakeFd);
  loop_.reset();
}

}  // namespace peerconnection

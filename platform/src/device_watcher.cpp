/*
 * Reports cameras, microphones and speakers that come and go. Start launches a thread running a
 * PulseAudio main loop, which also polls an inotify descriptor for the video folder and an eventfd
 * through which Stop ends it. The callback runs on that thread, so it must not call Stop, which
 * joins it. Start waits up to two seconds for the first device lists. The device maps and the
 * sound context are touched by the loop thread while it runs; the ready flag crosses threads under
 * a mutex.
 */
#include "platform/device_watcher.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {
// A V4L2 node: "video" and its number.
bool IsVideoNode(const char* name) {
  // The empty tail is refused here because all_of is true for an empty range, and plain "video"
  // would pass.
  if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') return false;
  return std::all_of(name + 5, name + std::strlen(name),
                     [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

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
  // The pending reconnect timer, or null when none is set; it keeps a second one from being
  // scheduled.
  pa_time_event* retry = nullptr;
  int inotifyFd = -1;
  // Present devices by the sound server's index, with their names (a removal names only the
  // index).
  std::map<uint32_t, std::string> sources, sinks;
  int listsPending = 0;

  // Start waits until the loop knows what is present (or that no sound server answers).
  std::mutex readyMutex;
  std::condition_variable readyCv;
  bool ready = false;
  // May be called repeatedly, as each reconnect attempt does; ready stays true once set.
  void MarkReady() {
    std::lock_guard<std::mutex> g(readyMutex);
    ready = true;
    readyCv.notify_all();
  }

  void Fire(DeviceKind kind, bool arrived, const std::string& name) {
    changed(DeviceChange{kind, arrived, name});
  }

  void Run() {
    ml = pa_mainloop_new();
    if (!ml) {
      MarkReady();
      return;
    }
    api = pa_mainloop_get_api(ml);
    // The eventfd is not read, so it stays readable once written: a stop requested before the loop
    // starts polling is still seen.
    api->io_new(
        api, wakeFd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event*, int, pa_io_event_flags_t, void*) { a->quit(a, 0); },
        this);
    // If inotify or the watch cannot be set up, the sound devices are still watched, just without
    // camera events.
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd >= 0 &&
        inotify_add_watch(inotifyFd, videoFolder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) >= 0)
      api->io_new(api, inotifyFd, PA_IO_EVENT_INPUT, OnVideoFolder, this);
    Connect();
    pa_mainloop_run(ml, nullptr);
    // The context must go before the loop whose API it uses. Disconnecting can report the
    // terminated state to OnState, which may set one more retry timer; the loop no longer runs,
    // and the timer is freed with it.
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_mainloop_free(ml);  // with its io and time events
    if (inotifyFd >= 0) close(inotifyFd);
  }

  void Connect() {
    // Indexes belong to one server session. Devices of a lost server are forgotten without removal
    // events, and those found after reconnecting are again listed silently.
    sources.clear();
    sinks.clear();
    ctx = pa_context_new(api, "device-watcher");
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
    // A failed connect call and the state callback can both lead here for one attempt; a single
    // timer serves both.
    if (retry) return;
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, 1000 * 1000);
    retry = api->time_new(
        api, &tv,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* u) {
          auto* l = static_cast<Loop*>(u);
          // The timer is freed and forgotten first, so that Connect can schedule the next one if
          // it fails at once. The old context is released here, outside its own state callback.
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
        // The subscription comes before the lists, so a device that appears in between is not
        // missed. If it turns up in both, the map takes its index once.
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

  // With kEvent false this takes the entries of the first list and fires nothing; with true it
  // takes the answer about one new index. emplace refuses a known index, so a device already
  // listed does not fire again.
  template <bool kEvent>
  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* l = static_cast<Loop*>(u);
    if (eol && !kEvent) l->ListDone();
    if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
    const std::string name = i->name ? i->name : "";
    if (l->sources.emplace(i->index, name).second && kEvent)
      l->Fire(DeviceKind::kMicrophone, true, name);
  }
  template <bool kEvent>
  static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* u) {
    auto* l = static_cast<Loop*>(u);
    if (eol && !kEvent) l->ListDone();
    if (eol || !i) return;
    const std::string name = i->name ? i->name : "";
    if (l->sinks.emplace(i->index, name).second && kEvent)
      l->Fire(DeviceKind::kSpeaker, true, name);
  }

  // A new index has to be looked up first, so its event fires later, from OnSource or OnSink. A
  // removed one can no longer be asked about, so its name comes from the map; an index not in
  // there, such as a monitor's, is passed over.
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
      auto& known = source ? l->sources : l->sinks;
      auto it = known.find(index);
      if (it == known.end()) return;
      const std::string name = it->second;
      known.erase(it);
      l->Fire(source ? DeviceKind::kMicrophone : DeviceKind::kSpeaker, false, name);
    }
  }

  static void OnVideoFolder(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* u) {
    auto* l = static_cast<Loop*>(u);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // The descriptor is non-blocking, so a read fails once the queue is drained and the loop
      // ends there.
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Moves on before the checks below, so that a skipped record is not read again. Records
        // vary in length: a 16-byte header with a 16-byte name field puts the next one 32 bytes
        // on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || !IsVideoNode(ev->name)) continue;
        // "/dev" gives "/dev/video0"; the root folder already ends in a slash and gives "/video0".
        const std::string path =
            l->videoFolder + (l->videoFolder.back() == '/' ? "" : "/") + ev->name;
        // A rename comes as two records, each judged by its own name: moving video0 to video1
        // fires a removal and an arrival.
        if (ev->mask & (IN_CREATE | IN_MOVED_TO))
          l->Fire(DeviceKind::kCamera, true, path);
        else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
          l->Fire(DeviceKind::kCamera, false, path);
      }
    }
  }
};

DeviceWatcher::DeviceWatcher() = default;
DeviceWatcher::~DeviceWatcher() { Stop(); }

void DeviceWatcher::Start(Callback changed, const std::string& videoFolder) {
  Stop();
  auto loop = std::make_unique<Loop>();
  loop->changed = std::move(changed);
  loop->videoFolder = videoFolder;
  while (loop->videoFolder.size() > 1 && loop->videoFolder.back() == '/')
    loop->videoFolder.pop_back();
  loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakeFd < 0) return;
  Loop* l = loop.get();
  // The thread keeps a raw pointer to the Loop. Moving the unique_ptr afterwards does not move the
  // object, which must live until the thread is joined.
  l->thread = std::thread([l] { l->Run(); });
  loop_ = std::move(loop);
  // Bounded like a device query: a sound server that does not answer in time is looked for
  // again later.
  std::unique_lock<std::mutex> lock(l->readyMutex);
  l->readyCv.wait_for(lock, std::chrono::seconds(2), [l] { return l->ready; });
}

// The order matters: wake the loop, join its thread, and only then close the eventfd it polls and
// destroy its state. Without a running loop this does nothing.
void DeviceWatcher::Stop() {
  if (!loop_) return;
  const uint64_t one = 1;
  (void)!write(loop_->wakeFd, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
  close(loop_->wakeFd);
  loop_.reset();
}

}  // namespace platform

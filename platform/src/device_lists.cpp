/*
 * Answers two questions, each with one blocking call: which V4L2 nodes in a folder can capture
 * video, and which sources and sinks a PulseAudio server reports. The camera side reaches devices
 * through a VideoNodeLayer, so a caller can pass a substitute for the system calls. The sound side
 * runs a private main loop on the caller's thread, whose callbacks fill a Query on that thread's
 * stack. That needs no locking, but no operation may outlive the call.
 */
#include "platform/device_lists.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace platform {
namespace {

class SystemLayer final : public VideoNodeLayer {
 public:
  int Open(const std::string& path) override {
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    // A signal can interrupt the call with EINTR, so it is repeated; any other failure goes back
    // to the caller with errno still set.
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
  }
  void Close(int fd) override { ::close(fd); }
};

// "video" and its number, which it returns; -1 for any other name.
long VideoNodeNumber(const std::string& name) {
  // At most ten digits may follow the prefix, which keeps std::stol in range for a 64-bit long:
  // "video12" gives 12, while "video" and an eleven-digit number give -1.
  if (name.size() <= 5 || name.size() > 15 || name.compare(0, 5, "video") != 0) return -1;
  if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stol(name.substr(5));
}

}  // namespace

VideoNodeLayer& SystemVideoNodeLayer() {
  static SystemLayer layer;
  return layer;
}

std::vector<DeviceEntry> ListCameras(const std::string& folder, VideoNodeLayer& layer) {
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  // With ec given, a folder that cannot be opened gives an empty range instead of an exception,
  // and so an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const long number = VideoNodeNumber(entry.path().filename().string());
    if (number >= 0) nodes.emplace_back(number, entry.path().string());
  }
  // The pairs compare by number first, so video2 comes before video10, which sorting by path would
  // reverse.
  std::sort(nodes.begin(), nodes.end());
  std::vector<DeviceEntry> out;
  for (const auto& node : nodes) {
    const int fd = layer.Open(node.second);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = layer.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    // Closed before the answer is judged, so the skipped nodes release their descriptor too.
    layer.Close(fd);
    if (!ok) continue;  // not a V4L2 device
    // A camera's metadata node shares the card's capabilities; its own are in device_caps.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The card name is a fixed-size array; strnlen keeps the read inside it even if no terminator
    // is present.
    out.push_back({std::string(card, strnlen(card, sizeof cap.card)), node.second});
  }
  return out;
}

namespace {

struct Query {
  SoundDevices* out;
  int pending = 0;
  bool failed = false;
};

std::string Named(const char* description, const char* name) {
  return description && *description ? description : (name ? name : "");
}

// The end of a list (eol > 0) or its failure (eol < 0): the call brings no entry.
bool EndOfList(Query* q, int eol) {
  if (!eol) return false;
  if (eol < 0) q->failed = true;
  --q->pending;
  return true;
}

void OnSource(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* q = static_cast<Query*>(u);
  if (EndOfList(q, eol)) return;
  // A monitor carries what an output plays: it is no microphone.
  if (!i || i->monitor_of_sink != PA_INVALID_INDEX) return;
  q->out->sources.push_back({Named(i->description, i->name), i->name ? i->name : ""});
}

void OnSink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<Query*>(u);
  if (EndOfList(q, eol)) return;
  if (i) q->out->sinks.push_back({Named(i->description, i->name), i->name ? i->name : ""});
}

// Server info arrives in a single call without an end marker, so this lowers pending itself; a
// null info means the request failed.
void OnServer(pa_context*, const pa_server_info* i, void* u) {
  auto* q = static_cast<Query*>(u);
  if (i) {
    q->out->defaultSource = i->default_source_name ? i->default_source_name : "";
    q->out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
  } else {
    q->failed = true;
  }
  --q->pending;
}

}  // namespace

SoundDevices ListSoundDevices(const std::string& client, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  SoundDevices out;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return out;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), client.c_str());
  if (!ctx) {
    pa_mainloop_free(loop);
    return out;
  }
  // A server that accepts the connection and never answers must not hold the caller: the
  // whole query gets one deadline.
  const auto deadline = Clock::now() + bound;
  bool timedOut = false;
  // Runs one turn of the loop, waiting no longer than what is left of the deadline: with a bound
  // of 2000 ms and 1500 ms spent, at most 500000 microseconds. False with timedOut unset means the
  // loop itself failed.
  auto iterate = [&]() -> bool {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    return pa_mainloop_prepare(loop, static_cast<int>(left.count())) >= 0 &&
           pa_mainloop_poll(loop) >= 0 && pa_mainloop_dispatch(loop) >= 0;
  };

  Query q{&out};
  pa_operation* ops[3] = {};
  bool connected = false;
  // PA_CONTEXT_NOAUTOSPAWN keeps a mere query from starting a sound server.
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_READY) {
        connected = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) break;
    }
  }
  if (connected) {
    ops[0] = pa_context_get_source_info_list(ctx, OnSource, &q);
    ops[1] = pa_context_get_sink_info_list(ctx, OnSink, &q);
    ops[2] = pa_context_get_server_info(ctx, OnServer, &q);
    // Counting after the calls is early enough: the callbacks run when iterate dispatches, not
    // while the requests are made.
    for (pa_operation* op : ops) {
      if (op)
        ++q.pending;
      else
        q.failed = true;
    }
    while (q.pending > 0 && !q.failed && iterate()) {
    }
  }
  // A query still running would call back into q after this frame: cancel it first.
  for (pa_operation* op : ops) {
    if (!op) continue;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  // All three answers must have come. Otherwise whatever did arrive is cleared, so callers don't
  // take a partial list for a full one.
  if (connected && q.pending == 0 && !q.failed) {
    out.result = SoundDevices::Result::kOk;
    out.error = -1;
  } else {
    out.result = timedOut ? SoundDevices::Result::kNoAnswer : SoundDevices::Result::kNoServer;
    out.error = timedOut ? -1 : pa_context_errno(ctx);
    out.sources.clear();
    out.sinks.clear();
    out.defaultSource.clear();
    out.defaultSink.clear();
  }
  // The context uses the loop's API, so it goes first and the loop last; pa_context_errno above
  // also needed the context alive.
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return out;
}

}  // namespace platform

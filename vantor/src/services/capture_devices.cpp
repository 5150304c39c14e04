#include "services/capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/text.h"
#include "common/log.h"

namespace {

std::mutex& EnumLock() {
  static std::mutex lock;
  return lock;
}

class SystemLayer : public DeviceLayer {
 public:
  int Open(const std::string& path) override {
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  void Close(int fd) override { ::close(fd); }
};

}  // namespace

DeviceLayer& SystemDeviceLayer() {
  static SystemLayer layer;
  return layer;
}

int EnumMFDevices(MFSourceType type, std::vector<std::wstring>& out) {
  return EnumMFDevicesIn("/dev", type, out);
}

int EnumMFDevicesIn(const std::string& devDir, MFSourceType type, std::vector<std::wstring>& out,
                    DeviceLayer& layer) {
  std::lock_guard<std::mutex> hold(EnumLock());
  if (type != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) return 0;
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(devDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.emplace_back(std::stol(name.substr(5)), entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    int fd = layer.Open(node.second);
    if (fd < 0) continue;
    v4l2_capability cap{};
    bool ok = layer.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    layer.Close(fd);
    if (!ok) continue;  // not a V4L2 device: nothing to name
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
    std::string card(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    out.push_back(platform::Utf8ToWide(card));
  }
  return 0;
}

namespace {

constexpr std::chrono::milliseconds kListingBound{2000};

struct SourceQuery {
  std::vector<AudioCaptureDevice>* out = nullptr;
  bool done = false;
  bool failed = false;
};

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol < 0) {
    q->failed = true;
    q->done = true;
    return;
  }
  if (eol > 0) {
    q->done = true;
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // the sound of an output, not a microphone
  AudioCaptureDevice device{info->description ? info->description : "", info->name ? info->name : ""};
  LogPrint(" name_str = %s  && path_str = %s  ", device.name.c_str(), device.path.c_str());
  q->out->push_back(std::move(device));
}

}  // namespace

bool GetDShowAudioDevices(std::vector<AudioCaptureDevice>& out) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) {
    LogPrint(" Failed to create device enumerator, hr= %d ", -1);
    return false;
  }
  // A server that accepts the connection and never answers must not hold the caller: the
  // whole listing gets one deadline.
  const auto deadline = std::chrono::steady_clock::now() + kListingBound;
  bool timedOut = false;
  auto iterate = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
  };
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Vantor");
  bool ok = false;
  if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // Wait for the connection to be ready or to fail.
    for (;;) {
      pa_context_state_t state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_READY) {
        ok = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) break;
    }
  }
  if (!ok) {
    if (timedOut)
      LogPrint(" Failed to create device enumerator, hr= %d (no answer from the sound server) ", -1);
    else
      LogPrint(" Failed to create device enumerator, hr= %d ", ctx ? pa_context_errno(ctx) : -1);
  } else {
    std::vector<AudioCaptureDevice> found;
    SourceQuery q;
    q.out = &found;
    pa_operation* op = pa_context_get_source_info_list(ctx, OnSource, &q);
    while (op && !q.done && iterate()) {
    }
    if (op) {
      // A query still running would call back into q after this frame: cancel it first.
      if (!q.done) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!op || q.failed || !q.done) {
      if (timedOut)
        LogPrint(" Failed to create device enumerator, hr= %d (no answer from the sound server) ", -1);
      else
        LogPrint(" Failed to create device enumerator, hr= %d ", pa_context_errno(ctx));
      ok = false;
    } else {
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  if (ctx) {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  pa_mainloop_free(loop);
  return ok;
}

/*
 * Lists the cameras and runs the capture thread of one of them. Start launches a worker that
 * either draws a test pattern on a fixed clock or streams memory-mapped buffers from a V4L2 node.
 * Both paths fill one I420 image, pass a view of it to the frame callback and then draw that view
 * if a window renderer could be opened. The image is reused, so the planes of a view hold their
 * picture only until the next frame.
 */
#include "video_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/device_lists.h"
#include "platform/window_renderer.h"

namespace agora_sdk {
namespace {

using Clock = std::chrono::steady_clock;

// Repeats a request that a signal interrupted, so callers don't see EINTR as a failure.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// One I420 frame and the observer's view of it.
struct I420 {
  int width, height;
  std::vector<uint8_t> data;
  // Luma takes w * h bytes and each chroma plane a quarter of that: 640x480 needs 307200 + 2 *
  // 76800 = 460800. Both sizes have to be even for the three planes to fill the buffer exactly.
  I420(int w, int h) : width(w), height(h), data(size_t(w) * h * 3 / 2) {}
  uint8_t* Y() { return data.data(); }
  uint8_t* U() { return data.data() + size_t(width) * height; }
  uint8_t* V() { return U() + size_t(width / 2) * (height / 2); }
  agora::media::VideoFrame View() {
    // The view points into data and owns nothing, so it must not outlive this object. The last
    // field is the steady-clock time of this call.
    return {0, width, height, width, width / 2, width / 2, Y(), U(), V(), 0, NowMs()};
  }
};

void Render(platform::WindowRenderer& renderer, const agora::media::VideoFrame& f) {
  renderer.DrawI420(static_cast<const uint8_t*>(f.yBuffer), f.yStride,
                    static_cast<const uint8_t*>(f.uBuffer), f.uStride,
                    static_cast<const uint8_t*>(f.vBuffer), f.vStride, f.width, f.height);
}

// In YUYV two neighbouring pixels share four bytes: Y, U, Y, V. I420 has half as many chroma rows,
// so the chroma of odd rows is dropped, not averaged.
void YuyvToI420(const uint8_t* src, int stride, I420& out) {
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* row = src + size_t(y) * stride;
    uint8_t* yRow = out.Y() + size_t(y) * out.width;
    for (int x = 0; x < out.width; ++x) yRow[x] = row[x * 2];
    if (y % 2 == 0) {
      uint8_t* uRow = out.U() + size_t(y / 2) * (out.width / 2);
      uint8_t* vRow = out.V() + size_t(y / 2) * (out.width / 2);
      for (int x = 0; x < out.width / 2; ++x) {
        // Chroma column x covers pixels 2x and 2x + 1: for x = 1, U is byte 5 and V byte 7 of the
        // row.
        uRow[x] = row[x * 4 + 1];
        vRow[x] = row[x * 4 + 3];
      }
    }
  }
}

}  // namespace

std::vector<MachineDevice> ListV4l2Cameras() {
  std::vector<MachineDevice> out;
  for (auto& camera : platform::ListCameras())
    out.push_back({std::move(camera.name), std::move(camera.id)});
  return out;
}

void DrawTestPattern(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int n) {
  // Seven bars sliding left, and a light square bouncing across them.
  static const uint8_t kBars[7][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44},
                                      {133, 63, 52},   {63, 193, 204}, {51, 109, 212},
                                      {28, 212, 120}};
  const int shift = n * 4;
  // Works in 2x2 blocks because one chroma pair covers four pixels. The width must be even, as
  // column col + 1 is written without a check.
  for (int row = 0; row < height; row += 2) {
    for (int col = 0; col < width; col += 2) {
      // At width 640, column 100 of frame 0 gives 700 / 640 = 1, the second bar.
      const uint8_t* c = kBars[((col + shift) * 7 / std::max(1, width)) % 7];
      y[size_t(row) * width + col] = y[size_t(row) * width + col + 1] = c[0];
      if (row + 1 < height)
        y[size_t(row + 1) * width + col] = y[size_t(row + 1) * width + col + 1] = c[0];
      u[size_t(row / 2) * (width / 2) + col / 2] = c[1];
      v[size_t(row / 2) * (width / 2) + col / 2] = c[2];
    }
  }
  const int side = std::max(8, height / 5);
  const int spanX = std::max(1, width - side), spanY = std::max(1, height - side);
  // Each position runs up to its span and back. At 640x480 the side is 96 and spanX 544, so frame
  // 100 gives 700 % 1088 = 700, which folds back to 1088 - 700 = 388.
  int bx = (n * 7) % (2 * spanX), by = (n * 5) % (2 * spanY);
  if (bx > spanX) bx = 2 * spanX - bx;
  if (by > spanY) by = 2 * spanY - by;
  for (int row = by; row < std::min(height, by + side); ++row)
    std::memset(y + size_t(row) * width + bx, 235, std::min(side, width - bx));
  for (int row = by / 2; row < std::min(height / 2, (by + side) / 2); ++row) {
    std::memset(u + size_t(row) * (width / 2) + bx / 2, 128,
                std::min(side / 2, width / 2 - bx / 2));
    std::memset(v + size_t(row) * (width / 2) + bx / 2, 128,
                std::min(side / 2, width / 2 - bx / 2));
  }
}

void CameraCapture::Start(Options options, std::function<void(agora::media::VideoFrame&)> frame,
                          std::function<void()> failed) {
  // Cleared before the launch, as clearing afterwards could wipe the new thread's first frames.
  frames_ = 0;
  dropped_ = 0;
  runMs_ = 0;
  // The options and callbacks move into the thread's function because they are needed after Start
  // returns. This object is captured by pointer and must outlive the thread.
  Launch([this, options, frame = std::move(frame), failed = std::move(failed)] {
    if (options.synthetic) {
      RunSynthetic(options, frame);
    } else if (!RunV4l2(options, frame)) {
      if (failed) failed();
      // The test stays "running" with no frames, as with a camera that shows nothing.
      while (Pause(1000)) {
      }
    }
  });
}

void CameraCapture::RunSynthetic(const Options& o,
                                 const std::function<void(agora::media::VideoFrame&)>& frame) {
  // I420 needs even sizes: 321x241 becomes 320x240.
  const int w = std::max(2, o.width & ~1), h = std::max(2, o.height & ~1);
  // The clamp also rules out a division by zero. 30 frames a second give a period of 33333
  // microseconds.
  const auto period = std::chrono::microseconds(1000000 / std::clamp(o.fps, 1, 120));
  const auto renderer = platform::WindowRenderer::Open(o.view);
  I420 img(w, h);
  // Frame k is due at start + k periods. A frame whose time has passed is dropped (and
  // counted), never made up for in a burst.
  const auto start = Clock::now();
  for (int64_t slot = 0; !Stopping();) {
    // The slot number picks the picture, so the pattern keeps pace with the clock even when frames
    // are dropped.
    DrawTestPattern(img.Y(), img.U(), img.V(), w, h, int(slot));
    auto view = img.View();
    frame(view);
    ++frames_;
    if (renderer) Render(*renderer, view);
    ++slot;
    const auto now = Clock::now();
    const int64_t current = (now - start) / period;
    // If frame 3 ends 200 ms after the start at 30 fps, slot is 4 and current is 200000 / 33333 =
    // 6: two frames are dropped and frame 6 is drawn at once.
    if (current > slot) {
      dropped_ += int(current - slot);
      slot = current;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(start + slot * period - now);
    if (wait.count() > 0 && !Pause(int(wait.count()))) break;
  }
  runMs_ = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool CameraCapture::RunV4l2(const Options& o,
                            const std::function<void(agora::media::VideoFrame&)>& frame) {
  // Without O_NONBLOCK, VIDIOC_DQBUF could block and keep the thread from noticing a stop.
  int fd = ::open(o.deviceId.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = 640;
  fmt.fmt.pix.height = 480;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  // The driver may change the request and writes back what it will use, so size, format and stride
  // are read from fmt afterwards.
  if (Ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return false;
  const uint32_t pf = fmt.fmt.pix.pixelformat;
  if (pf != V4L2_PIX_FMT_YUYV && pf != V4L2_PIX_FMT_YUV420) return false;
  const int w = int(fmt.fmt.pix.width) & ~1, h = int(fmt.fmt.pix.height) & ~1;
  const int stride = int(fmt.fmt.pix.bytesperline);
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {1, 30};
  // The result is ignored: a driver that refuses the rate still captures at its own.
  Ioctl(fd, VIDIOC_S_PARM, &parm);

  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver may grant fewer buffers than asked. With two, one can fill while the other is
  // copied.
  if (Ioctl(fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) return false;
  struct Mapped {
    void* at;
    size_t length;
  };
  std::vector<Mapped> maps;
  // Closing the device does not remove the mappings, so the exits from here on have to call this.
  auto unmapAll = [&] {
    for (auto& m : maps) munmap(m.at, m.length);
    maps.clear();
  };
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (Ioctl(fd, VIDIOC_QUERYBUF, &b) < 0) return unmapAll(), false;
    void* at = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (at == MAP_FAILED) return unmapAll(), false;
    maps.push_back({at, b.length});
    // Buffers are queued before streaming starts, so the driver has memory to fill.
    if (Ioctl(fd, VIDIOC_QBUF, &b) < 0) return unmapAll(), false;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Ioctl(fd, VIDIOC_STREAMON, &type) < 0) return unmapAll(), false;
  const auto renderer = platform::WindowRenderer::Open(o.view);
  I420 img(w, h);
  bool delivered = false;
  int silentPolls = 0;
  while (!Stopping()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (++silentPolls > 50) break;  // 5 s without a frame: the camera stopped delivering
      continue;
    }
    silentPolls = 0;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd, VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    const auto* src = static_cast<const uint8_t*>(maps[b.index].at);
    if (pf == V4L2_PIX_FMT_YUYV && b.bytesused >= size_t(stride) * h) {
      YuyvToI420(src, stride, img);
    } else if (pf == V4L2_PIX_FMT_YUV420 && b.bytesused >= img.data.size()) {
      std::memcpy(img.data.data(), src, img.data.size());
    }
    // The pixels are copied by now, so the buffer goes back before the callback and a slow
    // observer does not hold it.
    Ioctl(fd, VIDIOC_QBUF, &b);
    auto view = img.View();
    frame(view);
    ++frames_;
    delivered = true;
    if (renderer) Render(*renderer, view);
  }
  Ioctl(fd, VIDIOC_STREAMOFF, &type);
  unmapAll();
  // A stop requested before the first frame is not a failure.
  return delivered || Stopping();
}

}  // namespace agora_sdk

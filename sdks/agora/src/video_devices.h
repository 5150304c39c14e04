#pragma once
// Cameras: the machine's V4L2 capture devices, and a capture thread that takes frames from one
// of them (or draws a moving test pattern for a synthetic camera), hands each I420 frame to a
// callback and draws it into a native X11 window when one is given and a display exists.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "audio_devices.h"

namespace agora_sdk {

// The V4L2 capture nodes of /dev, by number: name = the card, id = the node's path.
std::vector<MachineDevice> ListV4l2Cameras();

class CameraCapture : public Worker {
 public:
  struct Options {
    std::string deviceId;  // a V4L2 node, unless synthetic
    bool synthetic = false;
    int fps = 30, width = 640, height = 480;  // synthetic camera
    uint32_t view = 0;                        // X11 window to draw into; 0: none
  };
  // `frame` runs on the capture thread for every frame; `failed` once when the device cannot
  // be opened or stops delivering.
  void Start(Options options, std::function<void(agora::media::VideoFrame&)> frame,
             std::function<void()> failed);
  int Frames() const { return frames_.load(); }
  // A synthetic camera's frames that were due while the thread was kept from running.
  int Dropped() const { return dropped_.load(); }
  // How long the last synthetic capture ran, once stopped.
  int RunMs() const { return runMs_.load(); }

 private:
  void RunSynthetic(const Options& o, const std::function<void(agora::media::VideoFrame&)>& frame);
  bool RunV4l2(const Options& o, const std::function<void(agora::media::VideoFrame&)>& frame);
  std::atomic<int> frames_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> runMs_{0};
};

// Fills an I420 frame with the test pattern of frame number n.
void DrawTestPattern(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int n);

}  // namespace agora_sdk

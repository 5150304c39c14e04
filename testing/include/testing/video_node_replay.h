#pragma once
// A stand-in for the calls the camera list makes on video nodes: replies of VIDIOC_QUERYCAP as
// real drivers give them, replayed by path; any other request, or a node without a reply, fails
// the way the kernel does for a file that is no V4L2 device. Every open and close is recorded.
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/device_lists.h"

namespace testsupport {

class VideoNodeReplay : public platform::VideoNodeLayer {
 public:
  std::map<std::string, v4l2_capability> replies;
  std::vector<std::string> unopenable;  // nodes whose open fails
  std::vector<std::string> opened;
  std::vector<int> closed;

  int Open(const std::string& path) override {
    if (std::find(unopenable.begin(), unopenable.end(), path) != unopenable.end()) {
      errno = EACCES;
      return -1;
    }
    opened.push_back(path);
    paths_.push_back(path);
    return static_cast<int>(paths_.size()) + 100;
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    auto it = replies.find(paths_.at(fd - 101));
    if (request != VIDIOC_QUERYCAP || it == replies.end()) {
      errno = ENOTTY;
      return -1;
    }
    std::memcpy(arg, &it->second, sizeof it->second);
    return 0;
  }
  void Close(int fd) override { closed.push_back(fd); }

 private:
  std::vector<std::string> paths_;
};

// A driver's reply; a card name of the field's full length has no NUL.
inline v4l2_capability VideoCapability(const char* driver, const std::string& card, uint32_t caps,
                                       uint32_t deviceCaps) {
  v4l2_capability c{};
  std::snprintf(reinterpret_cast<char*>(c.driver), sizeof c.driver, "%s", driver);
  std::memcpy(c.card, card.data(), std::min(card.size(), sizeof c.card));
  std::snprintf(reinterpret_cast<char*>(c.bus_info), sizeof c.bus_info, "usb-0000:00:14.0-8");
  c.version = 0x0601'0000;
  c.capabilities = caps;
  c.device_caps = deviceCaps;
  return c;
}

}  // namespace testsupport

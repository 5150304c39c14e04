#pragma once
// The machine's capture and playback devices as lists: cameras are the V4L2 nodes "video<N>" of
// a device folder (/dev unless told otherwise) that capture video, the same nodes the device
// watcher follows; microphones and speakers are the PulseAudio sources and sinks, without the
// monitor source that comes with every sink.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct DeviceEntry {
  std::string name;  // what people read: a camera's card, a sink's or source's description
  std::string id;    // what opens it: the node's path, the sink's or source's own name
};

// The calls the camera list makes on a node. The system's layer opens and queries the nodes;
// tests put one in its place that replays recorded replies.
class VideoNodeLayer {
 public:
  virtual ~VideoNodeLayer() = default;
  virtual int Open(const std::string& path) = 0;                    // a descriptor, or -1
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;  // 0, or -1
  virtual void Close(int fd) = 0;
};
VideoNodeLayer& SystemVideoNodeLayer();

// The nodes "video<N>" of `folder`, by number, whose driver reports video capture (single- or
// multi-planar) for the node itself; nodes that cannot be opened or answer no V4L2 query are
// left out. Empty when the folder cannot be read.
std::vector<DeviceEntry> ListCameras(const std::string& folder = "/dev",
                                     VideoNodeLayer& layer = SystemVideoNodeLayer());

struct SoundDevices {
  enum class Result {
    kOk,
    kNoServer,  // no sound server to connect to, or the connection failed
    kNoAnswer,  // the server did not answer within the bound
  };
  Result result = Result::kNoServer;
  int error = -1;  // the sound server's error number with kNoServer, -1 when there is none
  std::vector<DeviceEntry> sources, sinks;  // in the server's order
  std::string defaultSource, defaultSink;   // the server's defaults ("" when unset)
  bool Ok() const { return result == Result::kOk; }
};

// One query of the sound server's sources, sinks and defaults, on a private connection named
// `client`; the whole query, connection included, ends within `bound`. The lists are empty
// unless the result is kOk.
SoundDevices ListSoundDevices(const std::string& client,
                              std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace platform

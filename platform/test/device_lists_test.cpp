// The device lists: cameras from a device folder of the test's own (with replies of real drivers
// replayed, or plain files that answer no V4L2 query), microphones and speakers from a private
// PulseAudio started by the wrapper script, and sound servers that are absent or never answer.
#include "platform/device_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"
#include "testing/video_node_replay.h"

namespace {

using platform::DeviceEntry;
using platform::SoundDevices;

v4l2_capability Cap(const std::string& card, uint32_t caps, uint32_t deviceCaps) {
  return testsupport::VideoCapability("uvcvideo", card, caps, deviceCaps);
}

std::vector<std::string> Ids(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

TEST(CameraList, KeepsTheCaptureNodesInNumericOrder) {
  testsupport::TempDir dir;
  testsupport::VideoNodeReplay layer;
  constexpr uint32_t kUvcAll = 0x84A00001;  // capture, meta capture, streaming, device caps
  struct Node {
    const char* file;
    std::optional<v4l2_capability> reply;
    bool listed;
  } nodes[] = {
      {"video10", Cap("USB Camera", kUvcAll, 0x04200001), true},
      {"video0", Cap("Integrated Camera", kUvcAll, 0x04200001), true},
      {"video1", Cap("Integrated Camera", kUvcAll, 0x04A00000), false},      // its metadata node
      {"video2", Cap("Dummy output", 0x85208002, 0x05208002 & ~1u), false},  // output only
      {"video3", Cap("Old capture card", 0x05010011, 0), true},  // no per-node capabilities
      {"video4", Cap("Multi-planar capture", 0x84201000, 0x04201000), true},
      {"video5", std::nullopt, false},  // answers no V4L2 query
      {"video6", Cap(std::string(32, 'W'), kUvcAll, 0x04200001), true},
      {"video7", Cap("Locked camera", kUvcAll, 0x04200001), false},  // cannot be opened
      {"videoX", Cap("Not numbered", kUvcAll, 0x04200001), false},
      {"video", Cap("No number", kUvcAll, 0x04200001), false},
      {"media0", Cap("Another kind", kUvcAll, 0x04200001), false},
      {"video99999999999999999999", Cap("Beyond any number", kUvcAll, 0x04200001), false},
  };
  for (const auto& n : nodes) {
    testsupport::WriteFile(dir / n.file, "");
    if (n.reply) layer.replies[dir / n.file] = *n.reply;
  }
  layer.unopenable.push_back(dir / "video7");

  const auto cameras = platform::ListCameras(dir.path(), layer);

  std::vector<std::string> expected;
  for (const char* file : {"video0", "video3", "video4", "video6", "video10"})
    expected.push_back(dir / file);
  EXPECT_EQ(Ids(cameras), expected);
  ASSERT_EQ(cameras.size(), 5u);
  EXPECT_EQ(cameras[0].name, "Integrated Camera");
  EXPECT_EQ(cameras[3].name, std::string(32, 'W'));     // the card's full length, no more
  EXPECT_EQ(layer.closed.size(), layer.opened.size());  // every node opened is closed again
}

TEST(CameraList, FilesThatAreNoDevicesAndMissingFoldersGiveNothing) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "video0", "not a device");
  EXPECT_TRUE(platform::ListCameras(dir.path()).empty());
  EXPECT_TRUE(platform::ListCameras(dir.path() + "/missing").empty());
}

TEST(SoundDeviceList, SourcesWithoutMonitorsSinksAndDefaults) {
  const SoundDevices d = platform::ListSoundDevices("device-lists-test");
  ASSERT_TRUE(d.Ok());
  // The null sink's monitor is a source of the server, but no microphone.
  ASSERT_EQ(d.sources.size(), 1u);
  EXPECT_EQ(d.sources[0].id, "tavrix_sine");
  EXPECT_EQ(d.sources[0].name, "Sine Microphone");
  ASSERT_EQ(d.sinks.size(), 1u);
  EXPECT_EQ(d.sinks[0].id, "tavrix_null");
  EXPECT_EQ(d.sinks[0].name, "Null_Output");
  EXPECT_EQ(d.defaultSource, "tavrix_sine");
  EXPECT_EQ(d.defaultSink, "tavrix_null");
}

TEST(SoundDeviceList, AbsentServerFailsWithItsError) {
  testsupport::TempDir dir;
  pulse_probe::ServerOverride absent("unix:" + (dir / "no-such-socket"));
  const SoundDevices d = platform::ListSoundDevices("device-lists-test");
  EXPECT_EQ(d.result, SoundDevices::Result::kNoServer);
  EXPECT_GT(d.error, 0);
  EXPECT_TRUE(d.sources.empty() && d.sinks.empty());
}

TEST(SoundDeviceList, SilentServerEndsTheQueryWithinItsBound) {
  // A server that accepts connections and never answers.
  testsupport::TempDir dir;
  pulse_probe::SilentServer server(dir / "silent");
  ASSERT_TRUE(server.listening);
  pulse_probe::ServerOverride silent(server.address);
  auto query = std::async(std::launch::async, [] {
    return platform::ListSoundDevices("device-lists-test", std::chrono::milliseconds(300));
  });
  // Far above the bound; only a query that waits for the server misses it.
  ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const SoundDevices d = query.get();
  EXPECT_EQ(d.result, SoundDevices::Result::kNoAnswer);
  EXPECT_EQ(d.error, -1);
  EXPECT_TRUE(d.sources.empty() && d.sinks.empty());
}

}  // namespace

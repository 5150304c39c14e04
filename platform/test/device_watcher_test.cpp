// The device watcher beside a private PulseAudio (started by the wrapper script) and a video
// folder of its own: each change comes with its kind and name, what was there before the start
// is no change, a sink's monitor is no microphone and a file that is no video node is ignored.
#include "platform/device_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "testing/polling.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"

namespace {

struct Changes {
  std::mutex mutex;
  std::vector<std::string> seen;  // "<kind> <+|-> <name>"
  void Add(const platform::DeviceChange& c) {
    static const char* const kKinds[] = {"speaker", "microphone", "camera"};
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::string(kKinds[static_cast<int>(c.kind)]) + (c.arrived ? " + " : " - ") +
                   c.name);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

TEST(DeviceWatcher, TellsEachChangeWithItsKindAndName) {
  testsupport::TempDir nodes;
  testsupport::WriteFile(nodes / "video0", "");  // present before the start
  Changes changes;
  platform::DeviceWatcher watcher;
  watcher.Start([&](const platform::DeviceChange& c) { changes.Add(c); }, nodes.path() + "/");
  std::vector<std::string> expected;
  {
    pulse_probe::Module sink("module-null-sink sink_name=watch_sink");
    ASSERT_FALSE(sink.index.empty());
    expected.push_back("speaker + watch_sink");
    EXPECT_TRUE(testsupport::Eventually([&] { return changes.Get() == expected; }));
    pulse_probe::Module source("module-null-source source_name=watch_mic");
    ASSERT_FALSE(source.index.empty());
    expected.push_back("microphone + watch_mic");
    EXPECT_TRUE(testsupport::Eventually([&] { return changes.Get() == expected; }));
  }
  expected.push_back("microphone - watch_mic");
  expected.push_back("speaker - watch_sink");
  EXPECT_TRUE(testsupport::Eventually([&] { return changes.Get() == expected; }));

  testsupport::WriteFile(nodes / "videonotes", "");
  testsupport::WriteFile(nodes / "video2", "");
  expected.push_back("camera + " + nodes.path() + "/video2");
  EXPECT_TRUE(testsupport::Eventually([&] { return changes.Get() == expected; }));
  ASSERT_EQ(::unlink((nodes / "video0").c_str()), 0);
  expected.push_back("camera - " + nodes.path() + "/video0");
  EXPECT_TRUE(testsupport::Eventually([&] { return changes.Get() == expected; }));

  // Stopped: nothing more is told.
  watcher.Stop();
  testsupport::WriteFile(nodes / "video3", "");
  pulse_probe::Module late("module-null-sink sink_name=late_sink");
  EXPECT_EQ(changes.Get(), expected);
}

}  // namespace

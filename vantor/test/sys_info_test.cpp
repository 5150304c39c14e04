// System readings from /proc and /sys fixtures.
#include "services/sys_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

using testsupport::TempDir;

namespace {
void Write(const TempDir& root, const std::string& rel, const std::string& text) {
  testsupport::WriteFile(root / rel, text);
}
}  // namespace

// The fraction is dropped before the upper limit is checked, so 100.7 still shows as 100. A value
// out of range becomes 0, not the nearest limit: 250 gives 0, as -3 does.
TEST(SysInfo, CounterValuesAsThePageShowsThem) {
  struct Case {
    double value;
    int shown;
  } cases[] = {{100.7, 100}, {-3, 0}, {250, 0}, {70.9, 70}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(CSysInfo::ClampLoad(c.value), c.shown) << c.value;
}

TEST(SysInfo, LoadFromTwoSamplesOrMinusOne) {
  TempDir root;
  // The constructor takes the first sample, so this file must be written before `info` is made and
  // replaced only afterwards.
  Write(root, "proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  CSysInfo info(root.path());
  Write(root, "proc/stat", "cpu  200 0 200 850 150 0 0 0 0 0\n");
  // Total time grows by 400 ticks, of which 150 are idle and 50 I/O wait. Waiting counts as idle,
  // so 200 of 400 is 50; counted as busy it would give 62. The call also keeps its sample as the
  // next baseline.
  EXPECT_EQ(info.EndCpuUsage(), 50);
  // No change between the samples: nothing to compare.
  EXPECT_EQ(info.EndCpuUsage(), -1);
  TempDir empty;
  CSysInfo none(empty.path());
  EXPECT_EQ(none.GetCpuUsage(), -1);
  EXPECT_EQ(none.EndCpuUsage(), -1);
}

TEST(SysInfo, MemoryInMiB) {
  TempDir root;
  // 8 GiB with 3.5 GiB available.
  Write(root, "proc/meminfo", "MemTotal: 8388608 kB\nMemFree: 100 kB\nMemAvailable: 3670016 kB\n");
  CSysInfo info(root.path());
  uint64_t total = 1, available = 1;
  uint32_t load = 1;
  EXPECT_EQ(info.GetMemoryInfo(total, available, load), 0);
  EXPECT_EQ(total, 8192u);
  EXPECT_EQ(available, 3584u);
  // (8192 - 3584) / 8192 is 56.25 percent, cut to 56. The load comes from MemAvailable, not from
  // the much smaller MemFree.
  EXPECT_EQ(load, 56u);
  TempDir empty;
  CSysInfo none(empty.path());
  EXPECT_EQ(none.GetMemoryInfo(total, available, load), -1);
  // A failed reading zeroes all three outputs, so values from the earlier success don't linger.
  EXPECT_EQ(total + available + load, 0u);
}

TEST(SysInfo, ProcessorName) {
  TempDir root;
  Write(root, "proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n");
  EXPECT_EQ(CSysInfo(root.path()).GetCpuName(), "Test CPU @ 3.00GHz");
  // An 80-character name is refused outright, not shortened, and gives the same text as a missing
  // file.
  Write(root, "proc/cpuinfo", "processor\t: 0\nmodel name\t: " + std::string(80, 'x') + "\n");
  EXPECT_EQ(CSysInfo(root.path()).GetCpuName(), "unknown CPU type");
  TempDir empty;
  EXPECT_EQ(CSysInfo(empty.path()).GetCpuName(), "unknown CPU type");
}

TEST(SysInfo, DisplayAdaptersInOrderNoneOrUnlisted) {
  TempDir root;
  Write(root, "sys/class/drm/card0/device/vendor", "0x8086\n");
  Write(root, "sys/class/drm/card0/device/device", "0x1234\n");
  Write(root, "sys/class/drm/card0/device/uevent", "DRIVER=i915\n");
  Write(root, "sys/class/drm/card1/device/vendor", "0x10de\n");
  Write(root, "sys/class/drm/card1/device/device", "0x2204\n");
  Write(root, "sys/class/drm/card1/device/uevent", "DRIVER=nouveau\n");
  std::vector<std::string> cards;
  EXPECT_EQ(CSysInfo(root.path()).GetDisplayCards(cards), 0);
  EXPECT_EQ(cards, (std::vector<std::string>{"i915 (0x8086:0x1234)", "nouveau (0x10de:0x2204)"}));
  // A system that lists display devices but has none: success with an empty list.
  TempDir bare;
  std::filesystem::create_directories(bare / "sys/class/net");
  // The old entry shows that the call clears the list even when it finds no card.
  cards = {"stale"};
  EXPECT_EQ(CSysInfo(bare.path()).GetDisplayCards(cards), 0);
  EXPECT_TRUE(cards.empty());
  TempDir empty;
  // Without sys/class the listing itself fails, which is reported as 1.
  EXPECT_EQ(CSysInfo(empty.path()).GetDisplayCards(cards), 1);
}

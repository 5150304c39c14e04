/*
 * Checks the readers of system figures against small made-up proc, sys and etc trees, so the
 * expected values are known beforehand. Each reader takes the root folder and looks for its files
 * below it. Processor and disk load need two samples, since the percentage comes from the growth
 * of counters between them.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {
using testsupport::WriteFile;

TEST(SysInfo, ProcessorLoadFromTwoSamples) {
  testsupport::TempDir root;
  // The total line holds 200 busy ticks out of 1000; the line of the single processor must not be
  // mixed in.
  WriteFile(root / "proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto a = platform::ReadCpuSample(root.path());
  // 200 more busy ticks out of 400: user+system grow by 200, idle+iowait by 200.
  WriteFile(root / "proc/stat", "cpu  200 0 200 850 150 0 0 0 0 0\n");
  auto b = platform::ReadCpuSample(root.path());
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_DOUBLE_EQ(platform::CpuLoadPercent(a, b), 50.0);
  // With the samples swapped the counters run backwards, which gives 0 and not a negative load.
  EXPECT_EQ(platform::CpuLoadPercent(b, a), 0.0);
  testsupport::TempDir empty;
  EXPECT_FALSE(platform::ReadCpuSample(empty.path()).ok);
}

TEST(SysInfo, MemoryWithAndWithoutMemAvailable) {
  testsupport::TempDir root;
  WriteFile(root / "proc/meminfo",
            "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
  auto m = platform::ReadMemory(root.path());
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.totalBytes, 1024000u);
  EXPECT_EQ(m.availableBytes, 256000u);
  // MemAvailable decides when it is present: 250 of 1000 kB are available, so 75 percent is in
  // use. MemFree alone would give 90.
  EXPECT_EQ(m.loadPercent, 75u);
  WriteFile(root / "proc/meminfo",
            "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n");
  // Without MemAvailable the free, buffer and cache amounts are added: 100 + 50 + 50 = 200 kB
  // available, so 80 percent is in use.
  EXPECT_EQ(platform::ReadMemory(root.path()).loadPercent, 80u);
}

TEST(SysInfo, DiskBusyCountsWholeDisksOnly) {
  testsupport::TempDir root;
  WriteFile(root / "proc/diskstats",
            "   8       0 sda 1 0 0 0 1 0 0 0 0 1000 0\n"
            "   8       1 sda1 1 0 0 0 1 0 0 0 0 900 0\n"
            " 259       0 nvme0n1 1 0 0 0 1 0 0 0 0 500 0\n"
            " 259       1 nvme0n1p1 1 0 0 0 1 0 0 0 0 400 0\n"
            "   7       0 loop0 1 0 0 0 1 0 0 0 0 300 0\n");
  auto a = platform::ReadDiskBusy(root.path());
  ASSERT_TRUE(a.ok);
  // sda's 1000 and nvme0n1's 500. Adding the partitions would count the same work twice, and the
  // loop device is left out.
  EXPECT_EQ(a.busyMs, 1500u);
  platform::DiskSample b = a;
  b.busyMs += 250;
  // 250 ms busy within 1000 ms elapsed.
  EXPECT_DOUBLE_EQ(platform::DiskBusyPercent(a, b, 1000), 25.0);
}

TEST(SysInfo, ProcessorDisplayAndSystemNames) {
  testsupport::TempDir root;
  WriteFile(root / "proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Test CPU @ 2.00GHz\n\nprocessor\t: 1\nmodel name\t: "
            "Test CPU @ 2.00GHz\n");
  WriteFile(root / "sys/class/drm/card0/device/vendor", "0x1af4\n");
  WriteFile(root / "sys/class/drm/card0/device/device", "0x1050\n");
  WriteFile(root / "sys/class/drm/card0/device/uevent", "DRIVER=virtio-pci\nPCI_ID=1AF4:1050\n");
  WriteFile(root / "sys/class/drm/card0-Virtual-1/status", "connected\n");
  WriteFile(root / "etc/os-release",
            "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(platform::ProcessorName(root.path()), "Test CPU @ 2.00GHz");
  EXPECT_EQ(platform::ProcessorCount(root.path()), 2u);
  // The driver name comes from uevent and the ids are written as in the vendor and device files.
  // The connector folder card0-Virtual-1 adds no second adapter.
  EXPECT_EQ(platform::DisplayAdapters(root.path()),
            (std::vector<std::string>{"virtio-pci (0x1af4:0x1050)"}));
  EXPECT_EQ(platform::SystemName(root.path()).prettyName, "Debian GNU/Linux 12 (bookworm)");
  // The tree has no file for the kernel, so only its presence is checked, not its text.
  EXPECT_FALSE(platform::SystemName(root.path()).kernel.empty());
  testsupport::TempDir bare;
  WriteFile(bare / "sys/class/graphics/fb0/name", "simple-framebuffer\n");
  // With no drm folder the name of the framebuffer device serves instead.
  EXPECT_EQ(platform::DisplayAdapters(bare.path()),
            (std::vector<std::string>{"simple-framebuffer"}));
}
}  // namespace

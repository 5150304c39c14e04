/*
 * Checks the helpers that describe the machine and the host program: version texts, system name,
 * GUIDs, local time, CPU and disk usage and the log folder. For the system name and disk usage, a
 * test builds a small directory tree under /tmp and passes its root, so the expected text or
 * number does not depend on the machine. The trees are removed deepest level first, because rmdir
 * takes only empty directories. CPU usage keeps its previous reading between calls, so the steps
 * of that test depend on their order.
 */
#include "sys_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

TEST(Versions, AreFormattedFromFourParts) {
  const uint16_t lib[4] = {1, 0, 1, 9};
  const uint16_t host[4] = {2, 2, 3, 4};
  EXPECT_EQ(qvrtc::FormatVersion(lib, 4), "1.0.1.9");
  // The count decides how many parts are written: with 3 the last part, 4, is left out.
  EXPECT_EQ(qvrtc::FormatVersion(host, 3), "2.2.3");
  const uint16_t big[4] = {65535, 65535, 65535, 65535};
  EXPECT_EQ(qvrtc::FormatVersion(big, 4), "");  // 23 characters do not fit the 20-byte field
  EXPECT_EQ(qvrtc::getDllVersion(), "1.0.1.5");
  EXPECT_EQ(qvrtc::getHostExeVersion(), "");  // this test program declares no version
}

TEST(OsName, ThisSystemReportsOsReleaseAndKernel) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/qvrtc-os-XXXXXX";
  std::string root = mkdtemp(tmpl);
  mkdir((root + "/etc").c_str(), 0755);
  // The stream is a temporary: it is flushed and closed at the end of the statement, before the
  // helper reads the file.
  std::ofstream(root + "/etc/os-release")
      << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  std::string name = qvrtc::OsNameFromRoot(root);
  EXPECT_TRUE(
      std::regex_match(name, std::regex(R"(Debian GNU/Linux 12 \(bookworm\) \(Linux \S+ \S+\))")))
      << name;
  // Without os-release the kernel part stands alone and loses its parentheses.
  std::remove((root + "/etc/os-release").c_str());
  EXPECT_TRUE(std::regex_match(qvrtc::OsNameFromRoot(root), std::regex(R"(Linux \S+ \S+)")));
  rmdir((root + "/etc").c_str());
  rmdir(root.c_str());
  EXPECT_FALSE(qvrtc::getOsName().empty());
}

TEST(Guid, ThirdGroupIsLowerCase) {
  // The second and third groups get the same value, 0xABCD, so only the formatting can make them
  // differ in case.
  const uint8_t d4[8] = {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF};
  EXPECT_EQ(qvrtc::FormatGuid(0xDEADBEEF, 0xABCD, 0xABCD, d4),
            "DEADBEEF-ABCD-abcd-ABCD-0123456789EF");
  const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  std::string a = qvrtc::makeGuidText(), b = qvrtc::makeGuidText();
  EXPECT_TRUE(std::regex_match(a, pattern)) << a;
  EXPECT_NE(a, b);
}

TEST(LocalTime, Format) {
  EXPECT_TRUE(std::regex_match(qvrtc::getLocalTimeText(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST(CpuUsage, DifferencesBetweenReadings) {
  qvrtc::ResetCpuUsageForTesting();
  // First reading: the average since start-up.
  EXPECT_EQ(qvrtc::CpuUsageFrom(600, 800, 200), 40.0);  // (1000 - 600) * 100 / 1000
  // Nothing moved: 0 and the previous reading is kept.
  EXPECT_EQ(qvrtc::CpuUsageFrom(600, 800, 200), 0.0);
  // The first number is idle time, and the total is the sum of the other two: it grew by 50 + 50 =
  // 100 while idle grew by 30.
  EXPECT_EQ(qvrtc::CpuUsageFrom(630, 850, 250), 70.0);  // idle 30 of 100
  EXPECT_EQ(qvrtc::CpuUsageFrom(631, 852, 251), 66.0);  // 2 of 3, divided as integers
  double live = qvrtc::getCpuUsage();
  EXPECT_GE(live, 0.0);
  EXPECT_LE(live, 100.0);
}

TEST(DiskUsage, MissingCountersGiveMinusOne) {
  EXPECT_EQ(qvrtc::DiskUsageFromRoot("/nonexistent-root", 1), -1);
  char tmpl[] = "/tmp/qvrtc-disk-XXXXXX";
  std::string root = mkdtemp(tmpl);
  mkdir((root + "/proc").c_str(), 0755);
  mkdir((root + "/sys").c_str(), 0755);
  mkdir((root + "/sys/block").c_str(), 0755);
  mkdir((root + "/sys/block/sda").c_str(), 0755);
  // Only sda has a directory under sys/block; sda1 is its partition.
  std::ofstream(root + "/proc/diskstats") << "   8       0 sda 1 0 2 3 4 0 5 6 0 100 7\n"
                                             "   8       1 sda1 1 0 2 3 4 0 5 6 0 90 7\n";
  EXPECT_EQ(qvrtc::DiskUsageFromRoot(root, 1), 0);  // counters did not move
  std::remove((root + "/proc/diskstats").c_str());
  EXPECT_EQ(qvrtc::DiskUsageFromRoot(root, 1), -1);
  rmdir((root + "/sys/block/sda").c_str());
  rmdir((root + "/sys/block").c_str());
  rmdir((root + "/sys").c_str());
  rmdir((root + "/proc").c_str());
  rmdir(root.c_str());
}

TEST(LogDir, IsAppDataTavrixDataLogCreatedWithEveryMissingLevel) {
  char tmpl[] = "/tmp/qvrtc-appdata-XXXXXX";
  std::string root = mkdtemp(tmpl);
  const char* old = std::getenv("APPDATA");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("APPDATA", (root + "/fresh").c_str(), 1);
  // Neither the data home nor TavrixData exists yet: the engine's log lines still have a folder.
  EXPECT_EQ(qvrtc::getLogDir(), root + "/fresh/TavrixData/log/");
  struct stat st {};
  ASSERT_EQ(stat((root + "/fresh/TavrixData/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  setenv("APPDATA", (root + "/fresh/").c_str(), 1);  // a trailing separator is not doubled
  EXPECT_EQ(qvrtc::getLogDir(), root + "/fresh/TavrixData/log/");
  rmdir((root + "/fresh/TavrixData/log").c_str());
  rmdir((root + "/fresh/TavrixData").c_str());
  rmdir((root + "/fresh").c_str());
  rmdir(root.c_str());
  // A variable that was unset is removed again, since an empty value is not the same as none.
  if (old)
    setenv("APPDATA", saved.c_str(), 1);
  else
    unsetenv("APPDATA");
}

TEST(HostVersionText, TheFirstThreeNumbersOrNothing) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"2.2.3", "2.2.3"},
               {"2.2.3.4", "2.2.3"},
               {"10.0.65535", "10.0.65535"},
               {"1.0", ""},
               {"", ""},
               {"a.b.c", ""},
               {"1.2.3x", ""},
               {"1.2.65536", ""},
               {"-1.2.3", ""}};
  // Each part must fit 16 bits, so 65535 passes and 65536 empties the whole text.
  for (const auto& c : cases) EXPECT_EQ(qvrtc::HostVersionText(c.in), c.out) << c.in;
}

}  // namespace

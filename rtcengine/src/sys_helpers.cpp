/*
 * Gathers facts about the machine and the program and turns them into short texts or whole
 * percentages. The library and host versions share one formatter, while a version given as text
 * goes through a strict parser. Processor load is measured against counters kept from the previous
 * call, so all callers share one interval; disk load takes both its samples inside a single call.
 * The functions that take a root folder can run on a prepared file tree instead of the live
 * system.
 */
#include "sys_helpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"

#ifndef QVRTC_PRODUCT_VERSION
// This expands straight into an array initializer, so a build that overrides it must give
// comma-separated numbers, not a dotted string.
#define QVRTC_PRODUCT_VERSION 1, 0, 1, 5
#endif

namespace qvrtc {

// Four parts of up to 9999 need 19 characters and the terminator, which just fills the buffer.
// Three parts fit even at 65535, with 17 characters.
std::string FormatVersion(const uint16_t v[4], int parts) {
  char buf[20];
  int n = parts == 3 ? snprintf(buf, sizeof buf, "%d.%d.%d", v[0], v[1], v[2])
                     : snprintf(buf, sizeof buf, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  // A text that does not fit the 20-byte field is refused rather than cut into a wrong version.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string getDllVersion() {
  static const uint16_t v[4] = {QVRTC_PRODUCT_VERSION};
  return FormatVersion(v, 4);
}

std::string getHostExeVersion() {
  // A host that wants its version reported defines this symbol (four product-version parts).
  auto* v = static_cast<const uint16_t*>(platform::FindLoadedSymbol("QvHostProductVersion"));
  // The symbol is optional, so a host without it gives an empty text. Only the first three of its
  // numbers are printed.
  if (!v) return std::string();
  return FormatVersion(v, 3);
}

std::string HostVersionText(const std::string& text) {
  int parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::string();
      ++at;
    }
    size_t digits = 0;
    long value = 0;
    // Stopping after five digits keeps the value small; a sixth digit is then met where a dot or
    // the end must be, and the text is refused.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 5) {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 65535) return std::string();
    parts[i] = static_cast<int>(value);
  }
  if (at < text.size() && text[at] != '.') return std::string();
  char buf[20];
  snprintf(buf, sizeof buf, "%d.%d.%d", parts[0], parts[1], parts[2]);
  return buf;
}

std::string OsNameFromRoot(const std::string& root) {
  std::string pretty;
  // The second file is consulted only when the first yields no name. A file that cannot be opened
  // simply has no lines, and within one file the last matching line wins.
  for (const char* rel : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(root + rel);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      pretty = line.substr(12);
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') &&
          pretty.back() == pretty.front())
        pretty = pretty.substr(1, pretty.size() - 2);
    }
    if (!pretty.empty()) break;
  }
  const platform::OsName system = platform::SystemName(root.empty() ? "/" : root);
  std::string kernel;
  if (!system.kernel.empty()) kernel = system.kernel + " " + system.machine;
  if (pretty.empty() && kernel.empty()) return "unknown OperatingSystem.";
  if (pretty.empty()) return kernel;
  if (kernel.empty()) return pretty;
  return pretty + " (" + kernel + ")";
}

std::string getOsName() { return OsNameFromRoot(""); }

namespace {
// Guards the three counters below, which must change together because each load is computed from
// all of their differences.
std::mutex g_cpuLock;
uint64_t g_prevIdle = 0, g_prevKernel = 0, g_prevUser = 0;
}  // namespace

// The kernel counter must already contain the idle time. With idle up 60, kernel up 80 and user up
// 20, the total is 100 and the load 40. The first call measures from zero, thus over the whole
// life of the counters.
double CpuUsageFrom(uint64_t idle, uint64_t kernel, uint64_t user) {
  std::lock_guard<std::mutex> g(g_cpuLock);
  uint64_t idleD = idle - g_prevIdle;
  uint64_t total = (kernel - g_prevKernel) + (user - g_prevUser);
  if (total == 0) return 0.0;
  g_prevIdle = idle;
  g_prevKernel = kernel;
  g_prevUser = user;
  return static_cast<double>((total - idleD) * 100 / total);
}

void ResetCpuUsageForTesting() {
  std::lock_guard<std::mutex> g(g_cpuLock);
  g_prevIdle = g_prevKernel = g_prevUser = 0;
}

double getCpuUsage() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // Only the first line, labelled "cpu", sums all processors. The columns read after this check
  // stay 0 when they are absent.
  if (!(in >> cpu >> user >> nice >> system >> idle) || cpu != "cpu") return 0.0;
  in >> iowait >> irq >> softirq >> steal;
  // Kernel time includes the idle time, as the counters this mirrors do.
  uint64_t idleAll = idle + iowait;
  uint64_t kernel = system + irq + softirq + steal + idleAll;
  return CpuUsageFrom(idleAll, kernel, user + nice);
}

namespace {
// Milliseconds spent doing I/O, summed over whole disks; false when nothing could be read.
bool ReadIoTicks(const std::string& root, uint64_t* ticks) {
  std::ifstream in(root + "/proc/diskstats");
  if (!in) return false;
  std::string line;
  uint64_t sum = 0;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    unsigned major = 0, minor = 0;
    std::string name;
    uint64_t f[10] = {};
    // Lines too short to hold all ten counters are skipped, so a partial record cannot enter the
    // sum.
    if (!(ls >> major >> minor >> name)) continue;
    for (auto& x : f) ls >> x;
    if (!ls) continue;
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0)
      continue;
    // Whole disks have a device folder of their own under /sys/block.
    std::error_code error;
    // Partitions have no folder there, so their time is not added on top of their disk's. The
    // error_code overload reports failure as false instead of throwing.
    if (!std::filesystem::exists(root + "/sys/block/" + name, error)) continue;
    sum += f[9];
    any = true;
  }
  *ticks = sum;
  return any;
}
}  // namespace

// Busy time divided by elapsed time: 150 ms of I/O in a 300 ms sample gives 50. Ticks are summed
// over disks, so two fully busy disks give 200.
int DiskUsageFromRoot(const std::string& root, int sampleMs, const SamplePause& pause) {
  uint64_t a = 0, b = 0;
  if (!ReadIoTicks(root, &a)) return -1;
  if (!pause)
    std::this_thread::sleep_for(std::chrono::milliseconds(sampleMs));
  else if (!pause(sampleMs))
    return -1;
  // A smaller second sum, as when a disk disappears between samples, would wrap around in the
  // unsigned subtraction; a zero sample time would divide by zero.
  if (!ReadIoTicks(root, &b) || b < a || sampleMs <= 0) return -1;
  return static_cast<int>((b - a) * 100 / static_cast<uint64_t>(sampleMs));
}

int getDiskUsage(const SamplePause& pause) { return DiskUsageFromRoot("", 300, pause); }

// The third group prints in lower case and the others in upper case, which matters when these
// texts are compared.
std::string FormatGuid(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t d4[8]) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, d4[0],
           d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
  return buf;
}

std::string makeGuidText() {
  uint8_t b[16];
  if (!platform::RandomBytes(b, sizeof b)) return std::string();
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant
  // Bytes are joined high byte first, so the version bits in b[6] lead the third group: 0xAB
  // becomes 0x4B and the group starts with 4.
  uint32_t d1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  uint16_t d2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  uint16_t d3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  return FormatGuid(d1, d2, d3, b + 8);
}

std::string getLocalTimeText() {
  const platform::LocalStamp t = platform::NowLocal();
  char buf[40];
  snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
           t.minute, t.second, t.millisecond);
  return buf;
}

std::string getLogDir() { return platform::MakeDataDir("log"); }

}  // namespace qvrtc

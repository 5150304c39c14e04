/*
 * Reads processor, memory, disk, display adapter and system details from the proc, sys and etc
 * trees, and fetches random bytes from the kernel. The root argument is put before each file path,
 * so another directory tree can be read instead. Processor and disk load need two samples taken
 * some time apart, which the percent functions compare. Samples have ok set only once enough
 * fields were read.
 */
#include "platform/sysinfo.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace platform {
namespace {
std::string Path(const std::string& root, const char* rel) {
  std::string r = root;
  // Both "" and "/" as root give "/proc/stat"; rel brings its own leading slash.
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r + rel;
}
// A file that cannot be read gives an empty string, the same as an empty first line.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}
std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

CpuSample ReadCpuSample(const std::string& root) {
  CpuSample s;
  std::ifstream in(Path(root, "/proc/stat"));
  std::string label;
  // The first line, labelled "cpu", sums all processors; the per-processor lines after it are not
  // read.
  if (!(in >> label) || label != "cpu") return s;
  uint64_t v[10] = {};
  int n = 0;
  while (n < 10 && in >> v[n]) ++n;
  // Without the fourth field there is no idle time to subtract.
  if (n < 4) return s;
  // user nice system idle iowait irq softirq steal guest guest_nice; guests are inside user.
  uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
  uint64_t total = 0;
  // Stops after steal, as adding the guest fields would count that time twice. For 100 0 50 800 50
  // 0 0 0 the total is 1000, idle with iowait is 850 and busy is 150.
  for (int i = 0; i < std::min(n, 8); ++i) total += v[i];
  s.total = total;
  s.busy = total - idle;
  s.ok = true;
  return s;
}

double CpuLoadPercent(const CpuSample& a, const CpuSample& b) {
  // Also keeps the unsigned differences from wrapping and the divisor above zero. Busy going from
  // 150 to 200 while total goes from 1000 to 1200 gives 25 percent.
  if (!a.ok || !b.ok || b.total <= a.total || b.busy < a.busy) return 0;
  double pct =
      100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
  return std::clamp(pct, 0.0, 100.0);
}

MemoryInfo ReadMemory(const std::string& root) {
  MemoryInfo m;
  std::ifstream in(Path(root, "/proc/meminfo"));
  std::string key;
  uint64_t value = 0;
  std::string unit;
  uint64_t total = 0, available = 0, freeKb = 0, buffers = 0, cached = 0;
  bool haveAvailable = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:")
      total = value;
    else if (key == "MemAvailable:")
      available = value, haveAvailable = true;
    else if (key == "MemFree:")
      freeKb = value;
    else if (key == "Buffers:")
      buffers = value;
    else if (key == "Cached:")
      cached = value;
  }
  if (total == 0) return m;
  // Kernels before MemAvailable get an estimate: free memory plus what the caches hold.
  if (!haveAvailable) available = freeKb + buffers + cached;
  // Keeps total - available below from wrapping under zero.
  available = std::min(available, total);
  // The file counts in units of 1024 bytes. A total of 8000 with 2000 available gives a load of
  // 75.
  m.totalBytes = total * 1024;
  m.availableBytes = available * 1024;
  m.loadPercent = static_cast<uint32_t>((total - available) * 100 / total);
  m.ok = true;
  return m;
}

DiskSample ReadDiskBusy(const std::string& root) {
  DiskSample d;
  std::ifstream in(Path(root, "/proc/diskstats"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    unsigned major = 0, minor = 0;
    std::string name;
    if (!(ls >> major >> minor >> name)) continue;
    // Whole disks only: skip partitions, loop and ram devices.
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0) continue;
    bool partition = false;
    // A final digit alone does not tell: sda1 is a partition, but nvme0n1 is a whole disk and only
    // nvme0n1p2, with a "p" after the prefix, is a partition. Names outside these families, such
    // as sr0, are kept.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) {
      if (name.rfind("nvme", 0) == 0 || name.rfind("mmcblk", 0) == 0)
        partition = name.find('p', 4) != std::string::npos;
      else
        partition = name.rfind("sd", 0) == 0 || name.rfind("vd", 0) == 0 ||
                    name.rfind("hd", 0) == 0 || name.rfind("xvd", 0) == 0;
    }
    if (partition) continue;
    uint64_t f[11] = {};
    int n = 0;
    while (n < 11 && ls >> f[n]) ++n;
    // The busy time is the tenth field, so a shorter line has none.
    if (n < 10) continue;
    d.busyMs += f[9];  // time spent doing I/Os (ms)
    d.ok = true;
  }
  return d;
}

double DiskBusyPercent(const DiskSample& a, const DiskSample& b, int64_t elapsedMs) {
  if (!a.ok || !b.ok || elapsedMs <= 0 || b.busyMs < a.busyMs) return 0;
  // The sample adds up all disks: two disks busy for a whole second give 2000 ms in 1000 ms, which
  // is cut to 100.
  return std::clamp(100.0 * static_cast<double>(b.busyMs - a.busyMs) / elapsedMs, 0.0, 100.0);
}

std::string ProcessorName(const std::string& root) {
  std::ifstream in(Path(root, "/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    // The key differs between processor architectures. The first match is returned, since the
    // entry may repeat for each processor.
    if (key == "model name" || key == "Model" || key == "cpu model")
      return Trim(line.substr(colon + 1));
  }
  return {};
}

// Counts the entries that start with "processor"; an unreadable file gives 0.
uint32_t ProcessorCount(const std::string& root) {
  std::ifstream in(Path(root, "/proc/cpuinfo"));
  std::string line;
  uint32_t n = 0;
  while (std::getline(in, line))
    if (line.rfind("processor", 0) == 0) ++n;
  return n;
}

std::vector<std::string> DisplayAdapters(const std::string& root) {
  std::vector<std::string> out;
  std::set<std::string> seenDevices;
  std::string drm = Path(root, "/sys/class/drm");
  std::vector<std::string> cards;
  if (DIR* d = opendir(drm.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Names with a dash, such as card0-HDMI-A-1, are connectors of a card and not cards.
      if (n.rfind("card", 0) == 0 && n.find('-') == std::string::npos) cards.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting keeps the result the same from call to call.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    std::string dev = drm + "/" + card + "/device";
    std::string vendor = Trim(ReadFirstLine(dev + "/vendor"));
    std::string device = Trim(ReadFirstLine(dev + "/device"));
    std::string driver;
    std::string uevent = dev + "/uevent";
    std::ifstream ue(uevent);
    std::string line;
    while (std::getline(ue, line))
      if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
    std::string key = vendor + ":" + device + ":" + driver;
    // Cards with the same vendor, device and driver are listed once.
    if (!seenDevices.insert(key).second) continue;
    // Gives for example "i915 (0x8086:0x1234)", or the card's own name in place of an unknown
    // driver.
    std::string name = driver.empty() ? card : driver;
    if (!vendor.empty()) name += " (" + vendor + ":" + device + ")";
    out.push_back(name);
  }
  // Without any card the framebuffer devices are listed, by their name file or else as fb0 and so
  // on.
  if (out.empty()) {
    std::string fb = Path(root, "/sys/class/graphics");
    if (DIR* d = opendir(fb.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("fb", 0) != 0) continue;
        std::string name = Trim(ReadFirstLine(fb + "/" + n + "/name"));
        names.push_back(name.empty() ? n : name);
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      out = names;
    }
  }
  return out;
}

OsName SystemName(const std::string& root) {
  OsName o;
  utsname u{};
  // The kernel and machine describe the running system whatever root is; only the os-release file
  // is read below it.
  if (uname(&u) == 0) {
    o.kernel = std::string(u.sysname) + " " + u.release;
    o.machine = u.machine;
  }
  std::ifstream in(Path(root, "/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Takes off one pair of matching quotes; the size check keeps a lone quote from counting as
    // both.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    o.prettyName = v;
  }
  return o;
}

bool RandomBytes(void* buffer, size_t len) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (len > 0) {
    // May return fewer bytes than asked, so the loop continues after them. With flags 0 it waits
    // until the kernel's random source is ready.
    const ssize_t n = getrandom(out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace platform

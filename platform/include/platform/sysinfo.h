#pragma once
// System readings from /proc, /sys, uname and /etc/os-release. Each takes the root folder ("/"
// on a real system) so tests can feed fixtures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
struct CpuSample {
  uint64_t busy = 0;
  uint64_t total = 0;
  bool ok = false;
};
CpuSample ReadCpuSample(const std::string& root = "/");
// Load in percent (0-100) between two samples; 0 when they cannot be compared.
double CpuLoadPercent(const CpuSample& before, const CpuSample& after);

struct MemoryInfo {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  uint32_t loadPercent = 0;  // in use, like the original platform's memory load
  bool ok = false;
};
MemoryInfo ReadMemory(const std::string& root = "/");

struct DiskSample {
  uint64_t busyMs = 0;  // summed time spent doing I/O over whole disks
  bool ok = false;
};
DiskSample ReadDiskBusy(const std::string& root = "/");
// Busy percentage between two samples taken `elapsedMs` apart.
double DiskBusyPercent(const DiskSample& before, const DiskSample& after, int64_t elapsedMs);

std::string ProcessorName(const std::string& root = "/");
uint32_t ProcessorCount(const std::string& root = "/");
// Display adapters from /sys/class/drm (card*/device vendor/device ids and driver) or, when none,
// the names given in /sys/class/graphics.
std::vector<std::string> DisplayAdapters(const std::string& root = "/");

struct OsName {
  std::string kernel;      // uname: "Linux 6.1.0"
  std::string machine;     // uname: "x86_64"
  std::string prettyName;  // /etc/os-release PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
};
OsName SystemName(const std::string& root = "/");

// Fills `buffer` from the system's random source; false when it could not.
bool RandomBytes(void* buffer, size_t len);
}  // namespace platform

/*
 * Turns raw platform readings into the values and error codes the page uses. Processor load needs
 * two samples: BeginCpuUsage stores the first and opens the reading, and EndCpuUsage compares a
 * new one with it. The other readings are independent of that state.
 */
#include "services/sys_info.h"

#include <chrono>
#include <thread>

#include "platform/file_info.h"

CSysInfo::CSysInfo(const std::string& root) : root_(root) { BeginCpuUsage(); }

int CSysInfo::ClampLoad(double value) {
  // Truncation comes first: 100.9 shows as 100, while 101 shows as 0.
  const int load = static_cast<int>(value);
  return load < 0 || load > 100 ? 0 : load;
}

bool CSysInfo::BeginCpuUsage() {
  first_ = platform::ReadCpuSample(root_);
  state_ = first_.ok ? 0 : -1;
  return first_.ok;
}

int CSysInfo::EndCpuUsage() {
  if (state_ != 0) return -1;
  const platform::CpuSample second = platform::ReadCpuSample(root_);
  // Without a growing total there is no interval to measure; the old sample stays for the next
  // try.
  if (!second.ok || second.total <= first_.total) return -1;
  const int load = ClampLoad(platform::CpuLoadPercent(first_, second));
  // The next call measures from here, without another BeginCpuUsage.
  first_ = second;
  return load;
}

int CSysInfo::GetCpuUsage() {
  if (!BeginCpuUsage()) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return EndCpuUsage();
}

int CSysInfo::GetMemoryInfo(uint64_t& totalMb, uint64_t& availableMb, uint32_t& loadPercent) {
  const platform::MemoryInfo mem = platform::ReadMemory(root_);
  totalMb = mem.ok ? mem.totalBytes >> 20 : 0;
  availableMb = mem.ok ? mem.availableBytes >> 20 : 0;
  loadPercent = mem.ok ? mem.loadPercent : 0;
  return mem.ok ? 0 : -1;
}

std::string CSysInfo::GetCpuName() {
  std::string name = platform::ProcessorName(root_);
  if (name.empty() || name.size() >= 80) return "unknown CPU type";
  return name;
}

int CSysInfo::GetDisplayCards(std::vector<std::string>& cards) {
  // Without /sys/class the system cannot be asked; without its display classes it has none.
  std::string base = root_;
  // "/" becomes empty, so the path below has no double slash.
  if (!base.empty() && base.back() == '/') base.pop_back();
  platform::FileInfo classes;
  if (!platform::GetFileInfo(base + "/sys/class", classes) || !classes.directory) return 1;
  cards = platform::DisplayAdapters(root_);
  return 0;
}

void CSysInfo::Close() { state_ = -1; }

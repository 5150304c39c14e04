#pragma once
// The system page's readings: processor load and name, memory, and the display adapters that
// the start-up reports to the addon. Read from /proc and /sys under a root folder ("/" on a
// real system; tests give fixtures).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysinfo.h"

class CSysInfo {
 public:
  // Takes a first processor sample at once; an unreadable one leaves the reading closed.
  explicit CSysInfo(const std::string& root = "/");

  // Load in percent over 200 ms, or -1 when it cannot be read. Blocks the caller 200 ms: the
  // window uses the two halves below with a timer in between instead.
  int GetCpuUsage();
  // Takes the first sample (opening the reading when it is closed); false when unreadable.
  bool BeginCpuUsage();
  // The load since BeginCpuUsage, or -1 when either sample could not be read.
  int EndCpuUsage();

  // Total and available MiB and the load in percent; -1 when unreadable (all three 0), else 0.
  int GetMemoryInfo(uint64_t& totalMb, uint64_t& availableMb, uint32_t& loadPercent);
  // The processor's name, or "unknown CPU type" when it is unknown or 80 bytes or longer.
  std::string GetCpuName();
  // 0 with the adapters (maybe none) in the system's order; 1 when the system's device classes
  // cannot be read.
  int GetDisplayCards(std::vector<std::string>& cards);
  void Close();

  // A counter value as the page shows it: truncated, and 0 outside 0..100.
  static int ClampLoad(double value);

 private:
  std::string root_;
  platform::CpuSample first_;
  int state_ = -1;  // -1 closed, 0 open
};

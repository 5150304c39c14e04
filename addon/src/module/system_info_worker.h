#pragma once
// The system-information worker: GetSystemInfo and getSystemInfoV2 queue requests; its thread
// reads the processor and disk load, the memory, the processor name and the system name, adds
// the display cards that Vantor sent, and answers with "CurrentSystemData" through the bridge
// window.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysinfo.h"

struct SystemInfoRequest {
  int32_t kind = 1;  // 1 is the only kind handled
  std::string cbStr;
};

class SystemInfoWorker {
 public:
  // Where readings come from ("/" on a real system) and where answers go.
  struct Options {
    std::string root = "/";
    std::function<void(const std::string&)> post;      // the event text (bridge message 1326)
    std::function<void(const std::string&)> keyPoint;  // "system_info" with the event text
  };
  explicit SystemInfoWorker(Options options);
  ~SystemInfoWorker();  // Stop
  void PostRequest(SystemInfoRequest request);
  void SetDisplayCards(std::vector<std::string> names);
  // Ends the threads; queued requests are dropped. Safe to call twice.
  void Stop();

  // The event object for the given readings, as its compact text.
  struct Readings {
    int32_t cpuUsage = -1, diskUsage = -1;
    uint32_t totalMiB = 0, availMiB = 0;
    std::string cpuName, systemText;
  };
  static std::string BuildEvent(const Readings& r, const std::string& cbStr,
                                const std::vector<std::string>* cards);
  // A load reading as an integer percentage: truncated; a result outside 0..100 is sent as 0.
  static int32_t LoadPercent(double value);

 private:
  void OpenCounters();
  void WorkThread();
  void HandleRequest(const SystemInfoRequest& request);

  Options options_;
  // Counters: the previous sample, taken when opened and at each request (work thread only once
  // the opening thread has ended).
  platform::CpuSample cpuPrev_;
  platform::DiskSample diskPrev_;
  std::chrono::steady_clock::time_point diskPrevAt_;
  int32_t cpuState_ = -1, diskState_ = -1;
  std::thread openThread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SystemInfoRequest> queue_;
  bool stop_ = false;
  bool countersOpened_ = false;
  bool haveCards_ = false;
  std::vector<std::string> cards_;
  std::string cpuName_, systemText_;
  std::thread workThread_;
};

// The module's worker: made by InitModule (replacing an earlier one), released by SendClose.
namespace system_info {
void Start();
void Release();
void Request(const std::string& cbStr);  // nothing after Release
}  // namespace system_info

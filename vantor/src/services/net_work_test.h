#pragma once
// The system page's network test: on a thread of its own, eight pings of the chat service, then
// the average round trip and the failed pings posted as WM_NETWORK_INFO (1132), then the public
// address (or "--") as WM_NETWORK_IP (1133). Each run is numbered and posts its number as
// lParam, so a window ignores what an earlier run still posts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "platform/owned_message.h"
#include "services/https_connect_manager.h"

class CNetWorkTest {
 public:
  static constexpr uint32_t kInfoMessage = 1132;  // _NetWorkInfo*, lParam the run number
  static constexpr uint32_t kIpMessage = 1133;    // std::string*, lParam the run number
  using InfoMessage = platform::OwnedMessage<kInfoMessage, _NetWorkInfo>;
  using IpMessage = platform::OwnedMessage<kIpMessage, std::string>;
  static constexpr int kPings = 8;

  explicit CNetWorkTest(platform::MessageWindow* window,
                        const ServiceSettings& services = GetServiceSettings());
  // Ends every run; a ping in flight is cut short.
  ~CNetWorkTest();
  CNetWorkTest(const CNetWorkTest&) = delete;
  CNetWorkTest& operator=(const CNetWorkTest&) = delete;

  // Starts a fresh run. A run still going is stopped and discarded, without waiting for it.
  void Start();
  // Stops the current run (it posts nothing more), without waiting for it.
  void Stop();
  // The number of the latest run (0 before the first); posts with another number are stale.
  intptr_t CurrentRun() const { return run_; }

  // The record of a run's ping results (-1 for a failed ping).
  static _NetWorkInfo Summarise(const std::vector<int>& results);

 private:
  struct Run {
    std::atomic<bool> stop{false};  // also ends a transfer in flight
    std::atomic<bool> finished{false};
    std::thread thread;
  };
  void Body(Run* run, intptr_t number);
  // Retires the current run and joins the retired runs that have ended.
  void Retire();

  platform::MessageWindow* window_;
  ServiceSettings services_;
  std::unique_ptr<Run> current_;
  std::vector<std::unique_ptr<Run>> retired_;
  intptr_t run_ = 0;
};

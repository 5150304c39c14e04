#include "services/net_work_test.h"

#include <algorithm>

CNetWorkTest::CNetWorkTest(platform::MessageWindow* window, const ServiceSettings& services)
    : window_(window), services_(services) {}

CNetWorkTest::~CNetWorkTest() {
  Retire();
  // Each run ends within one progress tick of its transfer once its flag is down.
  for (auto& run : retired_)
    if (run->thread.joinable()) run->thread.join();
}

void CNetWorkTest::Retire() {
  if (current_) {
    current_->stop = true;
    retired_.push_back(std::move(current_));
  }
  // A run may finish between the join and the erase: erase only what was joined here, so no
  // joinable thread is ever destroyed.
  for (auto& run : retired_)
    if (run->finished.load() && run->thread.joinable()) run->thread.join();
  auto joined = [](const std::unique_ptr<Run>& run) { return !run->thread.joinable(); };
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(), joined), retired_.end());
}

void CNetWorkTest::Start() {
  Retire();
  current_ = std::make_unique<Run>();
  Run* run = current_.get();
  const intptr_t number = ++run_;
  run->thread = std::thread(&CNetWorkTest::Body, this, run, number);
}

void CNetWorkTest::Stop() { Retire(); }

_NetWorkInfo CNetWorkTest::Summarise(const std::vector<int>& results) {
  _NetWorkInfo info;
  int64_t sum = 0;
  int answered = 0;
  for (int r : results) {
    if (r == -1) {
      ++info.failedPings;
    } else {
      sum += r;
      ++answered;
    }
  }
  info.averageMs = sum > 0 ? static_cast<int>(sum / answered) : 0;
  return info;
}

void CNetWorkTest::Body(Run* run, intptr_t number) {
  std::vector<int> results;
  while (!run->stop) {
    if (static_cast<int>(results.size()) < kPings) {
      results.push_back(PingServer(services_.chatBaseUrl, &run->stop));
      continue;
    }
    InfoMessage::Post(window_, std::make_unique<_NetWorkInfo>(Summarise(results)), number);
    std::string ip = "--";
    httpsConnectManager::GetIpInfoFrom(services_, ip, &run->stop);
    if (!run->stop) IpMessage::Post(window_, std::make_unique<std::string>(ip), number);
    break;
  }
  run->finished = true;
}

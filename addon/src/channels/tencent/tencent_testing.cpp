// Test-only controls of the Tencent room manager. Built into the tests, never into tavrix.node.
#include "tx_av_manager.h"

namespace TxSdk {

bool TxAvManager::WaitEntryForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entryThread_.joinable()) entryThread_.join();
  return true;
}

void TxAvManager::ResetForTesting() {
  WaitEntryForTesting();
  {
    std::lock_guard<std::mutex> lock(quitMutex_);
    quitting_ = stopping_ = false;
  }
  lastCreateError_ = 0;
  loggingOut_ = false;
  pushChannelId_ = 0;
  ReleaseRenderViews();
}

bool TxAvManager::QuittingForTesting() {
  std::lock_guard<std::mutex> lock(quitMutex_);
  return quitting_;
}

}  // namespace TxSdk

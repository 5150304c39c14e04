#pragma once
// The engine tests' common ground: a private data folder with the engine's log in it, fresh
// stand-ins, one engine whose host is a recording TestHost, and its ending as a fresh process
// would find everything again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "test_host.h"
#include "testing/temp_dir.h"

namespace qvrtc_test {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() { mkdir(data_.Data().c_str(), 0755); }
  // A fresh log and WebRTC stand-in (simulated devices); call before anything starts.
  static void FreshStandIns() {
    qvrtc::LogMgr::GetInstance()->ResetForTesting();
    peerconnection_testing::Reset();
    peerconnection_testing::ForceSimulatedDevices(true);
  }
  // The engine, with shortened waits, reporting to host_.
  void MakeEngine(int moduleWaitMs, int peerStopWaitMs) {
    engine_ = std::make_unique<qvrtc::CQvRtcEngineInternal>();
    qvrtc::Peek(*engine_).setModuleWaitMs(moduleWaitMs);
    qvrtc::Peek(*engine_).setPeerStopWaitMs(peerStopWaitMs);
    engine_->setCallback(&host_, &host_.observer);
  }
  void StartEngine() {
    ASSERT_TRUE(engine_->initEngine());
    ASSERT_TRUE(engine_->initModule());
  }
  // Leaves and stops what runs, in the host's order, and ends the engine.
  void EndEngine() {
    if (!engine_) return;
    qvrtc::EngineTestAccess e = qvrtc::Peek(*engine_);
    if (e.clientState() == qvrtc::client_joined) engine_->leaveRoom();
    if (e.moduleState() == qvrtc::module_initialized) engine_->unInitModule();
    if (e.engineState() == qvrtc::engine_started) engine_->unInitEngine();
    engine_.reset();  // joins the socket's thread
    peerconnection_testing::Reset();
    qvrtc::LogMgr::GetInstance()->ResetForTesting();
  }
  std::string Log() const { return testsupport::ReadFile(data_.Data() + "log/qvrtc.log"); }
  bool Reported(const std::string& name, const std::string& para = "") {
    return qvrtc::Reported(*engine_, name, para);
  }

  testsupport::DataFolder data_;
  TestHost host_;
  std::unique_ptr<qvrtc::CQvRtcEngineInternal> engine_;
};

// Holds the join worker right after a join claimed client_joining, until released, so a test
// can act in that window. Install() before the join; Release() (or the end of the object) lets
// it go on.
class JoinHold {
 public:
  ~JoinHold() { Release(); }
  void Install(qvrtc::CQvRtcEngineInternal& engine) {
    qvrtc::Peek(engine).setJoinClaimedHold([this] {
      std::unique_lock<std::mutex> l(m_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return released_; });
    });
  }
  bool WaitHeld(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

}  // namespace qvrtc_test

#pragma once
// Server-selection client: node measurements, the authentication values, the one session per
// process and the cached decision. The socket.io session itself plugs in through SessionFactory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

enum grsReqireState { grs_unReqire = 0, grs_reqiring = 1, grs_decided = 2 };

struct GrsNode {
  std::string url;
  double jitter = 0;
  double lostRate = 0;
  double delay = 0;
};

struct GrsAuthInfo {
  std::string lessonId;
  uint32_t uid = 0;
  std::string role;
  int64_t duration = 0;
  std::string clientVersion;
  std::string key;
};

class NetPerfModule {
 public:
  class NetPerfModuleEventHandler {
   public:
    virtual void onDecisionAddress(const char* url, int decisionType) = 0;  // 0
    virtual void onGRSError(int errorType, const char* text) = 0;           // 1

   protected:
    ~NetPerfModuleEventHandler() = default;
  };
  // A server-selection session; returns false when it could not be started.
  using SessionOpener = std::function<bool(NetPerfModule&, const std::string& url)>;

  void SetEventHandler(NetPerfModuleEventHandler* owner) { owner_ = owner; }
  bool setNetworkNodePerfList(const QVRTC::NodePerf* list, int count);
  void SetAuthInfo(const GrsAuthInfo& info) { auth_ = info; }
  bool OpenConnection(const std::string& url);
  void CloseConnection();

  bool IsIdle() const { return state_.load() == grs_unReqire; }
  bool NodeListEmpty() const { return nodes_.empty(); }
  std::string DecisionUrl() const {
    std::lock_guard<std::mutex> g(m_);
    return decisionUrl_;
  }
  const GrsAuthInfo& AuthInfo() const { return auth_; }
  const std::vector<GrsNode>& Nodes() const { return nodes_; }

  // Called by the session when the service decided.
  void Decided(const std::string& url, int decisionType);
  void Failed(int errorType, const std::string& text);

  // Tests: the session opener and the state.
  void SetSessionOpenerForTesting(SessionOpener opener) { opener_ = std::move(opener); }
  void SetStateForTesting(grsReqireState s, const std::string& decisionUrl) {
    state_ = s;
    std::lock_guard<std::mutex> g(m_);
    decisionUrl_ = decisionUrl;
  }
  int State() const { return state_.load(); }

 private:
  NetPerfModuleEventHandler* owner_ = nullptr;
  std::vector<GrsNode> nodes_;
  mutable std::mutex m_;
  std::string decisionUrl_;
  GrsAuthInfo auth_;
  std::atomic<int> state_{grs_unReqire};
  SessionOpener opener_;
};

}  // namespace qvrtc

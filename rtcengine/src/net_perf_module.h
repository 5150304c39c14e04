#pragma once
// Server-selection client: node measurements, the authentication values, the one session per
// process and the cached decision.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net_perf_session.h"
#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

enum grsReqireState { grs_unReqire = 0, grs_reqiring = 1, grs_decided = 2 };

struct GrsAuthInfo {
  std::string lessonId;
  uint32_t uid = 0;
  std::string role;
  int64_t duration = 0;
  std::string clientVersion;
  std::string key;
};

// Settings of the session, from the deployment settings.
struct GrsSettings {
  std::string caFile;             // trust store of the TLS connection; empty: the system's
  int decisionTimeoutMs = 10000;  // from the session's first connection until a decision
};

class NetPerfModule : public CQvNetPerfSessonEventHandler {
 public:
  class NetPerfModuleEventHandler {
   public:
    virtual void onDecisionAddress(const char* url, int decisionType) = 0;  // 0
    virtual void onGRSError(int errorType, const char* text) = 0;           // 1
    // No decision within the bound after opening (the session is closed already).
    virtual void onGRSTimeout() = 0;

   protected:
    ~NetPerfModuleEventHandler() = default;
  };

  NetPerfModule() = default;
  ~NetPerfModule();
  void SetEventHandler(NetPerfModuleEventHandler* owner) { owner_ = owner; }
  void SetSettings(const GrsSettings& s);
  bool setNetworkNodePerfList(const QVRTC::NodePerf* list, int count);
  void SetAuthInfo(const GrsAuthInfo& info);
  bool OpenConnection(const std::string& url);
  void CloseConnection();

  bool IsIdle() const { return state_.load() == grs_unReqire; }
  bool NodeListEmpty() const;
  std::string DecisionUrl() const;
  int State() const { return state_.load(); }

  // CQvNetPerfSessonEventHandler
  void onConnected(CNetPerfInternalSesson* s) override;
  void onDisConnected(CNetPerfInternalSesson* s) override;
  void onDecisionAddress(CNetPerfInternalSesson* s, const std::string& url,
                         int decisionType) override;
  void onServerList(CNetPerfInternalSesson*, const std::vector<std::string>&) override {}
  void onAuthenticationSuccess(CNetPerfInternalSesson* s) override;
  void onSendTestResultSuccess(CNetPerfInternalSesson* s) override;
  void onError(CNetPerfInternalSesson* s, int errorType, const std::string& text) override;

 private:
  NetPerfModuleEventHandler* owner_ = nullptr;
  std::unique_ptr<CNetPerfInternalSesson> m_pSesson;
  mutable std::mutex m_;  // node list, decision, authentication values, settings
  std::vector<GrsNode> nodes_;
  std::string m_strDecisionUrl;
  GrsAuthInfo auth_;
  GrsSettings settings_;
  std::atomic<int> state_{grs_unReqire};
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> boundArmed_{false};
  std::atomic<int> decisionTimeoutMs_{10000};
  std::atomic<bool> open_{false};  // between OpenConnection and CloseConnection or a decision
};

}  // namespace qvrtc

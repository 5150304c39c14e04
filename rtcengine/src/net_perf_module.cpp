/*
 * Runs the client side of a server selection: it opens a socket.io session, authenticates, sends
 * the node measurements and caches the decided address. OpenConnection starts the chain, and the
 * session's events carry it on: onConnected sends the authentication, its success sends the nodes,
 * and onDecisionAddress ends the wait. Settings, authentication values and nodes are copied under
 * m_ at the step that uses them, so they must be set before that step. The open_ flag settles
 * which of decision, ending error, timeout or close comes first.
 */
#include "net_perf_module.h"

#include <cstring>

#include "log_mgr.h"

namespace qvrtc {

// The session must go first: m_ and the lists are declared after m_pSesson, so default destruction
// would remove them while the client's thread could still run a callback that uses them.
NetPerfModule::~NetPerfModule() { m_pSesson.reset(); }

void NetPerfModule::SetSettings(const GrsSettings& s) {
  std::lock_guard<std::mutex> g(m_);
  // OpenConnection takes a copy, so a later change does not reach a session already created.
  settings_ = s;
}

bool NetPerfModule::setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::setNetworkNodePerfList");
  if (!list || count <= 0) {
    QVLOG_ERROR("%s - pNetPerf == nullptr || count <= 0", "NetPerfModule::setNetworkNodePerfList");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    // jitter and lostRate keep their default 0 here and are sent as 0.
    GrsNode n;
    // A url that fills its whole field without a NUL is taken up to the field's end.
    n.url.assign(list[i].url, strnlen(list[i].url, sizeof list[i].url));
    n.delay = list[i].delay;
    QVLOG_INFO("%s network node : %s, delay : %.2f", "NetPerfModule::setNetworkNodePerfList",
               n.url.c_str(), n.delay);
    // The lock is taken per node, after logging. Nodes are appended to those of earlier calls; the
    // list is not emptied first.
    std::lock_guard<std::mutex> g(m_);
    nodes_.push_back(std::move(n));
  }
  return true;
}

void NetPerfModule::SetAuthInfo(const GrsAuthInfo& info) {
  std::lock_guard<std::mutex> g(m_);
  auth_ = info;
}

bool NetPerfModule::NodeListEmpty() const {
  std::lock_guard<std::mutex> g(m_);
  return nodes_.empty();
}

std::string NetPerfModule::DecisionUrl() const {
  std::lock_guard<std::mutex> g(m_);
  return m_strDecisionUrl;
}

bool NetPerfModule::OpenConnection(const std::string& url) {
  const char* fn = "NetPerfModule::OpenConnection";
  QVLOG_INFO("%s - url = %s", fn, url.c_str());
  int expected = grs_unReqire;
  // Lets one caller through, even when two threads call at once. No method here sets state_ back
  // to grs_unReqire, so later calls return false.
  if (!state_.compare_exchange_strong(expected, grs_reqiring)) {
    QVLOG_ERROR("%s - m_grsReqireState != grsReqireState::grs_unReqire", fn);
    return false;
  }
  GrsSettings settings;
  {
    std::lock_guard<std::mutex> g(m_);
    settings = settings_;
  }
  try {
    sio::Options o;
    o.caFile = settings.caFile;
    o.openTimeoutMs = 5000;
    m_pSesson = std::make_unique<CNetPerfInternalSesson>(o);
  } catch (const std::bad_alloc& e) {
    QVLOG_ERROR("%s - new CNetPerfInternalSesson catch(bad_alloc) : %s", fn, e.what());
    return false;
  } catch (...) {
    QVLOG_ERROR("%s - new CNetPerfInternalSesson catch(...) : Unknown error", fn);
    return false;
  }
  QVLOG_INFO("%s - new CNetPerfInternalSesson OK!", fn);
  // The flags are set before connect, because events may arrive on the client's thread as soon as
  // it starts.
  open_ = true;
  authenticated_ = false;
  boundArmed_ = false;
  decisionTimeoutMs_ = settings.decisionTimeoutMs;
  m_pSesson->setEventHandler(this);
  // The join waits at most the decision bound from here: a service that cannot be reached
  // (however it keeps the connection attempts going) or that answers but never decides.
  if (!boundArmed_.exchange(true)) {
    const int bound = decisionTimeoutMs_;
    CNetPerfInternalSesson* s = m_pSesson.get();
    s->runAfter(bound, [this, s, bound] {
      // Whoever turns open_ from true to false ends the wait. With a bound of 10000 ms and a
      // decision after 3000 ms, the timer finds false and returns without disturbing the owner.
      if (!open_.exchange(false)) return;
      QVLOG_ERROR("%s - no decision within %d ms", "NetPerfModule::onDecisionTimeout", bound);
      s->disConnect();
      if (owner_) owner_->onGRSTimeout();
    });
  }
  m_pSesson->connect(url);
  return true;
}

void NetPerfModule::CloseConnection() {
  // Cleared before disconnecting, so a decision or timer that comes in meanwhile is ignored.
  open_ = false;
  if (m_pSesson) m_pSesson->disConnect();
}

void NetPerfModule::onConnected(CNetPerfInternalSesson* s) {
  QVLOG_INFO("%s", "NetPerfModule::onConnected");
  if (state_.load() != grs_reqiring) {
    QVLOG_ERROR("%s - m_grsReqireState != grsReqireState::grs_reqiring",
                "NetPerfModule::onConnected");
    return;
  }
  GrsAuthInfo a;
  {
    std::lock_guard<std::mutex> g(m_);
    // Copied so that m_ is free while the request is sent.
    a = auth_;
  }
  if (!s->authentication(a.lessonId, a.uid, a.role, a.duration, a.clientVersion, a.key))
    if (owner_) owner_->onGRSError(2, "bRet == false");
}

void NetPerfModule::onAuthenticationSuccess(CNetPerfInternalSesson* s) {
  QVLOG_INFO("%s", "NetPerfModule::onAuthenticationSuccess");
  if (state_.load() != grs_reqiring) {
    QVLOG_ERROR("%s - m_grsReqireState != grsReqireState::grs_reqiring",
                "NetPerfModule::onAuthenticationSuccess");
    return;
  }
  // Set before the results go out, since the decision may follow them at once and is ignored
  // without this flag.
  authenticated_ = true;
  std::vector<GrsNode> nodes;
  {
    std::lock_guard<std::mutex> g(m_);
    nodes = nodes_;
  }
  if (!s->sendTestResult(nodes))
    if (owner_) owner_->onGRSError(4, "bRet == false");
}

void NetPerfModule::onSendTestResultSuccess(CNetPerfInternalSesson*) {
  QVLOG_INFO("%s", "NetPerfModule::onSendTestResultSuccess");
}

void NetPerfModule::onDisConnected(CNetPerfInternalSesson*) {
  QVLOG_INFO("%s", "NetPerfModule::onDisConnected");
}

void NetPerfModule::onDecisionAddress(CNetPerfInternalSesson*, const std::string& url,
                                      int decisionType) {
  const char* fn = "NetPerfModule::onDecisionAddress";
  QVLOG_INFO("%s - url = %s, decisionType = %d", fn, url.c_str(), decisionType);
  // Only an authenticated session's decision counts, and only once.
  if (!authenticated_) {
    QVLOG_ERROR("%s - decision before authentication, ignored", fn);
    return;
  }
  if (!open_.exchange(false)) {
    QVLOG_ERROR("%s - no selection is waiting, ignored", fn);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // Stored before the owner is told, so DecisionUrl already returns the new address inside the
    // callback. The lock is released by then; DecisionUrl takes it again and would deadlock
    // otherwise.
    m_strDecisionUrl = url;
  }
  if (owner_) owner_->onDecisionAddress(url.c_str(), decisionType);
  state_ = grs_decided;
}

// Type 0, reported for reconnects, is passed on while the wait continues. Types 1, 2 and 4 reach
// the owner just when they are the first to end the wait: a failure after the timeout is dropped.
void NetPerfModule::onError(CNetPerfInternalSesson*, int errorType, const std::string& text) {
  QVLOG_ERROR("%s - errInfo = %s", "NetPerfModule::onError", text.c_str());
  // Errors after which the engine joins without a decision end the wait for one.
  if (errorType == 1 || errorType == 2 || errorType == 4) {
    if (!open_.exchange(false)) return;
  }
  if (owner_) owner_->onGRSError(errorType, text.c_str());
}

}  // namespace qvrtc

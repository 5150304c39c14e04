#include "net_perf_module.h"

#include <cstring>

#include "log_mgr.h"

namespace qvrtc {

bool NetPerfModule::setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::setNetworkNodePerfList");
  if (!list || count <= 0) {
    QVLOG_ERROR("%s - pNetPerf == nullptr || count <= 0", "NetPerfModule::setNetworkNodePerfList");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    GrsNode n;
    // A url that fills its whole field without a NUL is taken up to the field's end.
    n.url.assign(list[i].url, strnlen(list[i].url, sizeof list[i].url));
    n.delay = list[i].delay;
    QVLOG_INFO("%s network node : %s, delay : %.2f", "NetPerfModule::setNetworkNodePerfList",
               n.url.c_str(), n.delay);
    nodes_.push_back(std::move(n));
  }
  return true;
}

bool NetPerfModule::OpenConnection(const std::string& url) {
  QVLOG_INFO("%s - url = %s", "NetPerfModule::OpenConnection", url.c_str());
  if (state_.load() != grs_unReqire) {
    QVLOG_ERROR("%s - m_grsReqireState != grsReqireState::grs_unReqire",
                "NetPerfModule::OpenConnection");
    return false;
  }
  state_ = grs_reqiring;
  if (!opener_) {
    QVLOG_ERROR("%s - server selection session not available", "NetPerfModule::OpenConnection");
    return false;
  }
  QVLOG_INFO("%s - new CNetPerfInternalSesson OK!", "NetPerfModule::OpenConnection");
  return opener_(*this, url);
}

void NetPerfModule::CloseConnection() {}

void NetPerfModule::Decided(const std::string& url, int decisionType) {
  {
    std::lock_guard<std::mutex> g(m_);
    decisionUrl_ = url;
  }
  state_ = grs_decided;
  if (owner_) owner_->onDecisionAddress(url.c_str(), decisionType);
}

void NetPerfModule::Failed(int errorType, const std::string& text) {
  if (owner_) owner_->onGRSError(errorType, text.c_str());
}

}  // namespace qvrtc

/*
 * Drives the socket.io client for the selection exchange and translates its callbacks into handler
 * events. connect registers the callbacks and starts the client; once the connection opens, the
 * socket is kept and the pushed decision is subscribed to. Both requests go through emit, which
 * checks the connection, sends, and turns the acknowledgement into a success or error event. m_
 * guards the handler and socket pointers and is released before either is used.
 */
#include "net_perf_session.h"

#include <chrono>

#include "log_mgr.h"

namespace qvrtc {

CNetPerfInternalSesson::CNetPerfInternalSesson(const sio::Options& options)
    : client_(std::make_unique<sio::Client>(options)) {}

// Destroying the client ends its thread; no event arrives afterwards.
CNetPerfInternalSesson::~CNetPerfInternalSesson() { client_.reset(); }

void CNetPerfInternalSesson::setEventHandler(CQvNetPerfSessonEventHandler* handler) {
  std::lock_guard<std::mutex> g(m_);
  handler_ = handler;
}

// Returns a copy of the pointer so that events run without m_. A handler may send a request from
// inside its event, and emit locks m_ again; holding it here would deadlock.
CQvNetPerfSessonEventHandler* CNetPerfInternalSesson::handler() {
  std::lock_guard<std::mutex> g(m_);
  return handler_;
}

void CNetPerfInternalSesson::connect(const std::string& url) {
  QVLOG_INFO("%s, strUrl = %s", "CNetPerfInternalSesson::connect", url.c_str());
  client_->SetReconnect(3, 500, 1000);
  // The callbacks are all registered before Connect at the end, so that no early event is missed.
  client_->OnOpen([this] {
    QVLOG_INFO("%s", "CNetPerfInternalSesson::on_connection_opened");
    auto sock = client_->socket();
    {
      // emit may read the socket from another thread, hence the lock around the store.
      std::lock_guard<std::mutex> g(m_);
      m_sio_socket = sock;
    }
    sock->On("decisionAddress", [this](const Json::Value& args) {
      QVLOG_INFO("%s", "CNetPerfInternalSesson::socketOnDecisionAddress");
      // The arguments must hold an object first. [{"url":"a"}] delivers "a" and [{}] delivers an
      // empty string, while ["a"] is dropped without an event.
      if (args.size() < 1 || !args[0u].isObject()) return;
      const Json::Value& url = args[0u]["url"];
      if (auto* h = handler()) h->onDecisionAddress(this, url.isString() ? url.asString() : "", 1);
    });
    QVLOG_INFO("%s", "CNetPerfInternalSesson::setListener");
  });
  // A failed connection is error type 1, which NetPerfModule treats as the end of its wait. The
  // two reconnect callbacks below use type 0, which does not end it.
  client_->OnFail([this] {
    QVLOG_ERROR("%s", "CNetPerfInternalSesson::on_connection_failed");
    if (auto* h = handler()) h->onError(this, 1, "CNetPerfInternalSesson::on_connection_failed");
  });
  client_->OnReconnect([this](int made, int delay) {
    QVLOG_ERROR("%s - reconn_made = %d, delay = %d",
                "CNetPerfInternalSesson::on_connection_reconnect", made, delay);
    if (auto* h = handler()) h->onError(this, 0, "CNetPerfInternalSesson::on_connection_reconnect");
  });
  client_->OnReconnecting([this] {
    QVLOG_ERROR("%s", "CNetPerfInternalSesson::on_connection_reconnecting");
    if (auto* h = handler())
      h->onError(this, 0, "CNetPerfInternalSesson::on_connection_reconnecting");
  });
  client_->OnClose([](const std::string& why) {
    QVLOG_INFO("%s - reason = %s", "CNetPerfInternalSesson::on_connection_closed", why.c_str());
  });
  client_->OnSocketOpen([this](const std::string& nsp) {
    QVLOG_INFO("%s - nsp = %s", "CNetPerfInternalSesson::on_socket_opened", nsp.c_str());
    if (auto* h = handler()) h->onConnected(this);
  });
  client_->OnSocketClose([this](const std::string& nsp) {
    QVLOG_INFO("%s - nsp = %s", "CNetPerfInternalSesson::on_socket_closed", nsp.c_str());
    if (auto* h = handler()) h->onDisConnected(this);
  });
  client_->Connect(url);
}

bool CNetPerfInternalSesson::isConnected() { return client_->Connected(); }

bool CNetPerfInternalSesson::disConnect() {
  QVLOG_INFO("%s - begin", "CNetPerfInternalSesson::disConnect");
  // Reconnecting is switched off before Close, so that the close does not lead to another attempt.
  client_->SetReconnect(0, 0, 0);
  // Closed in every state: a connection still being made must not open afterwards.
  const bool connected = client_->Connected();
  // The duration is logged in milliseconds, and just for a connection that was up when the call
  // began.
  auto t0 = std::chrono::steady_clock::now();
  client_->Close();
  if (connected)
    QVLOG_INFO(
        "%s - [GRS-DISCONNECT-TIME] = %.3f", "CNetPerfInternalSesson::disConnect",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  QVLOG_INFO("%s - end", "CNetPerfInternalSesson::disConnect");
  return true;
}

// Sends one request. True means that the socket took it; the service's verdict comes later through
// the handler. failureType has two uses: it is the error type reported on a refusal, and the value
// 2 selects the authentication success event instead of the test result one.
bool CNetPerfInternalSesson::emit(const char* event, const Json::Value& payload, int failureType,
                                  const char* ackName) {
  if (!client_->Connected()) {
    QVLOG_ERROR("[%s] >> error : socket.io disconnect!", event);
    return false;
  }
  std::shared_ptr<sio::Socket> sock;
  {
    std::lock_guard<std::mutex> g(m_);
    // The copied shared_ptr keeps the socket alive through Emit even if a new connection replaces
    // the member meanwhile.
    sock = m_sio_socket;
  }
  if (!sock) {
    QVLOG_ERROR("[%s] >> m_sio_socket is nullptr", event);
    return false;
  }
  // The payload becomes the single entry of the event's argument list.
  Json::Value args(Json::arrayValue);
  args.append(payload);
  // The callback may run after emit has returned, so it carries its own string instead of the
  // caller's pointer.
  const std::string name = ackName;
  bool sent = sock->Emit(event, args, [this, failureType, name](const sio::Ack& a) {
    QVLOG_INFO("%s", name.c_str());
    if (!a.answered) {
      // No answer in time: nothing follows; the decision's time bound takes over.
      QVLOG_ERROR("%s - no acknowledgement", name.c_str());
      return;
    }
    auto* h = handler();
    if (!h) return;
    // One string argument means success. Two arguments with a string second mean refusal: for
    // authentication, ["x", "expired"] gives onError type 2 with the text
    // "CNetPerfInternalSesson::socketReturnOnAuthentication:expired". Other shapes raise no event,
    // so the wait goes on until its time bound.
    if (a.args.size() == 1 && a.args[0u].isString()) {
      if (failureType == 2)
        h->onAuthenticationSuccess(this);
      else
        h->onSendTestResultSuccess(this);
    } else if (a.args.size() == 2 && a.args[1u].isString()) {
      h->onError(this, failureType, name + ":" + a.args[1u].asString());
    }
  });
  if (!sent) {
    QVLOG_ERROR("[%s] >> error : socket.io disconnect!", event);
    return false;
  }
  QVLOG_INFO("send signaling '%s' completed!", event);
  return true;
}

bool CNetPerfInternalSesson::authentication(const std::string& lessonId, uint32_t uid,
                                            const std::string& role, int64_t duration,
                                            const std::string& clientVersion,
                                            const std::string& key) {
  // The key is left out of this log line on purpose of secrecy; keep it out when adding fields.
  QVLOG_INFO("%s - lessonId = %s, uid = %u, role = %s, duration = %lld, clientVersion = %s",
             "CNetPerfInternalSesson::authentication", lessonId.c_str(), uid, role.c_str(),
             static_cast<long long>(duration), clientVersion.c_str());
  Json::Value t(Json::objectValue);
  t["lessonId"] = lessonId;
  // Kept unsigned, so that a uid above 2147483647 does not turn negative in the JSON.
  t["uid"] = Json::UInt(uid);
  t["clientVerion"] = clientVersion;
  t["role"] = role;
  t["duration"] = Json::Int64(duration);
  t["key"] = key;
  return emit("token", t, 2, "CNetPerfInternalSesson::socketReturnOnAuthentication");
}

bool CNetPerfInternalSesson::sendTestResult(const std::vector<GrsNode>& nodes) {
  QVLOG_INFO("%s", "CNetPerfInternalSesson::sendTestResult");
  // Created as an array, so an empty node list is sent as [] and not as null.
  Json::Value servers(Json::arrayValue);
  for (const auto& n : nodes) {
    Json::Value s(Json::objectValue);
    s["url"] = n.url;
    s["jitter"] = n.jitter;
    s["lostRate"] = n.lostRate;
    s["delay"] = n.delay;
    servers.append(s);
  }
  Json::Value p(Json::objectValue);
  p["servers"] = servers;
  return emit("sendTestResult", p, 4, "CNetPerfInternalSesson::socketReturnOnSendTestResult");
}

}  // namespace qvrtc

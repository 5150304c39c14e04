/*
 * Declares the session and the handler interface through which it answers. A caller sets the
 * handler, then calls connect; onConnected is the cue for authentication, and
 * onAuthenticationSuccess the cue for sendTestResult. The requests return whether they were sent,
 * while their outcome arrives as an event.
 */
#pragma once
// The server-selection session: one socket.io connection to the selection service, its two
// requests and the pushed decision. Every event reaches the handler on the socket.io client's
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sio/client.h"

namespace qvrtc {

struct GrsNode {
  std::string url;
  double jitter = 0;
  double lostRate = 0;
  double delay = 0;
};

class CNetPerfInternalSesson;

class CQvNetPerfSessonEventHandler {
 public:
  virtual void onConnected(CNetPerfInternalSesson* s) = 0;     // 0
  virtual void onDisConnected(CNetPerfInternalSesson* s) = 0;  // 1
  virtual void onDecisionAddress(CNetPerfInternalSesson* s, const std::string& url,
                                 int decisionType) = 0;                                         // 2
  virtual void onServerList(CNetPerfInternalSesson* s, const std::vector<std::string>&) = 0;    // 3
  virtual void onAuthenticationSuccess(CNetPerfInternalSesson* s) = 0;                          // 4
  virtual void onSendTestResultSuccess(CNetPerfInternalSesson* s) = 0;                          // 5
  // errorType is 0 for a reconnect, 1 for a failed connection, 2 for a refused authentication and
  // 4 for refused test results.
  virtual void onError(CNetPerfInternalSesson* s, int errorType, const std::string& text) = 0;  // 6

 protected:
  // Protected and not virtual: a handler cannot be deleted through this interface, and the session
  // does not own it.
  ~CQvNetPerfSessonEventHandler() = default;
};

class CNetPerfInternalSesson {
 public:
  explicit CNetPerfInternalSesson(const sio::Options& options);
  virtual ~CNetPerfInternalSesson();
  virtual void setEventHandler(CQvNetPerfSessonEventHandler* handler);
  virtual void connect(const std::string& url);
  virtual bool isConnected();
  virtual bool disConnect();
  virtual bool authentication(const std::string& lessonId, uint32_t uid, const std::string& role,
                              int64_t duration, const std::string& clientVersion,
                              const std::string& key);
  virtual bool sendTestResult(const std::vector<GrsNode>& nodes);
  // A time bound on the client's thread; ends with the session.
  uint64_t runAfter(int ms, std::function<void()> f) { return client_->RunAfter(ms, std::move(f)); }
  void cancelTimer(uint64_t id) { client_->CancelTimer(id); }

 private:
  // Reset explicitly in the destructor: the members below are destroyed before this one, and
  // callbacks on the client's thread still use them.
  std::unique_ptr<sio::Client> client_;
  // Guards m_sio_socket and handler_.
  std::mutex m_;
  // Null until the connection first opens; emit refuses to send until then.
  std::shared_ptr<sio::Socket> m_sio_socket;
  CQvNetPerfSessonEventHandler* handler_ = nullptr;

  CQvNetPerfSessonEventHandler* handler();
  bool emit(const char* event, const Json::Value& payload, int failureType, const char* ackName);
};

}  // namespace qvrtc

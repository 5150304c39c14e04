#pragma once
// The network-performance library: a session with the server-selection service that fetches the
// media-server list, measures the delay to each server, and a tester that hands the result out
// as one "GrsServerList" link message.
//
// Every handler operation runs on one of the library's own threads, never on the caller's and
// never while the library holds a lock. Destroying a session stops and joins its threads (do not
// destroy it from inside one of its own handler calls); nothing reaches the handler afterwards.
// The slot order of the three interfaces is part of the contract.
#include <cstdint>

#define QVNETPERF_API __attribute__((visibility("default")))

namespace netPerf {

class CQvNetPerfSesson;

// Error types given to onError.
enum NetPerfErrorType {
  kNetPerfReconnecting = 0,      // the connection was lost or an attempt failed; retrying
  kNetPerfConnectFailed = 1,     // no more attempts
  kNetPerfAuthFailed = 2,        // "token" refused or not sent
  kNetPerfServerListFailed = 3,  // the server list refused, not sent or unanswered
};

class CQvNetPerfSessonEventHandler {
 public:
  QVNETPERF_API CQvNetPerfSessonEventHandler();
  virtual void onConnected(CQvNetPerfSesson* session) = 0;     // 0
  virtual void onDisConnected(CQvNetPerfSesson* session) = 0;  // 1
  virtual void onDecisionAddress(CQvNetPerfSesson* session, const char* url,
                                 int decisionType) = 0;  // 2
  // The list is measured; the tester gives it out.
  virtual void onServerList(CQvNetPerfSesson* session) = 0;                                 // 3
  virtual void onAuthenticationSuccess(CQvNetPerfSesson* session) = 0;                      // 4
  virtual void onSendTestResultSuccess(CQvNetPerfSesson* session) = 0;                      // 5
  virtual void onError(CQvNetPerfSesson* session, int errType, const char* errorInfo) = 0;  // 6

 protected:
  ~CQvNetPerfSessonEventHandler() = default;
};

class CQvNetPerfSesson {
 public:
  // Once it returns, no call on the previous handler is running or follows (from inside a
  // handler call: none follows).
  virtual void setEventHandler(CQvNetPerfSessonEventHandler* handler) = 0;  // 0
  // Starts connecting to a "wss://" or "https://" address; false when it cannot start (no
  // address, already connecting or connected).
  virtual bool connect(const char* url) = 0;  // 1
  virtual bool isConnected() = 0;             // 2
  // Closes the connection in any state; nothing reconnects it afterwards.
  virtual bool disConnect() = 0;  // 3
  // "token" with these values; onAuthenticationSuccess or onError (2) follows.
  virtual bool authentication(const char* lessonId, uint32_t uid, const char* role,
                              int64_t duration, const char* clientVersion,
                              const char* key) = 0;  // 4
  // Asks for the media-server list and measures each server; onServerList or onError (3)
  // follows.
  virtual bool requestServerList() = 0;  // 5

 protected:
  ~CQvNetPerfSesson() = default;
};

// The result kind of the server list with the measured delays, as one link message text.
constexpr int kNetPerfServerListMessage = 6;

class CQvNetPerfTester {
 public:
  // The latest measured result of `kind` as a new text in *result (0), or -1 with *result null
  // (unknown kind, nothing measured yet).
  virtual int getTestResult(int kind, char** result) = 0;  // 0
  // Frees a text from getTestResult and sets *result to null.
  virtual void releaseTestResult(char** result) = 0;  // 1

 protected:
  ~CQvNetPerfTester() = default;
};

QVNETPERF_API CQvNetPerfSesson* CreateNetPerfSesson();
QVNETPERF_API CQvNetPerfTester* CreateNetPerfTester();
// Destroy and set the pointer to null; a null pointer is ignored.
QVNETPERF_API void DestroyNetPerfTester(CQvNetPerfTester** tester);
QVNETPERF_API void DestroyNetPerfSesson(CQvNetPerfSesson** session);

}  // namespace netPerf

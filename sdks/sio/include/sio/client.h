#pragma once
// A small Socket.IO (v5 protocol, Engine.IO v4) client over a TLS WebSocket.
//
// One client keeps at most one connection. Every listener, event handler and acknowledgement
// runs on the client's own I/O thread, never while the client holds its lock. Every public
// call may come from any thread, also from inside a listener; none of them blocks on the
// network. The destructor closes what is open (bounded by `closeTimeoutMs`) and joins the
// I/O thread; it must not run on that thread.
//
// Certificates are always verified, with the host name of the URL (or its IP address).
// Only TLS URLs are accepted ("wss://" or "https://"); the URL's path names the namespace
// ("/" when empty), the Engine.IO path is "/socket.io/".
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

namespace sio {

struct Options {
  int reconnectAttempts = 3;   // after a lost connection or a failed attempt
  int reconnectDelayMs = 500;  // before the first reconnection; doubles per attempt
  int reconnectDelayMaxMs = 1000;
  int openTimeoutMs = 10000;  // one attempt: TCP, TLS, WebSocket and both handshakes
  int closeTimeoutMs = 500;   // the close handshake, also in the destructor
  int ackTimeoutMs = 10000;   // an acknowledgement that does not come in time
  std::string caFile;         // PEM bundle; empty: the system's trust store
};

// An acknowledgement: `answered` false when none came (time-out or lost connection); `args`
// is the array of its arguments.
struct Ack {
  bool answered = false;
  Json::Value args{Json::arrayValue};
};
using AckHandler = std::function<void(const Ack&)>;
// A pushed event: its arguments after the event name, as an array.
using EventHandler = std::function<void(const Json::Value& args)>;

class Client;

// The socket of one namespace; a handle that stays usable as long as anyone holds it.
class Socket {
 public:
  const std::string& nsp() const { return nsp_; }
  void On(const std::string& event, EventHandler handler);
  void Off(const std::string& event);
  // False when the namespace is not connected; otherwise the event goes out on the I/O
  // thread, and `ack` (when given) runs once: with the answer, or unanswered after
  // `timeoutMs` (the client's `ackTimeoutMs` when negative) or when the connection is lost.
  bool Emit(const std::string& event, const Json::Value& args, AckHandler ack = nullptr,
            int timeoutMs = -1);

  struct Impl;
  Socket(std::shared_ptr<Impl> impl, std::string nsp);

 private:
  std::shared_ptr<Impl> impl_;
  std::string nsp_;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Listeners; set them before Connect.
  void OnOpen(std::function<void()> f);  // Engine.IO session opened
  void OnFail(std::function<void()> f);  // attempts used up; no more tries
  void OnReconnect(std::function<void(int attempt, int delayMs)> f);  // an attempt is scheduled
  void OnReconnecting(std::function<void()> f);                       // an open connection was lost
  void OnClose(std::function<void(const std::string& reason)> f);     // an open session ended
  void OnSocketOpen(std::function<void(const std::string& nsp)> f);
  void OnSocketClose(std::function<void(const std::string& nsp)> f);

  // Starts connecting (also after Close). False when already connecting or connected.
  bool Connect(const std::string& url);
  // Stops retrying and closes the connection in whatever state it is; returns at once. The
  // close listeners of an open session still run; nothing else follows.
  void Close();
  // Attempts and delays for later losses and failures (0 attempts: none).
  void SetReconnect(int attempts, int delayMs, int delayMaxMs);
  // Runs `f` on the client's thread after `ms` unless cancelled first (or the client is
  // destroyed); connections coming and going do not touch it.
  uint64_t RunAfter(int ms, std::function<void()> f);
  void CancelTimer(uint64_t id);
  bool Opened() const;               // the Engine.IO session is open
  bool Connected() const;            // the namespace is connected
  std::shared_ptr<Socket> socket();  // the URL's namespace

 private:
  std::shared_ptr<Socket::Impl> impl_;
};

}  // namespace sio

/*
 * Turns socket.io callbacks and acknowledgements into handler calls, and hands each received
 * server list to a worker thread for measuring. The worker stores the finished message before it
 * announces the list. Handler calls pass through Notify, which counts those under way so that
 * setEventHandler and StopThreads can wait for them. Separate mutexes guard the handler state, the
 * client and the job queue, and none is held while the handler runs.
 */
#include "session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "delay_probe.h"
#include "platform/settings.h"
#include "results.h"

namespace netperf_impl {
namespace {
// Retries after a lost connection or a failed attempt, as the service's clients do.
constexpr int kReconnectAttempts = 3;
constexpr int kReconnectDelayMs = 500;
constexpr int kReconnectDelayMaxMs = 1000;

sio::Options ClientOptions() {
  sio::Options o;
  o.reconnectAttempts = kReconnectAttempts;
  o.reconnectDelayMs = kReconnectDelayMs;
  o.reconnectDelayMaxMs = kReconnectDelayMaxMs;
  o.openTimeoutMs = 5000;
  o.caFile = platform::Setting("caBundle");
  return o;
}

// Building a std::string from a null pointer is undefined, so null arguments become empty text.
std::string Text(const char* s) { return s ? s : ""; }

// The session whose handler this thread is calling now, if any.
thread_local const Session* tl_inCall = nullptr;
}  // namespace

Session::Session() : client_(std::make_unique<sio::Client>(ClientOptions())) {
  // The counter starts at 0, so the descriptor is not readable until StopThreads writes to it.
  abortFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  client_->OnOpen([this] {
    // The first connection sets up the TLS library and the transport's statics, whose ends are
    // registered for exit after the one made with the first session: end the threads before
    // those too.
    static std::once_flag afterFirstConnection;
    std::call_once(afterFirstConnection, [] { EndSessionsAtExit(); });
    std::shared_ptr<sio::Socket> sock;
    {
      std::lock_guard<std::mutex> g(clientMutex_);
      // The shared pointer keeps the socket alive after the lock is dropped, even if StopThreads
      // takes the client meanwhile.
      if (client_) sock = client_->socket();
    }
    if (!sock) return;
    sock->On("decisionAddress", [this](const Json::Value& args) {
      // A push whose first argument is not an object is ignored; an object without a text url is
      // still reported, with an empty address.
      if (args.size() < 1 || !args[0u].isObject()) return;
      const Json::Value& url = args[0u]["url"];
      const std::string u = url.isString() ? url.asString() : "";
      Notify([this, &u](Handler& h) { h.onDecisionAddress(this, u.c_str(), 1); });
    });
  });
  client_->OnSocketOpen(
      [this](const std::string&) { Notify([this](Handler& h) { h.onConnected(this); }); });
  client_->OnSocketClose(
      [this](const std::string&) { Notify([this](Handler& h) { h.onDisConnected(this); }); });
  client_->OnReconnect([this](int, int) {
    RaiseError(netPerf::kNetPerfReconnecting, "CQvNetPerfSesson::on_connection_reconnect");
  });
  client_->OnReconnecting([this] {
    RaiseError(netPerf::kNetPerfReconnecting, "CQvNetPerfSesson::on_connection_reconnecting");
  });
  client_->OnFail([this] {
    RaiseError(netPerf::kNetPerfConnectFailed, "CQvNetPerfSesson::on_connection_failed");
  });
  // Started last, because the worker uses abortFd_ and the other members at once.
  worker_ = std::thread([this] { MeasureThread(); });
}

Session::~Session() {
  StopThreads();
  if (abortFd_ >= 0) close(abortFd_);
}

// The order matters: silence the handler, end the worker, then the resolver, then the client. The
// resolver follows the worker because a running measurement could still start lookups. A second
// call finds nothing left to join or close.
void Session::StopThreads() {
  {
    std::unique_lock<std::mutex> lk(m_);
    handlersOff_ = true;
    idle_.wait(lk, [this] { return inFlight_ == 0; });
  }
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard<std::mutex> g(jobMutex_);
    stopWorker_ = true;
  }
  jobCv_.notify_all();
  const uint64_t one = 1;
  if (abortFd_ >= 0) (void)!write(abortFd_, &one, sizeof one);
  if (worker_.joinable()) worker_.join();
  resolver_.Stop();
  // The client is moved out under the lock but destroyed after it: callbacks on the I/O thread
  // take clientMutex_ too, and joining that thread with the mutex held could deadlock.
  std::unique_ptr<sio::Client> client;
  {
    std::lock_guard<std::mutex> g(clientMutex_);
    client = std::move(client_);
  }
  client.reset();  // closes the connection and joins the I/O thread
}

void Session::Notify(const std::function<void(Handler&)>& call) {
  Handler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    if (handlersOff_ || !handler_) return;
    h = handler_;
    // Counted under the same lock that reads the handler, so a thread replacing the handler either
    // sees this call as running or has already changed the pointer.
    ++inFlight_;
  }
  // Saved and restored because a handler call can lead to another one on the same thread, perhaps
  // for a different session.
  const Session* outer = tl_inCall;
  tl_inCall = this;
  try {
    call(*h);
  } catch (...) {
    // The host's exception stays on its side: this thread goes on.
  }
  tl_inCall = outer;
  {
    std::lock_guard<std::mutex> g(m_);
    --inFlight_;
  }
  // Wakes all waiters, since setEventHandler and StopThreads may both be waiting.
  idle_.notify_all();
}

void Session::RaiseError(int type, const std::string& text) {
  Notify([this, type, &text](Handler& h) { h.onError(this, type, text.c_str()); });
}

void Session::Raise(std::function<void(Handler&, netPerf::CQvNetPerfSesson*)> event) {
  std::lock_guard<std::mutex> g(clientMutex_);
  if (!client_) return;
  client_->RunAfter(0, [this, event = std::move(event)] {
    Notify([this, &event](Handler& h) { event(h, this); });
  });
}

void Session::setEventHandler(Handler* handler) {
  std::unique_lock<std::mutex> lk(m_);
  handler_ = handler;
  // Once this returns, no call on the previous handler runs any more (unless this is one).
  if (tl_inCall != this) idle_.wait(lk, [this] { return inFlight_ == 0; });
}

bool Session::connect(const char* url) {
  if (!url || !*url) return false;
  std::lock_guard<std::mutex> g(clientMutex_);
  if (!client_) return false;
  closed_ = false;
  // Restores the retries that an earlier disConnect set to zero.
  client_->SetReconnect(kReconnectAttempts, kReconnectDelayMs, kReconnectDelayMaxMs);
  return client_->Connect(url);
}

bool Session::isConnected() {
  std::lock_guard<std::mutex> g(clientMutex_);
  return client_ && client_->Connected();
}

bool Session::disConnect() {
  // Set before waiting for the lock, so a measurement that ends meanwhile is already dropped.
  closed_ = true;
  std::lock_guard<std::mutex> g(clientMutex_);
  if (!client_) return false;
  // Retries go off before the close, so that the closed connection is not opened again.
  client_->SetReconnect(0, 0, 0);
  client_->Close();
  return true;
}

// Wraps the payload as the single element of the event's argument list. The connection test and
// the send share one lock, so StopThreads cannot take the client between them. Without a
// connection the ack handler is not passed on, and callers must report the failure themselves.
bool Session::Emit(const char* event, const Json::Value& payload, sio::AckHandler ack) {
  Json::Value args(Json::arrayValue);
  args.append(payload);
  std::lock_guard<std::mutex> g(clientMutex_);
  return client_ && client_->Connected() && client_->socket()->Emit(event, args, std::move(ack));
}

bool Session::authentication(const char* lessonId, uint32_t uid, const char* role, int64_t duration,
                             const char* clientVersion, const char* key) {
  Json::Value t(Json::objectValue);
  t["lessonId"] = Text(lessonId);
  t["uid"] = Json::UInt(uid);
  t["clientVerion"] = Text(clientVersion);
  t["role"] = Text(role);
  t["duration"] = Json::Int64(duration);
  t["key"] = Text(key);
  const char* name = "CQvNetPerfSesson::socketReturnOnAuthentication";
  // A true result means only that the request went out; the verdict comes with the
  // acknowledgement. One text argument means success, two with a text second mean refusal: a
  // second argument "token refused" is reported as the name, a colon and that text. Other shapes
  // count as no answer.
  const bool sent = Emit("token", t, [this, name](const sio::Ack& a) {
    if (a.answered && a.args.size() == 1 && a.args[0u].isString())
      Notify([this](Handler& h) { h.onAuthenticationSuccess(this); });
    else if (a.answered && a.args.size() == 2 && a.args[1u].isString())
      RaiseError(netPerf::kNetPerfAuthFailed, std::string(name) + ":" + a.args[1u].asString());
    else
      RaiseError(netPerf::kNetPerfAuthFailed, std::string(name) + ":no answer");
  });
  if (!sent)
    RaiseError(netPerf::kNetPerfAuthFailed, "CQvNetPerfSesson::authentication:not connected");
  return sent;
}

bool Session::requestServerList() {
  const bool sent = Emit("serverList", Json::Value(Json::objectValue),
                         [this](const sio::Ack& a) { OnServerListAck(a); });
  if (!sent) {
    // Reported on the library's thread, never on the caller's.
    std::lock_guard<std::mutex> g(clientMutex_);
    // After StopThreads there is no I/O thread to report on, so only the false result remains.
    if (client_)
      client_->RunAfter(0, [this] {
        RaiseError(netPerf::kNetPerfServerListFailed,
                   "CQvNetPerfSesson::requestServerList:not connected");
      });
  }
  return sent;
}

// Only queues the list, because measuring here would hold up the client's callbacks. Entries that
// are not text are skipped, and an empty array is still queued, so the handler hears of an empty
// list too.
void Session::OnServerListAck(const sio::Ack& a) {
  const std::string name = "CQvNetPerfSesson::socketReturnOnServerList";
  if (a.answered && a.args.size() == 1 && a.args[0u].isArray()) {
    std::vector<std::string> urls;
    for (const auto& u : a.args[0u])
      if (u.isString()) urls.push_back(u.asString());
    {
      std::lock_guard<std::mutex> g(jobMutex_);
      // An answer can arrive after the worker was told to stop, while the client is still alive;
      // nobody would take the job.
      if (stopWorker_) return;
      jobs_.push_back(std::move(urls));
    }
    jobCv_.notify_one();
  } else if (a.answered && a.args.size() == 2 && a.args[1u].isString()) {
    RaiseError(netPerf::kNetPerfServerListFailed, name + ":" + a.args[1u].asString());
  } else {
    RaiseError(netPerf::kNetPerfServerListFailed,
               name + (a.answered ? ":unexpected answer" : ":no answer"));
  }
}

void Session::MeasureThread() {
  for (;;) {
    std::vector<std::string> urls;
    {
      std::unique_lock<std::mutex> lk(jobMutex_);
      // Stopping takes precedence over queued lists, which are then left unmeasured.
      jobCv_.wait(lk, [this] { return stopWorker_ || !jobs_.empty(); });
      if (stopWorker_) return;
      // The list is moved out and the lock released before measuring, so another answer can be
      // queued during the up to 2000 ms this takes.
      urls = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto delays = MeasureConnectDelays(urls, kProbeTimeoutMs, abortFd_, resolver_);
    // A list that comes in after the disconnection is no longer wanted.
    if (closed_) continue;
    // Stored before the notification, so the handler can fetch the result from within
    // onServerList.
    StoreServerList(ServerListMessage(urls, delays));
    Notify([this](Handler& h) { h.onServerList(this); });
  }
}

}  // namespace netperf_impl

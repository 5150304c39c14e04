// Signalling socket: the token request is an HTTPS POST (libcurl); the signalling runs over a
// TLS WebSocket (websocketpp) carrying JSON messages (devcloud/README-signalling.md). A dropped
// connection is retried with the same token: error type 1 when it drops, 2 for every failed
// retry, onConnected when one succeeds, 3 when the retries are used up.
#include "qvlibwebsocket/qv_socket.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <json/json.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "platform/json.h"
#include "platform/url.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"

namespace {

using Client = websocketpp::client<websocketpp::config::asio_tls_client>;
using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

struct Options {
  std::mutex m;
  std::string caFile;
  bool caSet = false;
  int tokenTimeoutMs = 10000;
  int maxAttempts = 5;
  int retryDelayMs = 1000;
};
Options& Opts() {
  static Options o;
  return o;
}

// A transfer that failed may have left its name look-up running on a thread of libcurl's: libcurl
// then stays loaded for the process's life, also when this library, its only user, is unloaded.
void KeepCurlLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) && info.dli_fname)
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

// The CA bundle: the testing override, else the "caBundle" deployment setting, else the
// system's trust store.
std::string CaFile() {
  {
    std::lock_guard<std::mutex> g(Opts().m);
    if (Opts().caSet) return Opts().caFile;
  }
  const char* env = std::getenv("TAVRIX_SETTINGS");
  std::string path;
  if (env && *env) {
    path = env;
  } else {
    // settings.json in the program folder: the folder of this library.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CaFile), &info) && info.dli_fname) {
      path = info.dli_fname;
      auto slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
             "/settings.json";
    }
  }
  std::ifstream in(path);
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errs;
  if (in && Json::parseFromStream(b, in, &root, &errs) && root.isObject() &&
      root["caBundle"].isString())
    return root["caBundle"].asString();
  return std::string();
}

std::string Compact(const Json::Value& v) { return platform::ToCompactJsonLine(v); }

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() + size * n > (1u << 20)) return 0;  // a token answer is small
  s->append(data, size * n);
  return size * n;
}

// "https://host:port/path" -> scheme, "host:port".
bool SplitUrl(const std::string& url, std::string* scheme, std::string* authority) {
  auto p = url.find("://");
  if (p == std::string::npos) return false;
  *scheme = url.substr(0, p);
  std::string rest = url.substr(p + 3);
  auto slash = rest.find('/');
  *authority = rest.substr(0, slash);
  return !authority->empty();
}

std::string HostOf(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(1, authority.find(']') - 1);
  return authority.substr(
      0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
}

class QvSocket final : public CQvSocket {
 public:
  explicit QvSocket(CQvSocketEventHandler* handler) : handler_(handler) {
    {
      std::lock_guard<std::mutex> g(Opts().m);
      maxAttempts_ = Opts().maxAttempts;
      retryDelayMs_ = Opts().retryDelayMs;
    }
    client_->clear_access_channels(websocketpp::log::alevel::all);
    client_->clear_error_channels(websocketpp::log::elevel::all);
    client_->init_asio();
    client_->start_perpetual();
    client_->set_tls_init_handler([this](websocketpp::connection_hdl) { return MakeTls(); });
    client_->set_open_handler([this](websocketpp::connection_hdl h) { OnOpen(h); });
    client_->set_fail_handler([this](websocketpp::connection_hdl h) { OnDown(h); });
    client_->set_close_handler([this](websocketpp::connection_hdl h) { OnDown(h); });
    client_->set_message_handler(
        [this](websocketpp::connection_hdl h, Client::message_ptr m) { OnMessage(h, m); });
    io_ = std::thread([this] {
      RunIo();
      ioEnded_ = true;
    });
  }

  // From any thread but the socket's own: closes, lets the I/O thread end and joins it.
  ~QvSocket() {
    BeginDestroy();
    if (io_.joinable()) io_.join();
  }

  // The owner is done with the socket: a token request still under way ends too.
  void BeginDestroy() {
    tokenAbort_ = true;
    BeginShutdown();
  }

  // No event is given after this. The connection is closed on the I/O thread, which then
  // ends: at once without a connection, else when the close completes or after a bound.
  void BeginShutdown() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (destroyed_) return;
      destroyed_ = true;
      phase_ = Phase::Idle;
      ++generation_;
      leaveDone_ = true;
      cv_.notify_all();
      OnIo([this] { ShutdownOnIo(); });
    }
  }

  // What an I/O thread may set up on first use, set up before the end of the I/O threads is
  // registered (Sockets): the TLS library (its clean-up is registered with its first use), the
  // error categories, the settings, the JSON reading and writing.
  static void MakeWhatTheIoThreadUses() {
    OPENSSL_init_ssl(0, nullptr);
    websocketpp::error::get_category();
    websocketpp::extensions::error::get_category();
    websocketpp::processor::error::get_processor_category();
    websocketpp::transport::error::get_category();
    websocketpp::transport::asio::error::get_category();
    websocketpp::transport::asio::socket::get_socket_category();
    for (const auto* cat : {&boost::system::system_category(), &boost::system::generic_category(),
                            &boost::asio::error::get_misc_category()})
      (void)std::error_code(boost::system::error_code(0, *cat));
    Opts();
    Json::Value v;
    if (ParseMessage("{\"type\":\"\"}", &v)) (void)Str(v, "absent");
    Compact(v);
  }

  // Once the I/O thread has ended: frees what the I/O context holds (handlers that never ran,
  // the resolver's thread). The socket stays for its owner, and every call fails.
  void FreeIo() {
    std::unique_ptr<Client> gone;  // destroyed after the lock is let go
    std::lock_guard<std::mutex> g(m_);
    retryTimer_.reset();  // timers before the context they belong to
    stopTimer_.reset();
    gone = std::move(client_);
  }

  bool OnIoThread() const { return std::this_thread::get_id() == io_.get_id(); }
  bool IoEnded() const { return ioEnded_; }
  void JoinIo() {
    if (io_.joinable()) io_.join();
  }

  std::string getToken(const std::string& serverUrl, const std::string& roomName,
                       const std::string& userName, uint32_t uid, const std::string& tokenRole,
                       const std::string& roleName, int64_t duration, const std::string& platform,
                       const std::string& clientVersion, const std::string& buildInfo,
                       const std::string& mediaType, const std::string& roomType,
                       int connType) override {
    std::string base = serverUrl;
    if (base.find("://") == std::string::npos)
      base = (connType == 1 ? "http://" : "https://") + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string scheme, authority;
    if (!SplitUrl(base, &scheme, &authority) || (scheme != "https" && scheme != "http"))
      return std::string();
    {
      std::lock_guard<std::mutex> g(m_);
      wsUrl_ = (scheme == "https" ? "wss://" : "ws://") + authority + "/signalling";
      host_ = HostOf(authority);
    }
    Json::Value body(Json::objectValue);
    body["room"] = roomName;
    body["user"] = userName;
    body["uid"] = uid;
    body["role"] = tokenRole;
    body["roleName"] = roleName;
    body["duration"] = Json::Int64(duration);
    body["platform"] = platform;
    body["clientVersion"] = clientVersion;
    body["clientBuildInfo"] = buildInfo;
    body["mediaType"] = mediaType;
    body["roomType"] = roomType;
    body["connType"] = connType;
    const std::string text = Compact(body);
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (tokenAbort_) return std::string();  // left before the request began
    CURL* c = curl_easy_init();
    if (!c) return std::string();
    std::string answer;
    const std::string url = base + "/token";
    const std::string ca = CaFile();
    int timeoutMs;
    {
      std::lock_guard<std::mutex> g(Opts().m);
      timeoutMs = Opts().tokenTimeoutMs;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The time-out and a leave never wait for a name look-up left unanswered.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &QvSocket::TokenProgress);
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) KeepCurlLoaded();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status != 200) return std::string();
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    std::string errs;
    if (!reader->parse(answer.data(), answer.data() + answer.size(), &v, &errs) || !v.isObject() ||
        !v["token"].isString())
      return std::string();
    return v["token"].asString();
  }

  static int TokenProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* socket = static_cast<QvSocket*>(self);
    return socket->tokenAbort_ ? 1 : 0;
  }

  bool beginJoin() override {
    tokenAbort_ = false;
    return true;
  }

  bool connect(const std::string& token, const std::map<std::string, std::string>&) override {
    std::lock_guard<std::mutex> g(m_);
    if (destroyed_ || wsUrl_.empty() || token.empty() || phase_ != Phase::Idle) return false;
    token_ = token;
    attempts_ = 0;
    leaveFired_ = false;
    phase_ = Phase::Connecting;
    const uint64_t gen = ++generation_;
    OnIo([this, gen] { StartAttempt(gen); });
    return true;
  }

  bool signalPassThrough(const char* text) override {
    Json::Value v(Json::objectValue);
    v["type"] = "passThrough";
    v["text"] = text ? text : "";
    return Send(v);
  }
  bool joinRoom(const std::string& token, int64_t duration) override {
    Json::Value v(Json::objectValue);
    v["type"] = "joinRoom";
    v["token"] = token;
    v["duration"] = Json::Int64(duration);
    return Send(v);
  }
  bool resumeRoom(const std::string& key) override {
    Json::Value v(Json::objectValue);
    v["type"] = "resume";
    v["roomKey"] = key;
    return Send(v);
  }
  // A leave also ends a token request under way: the join it belongs to is over.
  bool disConnect() override {
    tokenAbort_ = true;
    return Leave(false);
  }
  bool disConnectSync() override {
    tokenAbort_ = true;
    return Leave(true);
  }
  bool publish(uint32_t uid) override {
    Json::Value v(Json::objectValue);
    v["type"] = "publish";
    v["uid"] = uid;
    return Send(v);
  }
  bool subscribe(int64_t streamId) override { return SendStream("subscribe", streamId); }
  bool unPublish(int64_t streamId) override { return SendStream("unpublish", streamId); }
  bool unSubscribe(int64_t streamId) override { return SendStream("unsubscribe", streamId); }
  bool reserved12() override { return true; }
  bool reserved13() override { return true; }
  bool sendOffer(int64_t streamId, const std::string& sdp) override {
    Json::Value v(Json::objectValue);
    v["type"] = "offer";
    v["streamId"] = Json::Int64(streamId);
    v["sdp"] = sdp;
    return Send(v);
  }
  bool sendCandidate(int64_t streamId, const std::string& candidate, const std::string& mid,
                     int index) override {
    Json::Value v(Json::objectValue);
    v["type"] = "candidate";
    v["streamId"] = Json::Int64(streamId);
    v["candidate"] = candidate;
    v["sdpMid"] = mid;
    v["sdpMLineIndex"] = index;
    return Send(v);
  }
  bool reserved16() override { return true; }
  bool reserved17() override { return true; }
  bool reserved18() override { return true; }
  bool joinCompleted() override {
    Json::Value v(Json::objectValue);
    v["type"] = "joinCompleted";
    return Send(v);
  }
  bool sendState(const SocketStateInfo& s, const std::string& roomName, uint32_t uid) override {
    Json::Value v = StateJson(s);
    v["type"] = "state";
    v["room"] = roomName;
    v["uid"] = uid;
    return Send(v);
  }
  bool sendSessionState(const SocketStateInfo& s) override {
    Json::Value v = StateJson(s);
    v["type"] = "session";
    return Send(v);
  }
  bool sendMuteNotice(const SocketMuteNotice* n) override {
    if (!n) return false;
    Json::Value v(Json::objectValue);
    v["type"] = "mute";
    v["audio"] = n->audio;
    v["video"] = n->video;
    v["extra"] = n->extra;
    v["uid"] = n->uid;
    v["streamId"] = Json::Int64(n->streamId);
    v["kind"] = n->kind;
    return Send(v);
  }

 private:
  // Connecting covers a handshake in progress and a retry that waits; Leaving runs from a
  // leave until the server answers or the connection closes.
  enum class Phase { Idle, Connecting, Open, Leaving };

  CQvSocketEventHandler* handler_;
  // Freed early (FreeIo) when the process ends with the socket still made.
  std::unique_ptr<Client> client_ = std::make_unique<Client>();
  std::thread io_;
  std::atomic<bool> ioEnded_{false};
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_.
  std::string wsUrl_, host_, token_;
  Phase phase_ = Phase::Idle;
  bool destroyed_ = false;    // no more events
  bool leaveFired_ = false;   // the leave event was (or is being) given
  bool leaveDone_ = true;     // the leave is complete: a synchronous leave may go on
  bool leavingOpen_ = false;  // the leave began on an open connection
  int attempts_ = 0;
  int maxAttempts_ = 5;
  int retryDelayMs_ = 1000;
  uint64_t generation_ = 0;  // a new connect or the shutdown makes older work stale
  // The join was left or the socket destroyed: its token request ends, whether under way or
  // still to come. Cleared only when the next join begins, so a leave just before the request
  // starts is not lost.
  std::atomic<bool> tokenAbort_{false};
  // Only on the I/O thread: the current connection, the generation it was made for, whether
  // it is open, and the timers.
  websocketpp::connection_hdl hdl_;
  uint64_t hdlGeneration_ = 0;
  bool hdlOpen_ = false;
  std::unique_ptr<boost::asio::steady_timer> retryTimer_, stopTimer_;

  // Every use of websocketpp runs on the I/O thread: its connections are not safe to share.
  // m_ held: nothing is posted once the socket is destroyed.
  template <typename F>
  void OnIo(F&& f) {
    if (client_) boost::asio::post(client_->get_io_service(), std::forward<F>(f));
  }

  void RunIo() {
    for (;;) {
      try {
        client_->run();
        return;
      } catch (...) {
        // A handler that throws must not end the I/O thread while the socket lives.
      }
    }
  }

  bool Destroyed() {
    std::lock_guard<std::mutex> g(m_);
    return destroyed_;
  }

  ContextPtr MakeTls() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(boost::asio::ssl::context::default_workarounds |
                         boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                         boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
    const std::string ca = CaFile();
    if (!ca.empty())
      ctx->load_verify_file(ca, ec);
    else
      ctx->set_default_verify_paths(ec);
    std::string host;
    {
      std::lock_guard<std::mutex> g(m_);
      host = host_;
    }
    ctx->set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    return ctx;
  }

  // I/O thread: one connection attempt of generation `gen`.
  void StartAttempt(uint64_t gen) {
    std::string url;
    {
      std::lock_guard<std::mutex> g(m_);
      if (gen != generation_ || phase_ != Phase::Connecting) return;
      url = wsUrl_ + "?token=" + platform::UrlEncode(token_);
    }
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = client_->get_connection(url, ec);
    if (ec) {
      hdl_.reset();
      hdlOpen_ = false;
      hdlGeneration_ = gen;
      Down(gen, false);
      return;
    }
    con->set_close_handshake_timeout(1000);
    hdl_ = con->get_handle();
    hdlGeneration_ = gen;
    hdlOpen_ = false;
    client_->connect(con);
  }

  bool IsCurrent(const websocketpp::connection_hdl& h) const {
    return !hdl_.owner_before(h) && !h.owner_before(hdl_) && !h.expired();
  }

  void CloseOnIo(const websocketpp::connection_hdl& h, websocketpp::close::status::value code,
                 const char* reason) {
    websocketpp::lib::error_code ec;
    client_->close(h, code, reason, ec);
  }

  // I/O thread.
  void OnOpen(websocketpp::connection_hdl h) {
    bool accept = false;
    if (IsCurrent(h)) {
      std::lock_guard<std::mutex> g(m_);
      accept = !destroyed_ && phase_ == Phase::Connecting && hdlGeneration_ == generation_;
      if (accept) {
        phase_ = Phase::Open;
        attempts_ = 0;
      }
    }
    if (!accept) {
      // A connection that a leave or a new connect gave up while it was opening: it never
      // counts as open, and it goes away.
      if (IsCurrent(h)) hdl_.reset();
      CloseOnIo(h, websocketpp::close::status::going_away, "");
      return;
    }
    hdlOpen_ = true;
    handler_->onConnected(this);
  }

  // I/O thread.
  void OnDown(websocketpp::connection_hdl h) {
    if (!IsCurrent(h)) return;
    const uint64_t gen = hdlGeneration_;
    const bool wasOpen = hdlOpen_;
    hdl_.reset();
    hdlOpen_ = false;
    if (Destroyed()) {
      client_->stop();  // the closing handshake is over: the I/O thread may end
      return;
    }
    Down(gen, wasOpen);
  }

  // I/O thread: the connection of generation `gen` closed or could not be made. A leave
  // completes; anything else is retried.
  void Down(uint64_t gen, bool wasOpen) {
    int type = 0;
    bool fireLeave = false;
    bool leaveComplete = false;
    std::string text;
    {
      std::lock_guard<std::mutex> g(m_);
      if (destroyed_ || gen != generation_) return;
      if (phase_ == Phase::Leaving) {
        phase_ = Phase::Idle;
        fireLeave = !leaveFired_;
        leaveFired_ = true;
        leaveComplete = true;
      } else if (phase_ == Phase::Open || phase_ == Phase::Connecting) {
        if (wasOpen) {
          type = QVSOCKET_ERROR_RECONNECTING;
          text = "signalling connection lost, reconnecting";
          ScheduleRetryLocked(gen);
        } else if (++attempts_ >= maxAttempts_) {
          type = QVSOCKET_ERROR_SOCKET_FAILED;
          text = "signalling connection failed";
          token_.clear();
          phase_ = Phase::Idle;
        } else {
          type = QVSOCKET_ERROR_RECONNECT;
          text = "signalling reconnect attempt failed";
          ScheduleRetryLocked(gen);
        }
      }
    }
    if (fireLeave) handler_->onLeaveRoomSuccess(this);
    if (leaveComplete) MarkLeaveDone();
    if (type) {
      SocketErrorInfo info{std::to_string(type), text};
      handler_->onError(this, type, &info);
    }
  }

  // I/O thread, m_ held.
  void ScheduleRetryLocked(uint64_t gen) {
    phase_ = Phase::Connecting;
    retryTimer_ = std::make_unique<boost::asio::steady_timer>(client_->get_io_service());
    retryTimer_->expires_after(std::chrono::milliseconds(retryDelayMs_));
    retryTimer_->async_wait([this, gen](const boost::system::error_code& ec) {
      if (!ec) StartAttempt(gen);
    });
  }

  void CancelRetry() {
    if (retryTimer_) retryTimer_->cancel();
  }

  bool Leave(bool wait) {
    {
      std::unique_lock<std::mutex> l(m_);
      if (destroyed_ || phase_ == Phase::Idle) return false;
      if (phase_ != Phase::Leaving) {
        leavingOpen_ = phase_ == Phase::Open;
        phase_ = Phase::Leaving;
        token_.clear();
        leaveFired_ = false;
        leaveDone_ = false;
        const uint64_t gen = generation_;
        OnIo([this, gen] { LeaveOnIo(gen); });
      }
      // Inside the socket's own callbacks the leave goes on after they return.
      if (wait && !OnIoThread())
        cv_.wait_for(l, std::chrono::milliseconds(4000), [&] { return leaveDone_; });
    }
    return true;
  }

  // I/O thread.
  void LeaveOnIo(uint64_t gen) {
    const bool open = hdlOpen_ && !hdl_.expired();
    {
      std::lock_guard<std::mutex> g(m_);
      if (gen != generation_ || phase_ != Phase::Leaving) return;  // done or overtaken
      if (!open) {
        phase_ = Phase::Idle;
        leaveFired_ = true;
      }
    }
    CancelRetry();
    if (!open) {
      // Nothing open to leave: a pending retry is cancelled and a handshake in progress given
      // up (it is closed should it still open).
      hdl_.reset();
      hdlOpen_ = false;
      handler_->onLeaveRoomSuccess(this);
      MarkLeaveDone();
      return;
    }
    Json::Value v(Json::objectValue);
    v["type"] = "leave";
    websocketpp::lib::error_code ec;
    client_->send(hdl_, Compact(v), websocketpp::frame::opcode::text, ec);
    // The server answers and closes; close ourselves if it does not within a moment.
    auto timer = std::make_shared<boost::asio::steady_timer>(client_->get_io_service());
    timer->expires_after(std::chrono::milliseconds(2000));
    timer->async_wait([this, h = hdl_, timer](const boost::system::error_code& e) {
      if (!e) CloseOnIo(h, websocketpp::close::status::normal, "leave");
    });
  }

  // I/O thread.
  void ShutdownOnIo() {
    CancelRetry();
    client_->stop_perpetual();
    if (hdlOpen_ && !hdl_.expired()) {
      CloseOnIo(hdl_, websocketpp::close::status::going_away, "");
      // The close usually completes at once (OnDown stops the loop); a peer that does not
      // answer it is given up after a moment, its TCP connection closed rather than left open
      // until the socket is freed.
      stopTimer_ = std::make_unique<boost::asio::steady_timer>(client_->get_io_service());
      stopTimer_->expires_after(std::chrono::milliseconds(500));
      stopTimer_->async_wait([this](const boost::system::error_code& e) {
        if (e) return;
        websocketpp::lib::error_code ec;
        if (Client::connection_ptr con = client_->get_con_from_hdl(hdl_, ec)) {
          boost::system::error_code ignored;
          con->get_raw_socket().close(ignored);
        }
        client_->stop();
      });
    } else {
      client_->stop();
    }
  }

  void MarkLeaveDone() {
    std::lock_guard<std::mutex> g(m_);
    leaveDone_ = true;
    cv_.notify_all();
  }

  bool Send(const Json::Value& v) {
    std::string text = Compact(v);
    std::lock_guard<std::mutex> g(m_);
    // While a leave waits for the server's answer the connection still carries messages.
    if (destroyed_ || !(phase_ == Phase::Open || (phase_ == Phase::Leaving && leavingOpen_)))
      return false;
    OnIo([this, text = std::move(text)] {
      if (!hdlOpen_ || hdl_.expired()) return;
      websocketpp::lib::error_code ec;
      client_->send(hdl_, text, websocketpp::frame::opcode::text, ec);
    });
    return true;
  }

  bool SendStream(const char* type, int64_t streamId) {
    Json::Value v(Json::objectValue);
    v["type"] = type;
    v["streamId"] = Json::Int64(streamId);
    return Send(v);
  }

  static Json::Value StateJson(const SocketStateInfo& s) {
    Json::Value v(Json::objectValue);
    Json::Value head(Json::arrayValue);
    for (int x : s.head) head.append(x);
    v["head"] = head;
    Json::Value triples(Json::arrayValue);
    for (const auto& t : s.triples) {
      Json::Value a(Json::arrayValue);
      for (int x : t) a.append(x);
      triples.append(a);
    }
    v["triples"] = triples;
    Json::Value groups(Json::arrayValue);
    for (const auto& g : s.group) {
      Json::Value o(Json::objectValue);
      o["text0"] = g.text0;
      o["text1"] = g.text1;
      o["value"] = g.value;
      groups.append(o);
    }
    v["groups"] = groups;
    if (!s.statsJson.empty()) v["stats"] = s.statsJson;
    return v;
  }

  // Readers that never throw: a member of another type or range reads as the default.
  static const Json::Value& Member(const Json::Value& v, const char* k) {
    return v.isObject() ? v[k] : Json::Value::nullSingleton();
  }
  static int64_t I64(const Json::Value& v, const char* k) {
    const Json::Value& m = Member(v, k);
    return m.isInt64() ? m.asInt64() : -1;
  }
  static uint32_t U32(const Json::Value& v, const char* k) {
    const Json::Value& m = Member(v, k);
    return m.isUInt() ? m.asUInt() : 0;
  }
  static int I32(const Json::Value& v, const char* k) {
    const Json::Value& m = Member(v, k);
    return m.isInt() ? m.asInt() : 0;
  }
  static bool Bool(const Json::Value& v, const char* k) {
    const Json::Value& m = Member(v, k);
    return m.isBool() ? m.asBool() : false;
  }
  static std::string Str(const Json::Value& v, const char* k) {
    const Json::Value& m = Member(v, k);
    return m.isString() ? m.asString() : "";
  }

  // I/O thread. Messages of a connection given up, or after the shutdown, are not events.
  void OnMessage(websocketpp::connection_hdl h, Client::message_ptr msg) {
    if (!IsCurrent(h) || Destroyed()) return;
    try {
      Dispatch(h, msg);
    } catch (...) {
      // A message that cannot be handled is dropped; the connection goes on.
    }
  }

  static bool ParseMessage(const std::string& p, Json::Value* v) {
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    std::string errs;
    return reader->parse(p.data(), p.data() + p.size(), v, &errs) && v->isObject();
  }

  void Dispatch(websocketpp::connection_hdl, Client::message_ptr msg) {
    Json::Value v;
    if (!ParseMessage(msg->get_payload(), &v)) return;
    const std::string type = Str(v, "type");
    if (type == "joinRoomSuccess") {
      std::vector<SocketStreamDesc> descs;
      const Json::Value& streams = Member(v, "streams");
      if (streams.isArray())
        for (const auto& s : streams)
          if (s.isObject()) descs.push_back({I64(s, "streamId"), U32(s, "uid")});
      SocketRoomInfo info;
      for (auto& d : descs) info.streams.push_back(&d);
      info.roomId = Str(v, "roomId");
      info.serverRoomKey = Str(v, "roomKey");
      handler_->onJoinRoomSuccess(this, std::move(info));
    } else if (type == "leaveRoomSuccess") {
      {
        std::lock_guard<std::mutex> g(m_);
        if (leaveFired_) return;
        leaveFired_ = true;
        // The server closes the connection next; nothing waits for that.
        if (phase_ == Phase::Leaving) phase_ = Phase::Idle;
      }
      handler_->onLeaveRoomSuccess(this);
      MarkLeaveDone();
    } else if (type == "published") {
      handler_->onPublished(this, I64(v, "streamId"));
    } else if (type == "subscribed") {
      handler_->onSubscribed(this);
    } else if (type == "unpublished") {
      handler_->onUnPublished(this, I64(v, "streamId"));
    } else if (type == "unsubscribed") {
      handler_->onUnSubscribed(this, I64(v, "streamId"));
    } else if (type == "started") {
      handler_->onStarted(this, I32(v, "kind"), I64(v, "streamId"), U32(v, "uid"));
    } else if (type == "answer") {
      SocketAnswerInfo a{Str(v, "sdpType"), Str(v, "sdp"), U32(v, "uid")};
      handler_->onAnswer(this, &a);
    } else if (type == "addStream") {
      SocketStreamDesc d{I64(v, "streamId"), U32(v, "uid")};
      handler_->onAddStream(this, &d);
    } else if (type == "removeStream") {
      handler_->onRemoveStream(this, I64(v, "streamId"), U32(v, "uid"));
    } else if (type == "ready") {
      handler_->onReady(this, I32(v, "kind"), I64(v, "streamId"), U32(v, "uid"));
    } else if (type == "error") {
      SocketErrorInfo e{std::to_string(I32(v, "errorType")), Str(v, "errorInfo")};
      handler_->onError(this, I32(v, "errorType"), &e);
    } else if (type == "muted") {
      SocketMuteNotice n{static_cast<uint8_t>(I32(v, "audio")),
                         static_cast<uint8_t>(I32(v, "video")),
                         static_cast<uint8_t>(I32(v, "extra")),
                         U32(v, "uid"),
                         I64(v, "streamId"),
                         I32(v, "kind")};
      handler_->onMediaMuted(this, &n);
    } else if (type == "stateInterval") {
      handler_->onStateSendInverval(this, Bool(v, "start"), I32(v, "interval"));
    }
  }
};

}  // namespace

namespace {

// Every socket made and not yet freed. The process's end (exit(), the end of main) and the
// library's unloading end their I/O threads here, before the statics those threads use are
// destroyed. A socket destroyed from inside its own callbacks cannot join its own I/O thread:
// it is kept here and joined and freed once that thread has ended (at the next create or
// destroy, at the latest when the process ends).
class Sockets {
 public:
  static Sockets& Get() {
    static Sockets s;
    // Its end is registered (with this library, so it also runs when the library is unloaded)
    // once what the I/O threads use is made, so it runs before any of that ends.
    static const struct End {
      End() { QvSocket::MakeWhatTheIoThreadUses(); }
      ~End() { s.EndAll(); }
    } end;
    return s;
  }

  // False once the process's end has begun: a socket made then would outlive it.
  bool Add(QvSocket* s) {
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Running) return false;
    live_.push_back(s);
    return true;
  }

  // A destroy of `s`: true when the caller frees it (then calls Freed()), false while the
  // process's end is ending it (the end has it; it stays allocated).
  bool Remove(QvSocket* s) {
    std::lock_guard<std::mutex> g(m_);
    if (state_ == State::Ending) return false;
    live_.erase(std::remove(live_.begin(), live_.end(), s), live_.end());
    ++freeing_;
    return true;
  }
  void Freed() {
    std::lock_guard<std::mutex> g(m_);
    --freeing_;
    cv_.notify_all();
  }

  void Adopt(QvSocket* s) {
    std::lock_guard<std::mutex> g(m_);
    graves_.emplace_back(s);
  }

  // Joins and frees the adopted sockets whose I/O thread has ended.
  void Collect() {
    std::vector<std::unique_ptr<QvSocket>> ended;
    {
      std::lock_guard<std::mutex> g(m_);
      if (state_ != State::Running) return;
      for (auto it = graves_.begin(); it != graves_.end();) {
        if ((*it)->IoEnded()) {
          ended.push_back(std::move(*it));
          it = graves_.erase(it);
        } else {
          ++it;
        }
      }
      if (ended.empty()) return;
      ++freeing_;
    }
    for (auto& s : ended) s->JoinIo();
    ended.clear();
    Freed();
  }

 private:
  enum class State { Running, Ending, Ended };

  ~Sockets() {
    // After the end: an adopted socket whose thread is this one (exit() from its callback)
    // cannot be joined, and stays.
    for (auto& s : graves_)
      if (s->OnIoThread()) s.release();
  }

  // At the process's end: no event is given any more, every I/O thread but the calling one
  // (exit() from inside a callback) is ended and joined and what it used is freed. Frees under
  // way on other threads are waited for (bounded). The live sockets themselves stay allocated:
  // their owners may still call them, and every call fails. A token request under way is the
  // owner's to end (it runs on the owner's thread and needs no I/O thread).
  void EndAll() {
    std::vector<QvSocket*> all;
    {
      std::unique_lock<std::mutex> l(m_);
      state_ = State::Ending;
      cv_.wait_for(l, std::chrono::seconds(2), [this] { return freeing_ == 0; });
      all = live_;
      for (auto& s : graves_) all.push_back(s.get());
    }
    for (QvSocket* s : all) s->BeginShutdown();
    for (QvSocket* s : all) {
      if (s->OnIoThread()) continue;
      s->JoinIo();
      s->FreeIo();
    }
    std::lock_guard<std::mutex> g(m_);
    state_ = State::Ended;
  }

  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Running;                   // guarded by m_
  int freeing_ = 0;                                // guarded by m_: frees under way
  std::vector<QvSocket*> live_;                    // guarded by m_
  std::vector<std::unique_ptr<QvSocket>> graves_;  // guarded by m_
};

}  // namespace

extern "C" {
CQvSocket* CreateQvSocket(CQvSocketEventHandler* handler) {
  if (!handler) return nullptr;
  Sockets& sockets = Sockets::Get();
  sockets.Collect();
  try {
    auto s = std::make_unique<QvSocket>(handler);
    return sockets.Add(s.get()) ? s.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}
void DestroyQvSocket(CQvSocket* socket) {
  auto* s = static_cast<QvSocket*>(socket);
  Sockets& sockets = Sockets::Get();
  if (s && !sockets.Remove(s)) {
    s->BeginDestroy();  // the process's end joins its thread
    return;
  }
  if (s && s->OnIoThread()) {
    s->BeginDestroy();
    sockets.Adopt(s);
  } else {
    delete s;
  }
  if (s) sockets.Freed();
  sockets.Collect();
}
}

namespace qvlibwebsocket_testing {
void SetCaFile(const std::string& path) {
  std::lock_guard<std::mutex> g(Opts().m);
  Opts().caFile = path;
  Opts().caSet = true;
}
void SetTokenTimeoutMs(int ms) {
  std::lock_guard<std::mutex> g(Opts().m);
  Opts().tokenTimeoutMs = ms;
}
void SetReconnect(int maxAttempts, int delayMs) {
  std::lock_guard<std::mutex> g(Opts().m);
  Opts().maxAttempts = maxAttempts;
  Opts().retryDelayMs = delayMs;
}
void Reset() {
  std::lock_guard<std::mutex> g(Opts().m);
  Opts().caFile.clear();
  Opts().caSet = false;
  Opts().tokenTimeoutMs = 10000;
  Opts().maxAttempts = 5;
  Opts().retryDelayMs = 1000;
}
}  // namespace qvlibwebsocket_testing

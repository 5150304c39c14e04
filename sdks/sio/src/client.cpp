// The client runs every websocketpp call on its one I/O thread: public calls post work there.
// A generation number ties timers and handlers to the attempt that armed them, so nothing that
// belongs to a closed or failed attempt acts after it.
#include "sio/client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "packet.h"

namespace sio {

using namespace detail;
using WsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using Timer = boost::asio::steady_timer;

namespace {
constexpr size_t kMaxMessage = 1 << 20;

struct ParsedUrl {
  std::string host, port, nsp, query;
};

// "wss://host:port/nsp?query" (or https). False for anything else.
bool ParseUrl(const std::string& url, ParsedUrl* out) {
  std::string rest;
  if (url.rfind("wss://", 0) == 0)
    rest = url.substr(6);
  else if (url.rfind("https://", 0) == 0)
    rest = url.substr(8);
  else
    return false;
  auto q = rest.find('?');
  if (q != std::string::npos) {
    out->query = rest.substr(q + 1);
    rest.erase(q);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out->nsp = slash == std::string::npos ? "/" : rest.substr(slash);
  while (out->nsp.size() > 1 && out->nsp.back() == '/') out->nsp.pop_back();
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out->host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      out->port = authority.substr(close + 2);
    }
  } else {
    // No colon leaves npos, and substr(0, npos) then takes the whole authority as the host.
    auto colon = authority.rfind(':');
    out->host = authority.substr(0, colon);
    if (colon != std::string::npos) out->port = authority.substr(colon + 1);
  }
  if (out->port.empty()) out->port = "443";
  if (out->host.empty() || out->port.find_first_not_of("0123456789") != std::string::npos ||
      out->port.size() > 5)
    return false;
  // Query and namespace go unescaped into the request URL and the packets, so blanks, control
  // characters and fragments are refused here.
  for (char c : out->query + out->nsp)
    if (c <= ' ' || c == '#' || c == 0x7f) return false;
  return true;
}

// True for an IPv4 or IPv6 literal. Start uses it to leave out SNI, which carries host names only.
bool IsAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

// The whole state of one client, shared with its Socket handles so that a handle held past the
// client still finds valid memory. Fields of the first group are read and written under m or are
// atomic; those of the second need no lock because one thread alone touches them.
struct Socket::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {}

  // ------------------------------------------------ shared with other threads (under m)
  mutable std::mutex m;
  std::condition_variable cv;
  // The I/O thread reads the time-outs and caFile without the lock, which holds only while
  // SetReconnect writes nothing but the three reconnect fields. Lost reads those three under m.
  Options opt;
  std::function<void()> onOpen, onFail, onReconnecting;
  std::function<void(int, int)> onReconnect;
  std::function<void(const std::string&)> onClose, onSocketOpen, onSocketClose;
  std::map<std::string, EventHandler> handlers;
  // Copy of url.nsp for socket(), which runs on other threads and must not read url itself.
  std::string nspShared = "/";
  bool stopped = false;  // the I/O thread has ended (or is ending)

  // Copies of eioOpen and nsOpen that other threads read without the lock.
  std::atomic<bool> opened{false}, connected{false};
  // A connection is wanted: from Connect until Close or giving up. Each Connect and Close
  // takes a ticket, so giving up on an older connection never clears a newer one's flag.
  bool busy = false;
  uint64_t ticket = 0;
  uint64_t timerIds = 0;

  // ------------------------------------------------ I/O thread only
  WsClient ws;
  // The I/O context, taken once before the thread starts: other threads post to it without
  // calling into websocketpp.
  boost::asio::io_context* ioc = nullptr;
  std::thread io;
  // Moves on with each Attempt, Lost and Close; a timer from Arm acts only while it still has the
  // value it was armed with.
  uint64_t gen = 0;
  bool wanted = false;  // the user wants a connection
  uint64_t myTicket = 0;
  ParsedUrl url;
  std::string wsUrl;
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Names the current connection without owning it (a weak pointer). Once it is reset, callbacks
  // of the old connection no longer pass Current.
  websocketpp::connection_hdl hdl;
  bool wsOpen = false, eioOpen = false, nsOpen = false;
  int attempts = 0;
  int pingIntervalMs = 25000, pingTimeoutMs = 20000;
  std::unique_ptr<Timer> openTimer, pingTimer, retryTimer, shutdownTimer;
  struct Pending {
    AckHandler handler;
    std::unique_ptr<Timer> timer;
  };
  std::map<int64_t, Pending> acks;
  // Not reset between connections, so an id is never used twice within one client.
  int64_t nextAck = 0;
  std::map<uint64_t, std::unique_ptr<Timer>> userTimers;
  int closing = 0;  // connections whose close handshake is still running
  bool shuttingDown = false;

  // Runs once from the constructor. Handlers and ioc must be in place before the thread starts,
  // since nothing guards them afterwards.
  void Start() {
    ws.clear_access_channels(websocketpp::log::alevel::all);
    ws.clear_error_channels(websocketpp::log::elevel::all);
    ws.init_asio();
    ioc = &ws.get_io_service();
    // Without this, run() would return as soon as there is no work, and the thread would end
    // before the first Connect.
    ws.start_perpetual();
    ws.set_open_handshake_timeout(opt.openTimeoutMs);
    ws.set_close_handshake_timeout(opt.closeTimeoutMs);
    ws.set_tls_init_handler([this](websocketpp::connection_hdl) { return tls; });
    ws.set_socket_init_handler([this](websocketpp::connection_hdl,
                                      boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& s) {
      if (!IsAddress(url.host)) SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str());
    });
    ws.set_open_handler([this](websocketpp::connection_hdl h) { Guard([&] { OnWsOpen(h); }); });
    ws.set_fail_handler([this](websocketpp::connection_hdl h) {
      Guard([&] { OnWsDown(h, "connection failed"); });
    });
    ws.set_close_handler(
        [this](websocketpp::connection_hdl h) { Guard([&] { OnWsDown(h, "transport close"); }); });
    ws.set_message_handler([this](websocketpp::connection_hdl h, WsClient::message_ptr msg) {
      Guard([&] { OnWsMessage(h, msg); });
    });
    io = std::thread([this] {
      for (;;) {
        try {
          ws.run();
          break;
        } catch (...) {
          // A handler that threw: keep serving unless the client is going away.
          std::lock_guard<std::mutex> g(m);
          if (stopped) break;
        }
      }
    });
  }

  template <class F>
  static void Guard(F&& f) {
    try {
      f();
    } catch (...) {
      // Nothing thrown inside a handler may reach the I/O loop.
    }
  }

  bool OnIoThread() const { return std::this_thread::get_id() == io.get_id(); }

  template <class F>
  void Post(F&& f) {
    // Raw `this`: the handlers never outlive the I/O thread, which the client joins.
    boost::asio::post(*ioc, [f = std::forward<F>(f)]() mutable { Guard(f); });
  }

  template <class Ptr, class... A>
  void Fire(Ptr member, A&&... args) {
    std::remove_reference_t<decltype(this->*member)> f;
    {
      std::lock_guard<std::mutex> g(m);
      // The listener is copied under the lock and called after its release; it may then call
      // Close, Connect or a setter, which take m, without a deadlock.
      f = this->*member;
    }
    if (f) f(std::forward<A>(args)...);
  }

  std::unique_ptr<Timer> Arm(int ms, std::function<void()> fn) {
    auto t = std::make_unique<Timer>(*ioc);
    t->expires_after(std::chrono::milliseconds(ms));
    // cancel() cannot call back an expiry that is already queued; such a handler arrives without
    // an error, and the generation is what stops it after its attempt has ended.
    const uint64_t g = gen;
    t->async_wait([this, g, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || g != gen) return;
      Guard(fn);
    });
    return t;
  }

  static void Cancel(std::unique_ptr<Timer>& t) {
    if (t) t->cancel();
    t.reset();
  }

  // ------------------------------------------------ connecting

  void DoConnect(const std::string& u, uint64_t t) {
    Close(false);  // whatever ran before ends here, silently
    wanted = true;
    // Must be set before the checks below: Finish clears busy only when this ticket is the newest
    // one.
    myTicket = t;
    attempts = 0;
    if (!ParseUrl(u, &url) || !MakeTls()) {
      // Nothing to retry: the URL or the trust store cannot be used.
      Finish();
      Fire(&Impl::onFail);
      return;
    }
    {
      std::lock_guard<std::mutex> g(m);
      nspShared = url.nsp;
    }
    // ParseUrl took the brackets off; a host with a colon is an IPv6 address and needs them back
    // before the port.
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    wsUrl = "wss://" + host + ":" + url.port + "/socket.io/?EIO=4&transport=websocket" +
            (url.query.empty() ? "" : "&" + url.query);
    Attempt();
  }

  // Builds a new context for each Connect, because the host name to verify is bound into it.
  // Retries of the same Connect share the context.
  bool MakeTls() {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!opt.caFile.empty())
      ctx->load_verify_file(opt.caFile, ec);
    else
      ctx->set_default_verify_paths(ec);
    // Each call overwrites ec, so this tests the loading of the trust store. An unreadable caFile
    // ends the connect here instead of failing every handshake later.
    if (ec) return false;
    ctx->set_verify_callback(ssl::host_name_verification(url.host), ec);
    tls = ctx;
    return !ec;
  }

  void Attempt() {
    // Comes before Arm, so that the open timer belongs to this attempt.
    ++gen;
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr con = ws.get_connection(wsUrl, ec);
    if (ec) {
      Lost("invalid url");
      return;
    }
    con->set_max_message_size(kMaxMessage);
    // Stored before connect, since the handlers recognise the connection by it.
    hdl = con->get_handle();
    wsOpen = eioOpen = nsOpen = false;
    // Keeps running after the WebSocket has opened; only the server's CONNECT answer cancels it,
    // so a server that stalls in either handshake is noticed too.
    openTimer = Arm(opt.openTimeoutMs, [this] { Lost("open timeout"); });
    ws.connect(con);
  }

  bool Current(const websocketpp::connection_hdl& h) const {
    // Weak pointers have no ==; when neither is ordered before the other, both share one owner and
    // so name the same connection.
    return !hdl.owner_before(h) && !h.owner_before(hdl) && !hdl.expired();
  }

  void OnWsOpen(websocketpp::connection_hdl h) {
    if (!Current(h)) return;
    wsOpen = true;  // the Engine.IO open packet follows
  }

  // Fail and close both end up here. For the current connection this is a loss; for one that
  // DropConnection let go it only lowers the count Shutdown waits for.
  void OnWsDown(websocketpp::connection_hdl h, const char* why) {
    if (!Current(h)) {
      // A connection that was being closed on purpose has finished.
      if (closing > 0 && --closing == 0 && shuttingDown) ws.stop();
      return;
    }
    // The connection is over already. Left in place, the handle could make DropConnection count it
    // in `closing`, and no further callback would take it off again.
    hdl.reset();
    Lost(why);
  }

  void Send(const std::string& text) {
    // The error-code overload does not throw. The code is not looked at: a lost connection is
    // handled by OnWsDown and the timers.
    websocketpp::lib::error_code ec;
    ws.send(hdl, text, websocketpp::frame::opcode::text, ec);
  }

  void OnWsMessage(websocketpp::connection_hdl h, WsClient::message_ptr msg) {
    if (!Current(h) || msg->get_opcode() != websocketpp::frame::opcode::text) return;
    const std::string& p = msg->get_payload();
    if (p.empty()) return;
    // A first character that is not a digit gives a value outside the enum and falls to the
    // default case.
    switch (p[0] - '0') {
      case EIO_OPEN: {
        Json::Value v;
        if (eioOpen || !ParseJson(p.substr(1), &v) || !v.isObject()) return Lost("bad handshake");
        // A missing, non-integer or non-positive value leaves the present setting as it is.
        if (v["pingInterval"].isInt() && v["pingInterval"].asInt() > 0)
          pingIntervalMs = v["pingInterval"].asInt();
        if (v["pingTimeout"].isInt() && v["pingTimeout"].asInt() > 0)
          pingTimeoutMs = v["pingTimeout"].asInt();
        eioOpen = true;
        opened = true;
        ArmPing();
        // Socket.IO v5 connects no namespace by itself, not even "/"; nsOpen follows when the
        // server answers.
        Send(EncodeSio(SIO_CONNECT, url.nsp, -1, nullptr));
        Fire(&Impl::onOpen);
        return;
      }
      case EIO_CLOSE:
        return Lost("transport close");
      case EIO_PING:
        // A pong returns the data of its ping: "2probe" is answered with "3probe".
        Send("3" + p.substr(1));
        ArmPing();
        return;
      case EIO_MESSAGE:
        if (eioOpen) OnSio(p.substr(1));
        return;
      default:
        return;
    }
  }

  // The server pings every interval; silence for an interval plus its time-out is a loss.
  void ArmPing() {
    Cancel(pingTimer);
    // With the initial values this is 25000 + 20000, so 45 s after the latest ping.
    pingTimer = Arm(pingIntervalMs + pingTimeoutMs, [this] { Lost("ping timeout"); });
  }

  void OnSio(const std::string& text) {
    SioPacket pk;
    // Malformed packets and those of other namespaces are dropped without ending the session.
    if (!DecodeSio(text, &pk) || pk.nsp != url.nsp) return;
    switch (pk.type) {
      case SIO_CONNECT:
        if (nsOpen) return;
        nsOpen = true;
        connected = true;
        attempts = 0;
        Cancel(openTimer);
        Fire(&Impl::onSocketOpen, url.nsp);
        return;
      case SIO_CONNECT_ERROR:
        return Lost("connect error");
      case SIO_DISCONNECT:
        // The server ended the namespace: like socket.io clients, no reconnection.
        wanted = false;
        return Lost("io server disconnect");
      case SIO_EVENT: {
        if (!nsOpen) return;
        // DecodeSio has checked that the first element exists and is a text, so this cannot throw.
        // The rest becomes the arguments: ["e",1,2] gives [1,2].
        const std::string name = pk.data[0u].asString();
        Json::Value args(Json::arrayValue);
        for (Json::ArrayIndex i = 1; i < pk.data.size(); ++i) args.append(pk.data[i]);
        EventHandler h;
        {
          std::lock_guard<std::mutex> g(m);
          auto it = handlers.find(name);
          // Copied out so that the handler runs without the lock and may call On or Off for its
          // own event.
          if (it != handlers.end()) h = it->second;
        }
        if (h) h(args);
        // An id means the server wants an acknowledgement. It gets an empty array once the handler
        // has returned, also when no handler is registered.
        if (pk.id >= 0 && nsOpen) {
          Json::Value none(Json::arrayValue);
          Send(EncodeSio(SIO_ACK, url.nsp, pk.id, &none));
        }
        return;
      }
      case SIO_ACK: {
        auto it = acks.find(pk.id);
        // The id is unknown or its time-out came first; the handler has had its one call then.
        if (it == acks.end()) return;
        // Taken out of the map before it is called, so neither the timer nor a later loss can call
        // it again.
        AckHandler h = std::move(it->second.handler);
        Cancel(it->second.timer);
        acks.erase(it);
        Ack a;
        a.answered = true;
        a.args = pk.data;
        if (h) h(a);
        return;
      }
      default:
        return;  // binary packets are not used by this client
    }
  }

  void DoEmit(const std::string& event, const Json::Value& args, AckHandler ack, int timeoutMs) {
    // Emit looked at `connected` on the caller's thread; the namespace may have gone before this
    // ran, and the handler then gets its unanswered Ack here.
    if (!nsOpen) {
      if (ack) ack(Ack{});
      return;
    }
    Json::Value data(Json::arrayValue);
    data.append(event);
    // The arguments are spread behind the name: "token" with [1,2] goes out as ["token",1,2].
    for (const auto& a : args) data.append(a);
    int64_t id = -1;
    if (ack) {
      id = nextAck++;
      Pending& p = acks[id];
      p.handler = std::move(ack);
      // Zero is a real time-out that expires at once; only a negative value selects the client's
      // default.
      p.timer = Arm(timeoutMs >= 0 ? timeoutMs : opt.ackTimeoutMs, [this, id] {
        auto it = acks.find(id);
        if (it == acks.end()) return;
        AckHandler h = std::move(it->second.handler);
        acks.erase(it);
        if (h) h(Ack{});
      });
    }
    Send(EncodeSio(SIO_EVENT, url.nsp, id, &data));
  }

  // ------------------------------------------------ losing and closing

  // Ends the current attempt or session (its connection is already gone or is dropped here),
  // tells the listeners, and retries while attempts remain.
  void Lost(const char* reason) {
    // Saved first, because DropConnection clears both flags and they decide which listeners run.
    const bool wasOpen = eioOpen, wasNs = nsOpen;
    DropConnection(false);
    ++gen;
    FailAcks();
    if (wasNs) Fire(&Impl::onSocketClose, url.nsp);
    if (wasOpen) Fire(&Impl::onClose, std::string(reason));
    // Reached when the server ended the namespace: busy is cleared and onFail does not run.
    if (!wanted) return Finish();
    if (wasOpen) {
      attempts = 0;
      Fire(&Impl::onReconnecting);
    }
    int max, delay, delayMax;
    {
      std::lock_guard<std::mutex> g(m);
      max = opt.reconnectAttempts;
      delay = opt.reconnectDelayMs;
      delayMax = opt.reconnectDelayMaxMs;
    }
    if (!wanted) return Finish();  // a listener closed the client
    if (attempts >= max) {
      Finish();
      // After Finish, so that a Connect from inside this listener is accepted.
      Fire(&Impl::onFail);
      return;
    }
    ++attempts;
    // Doubles once for each attempt after the first, up to the maximum: 300 with a maximum of 1000
    // gives 300, 600, then 1200 cut to 1000.
    for (int i = 1; i < attempts && delay < delayMax; ++i) delay *= 2;
    delay = std::min(delay, delayMax);
    // A Close called from a listener is only posted, so it runs after this. It then cancels the
    // timer and moves the generation on, and no attempt follows.
    retryTimer = Arm(std::max(delay, 0), [this] {
      if (wanted) Attempt();
    });
    Fire(&Impl::onReconnect, attempts, delay);
  }

  void Finish() {
    wanted = false;
    std::lock_guard<std::mutex> g(m);
    // Example: Connect takes ticket 1, Close 2, the next Connect 3. When the first connection
    // finishes late, 3 differs from 1 and the new connection's busy stays set.
    if (ticket == myTicket) busy = false;
  }

  void FailAcks() {
    // Moved to a local map first, so the handlers run while `acks` is already empty.
    auto pending = std::move(acks);
    acks.clear();
    for (auto& [id, p] : pending) {
      Cancel(p.timer);
      if (p.handler) p.handler(Ack{});
    }
  }

  // Drops the current connection: a close handshake when it is open, else cut.
  void DropConnection(bool polite) {
    Cancel(openTimer);
    Cancel(pingTimer);
    Cancel(retryTimer);
    opened = false;
    connected = false;
    if (!hdl.expired()) {
      websocketpp::lib::error_code ec;
      WsClient::connection_ptr con = ws.get_con_from_hdl(hdl, ec);
      if (con) {
        // Only an open WebSocket can do a close handshake. One still connecting, or one whose
        // close call failed, is terminated.
        if (wsOpen) {
          if (polite && nsOpen) Send(EncodeSio(SIO_DISCONNECT, url.nsp, -1, nullptr));
          ws.close(hdl, websocketpp::close::status::normal, "", ec);
        }
        if (!wsOpen || ec) con->terminate(ec);
        // Stays counted until its fail or close callback reaches OnWsDown.
        ++closing;
      }
    }
    hdl.reset();
    wsOpen = eioOpen = nsOpen = false;
  }

  // The user's close: every state ends; only an open session's close listeners run.
  void Close(bool notify) {
    // Read before DropConnection clears them, as in Lost.
    const bool wasOpen = eioOpen, wasNs = nsOpen;
    wanted = false;
    DropConnection(true);
    ++gen;
    acks.clear();  // no acknowledgement handler runs after a close
    if (!notify) return;
    if (wasNs) Fire(&Impl::onSocketClose, url.nsp);
    if (wasOpen) Fire(&Impl::onClose, std::string("io client disconnect"));
  }

  // Last work of the I/O thread: close, let the close handshakes finish within the bound,
  // then stop.
  void Shutdown() {
    Close(false);
    for (auto& [id, t] : userTimers) t->cancel();
    shuttingDown = true;
    ws.stop_perpetual();
    // With nothing left to close, the loop stops now; otherwise the last OnWsDown stops it, or the
    // timer below.
    if (closing == 0) return ws.stop();
    shutdownTimer = std::make_unique<Timer>(*ioc);
    // The extra 100 ms let websocketpp's own close time-out act first; with the default options
    // the bound is 600 ms.
    shutdownTimer->expires_after(std::chrono::milliseconds(opt.closeTimeoutMs + 100));
    shutdownTimer->async_wait([this](const boost::system::error_code&) { ws.stop(); });
  }
};

// ------------------------------------------------ Socket

Socket::Socket(std::shared_ptr<Impl> impl, std::string nsp)
    : impl_(std::move(impl)), nsp_(std::move(nsp)) {}

void Socket::On(const std::string& event, EventHandler handler) {
  std::lock_guard<std::mutex> g(impl_->m);
  // One handler per event name, a later one replaces it. Handlers belong to the client, so they
  // outlast reconnections and are shared by all its Socket handles.
  impl_->handlers[event] = std::move(handler);
}

void Socket::Off(const std::string& event) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Does not wait for a call that is already running on the I/O thread.
  impl_->handlers.erase(event);
}

bool Socket::Emit(const std::string& event, const Json::Value& args, AckHandler ack,
                  int timeoutMs) {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->stopped) return false;
  }
  if (!impl_->connected) return false;
  // An array is taken as the list of arguments, null as no arguments and any other value as the
  // single one. To send one array as an argument, wrap it in another array.
  Json::Value list = args.isArray() ? args : Json::Value(Json::arrayValue);
  if (!args.isArray() && !args.isNull()) list.append(args);
  impl_->Post([impl = impl_.get(), event, list, ack = std::move(ack), timeoutMs]() mutable {
    impl->DoEmit(event, list, std::move(ack), timeoutMs);
  });
  return true;
}

// ------------------------------------------------ Client

Client::Client(Options options) : impl_(std::make_shared<Socket::Impl>(std::move(options))) {
  impl_->Start();
}

Client::~Client() {
  assert(!impl_->OnIoThread());
  {
    std::lock_guard<std::mutex> g(impl_->m);
    // Set before Shutdown is posted. Connect, Close, RunAfter and CancelTimer test it and post
    // under the same lock, so their work is queued ahead of Shutdown or refused.
    impl_->stopped = true;
  }
  impl_->Post([impl = impl_.get()] { impl->Shutdown(); });
  if (impl_->io.joinable() && !impl_->OnIoThread()) impl_->io.join();
}

void Client::OnOpen(std::function<void()> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onOpen = std::move(f);
}
void Client::OnFail(std::function<void()> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onFail = std::move(f);
}
void Client::OnReconnect(std::function<void(int, int)> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onReconnect = std::move(f);
}
void Client::OnReconnecting(std::function<void()> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onReconnecting = std::move(f);
}
void Client::OnClose(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onClose = std::move(f);
}
void Client::OnSocketOpen(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onSocketOpen = std::move(f);
}
void Client::OnSocketClose(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->onSocketClose = std::move(f);
}

// True only means accepted. An unusable URL is found on the I/O thread and reported through
// onFail.
bool Client::Connect(const std::string& url) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->stopped || impl_->busy) return false;
  // Set here and not on the I/O thread, so a second Connect is refused at once.
  impl_->busy = true;
  const uint64_t t = ++impl_->ticket;
  impl_->Post([impl = impl_.get(), url, t] { impl->DoConnect(url, t); });
  return true;
}

void Client::Close() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->stopped) return;
  impl_->busy = false;  // a Connect right after this one is accepted
  ++impl_->ticket;
  impl_->Post([impl = impl_.get()] { impl->Close(true); });
}

void Client::SetReconnect(int attempts, int delayMs, int delayMaxMs) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Read at the next loss; a retry already scheduled keeps its delay.
  impl_->opt.reconnectAttempts = attempts;
  impl_->opt.reconnectDelayMs = delayMs;
  impl_->opt.reconnectDelayMaxMs = delayMaxMs;
}

uint64_t Client::RunAfter(int ms, std::function<void()> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->stopped) return 0;
  // Ids start at 1, so the 0 returned above never names a timer.
  const uint64_t id = ++impl_->timerIds;
  impl_->Post([impl = impl_.get(), id, ms, f = std::move(f)]() mutable {
    // Not made with Arm, whose generation check would drop the timer at the next reconnection.
    auto t = std::make_unique<Timer>(*impl->ioc);
    t->expires_after(std::chrono::milliseconds(std::max(ms, 0)));
    t->async_wait([impl, id, f = std::move(f)](const boost::system::error_code& ec) {
      // Erasing also claims the timer: zero means CancelTimer took it first, even when the expiry
      // was already queued.
      if (ec || impl->userTimers.erase(id) == 0) return;
      Socket::Impl::Guard(f);
    });
    // Stored after async_wait without a race, as the handler needs this same thread to run.
    impl->userTimers[id] = std::move(t);
  });
  return id;
}

void Client::CancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->stopped) return;
  impl_->Post([impl = impl_.get(), id] {
    auto it = impl->userTimers.find(id);
    // Finished and unknown ids are ignored.
    if (it == impl->userTimers.end()) return;
    it->second->cancel();
    impl->userTimers.erase(it);
  });
}

bool Client::Opened() const { return impl_->opened; }
bool Client::Connected() const { return impl_->connected; }

std::shared_ptr<Socket> Client::socket() {
  std::string nsp;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    nsp = impl_->nspShared;
  }
  return std::make_shared<Socket>(impl_, nsp);
}

}  // namespace sio

/*
 * Runs a loopback server that exchanges length-prefixed texts with its clients and can start
 * Vantor while none is connected. Incoming texts go from a client's reader thread through inbound_
 * to the dispatch thread, which calls the handler. Outgoing texts go from PostText through
 * outbound_ to the send thread, which waits for a client and queues the frame for each one's
 * writer thread. Full queues drop texts instead of blocking. Stop clears running_ first, wakes the
 * waiting threads and joins them before it closes the listening socket; after that the server
 * cannot be started again.
 */
#include "link/local_link_server.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/repeat_limiter.h"
#include "common/secrets.h"
#include "link/vantor_launcher.h"
#include "platform/loopback_socket.h"
#include "platform/thread.h"
#include "services/json_log.h"

using namespace std::chrono_literals;

namespace {
// Drops are told at most once a second, with their running count.
RepeatLimiter g_inboundDropLog(1s), g_outboundDropLog(1s), g_clientDropLog(1s);

using platform::WriteStatus;

// True once `fd` has something to read (or is closed or shut down) within `limit`.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  const auto due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew after each interrupted poll, so signals do not stretch the limit. Rounding
    // up lets a remaining 0.4 ms poll for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

// A thread the system refuses (no threads left for this user, say) is logged; the caller closes
// what needed it.
template <class Body>
bool StartThread(std::thread& thread, const char* name, Body&& body) {
  int error = 0;
  if (platform::StartThread(thread, name, std::forward<Body>(body), &error)) return true;
  LogCommon("LocalLinkServer: cannot start a thread: %s", std::strerror(error));
  return false;
}
}  // namespace

// Never waits for room: a full or stopped queue returns false, and the caller counts the drop.
bool StringQueue::Push(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || texts_.size() >= capacity_) return false;
    texts_.push_back(std::move(text));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> StringQueue::Pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return stopped_ || !texts_.empty(); });
  // Stopping wins over waiting texts: whatever is still queued then is not delivered.
  if (stopped_ || texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

void StringQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

LocalLinkServer::LocalLinkServer(Handler handler)
    : LocalLinkServer(std::move(handler), Options{}) {}

LocalLinkServer::LocalLinkServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

// The threads capture this, so they must have ended before the members go away.
LocalLinkServer::~LocalLinkServer() { Stop(); }

// Returns the listening descriptor or -1. Start logs a failure; the accept thread's repeated tries
// pass false to keep the log from filling.
int LocalLinkServer::Listen(int port, bool logFailure) {
  const platform::LoopbackListener listener = platform::ListenLoopback(port, 10);
  if (listener.fd < 0) {
    if (!logFailure) return -1;
    switch (listener.failed) {
      case platform::LoopbackListener::kCreate:
        LogCommon("Create Socket Failed::%d", listener.error);
        break;
      case platform::LoopbackListener::kBind:
        LogCommon("bind Socket Failed::%d", listener.error);
        break;
      default:
        LogCommon("listen Socket Failed::%d", listener.error);
        break;
    }
    return -1;
  }
  boundPort_ = listener.port;
  return listener.fd;
}

// False does not always mean stopped: when only the listening fails, the threads run on and the
// accept thread keeps trying the port. When a thread cannot be started, the server is stopped for
// good.
bool LocalLinkServer::Start() {
  if (!running_ || acceptThread_.joinable()) return false;
  // A negative port option selects the usual link port; other values, including 0, are used as
  // given.
  const int port = options_.port < 0 ? locallink::LinkPort() : options_.port;
  const int fd = Listen(port, true);
  listenFd_ = fd;
  if (options_.watchVantor)
    launcher_ = std::make_unique<VantorLauncher>(options_.vantorPath, options_.vantorName);

  const bool started =
      StartThread(dispatchThread_, "LinkDispatch", [this] { DispatchThread(); }) &&
      StartThread(acceptThread_, "LinkAccept", [this, port] { AcceptThread(port); }) &&
      (!launcher_ ||
       StartThread(watchdogThread_, "LinkWatchdog", [this] { WatchVantorThread(); })) &&
      StartThread(sendThread_, "LinkSend", [this] { SendThread(); });
  if (!started) {
    Stop();
    return false;
  }
  return fd >= 0;
}

void LocalLinkServer::Stop() {
  std::call_once(stopOnce_, [this] {
    // Set before any wake-up, because the woken threads test it to decide whether to end.
    running_ = false;
    inbound_.Stop();
    outbound_.Stop();
    // Each wake-up is signalled under the mutex its waiter checks, so none is lost.
    { std::lock_guard<std::mutex> lock(watchMutex_); }
    watchCv_.notify_all();
    { std::lock_guard<std::mutex> lock(stopMutex_); }
    stopCv_.notify_all();
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      for (auto& client : clients_) {
        // Shutting the socket down ends a reader blocked in Recv, and closing the queue ends a
        // writer that waits for frames.
        client->socket->Shutdown();
        CloseQueue(*client);
      }
    }
    clientCv_.notify_all();
    // Wakes the accept call; the descriptor is closed only after the accept thread has ended.
    // The accept thread stores a descriptor only while running, checked under stopMutex_.
    if (const int fd = listenFd_.load(); fd >= 0) platform::ShutdownSocket(fd);

    // The accept thread is joined before the receivers are collected: it is the one that adds
    // them, so none can appear afterwards.
    for (std::thread* t : {&watchdogThread_, &acceptThread_, &dispatchThread_, &sendThread_})
      if (t->joinable()) t->join();
    std::list<Receiver> receivers;
    {
      std::lock_guard<std::mutex> lock(receiverMutex_);
      receivers.swap(receivers_);
    }
    // Joined without receiverMutex_. Each reader joins its own writer before it ends, so this
    // waits for the writers too.
    for (auto& r : receivers)
      if (r.thread.joinable()) r.thread.join();
    if (const int fd = listenFd_.exchange(-1); fd >= 0) platform::CloseSocket(fd);
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients_.clear();
  });
}

void LocalLinkServer::PostText(const std::string& text) {
  // Raised before the push so that Flush cannot see zero while the text is already queued; taken
  // back when the push fails.
  ++outboundPending_;
  if (outbound_.Push(text)) return;
  --outboundPending_;
  const uint64_t dropped = ++outboundDropped_;
  if (running_ && g_outboundDropLog.Due())
    LogCommon("PostText: queue full, %llu texts dropped so far",
              static_cast<unsigned long long>(dropped));
}

size_t LocalLinkServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(clientMutex_);
  return clients_.size();
}

void LocalLinkServer::CloseQueue(Client& client) {
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    client.closing = true;
  }
  client.cv.notify_all();
}

// A frame that does not fit is dropped whole, so the client's stream stays in step. The limit
// covers waiting frames only, as the writer takes a frame's size off when it starts sending it.
void LocalLinkServer::Enqueue(Client& client, const std::string& frame) {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    // A closing client's frames are discarded without being counted as drops.
    if (client.closing) return;
    if (client.bytes + frame.size() > kMaxClientBytes) {
      dropped = ++client.dropped;
    } else {
      client.frames.push_back(frame);
      client.bytes += frame.size();
    }
  }
  if (dropped == 0) {
    client.cv.notify_one();
  } else if (g_clientDropLog.Due()) {
    LogCommon("SendMsg fail: client %s port:%d reads too slowly, %llu frames dropped so far",
              client.address.c_str(), client.port, static_cast<unsigned long long>(dropped));
  }
}

// The result is the size of the encoded frame, whether or not any client took it. Text beyond
// kAddonSendMax bytes is cut off.
int32_t LocalLinkServer::SendMsg(const std::string& text) {
  const std::string frame =
      locallink::EncodeFrame(std::string_view(text).substr(0, locallink::kAddonSendMax));
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // Copying the shared pointers lets the frames be queued without clientMutex_ and keeps a
    // client alive that is removed meanwhile.
    clients = clients_;
  }
  for (const auto& client : clients) Enqueue(*client, frame);
  return static_cast<int32_t>(frame.size());
}

// True only when every accepted text has been handed to the clients' sockets; false when time runs
// out, no client is connected or the server is stopping.
bool LocalLinkServer::Flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::shared_ptr<Client>> clients;
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      clients = clients_;
    }
    if (clients.empty() || !running_) return false;
    // Read before the client queues: SendThread lowers the count only after SendMsg has queued the
    // frames, so a text on its way shows up in one place or the other.
    bool written = outboundPending_.load() == 0;
    for (const auto& client : clients) {
      std::lock_guard<std::mutex> lock(client->mutex);
      written = written && client->frames.empty() && !client->writing;
    }
    if (written) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short steps: this runs once, at the end, for a few frames.
    WaitStopFor(5ms);
  }
}

// Sleeps for the duration unless Stop comes first; true means the server is stopping.
bool LocalLinkServer::WaitStopFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return stopCv_.wait_for(lock, duration, [this] { return !running_; });
}

void LocalLinkServer::DispatchThread() {
  while (running_) {
    // Empty only once the queue is stopped, and running_ is false by then, so the loop ends. The
    // handler gets one text at a time; while it runs, later ones wait in inbound_.
    std::optional<std::string> text = inbound_.Pop();
    if (text && handler_) handler_(*text);
  }
}

void LocalLinkServer::JoinFinishedReceivers() {
  std::lock_guard<std::mutex> lock(receiverMutex_);
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    if (it->done->load()) {
      // Waits only briefly, since done is the last thing a reader sets. Readers never take
      // receiverMutex_, so holding it here cannot deadlock.
      it->thread.join();
      it = receivers_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalLinkServer::AcceptThread(int port) {
  // The port may be taken (another program, an earlier classroom client ending): try again after
  // each pause until it is free or the server stops.
  for (int attempts = 1; listenFd_.load() < 0; ++attempts) {
    // Waits first, because Start has just tried the port. For the same reason the count begins at
    // 1 and the log adds one: success on the first try here is reported as 2 attempts.
    if (WaitStopFor(options_.listenRetry)) return;
    const int fd = Listen(port, false);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      // Stop clears running_ and then passes through stopMutex_ before it reads listenFd_. So
      // either it sees the descriptor stored here, or this check sees the stop and closes the
      // descriptor itself.
      if (!running_) {
        platform::CloseSocket(fd);
        return;
      }
      listenFd_ = fd;
    }
    LogCommon("LocalLinkServer: listening on port %d after %d attempts", boundPort_.load(),
              attempts + 1);
    { std::lock_guard<std::mutex> lock(watchMutex_); }
    // The watchdog holds back from starting Vantor until listenFd_ is set.
    watchCv_.notify_all();
  }
  while (running_) {
    int fd = -1, err = 0;
    const platform::AcceptResult accepted = platform::AcceptConnection(listenFd_.load(), fd, err);
    if (accepted != platform::AcceptResult::kAccepted) {
      // Stop shuts the listening socket down to wake this call, so a failure during a stop is
      // expected and not logged.
      if (!running_) break;
      if (accepted == platform::AcceptResult::kRetry) continue;
      // Out of descriptors or memory: try again later instead of spinning.
      LogCommon("accept Socket Failed::%d", err);
      WaitStopFor(100ms);
      continue;
    }
    AddClient(fd);
  }
}

void LocalLinkServer::AddClient(int fd) {
  auto client = std::make_shared<Client>();
  client->socket = std::make_shared<locallink::Socket>(fd);
  locallink::PeerAddress(fd, client->address, client->port);
  if (!locallink::PeerIsSameUser(fd)) {
    LogCommon("refused client socket of another user::%s  port:%d", client->address.c_str(),
              client->port);
    return;  // closed with the last reference
  }
  // Collects readers that have ended since the last connection, so their threads do not pile up
  // until Stop.
  JoinFinishedReceivers();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // Checked under clientMutex_, which Stop takes after clearing running_: the client is either
    // in the list Stop walks or refused here.
    if (!running_) return;
    if (clients_.size() >= kMaxClients) {
      LogCommon("refused client socket::%s  port:%d, %zu connections already",
                client->address.c_str(), client->port, clients_.size());
      return;
    }
    clients_.push_back(client);
  }
  LogCommon(" from client socket connect::%s  port:%d", client->address.c_str(), client->port);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread reader;
  // The writer starts first because the reader joins it at its end. If the reader cannot be
  // started, the writer may already be running, so it is told to close and joined here.
  if (!StartThread(client->writer, "LinkWriter", [this, client] { WriterThread(client); }) ||
      !StartThread(reader, "LinkReader", [this, client, done] { RecvMsgThread(client, done); })) {
    LogCommon("client socket::%s  port:%d closed: no thread for it", client->address.c_str(),
              client->port);
    RemoveClient(client);
    CloseQueue(*client);
    if (client->writer.joinable()) client->writer.join();
    return;
  }
  // SendThread may be holding a text until the first client is there.
  clientCv_.notify_all();
  std::lock_guard<std::mutex> lock(receiverMutex_);
  receivers_.push_back(Receiver{std::move(reader), done});
}

// Harmless for a client no longer in the list. clientMutex_ is released before watchMutex_ is
// taken, because the watchdog calls ClientCount with watchMutex_ held; nesting them the other way
// round here could deadlock.
void LocalLinkServer::RemoveClient(const std::shared_ptr<Client>& client) {
  client->socket->Shutdown();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  { std::lock_guard<std::mutex> lock(watchMutex_); }
  watchCv_.notify_all();
}

void LocalLinkServer::RecvMsgThread(std::shared_ptr<Client> client,
                                    std::shared_ptr<std::atomic<bool>> done) {
  // Waits as long as it takes for a frame's first byte, then only until the frame's time is up.
  std::optional<std::chrono::steady_clock::time_point> frameDue;
  bool frameTimedOut = false;
  const locallink::ReadFn read = [&](void* buffer, size_t len) -> std::ptrdiff_t {
    if (frameDue) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *frameDue - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(client->socket->fd(), left)) {
        frameTimedOut = true;
        return -1;
      }
    }
    const std::ptrdiff_t got = client->socket->Recv(buffer, len);
    // The clock starts with the first bytes of a frame and covers header and text together. A
    // quiet client may stay connected for any time, but one that stops in the middle of a frame is
    // closed after frameTimeout.
    if (got > 0 && !frameDue) frameDue = std::chrono::steady_clock::now() + options_.frameTimeout;
    return got;
  };
  while (running_) {
    std::string text;
    locallink::ReadStatus status;
    for (;;) {
      frameDue.reset();
      unsigned char header[4];
      status = locallink::ReadExact(read, header, sizeof header);
      if (status != locallink::ReadStatus::kText) break;
      // The length is four bytes, highest first: 00 00 01 2C is 256 + 44 = 300 bytes of text.
      const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | uint32_t{header[3]};
      if (n == 0) continue;  // an empty frame carries nothing
      // Checked before the text is allocated, so a bad length cannot claim the memory. The
      // connection ends, as the rest of the stream can no longer be split into frames.
      if (n > locallink::kMaxText) {
        status = locallink::ReadStatus::kTooLong;
        break;
      }
      text.assign(n, '\0');
      status = locallink::ReadExact(read, text.data(), n);
      if (status == locallink::ReadStatus::kText) {
        // The text ends at its first zero byte; the rest of the frame has been read and is
        // dropped.
        const size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
      }
      break;
    }
    if (status == locallink::ReadStatus::kTooLong)
      LogCommon("RecvMsgThread:: frame longer than %zu bytes, connection closed",
                locallink::kMaxText);
    if (frameTimedOut)
      LogCommon("RecvMsgThread:: client %s port:%d did not finish a frame within %lld ms, "
                "connection closed",
                client->address.c_str(), client->port,
                static_cast<long long>(options_.frameTimeout.count()));
    // Anything but a complete text ends the connection: a close, a read error, a timeout or an
    // oversized frame.
    if (status != locallink::ReadStatus::kText) break;
    LogCommon("RecvMsgThread:: %s", MaskSecrets(text).c_str());
    // With the dispatch queue full the text is dropped and the connection goes on, so a slow
    // handler does not hold up the reader.
    if (!inbound_.Push(std::move(text))) {
      const uint64_t dropped = ++inboundDropped_;
      if (running_ && g_inboundDropLog.Due())
        LogCommon("RecvMsgThread:: too many texts waiting, %llu dropped so far",
                  static_cast<unsigned long long>(dropped));
    }
  }
  RemoveClient(client);
  CloseQueue(*client);
  // The writer must have ended before done is set; JoinFinishedReceivers and Stop rely on that and
  // join only the reader.
  if (client->writer.joinable()) client->writer.join();
  *done = true;
}

void LocalLinkServer::WriterThread(std::shared_ptr<Client> client) {
  for (;;) {
    std::string frame;
    {
      std::unique_lock<std::mutex> lock(client->mutex);
      client->cv.wait(lock, [&] { return client->closing || !client->frames.empty(); });
      if (client->closing) return;  // what is still queued is dropped, as at Stop
      frame = std::move(client->frames.front());
      client->frames.pop_front();
      client->bytes -= frame.size();
      // Set under the same lock that takes the frame out, so Flush never finds an empty queue
      // while a frame is still being written.
      client->writing = true;
    }
    int error = 0;
    // Writes without the client's mutex, so Enqueue can add frames during a slow send.
    const WriteStatus status = platform::WriteWithin(client->socket->fd(), frame.data(),
                                                     frame.size(), options_.sendTimeout, error);
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      client->writing = false;
    }
    if (status == WriteStatus::kSent) {
      LogCommon("SendMsg ok ");
      continue;
    }
    if (status == WriteStatus::kTimedOut)
      LogCommon("SendMsg fail: client %s port:%d read nothing for %lld ms, connection closed",
                client->address.c_str(), client->port,
                static_cast<long long>(options_.sendTimeout.count()));
    else
      LogCommon("SendMsg fail:%d", error);
    // A frame cut short breaks the stream: the receive thread sees the shutdown and removes it.
    client->socket->Shutdown();
    // Leaves removal to the reader. Until then Enqueue may still add frames, which go unsent.
    return;
  }
}

void LocalLinkServer::SendThread() {
  while (running_) {
    std::optional<std::string> text = outbound_.Pop();
    if (!text) continue;
    {
      std::unique_lock<std::mutex> lock(clientMutex_);
      // Holds the text taken until a client connects; later ones wait in outbound_ up to its
      // capacity.
      clientCv_.wait(lock, [this] { return !running_ || !clients_.empty(); });
      // A text taken while a client is connected still goes out when Stop comes meanwhile.
      if (clients_.empty()) break;
    }
    SendMsg(*text);
    // Lowered only after SendMsg has queued the frames, as Flush relies on.
    --outboundPending_;
  }
}

// Holds watchMutex_ except while waiting. RemoveClient, the accept thread and Stop pass through
// that mutex before they notify, so a change between a check and the wait is not missed.
void LocalLinkServer::WatchVantorThread() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  // Nothing to start Vantor for until the server listens.
  watchCv_.wait(lock, [this] { return !running_ || listenFd_.load() >= 0; });
  while (running_) {
    if (ClientCount() > 0) {
      // With a client connected there is nothing to start; the thread sleeps until the last one
      // has gone or the server stops.
      launcher_->Connected();
      watchCv_.wait(lock, [this] { return !running_ || ClientCount() == 0; });
      continue;
    }
    // The longest pause between looks: a launcher wait of 300 ms pauses 300 ms, one of 4 s pauses
    // 1 s and is then asked for again. After Launch it is also 1 s.
    std::chrono::milliseconds pause = 1s;
    if (!launcher_->IsRunning()) {
      // After quick exits the launcher asks for a longer pause before the next start.
      const std::chrono::milliseconds wait = launcher_->TimeToNextStart();
      if (wait.count() > 0)
        pause = std::min<std::chrono::milliseconds>(wait, 1s);
      else
        launcher_->Launch();
    }
    // Pause before looking again; Stop ends the pause at once.
    watchCv_.wait_for(lock, pause, [this] { return !running_.load(); });
  }
}

#include "link/local_link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "services/json_log.h"
#include "link/vantor_launcher.h"

using namespace std::chrono_literals;

void StringQueue::Push(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(text));
  }
  cv_.notify_one();
}

std::optional<std::string> StringQueue::Pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return stopped_ || !texts_.empty(); });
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

LocalLinkServer::~LocalLinkServer() { Stop(); }

bool LocalLinkServer::Start() {
  if (listenFd_ >= 0 || !running_) return false;
  const int port = options_.port < 0 ? locallink::LinkPort() : options_.port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    LogCommon("Create Socket Failed::%d", errno);
    return false;
  }
  // A server made after an earlier one was stopped must not be kept off the port by the
  // earlier connections' TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    LogCommon("bind Socket Failed::%d", errno);
    ::close(fd);
    return false;
  }
  if (::listen(fd, 10) != 0) {
    LogCommon("listen Socket Failed::%d", errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  if (options_.watchVantor)
    launcher_ = std::make_unique<VantorLauncher>(options_.vantorPath, options_.vantorName);

  dispatchThread_ = std::thread(&LocalLinkServer::DispatchThread, this);
  acceptThread_ = std::thread(&LocalLinkServer::AcceptThread, this);
  if (launcher_) watchdogThread_ = std::thread(&LocalLinkServer::WatchVantorThread, this);
  sendThread_ = std::thread(&LocalLinkServer::SendThread, this);
  return true;
}

void LocalLinkServer::Stop() {
  std::call_once(stopOnce_, [this] {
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
      for (auto& client : clients_) client->socket->Shutdown();
    }
    clientCv_.notify_all();
    // Wakes the accept call; the descriptor is closed only after the accept thread has ended.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);

    for (std::thread* t : {&watchdogThread_, &acceptThread_, &dispatchThread_, &sendThread_})
      if (t->joinable()) t->join();
    std::list<Receiver> receivers;
    {
      std::lock_guard<std::mutex> lock(receiverMutex_);
      receivers.swap(receivers_);
    }
    for (auto& r : receivers)
      if (r.thread.joinable()) r.thread.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients_.clear();
  });
}

void LocalLinkServer::PostText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(flushMutex_);
    ++unsent_;
  }
  outbound_.Push(text);
}

void LocalLinkServer::Sent() {
  {
    std::lock_guard<std::mutex> lock(flushMutex_);
    if (unsent_ > 0) --unsent_;
  }
  flushCv_.notify_all();
}

bool LocalLinkServer::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(flushMutex_);
  return flushCv_.wait_for(lock, limit, [this] {
    return unsent_ == 0 || ClientCount() == 0 || !running_;
  }) && unsent_ == 0 && ClientCount() > 0;
}

size_t LocalLinkServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(clientMutex_);
  return clients_.size();
}

int32_t LocalLinkServer::SendMsg(const std::string& text) {
  std::lock_guard<std::mutex> sendLock(sendLock_);
  const std::string frame =
      locallink::EncodeFrame(std::string_view(text).substr(0, locallink::kAddonSendMax));
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients = clients_;
  }
  for (const auto& client : clients) {
    int error = 0;
    if (locallink::SendAll(client->socket->fd(), frame.data(), frame.size(), &error) ==
        locallink::SendStatus::kSent)
      LogCommon("SendMsg ok ");
    else
      LogCommon("SendMsg fail:%d", error);
  }
  return static_cast<int32_t>(frame.size());
}

bool LocalLinkServer::WaitStopFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return stopCv_.wait_for(lock, duration, [this] { return !running_; });
}

void LocalLinkServer::DispatchThread() {
  while (running_) {
    std::optional<std::string> text = inbound_.Pop();
    if (text && handler_) handler_(*text);
  }
}

void LocalLinkServer::JoinFinishedReceivers() {
  std::lock_guard<std::mutex> lock(receiverMutex_);
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = receivers_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalLinkServer::AcceptThread() {
  while (running_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) break;
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: try again later instead of spinning.
      LogCommon("accept Socket Failed::%d", err);
      WaitStopFor(100ms);
      continue;
    }
    auto client = std::make_shared<Client>();
    client->socket = std::make_shared<locallink::Socket>(fd);
    locallink::PeerAddress(fd, client->address, client->port);
    if (!locallink::PeerIsSameUser(fd)) {
      LogCommon("refused client socket of another user::%s  port:%d", client->address.c_str(),
                client->port);
      continue;  // closed with the last reference
    }
    LogCommon(" from client socket connect::%s  port:%d", client->address.c_str(), client->port);
    JoinFinishedReceivers();
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      if (!running_) break;
      clients_.push_back(client);
    }
    clientCv_.notify_all();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(receiverMutex_);
    receivers_.push_back(
        Receiver{std::thread(&LocalLinkServer::RecvMsgThread, this, client, done), done});
  }
}

void LocalLinkServer::RemoveClient(const std::shared_ptr<Client>& client) {
  client->socket->Shutdown();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  { std::lock_guard<std::mutex> lock(watchMutex_); }
  watchCv_.notify_all();
  { std::lock_guard<std::mutex> lock(flushMutex_); }
  flushCv_.notify_all();
}

void LocalLinkServer::RecvMsgThread(std::shared_ptr<Client> client,
                                    std::shared_ptr<std::atomic<bool>> done) {
  const locallink::ReadFn read = client->socket->Reader();
  while (running_) {
    std::string text;
    const locallink::ReadStatus status = locallink::ReadFrame(read, locallink::kMaxText, text);
    if (status == locallink::ReadStatus::kTooLong)
      LogCommon("RecvMsgThread:: frame longer than %zu bytes, connection closed",
                locallink::kMaxText);
    if (status != locallink::ReadStatus::kText) break;
    LogCommon("RecvMsgThread:: %s", locallink::MaskSecrets(text).c_str());
    inbound_.Push(std::move(text));
  }
  RemoveClient(client);
  *done = true;
}

void LocalLinkServer::SendThread() {
  while (running_) {
    std::optional<std::string> text = outbound_.Pop();
    if (!text) continue;
    {
      std::unique_lock<std::mutex> lock(clientMutex_);
      clientCv_.wait(lock, [this] { return !running_ || !clients_.empty(); });
      // A text taken while a client is connected still goes out when Stop comes meanwhile.
      if (clients_.empty()) break;
    }
    SendMsg(*text);
    Sent();
  }
}

void LocalLinkServer::WatchVantorThread() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (running_) {
    if (ClientCount() > 0) {
      watchCv_.wait(lock, [this] { return !running_ || ClientCount() == 0; });
      continue;
    }
    if (!launcher_->IsRunning()) launcher_->Launch();
    // Pause one second before looking again; Stop ends the pause at once.
    watchCv_.wait_for(lock, 1s, [this] { return !running_.load(); });
  }
}

/*
 * Keeps one socket alive from a single receive thread, which connects, reads frames and reconnects
 * in a loop, while other threads send through the same socket. The socket pointer and the waiting
 * texts are guarded by socketMutex_, which is held only briefly and not across a read or a send;
 * sendMutex_ orders the senders. Close stops the loop by clearing running_, shutting the socket
 * down and waking the pause before it joins the thread.
 */
#include "services/iocp_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/repeat_limiter.h"
#include "common/secrets.h"
#include "platform/socket.h"

using namespace std::chrono_literals;

IocpClient::IocpClient(platform::MessageWindow* window, int port, PeerFn onPeer)
    : port_(port < 0 ? locallink::LinkPort() : port), window_(window), onPeer_(std::move(onPeer)) {
  // Started in the body because thread_ is declared before the mutexes and log limiters the thread
  // uses; in the initializer list it could run before they exist.
  thread_ = std::make_shared<std::thread>(&IocpClient::RecvMsgThread, this);
}

IocpClient::~IocpClient() {
  // The join must come first: destroying a std::thread that is still joinable terminates the
  // program.
  Close();
  thread_.reset();
}

bool IocpClient::IsConnected() const {
  std::lock_guard<std::mutex> lock(socketMutex_);
  return socket_ != nullptr;
}

bool IocpClient::Connect(const char* host, int port) {
  port_ = port;
  const platform::TcpConnectResult made = platform::ConnectTcp(host, port);
  if (made.failure == platform::TcpConnectResult::kSocket) {
    LogPrint("init Socket fail,error info :%d", made.error);
    return false;
  }
  if (made.failure == platform::TcpConnectResult::kAddress) {
    LogPrint("error: invalid server address");
    return false;
  }
  if (made.failure == platform::TcpConnectResult::kConnect) {
    const int error = made.error;
    uint64_t heldBack = 0;
    if (connectFailLog_.Due(&heldBack)) {
      if (heldBack > 0)
        LogPrint("connect fail,error :%d (%llu more since)", error,
                 static_cast<unsigned long long>(heldBack));
      else
        LogPrint("connect fail,error :%d", error);
    }
    return false;
  }
  const int fd = made.fd;
  auto socket = std::make_shared<locallink::Socket>(fd);
  if (!locallink::PeerIsSameUser(fd)) {
    // Retried every second for as long as that server stays: said once per interval.
    uint64_t heldBack = 0;
    if (refusedLog_.Due(&heldBack)) {
      if (heldBack > 0)
        LogPrint("connect refused: the link server belongs to another user (%llu more since)",
                 static_cast<unsigned long long>(heldBack));
      else
        LogPrint("connect refused: the link server belongs to another user");
    }
    return false;
  }
  std::lock_guard<std::mutex> lock(socketMutex_);
  // Close may have run meanwhile; it must not find a socket it did not shut down.
  if (!running_) return false;
  socket_ = std::move(socket);
  return true;
}

void IocpClient::DropSocket(const locallink::SocketPtr& socket) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  // Clears only the connection the caller gave up, so a different one stored since then stays.
  if (socket_ == socket) socket_.reset();
}

std::chrono::milliseconds IocpClient::BrokenPause(int brokenConnections) {
  if (brokenConnections <= 0) return 0ms;
  // One broken connection gives 100 ms, two give 200 ms, seven give 6400 ms; the eighth would give
  // 12800 ms and is cut to 10 s. Stopping at 16 doublings keeps the shift and the product in range
  // however long the row gets.
  const int doublings = std::min(brokenConnections - 1, 16);
  return std::min<std::chrono::milliseconds>(kFirstBrokenPause * (1 << doublings), kMaxBrokenPause);
}

void IocpClient::Pause(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) return;
  std::unique_lock<std::mutex> lock(socketMutex_);
  // Close clears running_ under this mutex, so the stop cannot slip in between the predicate's
  // check and the wait. A pause begun after the stop returns at once.
  stopCv_.wait_for(lock, pause, [this] { return !running_.load(); });
}

void IocpClient::RecvMsgThread() {
  // Connections in a row that ended before they carried a frame (or that sent garbage): a
  // server that accepts and fails at once is not hammered; the pause grows with each.
  int broken = 0;
  bool healthy = false;
  bool peerTold = false;  // of this connection
  auto connectedAt = std::chrono::steady_clock::now();
  while (running_) {
    locallink::SocketPtr socket;
    {
      std::lock_guard<std::mutex> lock(socketMutex_);
      // A copy of the shared pointer lets the read block without the lock, and keeps the socket
      // object alive if Close resets the member.
      socket = socket_;
    }
    if (!socket) {
      if (!Connect("127.0.0.1", port_)) {
        Pause(1s);
      } else {
        healthy = false;
        peerTold = false;
        connectedAt = std::chrono::steady_clock::now();
        // Connect has already stored the socket, so texts queued while there was none go out now,
        // before the first read.
        SendPending();
      }
      continue;
    }
    std::string text;
    const locallink::ReadStatus status =
        locallink::ReadFrame(socket->Reader(), locallink::kMaxText, text);
    if (status == locallink::ReadStatus::kText) {
      if (!peerTold && onPeer_) onPeer_(socket->fd());
      peerTold = true;
      // Only the first frame of a connection gets here; it ends the row of broken connections.
      if (!healthy) {
        healthy = true;
        broken = 0;
        brokenLog_.Reset();
        connectFailLog_.Reset();
        refusedLog_.Reset();
      }
      // Logged before the post, which moves the text away.
      LogPrint("IocpClient:RecvMsgThread:%s", MaskSecrets(text).c_str());
      IocpClient::RecvMessage::Post(window_, std::make_unique<std::string>(std::move(text)));
      continue;
    }
    // Takes back the health earned by earlier frames, so a connection younger than
    // kHealthyConnection counts as broken despite them.
    if (status == locallink::ReadStatus::kTooLong) healthy = false;
    if (!healthy && std::chrono::steady_clock::now() - connectedAt >= kHealthyConnection)
      healthy = true;  // a quiet connection that lasted is no failure
    // A third broken connection in a row makes this 3 and the pause 400 ms; a healthy one gives 0,
    // and Pause then returns without waiting.
    broken = healthy ? 0 : broken + 1;
    const std::chrono::milliseconds pause = BrokenPause(broken);
    uint64_t heldBack = 0;
    if (broken > 0 && brokenLog_.Due(&heldBack))
      LogPrint("IocpClient:RecvMsgThread: %s; connecting again in %lld ms (%llu more since)",
               status == locallink::ReadStatus::kTooLong ? "frame longer than the buffer"
                                                         : "connection ended without a message",
               static_cast<long long>(pause.count()), static_cast<unsigned long long>(heldBack));
    // Lost connection: drop it and connect again, at once after a sound connection.
    socket->Shutdown();
    // Without this the next round would read the dead socket again instead of connecting.
    DropSocket(socket);
    Pause(pause);
  }
}

int IocpClient::SendMsg(const char* text) {
  // Null is sent as an empty frame, not refused.
  const size_t len = text ? std::strlen(text) : 0;
  if (len > locallink::kMaxText) return -1;
  locallink::SocketPtr socket;
  {
    // The lock is released before sending, so a send that blocks does not keep Close from shutting
    // the socket down.
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket = socket_;
  }
  if (!socket) return -1;
  const std::string frame = locallink::EncodeFrame(std::string_view(text ? text : "", len));
  // Held for the whole frame, so frames from two threads cannot mix their bytes on the stream.
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (locallink::SendAll(socket->fd(), frame.data(), frame.size()) != locallink::SendStatus::kSent)
    return -1;
  return static_cast<int>(frame.size());
}

void IocpClient::SendWhenConnected(const std::string& text) {
  {
    // Connect stores the socket under this same lock, so a text queued here is in place before
    // SendPending collects the list.
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Not connected: the receive thread sends it once it has set the socket.
    if (!socket_) {
      pending_.push_back(text);
      return;
    }
  }
  // Called after the lock is released, because SendMsg locks the same non-recursive mutex.
  if (SendMsg(text.c_str()) < 0) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    pending_.push_back(text);
  }
}

void IocpClient::SendPending() {
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    texts.swap(pending_);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (SendMsg(texts[i].c_str()) >= 0) continue;
    // Lost again: what is left waits for the next connection, in its order.
    std::lock_guard<std::mutex> lock(socketMutex_);
    // If the second of three texts fails, i is 1 and the last two go back, ahead of texts queued
    // in the meantime.
    pending_.insert(pending_.begin(), texts.begin() + static_cast<long>(i), texts.end());
    break;
  }
}

void IocpClient::Close() {
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    running_ = false;
    // The shutdown ends a read the receive thread may be blocked in; without it the join below
    // could wait for as long as the peer stays silent.
    if (socket_ && !socket_->Shutdown()) LogPrint(" shutdown socket fail");
  }
  stopCv_.notify_all();
  // Joined without the lock, which the thread needs in order to finish. The joinable test lets the
  // destructor call Close again after an explicit call. The receive thread itself, and so onPeer_,
  // must not call this, since a thread cannot join itself.
  if (thread_ && thread_->joinable()) thread_->join();
  std::lock_guard<std::mutex> lock(socketMutex_);
  socket_.reset();
}

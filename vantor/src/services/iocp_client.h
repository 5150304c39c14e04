#pragma once
// Vantor's end of the local link: connects to the addon's server on 127.0.0.1, reconnects
// whenever the connection is missing or lost (at once after a sound connection is lost, once a
// second while the server is absent, after a growing pause when connections keep ending
// without a message or with garbage) and posts every received text to its window as message
// 1126. A failure that repeats is logged once per interval, with the count held back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/link_frame.h"
#include "common/repeat_limiter.h"
#include "platform/message_window.h"
#include "platform/owned_message.h"

class IocpClient {
 public:
  // The window message of a received text (the window's WM_IOCP_RECV_MSG, 1126): the text,
  // owned by the window once posted.
  static constexpr uint32_t kRecvMessage = 1126;
  using RecvMessage = platform::OwnedMessage<kRecvMessage, std::string>;
  // Pauses after broken connections: 100 ms, doubled for each one in a row, at most 10 s.
  static constexpr std::chrono::milliseconds kFirstBrokenPause{100};
  static constexpr std::chrono::milliseconds kMaxBrokenPause{10000};
  // A connection that lasted this long counts as sound even without a message.
  static constexpr std::chrono::seconds kHealthyConnection{5};
  static constexpr std::chrono::seconds kRepeatLogInterval{30};
  static std::chrono::milliseconds BrokenPause(int brokenConnections);

  // Told of each connection once its first frame has arrived (so the peer has surely taken the
  // connection from its listener's queue), on the receive thread before that frame is posted.
  using PeerFn = std::function<void(int fd)>;
  // `port` -1: the setting `linkPort` (default 12345). Starts the receive thread, which makes the
  // first connection.
  explicit IocpClient(platform::MessageWindow* window, int port = -1, PeerFn onPeer = nullptr);
  ~IocpClient();
  IocpClient(const IocpClient&) = delete;
  IocpClient& operator=(const IocpClient&) = delete;

  // Sends one frame; the bytes sent (text length + 4) or -1 when the link is down, the send
  // failed or the text is longer than 8191 bytes. Safe from any thread.
  int SendMsg(const char* text);
  // Sends now when connected, else right after the next connection is made (start-up reports
  // that must not be lost while the addon's server is not up yet).
  void SendWhenConnected(const std::string& text);
  // Stops the client and joins its thread; returns promptly even while connected.
  void Close();
  // One connection attempt (receive thread only).
  bool Connect(const char* host, int port);
  bool IsConnected() const;

 private:
  void RecvMsgThread();
  void DropSocket(const locallink::SocketPtr& socket);
  void SendPending();
  void Pause(std::chrono::milliseconds pause);

  std::shared_ptr<std::thread> thread_;
  locallink::SocketPtr socket_;
  int port_;
  std::atomic<bool> running_{true};
  platform::MessageWindow* window_;
  const PeerFn onPeer_;

  mutable std::mutex socketMutex_;
  std::condition_variable stopCv_;
  std::vector<std::string> pending_;  // guarded by socketMutex_
  std::mutex sendMutex_;
  RepeatLimiter connectFailLog_{kRepeatLogInterval};
  RepeatLimiter brokenLog_{kRepeatLogInterval};
  RepeatLimiter refusedLog_{kRepeatLogInterval};
};

#pragma once
// The addon's end of the local link to Vantor: a TCP server on the loopback address. Received
// texts go to the handler on the dispatch thread; texts to Vantor are either queued (sent by the
// send thread once a client is connected) or sent at once to every connected client. The
// watchdog thread keeps Vantor running while no client is connected.
//
// Nothing here blocks its caller on a socket: every connected client has a bounded queue of
// frames and a writer thread of its own, so a peer that stops reading delays no other peer and
// no caller; a frame that makes no progress for the send time-out ends that connection. Every
// queue is bounded; what does not fit is dropped with a counted log line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/link_frame.h"

class VantorLauncher;

// A bounded queue of texts whose waiters wake on a push or on Stop.
class StringQueue {
 public:
  explicit StringQueue(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  // False when the text was dropped: the queue is full or stopped.
  bool Push(std::string text);
  // Waits for a text or Stop; nothing once stopped.
  std::optional<std::string> Pop();
  void Stop();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  bool stopped_ = false;
};

class LocalLinkServer {
 public:
  using Handler = std::function<void(const std::string& text)>;
  // Vantor keeps one connection; the rest leave room for a restarting Vantor whose old
  // connection has not been seen to close yet.
  static constexpr size_t kMaxClients = 4;
  // Texts received and not yet handled.
  static constexpr size_t kMaxInbound = 1024;
  // Queued texts waiting for a client.
  static constexpr size_t kMaxOutbound = 1024;
  // Bytes of frames waiting for one client.
  static constexpr size_t kMaxClientBytes = 1 << 20;

  struct Options {
    int port = -1;            // -1: the setting `linkPort` (default 12345); 0: any free port
    bool watchVantor = true;  // run the watchdog that starts Vantor
    std::string vantorPath;   // empty: Vantor in the program folder
    std::string vantorName = "Vantor";
    // A frame that a client accepts nothing of for this long ends that connection.
    std::chrono::milliseconds sendTimeout{5000};
    // A client that has begun a frame must finish it within this long, or its connection ends
    // (an idle connection holding half a frame must not keep a place among kMaxClients).
    // Silence between frames is unlimited.
    std::chrono::milliseconds frameTimeout{5000};
    // Pause between attempts to listen while the port is taken.
    std::chrono::milliseconds listenRetry{1000};
  };

  explicit LocalLinkServer(Handler handler);
  LocalLinkServer(Handler handler, Options options);
  ~LocalLinkServer();
  LocalLinkServer(const LocalLinkServer&) = delete;
  LocalLinkServer& operator=(const LocalLinkServer&) = delete;

  // Starts the dispatch, accept, watchdog and send threads and listens on 127.0.0.1. True when
  // it listens now; when the port is taken the accept thread tries again after each pause until
  // it listens or the server stops (the watchdog waits for that too).
  bool Start();
  // Closes every connection and joins every thread; queued texts are dropped. Idempotent.
  void Stop();
  // Queued sending: delivered once a client is connected.
  void PostText(const std::string& text);
  // Hands one frame to every connected client's writer; returns the frame's size (text cut to
  // 4095 bytes, plus 4), also when no client is connected. Never waits for a peer.
  int32_t SendMsg(const std::string& text);
  // Waits at most `limit` until every queued text and every client's frames are written. False
  // when no client is connected or the time ran out. For a last message before Stop.
  bool Flush(std::chrono::milliseconds limit);

  uint16_t Port() const { return boundPort_.load(); }
  bool Listening() const { return listenFd_.load() >= 0; }
  size_t ClientCount() const;

 private:
  struct Client {
    locallink::SocketPtr socket;
    std::string address;
    uint16_t port = 0;
    // The writer's queue.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
    size_t bytes = 0;
    bool writing = false;  // a frame is being written
    bool closing = false;
    uint64_t dropped = 0;
    std::thread writer;
  };
  struct Receiver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  int Listen(int port, bool logFailure);
  void DispatchThread();
  void AcceptThread(int port);
  void WatchVantorThread();
  void SendThread();
  void RecvMsgThread(std::shared_ptr<Client> client, std::shared_ptr<std::atomic<bool>> done);
  void WriterThread(std::shared_ptr<Client> client);
  void Enqueue(Client& client, const std::string& frame);
  void AddClient(int fd);
  void RemoveClient(const std::shared_ptr<Client>& client);
  static void CloseQueue(Client& client);
  void JoinFinishedReceivers();
  bool WaitStopFor(std::chrono::milliseconds duration);

  std::atomic<int> listenFd_{-1};
  mutable std::mutex clientMutex_;
  std::condition_variable clientCv_;  // a client joined, or Stop
  std::vector<std::shared_ptr<Client>> clients_;
  std::mutex receiverMutex_;
  std::list<Receiver> receivers_;
  std::atomic<bool> running_{true};
  std::atomic<size_t> outboundPending_{0};  // queued texts not yet handed to the clients
  StringQueue inbound_{kMaxInbound};
  StringQueue outbound_{kMaxOutbound};
  std::atomic<uint64_t> inboundDropped_{0}, outboundDropped_{0};
  std::thread dispatchThread_, acceptThread_, watchdogThread_, sendThread_;
  Handler handler_;
  std::mutex watchMutex_;
  std::condition_variable watchCv_;

  Options options_;
  std::unique_ptr<VantorLauncher> launcher_;
  std::atomic<uint16_t> boundPort_{0};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::once_flag stopOnce_;
};

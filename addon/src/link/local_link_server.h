#pragma once
// The addon's end of the local link to Vantor: a TCP server on the loopback address. Received
// texts go to the handler on the dispatch thread; texts to Vantor are either queued (sent by the
// send thread once a client is connected) or sent at once to every connected client. The
// watchdog thread keeps Vantor running while no client is connected.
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

// A queue of texts whose waiters wake on a push or on Stop.
class StringQueue {
 public:
  void Push(std::string text);
  // Waits for a text or Stop; nothing once stopped.
  std::optional<std::string> Pop();
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  bool stopped_ = false;
};

class LocalLinkServer {
 public:
  using Handler = std::function<void(const std::string& text)>;
  struct Options {
    int port = -1;            // -1: the setting `linkPort` (default 12345); 0: any free port
    bool watchVantor = true;  // run the watchdog that starts Vantor
    std::string vantorPath;   // empty: Vantor in the program folder
    std::string vantorName = "Vantor";
  };

  explicit LocalLinkServer(Handler handler);
  LocalLinkServer(Handler handler, Options options);
  ~LocalLinkServer();
  LocalLinkServer(const LocalLinkServer&) = delete;
  LocalLinkServer& operator=(const LocalLinkServer&) = delete;

  // Listens on 127.0.0.1 and starts the dispatch, accept, watchdog and send threads.
  bool Start();
  // Closes every connection and joins every thread; queued texts are dropped. Idempotent.
  void Stop();
  // Queued sending: delivered once a client is connected.
  void PostText(const std::string& text);
  // Waits at most `limit` until every queued text has been written to the connected clients.
  // False when no client is connected or the time ran out. For a last message before Stop.
  bool Flush(std::chrono::milliseconds limit);
  // Sends one frame to every connected client now; returns the frame's size (text cut to 4095
  // bytes, plus 4), also when no client is connected.
  int32_t SendMsg(const std::string& text);

  uint16_t Port() const { return boundPort_.load(); }
  size_t ClientCount() const;

 private:
  struct Client {
    locallink::SocketPtr socket;
    std::string address;
    uint16_t port = 0;
  };
  struct Receiver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void DispatchThread();
  void AcceptThread();
  void WatchVantorThread();
  void SendThread();
  void RecvMsgThread(std::shared_ptr<Client> client, std::shared_ptr<std::atomic<bool>> done);
  void RemoveClient(const std::shared_ptr<Client>& client);
  void JoinFinishedReceivers();
  bool WaitStopFor(std::chrono::milliseconds duration);

  int listenFd_ = -1;
  mutable std::mutex clientMutex_;
  std::condition_variable clientCv_;  // a client joined, or Stop
  std::vector<std::shared_ptr<Client>> clients_;
  std::mutex receiverMutex_;
  std::list<Receiver> receivers_;
  std::atomic<bool> running_{true};
  StringQueue inbound_;
  StringQueue outbound_;
  std::thread dispatchThread_, acceptThread_, watchdogThread_, sendThread_;
  Handler handler_;
  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  std::mutex sendLock_;
  std::mutex flushMutex_;
  std::condition_variable flushCv_;
  size_t unsent_ = 0;  // queued texts not yet written; guarded by flushMutex_
  void Sent();

  Options options_;
  std::unique_ptr<VantorLauncher> launcher_;
  std::atomic<uint16_t> boundPort_{0};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::once_flag stopOnce_;
};

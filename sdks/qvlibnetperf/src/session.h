#pragma once
// The session: one socket.io connection to the server-selection service, its requests, and a
// worker thread that measures the servers of each list. Handler calls come from the client's
// I/O thread and from the worker, never with a lock of ours held.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delay_probe.h"
#include "qvlibnetperf/net_perf.h"
#include "sio/client.h"

namespace netperf_impl {

using Handler = netPerf::CQvNetPerfSessonEventHandler;

// Has every live session's threads stopped when the process ends by exit(), before anything
// made up to this call is torn down (exports.cpp).
void EndSessionsAtExit();

class Session final : public netPerf::CQvNetPerfSesson {
 public:
  // How long one server may take to accept a connection before it counts as unreachable.
  static constexpr int kProbeTimeoutMs = 2000;

  Session();
  ~Session();

  void setEventHandler(Handler* handler) override;
  bool connect(const char* url) override;
  bool isConnected() override;
  bool disConnect() override;
  bool authentication(const char* lessonId, uint32_t uid, const char* role, int64_t duration,
                      const char* clientVersion, const char* key) override;
  bool requestServerList() override;

  // Waits for running handler calls, joins both threads; the handler is never called again.
  // Idempotent; not from a handler call.
  void StopThreads();
  // Raises `event` on the I/O thread.
  void Raise(std::function<void(Handler&, netPerf::CQvNetPerfSesson*)> event);

 private:
  void Notify(const std::function<void(Handler&)>& call);
  void RaiseError(int type, const std::string& text);
  bool Emit(const char* event, const Json::Value& payload, sio::AckHandler ack);
  void OnServerListAck(const sio::Ack& ack);
  void MeasureThread();

  // The handler and the calls running on it.
  std::mutex m_;
  std::condition_variable idle_;
  Handler* handler_ = nullptr;
  int inFlight_ = 0;
  bool handlersOff_ = false;

  // Null once the threads are stopped.
  std::mutex clientMutex_;
  std::unique_ptr<sio::Client> client_;
  // Set by disConnect: a list measured afterwards is dropped.
  std::atomic<bool> closed_{true};

  // Server lists to measure.
  std::mutex jobMutex_;
  std::condition_variable jobCv_;
  std::deque<std::vector<std::string>> jobs_;
  bool stopWorker_ = false;
  int abortFd_ = -1;  // readable once stopping: ends a measurement under way
  // The servers' names, looked up within the measurement's limit.
  Resolver resolver_;
  std::thread worker_;
};

}  // namespace netperf_impl

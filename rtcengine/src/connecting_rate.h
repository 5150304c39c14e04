#pragma once
// The report queue and its worker: reporting threads push finished report texts, one worker
// hands them to the Kafka producer. Nothing in the engine waits for a report's delivery.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka_sender.h"

namespace qvrtc {

// A queue of texts kept back to back in one buffer, each after its length. The buffer keeps its
// storage when emptied, so a steady flow of reports reuses the same memory; one that grew past
// kKeptBytes goes back to kReservedBytes then (on the taker's side, not the reporter's).
class TextQueue {
 public:
  static constexpr size_t kReservedBytes = 64 * 1024;
  static constexpr size_t kKeptBytes = 1024 * 1024;

  TextQueue() { bytes_.reserve(kReservedBytes); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void push_back(std::string_view text);
  std::string_view front() const;
  // Bytes the queued texts take, their lengths included.
  size_t bytes() const { return bytes_.size() - read_; }
  void pop_front();
  void swap(TextQueue& other) noexcept;

 private:
  std::string bytes_;
  size_t read_ = 0, count_ = 0;
};

class ConnectingRateThread {
 public:
  // Texts kept while the broker is slow or the queue is stopped (besides the batch the worker
  // is handing over); pushes beyond are dropped and counted.
  static constexpr size_t kMaxQueued = 10000;
  // And at most this many bytes of them: an error report may be long.
  static constexpr size_t kMaxQueuedBytes = 8u << 20;
  // How long a stop keeps handing queued texts to the producer before it leaves them.
  static constexpr int kDrainBoundMs = 1000;
  // A stop's whole time, whatever is queued: the drain, the producer's wait for delivery
  // (KafkaSender::kWaitBoundMs) and closing the producer with what it still held dropped.
  static constexpr int kStopBoundMs = 3000;

  // Makes the producer of each start; a KafkaSender unless given.
  using SenderFactory = std::function<std::unique_ptr<BaseSender>()>;

  explicit ConnectingRateThread(size_t maxQueued = kMaxQueued, SenderFactory makeSender = {});
  ConnectingRateThread(const ConnectingRateThread&) = delete;
  ConnectingRateThread& operator=(const ConnectingRateThread&) = delete;
  // Tears down as at process end (see TearDown).
  ~ConnectingRateThread();

  // Creates the producer for the broker list and topic and starts the worker; a running
  // worker is stopped first.
  void start(const std::string& brokers, const std::string& topic);
  // Queues a copy of one report text and wakes the worker. Costs the caller one lock and, once
  // the queue's storage has grown to the reports in flight, no allocation.
  void push(std::string_view text);
  // Sends what is queued (within the drain bound), stops the worker, serves librdkafka's
  // out-queue within its bound and destroys the producer.
  void stop();
  // Stops a running worker; texts queued while stopped go out through a short-lived producer
  // for the last broker list, within the same bounds. Runs at process end for every queue.
  void TearDown();

  // A worker takes texts (between start and stop).
  bool running() const;
  size_t queued() const;
  // Reports the producer holds, as the worker last saw.
  size_t held() const { return m_held.load(); }
  uint64_t dropped() const;

 private:
  void ThreadPro();
  // A stop is under way and its drain bound has passed.
  bool pastDrainBound() const;
  void stopLocked();
  void startLocked(const std::string& brokers, const std::string& topic);

  std::mutex m_lifeMutex;  // start, stop and tear-down, one at a time
  std::shared_ptr<std::thread> m_thread;
  std::unique_ptr<BaseSender> m_sender;
  std::string m_brokers, m_topic;

  mutable std::mutex m_queueMutex;
  std::condition_variable m_queueCv;
  TextQueue m_queue;
  // Reports the producer holds, as the worker last saw: they count against kMaxQueued.
  std::atomic<size_t> m_held{0};
  // Reports the worker took from the queue and has not handed to the producer yet: they count too.
  std::atomic<size_t> m_inBatch{0};
  bool m_closed = true;  // no worker takes texts; pushes still queue
  bool m_stop = false;
  std::atomic<int64_t> m_drainUntil{0};  // steady-clock ticks; 0 while no stop is under way
  const size_t m_maxQueued;
  const SenderFactory m_makeSender;
  uint64_t m_dropped = 0;
  uint64_t m_droppedLogged = 0;  // drops already counted in a stop's log line
};

}  // namespace qvrtc

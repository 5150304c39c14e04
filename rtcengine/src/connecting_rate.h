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

// A queue of texts kept back to back, each after its length, in one mapped region reserved at
// its full size: only address space until written, so a push never allocates however far the
// taker lags. A text that does not fit is refused whole. Once the queue empties, the pages past
// kKeptBytes go back to the system (on the taker's side, not the reporter's).
class TextQueue {
 public:
  static constexpr size_t kKeptBytes = 1024 * 1024;
  // Room for the report queue's byte cap with its lengths, rounded to whole pages.
  static constexpr size_t kCapacity = (8u << 20) + 4096;

  explicit TextQueue(size_t capacity = kCapacity);
  ~TextQueue();
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // False, with nothing queued, when the text and its length do not fit.
  bool push_back(std::string_view text);
  std::string_view front() const;
  // Bytes the queued texts take, their lengths included.
  size_t bytes() const { return end_ - read_; }
  void pop_front();
  void swap(TextQueue& other) noexcept;
  // Bytes of the region in memory now (pages written and not given back).
  size_t ResidentBytes() const;

 private:
  char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t read_ = 0, end_ = 0, count_ = 0;
  size_t touched_ = 0;  // the furthest byte written since the pages were last given back
};

class ConnectingRateThread {
 public:
  // Texts kept while the broker is slow or the queue is stopped (besides the batch the worker
  // is handing over); pushes beyond are dropped and counted.
  static constexpr size_t kMaxQueued = 10000;
  // And at most this many bytes of them: an error report may be long.
  static constexpr size_t kMaxQueuedBytes = 8u << 20;
  static_assert(kMaxQueuedBytes + sizeof(uint32_t) <= TextQueue::kCapacity);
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
  // Queues a copy of one report text and wakes the worker; false when the queue is full and
  // the text was dropped (and counted). Costs the caller one lock and no allocation.
  bool push(std::string_view text);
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
  bool m_closed = true;  // no worker takes texts; pushes still queue
  bool m_stop = false;
  std::atomic<int64_t> m_drainUntil{0};  // steady-clock ticks; 0 while no stop is under way
  const size_t m_maxQueued;
  const SenderFactory m_makeSender;
  uint64_t m_dropped = 0;
  uint64_t m_droppedLogged = 0;  // drops already counted in a stop's log line
};

}  // namespace qvrtc

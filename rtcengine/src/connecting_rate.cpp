// The report queue, its worker and the flush at process end.
#include "connecting_rate.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "log_mgr.h"
#include "platform/thread.h"

namespace qvrtc {

static_assert(ConnectingRateThread::kDrainBoundMs + KafkaSender::kWaitBoundMs + 500 <=
                  ConnectingRateThread::kStopBoundMs,
              "a stop leaves time to close the producer");

namespace {

// Every queue alive in the process, torn down when the process ends (exit, end of main) or the
// library is unloaded, so reports queued after a stop are still sent within the bounds.
struct LiveQueues {
  std::mutex m;
  std::set<ConnectingRateThread*> all;
};
LiveQueues& Live() {
  static LiveQueues* live = new LiveQueues();  // outlives every queue
  return *live;
}
struct TearDownAtExit {
  ~TearDownAtExit() {
    std::lock_guard<std::mutex> g(Live().m);
    for (ConnectingRateThread* q : Live().all) q->TearDown();
  }
};
void Register(ConnectingRateThread* q) {
  static TearDownAtExit atExit;  // destroyed at exit or unload, before librdkafka goes
  std::lock_guard<std::mutex> g(Live().m);
  Live().all.insert(q);
}
void Unregister(ConnectingRateThread* q) {
  std::lock_guard<std::mutex> g(Live().m);
  Live().all.erase(q);
}

}  // namespace

void TextQueue::push_back(std::string_view text) {
  const uint32_t len = static_cast<uint32_t>(text.size());
  bytes_.append(reinterpret_cast<const char*>(&len), sizeof len);
  bytes_.append(text.data(), text.size());
  ++count_;
}

std::string_view TextQueue::front() const {
  uint32_t len;
  std::memcpy(&len, bytes_.data() + read_, sizeof len);
  return std::string_view(bytes_.data() + read_ + sizeof len, len);
}

void TextQueue::pop_front() {
  read_ += sizeof(uint32_t) + front().size();
  if (--count_ > 0) return;
  read_ = 0;
  bytes_.clear();
  if (bytes_.capacity() > kKeptBytes) {
    std::string smaller;
    smaller.reserve(kReservedBytes);
    bytes_.swap(smaller);
  }
}

void TextQueue::swap(TextQueue& other) noexcept {
  bytes_.swap(other.bytes_);
  std::swap(read_, other.read_);
  std::swap(count_, other.count_);
}

ConnectingRateThread::ConnectingRateThread(size_t maxQueued, SenderFactory makeSender)
    : m_maxQueued(maxQueued), m_makeSender(std::move(makeSender)) {
  Register(this);
}

ConnectingRateThread::~ConnectingRateThread() {
  Unregister(this);
  TearDown();
}

void ConnectingRateThread::start(const std::string& brokers, const std::string& topic) {
  std::lock_guard<std::mutex> life(m_lifeMutex);
  startLocked(brokers, topic);
}

void ConnectingRateThread::startLocked(const std::string& brokers, const std::string& topic) {
  if (m_thread) stopLocked();
  m_brokers = brokers;
  m_topic = topic;
  std::unique_ptr<BaseSender> sender =
      m_makeSender ? m_makeSender() : std::make_unique<KafkaSender>();
  sender->Init(m_brokers, m_topic);  // a failed Init leaves a sender that drops every text
  m_sender = std::move(sender);
  {
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_stop = false;
    m_closed = false;
  }
  m_thread = std::make_shared<std::thread>(&ConnectingRateThread::ThreadPro, this);
  platform::NameThread(*m_thread, "qvrtc-reports");
}

void ConnectingRateThread::push(std::string_view text) {
  bool firstDrop = false, wake = false;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> g(m_queueMutex);
    if (m_queue.size() + m_inBatch.load(std::memory_order_relaxed) +
                m_held.load(std::memory_order_relaxed) >=
            m_maxQueued ||
        m_queue.bytes() + text.size() > kMaxQueuedBytes) {
      firstDrop = m_dropped++ == m_droppedLogged;  // the first since the last stop
      size = m_queue.size();
    } else {
      // The worker waits only on an empty queue: a wake-up is owed only to the first text.
      wake = m_queue.empty();
      m_queue.push_back(text);
    }
  }
  // Woken after the lock is released, so the worker does not wake into a held lock; it checks
  // the queue under the lock, so the wake cannot be lost.
  if (wake) m_queueCv.notify_one();
  if (firstDrop)
    QVLOG_ERROR("%s - the report queue holds %zu texts, reports are dropped",
                "ConnectingRateThread::push", size);
}

void ConnectingRateThread::ThreadPro() {
  TextQueue batch;
  std::string text;  // the text being produced; its storage is kept
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_queueMutex);
      // Texts of a batch cut short by the drain bound go back to the front, in order.
      if (!batch.empty()) {
        while (!m_queue.empty()) {
          batch.push_back(m_queue.front());
          m_queue.pop_front();
        }
        batch.swap(m_queue);
        m_inBatch = 0;
      }
      // While the producer holds reports, look again now and then: its deliveries (or give-ups)
      // make room that pushes must see.
      while (!m_stop && m_queue.empty() && m_held.load() > 0) {
        m_queueCv.wait_for(l, std::chrono::milliseconds(200),
                           [this] { return m_stop || !m_queue.empty(); });
        m_held = m_sender->Held();
      }
      m_queueCv.wait(l, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop && (m_queue.empty() || pastDrainBound())) break;
      batch.swap(m_queue);
      m_inBatch = batch.size();
    }
    // The producer can block (a full local queue); pushes go on meanwhile.
    while (!batch.empty()) {
      text.assign(batch.front());
      batch.pop_front();
      m_sender->Produce(text);
      // Counted as held before it stops counting as taken, so a push never sees it nowhere.
      m_held = m_sender->Held();
      m_inBatch.fetch_sub(1);
      if (!batch.empty() && pastDrainBound()) break;
    }
  }
  QVLOG_INFO("%s - Connectivity threads have been exited", "ConnectingRateThread::ThreadPro");
}

bool ConnectingRateThread::pastDrainBound() const {
  const int64_t until = m_drainUntil.load(std::memory_order_relaxed);
  return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= until;
}

void ConnectingRateThread::stop() {
  std::lock_guard<std::mutex> life(m_lifeMutex);
  stopLocked();
}

void ConnectingRateThread::stopLocked() {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_stop = true;
    m_closed = true;
    m_drainUntil = (std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainBoundMs))
                       .time_since_epoch()
                       .count();
    m_queueCv.notify_all();
    dropped = m_dropped - m_droppedLogged;
    m_droppedLogged = m_dropped;
  }
  if (m_thread) {
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
  }
  {
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_stop = false;
    m_drainUntil = 0;
  }
  if (m_sender) {
    m_sender->Wait();
    m_sender.reset();
  }
  m_held = 0;
  m_inBatch = 0;
  // A flood of reports leaves freed heap behind; the host gets it back now, not at exit.
  platform::ReleaseFreedHeap();
  if (dropped)
    QVLOG_ERROR("%s - %llu reports dropped while the report queue was full",
                "ConnectingRateThread::stop", static_cast<unsigned long long>(dropped));
}

void ConnectingRateThread::TearDown() {
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (m_thread) stopLocked();
  if (m_brokers.empty() || queued() == 0) return;
  startLocked(m_brokers, m_topic);
  stopLocked();
}

bool ConnectingRateThread::running() const {
  std::lock_guard<std::mutex> g(m_queueMutex);
  return !m_closed;
}

size_t ConnectingRateThread::queued() const {
  std::lock_guard<std::mutex> g(m_queueMutex);
  return m_queue.size();
}

uint64_t ConnectingRateThread::dropped() const {
  std::lock_guard<std::mutex> g(m_queueMutex);
  return m_dropped;
}

}  // namespace qvrtc

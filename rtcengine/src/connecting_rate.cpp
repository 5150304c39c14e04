// The report queue, its worker and the flush at process end.
#include "connecting_rate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

TextQueue::TextQueue(size_t capacity) {
  // Address space only: pages are given memory when first written.
  void* p = capacity ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                     : MAP_FAILED;
  if (p != MAP_FAILED) {
    base_ = static_cast<char*>(p);
    capacity_ = capacity;
    // Small pages, so what is in memory is what was written and what goes back goes whole.
    madvise(base_, capacity_, MADV_NOHUGEPAGE);
  }  // else every push is refused
}

TextQueue::~TextQueue() {
  if (base_) munmap(base_, capacity_);
}

bool TextQueue::push_back(std::string_view text) {
  const size_t need = sizeof(uint32_t) + text.size();
  if (text.size() > UINT32_MAX || need > capacity_ - bytes()) return false;
  if (need > capacity_ - end_) {
    // Room only before the front: the queued texts move to the start.
    std::memmove(base_, base_ + read_, end_ - read_);
    end_ -= read_;
    read_ = 0;
  }
  const uint32_t len = static_cast<uint32_t>(text.size());
  std::memcpy(base_ + end_, &len, sizeof len);
  if (!text.empty()) std::memcpy(base_ + end_ + sizeof len, text.data(), text.size());
  end_ += need;
  touched_ = std::max(touched_, end_);
  ++count_;
  return true;
}

std::string_view TextQueue::front() const {
  uint32_t len;
  std::memcpy(&len, base_ + read_, sizeof len);
  return std::string_view(base_ + read_ + sizeof len, len);
}

void TextQueue::pop_front() {
  read_ += sizeof(uint32_t) + front().size();
  if (--count_ > 0) return;
  read_ = end_ = 0;
  if (touched_ > kKeptBytes) {
    // A flood's pages go back; the first kKeptBytes stay for the steady flow.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t from = (kKeptBytes + page - 1) / page * page;
    const size_t to = std::min(capacity_, (touched_ + page - 1) / page * page);
    if (to > from) madvise(base_ + from, to - from, MADV_DONTNEED);
    touched_ = kKeptBytes;
  }
}

void TextQueue::swap(TextQueue& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(capacity_, other.capacity_);
  std::swap(read_, other.read_);
  std::swap(end_, other.end_);
  std::swap(count_, other.count_);
  std::swap(touched_, other.touched_);
}

size_t TextQueue::ResidentBytes() const {
  if (!base_) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (capacity_ + page - 1) / page;
  std::vector<unsigned char> in(pages);
  if (mincore(base_, capacity_, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n * page;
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

bool ConnectingRateThread::push(std::string_view text) {
  bool firstDrop = false, wake = false, queued = false;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> g(m_queueMutex);
    const bool empty = m_queue.empty();
    if (m_queue.size() + m_held.load(std::memory_order_relaxed) < m_maxQueued &&
        m_queue.bytes() + text.size() <= kMaxQueuedBytes && m_queue.push_back(text)) {
      // The worker waits only on an empty queue: a wake-up is owed only to the first text.
      wake = empty;
      queued = true;
    } else {
      firstDrop = m_dropped++ == m_droppedLogged;  // the first since the last stop
      size = m_queue.size();
    }
  }
  // Woken after the lock is released, so the worker does not wake into a held lock; it checks
  // the queue under the lock, so the wake cannot be lost.
  if (wake) m_queueCv.notify_one();
  if (firstDrop)
    QVLOG_ERROR("%s - the report queue holds %zu texts, reports are dropped",
                "ConnectingRateThread::push", size);
  return queued;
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
          if (!batch.push_back(m_queue.front())) ++m_dropped;  // both together past the room
          m_queue.pop_front();
        }
        batch.swap(m_queue);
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
    }
    // The producer can block (a full local queue); pushes go on meanwhile.
    while (!batch.empty()) {
      text.assign(batch.front());
      batch.pop_front();
      m_sender->Produce(text);
      m_held = m_sender->Held();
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

// The report queue's storage: a push never allocates however far the worker lags, a full queue
// refuses whole texts, and the pages a flood used go back once the queue empties.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "connecting_rate.h"
#include "testing/polling.h"

// Every operator new of this program, counted on the threads that ask for it.
namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
void* Allocate(std::size_t size) {
  if (t_counting) ++t_allocations;
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qvrtc;
using namespace std::chrono_literals;

// A producer that takes nothing until let go, as one blocked on a slow broker; it keeps what
// it is given.
struct HeldProducer {
  std::mutex m;
  std::condition_variable cv;
  bool held = true;
  bool entered = false;
  std::vector<std::string> texts;

  void Release() {
    {
      std::lock_guard<std::mutex> g(m);
      held = false;
    }
    cv.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> g(m);
    return entered;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return texts.size();
  }
};

class HeldSender : public BaseSender {
 public:
  explicit HeldSender(HeldProducer* p) : p_(p) {}
  bool Init(const std::string&, const std::string&) override { return true; }
  bool Produce(const std::string& payload) override {
    std::unique_lock<std::mutex> g(p_->m);
    p_->entered = true;
    p_->cv.wait(g, [this] { return !p_->held; });
    p_->texts.push_back(payload);
    return true;
  }
  void Wait() override {}

 private:
  HeldProducer* p_;
};

// A report-sized text (about 300 bytes) with its number in it.
std::string_view Report(char (&buf)[400], int i) {
  int n = std::snprintf(buf, sizeof buf,
                        "{\"appVer\":\"3.2.1\",\"eventName\":\"S.candidate\",\"lessonID\":"
                        "\"lesson-1\",\"para\":\"{\\\"uid\\\":%d}\\n\",\"platform\":\"windows\","
                        "\"roleType\":\"student\",\"sdkInstanceSign\":\"0f1e2d3c-4b5a-6978-8796-"
                        "a5b4c3d2e1f0\",\"sdkVer\":\"1.0.1.5\",\"timestamp\":\"2026-12-18 09:00:"
                        "00.000\",\"uid\":900000001,\"padding\":\"%0*d\"}\n",
                        i, 20, i);
  return std::string_view(buf, static_cast<size_t>(n));
}

TEST(ReportQueueAllocations, NoneWhileTheWorkerIsHeldByItsProducer) {
  constexpr int kReports = 26000;  // past the old storage's every growth step
  HeldProducer producer;
  ConnectingRateThread q(kReports + 1, [&] { return std::make_unique<HeldSender>(&producer); });
  q.start("brokers", "topic");
  ASSERT_TRUE(q.push("first\n"));
  ASSERT_TRUE(testsupport::Eventually([&] { return producer.Entered(); }, 30s));

  char buf[400];
  int refused = 0;
  t_allocations = 0;
  t_counting = true;
  for (int i = 0; i < kReports; ++i)
    if (!q.push(Report(buf, i))) ++refused;
  t_counting = false;
  EXPECT_EQ(t_allocations, 0u) << "allocations on the pushing thread";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(q.queued(), size_t{kReports});

  // Once the producer takes again, every text reaches it whole and in order.
  producer.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return producer.Count() == kReports + 1u; }, 60s))
      << producer.Count();
  q.stop();
  ASSERT_EQ(producer.texts.size(), kReports + 1u);
  EXPECT_EQ(producer.texts[0], "first\n");
  for (int i = 0; i < kReports; ++i)
    ASSERT_EQ(producer.texts[i + 1], Report(buf, i)) << "text " << i;
}

// Texts of a size refused by a small queue: a refused one leaves the queue as it was, and what
// was queued comes out whole and in order, also when the texts had to move to make room.
TEST(ReportQueueAllocations, AFullQueueDropsWholeTexts) {
  struct Step {
    const char* what;
    int push;  // the length of the text pushed; -1 pops instead
    bool accepted;
  };
  // 64 bytes: each text takes its length plus 4.
  const Step steps[] = {
      {"fills the front", 20, true},     // 24
      {"second", 20, true},              // 48
      {"one byte too many", 13, false},  // 48 + 17 = 65
      {"exactly to the end", 12, true},  // 64
      {"nothing left", 1, false},
      {"pop", -1, true},  // 40, from byte 24 on
      {"room only before the front: the texts move", 20, true},
      {"longer than the whole queue", 61, false},
      {"pop", -1, true},
      {"pop", -1, true},
      {"an empty text takes its length", 0, true},
  };
  TextQueue queue(64);
  std::vector<std::string> expected;
  size_t popped = 0;
  int k = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.push < 0) {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.front(), expected[popped++]);
      queue.pop_front();
      continue;
    }
    const std::string text(static_cast<size_t>(s.push), static_cast<char>('a' + k++));
    const size_t countBefore = queue.size(), bytesBefore = queue.bytes();
    EXPECT_EQ(queue.push_back(text), s.accepted);
    if (s.accepted) {
      expected.push_back(text);
      EXPECT_EQ(queue.bytes(), bytesBefore + 4 + text.size());
    } else {
      EXPECT_EQ(queue.size(), countBefore);
      EXPECT_EQ(queue.bytes(), bytesBefore);
    }
  }
  while (!queue.empty()) {
    EXPECT_EQ(queue.front(), expected[popped++]);
    queue.pop_front();
  }
  EXPECT_EQ(popped, expected.size());

  // The report queue refuses a text past its count or its bytes, and takes a smaller one after.
  HeldProducer producer;
  producer.held = false;
  const std::string big(ConnectingRateThread::kMaxQueuedBytes - 100, 'b');
  {
    ConnectingRateThread q(3, [&] { return std::make_unique<HeldSender>(&producer); });
    EXPECT_TRUE(q.push(big));
    EXPECT_FALSE(q.push(std::string(100, 'c')));  // past the byte cap by 4
    EXPECT_TRUE(q.push(std::string(96, 'd')));    // up to it
    EXPECT_FALSE(q.push(std::string(1, 'e')));
    q.start("brokers", "topic");
    // The stop's hand-over is bounded in time; let the worker take both first, however busy the
    // machine.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          std::lock_guard<std::mutex> g(producer.m);
          return producer.texts.size() == 2;
        },
        std::chrono::seconds(30)));
    q.stop();
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_TRUE(q.push("1"));
    EXPECT_TRUE(q.push("2"));
    EXPECT_TRUE(q.push("3"));
    EXPECT_FALSE(q.push("4"));  // the count
    EXPECT_EQ(q.dropped(), 3u);
  }  // the queue's end sends what came after its stop
  EXPECT_EQ(producer.texts, (std::vector<std::string>{big, std::string(96, 'd'), "1", "2", "3"}));
}

// A flood's pages go back to the system once the queue empties; a steady flow keeps its pages.
TEST(ReportQueueAllocations, AnEmptiedQueueGivesAFloodsPagesBack) {
  TextQueue queue;
  EXPECT_EQ(queue.ResidentBytes(), 0u) << "reserved, not yet in memory";
  const std::string text(1000, 'x');
  auto fill = [&](size_t bytes) {
    while (queue.bytes() < bytes) ASSERT_TRUE(queue.push_back(text));
  };
  auto drain = [&] {
    while (!queue.empty()) queue.pop_front();
  };
  fill(512 * 1024);
  drain();
  const size_t steady = queue.ResidentBytes();
  EXPECT_GE(steady, 512u * 1024);
  fill(512 * 1024);
  drain();
  EXPECT_EQ(queue.ResidentBytes(), steady) << "a steady flow keeps its pages";

  fill(6u << 20);
  EXPECT_GE(queue.ResidentBytes(), 6u << 20);
  drain();
  EXPECT_LE(queue.ResidentBytes(), TextQueue::kKeptBytes);
  EXPECT_GE(queue.ResidentBytes(), steady);
  fill(TextQueue::kCapacity - 2000);  // the region serves again after giving pages back
  drain();
  EXPECT_LE(queue.ResidentBytes(), TextQueue::kKeptBytes);
}

}  // namespace

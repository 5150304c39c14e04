#include "platform/message_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "testing/polling.h"

using platform::LPARAM;
using platform::ThreadMessageWindow;
using platform::WPARAM;

namespace {
TEST(ThreadMessageWindow, PostsFromManyThreadsArriveInEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::promise<void> all;
  std::atomic<int> count{0};
  ThreadMessageWindow win([&](uint32_t msg, WPARAM w, LPARAM l) -> platform::LRESULT {
    if (msg == 100) {
      seen[w].push_back(static_cast<int>(l));
      if (++count == kThreads * kPerThread) all.set_value();
    }
    return 0;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) win.Post(100, t, i);
    });
  for (auto& th : threads) th.join();
  all.get_future().wait();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(ThreadMessageWindow, SendBlocksForTheResultAndRunsInlineOnTheOwner) {
  std::thread::id handlerThread;
  ThreadMessageWindow* self = nullptr;
  ThreadMessageWindow win([&](uint32_t msg, WPARAM w, LPARAM) -> platform::LRESULT {
    handlerThread = std::this_thread::get_id();
    if (msg == 1) return self->Send(2, w + 1);  // nested send on the owner: inline
    return static_cast<platform::LRESULT>(w * 10);
  });
  self = &win;
  EXPECT_EQ(win.Send(1, 4), 50);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_FALSE(win.IsOwnerThread());
}

TEST(ThreadMessageWindow, PostedMessagesKeepOrderWithSends) {
  std::vector<int> order;
  ThreadMessageWindow win([&](uint32_t msg, WPARAM, LPARAM) -> platform::LRESULT {
    order.push_back(static_cast<int>(msg));
    return 0;
  });
  win.Post(1);
  win.Post(2);
  win.Send(3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadMessageWindow, TimersTickUntilKilledAndCanBeReplaced) {
  std::atomic<int> ticks1{0}, ticks2{0};
  std::promise<void> enough;
  std::atomic<bool> signalled{false};
  ThreadMessageWindow win([&](uint32_t msg, WPARAM w, LPARAM) -> platform::LRESULT {
    if (msg != platform::WM_TIMER) return 0;
    if (w == 1 && ++ticks1 == 3 && !signalled.exchange(true)) enough.set_value();
    if (w == 2) ++ticks2;
    return 0;
  });
  ASSERT_TRUE(win.SetTimer(1, 5));
  ASSERT_TRUE(win.SetTimer(2, 60000));
  enough.get_future().wait();
  EXPECT_TRUE(win.KillTimer(1));
  EXPECT_FALSE(win.KillTimer(7));
  int after = ticks1.load();
  // A message round trip after the kill: no tick of timer 1 may follow it.
  win.Send(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  win.Send(0);
  EXPECT_EQ(ticks1.load(), after);
  EXPECT_EQ(ticks2.load(), 0);
}

TEST(ThreadMessageWindow, CloseFreesQueuedPayloadsAndReleasesSenders) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  ThreadMessageWindow win([&](uint32_t msg, WPARAM, LPARAM l) -> platform::LRESULT {
    if (msg == 1) {
      entered.set_value();
      releaseFuture.wait();
    }
    if (msg == 2) delete reinterpret_cast<std::string*>(l);
    return 7;
  });
  win.Post(1);
  entered.get_future().wait();
  std::atomic<int> freed{0};
  for (int i = 0; i < 10; ++i) {
    win.Post(2, 0, reinterpret_cast<LPARAM>(new std::string("payload")), [&](WPARAM, LPARAM l) {
      delete reinterpret_cast<std::string*>(l);
      ++freed;
    });
  }
  auto sender = std::async(std::launch::async, [&] { return win.Send(3); });
  // Wait until the send is queued behind the posts, then close with all of them pending.
  while (sender.wait_for(std::chrono::milliseconds(5)) != std::future_status::timeout) {
  }
  std::thread closer([&] { win.Close(); });
  closer.join();
  EXPECT_EQ(freed.load(), 10);
  EXPECT_EQ(sender.get(), 0);
  EXPECT_FALSE(win.Post(2));
  EXPECT_EQ(win.Send(2), 0);
  release.set_value();
  win.Stop();
}
// Each poster waits for its message before posting the next, so the owner keeps running dry and
// every post races the owner's take: none may be left waiting for a wake that never comes.
TEST(ThreadMessageWindow, EveryPostIsDeliveredWhileTheOwnerKeepsRunningDry) {
  constexpr int kThreads = 4, kPerThread = 3000;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> seen(kThreads, 0);
  ThreadMessageWindow win([&](uint32_t, WPARAM w, LPARAM) -> platform::LRESULT {
    {
      std::lock_guard<std::mutex> lock(m);
      ++seen[w];
    }
    cv.notify_all();
    return 0;
  });
  std::atomic<int> stuck{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kPerThread && stuck == 0; ++i) {
        win.Post(100, t, 0);
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen[t] == i; })) ++stuck;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(seen, std::vector<int>(kThreads, kPerThread));
}

// Messages are taken in batches: a handler that closes the window leaves the rest of its batch
// undelivered and freed once through the deleters they were posted with (plain functions and
// capturing ones alike); payloads delivered before it belong to the handler.
std::atomic<int> g_plainFreed{0};
void PlainFree(WPARAM, LPARAM) { ++g_plainFreed; }

TEST(ThreadMessageWindow, AHandlerThatClosesMidBatchFreesTheRestOfTheBatch) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::vector<int> delivered;
  ThreadMessageWindow* self = nullptr;
  ThreadMessageWindow win([&](uint32_t msg, WPARAM w, LPARAM) -> platform::LRESULT {
    if (msg == 1) {
      entered.set_value();
      releaseFuture.wait();
    }
    if (msg == 2) delivered.push_back(static_cast<int>(w));
    if (msg == 3) self->Close();
    return 0;
  });
  self = &win;
  g_plainFreed = 0;
  std::atomic<int> capturedFreed{0};
  auto captured = [&](WPARAM, LPARAM) { ++capturedFreed; };
  win.Post(1);
  entered.get_future().wait();  // the rest queue up behind it and are taken as one batch
  ASSERT_TRUE(win.Post(2, 1, 0, &PlainFree));
  ASSERT_TRUE(win.Post(2, 2, 0, captured));
  ASSERT_TRUE(win.Post(3));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(win.Post(2, 10 + i, 0, &PlainFree));
    ASSERT_TRUE(win.Post(2, 20 + i, 0, captured));
  }
  release.set_value();
  ASSERT_TRUE(testsupport::Eventually([&] { return !win.IsOpen(); }));
  win.Stop();
  EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_plainFreed.load(), 3);
  EXPECT_EQ(capturedFreed.load(), 3);
  EXPECT_FALSE(win.Post(2, 99, 0, &PlainFree));  // refused: the caller keeps its payload
  EXPECT_EQ(g_plainFreed.load(), 3);
}
// The post limit counts what is queued now: a held owner lets `limit` posts in and refuses the
// next (the poster keeps its payload), sends still pass, and once the owner has taken its batch
// the room is back.
TEST(ThreadMessageWindow, ThePostLimitRefusesOnlyWhileTheQueueIsFull) {
  constexpr size_t kLimit = 100;
  struct Gate {
    std::promise<void> entered, release;
  };
  std::atomic<int> delivered{0}, freed{0};
  ThreadMessageWindow win([&](uint32_t msg, WPARAM, LPARAM l) -> platform::LRESULT {
    if (msg == 1) {
      auto* gate = reinterpret_cast<Gate*>(l);
      gate->entered.set_value();
      gate->release.get_future().wait();
    }
    if (msg == 2) ++delivered;
    return 3;
  });
  win.SetPostLimit(kLimit);
  auto countFree = [&](WPARAM, LPARAM) { ++freed; };
  for (int round = 1; round <= 3; ++round) {
    Gate gate;
    ASSERT_TRUE(win.Post(1, 0, reinterpret_cast<LPARAM>(&gate)));
    gate.entered.get_future().wait();
    for (size_t i = 0; i < kLimit; ++i) ASSERT_TRUE(win.Post(2, 0, 0, countFree)) << i;
    EXPECT_FALSE(win.Post(2, 0, 0, countFree));
    EXPECT_EQ(freed.load(), 0);  // refused: not the window's to free
    auto sender = std::async(std::launch::async, [&] { return win.Send(4); });
    gate.release.set_value();
    EXPECT_EQ(sender.get(), 3);  // queued past the limit, behind the posts
    EXPECT_EQ(delivered.load(), static_cast<int>(kLimit) * round);
  }
  win.Stop();
  EXPECT_EQ(freed.load(), 0);
}

// A window that counts its wakes.
class CountingWindow : public ThreadMessageWindow {
 public:
  using ThreadMessageWindow::ThreadMessageWindow;
  ~CountingWindow() override { Stop(); }
  std::atomic<int> wakes{0};

 protected:
  void Wake() override {
    ++wakes;
    ThreadMessageWindow::Wake();
  }
};

// While the owner is busy, posters wake it once between them (at most once each, racing for the
// first wake), not once per message.
TEST(ThreadMessageWindow, PostersWakeABusyOwnerOnceNotPerMessage) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> delivered{0};
  CountingWindow win([&](uint32_t msg, WPARAM, LPARAM) -> platform::LRESULT {
    if (msg == 1) {
      entered.set_value();
      released.wait();
    }
    if (msg == 2) ++delivered;
    return 0;
  });
  ASSERT_TRUE(win.Post(1));
  entered.get_future().wait();
  const int before = win.wakes.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) win.Post(2);
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(win.wakes.load() - before, kThreads);
  release.set_value();
  EXPECT_TRUE(testsupport::Eventually([&] { return delivered == kThreads * kPerThread; }));
}

// A window whose wake blocks until let go, so a poster can be held inside it.
class HeldWakeWindow : public platform::MessageWindow {
 public:
  HeldWakeWindow()
      : MessageWindow([](uint32_t, WPARAM, LPARAM) -> platform::LRESULT { return 0; }) {}
  ~HeldWakeWindow() override { Close(); }
  std::promise<void> inWake;
  std::shared_future<void> letGo;
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> closeReturnedDuringWake{false};

 protected:
  void Wake() override {
    inWake.set_value();
    letGo.wait();
    if (closeReturned) closeReturnedDuringWake = true;
  }
};

// Close() waits for a poster that is inside Wake(); the window may be freed as soon as Close()
// returns, with the poster gone from it (ASan sees any later touch).
TEST(MessageWindow, CloseWaitsForAPosterInsideWakeAndTheWindowCanGoAtOnce) {
  std::promise<void> letGo;
  auto win = std::make_unique<HeldWakeWindow>();
  win->letGo = letGo.get_future().share();
  auto entered = win->inWake.get_future();
  std::thread poster([&, w = win.get()] { EXPECT_TRUE(w->Post(1)); });
  entered.wait();
  std::thread closer([&, w = win.get()] {
    w->Close();
    w->closeReturned = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return !win->IsOpen(); }));
  letGo.set_value();
  closer.join();
  EXPECT_FALSE(win->closeReturnedDuringWake.load());
  win.reset();
  poster.join();
}

// Posters racing a close: every message is delivered, freed by the close, or refused and left
// with its poster; none twice, none lost. The limit keeps the queue small whoever runs ahead.
TEST(ThreadMessageWindow, PostsRacingACloseAreEachDeliveredFreedOrRefusedOnce) {
  constexpr int kThreads = 4;
  std::atomic<int> delivered{0}, freed{0}, refused{0}, posted{0}, refusedAfterClose{0};
  ThreadMessageWindow win([&](uint32_t msg, WPARAM, LPARAM) -> platform::LRESULT {
    if (msg == 2) ++delivered;
    return 0;
  });
  win.SetPostLimit(1000);
  auto countFree = [&](WPARAM, LPARAM) { ++freed; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (win.IsOpen()) {
        ++posted;
        if (!win.Post(2, 0, 0, countFree)) ++refused;
      }
      ++posted;
      if (!win.Post(2, 0, 0, countFree)) ++refusedAfterClose;
    });
  ASSERT_TRUE(testsupport::Eventually([&] { return posted > 20000; }));
  win.Stop();
  for (auto& th : threads) th.join();
  EXPECT_EQ(refusedAfterClose.load(), kThreads);
  EXPECT_EQ(delivered + freed + refused + refusedAfterClose, posted.load());
}
// A window owned by the test's own thread, which pumps it by hand; counts its wakes, so the test
// knows when another thread's message is queued.
class HandPumpedWindow : public platform::MessageWindow {
 public:
  explicit HandPumpedWindow(Handler handler) : MessageWindow(std::move(handler)) {
    BindOwnerThread();
  }
  ~HandPumpedWindow() override { Close(); }
  void PumpNow() { Pump(); }
  int Wakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }
  bool WaitForWakesAbove(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return wakes_ > count; });
  }

 protected:
  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

// The process ends inside the handling of a send (its handler never returns): the owner's close
// lets that sender go at once with 0, and frees what the pump still held, then the queue, in
// order; a sender queued behind is let go too. The handler's late result reaches nobody.
TEST(ThreadMessageWindow, ClosingOnTheOwnerInsideASendLetsThatSenderGo) {
  std::vector<int> freed;
  std::vector<int> delivered;
  auto recordFree = [&](WPARAM w, LPARAM) { freed.push_back(static_cast<int>(w)); };
  HandPumpedWindow* self = nullptr;
  std::future<platform::LRESULT> first, second;
  bool firstLetGoInsideHandler = false;
  HandPumpedWindow win([&](uint32_t msg, WPARAM w, LPARAM) -> platform::LRESULT {
    if (msg == 2) delivered.push_back(static_cast<int>(w));
    if (msg != 1) return 0;
    // A second sender, queued behind this batch, and a post behind it.
    int wakes = self->Wakes();
    second = std::async(std::launch::async, [&] { return self->Send(3); });
    EXPECT_TRUE(self->WaitForWakesAbove(wakes));
    EXPECT_TRUE(self->Post(2, 3, 0, recordFree));
    self->Close();
    firstLetGoInsideHandler =
        first.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return 42;
  });
  self = &win;
  first = std::async(std::launch::async, [&] { return win.Send(1); });
  ASSERT_TRUE(win.WaitForWakesAbove(0));  // queued
  ASSERT_TRUE(win.Post(2, 1, 0, recordFree));
  ASSERT_TRUE(win.Post(2, 2, 0, recordFree));
  win.PumpNow();  // takes the send and both posts as one batch
  EXPECT_TRUE(firstLetGoInsideHandler);
  EXPECT_EQ(first.get(), 0);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(win.Send(1), 0);
}

// A close from another thread while a send is handled: that sender waits for the handler and
// gets its result; what was queued behind it is freed and its sender let go at once.
TEST(ThreadMessageWindow, ClosingFromAnotherThreadLetsTheSenderBeingHandledHaveItsResult) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  ThreadMessageWindow win([&](uint32_t msg, WPARAM, LPARAM) -> platform::LRESULT {
    if (msg != 1) return 0;
    entered.set_value();
    releaseFuture.wait_for(std::chrono::seconds(30));
    return 42;
  });
  auto handled = std::async(std::launch::async, [&] { return win.Send(1); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::atomic<int> freed{0};
  ASSERT_TRUE(win.Post(2, 0, 0, [&](WPARAM, LPARAM) { ++freed; }));
  std::thread closer([&] { win.Close(); });
  closer.join();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(handled.get(), 42);
  win.Stop();
}
}  // namespace

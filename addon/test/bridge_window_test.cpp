/*
 * Exercises the bridge's message window, whose handlers run on a thread of its own, by posting to
 * it from the test thread and from short-lived threads. Each fixture test gets a new window that
 * delivers JavaScript-bound text to `recorder`; other tests swap in timer, key point or channel
 * handlers and look at what those saw. A post returns before its message is handled, so a test
 * must wait for events or call Drain before it checks results, above all before it checks that
 * nothing happened. Handlers and channels are process-wide, so TearDown stops the window's thread
 * first and resets them afterwards.
 */
#include "module/bridge_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "channels/channel_holder.h"
#include "testing/polling.h"
#include "thread_bridge_window.h"
#include "recording_channel.h"

namespace {

class BridgeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = MakeThreadBridgeWindow(recorder);
    ASSERT_NE(window, nullptr);
    AudioChannelHolder::Instance().ResetForTesting();
  }
  // Also runs after a failed SetUp: `window` is then null, the cast gives null, and just the
  // resets are done.
  void TearDown() override {
    // The window's thread reads the handlers: end it before they change.
    if (auto* owner = dynamic_cast<platform::ThreadMessageWindow*>(window)) owner->Stop();
    bridge::ResetForTesting();
    AudioChannelHolder::Instance().ResetForTesting();
  }
  // Waits until everything posted so far was handled.
  void Drain() { window->Send(platform::WM_USER + 999); }

  // Makes a recording channel the current one for `type`. The maker returns the captured instance
  // instead of a new one, so the calls the holder makes can be read from the pointer returned
  // here. A later call with another type changes which channel is current.
  std::shared_ptr<RecordingChannel> MakeCurrent(int type) {
    auto channel = std::make_shared<RecordingChannel>();
    auto& holder = AudioChannelHolder::Instance();
    holder.SetChannelMaker(type, [channel] { return channel; });
    holder.SetChannelType(type);
    return channel;
  }

  EventRecorder recorder;
  platform::MessageWindow* window = nullptr;
};

TEST_F(BridgeWindowTest, PostedTextReachesJavaScriptUnchanged) {
  const std::string text = "{\"MsgType\":\"x\",\"name\":\"王小明 ü\"}\n";
  // The join proves that the post has returned, not that the text was delivered; the wait below
  // covers that.
  std::thread([&] { EXPECT_TRUE(PostJsonText(text)); }).join();
  EXPECT_EQ(recorder.WaitForEvents(1), std::vector<std::string>{text});
}

TEST_F(BridgeWindowTest, NullPayloadsAreIgnored) {
  window->Post(WM_MESSAGE_JSON_POST, 0, 0);
  window->Post(WM_MESSAGE_KEY_POINT, 0, 0);
  window->Send(WM_MESSAGE_JSON_SEND, 0, 0);
  // Two of the three messages are queued, so an empty recorder means something only once they have
  // been handled.
  Drain();
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(BridgeWindowTest, SendIsDeliveredBeforeItReturns) {
  std::thread([&] {
    SendJsonText("{\"a\":1}");
    // Checked on the sending thread with no wait: the event must already be there when the send
    // returns.
    EXPECT_EQ(recorder.Events().size(), 1u);
  }).join();
  // On the window's own thread a send runs inline, inside the handler that sends it.
  bridge::SetTimerObserver([](uint32_t) { SendJsonText("{\"b\":2}"); });
  window->Post(platform::WM_TIMER, 42, 0);
  Drain();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
}

TEST_F(BridgeWindowTest, PostsFromFourThreadsArriveInPostingOrder) {
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kEach; ++n) PostJsonText(std::to_string(t) + ":" + std::to_string(n));
    });
  }
  for (auto& t : threads) t.join();
  auto events = recorder.WaitForEvents(kThreads * kEach);
  ASSERT_EQ(events.size(), size_t(kThreads * kEach));
  // The next number expected from each thread. Threads may interleave freely; only the order
  // within one thread is checked.
  int next[kThreads] = {};
  for (const auto& e : events) {
    // One digit is enough for four threads. "3:17" gives thread 3, and substr(2) leaves "17" to
    // compare with next[3].
    int t = e[0] - '0';
    ASSERT_EQ(e.substr(2), std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
}

TEST_F(BridgeWindowTest, WritingPadCodes) {
  uint32_t pad = RegisterWindowMessageW(L"HanvonLumora_2017");
  ASSERT_NE(pad, 0u);
  EXPECT_EQ(RegisterWindowMessageW(L"HanvonLumora_2017"), pad);
  EXPECT_NE(RegisterWindowMessageW(L"another"), pad);
  SetWritingPadMessage(pad);
  // Atomic because the reload callback counts on the window's thread while the test reads it here.
  std::atomic<int> reloads{0};
  bridge::SetWritingPadReload([&] { ++reloads; });

  const std::pair<WPARAM, const char*> cases[] = {
      {1, "{\"MsgType\": \"writingPad\",\"type\":\"pointAndErase\"}"},
      {2, "{\"MsgType\": \"writingPad\",\"type\":\"regionErase\"}"},
      {3, "{\"MsgType\": \"writingPad\",\"type\":\"pageUp\"}"},
      {4, "{\"MsgType\": \"writingPad\",\"type\":\"pageDown\"}"},
      {0, nullptr},
      {5, nullptr},
      {255, nullptr},
  };
  std::vector<std::string> expected;
  // Codes with a null text are posted too but add nothing to `expected`, so an event from 0, 5 or
  // 255 would fail the comparison.
  for (auto& [code, text] : cases) {
    window->Post(pad, code, 0);
    if (text) expected.push_back(text);
  }
  Drain();
  EXPECT_EQ(recorder.Events(), expected);
  // All seven codes together must cause exactly one reload.
  EXPECT_EQ(reloads.load(), 1);
}

// An empty `ep` and an `ev` of zero or below are left out, so -5 gives the same shape as 0. `ep`
// is written as a string even when it holds JSON, hence the escaped quotes, and the text ends in a
// line feed.
TEST_F(BridgeWindowTest, KeyPointJson) {
  const struct {
    const char* eid;
    const char* ep;
    int32_t ev;
    const char* json;
  } cases[] = {
      {"app_first_start", "", 0, "{\"eid\":\"app_first_start\"}\n"},
      {"join_room", "", -5, "{\"eid\":\"join_room\"}\n"},
      {"join_room", "{\"a\":1}", 0, "{\"eid\":\"join_room\",\"ep\":\"{\\\"a\\\":1}\"}\n"},
      {"join_room", "p", 1200, "{\"eid\":\"join_room\",\"ep\":\"p\",\"ev\":1200}\n"},
  };
  for (auto& c : cases) EXPECT_EQ(BuildKeyPointJson(c.eid, c.ep, c.ev), c.json) << c.eid;
}

TEST_F(BridgeWindowTest, KeyPointsReachTheAnalyticsHandlerOnTheWindowThread) {
  EventRecorder points;
  std::thread::id handlerThread;
  bridge::SetKeyPointHandler([&](const std::string& text) {
    // Stored before the event is added, so that the test, once it has seen the event, reads an id
    // already set.
    handlerThread = std::this_thread::get_id();
    points.Add(text);
  });
  std::thread([] { PostKeyPointToBI("switch_device", "", 0); }).join();
  EXPECT_EQ(points.WaitForEvents(1), std::vector<std::string>{"{\"eid\":\"switch_device\"}\n"});
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

// Closing at exit: key points still queued, and those posted after, are handed to the drop
// handler (the analytics cache) instead of vanishing.
TEST_F(BridgeWindowTest, KeyPointsNeverHandledReachTheDropHandler) {
  EventRecorder handled, dropped;
  bridge::SetKeyPointHandler([&](const std::string& text) { handled.Add(text); });
  bridge::SetKeyPointDropHandler([&](const std::string& text) { dropped.Add(text); });
  for (int i = 0; i < 200; ++i) PostKeyPointToBI("point", "", i);
  // Closes the window, most likely with key points still queued.
  dynamic_cast<platform::ThreadMessageWindow&>(*window).Stop();
  PostKeyPointToBI("late", "", 0);
  // How many of the 200 are handled before the stop varies from run to run, so only the sum is
  // fixed: 200 queued plus "late".
  EXPECT_EQ(handled.Events().size() + dropped.Events().size(), 201u);
  ASSERT_FALSE(dropped.Events().empty());
  EXPECT_EQ(dropped.Events().back(), "{\"eid\":\"late\"}\n");
}

// The analytics cache's handler is installed on the JavaScript thread while other threads drop
// key points into it (posts refused by a closed window).
TEST_F(BridgeWindowTest, TheDropHandlerCanChangeWhileOtherThreadsDropKeyPoints) {
  // With the window stopped first, every post below is refused and goes down the drop path.
  dynamic_cast<platform::ThreadMessageWindow&>(*window).Stop();
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop) PostKeyPointToBI("late", "", 0);
  });
  for (int i = 0; i < 200; ++i) {
    bridge::SetKeyPointDropHandler([&](const std::string&) { ++first; });
    bridge::SetKeyPointDropHandler([&](const std::string&) { ++second; });
  }
  // The loop ends with the second handler installed, so the dropper must reach it sooner or later.
  EXPECT_TRUE(testsupport::Eventually([&] { return second > 0; }));
  stop = true;
  dropper.join();
  bridge::StopCachingDroppedKeyPoints();
  // Read after the dropper has joined, so nothing else is counting and one more call would show.
  const int seen = first + second;
  PostKeyPointToBI("after shutdown", "", 0);  // freed only
  EXPECT_EQ(first + second, seen);
  bridge::StartCachingDroppedKeyPoints();
}

// A window made for a later owner does not free the one before it: a poster that read the old
// pointer just before it closed may still post to it, and is refused.
TEST_F(BridgeWindowTest, AWindowMadeAgainKeepsTheClosedOneForLatePosters) {
  platform::MessageWindow* old = window;
  dynamic_cast<platform::ThreadMessageWindow&>(*old).Stop();
  bridge::CloseMainWindow();
  // Stored in the fixture's member so that TearDown stops the new window; the old one is already
  // stopped.
  window = MakeThreadBridgeWindow(recorder);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(bridge::MainWindow(), window);
  auto* late = new std::string("{}");
  EXPECT_FALSE(old->Post(WM_MESSAGE_JSON_POST, reinterpret_cast<WPARAM>(late), 0));
  // A refused post leaves the string with the caller, who must free it.
  delete late;
  EXPECT_TRUE(PostJsonText("{\"to\":\"new\"}"));
  EXPECT_EQ(recorder.WaitForEvents(1), std::vector<std::string>{"{\"to\":\"new\"}"});
}

TEST_F(BridgeWindowTest, TimerChangesFromOtherThreadsRunOnTheWindow) {
  EventRecorder ticks;
  bridge::SetTimerObserver([&](uint32_t id) { ticks.Add(std::to_string(id)); });
  std::thread([] { EXPECT_TRUE(PostTimerChange(TIMER_LOCAL_AUDIO, 10)); }).join();
  auto seen = ticks.WaitForEvents(3);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "3");
  std::thread([] { PostTimerChange(TIMER_LOCAL_AUDIO, 0); }).join();
  // The stop is itself a queued change. Ticks handled before it are legitimate, so the count is
  // taken after it has run.
  Drain();
  size_t after = ticks.Events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(ticks.Events().size(), after);
}

TEST_F(BridgeWindowTest, WatchdogTimersReachOnlyTheAgoraChannel) {
  auto tencent = MakeCurrent(kChannelTencent);
  for (uint32_t id = 1; id <= 6; ++id) window->Post(platform::WM_TIMER, id, 0);
  Drain();
  EXPECT_TRUE(tencent->Calls().empty());

  auto agora = MakeCurrent(kChannelAgora);
  for (uint32_t id = 1; id <= 7; ++id) window->Post(platform::WM_TIMER, id, 0);
  Drain();
  // Seven timer ids are posted, yet just these five calls may appear, in posting order.
  EXPECT_EQ(agora->Calls(), (std::vector<std::string>{"OnJoinRoomTimeout", "OnLocalVideoTimeout",
                                                      "OnLocalAudioTimeout", "OnRemoteVideoTimeout",
                                                      "OnRemoteAudioTimeout"}));
}

TEST_F(BridgeWindowTest, ChannelMessages) {
  // Without a current channel nothing happens.
  window->Post(WM_MESSAGE_CLOSE_MEDIA);
  window->Post(WM_MESSAGE_AGORA_JOINED);
  window->Send(WM_MESSAGE_TENCENT_NOTIFY, 0, 9);
  Drain();

  auto tencent = MakeCurrent(kChannelTencent);
  // Made last, so Agora is current from here on while the holder still has the Tencent channel.
  auto agora = MakeCurrent(kChannelAgora);
  window->Post(WM_MESSAGE_CLOSE_MEDIA);
  window->Post(WM_MESSAGE_AGORA_JOINED);
  // Agora current: the Tencent event goes to the kept Tencent instance.
  std::thread([] { bridge::MainWindow()->Send(WM_MESSAGE_TENCENT_NOTIFY, 0, 9); }).join();
  Drain();
  EXPECT_EQ(agora->Calls(),
            (std::vector<std::string>{"CloseMediaDevice", "OnAgoraJoinChannleSuc"}));
  // The 9 is the second argument of the Send, passed through to the channel.
  EXPECT_EQ(tencent->Calls(), std::vector<std::string>{"OnLocalNotify:1327:9"});
}

TEST_F(BridgeWindowTest, PostJsonMessageFromAnEngineThread) {
  std::thread([] { EXPECT_TRUE(PostJsonMessage("{\"MsgType\":\"engine\"}")); }).join();
  EXPECT_EQ(recorder.WaitForEvents(1), std::vector<std::string>{"{\"MsgType\":\"engine\"}"});
}

// Uses plain TEST because the fixture would create the window. It is skipped when an earlier test
// left a main window, so it does its checks when run in a process of its own.
TEST(BridgeWindowAbsent, PostsBeforeTheWindowExistAreLost) {
  if (bridge::MainWindow()) GTEST_SKIP() << "a window was made earlier in this process";
  EXPECT_FALSE(PostJsonText("{}"));
  EXPECT_FALSE(PostTimerChange(1, 10));
  PostKeyPointToBI("x", "", 0);  // dropped, no crash
  EXPECT_EQ(bridge::MainWindow(), nullptr);
}

}  // namespace

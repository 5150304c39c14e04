// Video windows as records (no display): one per uid, placement, owner, double clicks, and
// windows used from an SDK thread beside the JavaScript thread.
#include <atomic>
#include <thread>

#include "media_fixture.h"
#include "module/service_methods.h"

namespace {

using Calls = std::vector<std::string>;

class VideoWndTest : public MediaTest {
 protected:
  VideoWndManager& manager = VideoWndManager::GetInstance();
};

TEST_F(VideoWndTest, OneWindowPerUidAndNeverReused) {
  uint32_t before = VideoWndManager::ClassCounter();
  auto first = manager.AddVideoWnd(1234);
  EXPECT_EQ(manager.AddVideoWnd(1234), first);
  EXPECT_EQ(VideoWndManager::ClassCounter(), before + 1);
  VideoWndState s = first->State();
  EXPECT_EQ(s.className, "qv" + std::to_string(before));
  EXPECT_NE(s.handle, 0u);
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(s.owner, 0u);

  manager.DestroyVideoWnd(99);  // no window: nothing happens
  EXPECT_EQ(manager.FindVideoWnd(1234), first);
  manager.DestroyVideoWnd(1234);
  EXPECT_FALSE(manager.FindVideoWnd(1234));
  EXPECT_TRUE(first->State().destroyed);
  auto second = manager.AddVideoWnd(1234);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->State().className, "qv" + std::to_string(before + 1));
  EXPECT_NE(second->State().handle, s.handle);
}

TEST_F(VideoWndTest, MoveOnlyExistingShowRemoteMakesAndRenders) {
  CAVControl::SetClassroomWindow(0x400007);
  manager.MoveVideoWnd(1, 2, 3, 4, 50);
  EXPECT_FALSE(manager.FindVideoWnd(50));

  holder_.SetChannelType(kChannelQvRtc);
  methods::showRemoteVideoWin(100, 200, 320, 180, 50);
  auto window = manager.FindVideoWnd(50);
  ASSERT_TRUE(window);
  VideoWndState s = window->State();
  EXPECT_EQ(Channel(kChannelQvRtc).Calls(),
            Calls{"SetRemoteVideo:" + std::to_string(s.handle) + ":50"});
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.owner, 0x400007u);
  EXPECT_EQ(s.insertAfter, 0x400007u);
  EXPECT_EQ(std::vector<int>({s.x, s.y, s.cx, s.cy}), std::vector<int>({100, 200, 320, 180}));

  methods::moveVideoWin(-5, 6, 7, 8, 50);
  s = window->State();
  EXPECT_EQ(std::vector<int>({s.x, s.y, s.cx, s.cy}), std::vector<int>({-5, 6, 7, 8}));
  EXPECT_EQ(Channel(kChannelQvRtc).Calls().size(), 1u);  // moving renders nothing new
}

TEST_F(VideoWndTest, HideAllKeepsDestroyAllEmpties) {
  CAVControl::SetClassroomWindow(0x400007);
  auto a = manager.AddVideoWnd(1), b = manager.AddVideoWnd(2);
  manager.MoveVideoWnd(0, 0, 10, 10, 1);
  b->Show(true);
  manager.HideAll();
  for (auto& w : {a, b}) {
    EXPECT_FALSE(w->State().visible);
    EXPECT_EQ(w->State().owner, 0u);
  }
  EXPECT_EQ(manager.FindVideoWnd(1), a);
  manager.DestroyAll();
  EXPECT_FALSE(manager.FindVideoWnd(1));
  EXPECT_FALSE(manager.FindVideoWnd(2));
  EXPECT_TRUE(a->State().destroyed && b->State().destroyed);
  a->Show(true);  // a destroyed window stays so
  EXPECT_FALSE(a->State().visible);
}

TEST_F(VideoWndTest, DoubleClickPostsTheUid) {
  auto window = manager.AddVideoWnd(1234);
  auto other = manager.AddVideoWnd(77);
  NativeWindow w = window->Handle();
  struct Click {
    NativeWindow window;
    int x, y;
    uint32_t time;
  };
  const Click clicks[] = {
      {w, 10, 10, 1000},
      {w, 10, 10, 1700},                // too slow
      {other->Handle(), 10, 10, 1750},  // (ends the pair 1700 would start)
      {w, 10, 10, 1800},
      {other->Handle(), 10, 10, 1900},  // another window
      {w, 10, 10, 2000},
      {w, 30, 10, 2100},  // too far apart
      {w, 30, 11, 2300},  // a double click
      {w, 30, 11, 2400},  // a third click starts anew
      {w, 30, 11, 2450},  // a double click again
      {0x999, 0, 0, 2460},
      {0x999, 0, 0, 2470},  // no video window
  };
  for (const Click& c : clicks) manager.ClickForTesting(c.window, c.x, c.y, c.time);
  const std::string event = "{\"MsgType\":\"WinDoubleClick\",\"data\":1234}\n";
  EXPECT_EQ(Events(), (Calls{event, event}));
  // Server time wraps around.
  manager.ClickForTesting(w, 0, 0, 0xFFFFFF00u);
  manager.ClickForTesting(w, 0, 0, 0x00000010u);
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(VideoWndTest, DoubleClickBeforeTheMainWindowProducesNothing) {
  auto window = manager.AddVideoWnd(5);
  if (auto* owner = dynamic_cast<platform::ThreadMessageWindow*>(window_)) owner->Stop();
  bridge::CloseMainWindow();
  manager.ClickForTesting(window->Handle(), 0, 0, 10);
  manager.ClickForTesting(window->Handle(), 0, 0, 20);  // nothing to post to, nothing lost
  window_ = MakeThreadBridgeWindow(events_);
  EXPECT_TRUE(Events().empty());
}

// An SDK thread shows, hides and destroys windows while the JavaScript thread makes, moves and
// destroys them and calls the channel under its mutex: nothing waits for the other thread.
TEST_F(VideoWndTest, WindowsFromAnotherThread) {
  holder_.SetChannelType(kChannelAgora);
  std::atomic<bool> done{false};
  std::thread sdk([&] {
    uint32_t uid = 0;
    while (!done.load()) {
      if (auto w = manager.FindVideoWnd(uid % 8)) w->Show(uid % 2 == 0);
      if (uid % 5 == 0) manager.HideAll();
      if (uid % 7 == 0) manager.DestroyVideoWnd(uid % 8);
      ++uid;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    uint32_t uid = static_cast<uint32_t>(i % 8);
    methods::showRemoteVideoWin(i, i, 10, 10, uid);
    methods::stopCaptureVantor(static_cast<int32_t>((i + 3) % 8));
    if (i % 50 == 0) manager.DestroyAll();
  }
  done = true;
  sdk.join();
  manager.DestroyAll();
  EXPECT_FALSE(manager.FindVideoWnd(0));
}

}  // namespace

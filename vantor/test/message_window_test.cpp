// The Qt message-window adapter: order, sends, timers by id and payload ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

TEST(QtMessageWindow, PostsFromAnyThreadArriveInOrderOnTheUiThread) {
  std::vector<int> seen;
  std::thread::id uiThread = std::this_thread::get_id();
  bool wrongThread = false;
  QtMessageWindow wnd([&](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    if (std::this_thread::get_id() != uiThread) wrongThread = true;
    if (msg == 2000) seen.push_back(static_cast<int>(w));
    return 0;
  });
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) PostMessage(&wnd, 2000, i);
  });
  poster.join();
  ASSERT_TRUE(WaitFor([&] { return seen.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(wrongThread);
}

TEST(QtMessageWindow, SendFromAnotherThreadReturnsTheHandlersResult) {
  QtMessageWindow wnd(
      [](uint32_t msg, WPARAM w, LPARAM) -> LRESULT { return msg == 2001 ? w * 2 : 0; });
  std::atomic<LRESULT> result{0};
  std::thread sender([&] { result = SendMessage(&wnd, 2001, 21); });
  ASSERT_TRUE(WaitFor([&] { return result.load() != 0; }));
  sender.join();
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(SendMessage(&wnd, 2001, 5), 10);  // on the owner thread: inline
}

TEST(QtMessageWindow, TimersKeepTheirIdsAndStopWhenKilled) {
  std::vector<WPARAM> ticks;
  QtMessageWindow wnd([&](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == platform::WM_TIMER) ticks.push_back(w);
    return 0;
  });
  wnd.SetTimer(4, 5);
  ASSERT_TRUE(WaitFor([&] { return ticks.size() >= 3; }));
  wnd.KillTimer(4);
  size_t after = ticks.size();
  // Another timer of the same period ticking three times: time in which 4 would have ticked.
  wnd.SetTimer(5, 5);
  ASSERT_TRUE(WaitFor([&] { return ticks.size() >= after + 3; }));
  wnd.KillTimer(5);
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], i < after ? 4u : 5u) << i;
}

TEST(QtMessageWindow, GoneWindowsFreeWhatIsPostedToThem) {
  // Run under ASan: each payload below is freed exactly once.
  auto wnd =
      std::make_unique<QtMessageWindow>([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
  HWND handle = wnd.get();
  // Queued and never delivered: freed when the window closes.
  EXPECT_TRUE(PostMessage<IocpRecvMessage>(handle, std::make_unique<std::string>("{}")));
  EXPECT_TRUE(PostMessage<SliderChangedMessage>(
      handle, std::make_unique<_SliderInfo>(_SliderInfo{L"s", 1})));
  wnd.reset();
  EXPECT_FALSE(IsWindow(handle));
  // Posted after it went: refused and freed at once.
  EXPECT_FALSE(PostMessage<UploadFileInfoMessage>(
      handle, std::make_unique<_UploadFileInfo>(_UploadFileInfo{1, 5, "", ""})));
  EXPECT_EQ(SendMessage(handle, 2001), 0);
}

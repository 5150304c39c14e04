// The live-room SDK stand-in as the Tencent channel drives it: results through callbacks on the
// SDK's own thread, refusals by state, member events and frames, root views, device lists.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ilive/ilive_sdk.h"
#include "ilive/ilive_testing.h"
#include "testing/polling.h"

using namespace std::chrono_literals;

namespace {

using ilive_testing::Op;

// What the callbacks saw, with the thread each ran on.
struct Seen {
  // The SDK's thread appends while the test thread reads, so m guards both vectors.
  std::mutex m;
  std::vector<std::string> results;
  std::vector<std::thread::id> threads;
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    results.push_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  // Hands out a copy taken under the lock, so a caller can poll and compare while callbacks keep
  // adding.
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> l(m);
    return results;
  }
};

// The data pointer given to the SDK comes back here untyped, so it must point to a Seen that
// outlives the callback.
void Ok(void* data) { static_cast<Seen*>(data)->Add("ok"); }
void Err(int code, const char* desc, void* data) {
  static_cast<Seen*>(data)->Add(std::to_string(code) + " " + desc);
}
// Only the first URL is recorded; an empty list leaves nothing after the channel number and its
// space.
void PushOk(const ilive::PushStreamRsp& rsp, void* data) {
  static_cast<Seen*>(data)->Add("push " + std::to_string(rsp.channelId) + " " +
                                (rsp.urls.empty() ? "" : rsp.urls[0]));
}
void Member(int event, const std::vector<std::string>& ids, void* data) {
  static_cast<Seen*>(data)->Add("member " + std::to_string(event) + " " +
                                (ids.empty() ? "" : ids[0]));
}
void Video(const ilive::LiveVideoFrame* frame, void* data) {
  static_cast<Seen*>(data)->Add("frame " + frame->identifier + " " + std::to_string(frame->width) +
                                "x" + std::to_string(frame->height));
}

class Live : public ::testing::Test {
 protected:
  // The tests compare the whole call list and count devices and views, so leftovers from an
  // earlier test must be cleared before this one starts.
  void SetUp() override {
    ilive_testing::Reset();
    sdk = GetILive();
    ASSERT_NE(sdk, nullptr);
  }
  // A test may have registered a Seen local to its body, which is gone by now, so the video
  // callbacks are dropped before the next test can produce frames.
  void TearDown() override {
    sdk->setRemoteVideoCallBack(nullptr, nullptr);
    sdk->setLocalVideoCallBack(nullptr, nullptr);
    ilive_testing::Reset();
  }
  // Runs one operation and returns what its callback said.
  template <class F>
  std::string Result(F call) {
    // The callback writes into this local from another thread, so Drain has to come before the
    // results are read and before the function returns.
    Seen seen;
    call(&seen);
    EXPECT_TRUE(ilive_testing::Drain());
    auto r = seen.Results();
    // An operation must answer exactly once: two callbacks, or none, fail here, as does an answer
    // given on the calling thread.
    EXPECT_EQ(r.size(), 1u);
    for (auto id : seen.threads) EXPECT_NE(id, std::this_thread::get_id());
    return r.empty() ? "(none)" : r.back();
  }
  // With members left null, Member would be handed a null data pointer, so a test that adds remote
  // members has to pass a Seen.
  ilive::RoomOption Room(uint32_t id, Seen* members = nullptr) {
    ilive::RoomOption o;
    o.roomId = id;
    o.role = "LiveMaster";
    o.memberStatusListener = &Member;
    o.data = members;
    return o;
  }
  // The ASSERT macros need a void function and return only from this helper: a failed step is
  // recorded, but the calling test continues.
  void EnterRoom(uint32_t id, Seen* members = nullptr) {
    ASSERT_EQ(sdk->init(1400, 36862, true, 0), 0);
    ASSERT_EQ(Result([&](Seen* s) { sdk->login("alice", "sig", &Ok, &Err, s, nullptr); }), "ok");
    ASSERT_EQ(Result([&](Seen* s) { sdk->createRoom(Room(id, members), &Ok, &Err, s); }), "ok");
  }
  ilive::iLive* sdk = nullptr;
};

TEST_F(Live, ALessonFromLogInToLogOutAnsweredOnTheSdkThread) {
  EnterRoom(1234);
  const std::string push = Result([&](Seen* s) { sdk->startPushStream({}, &PushOk, &Err, s); });
  // The URL ends in the room number, and 1000 is the channel that stopPushStream must name below.
  EXPECT_EQ(push, "push 1000 rtmp://live.invalid/1234");
  EXPECT_EQ(Result([&](Seen* s) { sdk->stopPushStream(1000, 0, &Ok, &Err, s); }), "ok");
  EXPECT_EQ(Result([&](Seen* s) { sdk->quitRoom(&Ok, &Err, s, 0); }), "ok");
  EXPECT_EQ(Result([&](Seen* s) { sdk->logout(&Ok, &Err, s); }), "ok");
  EXPECT_EQ(
      ilive_testing::Calls(),
      (std::vector<std::string>{"init 1400 36862", "login alice", "createRoom 1234 LiveMaster",
                                "startPushStream", "stopPushStream 1000", "quitRoom", "logout"}));
}

// The steps move the SDK forward one state at a time, so each refusal is seen just before the call
// that lifts it.
TEST_F(Live, OperationsOutOfTurnAreRefusedThroughTheErrorCallback) {
  EXPECT_EQ(Result([&](Seen* s) { sdk->login("alice", "sig", &Ok, &Err, s, nullptr); }),
            "6013 not initialised");
  ASSERT_EQ(sdk->init(1400, 36862, true, 0), 0);
  // A refused login changes nothing: createRoom on the next step still reports that nobody is
  // logged in.
  EXPECT_EQ(Result([&](Seen* s) { sdk->login("alice", "", &Ok, &Err, s, nullptr); }),
            "70001 signature is empty");
  EXPECT_EQ(Result([&](Seen* s) { sdk->createRoom(Room(1), &Ok, &Err, s); }), "8003 not logged in");
  EXPECT_EQ(Result([&](Seen* s) { sdk->quitRoom(&Ok, &Err, s, 0); }), "8001 not in a room");
  EXPECT_EQ(Result([&](Seen* s) { sdk->startPushStream({}, &PushOk, &Err, s); }),
            "8001 not in a room");
  ASSERT_EQ(Result([&](Seen* s) { sdk->login("alice", "sig", &Ok, &Err, s, nullptr); }), "ok");
  ASSERT_EQ(Result([&](Seen* s) { sdk->joinRoom(Room(7), &Ok, &Err, s); }), "ok");
  EXPECT_EQ(Result([&](Seen* s) { sdk->createRoom(Room(8), &Ok, &Err, s); }),
            "1003 already in a room");
  // Being in a room is not enough here: no push was started, so channel 42 is unknown.
  EXPECT_EQ(Result([&](Seen* s) { sdk->stopPushStream(42, 0, &Ok, &Err, s); }),
            "8002 no such push");
}

TEST_F(Live, InjectedFailuresLastTheirCountThenTheOperationWorks) {
  // The last argument is how many calls fail: with 1, the first init returns -5 and the second
  // succeeds.
  ilive_testing::Fail(Op::Init, -5, "", 1);
  EXPECT_EQ(sdk->init(1400, 36862, true, 0), -5);
  EXPECT_EQ(sdk->init(1400, 36862, true, 0), 0);
  // With a count of 2 the loop uses up both failures, and the third login succeeds without a new
  // init.
  ilive_testing::Fail(Op::Login, 6208, "kicked", 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Result([&](Seen* s) { sdk->login("alice", "sig", &Ok, &Err, s, nullptr); }),
              "6208 kicked");
  EXPECT_EQ(Result([&](Seen* s) { sdk->login("alice", "sig", &Ok, &Err, s, nullptr); }), "ok");
}

// A result callback that calls the SDK again: the SDK holds no lock of its own meanwhile.
struct Chain {
  // A callback gets a single pointer, so everything the second call needs travels in one object.
  ilive::iLive* sdk;
  ilive::RoomOption room;
  Seen seen;
};
void LoggedInThenCreate(void* data) {
  auto* c = static_cast<Chain*>(data);
  // Recorded before createRoom is called, which fixes the order of the two results.
  c->seen.Add("logged in");
  c->sdk->createRoom(c->room, &Ok, &Err, &c->seen);
}

TEST_F(Live, ACallbackMayCallTheSdkAgain) {
  ASSERT_EQ(sdk->init(1400, 36862, true, 0), 0);
  Chain chain{sdk, Room(55), {}};
  sdk->login("alice", "sig", &LoggedInThenCreate, &Err, &chain, nullptr);
  // Result() expects one answer, while this login leads to two, so the test polls; chain must stay
  // alive until the second has arrived.
  ASSERT_TRUE(testsupport::Eventually([&] { return chain.seen.Results().size() == 2; }, 5s));
  EXPECT_EQ(chain.seen.Results(), (std::vector<std::string>{"logged in", "ok"}));
}

TEST_F(Live, MembersFramesAndRootViews) {
  Seen members, remote;
  EnterRoom(99, &members);
  sdk->setRemoteVideoCallBack(&Video, &remote);
  ilive_testing::AddRemoteMember("bob");
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto r = remote.Results();
        return !r.empty() && r.back() == "frame bob 16x16";
      },
      5s));
  // Bob's arrival is expected to be reported by the time his first frame is seen, so there is no
  // separate wait for it.
  EXPECT_EQ(members.Results().front(), "member 3 bob");

  // A view draws only after init has given it a window and setUserIds has named the frame's
  // sender; each missing step is tried first.
  ilive::iLiveRootView* view = iLiveCreateRootView();
  EXPECT_EQ(ilive_testing::LiveRootViews(), 1);
  ilive::LiveVideoFrame frame;
  frame.identifier = "bob";
  EXPECT_FALSE(view->doRender(&frame));  // no window yet
  ASSERT_TRUE(view->init(0x1234));
  EXPECT_FALSE(view->doRender(&frame));  // not among the shown identifiers
  const ilive::String shown[1] = {"bob"};
  ASSERT_TRUE(view->setUserIds(shown, 1, nullptr, 0));
  EXPECT_TRUE(view->doRender(&frame));
  frame.identifier = "carol";
  EXPECT_FALSE(view->doRender(&frame));
  // Three frames from bob were offered and only the last was drawn, so refused frames are not
  // counted.
  EXPECT_EQ(ilive_testing::RenderedFrames("bob"), 1u);
  EXPECT_EQ(ilive_testing::RenderedFrames("carol"), 0u);
  view->uninit();
  view->destroy();
  EXPECT_EQ(ilive_testing::LiveRootViews(), 0);

  // The view is already gone, so the departure is checked through the member callback alone.
  ilive_testing::RemoveRemoteMember("bob");
  ASSERT_TRUE(ilive_testing::Drain());
  EXPECT_EQ(members.Results().back(), "member 4 bob");
}

TEST_F(Live, DeviceListsAndOpenDevices) {
  ilive::DeviceList cams;
  ASSERT_EQ(sdk->getCameraList(cams), 0);
  EXPECT_EQ(cams, (ilive::DeviceList{{"cam-0", "Synthetic Camera"}}));
  // Kind 1 is read back through getMicList and kind 2 through getPlayerList; the optional last
  // argument is the code the list call returns.
  ilive_testing::SetDevices(1, {{"m1", "One"}, {"m2", "Two"}});
  ilive::DeviceList mics;
  ASSERT_EQ(sdk->getMicList(mics), 0);
  EXPECT_EQ(mics.size(), 2u);
  ilive_testing::SetDevices(2, {}, 1001);
  ilive::DeviceList speakers{{"stale", "left alone"}};
  EXPECT_EQ(sdk->getPlayerList(speakers), 1001);
  EXPECT_EQ(speakers.size(), 1u);  // a failing list leaves the caller's list as it was

  // Opens the second microphone in the list, which shows that the id decides and not the position.
  sdk->openMic(ilive::String("m2"));
  EXPECT_TRUE(sdk->getCurMicState());
  EXPECT_EQ(ilive_testing::OpenedDevice(1), "m2");
  EXPECT_FALSE(sdk->getCurCameraState());
  sdk->closeMic();
  EXPECT_FALSE(sdk->getCurMicState());
}

}  // namespace

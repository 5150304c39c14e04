// The Tencent channel and its room manager over the SDK stand-in: events arrive on the SDK's
// thread and are handled on a window thread standing in for the JavaScript thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/channel_holder.h"
#include "channels/tencent/audio_channel_tencent.h"
#include "channels/tencent/tx_av_manager.h"
#include "channels/video_wnd.h"
#include "ilive/ilive_testing.h"
#include "platform/json.h"
#include "testing/event_recorder.h"
#include "testing/polling.h"
#include "testing/thread_refusal.h"

namespace {

using ilive_testing::Op;
using testsupport::EventRecorder;
constexpr uint32_t kRunOnJs = platform::WM_USER + 900;
constexpr uint32_t kTeacherUid = 123456789;
constexpr uint32_t kStudentUid = 223456789;

TxSdk::TxAvManager& Manager() { return *TxSdk::TxAvManager::GetInstance(); }

size_t CountCalls(const std::string& prefix) {
  size_t n = 0;
  for (const std::string& c : ilive_testing::Calls())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

class TencentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ilive_testing::Reset();
    ilive_testing::SetResultDelay(5);
    Manager().ResetForTesting();
    Manager().SetNotifyForTesting(&OnTxAvManagerNotify);
    VideoWndManager::GetInstance().ResetForTesting("");
    window_ = std::make_unique<platform::ThreadMessageWindow>(
        [this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) -> platform::LRESULT {
          if (msg == kRunOnJs) (*reinterpret_cast<std::function<void()>*>(w))();
          if (msg == WM_MESSAGE_RUN_TASK) {
            std::unique_ptr<std::function<void()>> task(
                reinterpret_cast<std::function<void()>*>(w));
            (*task)();
          }
          if (msg == WM_MESSAGE_JSON_SEND) events_.Add(reinterpret_cast<const char*>(w));
          if (msg == platform::WM_USER + 303 && channel_) return channel_->OnLocalNotify(msg, w, l);
          return 0;
        });
    holder_.ResetForTesting();
    RegisterTencentChannel();
    holder_.SetChannelType(kChannelTencent);
    channel_ = std::dynamic_pointer_cast<AudioChannelTencent>(holder_.Current());
    ASSERT_TRUE(channel_);
  }
  void TearDown() override {
    Js([&] { channel_->LeaveChannel(1); });
    Settle();
    window_->Stop();
    channel_.reset();
    holder_.ResetForTesting();
    ilive_testing::Reset();
    Manager().ResetForTesting();
  }

  // Runs on the window thread, as JavaScript's methods do.
  void Js(std::function<void()> fn) {
    window_->Send(kRunOnJs, reinterpret_cast<platform::WPARAM>(&fn));
  }
  // Runs fn on the window thread, waiting at most `bound`. A window thread held for good is a
  // failure here; the process then ends, as that thread can never be joined.
  void JsWithin(std::function<void()> fn, std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    tasks_.push_back(std::make_shared<std::function<void()>>([fn, done] {
      fn();
      done->set_value();
    }));
    window_->Post(kRunOnJs, reinterpret_cast<platform::WPARAM>(tasks_.back().get()));
    if (finished.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the window thread is held";
      std::_Exit(1);
    }
  }
  // Until the entry thread, the SDK's results and their retries are all done.
  void Settle() {
    for (int i = 0; i < 4; ++i) {
      Manager().WaitEntryForTesting();
      ASSERT_TRUE(ilive_testing::Drain());
      Js([] {});
    }
  }
  ChannelParams Params(int role, uint32_t uid, const std::string& room = "4321") {
    ChannelParams p;
    p.roleType = role;
    p.userId = uid;
    p.roomId = room;
    p.tencentSign = "sig-secret";
    return p;
  }
  void InitAs(int role, uint32_t uid, const std::string& room = "4321") {
    Js([&] { channel_->Init(window_.get(), 77, Params(role, uid, room)); });
  }
  void TeacherInRoom() {
    InitAs(0, kTeacherUid);
    Js([&] { channel_->JoinChannel("", 0, 0, 0); });
    Settle();
    ASSERT_TRUE(channel_->InRoom());
    events_.Clear();
  }
  template <typename T>
  T Read(std::function<T()> fn) {
    T value{};
    Js([&] { value = fn(); });
    return value;
  }
  bool InRoom() {
    return Read<bool>([&] { return channel_->InRoom(); });
  }
  bool Joining() {
    return Read<bool>([&] { return channel_->Joining(); });
  }

  AudioChannelHolder& holder_ = AudioChannelHolder::Instance();
  std::unique_ptr<platform::ThreadMessageWindow> window_;
  std::vector<std::shared_ptr<std::function<void()>>> tasks_;  // posted to the window thread
  std::shared_ptr<AudioChannelTencent> channel_;
  EventRecorder events_;
};

// The teacher logs in, creates the room, pushes, sees a remote member and leaves; the
// JavaScript events come in order.
TEST_F(TencentTest, TeacherLessonFromEntryToLeave) {
  InitAs(0, kTeacherUid);
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_TRUE(InRoom());
  EXPECT_FALSE(Joining());
  Js([&] { channel_->PushTencentStream(); });
  Settle();
  ilive_testing::AddRemoteMember(std::to_string(kStudentUid));
  ASSERT_TRUE(events_.WaitFor(4));
  Js([&] { channel_->SetRemoteVideo(0, kStudentUid); });
  // Frames of the member now reach its view.
  EXPECT_TRUE(testsupport::Eventually(
      [] { return ilive_testing::RenderedFrames(std::to_string(kStudentUid)) >= 2; }));
  EXPECT_GE(ilive_testing::RenderedFrames(std::to_string(kTeacherUid)), 1u);
  Js([&] { channel_->LeaveChannel(1); });
  Settle();
  EXPECT_FALSE(InRoom());
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}",
                                      "{\"MsgType\":\"tencent join room succ\"}",
                                      "{\"MsgType\":\"start push stream\"}",
                                      "{\"MsgType\":\"RemoteJoin\",\"uid\":\"223456789\"}"}));
  std::vector<std::string> calls = ilive_testing::Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "login 123456789"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "createRoom 4321 LiveMaster"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stopPushStream 1000"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "quitRoom"), calls.end());
  EXPECT_FALSE(ilive_testing::DeviceOpen(0));
  EXPECT_EQ(ilive_testing::LiveRootViews(), 0);
}

TEST_F(TencentTest, StudentJoinsWithTheRoomIdFromJavaScript) {
  InitAs(2, kStudentUid, "");
  Js([&] { channel_->JoinChannel("", 0, 2, 0); });
  Settle();
  EXPECT_EQ(CountCalls("login"), 0u);  // a student waits for the room id
  Js([&] { channel_->OnTencentRoomCreate("5555"); });
  Settle();
  EXPECT_TRUE(InRoom());
  EXPECT_EQ(CountCalls("joinRoom 5555 LiveMaster"), 1u);
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"{\"MsgType\":\"tencent join room succ\"}"}));
  EXPECT_TRUE(ilive_testing::DeviceOpen(0));
  EXPECT_TRUE(ilive_testing::DeviceOpen(1));
}

// Each event as it reaches the channel: the flags and JavaScript events that follow.
TEST_F(TencentTest, EventTable) {
  struct Case {
    int role;
    int event;
    bool withData;
    int code;
    const char* text;
    bool inRoomBefore;
    bool inRoomAfter;
    bool joiningAfter;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {0,
       3087,
       false,
       0,
       "",
       false,
       true,
       false,
       {"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}",
        "{\"MsgType\":\"tencent join room succ\"}"}},
      {0,
       3089,
       false,
       0,
       "",
       false,
       true,
       false,
       {"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}",
        "{\"MsgType\":\"tencent join room succ\"}"}},
      {2, 3089, false, 0, "", false, true, false, {"{\"MsgType\":\"tencent join room succ\"}"}},
      {2, 3090, true, 1001, "no", true, false, false, {}},
      {2, 3091, false, 0, "", true, false, false, {}},
      {2, 3092, true, 1, "x", true, true, false, {}},
      {2,
       3112,
       true,
       0,
       "323456789",
       true,
       true,
       false,
       {"{\"MsgType\":\"RemoteJoin\",\"uid\":\"323456789\"}"}},
      {2,
       3112,
       true,
       2,
       "a\"b",
       true,
       true,
       false,
       {"{\"MsgType\":\"RemoteJoin\",\"uid\":\"a\\\"b\"}"}},
      {2, 3112, true, 1, "323456789", true, true, false, {}},
      {2, 3112, false, 0, "", true, true, false, {}},
      {1,
       3113,
       true,
       1,
       "323456789",
       true,
       true,
       false,
       {"{\"MsgType\":\"RemoteUseroff\",\"uid\":\"323456789\"}"}},
      {2, 3105, false, 0, "", true, true, false, {}},
      {2, 3200, false, 0, "", true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ilive_testing::Reset();
    InitAs(c.role, kTeacherUid);
    events_.Clear();
    TxNotifyData data;
    data.code = c.code;
    std::snprintf(data.text, sizeof(data.text), "%s", c.text);
    Js([&] {
      // The flags as the earlier events left them.
      if (c.inRoomBefore) channel_->OnLocalNotify(1327, 0, 3089);
    });
    events_.Clear();
    int result = 0;
    Js([&] {
      result = channel_->OnLocalNotify(1327, c.withData ? reinterpret_cast<uintptr_t>(&data) : 0,
                                       c.event);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(InRoom(), c.inRoomAfter);
    EXPECT_EQ(Joining(), c.joiningAfter);
    EXPECT_EQ(events_.Events(), c.events);
    Js([&] { channel_->OnLocalNotify(1327, 0, 3091); });
  }
}

TEST_F(TencentTest, LoginSuccessEntersAndFailureClearsLoggingIn) {
  InitAs(2, kStudentUid);
  ilive_testing::Fail(Op::Login, 70013, "bad sig");
  Js([&] { channel_->OnTencentRoomCreate("4321"); });
  Settle();
  EXPECT_FALSE(Read<bool>([&] { return channel_->LoggedIn(); }));
  EXPECT_EQ(CountCalls("joinRoom"), 0u);
  // Not stuck "logging in": the next try logs in and joins.
  Js([&] { channel_->OnTencentRoomCreate("4321"); });
  Settle();
  EXPECT_TRUE(Read<bool>([&] { return channel_->LoggedIn(); }));
  EXPECT_TRUE(InRoom());
  // 6015 (still logging in) raises nothing.
  std::vector<int> seen;
  static std::vector<int>* record = &seen;
  Manager().SetNotifyForTesting([](int id, TxNotifyData*) { record->push_back(id); });
  TxSdk::TxAvManager::OniLiveLoginError(6015, "in progress", &Manager());
  TxSdk::TxAvManager::OniLiveLoginError(6016, "other", &Manager());
  Manager().SetNotifyForTesting(&OnTxAvManagerNotify);
  EXPECT_EQ(seen, (std::vector<int>{3078}));
}

TEST_F(TencentTest, PushFailingFourTimesIsRetriedThreeTimes) {
  TeacherInRoom();
  ilive_testing::Fail(Op::StartPush, 1001, "busy", 4);
  Js([&] { channel_->PushTencentStream(); });
  Settle();
  EXPECT_EQ(CountCalls("startPushStream"), 4u);
  EXPECT_EQ(Read<int>([&] { return channel_->PushRetries(); }), 3);
  EXPECT_TRUE(events_.Events().empty());
  // A later success resets the count.
  Js([&] { channel_->PushTencentStream(); });
  Settle();
  EXPECT_EQ(Read<int>([&] { return channel_->PushRetries(); }), 0);
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"{\"MsgType\":\"start push stream\"}"}));
}

TEST_F(TencentTest, PushSucceedingOnARetry) {
  TeacherInRoom();
  ilive_testing::Fail(Op::StartPush, 1001, "busy", 2);
  Js([&] { channel_->PushTencentStream(); });
  Settle();
  EXPECT_EQ(CountCalls("startPushStream"), 3u);
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"{\"MsgType\":\"start push stream\"}"}));
}

TEST_F(TencentTest, CreationIsRetriedOnceAfter300Ms) {
  InitAs(0, kTeacherUid);
  ilive_testing::Fail(Op::CreateRoom, 1002, "server busy", 2);
  auto start = std::chrono::steady_clock::now();
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(CountCalls("createRoom"), 2u);
  EXPECT_EQ(CountCalls("joinRoom"), 0u);
  EXPECT_FALSE(InRoom());
  EXPECT_FALSE(Joining());
  EXPECT_EQ(Read<int>([&] { return channel_->CreateRetries(); }), 1);
}

TEST_F(TencentTest, RoomNumberInUseLeadsToAJoin) {
  InitAs(0, kTeacherUid);
  ilive_testing::Fail(Op::CreateRoom, 10021, "group id has be used", 1);
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_EQ(CountCalls("createRoom"), 1u);
  EXPECT_EQ(CountCalls("joinRoom 4321 LiveMaster"), 1u);
  EXPECT_EQ(Manager().LastCreateErrorForTesting(), 0);
  EXPECT_TRUE(InRoom());
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}",
                                      "{\"MsgType\":\"tencent join room succ\"}"}));
}

TEST_F(TencentTest, EntryDuringAQuitWaitsForItsResult) {
  TeacherInRoom();
  // The quit result stays out long past the look below, even on a busy machine.
  ilive_testing::SetResultDelay(800);
  Js([&] { channel_->LeaveChannel(1); });
  ASSERT_TRUE(Manager().QuittingForTesting());
  Manager().EnterRoom(Params(0, kTeacherUid));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountCalls("createRoom"), 1u);  // only the first entry's
  Settle();
  EXPECT_FALSE(Manager().QuittingForTesting());
  std::vector<std::string> calls = ilive_testing::Calls();
  auto quit = std::find(calls.begin(), calls.end(), "quitRoom");
  ASSERT_NE(quit, calls.end());
  EXPECT_NE(std::find(quit, calls.end(), "createRoom 4321 LiveMaster"), calls.end());
}

TEST_F(TencentTest, ReentryAfterADisconnect) {
  TeacherInRoom();
  Js([&] { channel_->SetRemoteVideo(0, kStudentUid); });
  ilive_testing::RaiseRoomDisconnect(1004, "network lost");
  Settle();
  EXPECT_TRUE(Read<bool>([&] { return channel_->Disconnected(); }));
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(kStudentUid));
  EXPECT_FALSE(Manager().FindRenderView(std::to_string(kStudentUid)));
  EXPECT_TRUE(events_.Events().empty());
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_EQ(CountCalls("createRoom"), 2u);
  EXPECT_FALSE(Read<bool>([&] { return channel_->Disconnected(); }));
  // One announcement, from the entry's success: JoinChannel itself announced nothing.
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}",
                                      "{\"MsgType\":\"tencent join room succ\"}"}));
  // In the room and connected: JoinChannel only announces the room again.
  events_.Clear();
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  EXPECT_EQ(CountCalls("createRoom"), 2u);
  EXPECT_EQ(
      events_.Events(),
      (std::vector<std::string>{"{\"MsgType\":\"tencent room create\",\"roomId\":\"4321\"}"}));
}

// What the manager raised, as "event type identifier".
std::vector<std::string>* g_raised = nullptr;
void RecordRaised(int id, TxNotifyData* d) {
  g_raised->push_back(std::to_string(id) + " " + std::to_string(d ? d->code : -1) + " " +
                      (d ? d->text : ""));
}

// Custom group messages: which raise 3112 or 3113, and with what.
TEST_F(TencentTest, CustomMessageTable) {
  struct Case {
    const char* sender;
    const char* text;
    std::vector<std::string> raised;  // "event type identifier"
  };
  const std::vector<Case> cases = {
      {"200000001", "{\"remoteJoin\":\"200000001\"}", {"3112 3 200000001"}},
      {"200000001", "{\"leaveRoom\":\"200000001\",\"type\":2}", {"3113 2 200000001"}},
      {"200000001",
       "{\"remoteJoin\":\"200000001\",\"leaveRoom\":\"200000001\",\"type\":0}",
       {"3112 0 200000001"}},
      {"200000001", "{\"remoteJoin\":\"200000001\",\"type\":\"0\"}", {"3112 3 200000001"}},
      {"200000001", "{\"remoteJoin\":\"200000001\",\"type\":4294967296}", {"3112 3 200000001"}},
      {"200000001", "not json", {}},
      {"200000001", "{\"remoteJoin\":5}", {}},
      // A member speaks only for itself.
      {"200000002", "{\"leaveRoom\":\"200000001\",\"type\":0}", {}},
      {"200000002", "{\"remoteJoin\":\"200000001\",\"type\":0}", {}},
  };
  std::vector<std::string> seen;
  g_raised = &seen;
  Manager().SetNotifyForTesting(&RecordRaised);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    Manager().ParseCustomMessage(c.sender, c.text);
    EXPECT_EQ(seen, c.raised);
  }
  // Through the SDK: text elements in order, other kinds skipped.
  seen.clear();
  ilive::Message message;
  message.sender = "200000003";
  message.elems = {{ilive::kElemText, "{\"remoteJoin\":\"200000003\",\"type\":0}"},
                   {ilive::kElemCustom, "{\"leaveRoom\":\"200000003\"}"},
                   {ilive::kElemText, "{\"leaveRoom\":\"200000003\",\"type\":0}"}};
  InitAs(2, kStudentUid);  // the manager's Init sets the message callback
  Manager().SetNotifyForTesting(&RecordRaised);
  ilive_testing::RaiseMessage(message);
  ASSERT_TRUE(ilive_testing::Drain());
  EXPECT_EQ(seen, (std::vector<std::string>{"3112 0 200000003", "3113 0 200000003"}));
  Manager().SetNotifyForTesting(&OnTxAvManagerNotify);
}

TEST_F(TencentTest, MutingARemoteMemberLeavesTheLocalDevicesOpen) {
  TeacherInRoom();
  Js([&] { channel_->SetRemoteVideo(0, kStudentUid); });
  Js([&] { channel_->OnMuteVideo(true, kStudentUid); });
  Js([&] { channel_->OnMuteAudio(true, kStudentUid); });
  EXPECT_TRUE(ilive_testing::DeviceOpen(0));
  EXPECT_TRUE(ilive_testing::DeviceOpen(1));
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(kStudentUid)->State().visible);
  Js([&] { channel_->OnMuteVideo(true, kTeacherUid); });
  Js([&] { channel_->OnMuteAudio(true, kTeacherUid); });
  EXPECT_FALSE(ilive_testing::DeviceOpen(0));
  EXPECT_FALSE(ilive_testing::DeviceOpen(1));
  Js([&] { channel_->OnMuteVideo(false, kTeacherUid); });
  Js([&] { channel_->OnMuteAudio(false, kTeacherUid); });
  EXPECT_EQ(ilive_testing::OpenedDevice(0), "cam-0");
  EXPECT_TRUE(ilive_testing::DeviceOpen(0));
  EXPECT_TRUE(ilive_testing::DeviceOpen(1));
}

TEST_F(TencentTest, ARemoteCameraStartingKeepsTheLocalWindow) {
  TeacherInRoom();
  auto local = VideoWndManager::GetInstance().FindVideoWnd(kTeacherUid);
  ASSERT_TRUE(local);
  ilive_testing::RaiseMemberEvent(ilive::kEndpointHasCameraVideo, {std::to_string(kStudentUid)});
  Settle();
  EXPECT_EQ(VideoWndManager::GetInstance().FindVideoWnd(kTeacherUid), local);
  EXPECT_FALSE(local->State().destroyed);
  // The local camera starting rebuilds the local view in a new window.
  ilive_testing::RaiseMemberEvent(ilive::kEndpointHasCameraVideo, {std::to_string(kTeacherUid)});
  Settle();
  auto rebuilt = VideoWndManager::GetInstance().FindVideoWnd(kTeacherUid);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, local);
  EXPECT_TRUE(Manager().FindRenderView(std::to_string(kTeacherUid)));
}

TEST_F(TencentTest, AMissingViewIsReportedOncePerMember) {
  TeacherInRoom();
  for (int i = 0; i < 5; ++i) ilive_testing::RaiseFrame(false, "323456789");
  ilive_testing::RaiseFrame(false, "323456789", 2);  // not camera video: ignored
  Settle();
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"{\"MsgType\":\"RemoteJoin\",\"uid\":\"323456789\"}"}));
  // Once its view is gone again, the next frame reports it again.
  Js([&] { channel_->SetRemoteVideo(0, 323456789); });
  Manager().RemoveRenderView("323456789");
  ilive_testing::RaiseFrame(false, "323456789");
  Settle();
  EXPECT_EQ(events_.Size(), 2u);
}

// Only a whole text of decimal digits within 32 bits is a room: a NUL inside belongs to the text
// ("12", NUL, "4" is not room 12) and one past 32 bits is not room 0. A refused id does not
// leave the channel joining.
TEST_F(TencentTest, ARoomIdThatIsNotAWhole32BitNumberIsRefused) {
  using namespace std::string_literals;
  InitAs(2, kStudentUid);
  for (const std::string& room :
       {"12a4"s, "12\0004"s, "4294967296"s, "99999999999999999999"s, "+12"s, " 12"s}) {
    Js([&] { channel_->OnTencentRoomCreate(room); });
    Settle();
    EXPECT_FALSE(Joining()) << room;
    EXPECT_FALSE(InRoom()) << room;
  }
  EXPECT_EQ(CountCalls("joinRoom"), 0u);
  Js([&] { channel_->OnTencentRoomCreate("4294967295"); });
  Settle();
  EXPECT_TRUE(InRoom());
  EXPECT_EQ(CountCalls("joinRoom 4294967295 LiveMaster"), 1u);
}

// An entry whose thread the system refuses fails as one with a bad room id does (the teacher's
// one retry too), and the next entry creates the room.
TEST_F(TencentTest, AnEntryWithoutAThreadFailsAndTheNextOneWorks) {
  InitAs(0, kTeacherUid);
  {
    testsupport::ThreadRefusal refusal;
    JsWithin([&] { channel_->JoinChannel("", 0, 0, 0); });
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          bool failedTwice = false;
          JsWithin([&] { failedTwice = channel_->CreateRetries() == 1 && !channel_->Joining(); });
          return failedTwice;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(refusal.Refused(), 2);
  }
  EXPECT_FALSE(InRoom());
  EXPECT_EQ(CountCalls("createRoom"), 0u);
  Js([&] { channel_->LeaveChannel(1); });
  Settle();
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_TRUE(InRoom());
}

// The teacher's failed creation is retried from its handler, which enters again and so waits for
// the last entry thread: that thread must not be waiting for the handler's own thread.
TEST_F(TencentTest, ATeachersNonDigitRoomIdFailsWithoutHoldingTheWindowThread) {
  InitAs(0, kTeacherUid, "12a4");
  JsWithin([&] { channel_->JoinChannel("", 0, 0, 0); });
  // Log-in, the entry, its failure and the one retry, each handled on the window thread.
  EXPECT_TRUE(testsupport::Eventually([&] {
    bool failedTwice = false;
    JsWithin([&] { failedTwice = channel_->CreateRetries() == 1 && !channel_->Joining(); });
    return failedTwice;
  }));
  EXPECT_FALSE(InRoom());
  EXPECT_EQ(CountCalls("createRoom"), 0u);
  // A good room id afterwards creates the room.
  InitAs(0, kTeacherUid, "4321");
  Js([&] { channel_->LeaveChannel(1); });
  Settle();
  Js([&] { channel_->JoinChannel("", 0, 0, 0); });
  Settle();
  EXPECT_TRUE(InRoom());
}

TEST_F(TencentTest, TwoEntriesWithoutAResultStartOne) {
  InitAs(2, kStudentUid);
  ilive_testing::SetResultDelay(100);
  Js([&] { channel_->OnTencentRoomCreate("1234"); });
  Settle();
  ilive_testing::SetResultDelay(100);
  Js([&] { channel_->LeaveChannel(1); });
  Settle();
  Js([&] {
    channel_->OnTencentRoomCreate("1234");
    channel_->OnTencentRoomCreate("1234");
  });
  Settle();
  EXPECT_EQ(CountCalls("joinRoom"), 2u);
}

TEST_F(TencentTest, UnitLogsOutThenReleases) {
  TeacherInRoom();
  Js([&] { channel_->LeaveChannel(1); });
  Settle();
  Js([&] { channel_->Unit(); });
  Settle();
  EXPECT_FALSE(Read<bool>([&] { return channel_->LoggedIn(); }));
  EXPECT_EQ(CountCalls("logout"), 1u);
  EXPECT_EQ(CountCalls("release"), 1u);
  // The next Init sets the SDK up again.
  InitAs(0, kTeacherUid);
  EXPECT_EQ(CountCalls("init "), 2u);
}

TEST_F(TencentTest, UnInitEndsAWaitingEntryAndClearsQuitting) {
  TeacherInRoom();
  ilive_testing::SetResultDelay(400);
  Js([&] { channel_->LeaveChannel(1); });
  Manager().EnterRoom(Params(0, kTeacherUid));
  Manager().UnInit();  // joins the waiting entry thread
  EXPECT_FALSE(Manager().QuittingForTesting());
  EXPECT_EQ(CountCalls("createRoom"), 1u);
  ilive_testing::SetResultDelay(5);
}

}  // namespace

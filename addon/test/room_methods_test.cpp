// The room, media and device methods against a recording channel of each type.
#include "module/room_methods.h"

#include <functional>

#include "media_fixture.h"
#include "module/service_methods.h"

namespace {

using Calls = std::vector<std::string>;

// Adds nothing of its own: the channel holder, the recording channels and the key point list come
// from MediaTest.
class RoomMethodsTest : public MediaTest {};

// Each method reaches its channel as the method table says: the Agora-only methods make the
// Agora channel current first; the others act on what is current (Tencent here).
TEST_F(RoomMethodsTest, EveryMethodReachesItsChannel) {
  // One row holds a method call and its full effect: the exact lines on the target channel, and
  // silence on the other two.
  struct Row {
    const char* what;
    std::function<void()> call;
    int target;  // the channel that gets the call; the current type afterwards
    Calls calls;
  };
  // The OnUpdateDevice row captures this string by reference, so it has to live as long as the
  // rows.
  const std::string choice = R"({"voiceid":"a","videoid":"b","speakerid":"c"})";
  // The two mute methods turn their flag round: "mute":1 reaches the channel as 0 and "mute":0 as
  // 1. A joinRoom with only a room and a uid fills role and duration with 0, hence
  // "JoinChannel:ch:7:0:0".
  const Row rows[] = {
      {"onUserLeaveRoom",
       [] { methods::onUserLeaveRoom(R"({"id":"1"})"); },
       kChannelTencent,
       {R"(onUserLeaveRoom:{"id":"1"} [locked])"}},
      {"MuteVoice",
       [] { methods::MuteVoice(R"({"mute":1,"uid":5})"); },
       kChannelTencent,
       {"OnMuteAudio:0:5 [locked]"}},
      {"MuteVideo",
       [] { methods::MuteVideo(R"({"mute":0,"uid":5})"); },
       kChannelTencent,
       {"OnMuteVideo:1:5 [locked]"}},
      {"FaceValue",
       [] { methods::FaceValue(R"({"value":50})"); },
       kChannelTencent,
       {"OnFaceValue:50 [locked]"}},
      // Unlocked: it hands an event to JavaScript before it returns.
      {"OnUpdateDevice",
       [&] { methods::OnUpdateDevice(choice); },
       kChannelTencent,
       {"OnUpdateDevice:" + choice}},
      {"SwitchDevice",
       [] { methods::SwitchDevice(3, "abc"); },
       kChannelTencent,
       {"OnSwitchDevice:3:abc [locked]"}},
      {"pushTencentStream",
       [] { methods::pushTencentStream(); },
       kChannelTencent,
       {"PushTencentStream [locked]"}},
      {"OnTencentRoomCreate",
       [] { methods::OnTencentRoomCreate("r1"); },
       kChannelTencent,
       {"OnTencentRoomCreate:r1 [locked]"}},
      {"initInstance", [] { methods::initInstance(); }, kChannelAgora, {"InitInstance"}},
      {"setChannelProfile",
       [] { methods::setChannelProfile(1); },
       kChannelAgora,
       {"SetChannelProfile:1 [locked]"}},
      {"setClientRole",
       [] { methods::setClientRole(2); },
       kChannelAgora,
       {"SetClientRole:2 [locked]"}},
      {"joinRoom", [] { methods::joinRoom("ch", 7); }, kChannelAgora, {"JoinChannel:ch:7:0:0"}},
      {"startAudioMixing",
       [] { methods::startAudioMixing("f.mp3", true, false, 3); },
       kChannelAgora,
       {"StartAudioMixing:f.mp3:1:0:3"}},
      {"stopAudioMixing", [] { methods::stopAudioMixing(); }, kChannelAgora, {"StopAudioMixing"}},
      {"pauseAudioMixing",
       [] { methods::pauseAudioMixing(); },
       kChannelAgora,
       {"PauseAudioMixing"}},
      {"resumeAudioMixing",
       [] { methods::resumeAudioMixing(); },
       kChannelAgora,
       {"ResumeAudioMixing"}},
      {"startRecordingVantor",
       [] { methods::startRecordingVantor(400); },
       kChannelAgora,
       {"StartRecordingVantor:400 [locked]"}},
      {"stopRecordingVantor",
       [] { methods::stopRecordingVantor(); },
       kChannelAgora,
       {"StopRecordingVantor [locked]"}},
      {"stopCaptureVantor",
       [] { methods::stopCaptureVantor(9); },
       kChannelAgora,
       {"StopCaptureVantor [locked]"}},
      {"startPlaybackVantor",
       [] { methods::startPlaybackVantor("s.wav"); },
       kChannelAgora,
       {"StartPlaybackVantor:s.wav [locked]"}},
      {"stopPlaybackVantor",
       [] { methods::stopPlaybackVantor(); },
       kChannelAgora,
       {"StopPlaybackVantor [locked]"}},
      {"enableLastmileTest",
       [] { methods::enableLastmileTest(); },
       kChannelAgora,
       {"EnableLastmileTest [locked]"}},
      {"disableLastmileTest",
       [] { methods::disableLastmileTest(); },
       kChannelAgora,
       {"DisableLastmileTest [locked]"}},
  };
  for (const Row& row : rows) {
    // Both the current and the requested type are set back for each row, because an Agora row
    // leaves both on Agora and the next row would then start from the wrong channel.
    holder_.SetChannelType(kChannelTencent);
    CAVControl::SetRequestedChannelType(kChannelTencent);
    ClearCalls();
    row.call();
    // All three channels are compared, so a call that reaches the right channel and also a second
    // one fails too.
    for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc})
      EXPECT_EQ(Channel(type).Calls(), type == row.target ? row.calls : Calls{})
          << row.what << " on channel " << type;
    EXPECT_EQ(holder_.CurrentType(), row.target) << row.what;
    EXPECT_EQ(CAVControl::RequestedChannelType(), row.target) << row.what;
  }
}

TEST_F(RoomMethodsTest, WithoutCurrentChannelOnlyKeyPointsAndLogs) {
  // Type 3 matches none of the three channels, which leaves no current one.
  holder_.SetChannelType(3);
  methods::MuteVoice(R"({"mute":1,"uid":5})");
  methods::FaceValue(R"({"value":5})");
  methods::pushTencentStream();
  for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc})
    EXPECT_TRUE(Channel(type).Calls().empty());
  // Only MuteVoice leaves a key point; the other two calls leave none. It reports the turned flag,
  // so "mute":1 appears as false.
  EXPECT_EQ(KeyPoints(),
            Calls{BuildKeyPointJson("mute_remote_audio", R"({"mute":false,"uid":5})", 0)});
}

TEST_F(RoomMethodsTest, StartCaptureVantorPlacesTheTestWindowAndStartsTheTest) {
  // Starting from Tencent shows that the method itself switches to Agora, where the call is
  // expected below.
  holder_.SetChannelType(kChannelTencent);
  methods::startCaptureVantor(0x2a00001u, 9, R"({"x":10,"y":20,"w":320,"h":240})");
  EXPECT_EQ(CAVControl::ClassroomWindow(), 0x2a00001u);
  auto window = VideoWndManager::GetInstance().FindVideoWnd(9);
  // An assertion rather than an expectation, since the next line dereferences the window.
  ASSERT_TRUE(window);
  VideoWndState s = window->State();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.owner, 0x2a00001u);
  EXPECT_EQ(s.insertAfter, 0x2a00001u);
  EXPECT_EQ(std::vector<int>({s.x, s.y, s.cx, s.cy}), std::vector<int>({10, 20, 320, 240}));
  // The channel receives the handle of the new test window, not that of the classroom window
  // passed in.
  EXPECT_EQ(Channel(kChannelAgora).Calls(),
            Calls{"StartCaptureVantor:" + std::to_string(s.handle) + " [locked]"});

  // Stopping takes the window out of the manager and destroys it. The reference found earlier
  // still gives access to its last state.
  methods::stopCaptureVantor(9);
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(9));
  EXPECT_TRUE(window->State().destroyed);
}

// When the lesson keeps the same channel type, all calls land in previousCalls and newCalls stays
// empty.
struct EnterCase {
  const char* what;
  int before;  // the current type before (0: none)
  std::string lesson;
  int after;
  Calls previousCalls;  // what the channel current before receives
  Calls newCalls;       // what the lesson's channel receives (when it differs)
  bool windowsHidden;
};

TEST_F(RoomMethodsTest, EnterRoomSelectsInitialisesAndJoins) {
  // Tencent and the own RTC are not left when the lesson names them again, and the windows stay
  // visible. Agora is left even when it is entered again, and so is the old channel on a change of
  // type. Missing numbers count as 0, so a lesson with only room "r6" gives
  // "JoinChannel:r6:0:0:0". A lesson that cannot be parsed still leaves the old channel and ends
  // with type 0, no channel.
  const EnterCase cases[] = {
      {"Tencent already current",
       kChannelTencent,
       R"({"channelType":2,"roomId":"r2","userId":21,"roleType":2,"duration":30})",
       2,
       {"Init:r2:21", "JoinChannel:r2:21:2:30"},
       {},
       false},
      {"own RTC already current",
       kChannelQvRtc,
       R"({"channelType":4,"roomId":"r4","userId":41,"roleType":0})",
       4,
       {"Init:r4:41", "JoinChannel:r4:41:0:0"},
       {},
       false},
      {"Agora again",
       kChannelAgora,
       R"({"channelType":1,"roomId":"r1","userId":11,"roleType":1})",
       1,
       {"LeaveChannel:0", "Init:r1:11", "JoinChannel:r1:11:1:0"},
       {},
       true},
      {"own RTC after Agora",
       kChannelAgora,
       R"({"channelType":4,"roomId":"r5","userId":51})",
       4,
       {"LeaveChannel:0"},
       {"Init:r5:51", "JoinChannel:r5:51:0:0"},
       true},
      {"Tencent after own RTC",
       kChannelQvRtc,
       R"({"channelType":2,"roomId":"r6"})",
       2,
       {"LeaveChannel:0"},
       {"Init:r6:0", "JoinChannel:r6:0:0:0"},
       true},
      {"unparsable lesson", kChannelAgora, "{not json", 0, {"LeaveChannel:0"}, {}, true},
  };
  for (const EnterCase& c : cases) {
    holder_.SetChannelType(c.before);
    ClearCalls();
    auto window = VideoWndManager::GetInstance().AddVideoWnd(99);
    // Shown anew for each case, because the case before may have hidden it.
    window->Show(true);
    uint64_t changes;
    {
      // The count is read with its mutex held. The block ends before EnterRoom, which has to be
      // able to raise the count.
      std::lock_guard<std::mutex> lock(CAVControl::RoomChangeMutex());
      changes = CAVControl::RoomChangeCountLocked();
    }
    methods::EnterRoom(c.lesson);
    EXPECT_EQ(holder_.CurrentType(), c.after) << c.what;
    EXPECT_EQ(CAVControl::RequestedChannelType(), c.after) << c.what;
    EXPECT_EQ(Channel(c.before).Calls(), c.previousCalls) << c.what;
    // With an unchanged type the calls were compared just above, and type 0 has no channel to ask.
    if (c.after != c.before && c.after != 0) {
      EXPECT_EQ(Channel(c.after).Calls(), c.newCalls) << c.what;
    }
    EXPECT_EQ(window->State().visible, !c.windowsHidden) << c.what;
    EXPECT_TRUE(CAVControl::SystemInfoKeyPointFlag().load()) << c.what;
    std::lock_guard<std::mutex> lock(CAVControl::RoomChangeMutex());
    // Exactly one room change per call, also when the type stays the same or the lesson cannot be
    // parsed; a waiter for the next change relies on this count.
    EXPECT_EQ(CAVControl::RoomChangeCountLocked(), changes + 1) << c.what;
  }
}

TEST_F(RoomMethodsTest, EnterRoomKeepsTheLessonAndLogsIt) {
  // The raw string contains a line break and blanks between two members, which JSON allows.
  methods::EnterRoom(R"({"channelType":4,"roomId":"room-7","userId":700,"roleType":2,
                         "mobile":"13800000000","isFace":1,"tencentSign":"sig","classType":3})");
  CAVControl::Lesson lesson = CAVControl::GetLesson();
  EXPECT_EQ(lesson.lessonId, "room-7");  // no lessonId: the room id
  EXPECT_EQ(lesson.roomId, "room-7");
  // The names are derived from the numbers in the lesson: channel type 4 gives "qvrtc" and role
  // type 2 gives "student".
  EXPECT_EQ(lesson.channelName, "qvrtc");
  EXPECT_EQ(lesson.roleName, "student");
  EXPECT_EQ(CAVControl::GetIdentity().localUid, 700u);
  EXPECT_EQ(CAVControl::GetIdentity().mobile, "13800000000");
  // The same lesson must also reach the channel, through the parameters of its Init.
  ChannelParams p = Channel(kChannelQvRtc).Params();
  EXPECT_EQ(p.roleType, 2);
  EXPECT_EQ(p.userId, 700u);
  EXPECT_EQ(p.roomId, "room-7");
  EXPECT_EQ(p.isFace, 1);
  EXPECT_EQ(p.tencentSign, "sig");
  EXPECT_EQ(p.classType, 3);

  // The log is searched for two fragments rather than a whole line, because the platform and time
  // values between and after them vary.
  std::string log = ReadFile(GetAddonLogPath());
  std::string record =
      " {\"channelName\":\"qvrtc\",\"clientVersion\":\"2.2.3\","
      "\"lessonId\":\"room-7\",\"logType\":\"enterRoom\",\"platform\":\"";
  EXPECT_NE(log.find(record), std::string::npos) << log;
  EXPECT_NE(log.find("\"roleType\":2,\"time\":\""), std::string::npos);

  // Numbers outside 0 to 2, on either side, give an empty name rather than an error.
  const std::pair<int, const char*> roles[] = {
      {0, "teacher"}, {1, "watcher"}, {2, "student"}, {3, ""}, {-1, ""}};
  for (auto& [role, name] : roles) EXPECT_EQ(room_methods::RoleName(role), name) << role;
}

TEST_F(RoomMethodsTest, LeaveRoomHidesLeavesAndKeepsTheChannel) {
  methods::EnterRoom(R"({"channelType":1,"roomId":"r","userId":3})");
  // Added after EnterRoom, which may hide the windows that exist when it runs.
  auto window = VideoWndManager::GetInstance().AddVideoWnd(3);
  window->Show(true);
  // Drops the Init and JoinChannel lines of the entry above, so that only the leave is compared.
  ClearCalls();
  methods::LeaveRoom();
  // Leaving the room passes reason 1, whereas EnterRoom passes 0 when it leaves the previous
  // channel.
  EXPECT_EQ(Channel(kChannelAgora).Calls(), Calls{"LeaveChannel:1"});
  EXPECT_EQ(holder_.CurrentType(), kChannelAgora);
  EXPECT_FALSE(window->State().visible);
  EXPECT_EQ(window->State().owner, 0u);
  // The window is hidden and loses its owner but stays registered, unlike after stopCaptureVantor.
  EXPECT_TRUE(VideoWndManager::GetInstance().FindVideoWnd(3));
}

TEST_F(RoomMethodsTest, MuteKeyPoints) {
  // The key point is named "local" when the uid in the text equals this one, and "remote" for
  // another uid such as 7 or 0.
  CAVControl::SetLocalUid(42);
  holder_.SetChannelType(kChannelAgora);
  struct Case {
    void (*method)(const std::string&);
    const char* text;
    const char* call;
    const char* eid;
    const char* ep;
  };
  // The channel call and the key point must carry the same turned flag. An empty object gives uid
  // 0 and flag 0, so a missing "mute" acts like 1, not like 0.
  const Case cases[] = {
      {&methods::MuteVoice, R"({"mute":1,"uid":42})", "OnMuteAudio:0:42 [locked]",
       "mute_local_audio", R"({"mute":false,"uid":42})"},
      {&methods::MuteVoice, R"({"mute":0,"uid":42})", "OnMuteAudio:1:42 [locked]",
       "mute_local_audio", R"({"mute":true,"uid":42})"},
      {&methods::MuteVoice, "{}", "OnMuteAudio:0:0 [locked]", "mute_remote_audio",
       R"({"mute":false,"uid":0})"},
      {&methods::MuteVideo, R"({"mute":0,"uid":7})", "OnMuteVideo:1:7 [locked]",
       "mute_remote_video", R"({"mute":true,"uid":7})"},
      {&methods::MuteVideo, R"({"mute":1,"uid":42})", "OnMuteVideo:0:42 [locked]",
       "mute_local_video", R"({"mute":false,"uid":42})"},
  };
  // The key points add up over the cases, as ClearCalls is followed by a growing count; each case
  // must add exactly one.
  size_t points = 0;
  for (const Case& c : cases) {
    ClearCalls();
    c.method(c.text);
    EXPECT_EQ(Channel(kChannelAgora).Calls(), Calls{c.call}) << c.text;
    std::vector<std::string> all = KeyPoints();
    // Stops the test on a wrong count, because back() on an empty list is undefined.
    ASSERT_EQ(all.size(), ++points) << c.text;
    EXPECT_EQ(all.back(), BuildKeyPointJson(c.eid, c.ep, 0)) << c.text;
  }
}

TEST_F(RoomMethodsTest, FaceValueTakesAnIntegerOnly) {
  holder_.SetChannelType(kChannelAgora);
  // A number in quotes is not converted, and unreadable text does not suppress the call: the
  // channel gets 0 in both cases.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"value":50})", "OnFaceValue:50 [locked]"},
      {R"({"value":"50"})", "OnFaceValue:0 [locked]"},
      {"not json", "OnFaceValue:0 [locked]"},
      {"{}", "OnFaceValue:0 [locked]"},
  };
  for (auto& [text, call] : cases) {
    ClearCalls();
    methods::FaceValue(text);
    EXPECT_EQ(Channel(kChannelAgora).Calls(), Calls{call}) << text;
  }
}

TEST_F(RoomMethodsTest, DeviceKeyPoints) {
  holder_.SetChannelType(kChannelAgora);
  methods::OnUpdateDevice("{}");
  methods::SwitchDevice(0, "0123abcd");
  // The update is logged without "ep" even though it was given a text, while the switch logs the
  // device id but not the type. Each entry ends with a line break.
  EXPECT_EQ(KeyPoints(), (Calls{"{\"eid\":\"change_device\"}\n",
                                "{\"eid\":\"switch_device\",\"ep\":\"0123abcd\"}\n"}));
}

TEST_F(RoomMethodsTest, ShowVideoShowsOrHidesAnExistingWindowOnly) {
  // ShowVideo takes no window argument, so the owner expected below comes from this setting.
  CAVControl::SetClassroomWindow(0x500001);
  methods::ShowVideo(R"({"mute":1,"uid":8})");
  // A request to show a uid without a window must not create one.
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(8));
  auto window = VideoWndManager::GetInstance().AddVideoWnd(8);
  methods::ShowVideo(R"({"mute":1,"uid":8})");
  // Here "mute":1 shows the window and "mute":0 hides it, in line with the turned flag of the mute
  // methods.
  EXPECT_TRUE(window->State().visible);
  EXPECT_EQ(window->State().owner, 0x500001u);
  methods::ShowVideo(R"({"mute":0,"uid":8})");
  EXPECT_FALSE(window->State().visible);
  EXPECT_EQ(window->State().owner, 0u);
}

TEST_F(RoomMethodsTest, ShowLocalVideoPlacesAndShowsUnderTheClassroomWindow) {
  // The negative x must arrive unchanged, since a position may lie left of the origin.
  methods::showLocalVideo(0x700003u, 5, R"({"x":-10,"y":40,"w":200,"h":150})");
  auto window = VideoWndManager::GetInstance().FindVideoWnd(5);
  ASSERT_TRUE(window);
  VideoWndState s = window->State();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.owner, 0x700003u);
  EXPECT_EQ(std::vector<int>({s.x, s.y, s.cx, s.cy}), std::vector<int>({-10, 40, 200, 150}));
  // A window argument that is no buffer keeps the classroom window.
  methods::showLocalVideo(std::nullopt, 5, R"({"x":1,"y":2,"w":3,"h":4})");
  EXPECT_EQ(window->State().owner, 0x700003u);
  // The new rectangle is applied even though the window argument is missing.
  EXPECT_EQ(window->State().x, 1);
}

// The waiter hands the room id on after the next room change, from the bridge window.
TEST_F(RoomMethodsTest, TencentRoomWaitsForTheNextRoomChange) {
  holder_.SetChannelType(kChannelAgora);
  methods::OnTencentRoomCreate("r1");
  methods::OnTencentRoomCreate("r2");  // a waiter runs: dropped
  // Handles whatever is queued, so the empty list below shows that the id is held back until a
  // room change.
  Drain();
  EXPECT_TRUE(Channel(kChannelAgora).Calls().empty());
  // This is the room change the waiter needs. It also makes Tencent current, so the id goes there
  // although the waiter began under Agora.
  methods::EnterRoom(R"({"channelType":2,"roomId":"t"})");
  // Joined before draining: once the waiter has ended, its message is queued, whereas an earlier
  // drain could miss it.
  room_methods::JoinTencentRoomWaiter();
  Drain();
  EXPECT_EQ(Channel(kChannelTencent).Calls(),
            (Calls{"Init:t:0", "JoinChannel:t:0:0:0", "OnTencentRoomCreate:r1 [locked]"}));

  // A finished waiter is joined before the next one starts.
  holder_.SetChannelType(kChannelAgora);
  ClearCalls();
  methods::OnTencentRoomCreate("r3");
  // Leaving counts as a room change too. Agora stays current, so "r3" arrives there after the
  // leave.
  methods::LeaveRoom();
  Drain();
  EXPECT_EQ(Channel(kChannelAgora).Calls(),
            (Calls{"LeaveChannel:1", "OnTencentRoomCreate:r3 [locked]"}));
}

TEST_F(RoomMethodsTest, TencentRoomWaiterNeverMissesAQuickRoomChange) {
  holder_.SetChannelType(kChannelQvRtc);
  // Repeated because the order of the two threads varies. A waiter that missed the broadcast would
  // keep the join below from returning.
  for (int i = 0; i < 50; ++i) {
    methods::OnTencentRoomCreate("q" + std::to_string(i));
    CAVControl::BroadcastRoomChange();  // may come before the waiter waits
    // Without this join the next round could find a waiter still running and drop its id, and the
    // total would fall short of 50.
    room_methods::JoinTencentRoomWaiter();
  }
  Drain();
  EXPECT_EQ(Channel(kChannelQvRtc).Calls().size(), 50u);
}

TEST_F(RoomMethodsTest, TencentRoomWaiterStopsWithoutARoomChange) {
  holder_.SetChannelType(kChannelAgora);
  methods::OnTencentRoomCreate("never");
  room_methods::StopTencentRoomWaiter();
  // Draining first makes the empty list meaningful: a message already queued by the stopped waiter
  // would show up.
  Drain();
  EXPECT_TRUE(Channel(kChannelAgora).Calls().empty());
  // SendClose's broadcast and join end a waiter too.
  methods::OnTencentRoomCreate("closing");
  // Unlike the stop above, the close counts as a room change, so the id is still handed on. It
  // goes through the queue and therefore comes after "LeaveChannel:1" and "Unit".
  CAVControl::SendClose();
  Drain();
  EXPECT_EQ(Channel(kChannelAgora).Calls(),
            (Calls{"LeaveChannel:1", "Unit", "OnTencentRoomCreate:closing [locked]"}));
}

}  // namespace

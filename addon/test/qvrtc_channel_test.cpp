// The own-RTC channel over the real engine library and the WebRTC wrapper, against devcloud's
// signalling server: set-up, join and its arguments, remote users, mutes, errors, leaving (also
// while a join is pending) and tear-down; the server list, the environments' configurations and
// the records the engine's callbacks turn into.
#include <json/json.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "channels/qvrtc/audio_channel_qvrtc.h"
#include "channels/qvrtc/grs_node_list.h"
#include "channels/qvrtc/rtc_server_config.h"
#include "link/local_link_messages.h"
#include "media_fixture.h"
#include "peerconnection/peerconnection_testing.h"
#include "platform/json.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "testing/polling.h"
#include "testing/devcloud_signalling.h"
#include "testing/free_port.h"

namespace {

namespace pct = peerconnection_testing;
namespace wst = qvlibwebsocket_testing;
using Texts = std::vector<std::string>;

constexpr uint32_t kOwnUid = 100000001;
constexpr uint32_t kRemoteUid = 900000002;
constexpr NativeWindow kClassroom = 0x5000;

using testsupport::Eventually;

bool Contains(const Texts& texts, const std::string& part) {
  for (const std::string& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}
size_t CountOf(const Texts& texts, const std::string& part) {
  size_t n = 0;
  for (const std::string& t : texts) n += t.find(part) != std::string::npos;
  return n;
}

// ----------------------------------------------------------------------- server list

struct ListCase {
  const char* name;
  std::string text;
  bool result;
  bool replaced;  // false: the previous list stays
  std::vector<std::pair<std::string, double>> nodes;
};

TEST(QvRtcNodeList, ParsesVantorsListAndFlagsFaultyElements) {
  const std::string url255(255, 'u'), url256(256, 'v');
  const ListCase cases[] = {
      {"empty text", "", false, false, {}},
      {"not JSON", "GrsServerList", false, false, {}},
      {"no array", R"({"MsgType":"GrsServerList","nodePerf":{"url":"a"}})", false, false, {}},
      {"empty array", R"({"MsgType":"GrsServerList","nodePerf":[]})", true, true, {}},
      {"two nodes",
       R"({"MsgType":"GrsServerList","nodePerf":[
          {"url":"wss://a.test:443","delay":12.5},{"url":"wss://b.test","delay":40}]})",
       true,
       true,
       {{"wss://a.test:443", 12.5}, {"wss://b.test", 40}}},
      {"no delay", R"({"nodePerf":[{"url":"wss://a.test"}]})", false, true, {{"wss://a.test", 0}}},
      {"delay as text", R"({"nodePerf":[{"url":"a","delay":"12"}]})", false, true, {{"a", 0}}},
      {"url not a text", R"({"nodePerf":[{"url":7,"delay":3}]})", false, true, {{"", 3}}},
      {"element not an object",
       R"({"nodePerf":[5,{"url":"b","delay":3}]})",
       false,
       true,
       {{"", 0}, {"b", 3}}},
      {"url of 255 bytes",
       R"({"nodePerf":[{"url":")" + url255 + R"(","delay":1}]})",
       true,
       true,
       {{url255, 1}}},
      {"url too long",
       R"({"nodePerf":[{"url":")" + url256 + R"(","delay":1},{"url":"c","delay":2}]})",
       false,
       true,
       {{"c", 2}}},
  };
  for (const ListCase& c : cases) {
    QVRTC::NodePerf previous{};
    snprintf(previous.url, sizeof previous.url, "previous");
    std::vector<QVRTC::NodePerf> nodes{previous};
    EXPECT_EQ(ParseGrsNodeList(c.text, nodes), c.result) << c.name;
    if (!c.replaced) {
      ASSERT_EQ(nodes.size(), 1u) << c.name;
      EXPECT_STREQ(nodes[0].url, "previous") << c.name;
      continue;
    }
    ASSERT_EQ(nodes.size(), c.nodes.size()) << c.name;
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(std::string(nodes[i].url), c.nodes[i].first) << c.name;
      EXPECT_EQ(nodes[i].delay, c.nodes[i].second) << c.name;
    }
  }
}

// ----------------------------------------------------------------------- roles and attributes

TEST(QvRtcRoles, RoleTypesAndVideoAttributes) {
  const std::pair<int, int> roles[] = {{0, 1}, {1, 3}, {2, 2}, {3, 0}, {7, 0}, {-1, 0}};
  for (auto [role, type] : roles) EXPECT_EQ(AudioChannelQvRtc::MapRoleType(role), type) << role;
  for (int role : {0, 2}) {
    QVRTC::RtcVideoAttribute a = AudioChannelQvRtc::GetVideoAttribute(role);
    EXPECT_EQ(std::vector<int>({a.width0, a.width1, a.height0, a.height1, a.fps0, a.fps1}),
              std::vector<int>({320, 320, 240, 240, 20, 15}));
  }
  for (int role : {1, 3}) {
    QVRTC::RtcVideoAttribute a = AudioChannelQvRtc::GetVideoAttribute(role);
    EXPECT_EQ(std::vector<int>({a.width0, a.width1, a.height0, a.height1, a.fps0, a.fps1}),
              std::vector<int>(6, -1));
  }
}

// ----------------------------------------------------------------------- the channel

class QvRtcChannelTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    const std::string ca = testsupport::TestCaDir();
    ASSERT_TRUE(signalling_.Start(ca + "/server.pem", ca + "/server-key.pem"));
    WriteSettings("");
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
    wst::Reset();
    wst::SetReconnect(2, 100);
    ResetServerListForTesting();
    VideoWndManager::GetInstance().SetClassroomWindow(kClassroom);
    RegisterQvRtcChannel();
    holder_.SetChannelType(kChannelQvRtc);
    channel_ = std::dynamic_pointer_cast<AudioChannelQvRtc>(holder_.Current());
    ASSERT_TRUE(channel_);
  }
  void TearDown() override {
    if (channel_) {
      channel_->LeaveChannel(1);
      channel_->Unit();
    }
    channel_.reset();
    holder_.SetChannelType(0);
    MediaTest::TearDown();
    signalling_.Stop();
    pct::Reset();
    wst::Reset();
  }
  void WriteSettings(const std::string& extra) {
    testsupport::WriteFile(
        folder_ / "settings.json",
        "{\"testMediaWebHost\":\"127.0.0.1:" + std::to_string(signalling_.port()) +
            "\",\"caBundle\":\"" + testsupport::TestCaDir() + "/ca.pem\"" + extra + "}");
    platform::ReloadSettingsForTesting();
  }
  ChannelParams Params(int role = 0, uint32_t uid = kOwnUid) {
    ChannelParams p;
    p.roleType = role;
    p.userId = uid;
    p.roomId = "lesson-q";
    return p;
  }
  // The token request the server received for the last join.
  Json::Value TokenRequest() {
    std::string line;
    Json::Value v;
    if (signalling_.WaitLine(
            [](const std::string& l) { return l.find("\"event\":\"token\"") != std::string::npos; },
            &line, 10000))
      platform::ParseJson(line, v);
    return v["request"];
  }
  size_t MessagesOf(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : signalling_.Lines())
      n +=
          l.find("\"event\":\"message\"") != std::string::npos && l.find(part) != std::string::npos;
    return n;
  }
  Texts LogLines() {
    Texts lines;
    const std::string text = ReadFile(GetAddonLogPath());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start + 1) lines.push_back(text.substr(start, end - start));
    return lines;
  }
  // The "info" of the first Tavrix.log record of a type.
  Json::Value Record(const std::string& type) {
    for (const std::string& line : LogLines()) {
      Json::Value v;
      if (platform::ParseJson(line, v) && v["logType"].asString() == type) return v["info"];
    }
    ADD_FAILURE() << "no record " << type;
    return Json::Value();
  }
  // Joins the lesson as a teacher and waits for the engine's report (own stream published).
  void JoinAsTeacher() {
    ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
    ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
    ASSERT_TRUE(Eventually([&] { return channel_->Joined(); }));
    ASSERT_TRUE(signalling_.WaitMessage("\"type\":\"publish\""));
  }

  testsupport::DevcloudSignalling signalling_;
  std::shared_ptr<AudioChannelQvRtc> channel_;
};

TEST_F(QvRtcChannelTest, ALessonFromSetUpToTheNextJoin) {
  // Set-up: the engine runs, the own window shows owned by the classroom window, and the missing
  // server list is logged.
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  EXPECT_TRUE(channel_->Initialised());
  std::shared_ptr<VideoWnd> own = VideoWndManager::GetInstance().FindVideoWnd(kOwnUid);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->State().visible);
  EXPECT_EQ(own->State().owner, kClassroom);
  EXPECT_TRUE(Contains(LogLines(),
                       "[qvrtcChannel]AudioChannelQvRtc::Init ParseGrsNetworkNodeList failed!"));

  // The join with its arguments, as the signalling server's token service sees them.
  ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
  Json::Value token = TokenRequest();
  EXPECT_EQ(token["room"].asString(), "lesson-q");
  EXPECT_EQ(token["user"].asString(), "100000001");
  EXPECT_EQ(token["uid"].asUInt(), kOwnUid);
  EXPECT_EQ(token["roleName"].asString(), "teacher");
  EXPECT_EQ(token["role"].asString(), "presenter");
  EXPECT_EQ(token["duration"].asInt(), 45);
  EXPECT_EQ(token["platform"].asString(), "windows");
  EXPECT_EQ(token["clientVersion"].asString(), "2.2.3");
  EXPECT_EQ(token["clientBuildInfo"].asString().rfind("qvrtcChannel build time : ", 0), 0u);
  EXPECT_EQ(token["roomType"].asString(), "TYPE_ONE2ONE_LESSON");
  EXPECT_EQ(token["connType"].asInt(), 2);

  // Join success: joined, and the own stream published into the own window.
  ASSERT_TRUE(Eventually([&] { return channel_->Joined(); }));
  EXPECT_TRUE(signalling_.WaitMessage("\"type\":\"publish\""));
  EXPECT_TRUE(Eventually([&] { return Contains(KeyPoints(), "\"eid\":\"join_room_success\""); }));
  // A second join while joined does nothing.
  EXPECT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 0);
  EXPECT_EQ(CountOf(KeyPoints(), "\"eid\":\"join_room\""), 1u);

  // A remote user: its event, posted to JavaScript, and the key point with its uid.
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"addStream","room":"lesson-q","uid":900000002})"));
  ASSERT_TRUE(Eventually(
      [&] { return Contains(Events(), R"({"MsgType": "RemoteJoin","uid":"900000002"})"); }));
  EXPECT_TRUE(Contains(KeyPoints(), R"({"eid":"remote_joined","ep":"900000002"})"));

  // Showing its window subscribes to it.
  std::shared_ptr<VideoWnd> remote = VideoWndManager::GetInstance().AddVideoWnd(kRemoteUid);
  EXPECT_EQ(channel_->SetRemoteVideo(remote->Handle(), kRemoteUid), 1);
  EXPECT_TRUE(signalling_.WaitMessage("\"type\":\"subscribe\""));

  // Muting the remote user's video hides its window and mutes that stream, not the own camera;
  // the own audio mute that follows is the first mute notice the server sees.
  remote->Show(true);
  channel_->OnMuteVideo(true, kRemoteUid);
  EXPECT_FALSE(remote->State().visible);
  channel_->OnMuteAudio(true, kOwnUid);
  ASSERT_TRUE(signalling_.WaitMessage("\"type\":\"mute\""));
  EXPECT_EQ(MessagesOf("\"type\":\"mute\""), 1u);
  EXPECT_TRUE(signalling_.WaitMessage("\"kind\":1"));
  EXPECT_EQ(pct::Calls(pct::OP_MUTE_LOCAL_VIDEO), 0);
  EXPECT_EQ(pct::Calls(pct::OP_MUTE_REMOTE_VIDEO), 1);
  // The own video: the engine's local mute, its notice and the own window hidden.
  channel_->OnMuteVideo(true, kOwnUid);
  EXPECT_TRUE(signalling_.WaitMessage("\"kind\":2"));
  EXPECT_EQ(pct::Calls(pct::OP_MUTE_LOCAL_VIDEO), 1);
  EXPECT_FALSE(own->State().visible);
  channel_->OnMuteVideo(false, kOwnUid);
  EXPECT_TRUE(own->State().visible);

  // The remote user unmutes its video: its window shows again.
  ASSERT_TRUE(signalling_.Command(
      R"({"cmd":"mute","audio":0,"video":0,"uid":900000002,"kind":2,"streamId":1})"));
  EXPECT_TRUE(Eventually([&] { return remote->State().visible; }));
  EXPECT_TRUE(Contains(KeyPoints(), "\"eid\":\"mute_remote_video\""));

  // The remote user leaves: only reported (a key point); its window stays and JavaScript hears
  // nothing.
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"removeStream","room":"lesson-q","uid":900000002})"));
  ASSERT_TRUE(Eventually(
      [&] { return Contains(KeyPoints(), R"({"eid":"remote_leave","ep":"900000002"})"); }));
  EXPECT_EQ(VideoWndManager::GetInstance().FindVideoWnd(kRemoteUid), remote);
  EXPECT_FALSE(Contains(Events(), "RemoteUseroff"));

  // Leaving: every window goes, the server sees the leave.
  EXPECT_EQ(channel_->LeaveChannel(1), 1);
  EXPECT_FALSE(channel_->Joined());
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(kOwnUid));
  EXPECT_TRUE(signalling_.WaitMessage("\"type\":\"leave\""));
  EXPECT_TRUE(Contains(KeyPoints(), "\"eid\":\"leave_room\""));
  // Leaving again does nothing more.
  EXPECT_EQ(channel_->LeaveChannel(1), 0);

  // The next lesson on the same object: no second set-up, and it joins.
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params(2)), 1);
  EXPECT_EQ(pct::Calls(pct::OP_MANAGER_INIT), 1);
  ASSERT_EQ(channel_->JoinChannel("lesson-q2", kOwnUid, 2, 30), 1);
  ASSERT_TRUE(Eventually([&] { return channel_->Joined(); }));
  EXPECT_TRUE(signalling_.WaitLine([](const std::string& l) {
    return l.find("\"event\":\"token\"") != std::string::npos &&
           l.find("\"roleName\":\"student\"") != std::string::npos &&
           l.find("\"room\":\"lesson-q2\"") != std::string::npos;
  }));
}

TEST_F(QvRtcChannelTest, EngineThreadsNeverWaitForJavaScript) {
  JoinAsTeacher();
  // JavaScript is busy: the bridge window's thread is held inside the delivery of an event.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bridge::SetJsEventSink([this, released](const std::string& e) {
    if (e.find("\"hold\"") != std::string::npos) released.wait();
    events_.Add(e);
  });
  ASSERT_TRUE(PostJsonMessage(R"({"MsgType":"hold"})"));
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"addStream","room":"lesson-q","uid":900000002})"));
  // The engine's thread hands the event over and goes on meanwhile.
  const bool wentOn =
      Eventually([&] { return Contains(LogLines(), "onRemoteJoined (2) uid = 900000002"); },
                 std::chrono::milliseconds(5000));
  release.set_value();
  EXPECT_TRUE(wentOn);
  EXPECT_TRUE(Eventually(
      [&] { return Contains(Events(), R"({"MsgType": "RemoteJoin","uid":"900000002"})"); }));
}

TEST_F(QvRtcChannelTest, LeavingWhileTheJoinIsPendingLetsTheNextLessonJoin) {
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"set","stallJoin":true})"));
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
  ASSERT_TRUE(signalling_.WaitMessage("\"type\":\"joinRoom\""));
  // The join is still pending: leaving must leave the engine's room all the same.
  EXPECT_EQ(channel_->LeaveChannel(1), 1);
  EXPECT_FALSE(channel_->Joined());

  ASSERT_TRUE(signalling_.Command(R"({"cmd":"set","stallJoin":false})"));
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  ASSERT_EQ(channel_->JoinChannel("lesson-next", kOwnUid, 0, 45), 1);
  ASSERT_TRUE(Eventually([&] { return channel_->Joined(); }));
  EXPECT_TRUE(signalling_.WaitLine([](const std::string& l) {
    return l.find("\"event\":\"token\"") != std::string::npos &&
           l.find("\"room\":\"lesson-next\"") != std::string::npos;
  }));
}

// The token request never runs on the caller's thread: a token service that does not answer
// fails the join later, through the engine's error, and the next lesson joins.
TEST_F(QvRtcChannelTest, AStalledTokenServiceFailsTheJoinWithoutHoldingTheCaller) {
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"set","stallToken":true})"));
  wst::SetTokenTimeoutMs(3000);
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
  const char* failed =
      "Authorization failed to enter the room! - [Internal error message]:m_strRoomToken is "
      "empty, m_pWebSocket->getToken failed!";
  // Back before the request could have timed out.
  EXPECT_FALSE(Contains(LogLines(), failed));
  EXPECT_TRUE(signalling_.WaitLine(
      [](const std::string& l) {
        return l.find("\"event\":\"tokenStalled\"") != std::string::npos;
      },
      nullptr, 5000));
  EXPECT_TRUE(Eventually([&] { return Contains(LogLines(), failed); }));
  EXPECT_FALSE(channel_->Joined());

  ASSERT_TRUE(signalling_.Command(R"({"cmd":"set","stallToken":false})"));
  channel_->LeaveChannel(1);
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  ASSERT_EQ(channel_->JoinChannel("lesson-next", kOwnUid, 0, 45), 1);
  EXPECT_TRUE(Eventually([&] { return channel_->Joined(); }));
}

TEST_F(QvRtcChannelTest, ServerListAndWatcherJoin) {
  // Vantor's list reaches the engine; a watcher shows no own window and publishes nothing. No
  // server selection listens where the configuration points.
  WriteSettings(",\"grsPort\":" + std::to_string(testsupport::FreePort()));
  OnLocalLinkMessage(
      R"({"MsgType":"GrsServerList","nodePerf":[{"url":"wss://n1.test","delay":8}]})", {});
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params(1)), 1);
  ASSERT_EQ(channel_->NodeList().size(), 1u);
  EXPECT_STREQ(channel_->NodeList()[0].url, "wss://n1.test");
  EXPECT_FALSE(VideoWndManager::GetInstance().FindVideoWnd(kOwnUid));
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"addStream","room":"lesson-w","uid":900000002})"));
  ASSERT_EQ(channel_->JoinChannel("lesson-w", kOwnUid, 1, 45), 1);
  // The list makes the engine ask server selection, which is not configured here: it falls back
  // to the media web host.
  Json::Value token = TokenRequest();
  EXPECT_EQ(token["roleName"].asString(), "watcher");
  EXPECT_EQ(token["role"].asString(), "viewer");
  ASSERT_TRUE(Eventually([&] { return channel_->Joined(); }));
  // The users already in the room are announced after the join.
  EXPECT_TRUE(Eventually(
      [&] { return Contains(Events(), R"({"MsgType": "RemoteJoin","uid":"900000002"})"); }));
  EXPECT_EQ(MessagesOf("\"type\":\"publish\""), 0u);
}

TEST_F(QvRtcChannelTest, EngineErrorsDropTheJoinOnlyForRoomFailures) {
  JoinAsTeacher();
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"error","errorType":7,"errorInfo":"recorder down"})"));
  EXPECT_TRUE(Eventually([&] {
    return Contains(LogLines(), "Start recorder failed! - [Internal error message]:recorder down");
  }));
  EXPECT_TRUE(channel_->Joined());
  ASSERT_TRUE(signalling_.Command(R"({"cmd":"error","errorType":6,"errorInfo":"room closed"})"));
  EXPECT_TRUE(Eventually([&] { return !channel_->Joined(); }));
  EXPECT_TRUE(Eventually([&] { return Contains(KeyPoints(), "\"eid\":\"join_room_failed\""); }));
  // The line comes last, after the flag and the key point.
  EXPECT_TRUE(Eventually([&] {
    return Contains(LogLines(), "Join room failed! - [Internal error message]:room closed");
  }));
}

TEST_F(QvRtcChannelTest, ReleaseStopsTheModuleBeforeTheEngine) {
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  ASSERT_TRUE(pct::WorkerRunning());
  EXPECT_EQ(channel_->Unit(), 1);
  // The module was taken down for real: the wrapper's kernel is gone, not just forgotten.
  EXPECT_EQ(pct::Calls(pct::OP_KERNEL_DESTROY), 1);
  EXPECT_FALSE(pct::WorkerRunning());
  EXPECT_FALSE(channel_->Initialised());
  // The next set-up runs again on the same engine and joins.
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  EXPECT_EQ(pct::Calls(pct::OP_MANAGER_INIT), 2);
  ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
  EXPECT_TRUE(Eventually([&] { return channel_->Joined(); }));
}

// A WebRTC module that fails to start fails the set-up and leaves the engine stopped: the next
// set-up starts it again from the beginning and the lesson joins.
TEST_F(QvRtcChannelTest, AFailedModuleStartLetsTheNextSetUpRun) {
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Fail);
  EXPECT_EQ(channel_->Init(window_, kClassroom, Params()), 0);
  EXPECT_FALSE(channel_->Initialised());
  EXPECT_FALSE(pct::WorkerRunning());
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Normal);
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  EXPECT_TRUE(channel_->Initialised());
  EXPECT_EQ(pct::Calls(pct::OP_MANAGER_INIT), 2);
  ASSERT_EQ(channel_->JoinChannel("lesson-q", kOwnUid, 0, 45), 1);
  EXPECT_TRUE(Eventually([&] { return channel_->Joined(); }, std::chrono::seconds(60)));
}

TEST_F(QvRtcChannelTest, ReleasingAJoinedChannelLeavesAndStopsTheEngine) {
  JoinAsTeacher();
  ASSERT_TRUE(Eventually([&] { return Contains(LogLines(), "Publish stream successful."); }));
  // The process ends: the holder lets its channels go while the lesson runs.
  std::weak_ptr<AudioChannelQvRtc> weak = channel_;
  channel_.reset();
  holder_.ResetForTesting();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(signalling_.WaitMessage("\"type\":\"leave\""));
  EXPECT_FALSE(pct::WorkerRunning());
  EXPECT_TRUE(pct::LivePeers().empty());
}

// The engine outlives the channel's use of it: a callback it began with the handler and observer
// it read before the shutdown took them back arrives afterwards. It must find the channel still
// there, closed, not freed memory.
TEST_F(QvRtcChannelTest, ACallbackUnderWayAtTheShutdownFindsTheChannelClosed) {
  JoinAsTeacher();
  QVRTC::IRtcEngineEventHandler* handler = channel_.get();
  QVRTC::IPacketObserver* observer = channel_.get();
  channel_.reset();
  ShutdownQvRtcChannel();
  holder_.ReleaseAll();
  EXPECT_TRUE(signalling_.WaitMessage("\"type\":\"leave\""));
  const size_t before = Events().size();
  handler->onRemoteLeaved(900000002);
  handler->onError(21, "late");
  EXPECT_TRUE(observer->onRemoteRenderAudioFrame(0, 900000002));
  EXPECT_EQ(Events().size(), before);
  holder_.ResetForTesting();
}

// The callbacks' records, with the engine's records made here.
TEST_F(QvRtcChannelTest, StatisticsVolumeAndErrorRecords) {
  ASSERT_EQ(channel_->Init(window_, kClassroom, Params()), 1);
  QVRTC::RtcStats stats{};
  stats.localVideoBitrate = 100.7;
  stats.localAudioBitrate = 20.6;
  stats.sentFrameRate = 15;
  stats.cpuLoad = 12.5;
  QVRTC::RtcRemoteStats a{}, b{};
  a.uid = 7, a.videoBitrate = 10.6, a.audioBitrate = 0.5, a.recvFrameRate = 14, a.width = 320,
  a.height = 240, a.delay = 30;
  b.uid = 8, b.videoBitrate = 20.7, b.audioBitrate = 0.6;
  stats.remote = {a, b};
  channel_->onRtcStats(&stats);
  Json::Value status = Record("qvrtcChannel_rtcStatus");
  EXPECT_EQ(status["MsgType"].asString(), "rtcStatus");
  EXPECT_DOUBLE_EQ(status["cpuTotalUsage"].asDouble(), 12.5);
  EXPECT_DOUBLE_EQ(status["txAudioKBitRate"].asDouble(), 20.6);
  EXPECT_DOUBLE_EQ(status["txVideoKBitRate"].asDouble(), 100.7);
  // Sums truncated after each addition: 0.5 + 10.6 makes 10, + 0.6 stays 10, + 20.7 makes 30.
  for (auto [member, value] : {std::pair<const char*, int>{"rxAudioKBitRate", 0},
                               {"rxVideoKBitRate", 30},
                               {"rxKBitRate", 30},
                               {"txKBitRate", 121}}) {
    EXPECT_TRUE(status[member].isIntegral()) << member;
    EXPECT_EQ(status[member].asInt(), value) << member;
  }
  Json::Value local = Record("qvrtcChannel_LocalVideoStats");
  EXPECT_EQ(local["MsgType"].asString(), "LocalVideoStats");
  EXPECT_DOUBLE_EQ(local["sentBitrate"].asDouble(), 100.7);
  EXPECT_EQ(local["sentFrameRate"].asInt(), 15);
  Json::Value first = Record("qvrtcChannel_RemoteVideoStats");
  EXPECT_EQ(first["MsgType"].asString(), "RemoteVideoStats");
  EXPECT_EQ(first["uid"].asUInt(), 7u);
  EXPECT_EQ(first["delay"].asInt(), 30);
  EXPECT_EQ(first["width"].asInt(), 320);
  EXPECT_EQ(first["height"].asInt(), 240);
  EXPECT_DOUBLE_EQ(first["receivedBitrate"].asDouble(), 10.6);
  EXPECT_EQ(first["receivedFrameRate"].asInt(), 14);
  EXPECT_EQ(CountOf(LogLines(), "qvrtcChannel_RemoteVideoStats"), 2u);

  // Every 300th captured audio frame writes the own level.
  QVRTC::RtcFrameInfo frame{};
  frame.word[6] = 42;
  for (int i = 0; i < 299; ++i) channel_->onLocalCaptureAudioFrame(&frame, 0);
  EXPECT_EQ(CountOf(LogLines(), "qvrtcChannel_volumn_level"), 0u);
  channel_->onLocalCaptureAudioFrame(&frame, 0);
  EXPECT_TRUE(
      Contains(LogLines(), R"({"MsgType":"volumn level","data":[{"uid":100000001,"value":42}]})"));

  const std::pair<int, const char*> errors[] = {{22, "Start recorder failed!"},
                                                {43, "Send test results to GRG failed!"},
                                                {44, "Request decision result failed from GRS!"},
                                                {50, "An unknown error occurred!"},
                                                {0, "An unknown error occurred!"}};
  for (auto [code, text] : errors) {
    channel_->onError(code, "engine text");
    EXPECT_TRUE(Contains(LogLines(), std::string(text) + " - [Internal error message]:engine text"))
        << code;
  }
}

// ----------------------------------------------------------------------- configurations

TEST(QvRtcServerConfig, EnvironmentsAndSettings) {
  testsupport::DataFolder folder;
  testsupport::WriteFile(folder / "settings.json", R"({
      "productionMediaWebHost":"media.prod.test","productionKafkaHost":"kafka.prod.test",
      "productionGrsHost":"grs.prod.test","testMediaWebHost":"media.test.test:8443",
      "testKafkaHost":"kafka.test.test"})");
  setenv("TAVRIX_SETTINGS", (folder / "settings.json").c_str(), 1);
  platform::ReloadSettingsForTesting();
  RtcServerConfig prod = RtcServerConfigFor(1);
  EXPECT_EQ(prod.httpServerUrl, "media.prod.test");
  EXPECT_EQ(prod.httpServerConnType, "https");
  EXPECT_EQ(prod.connectionRateServerUrl, "kafka.prod.test:9092");
  EXPECT_EQ(prod.connectionRateServerTopic, "QvrtcMonitor");
  EXPECT_EQ(prod.grsUrl, "wss://grs.prod.test:8080");
  for (int environment : {0, 2, 3, 9}) {
    RtcServerConfig test = RtcServerConfigFor(environment);
    EXPECT_EQ(test.httpServerUrl, "media.test.test:8443") << environment;
    EXPECT_EQ(test.connectionRateServerUrl, "kafka.test.test:9092") << environment;
    EXPECT_EQ(test.grsUrl, "wss://media.test.test:8080") << environment;
  }
  testsupport::WriteFile(folder / "settings.json",
                         R"({"productionGrsHost":"127.0.0.1","grsPort":4431,"kafkaPort":"39092",
                             "productionKafkaHost":"127.0.0.1"})");
  platform::ReloadSettingsForTesting();
  EXPECT_EQ(RtcServerConfigFor(1).grsUrl, "wss://127.0.0.1:4431");
  EXPECT_EQ(RtcServerConfigFor(1).connectionRateServerUrl, "127.0.0.1:39092");
  EXPECT_EQ(RtcServerConfigFor(0).connectionRateServerUrl, "") << "no host, no broker list";
  unsetenv("TAVRIX_SETTINGS");
  platform::ReloadSettingsForTesting();
}

}  // namespace

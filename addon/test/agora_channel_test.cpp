// The Agora channel: the event dispatcher (events to JavaScript, key points, watchdogs), the
// remote-user watchdogs on the bridge window's timers, the face-beautify glue against a fake
// library, and the channel itself over the SDK stand-in.
#include <json/json.h>

#include <chrono>
#include <thread>

#include "agora/agora_testing.h"
#include "channels/agora/agora_events.h"
#include "channels/agora/agora_face_beautify.h"
#include "channels/agora/agora_object.h"
#include "channels/agora/audio_channel_agora.h"
#include "media_fixture.h"
#include "testing/polling.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "services/core_configure.h"
#include "services/crash_guard.h"

namespace {

using Texts = std::vector<std::string>;
using namespace agora_events;

const char* const kAppId = "0123456789abcdef0123456789abcdef";

class AgoraTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    testsupport::WriteFile(folder_ / "settings.json",
                           std::string("{\"agoraAppId\":\"") + kAppId + "\"}");
    platform::ReloadSettingsForTesting();
    agora_testing::Reset();
    agora_testing::SetDevices(agora_testing::kPlayback, {{"Speaker", "spk-1"}});
    agora_testing::SetDevices(agora_testing::kRecording, {{"Microphone", "mic-1"}});
    agora_testing::SetDevices(agora_testing::kCamera, {{"Camera", "cam-1"}});
    agora_testing::SetEventDelay(5);
    agora_events::ResetForTesting();
    face_glue::ResetForTesting();
    CAgoraObject::Instance().ResetForTesting();
    SetCoreConfigure(CoreConfigure());
    SetFaceReleasePausesForTesting(0, 0);
    RegisterAgoraChannel();
  }
  void TearDown() override {
    holder_.SetChannelType(0);
    CAgoraObject::Instance().ResetForTesting();
    agora_events::ResetForTesting();
    face_glue::ResetForTesting();
    MediaTest::TearDown();
    agora_testing::Reset();
  }
  // The Agora channel, current.
  AudioChannelAgora& Agora() {
    holder_.SetChannelType(kChannelAgora);
    return *std::static_pointer_cast<AudioChannelAgora>(holder_.Current());
  }
  // Key points handled so far, without their final line feed.
  Texts KeyPoints() {
    Texts out;
    for (std::string k : MediaTest::KeyPoints()) {
      if (!k.empty() && k.back() == '\n') k.pop_back();
      out.push_back(k);
    }
    return out;
  }
  // Key points named `eid` so far.
  Texts Named(const std::string& eid) {
    Texts out;
    for (const std::string& k : KeyPoints()) {
      Json::Value v;
      if (platform::ParseJson(k, v) && v["eid"].asString() == eid) out.push_back(k);
    }
    return out;
  }
  // Waits (bounded) for the first key point named `eid`.
  bool WaitForKeyPoint(const std::string& eid, int ms = 5000) {
    return testsupport::Eventually([&] { return !Named(eid).empty(); },
                                   std::chrono::milliseconds(ms));
  }
  bool WaitForEvent(const std::string& type, int ms = 5000) {
    return testsupport::Eventually(
        [&] {
          for (const std::string& e : Events()) {
            Json::Value v;
            if (platform::ParseJson(e, v) && v["MsgType"].asString() == type) return true;
          }
          return false;
        },
        std::chrono::milliseconds(ms));
  }
};

// Each event's JSON for JavaScript and its key point, exactly.
TEST_F(AgoraTest, EventsBecomeJsonAndKeyPoints) {
  struct Row {
    int id;
    std::function<void(int)> raise;  // dispatches the event
    Texts events;
    Texts keyPoints;
  };
  ErrorRecord error{7, "bad \"thing\""};
  UidRecord offline{42};
  RemoteVideoRecord video{43, 640, 480, 12};
  AudioQualityRecord quality{44, 2, 30, 1};
  MuteRecord muteAudio{45, true};
  MuteRecord muteVideo{46, false};
  NetworkQualityRecord net{47, 1, 2};
  ElapsedRecord localAudio{15};
  UidElapsedRecord remoteAudio{48, 16};
  DeviceVolumeRecord volume{1, 100, true};
  agora::rtc::RtcStats stats{};
  stats.duration = 3;
  stats.txKBitRate = 424;
  stats.userCount = 2;
  stats.cpuAppUsage = 5.5;
  stats.cpuTotalUsage = 20.25;
  agora::rtc::LocalVideoStats local{400, 15};
  agora::rtc::RemoteVideoStats remote{49, 80, 640, 480, 400, 15};
  QualityRecord lastmile{2};
  auto with = [](const void* r) { return [r](int id) { OnAgoraEngineEvent(id, r); }; };
  const Row rows[] = {
      {kError,
       with(&error),
       {},
       {R"({"eid":"room_occurred_error","ep":"AGORA_EVENT_ERROR code:7, msg:bad \"thing\""})"}},
      {kRejoinChannelSuccess,
       with(&localAudio),
       {},
       {R"({"eid":"rejoin_channel_success","ev":15})"}},
      {kUserOffline,
       with(&offline),
       {"{\"MsgType\": \"RemoteUseroff\",\"uid\":\"42\"}"},
       {R"({"eid":"remote_leave","ep":"{\"MsgType\": \"RemoteUseroff\",\"uid\":\"42\"}"})"}},
      {kAudioQuality,
       with(&quality),
       {"{\"MsgType\":\"AudioQuality\",\"delay\":30,\"lost\":1,\"quality\":2,\"uid\":44}\n"},
       {}},
      {kUserMuteAudio,
       with(&muteAudio),
       {"{\"MsgType\":\"mute_remote_audio\",\"mute\":true,\"uid\":45}\n"},
       {R"({"eid":"mute_remote_audio","ep":"{\"mute\":true,\"uid\":45}"})"}},
      {kUserMuteVideo,
       with(&muteVideo),
       {"{\"MsgType\":\"mute_remote_video\",\"mute\":false,\"uid\":46}\n"},
       {R"({"eid":"mute_remote_video","ep":"{\"mute\":false,\"uid\":46}"})"}},
      {kNetworkQuality,
       with(&net),
       {"{\"MsgType\":\"NetQA\",\"rxQuality\":2,\"txQuality\":1,\"uid\":47}\n"},
       {}},
      {kFirstRemoteAudioFrame,
       with(&remoteAudio),
       {"{\"MsgType\":\"onFirstRemoteAudioFrame\",\"elapsed\":16,\"uid\":48}\n"},
       {R"({"eid":"remote_audio","ep":"{\"elapsed\":16,\"uid\":48}"})"}},
      {kAudioDeviceVolumeChanged,
       with(&volume),
       {"{\"MsgType\": \"AudioVolumeChange\",\"type\":\"1\"}"},
       {}},
      {kRtcStats,
       with(&stats),
       {"{\"MsgType\":\"rtcStatus\",\"cpuAppUsage\":5.5,\"cpuTotalUsage\":20.25,\"duration\":3,"
        "\"rxAudioKBitRate\":0,\"rxBytes\":0,\"rxKBitRate\":0,\"rxVideoKBitRate\":0,"
        "\"txAudioKBitRate\":0,\"txBytes\":0,\"txKBitRate\":424,\"txVideoKBitRate\":0,"
        "\"uerCount\":2}\n"},
       {}},
      {kLocalVideoStats,
       with(&local),
       {"{\"MsgType\":\"LocalVideoStats\",\"sentBitrate\":400,\"sentFrameRate\":15}\n"},
       {}},
      {kRemoteVideoStats,
       with(&remote),
       {"{\"MsgType\":\"RemoteVideoStats\",\"delay\":80,\"height\":480,\"receivedBitrate\":400,"
        "\"receivedFrameRate\":15,\"uid\":49,\"width\":640}\n"},
       {}},
      {kConnectionLost,
       with(nullptr),
       {"{\"MsgType\":\"ConnectionLost\"}\n"},
       {R"({"eid":"connection_lost"})"}},
      {kLastmileQuality,
       with(&lastmile),
       {"{\"MsgType\":\"LastMileQuality\",\"quality\":2}\n"},
       {}},
      {kAudioMixingFinished, with(nullptr), {"{\"MsgType\":\"AudioMixingFinished\"}\n"}, {}},
      {9999, with(nullptr), {}, {}},
  };
  for (const Row& row : rows) {
    events_.Clear();
    keyPoints_.Clear();
    row.raise(row.id);
    EXPECT_EQ(Events(), row.events) << row.id;
    EXPECT_EQ(KeyPoints(), row.keyPoints) << row.id;
  }
  // Measured events: the key point's value is the time since the join (or the remote join).
  CAgoraObject::Instance().SetJoinStart(platform::SteadyMs() - 1000);
  keyPoints_.Clear();
  events_.Clear();
  OnAgoraEngineEvent(kFirstLocalVideoFrame, &localAudio);
  Json::Value kp;
  ASSERT_TRUE(platform::ParseJson(KeyPoints().at(0), kp));
  EXPECT_EQ(kp["eid"], "local_video");
  EXPECT_EQ(kp["ep"], "{\"elapsed\":15}");
  EXPECT_GE(kp["ev"].asInt(), 1000);
  EXPECT_LT(kp["ev"].asInt(), 60000);
  EXPECT_EQ(Events(), Texts{"{\"MsgType\":\"onFirstLocalVideoFrame\"}\n"});
  (void)video;
}

// An event that arrives without its record: the events that report something without one still
// do (with 0 for what the record would have said), the others give nothing.
TEST_F(AgoraTest, EventsWithoutTheirRecord) {
  struct Row {
    int id;
    Texts events;
    Texts keyPoints;
  };
  const Row rows[] = {
      {kError, {}, {}},
      {kRejoinChannelSuccess, {}, {R"({"eid":"rejoin_channel_success"})"}},
      {kLeaveChannel, {}, {R"({"eid":"leave_room_success"})"}},
      {kUserOffline, {}, {}},
      {kUserJoined, {}, {}},
      {kFirstRemoteVideoDecoded, {}, {}},
      {kAudioQuality, {}, {}},
      {kUserMuteAudio, {}, {}},
      {kUserMuteVideo, {}, {}},
      {kAudioVolumeIndication, {}, {}},
      {kNetworkQuality, {}, {}},
      {kFirstLocalAudioFrame,
       {"{\"MsgType\":\"onFirstLocalAudioFrame\"}\n"},
       {R"({"eid":"local_audio","ep":"{\"elapsed\":0}"})"}},
      {kFirstRemoteAudioFrame, {}, {}},
      {kFirstLocalVideoFrame,
       {"{\"MsgType\":\"onFirstLocalVideoFrame\"}\n"},
       {R"({"eid":"local_video","ep":"{\"elapsed\":0}"})"}},
      {kDeviceStateChanged, {}, {}},
      {kAudioDeviceVolumeChanged, {}, {}},
      {kRtcStats, {}, {}},
      {kLocalVideoStats, {}, {}},
      {kRemoteVideoStats, {}, {}},
      {kConnectionLost, {"{\"MsgType\":\"ConnectionLost\"}\n"}, {R"({"eid":"connection_lost"})"}},
      {kLastmileQuality, {}, {}},
      {kAudioMixingFinished, {"{\"MsgType\":\"AudioMixingFinished\"}\n"}, {}},
  };
  for (const Row& row : rows) {
    events_.Clear();
    keyPoints_.Clear();
    OnAgoraEngineEvent(row.id, nullptr);
    EXPECT_EQ(Events(), row.events) << row.id;
    EXPECT_EQ(KeyPoints(), row.keyPoints) << row.id;
  }
  EXPECT_EQ(agora_events::PendingRemoteWatches(true), 0u);
  EXPECT_EQ(agora_events::PendingRemoteWatches(false), 0u);
}

TEST_F(AgoraTest, ErrorEighteenGivesNothing) {
  ErrorRecord error{18, "ignored"};
  OnAgoraEngineEvent(kError, &error);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(KeyPoints().empty());
}

// Five bad network samples of the own uid give one "bad_network", five more another, then one
// good sample one "normal_network"; samples of other users never count.
TEST_F(AgoraTest, NetworkWatchdog) {
  NetworkQualityRecord other{5, 6, 6}, bad{0, 1, 3}, good{0, 1, 2};
  for (int i = 0; i < 9; ++i) OnAgoraEngineEvent(kNetworkQuality, &other);
  EXPECT_TRUE(KeyPoints().empty());
  for (int i = 0; i < 4; ++i) OnAgoraEngineEvent(kNetworkQuality, &bad);
  EXPECT_TRUE(KeyPoints().empty());
  OnAgoraEngineEvent(kNetworkQuality, &bad);
  EXPECT_EQ(KeyPoints(), Texts{R"({"eid":"bad_network"})"});
  for (int i = 0; i < 5; ++i) OnAgoraEngineEvent(kNetworkQuality, &bad);
  OnAgoraEngineEvent(kNetworkQuality, &good);
  OnAgoraEngineEvent(kNetworkQuality, &good);
  EXPECT_EQ(KeyPoints(), (Texts{R"({"eid":"bad_network"})", R"({"eid":"bad_network"})",
                                R"({"eid":"normal_network"})"}));
}

// The processor watchdog carries the sample; the local-video watchdog stays quiet while the own
// video is muted but still reports the return to normal.
TEST_F(AgoraTest, CpuAndLocalVideoWatchdogs) {
  agora::rtc::RtcStats hot{}, cool{};
  hot.cpuTotalUsage = 85;
  cool.cpuTotalUsage = 84.5;
  for (int i = 0; i < 5; ++i) OnAgoraEngineEvent(kRtcStats, &hot);
  OnAgoraEngineEvent(kRtcStats, &cool);
  EXPECT_EQ(Named("bad_cpu"), Texts{R"({"eid":"bad_cpu","ep":"{\"cpu\":85.0}"})"});
  EXPECT_EQ(Named("normal_cpu"), Texts{R"({"eid":"normal_cpu","ep":"{\"cpu\":84.5}"})"});

  agora_events::SetOwnVideoMuted(true);
  agora::rtc::LocalVideoStats slow{100, 5}, fine{400, 15};
  for (int i = 0; i < 10; ++i) OnAgoraEngineEvent(kLocalVideoStats, &slow);
  OnAgoraEngineEvent(kLocalVideoStats, &fine);
  EXPECT_TRUE(Named("bad_local_video").empty());
  EXPECT_EQ(Named("normal_local_video").size(), 1u);
}

// The speakers' levels: others always, the own level only when it changed.
TEST_F(AgoraTest, VolumeIndication) {
  VolumeRecord alone{1, {{0, 255}}};
  OnAgoraEngineEvent(kAudioVolumeIndication, &alone);
  OnAgoraEngineEvent(kAudioVolumeIndication, &alone);
  EXPECT_EQ(Events(),
            (Texts{"{\"MsgType\": \"agora speech analysis\",\"volume\":\"255\"}",
                   "{\"MsgType\":\"volumn level\",\"data\":[{\"uid\":0,\"value\":1.0}]}\n"}));
  events_.Clear();
  VolumeRecord two{2, {{0, 255}, {7, 255}}};
  OnAgoraEngineEvent(kAudioVolumeIndication, &two);
  EXPECT_EQ(Events(),
            Texts{"{\"MsgType\":\"volumn level\",\"data\":[{\"uid\":7,\"value\":1.0}]}\n"});
}

// A device that goes away: the one in use tells JavaScript and releases the face glue; another
// only logs.
TEST_F(AgoraTest, DeviceStateOfTheDeviceInUse) {
  CAgoraObject::Instance().SetCurrentIds("cam-1", "mic-1", "spk-1");
  DeviceStateRecord other{2, "cam-2", 3, 8}, active{1, "mic-1", 1, 1}, mic{1, "mic-1", 1, 8},
      speaker{1, "spk-1", 0, 4}, camera{2, "cam-1", 3, 2};
  OnAgoraEngineEvent(kDeviceStateChanged, &other);
  OnAgoraEngineEvent(kDeviceStateChanged, &active);
  EXPECT_TRUE(Events().empty());
  OnAgoraEngineEvent(kDeviceStateChanged, &mic);
  OnAgoraEngineEvent(kDeviceStateChanged, &speaker);
  OnAgoraEngineEvent(kDeviceStateChanged, &camera);
  EXPECT_EQ(Events(), (Texts{"{\"MsgType\": \"deviceChange\",\"type\":\"mic\"}",
                             "{\"MsgType\": \"deviceChange\",\"type\":\"speaker\"}",
                             "{\"MsgType\": \"deviceChange\",\"type\":\"video\"}"}));
}

// Timers 4 and 5 serve each remote user on its own: one user's first frames or departure do
// not stop another's watchdog, which reports exactly once.
TEST_F(AgoraTest, RemoteWatchdogsArePerUser) {
  CoreConfigure config;
  config.remote_video_time = 1;
  config.remote_audio_time = 1;
  SetCoreConfigure(config);
  Agora();
  UidElapsedRecord a{100, 1}, b{200, 1}, c{300, 1};
  RemoteVideoRecord aVideo{100, 640, 480, 5};
  UidElapsedRecord aAudio{100, 5}, bAudio{200, 5};
  UidRecord cOff{300};
  OnAgoraEngineEvent(kUserJoined, &a);
  OnAgoraEngineEvent(kUserJoined, &b);
  OnAgoraEngineEvent(kUserJoined, &c);
  OnAgoraEngineEvent(kFirstRemoteVideoDecoded, &aVideo);
  OnAgoraEngineEvent(kFirstRemoteAudioFrame, &aAudio);
  OnAgoraEngineEvent(kFirstRemoteAudioFrame, &bAudio);
  OnAgoraEngineEvent(kUserOffline, &cOff);
  EXPECT_EQ(PendingRemoteWatches(true), 1u);  // b's video
  EXPECT_EQ(PendingRemoteWatches(false), 0u);
  ASSERT_TRUE(WaitForKeyPoint("remote_video_failed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a further period: no repeat
  EXPECT_EQ(Named("remote_video_failed").size(), 1u);
  EXPECT_TRUE(Named("remote_audio_failed").empty());
  EXPECT_EQ(PendingRemoteWatches(true), 0u);
}

// ---- face glue ----

struct FakeFace {
  static inline std::vector<std::string> calls;
  static inline bool initOk = true;
  static inline const unsigned char* lastBuffer = nullptr;
  static bool Init(bool beauty, bool heart, std::string& error) {
    calls.push_back(std::string("init:") + (beauty ? "1" : "0") + (heart ? "1" : "0"));
    if (!initOk) error = "load bundle:<v3.bundle> error";
    return initOk;
  }
  static bool UnInit() {
    calls.push_back("uninit");
    return true;
  }
  static bool Param(int type, float value) {
    char text[64];
    snprintf(text, sizeof text, "param:%d:%.2f", type, value);
    calls.push_back(text);
    return true;
  }
  // Inverts every byte: a frame that went through it is plainly changed.
  static bool Make(unsigned char** frame, int w, int h) {
    calls.push_back("make:" + std::to_string(w) + "x" + std::to_string(h));
    lastBuffer = *frame;
    for (int i = 0; i < w * h * 3 / 2; ++i) (*frame)[i] = static_cast<unsigned char>(~(*frame)[i]);
    return true;
  }
};
const face_glue::Library kFake = {&FakeFace::Init, &FakeFace::UnInit, &FakeFace::Param,
                                  &FakeFace::Make};

// A frame whose planes have padding at the end of every row.
struct PaddedFrame {
  int w, h, pad;
  std::vector<unsigned char> y, u, v;
  agora::media::VideoFrame frame{};
  PaddedFrame(int width, int height, int padding) : w(width), h(height), pad(padding) {
    y.assign(size_t(w + pad) * h, 0);
    u.assign(size_t(w / 2 + pad) * (h / 2), 0);
    v.assign(size_t(w / 2 + pad) * (h / 2), 0);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<unsigned char>(i % 200);
    for (size_t i = 0; i < u.size(); ++i) u[i] = v[i] = static_cast<unsigned char>(i % 100);
    frame = {0, w, h, w + pad, w / 2 + pad, w / 2 + pad, y.data(), u.data(), v.data(), 0, 0};
  }
};

class FaceGlueTest : public AgoraTest {
 protected:
  void SetUp() override {
    AgoraTest::SetUp();
    FakeFace::calls.clear();
    FakeFace::initOk = true;
    face_glue::SetLibraryForTesting(&kFake);
    WriteFaceGuardFile("");
  }
  void TearDown() override {
    face_glue::SetLibraryForTesting(nullptr);
    AgoraTest::TearDown();
  }
  void WriteFaceGuardFile(const std::string& text) {
    testsupport::WriteFile(folder_.Data() + "QvConfig.ini", text);
    ReadCrashGuards();
  }
  void Frame() {
    PaddedFrame f(4, 2, 0);
    face_glue::AgoraFaceBeautify(face_glue::kCaptureFrameEvent, &f.frame);
  }
};

TEST_F(FaceGlueTest, FaceOffNeverTouchesTheLibrary) {
  face_glue::SetFaceSwitch(0);
  PaddedFrame f(4, 2, 0);
  const auto before = f.y;
  face_glue::AgoraFaceBeautify(face_glue::kCaptureFrameEvent, &f.frame);
  face_glue::SetFaceSwitch(1);
  face_glue::AgoraFaceBeautify(2046, &f.frame);  // not the captured-frame event
  EXPECT_TRUE(FakeFace::calls.empty());
  EXPECT_EQ(f.y, before);
}

// FaceValue 50 before the first frame: the set-up applies 0.5 / 3.0 / 0.5, and once more
// because they were marked changed; a later FaceValue reaches the next frame.
TEST_F(FaceGlueTest, StrengthsAndCrashGuard) {
  face_glue::SetFaceSwitch(1);
  face_glue::OnFaceValue(50);
  Frame();
  EXPECT_EQ(FakeFace::calls, (Texts{"init:11", "param:1:0.50", "param:3:3.00", "param:4:0.50",
                                    "param:1:0.50", "param:3:3.00", "param:4:0.50", "make:4x2"}));
  // The guard went from "started" to "finished".
  EXPECT_EQ(CrashGuards().faceFirst.load(), 1);
  EXPECT_EQ(CrashGuards().faceValue.load(), 1);
  FakeFace::calls.clear();
  face_glue::OnFaceValue(100);
  Frame();
  EXPECT_EQ(FakeFace::calls, (Texts{"param:1:1.00", "param:3:6.00", "param:4:1.00", "make:4x2"}));
}

TEST_F(FaceGlueTest, GuardOfAnUnfinishedSetUpSkipsBeautify) {
  WriteFaceGuardFile("[face]\nFirst=1\nvalue=0\n");
  face_glue::SetFaceSwitch(1);
  Frame();
  EXPECT_TRUE(FakeFace::calls.empty());
}

// A failed set-up is not retried until a join succeeds; leaving releases on the next frame and
// stops the glue until then.
TEST_F(FaceGlueTest, FailureReleaseAndStop) {
  face_glue::SetFaceSwitch(1);
  FakeFace::initOk = false;
  Frame();
  Frame();
  EXPECT_EQ(FakeFace::calls, Texts{"init:11"});
  FakeFace::initOk = true;
  face_glue::OnJoinSuccess();
  Frame();
  EXPECT_TRUE(face_glue::InitialisedForTesting());
  FakeFace::calls.clear();
  face_glue::RequestRelease(true);
  Frame();
  Frame();
  EXPECT_EQ(FakeFace::calls, Texts{"uninit"});
  face_glue::ClearStopped();
  Frame();
  EXPECT_EQ(FakeFace::calls.size(), 6u);  // uninit, init, three strengths, make
}

// Rows are copied over their strides; the padding stays as it was; the buffer is kept.
TEST_F(FaceGlueTest, FrameWithStrides) {
  face_glue::SetFaceSwitch(1);
  PaddedFrame f(6, 4, 3);
  const PaddedFrame original(6, 4, 3);
  face_glue::AgoraFaceBeautify(face_glue::kCaptureFrameEvent, &f.frame);
  const unsigned char* firstBuffer = FakeFace::lastBuffer;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 9; ++c) {
      const size_t i = size_t(r) * 9 + c;
      EXPECT_EQ(f.y[i], c < 6 ? static_cast<unsigned char>(~original.y[i]) : original.y[i]);
    }
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 6; ++c) {
      const size_t i = size_t(r) * 6 + c;
      EXPECT_EQ(f.u[i], c < 3 ? static_cast<unsigned char>(~original.u[i]) : original.u[i]);
      EXPECT_EQ(f.v[i], c < 3 ? static_cast<unsigned char>(~original.v[i]) : original.v[i]);
    }
  PaddedFrame again(6, 4, 3);
  face_glue::AgoraFaceBeautify(face_glue::kCaptureFrameEvent, &again.frame);
  EXPECT_EQ(FakeFace::lastBuffer, firstBuffer);
}

// ---- the channel over the SDK stand-in ----

TEST_F(AgoraTest, OneEngineAndRestartOnlyWhenTheProfileChanged) {
  AudioChannelAgora& agora = Agora();
  EXPECT_EQ(agora.InitInstance(), 0);
  EXPECT_EQ(agora.InitInstance(), 0);
  EXPECT_EQ(agora_testing::EnginesCreated(), 1);
  EXPECT_EQ(agora_testing::Parameter("che.video.renderer.type"), "9");

  agora.SetChannelProfile(1);
  agora.SetChannelProfile(0);
  agora.JoinChannel("room", 1001, 2, 0);
  EXPECT_EQ(agora_testing::EnginesCreated(), 2);  // set up again for the new profile
  agora.LeaveChannel(1);
  agora.JoinChannel("room", 1001, 2, 0);
  EXPECT_EQ(agora_testing::EnginesCreated(), 2);  // the restart is done once
  EXPECT_EQ(agora_testing::Parameter("che.audio.volume_indication"),
            R"({"interval":400,"smooth":3})");
  agora.LeaveChannel(1);
  agora.Unit();
  EXPECT_FALSE(agora.Initialised());
}

// A lesson: join success reaches JavaScript through the bridge window; the join, local media
// and the remote user's first frames end their watchdogs.
TEST_F(AgoraTest, LessonOverTheStandIn) {
  AudioChannelAgora& agora = Agora();
  ChannelParams params;
  params.roleType = 2;
  params.userId = 1001;
  ASSERT_EQ(agora.Init(window_, 0, params), 0);
  ASSERT_EQ(agora.JoinChannel("room", 1001, 2, 0), 0);
  ASSERT_TRUE(WaitForEvent("join_room_success"));
  ASSERT_TRUE(WaitForEvent("onFirstLocalAudioFrame"));
  ASSERT_TRUE(WaitForEvent("onFirstLocalVideoFrame"));
  agora_testing::AddRemoteUser(2002, true, true);
  ASSERT_TRUE(WaitForEvent("onFirstRemoteAudioFrame"));
  EXPECT_TRUE(WaitForEvent("RemoteJoin"));
  EXPECT_EQ(agora_testing::Parameter("rtc.video.capture"), "true");
  EXPECT_EQ(agora_testing::Parameter("rtc.audio.mute_me"), "false");
  // Muting: the own video by its parameters, another user by mute_peer.
  agora.OnMuteVideo(true, 1001);
  EXPECT_EQ(agora_testing::Parameter("che.video.local.send"), "false");
  agora.OnMuteAudio(true, 2002);
  EXPECT_EQ(agora_testing::Parameter("rtc.audio.mute_peer"), R"({"mute":true,"uid":2002})");
  agora.LeaveChannel(1);
  EXPECT_EQ(PendingRemoteWatches(true) + PendingRemoteWatches(false), 0u);
  Texts kps;
  for (const char* eid : {"join_room", "join_room_success", "local_audio", "local_video",
                          "remote_join", "remote_video", "remote_audio", "leave_room"})
    EXPECT_EQ(Named(eid).size(), 1u) << eid;
  EXPECT_TRUE(Named("join_room_failed").empty());
}

// A watcher sends nothing: no local watchdogs, so no local failures are reported.
TEST_F(AgoraTest, WatcherStartsNoLocalWatchdogs) {
  CoreConfigure config;
  config.local_video_time = 1;
  config.local_audio_time = 1;
  config.join_room_time = 1;
  SetCoreConfigure(config);
  agora_testing::Fail("initialize", -1);  // nothing joins: only the join watchdog can fire
  AudioChannelAgora& agora = Agora();
  agora.InitInstance();
  agora.JoinChannel("room", 1001, 1, 0);
  ASSERT_TRUE(WaitForKeyPoint("join_room_failed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Named("local_video_failed").empty());
  EXPECT_TRUE(Named("local_audio_failed").empty());
  agora.LeaveChannel(1);
}

// Device tests and the last-mile test set the engine up when nothing did before.
TEST_F(AgoraTest, DeviceTestsSetTheEngineUp) {
  AudioChannelAgora& agora = Agora();
  agora.StartRecordingVantor(200);
  EXPECT_TRUE(agora_testing::RecordingTestRunning());
  EXPECT_EQ(agora_testing::RecordingTestInterval(), 200);
  agora.StopRecordingVantor();
  EXPECT_FALSE(agora_testing::RecordingTestRunning());
  agora_testing::SetLastmileQuality(3);
  agora.EnableLastmileTest();
  EXPECT_TRUE(WaitForEvent("LastMileQuality"));
  agora.DisableLastmileTest();
}

// The mixing file's path is the caller's text: quotes stay inside the JSON string.
TEST_F(AgoraTest, AudioMixingPathIsEscaped) {
  AudioChannelAgora& agora = Agora();
  EXPECT_FALSE(agora.StartAudioMixing("a.mp3", true, false, 2));  // no engine yet
  agora.InitInstance();
  const std::string path = R"(C:\music\a","cycle":99,"x":".mp3)";
  EXPECT_TRUE(agora.StartAudioMixing(path, true, false, 2));
  Json::Value v;
  ASSERT_TRUE(platform::ParseJson(agora_testing::Parameter("che.audio.start_file_as_playout"), v));
  EXPECT_EQ(v["filePath"], R"(C:/music/a","cycle":99,"x":".mp3)");
  EXPECT_EQ(v["cycle"], 2);
  EXPECT_EQ(v["loopback"], true);
  EXPECT_TRUE(agora.PauseAudioMixing());
  EXPECT_EQ(agora_testing::Parameter("che.audio.pause_file_as_playout"), "true");
}

// A switch to a listed device uses it in the engine and stores it; an unknown id writes nothing.
TEST_F(AgoraTest, SwitchDeviceWritesDeviceIni) {
  devices_.cameras = {{"Camera", "cam-1"}};
  devices_.mics = {{"Microphone", "mic-1"}};
  AudioChannelAgora& agora = Agora();
  agora.InitInstance();
  agora.OnSwitchDevice(3, "not-an-id");
  EXPECT_FALSE(testsupport::ReadFile(DeviceIni()).size() > 0 &&
               testsupport::ReadFile(DeviceIni()).find("Camera") != std::string::npos);
  agora.OnSwitchDevice(3, devices::ShownId("cam-1"));
  agora.OnSwitchDevice(0, devices::ShownId("mic-1"));
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kCamera), "cam-1");
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kRecording), "mic-1");
  EXPECT_EQ(CAgoraObject::Instance().CurrentCamera(), "cam-1");
  const std::string ini = testsupport::ReadFile(DeviceIni());
  EXPECT_NE(ini.find("name=Camera"), std::string::npos);
  EXPECT_NE(ini.find("id=cam-1"), std::string::npos);
  EXPECT_NE(ini.find("name=Microphone"), std::string::npos);
}

}  // namespace

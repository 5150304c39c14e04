/*
 * Exercises the process-wide state behind CAVControl: identity and environment taken from JSON,
 * the missing-device event, closing and logging out. The fixture gives each test its own settings
 * file, a reset module and channel holder, and a bridge window whose events land in a recorder.
 * Options, handlers and device queries have to be in place before InitModule, since start-up
 * already uses them. Tests that call InitModule also call SendClose, and TearDown then resets what
 * is shared, so that nothing carries over to the next test.
 */
#include "module/av_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "module/bridge_window.h"
#include "channels/channel_holder.h"
#include "thread_bridge_window.h"
#include "link/local_link_service.h"
#include "platform/settings.h"
#include "recording_channel.h"
#include "robotpen/robotpen_testing.h"
#include "testing/temp_dir.h"

namespace {

// A private data folder and a settings file with the three known addresses.
class ModuleStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    setenv("APPDATA", dir_.c_str(), 1);
    std::string settings = dir_ + "/settings.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the settings are reloaded from it.
    std::ofstream(settings) << R"({"productionHostUrl":"https://chat.example.test",
      "stagingHostUrl":"https://chat-staging.example.test",
      "testHostUrl":"https://chat-test.example.test",
      "productionApiBaseUrl":"https://api.example.test",
      "stagingApiBaseUrl":"https://api-staging.example.test",
      "testApiBaseUrl":"https://api-test.example.test"})";
    setenv("TAVRIX_SETTINGS", settings.c_str(), 1);
    platform::ReloadSettingsForTesting();
    CAVControl::ResetForTesting();
    AudioChannelHolder::Instance().ResetForTesting();
    // The link server InitModule makes listens on a free port and starts no Vantor here.
    LocalLinkServer::Options link;
    link.port = 0;
    link.watchVantor = false;
    // Has to come before any InitModule, which makes the link server from these options.
    link_service::SetOptionsForTesting(link);
    window_ = MakeThreadBridgeWindow(recorder_);
  }
  void TearDown() override {
    CAVControl::ResetForTesting();
    link_service::ResetForTesting();
    AudioChannelHolder::Instance().ResetForTesting();
    // The window's thread reads the handlers: end it before they change.
    if (auto* owner = dynamic_cast<platform::ThreadMessageWindow*>(window_)) owner->Stop();
    bridge::CloseMainWindow();
    bridge::SetJsEventSink(nullptr);
    bridge::SetKeyPointHandler(nullptr);
  }
  void Drain() { window_->Send(platform::WM_USER + 999); }

  testsupport::TempDir folder_;
  std::string dir_;
  EventRecorder recorder_;
  // Not deleted by the fixture: the window is also the bridge's main window, and TearDown closes
  // it through the bridge.
  platform::MessageWindow* window_ = nullptr;
};

// An address must match a configured one exactly: different letter case or a trailing slash
// already gives environment 0. ApiBaseUrlOf answers 0 with the production address, so an unknown
// host still has an API to talk to.
TEST_F(ModuleStateTest, EnvironmentTable) {
  const std::pair<const char*, int> cases[] = {
      {"https://chat.example.test", 1},      {"https://chat-staging.example.test", 2},
      {"https://chat-test.example.test", 3}, {"https://CHAT.example.test", 0},
      {"https://chat.example.test/", 0},     {"", 0},
  };
  for (auto& [url, env] : cases) EXPECT_EQ(CAVControl::EnvironmentOf(url), env) << url;
  EXPECT_EQ(CAVControl::ApiBaseUrlOf(1), "https://api.example.test");
  EXPECT_EQ(CAVControl::ApiBaseUrlOf(2), "https://api-staging.example.test");
  EXPECT_EQ(CAVControl::ApiBaseUrlOf(3), "https://api-test.example.test");
  EXPECT_EQ(CAVControl::ApiBaseUrlOf(0), "https://api.example.test");
}

// An empty JSON object falls back to the production host, a fixed device id and user 0. With no
// mobile number the local uid is 100000000.
TEST_F(ModuleStateTest, InitModuleWithDefaults) {
  CAVControl::InitModule("{}");
  auto id = CAVControl::GetIdentity();
  EXPECT_EQ(id.hostUrl, "https://chat.example.test");
  EXPECT_EQ(id.environment, 1);
  EXPECT_EQ(id.deviceId, "123456");
  EXPECT_EQ(id.userId, 0u);
  EXPECT_EQ(id.localUid, 100000000u);
  EXPECT_EQ(CAVControl::GetApiBaseUrl(), "https://api.example.test");
  EXPECT_NE(WritingPadMessage(), 0u);
  EXPECT_EQ(bridge::MainWindow(), window_);
  CAVControl::SendClose();
}

TEST_F(ModuleStateTest, InitModuleStoresIdentityAndPostsFirstStart) {
  EventRecorder points;
  // Set before InitModule, because the first-start key point is raised during start-up and would
  // otherwise be missed.
  bridge::SetKeyPointHandler([&](const std::string& t) { points.Add(t); });
  CAVControl::InitModule(
      R"({"mobile":"13912345678","hosturl":"https://chat-test.example.test","userName":"小明",)"
      R"("deviceId":"dev-1","userId":42,"password":"secret"})");
  auto id = CAVControl::GetIdentity();
  EXPECT_EQ(id.environment, 3);
  EXPECT_EQ(id.mobile, "13912345678");
  EXPECT_EQ(id.userName, "小明");
  EXPECT_EQ(id.deviceId, "dev-1");
  EXPECT_EQ(id.userId, 42u);
  // The uid comes from the mobile number: 13912345678 gives its last nine digits, 912345678, while
  // the short number 5 further down gives 100000005.
  EXPECT_EQ(id.localUid, 912345678u);
  // The key point is handled on another thread, so the test waits for it instead of reading the
  // recorder at once.
  EXPECT_EQ(points.WaitForEvents(1), std::vector<std::string>{"{\"eid\":\"app_first_start\"}\n"});

  // The update keeps the device id of start-up.
  CAVControl::updateModuleInfo(
      R"({"mobile":"5","hosturl":"https://chat-staging.example.test","deviceId":"dev-2","userId":7})");
  id = CAVControl::GetIdentity();
  EXPECT_EQ(id.environment, 2);
  EXPECT_EQ(id.deviceId, "dev-1");
  EXPECT_EQ(id.localUid, 100000005u);
  EXPECT_EQ(id.userId, 7u);
  CAVControl::SendClose();
}

// An empty optional, which WindowFromBytes gives for a null or too short buffer, must not
// overwrite the handle stored earlier.
TEST_F(ModuleStateTest, ClassroomWindowKeptWhenArgumentIsNoWindow) {
  CAVControl::setClassRoomWinHandler(0x01200003u);
  CAVControl::setClassRoomWinHandler(std::nullopt);
  EXPECT_EQ(CAVControl::ClassroomWindow(), 0x01200003u);
}

// The three flags stand for camera, microphone and speaker, and the event lists the ones that are
// false, in that order. With {true, false, true} only "mic" is listed; with nothing missing the
// text is empty.
TEST_F(ModuleStateTest, LastDeviceChangeEvents) {
  using P = CAVControl::DevicePresence;
  const std::pair<P, const char*> cases[] = {
      {P{true, true, true}, ""},
      {P{false, false, false},
       "{\"MsgType\":\"last_device_change\",\"data\":[\"cam\",\"mic\",\"speaker\"]}\n"},
      {P{true, false, true}, "{\"MsgType\":\"last_device_change\",\"data\":[\"mic\"]}\n"},
      {P{false, true, false},
       "{\"MsgType\":\"last_device_change\",\"data\":[\"cam\",\"speaker\"]}\n"},
  };
  for (auto& [presence, text] : cases) EXPECT_EQ(CAVControl::LastDeviceChangeEvent(presence), text);
}

TEST_F(ModuleStateTest, MissingDevicesAtStartUpReachJavaScript) {
  robotpen_testing_SetDeviceCount(0);  // no pen: its connect event stays out of the way
  // Replaces the real device check, so the result does not depend on the hardware of the machine
  // running the test.
  CAVControl::SetDevicePresenceQuery([] {
    return CAVControl::DevicePresence{false, false, false};
  });
  CAVControl::InitModule("{}");
  EXPECT_EQ(recorder_.WaitForEvents(1),
            std::vector<std::string>{
                "{\"MsgType\":\"last_device_change\",\"data\":[\"cam\",\"mic\",\"speaker\"]}\n"});
  CAVControl::SendClose();
}

TEST_F(ModuleStateTest, SendCloseWithoutRoomIsPrompt) {
  CAVControl::InitModule("{}");
  // The clock starts after InitModule, so only the two closes count towards the limit.
  auto start = std::chrono::steady_clock::now();
  CAVControl::SendClose();
  CAVControl::SendClose();  // a second close does no harm
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ModuleStateTest, SendCloseDoesNotWaitForAHangingDeviceCheck) {
  std::mutex gate;
  // The test holds the gate from before start-up, so the device check blocks as soon as it runs.
  // InitModule and SendClose must both return while it is stuck; if either waited for the check,
  // the test would hang here instead of failing an expectation.
  gate.lock();
  CAVControl::SetDevicePresenceQuery([&] {
    std::lock_guard<std::mutex> wait(gate);
    return CAVControl::DevicePresence{};
  });
  CAVControl::InitModule("{}");
  auto start = std::chrono::steady_clock::now();
  CAVControl::SendClose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The query refers to gate, a local of this test, so it must be able to finish before the scope
  // ends. Opening the gate comes before StopAtExit for that reason.
  gate.unlock();
  CAVControl::StopAtExit();
}

TEST_F(ModuleStateTest, SendCloseLeavesAndUninitialisesTheCurrentChannel) {
  auto channel = std::make_shared<RecordingChannel>();
  auto& holder = AudioChannelHolder::Instance();
  // The maker hands out the very object the test holds, so its recorded calls can be read
  // afterwards.
  holder.SetChannelMaker(kChannelQvRtc, [channel] { return channel; });
  holder.SetChannelType(kChannelQvRtc);
  CAVControl::InitModule("{}");
  CAVControl::SendClose();
  // The whole list is compared, so order and count matter: leave first, then uninitialise, once
  // each, with no other recorded call from InitModule.
  EXPECT_EQ(channel->Calls(), (std::vector<std::string>{"LeaveChannel:1", "Unit"}));
  EXPECT_EQ(holder.Current(), channel);  // channels live on
}

TEST_F(ModuleStateTest, LogOutReachesTheTencentChannelOnly) {
  auto& holder = AudioChannelHolder::Instance();
  CAVControl::LogOut();  // no Tencent channel ever made: nothing but logs
  EXPECT_EQ(holder.CurrentType(), 0);

  auto tencent = std::make_shared<RecordingChannel>();
  auto agora = std::make_shared<RecordingChannel>();
  holder.SetChannelMaker(kChannelTencent, [tencent] { return tencent; });
  holder.SetChannelMaker(kChannelAgora, [agora] { return agora; });
  // Selecting Tencent creates its channel, and selecting Agora then makes it no longer the current
  // one. LogOut must still find it.
  holder.SetChannelType(kChannelTencent);
  holder.SetChannelType(kChannelAgora);
  CAVControl::LogOut();
  EXPECT_EQ(tencent->Calls(), std::vector<std::string>{"LogOut"});
  EXPECT_TRUE(agora->Calls().empty());
  // The type and the current channel are separate state: logging out sets the type back to 0, yet
  // Current() still returns the Agora channel.
  EXPECT_EQ(holder.CurrentType(), 0);
  EXPECT_EQ(holder.Current(), agora);
}

}  // namespace

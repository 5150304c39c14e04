// The services as the module starts and ends them: InitModule, timer 6 and SendClose against
// devcloud's HTTPS services.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/buried_point.h"
#include "services/core_configure.h"
#include "services/json_log.h"
#include "module/av_control.h"
#include "module/bridge_window.h"
#include "thread_bridge_window.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "testing/https_services.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

Json::Value Parse(const std::string& text) {
  Json::Value v;
  platform::ParseJson(text, v);
  return v;
}

TEST(ServicesWiring, InitModuleTimerSixAndSendClose) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  Json::Value settings;
  settings["productionHostUrl"] = server.BaseUrl();
  settings["productionApiBaseUrl"] = server.BaseUrl();
  TestEnvironment env(settings);
  JsonLogger::Instance().ResetForTesting();
  const std::string token = "tok-Wiring-777";
  // A dump of an earlier crash and two events an earlier run could not send.
  ASSERT_TRUE(platform::MakeDirs(env.DataDir() + "dmp"));
  WriteFile(env.DataDir() + "dmp/T_DMP_20240102030405_2.2.3.dmp", "crash");
  WriteFile(env.DataDir() + "cachedata", "{\"eid\":\"old1\"}\n{\"eid\":\"old2\"}\n");
  ASSERT_TRUE(server.SetBody("config", 200, R"({"version":"9.1","join_room_time":11})"));

  EventRecorder recorder;
  MakeThreadBridgeWindow(recorder);
  bridge::SetKeyPointHandler(
      [](const std::string& text) { BuriedPoint::GetInstance().PostKeyPoint(text); });
  CAVControl::InitModule(R"({"mobile":"13912345678","hosturl":")" + server.BaseUrl() +
                         R"(","deviceId":"dev-9","userId":42,"password":")" + token + R"("})");

  // The device-information event and "app_first_start".
  ASSERT_TRUE(server.WaitFor("record", 2));
  Json::Value records = server.Received("record");
  std::vector<int> tts;
  for (const auto& r : records) tts.push_back(Parse(r["body"].asString())["tt"].asInt());
  std::sort(tts.begin(), tts.end());
  EXPECT_EQ(tts, (std::vector<int>{2, 4}));
  for (const auto& r : records) {
    Json::Value e = Parse(r["body"].asString());
    EXPECT_EQ(e["did"], "dev-9");
    EXPECT_EQ(e["uid"].asUInt(), 42u);
    if (e["tt"].asInt() == 2) {
      EXPECT_EQ(e["eid"], "app_first_start");
    }
  }
  // The crash dump, then the core configuration.
  ASSERT_TRUE(server.WaitFor("uploadLog", 1));
  ASSERT_TRUE(server.WaitFor("config", 1));
  EXPECT_EQ(server.Received("config")[0]["query"]["deviceId"].asString(), "dev-9");
  EXPECT_EQ(server.Received("uploadLog")[0]["parts"][1]["text"].asString(), "13912345678");

  // Timer 6, driven directly: the cached events go as one batch.
  CAVControl::onChannelTimer(TIMER_FILE_CACHE_UPLOAD);
  ASSERT_TRUE(server.WaitFor("recordBatch", 1));
  EXPECT_EQ(server.Received("recordBatch")[0]["body"].asString(),
            "[{\"eid\":\"old1\"},{\"eid\":\"old2\"}]\n");

  CAVControl::SendClose();
  // The configuration task ran before the close: its values are in force.
  EXPECT_EQ(GetCoreConfigure().join_room_time, 11);
  EXPECT_FALSE(platform::FileExists(env.DataDir() + "dmp/T_DMP_20240102030405_2.2.3.dmp"));

  // After the close nothing goes out.
  WriteFile(env.DataDir() + "cachedata", "{\"eid\":\"late\"}\n");
  CAVControl::onChannelTimer(TIMER_FILE_CACHE_UPLOAD);
  PostKeyPointToBI("late_point", "", 0);
  bridge::MainWindow()->Send(platform::WM_USER + 999);  // the key point has been handled
  EXPECT_EQ(server.Received("recordBatch").size(), 1u);
  EXPECT_EQ(server.Received("record").size(), 2u);

  std::string log = ReadFile(GetAddonLogPath());
  EXPECT_NE(log.find("UPLOAD_FILE_UPLOAD_END"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << log;

  CAVControl::StopAtExit();
  bridge::SetKeyPointHandler(nullptr);
  bridge::SetJsEventSink(nullptr);
  bridge::CloseMainWindow();
}

}  // namespace

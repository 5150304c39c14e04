// The device check's HTTP services while the name server never answers (run by silent_dns):
// every ping, look-up and report keeps its time-out, and the network test and the recording
// upload end within a bound when their owner goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "services/https_connect_manager.h"
#include "services/net_work_test.h"
#include "services/oss_client.h"
#include "testing/silent_dns.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;

namespace {
const std::string kSilentBase = std::string("https://") + testsupport::kSilentHost;

ServiceSettings SilentServices() {
  ServiceSettings services;
  services.chatBaseUrl = services.gatewayBaseUrl = services.actionReportBaseUrl = kSilentBase;
  return services;
}

// Each call gives up at its own time-out (2-3 s); the look-up alone would take minutes.
TEST(VantorSilentDns, PingIpLookUpAndReportEndAtTheirTimeOuts) {
  TAVRIX_REQUIRE_SILENT_DNS();
  const ServiceSettings services = SilentServices();
  int ping = 0;
  testsupport::RunBounded("a ping (3 s time-out)", 30s,
                          [&] { ping = PingServer(services.chatBaseUrl); });
  EXPECT_EQ(ping, -1);

  std::string ip = "untouched";
  int lookUp = 0;
  testsupport::RunBounded("the client-IP look-up (2 s time-out)", 30s,
                          [&] { lookUp = httpsConnectManager::GetIpInfoFrom(services, ip); });
  EXPECT_EQ(lookUp, -1);
  EXPECT_EQ(ip, "untouched");

  int report = 0;
  testsupport::RunBounded("the action report (2 s time-out)", 30s, [&] {
    httpsConnectManager manager(services);
    report = manager.UploadActionData("{\"action\":\"ProgramAbnormal\"}\n");
  });
  EXPECT_EQ(report, 28);  // CURLE_OPERATION_TIMEDOUT
}

// The window's end destroys the network test mid-ping; the destructor joins the run.
TEST(VantorSilentDns, TheNetworkTestEndsWhenItsOwnerGoes) {
  TAVRIX_REQUIRE_SILENT_DNS();
  platform::ThreadMessageWindow window(
      [](uint32_t, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
  auto test = std::make_unique<CNetWorkTest>(&window, SilentServices());
  test->Start();
  std::this_thread::sleep_for(500ms);  // into the first ping's look-up
  testsupport::RunBounded("the network test's destructor during a ping", 30s,
                          [&] { test.reset(); });
  window.Stop();
}

// The program's end destroys the manager while a recording upload looks its host up (the upload's
// connect time-out is 6 s, its whole time-out 3000 s).
TEST(VantorSilentDns, TheRecordingUploadEndsWhenTheManagerGoes) {
  TAVRIX_REQUIRE_SILENT_DNS();
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/lesson9.mp4";
  std::ofstream(path) << std::string(64 << 10, 'r');
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<_UploadFileInfo> reports;
  auto callback = [&](_UploadFileInfo info) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(info);
    cv.notify_all();
  };
  _RecordUploadInfo info;
  info.userName = "pupil";
  info.HostUrl = kSilentBase;
  info.filePath = path;
  info.lessonId = "lesson9";
  auto manager = std::make_unique<httpsConnectManager>(SilentServices());
  manager->PushRequest(std::make_shared<UpLoadRecordFile>(callback, info, SilentServices()));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !reports.empty(); }));
  }
  std::this_thread::sleep_for(500ms);  // into the look-up
  testsupport::RunBounded("the manager's destructor during an upload", 30s,
                          [&] { manager.reset(); });
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().kind, 0);
  EXPECT_EQ(reports.back().kind, -2);
  EXPECT_EQ(reports.back().text, "fail to server");
}

// The log upload's object-store request is cancelled by its stop (its connect time-out is 10 s).
TEST(VantorSilentDns, AnObjectStoreRequestEndsWhenCancelled) {
  TAVRIX_REQUIRE_SILENT_DNS();
  OssInitialize();
  OssSettings settings;
  settings.endpoint = testsupport::kSilentHost;
  settings.accessKeyId = "id";
  settings.accessKeySecret = "secret";
  settings.bucket = "logs";
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(1s);
    cancel = true;
  });
  OssResult result;
  testsupport::RunBounded("an object-store request cancelled after 1 s", 30s,
                          [&] { result = OssHeadObject(settings, "log/qvrtc.log", &cancel); });
  canceller.join();
  OssDeinitialize();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errorCode, "Cancelled");
}
}  // namespace

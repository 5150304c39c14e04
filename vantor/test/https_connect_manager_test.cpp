// Vantor's HTTP services against devcloud's HTTPS stand-in: the ping's round trip, the client-IP
// look-up, the action-data report and the queued recording upload.
#include "services/https_connect_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/json.h"
#include "testing/https_services.h"
#include "testing/temp_dir.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;
using testsupport::TempDir;

namespace {
// Points three of the base addresses at one server and leaves the other settings at their
// defaults.
ServiceSettings ServicesAt(const std::string& base) {
  ServiceSettings s;
  s.chatBaseUrl = s.gatewayBaseUrl = s.actionReportBaseUrl = base;
  return s;
}

// Collects upload records from the worker thread.
struct Records {
  // Guards `all` while an upload thread may still add to it. The tests read `all` without it only
  // once the manager is gone or when the upload ran on their own thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<_UploadFileInfo> all;
  // The returned function holds a bare pointer to this object, so the Records must outlive every
  // upload that was given it. The tests therefore declare it before the manager.
  std::function<void(_UploadFileInfo)> callback() {
    return [this](_UploadFileInfo info) {
      std::lock_guard<std::mutex> lock(mutex);
      all.push_back(info);
      cv.notify_all();
    };
  }
  // Waits until `finals` records of kind 2 or -2 arrived.
  std::vector<_UploadFileInfo> WaitFinals(size_t finals) {
    std::unique_lock<std::mutex> lock(mutex);
    // After 20 seconds this gives up and returns what has arrived so far, so a caller has to check
    // the number of finals itself.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return Finals() >= finals; });
    return all;
  }
  // Takes no lock of its own: WaitFinals calls it with the mutex held, and locking again would
  // deadlock. Records of kind 0 (started) and 1 (progress) are not counted.
  size_t Finals() const {
    size_t n = 0;
    for (const auto& r : all) n += r.kind == 2 || r.kind == -2;
    return n;
  }
};

// The test framework builds a new fixture for each test, so the request counts checked below start
// from nothing. The environment is declared first and thus outlives the server.
struct HttpServices : testing::Test {
  TestEnvironment env;
  HttpsServices server;
  void SetUp() override { ASSERT_TRUE(server.Started()); }
};
}  // namespace

TEST_F(HttpServices, PingMeasuresWallTimeWhateverTheReply) {
  // A server that waits 150 ms must read at least 150 ms: the wait costs no processor time.
  ASSERT_TRUE(server.SetBehaviour("ping", 200, 150));
  // Only the lower bound is checked, since a busy machine may add any amount to the 150 ms.
  EXPECT_GE(PingServer(server.BaseUrl()), 150);
  // An error page is still an answer.
  std::string html = "<html>oops</html>";
  ASSERT_TRUE(server.SetBehaviour("ping", 500, 0, &html));
  EXPECT_GE(PingServer(server.BaseUrl()), 0);
  // Fetched before the hang-up below, so exactly the two answered pings are in the list, oldest
  // first.
  Json::Value got = server.Received("ping");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"].asString(), "POST");
  // Compared as raw text, so the order of the members and the absence of spaces count too.
  EXPECT_EQ(got[0]["body"].asString(), R"({"mobile":"","lessonuid":"","isok":false})");
  EXPECT_EQ(got[0]["headers"]["content-type"].asString(), "application/json");
  // A hang-up is a failed transfer.
  ASSERT_TRUE(server.SetBehaviourJson("ping", [] {
    Json::Value b;
    b["hangUp"] = true;
    return b;
  }()));
  // -1 tells a failed transfer from a very quick one, which may measure 0 ms and is accepted
  // above.
  EXPECT_EQ(PingServer(server.BaseUrl()), -1);
}

// GetIpInfo succeeds only when the reply's code is the text "0"; the number 0 is a failure. On
// success the address is written even if the reply has none, which empties the string. On failure
// the caller's string stays as it was. The second row also shows that characters in front of the
// object do not spoil the reply.
TEST_F(HttpServices, ClientIpOnlyForCodeZero) {
  httpsConnectManager manager(ServicesAt(server.BaseUrl()));
  struct Case {
    int status;
    std::string body;
    int result;
    std::string ip;
  } cases[] = {
      {200, R"({"code":"0","data":{"clientIp":"10.1.2.3"}})", 0, "10.1.2.3"},
      {200, R"(xx{"code":"0","data":{}})", 0, ""},
      {200, R"({"code":"1","data":{"clientIp":"10.1.2.3"}})", -1, "kept"},
      {200, R"({"code":0,"data":{"clientIp":"10.1.2.3"}})", -1, "kept"},
      {200, "not json", -1, "kept"},
      {502, "<html>bad gateway</html>", -1, "kept"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server.SetBody("clientIp", c.status, c.body));
    // A value no reply contains, so an untouched string can be told from one that was cleared or
    // overwritten.
    std::string ip = "kept";
    EXPECT_EQ(manager.GetIpInfo(ip), c.result) << c.body;
    EXPECT_EQ(ip, c.ip) << c.body;
  }
  EXPECT_EQ(server.Received("clientIp")[0]["method"].asString(), "GET");
  // Nothing is expected to listen on port 1, so the transfer itself fails, without any reply to
  // read.
  httpsConnectManager nowhere(ServicesAt("https://127.0.0.1:1"));
  std::string ip = "kept";
  EXPECT_EQ(nowhere.GetIpInfo(ip), -1);
  EXPECT_EQ(ip, "kept");
}

TEST_F(HttpServices, ActionDataReportDropsOnlyTheTrailingLineFeed) {
  // The braces, quotes and colon are percent-encoded: { becomes %7B, \" becomes %22 and : becomes
  // %3A. The line feed would have shown up as %0A at the end.
  EXPECT_EQ(httpsConnectManager::ActionDataUrl("https://h", "{\"a\":1}\n"),
            "https://h/acc?logInfo=%7B%22a%22%3A1%7D");
  // Without a line feed nothing of the text is lost.
  EXPECT_EQ(httpsConnectManager::ActionDataUrl("https://h", "{\"a\":1}"),
            "https://h/acc?logInfo=%7B%22a%22%3A1%7D");
  // Cutting the last character whatever it is would leave only \"a\" here.
  EXPECT_EQ(httpsConnectManager::ActionDataUrl("https://h", "ab"), "https://h/acc?logInfo=ab");

  httpsConnectManager manager(ServicesAt(server.BaseUrl()));
  EXPECT_EQ(manager.UploadActionData("{\"action\":\"ProgramAbnormal\",\"uid\":\"中文\"}\n"), 0);
  Json::Value got = server.Received("actionData");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["query"]["logInfo"].asString(),
            "{\"action\":\"ProgramAbnormal\",\"uid\":\"中文\"}");
  httpsConnectManager nowhere(ServicesAt("https://127.0.0.1:1"));
  EXPECT_NE(nowhere.UploadActionData("{}\n"), 0);
}

TEST_F(HttpServices, RecordingUploadStreamsTheFileWithItsForm) {
  TempDir dir;
  const std::string path = dir / "lesson7.mp4";
  // 3 << 20 is 3,145,728 bytes. Steps of 7 run through all 256 byte values before they repeat, so
  // the file holds zero bytes, and the size check below would notice a transfer that stopped at
  // one.
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testsupport::WriteFile(path, content);
  const std::string empty = dir / "empty.mp4";
  testsupport::WriteFile(empty, "");

  Records records;
  {
    // The manager lives in this inner block, so its worker is finished when the records are read
    // below without the lock.
    httpsConnectManager manager(ServicesAt(server.BaseUrl()));
    _RecordUploadInfo info{"pupil", "secret-psw", server.BaseUrl(), path, "L7"};
    manager.PushRequest(
        std::make_shared<UpLoadRecordFile>(records.callback(), info, ServicesAt(server.BaseUrl())));
    // The same info is changed and used again; the checks on the order rely on each request
    // keeping the path it was built with.
    info.filePath = dir / "missing.mp4";
    manager.PushRequest(
        std::make_shared<UpLoadRecordFile>(records.callback(), info, ServicesAt(server.BaseUrl())));
    info.filePath = empty;
    manager.PushRequest(
        std::make_shared<UpLoadRecordFile>(records.callback(), info, ServicesAt(server.BaseUrl())));
    // Must come before the block ends: destroying the manager aborts a running upload and drops
    // the queued ones.
    records.WaitFinals(3);
  }
  ASSERT_EQ(records.Finals(), 3u);
  // One after the other, each with its started record first and its final record last.
  std::vector<std::pair<int, std::string>> order;
  // Progress records are left out because their number depends on the transfer. What remains is a
  // started and a final record for each of three uploads, six in all.
  for (const auto& r : records.all)
    if (r.kind != 1) order.emplace_back(r.kind, r.filePath);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], std::make_pair(0, path));
  EXPECT_EQ(order[1], std::make_pair(2, path));
  // Entries 2 and 3 belong to the missing file, 4 and 5 to the empty one. Even an upload that
  // cannot open its file reports a start first.
  EXPECT_EQ(order[2].first, 0);
  EXPECT_EQ(order[3].first, -2);
  EXPECT_EQ(order[4].first, 0);
  EXPECT_EQ(order[5].first, -2);
  int progress = 0;
  for (const auto& r : records.all) {
    if (r.kind != 1) continue;
    ++progress;
    // A progress record carries a percentage but no path. The receiver can tell which upload it
    // belongs to only by its place between a started and a final record.
    EXPECT_TRUE(r.filePath.empty());
    EXPECT_LE(r.value, 100);
  }
  EXPECT_GT(progress, 0);
  // A missing file says so; an empty one says it is empty, not a stale error.
  std::vector<_UploadFileInfo> finals;
  for (const auto& r : records.all)
    if (r.kind == -2) finals.push_back(r);
  // The finals keep the order of the queue, so index 0 is the missing file and index 1 the empty
  // one.
  EXPECT_EQ(finals[0].text, std::strerror(ENOENT));
  EXPECT_EQ(finals[0].value, 0);
  EXPECT_EQ(finals[1].text, "file size is 0:" + empty);

  Json::Value got = server.Received("uploadRecord");
  // One request for three uploads: the missing and the empty file fail before anything is sent.
  ASSERT_EQ(got.size(), 1u);
  const Json::Value& parts = got[0]["parts"];
  EXPECT_EQ(got[0]["method"].asString(), "POST");
  // rfind with position 0 tests for a prefix; the header goes on with the boundary, which differs
  // from request to request.
  EXPECT_EQ(got[0]["headers"]["content-type"].asString().rfind("multipart/form-data", 0), 0u);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"].asString(), "file");
  // The part names the file without its folder.
  EXPECT_EQ(parts[0]["filename"].asString(), "lesson7.mp4");
  EXPECT_EQ(parts[0]["size"].asUInt64(), content.size());
  EXPECT_EQ(parts[1]["name"].asString(), "lessonUID");
  EXPECT_EQ(parts[1]["text"].asString(), "L7");
  EXPECT_EQ(parts[2]["name"].asString(), "user");
  EXPECT_EQ(parts[2]["text"].asString(), "pupil");
  // The password is carried, never sent.
  EXPECT_EQ(platform::ToCompactJson(got).find("secret-psw"), std::string::npos);
}

// Calls Run directly on the test's thread, with no manager or queue. The rows cover replies that
// refuse, a reply that accepts (code \"1\") and hosts that are turned down before any transfer. A
// refused upload has already sent its whole file, hence the value 100 with kind -2, whereas a host
// that is turned down stays at 0.
TEST_F(HttpServices, RecordingUploadRefusedOrUnreachableOrElsewhere) {
  TempDir dir;
  const std::string path = dir / "r.mp4";
  testsupport::WriteFile(path, "data");
  struct Case {
    std::string host;
    int status;
    std::string body;
    int kind, value;
    std::string text;
  } cases[] = {
      {server.BaseUrl(), 200, R"({"code":"0","message":"refused"})", -2, 100, ""},
      {server.BaseUrl(), 200, "<html>not json</html>", -2, 100, ""},
      {server.BaseUrl(), 200, R"({"code":"1"})", 2, 100, ""},
      // Only a configured service host over https takes recordings.
      {"https://elsewhere.example.test", 200, "", -2, 0, "fail to server"},
      {"http://127.0.0.1:" + std::to_string(server.Port()), 200, "", -2, 0, "fail to server"},
      {"https://user@127.0.0.1:" + std::to_string(server.Port()), 200, "", -2, 0, "fail to server"},
  };
  for (const auto& c : cases) {
    if (!c.body.empty()) {
      ASSERT_TRUE(server.SetBody("uploadRecord", c.status, c.body));
    }
    Records records;
    UpLoadRecordFile upload(records.callback(), {"u", "", c.host, path, "L"},
                            ServicesAt(server.BaseUrl()));
    upload.Run();
    // Run has returned, so all its records are in and no lock is needed.
    ASSERT_FALSE(records.all.empty());
    const _UploadFileInfo& last = records.all.back();
    EXPECT_EQ(last.kind, c.kind) << c.host << " " << c.body;
    EXPECT_EQ(last.value, c.value) << c.host;
    EXPECT_EQ(last.text, c.text) << c.host;
    EXPECT_EQ(last.filePath, path);
  }
  EXPECT_EQ(server.Received("uploadRecord").size(), 3u);
}

// The manager goes with the window at the program's end: an upload still waiting for a slow
// server is aborted (it may otherwise hold the end for its 3000 s time-out), a queued one is
// dropped.
TEST_F(HttpServices, DestroyingTheManagerAbortsTheRunningUpload) {
  TempDir dir;
  const std::string path = dir / "slow.mp4";
  testsupport::WriteFile(path, std::string(64 << 10, 'v'));
  ASSERT_TRUE(server.SetBehaviour("uploadRecord", 200, 120000));  // answers after 2 minutes
  Records records;
  // Held by pointer so that the test picks the moment of destruction.
  auto manager = std::make_unique<httpsConnectManager>(ServicesAt(server.BaseUrl()));
  _RecordUploadInfo info{"pupil", "", server.BaseUrl(), path, "slow"};
  manager->PushRequest(
      std::make_shared<UpLoadRecordFile>(records.callback(), info, ServicesAt(server.BaseUrl())));
  // This file is never created. Had the request been started, it would have left records with this
  // path, which the last check looks for.
  info.filePath = dir / "queued.mp4";
  manager->PushRequest(
      std::make_shared<UpLoadRecordFile>(records.callback(), info, ServicesAt(server.BaseUrl())));
  // The whole form is at the server; the transfer now waits for its answer.
  ASSERT_TRUE(server.WaitFor("uploadRecord", 1, 20000));

  // Destroyed on another thread so that the wait for it can have a limit.
  auto gone = std::async(std::launch::async, [&] { manager.reset(); });
  // The bound only keeps a hung destructor from hanging the test.
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  gone.get();
  ASSERT_FALSE(records.all.empty());
  const _UploadFileInfo& last = records.all.back();
  // An aborted upload still delivers its final record, with the same text as a failed transfer, so
  // a receiver waiting for the end of an upload is not left hanging.
  EXPECT_EQ(last.kind, -2);
  EXPECT_EQ(last.text, "fail to server");
  EXPECT_EQ(last.filePath, path);
  for (const auto& r : records.all) EXPECT_NE(r.filePath, dir / "queued.mp4");
}

TEST(ServiceNames, PlainFileNamesAndServiceHosts) {
  // Spaces, inner dots and UTF-8 text are allowed.
  for (const char* ok : {"abc", "L-2024.06_7", "课程1", "a b"})
    EXPECT_TRUE(IsPlainFileName(ok)) << ok;
  // Both kinds of slash count as separators on every platform, and a control character such as the
  // line feed disqualifies the name as well.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc", "x\ny"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  ServiceSettings s;
  s.chatBaseUrl = "https://Chat.example.test";
  // The port takes part in the comparison and the path does not: the address with :8443 and no
  // /base matches below, while the one without a port means 443 and fails.
  s.fileBaseUrl = "https://files.example.test:8443/base";
  // The setting is written with a capital C, so host names are compared without regard to case.
  EXPECT_TRUE(IsConfiguredServiceUrl("https://chat.example.test", s));
  EXPECT_TRUE(IsConfiguredServiceUrl("https://chat.example.test/", s));
  EXPECT_TRUE(IsConfiguredServiceUrl("https://files.example.test:8443", s));
  EXPECT_FALSE(IsConfiguredServiceUrl("https://files.example.test", s));
  EXPECT_FALSE(IsConfiguredServiceUrl("http://chat.example.test", s));
  // The host has to match as a whole; beginning with a configured name is not enough.
  EXPECT_FALSE(IsConfiguredServiceUrl("https://chat.example.test.evil", s));
  EXPECT_FALSE(IsConfiguredServiceUrl("https://x@chat.example.test", s));
  EXPECT_FALSE(IsConfiguredServiceUrl("", s));
  // An address without a host matches nothing, whatever the settings hold.
  EXPECT_FALSE(IsConfiguredServiceUrl("https://", ServiceSettings{}));
}

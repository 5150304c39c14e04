/*
 * Runs QVHttpRequest against a local HTTPS server and checks both what the caller gets back and
 * what the server received. A request goes through Open, then the URL, headers, body and
 * time-outs, then doConnect, which blocks until the transfer ends; the results are read from the
 * same object afterwards. The server is told its replies by route name and keeps the requests it
 * got, which the tests fetch as JSON. Log lines go through a static writer into one global list
 * that the fixture empties before each test.
 */
#include "common/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/https_services.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;

namespace {
// Guards g_lines. The log writer is a plain function pointer without a context argument, so the
// captured lines have to live in globals.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(line);
}

std::string AllLines() {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  std::string all;
  for (auto& l : g_lines) all += l + "\n";
  return all;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVHttpRequest::SetLogWriter(&CaptureLine);
    // The lock is taken only after the writer is installed, and clearing here means that AllLines
    // shows nothing from an earlier test.
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  void TearDown() override { QVHttpRequest::SetLogWriter(nullptr); }

  // GET of the configuration route, whose reply body the server was told.
  static void Get(QVHttpRequest& request, const std::string& url) {
    // A failed ASSERT leaves only this helper, not the test that called it. The caller then goes
    // on to its own checks of the curl code.
    ASSERT_TRUE(request.Open());
    request.SetUrl(url);
    request.SetHeader("Content-Type", "application/json");
    request.SetTimeouts(3, 5);
    request.doConnect();
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so its settings
  // surround the whole test. Rewrite replaces them partway through.
  TestEnvironment env_;
};

TEST_F(HttpRequestTest, ResponseJsonStartsAtFirstBrace) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  struct Case {
    std::string body, json;
  } cases[] = {
      {"\r\n{\"code\":\"1\"}", "{\"code\":\"1\"}"},
      {"prefix {\"a\":{\"b\":1}} tail", "{\"a\":{\"b\":1}} tail"},
      {"not json at all", "not json at all"},
      {"", ""},
  };
  // Everything before the first brace is dropped and everything after it stays: "prefix {...}
  // tail" loses "prefix " but keeps " tail". A reply without a brace comes back unchanged, and an
  // empty one stays empty.
  for (const auto& c : cases) {
    ASSERT_TRUE(server.SetBody("config", 200, c.body));
    QVHttpRequest request;
    Get(request, server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
    EXPECT_EQ(request.GetCurlCode(), 0) << c.body;
    EXPECT_EQ(request.GetResponseCode(), 200);
    EXPECT_EQ(request.GetResponseJson(), c.json) << c.body;
  }
}

TEST_F(HttpRequestTest, LargeReplyArrivesWholeAndTerminated) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += static_cast<char>('a' + i % 26);
  big.resize(100000);
  ASSERT_TRUE(server.SetBody("config", 200, big));
  QVHttpRequest request;
  Get(request, server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
  ASSERT_EQ(request.GetCurlCode(), 0);
  ASSERT_EQ(request.ResponseLength(), 100000u);
  EXPECT_EQ(std::string(request.ResponseData()), big);
  // The byte just past the reply must be zero. The comparison above depends on it, because it
  // builds a string from the bare pointer and stops at the first zero.
  EXPECT_EQ(request.ResponseData()[100000], '\0');
}

TEST_F(HttpRequestTest, AnyStatusIsAGoodTransfer) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.SetBody("config", 500, "{\"code\":\"0\"}"));
  QVHttpRequest request;
  Get(request, server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
  // The curl code tells only whether the transfer worked. A status of 500 therefore leaves it at
  // 0, and the caller has to look at the response code separately.
  EXPECT_EQ(request.GetCurlCode(), 0);
  EXPECT_EQ(request.GetResponseCode(), 500);
  EXPECT_EQ(request.GetResponseJson(), "{\"code\":\"0\"}");
}

TEST_F(HttpRequestTest, PostSendsBodyAndHeader) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  // The body ends in a newline that must reach the server unchanged. The log search below stops at
  // the closing brace, so it does not depend on how that newline is logged.
  std::string body = "{\"eid\":\"x\"}\n";
  QVHttpRequest request;
  ASSERT_TRUE(request.Open());
  request.SetUrl(server.BaseUrl() + "/tracker/record");
  request.SetHeader("Content-Type", "application/json");
  request.SetPost();
  request.setPostParams(body.c_str());
  request.SetTimeouts(3, 5);
  ASSERT_EQ(request.doConnect(), 0);
  Json::Value got = server.Received("record");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"].asString(), body);
  EXPECT_EQ(got[0]["headers"]["content-type"].asString(), "application/json");
  EXPECT_NE(AllLines().find("QVHttpRequest::setPostParams {\"eid\":\"x\"}"), std::string::npos);
}

TEST_F(HttpRequestTest, CertificateChecksRejectUntrustedAndWrongHost) {
  // Each name selects the certificate that the server presents. The transfer has to fail before a
  // reply is taken in, which is why the JSON must be empty as well as the code non-zero.
  for (const char* cert : {"other-server", "wrong-host"}) {
    HttpsServices server(cert);
    ASSERT_TRUE(server.Started()) << cert;
    QVHttpRequest request;
    Get(request, server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
    EXPECT_NE(request.GetCurlCode(), 0) << cert;
    EXPECT_EQ(request.GetResponseJson(), "") << cert;
  }
  // The same request against the trusted certificate goes through.
  HttpsServices good;
  ASSERT_TRUE(good.Started());
  QVHttpRequest request;
  Get(request, good.BaseUrl() + "/setting/sdk/config/obx-pc.json");
  EXPECT_EQ(request.GetCurlCode(), 0);
}

TEST_F(HttpRequestTest, WithoutTheTestCaTheServerIsNotTrusted) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  env_.Rewrite(Json::Value(Json::objectValue));  // keeps the test CA
  Json::Value settings;
  // The server is the same kind that the other tests reach; only the CA bundle on the client's
  // side changes. It is replaced before the request is opened.
  settings["caBundle"] = TestEnvironment::TestCaDir() + "/other-ca.pem";
  env_.Rewrite(settings);
  QVHttpRequest request;
  Get(request, server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
  EXPECT_NE(request.GetCurlCode(), 0);
}

TEST_F(HttpRequestTest, UnreachableHostFailsAndLogsTheTime) {
  QVHttpRequest request;
  // Port 1 on loopback: nothing listens there.
  Get(request, "https://127.0.0.1:1/x");
  EXPECT_NE(request.GetCurlCode(), 0);
  EXPECT_EQ(request.GetResponseCode(), 0);
  // Code 7 is CURLE_COULDNT_CONNECT, and the response code stays 0 because no reply came. The
  // elapsed time differs from run to run, so the text searched for ends just before it.
  std::string lines = AllLines();
  EXPECT_NE(
      lines.find(">>> doConnect:https://127.0.0.1:1/x, ret=7 ResponseCode:0, process time = "),
      std::string::npos)
      << lines;
}

TEST_F(HttpRequestTest, OptionsWithoutOpenAreIgnored) {
  // Without Open the setters have no effect and log nothing. The -1 from doConnect cannot be
  // mistaken for a curl result, since those are 0 or positive.
  QVHttpRequest request;
  request.SetUrl("https://127.0.0.1:1/x");
  request.SetPost();
  request.setPostParams("x");
  EXPECT_EQ(request.doConnect(), -1);
  EXPECT_EQ(request.GetResponseJson(), "");
  EXPECT_EQ(AllLines(), "");
}

TEST_F(HttpRequestTest, UploadReportsProgressToHundred) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  std::string data(1000, 'd');
  // Declared before the request, so it is destroyed after it and outlives the progress callback
  // that holds a reference to it.
  std::vector<int> percents;
  QVHttpRequest request;
  ASSERT_TRUE(request.Open());
  request.SetUrl(server.BaseUrl() + "/api/client_log/uploadLog");
  request.AddFormBuffer("file", "a.dmp", data.data(), data.size());
  request.AddFormText("mobile", "13800000000");
  request.UseForm();
  request.SetTimeouts(3, 10);
  request.EnableProgress([&](int p) { percents.push_back(p); });
  ASSERT_EQ(request.doConnect(), 0);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  for (int p : percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  Json::Value got = server.Received("uploadLog");
  ASSERT_EQ(got.size(), 1u);
  // The parts must arrive in the order in which they were added, so index 0 is the file and index
  // 1 the text field.
  ASSERT_EQ(got[0]["parts"].size(), 2u);
  EXPECT_EQ(got[0]["parts"][0]["name"].asString(), "file");
  EXPECT_EQ(got[0]["parts"][0]["filename"].asString(), "a.dmp");
  EXPECT_EQ(got[0]["parts"][0]["text"].asString(), data);
  EXPECT_EQ(got[0]["parts"][1]["name"].asString(), "mobile");
  EXPECT_EQ(got[0]["parts"][1]["text"].asString(), "13800000000");
}

TEST_F(HttpRequestTest, UploadPercentReachesHundredBeforeTheReplyThenFollowsTheDownload) {
  // The reply waits until well after the upload and is long enough to arrive in many pieces:
  // the percent rises to 100 while nothing of the reply is known (download total 0), then
  // starts again from the reply's first pieces and rises to 100 once more.
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  const std::string reply = "{\"code\":\"0\",\"data\":\"" + std::string(8 << 20, 'r') + "\"}";
  ASSERT_TRUE(server.SetBehaviour("uploadLog", 200, 1000, &reply));
  std::string data(2 << 20, 'd');
  std::vector<int> percents;
  QVHttpRequest request;
  ASSERT_TRUE(request.Open());
  request.SetUrl(server.BaseUrl() + "/api/client_log/uploadLog");
  request.AddFormBuffer("file", "a.dmp", data.data(), data.size());
  request.UseForm();
  request.SetTimeouts(60, 120);  // only a limit against hanging: a busy machine is slow
  request.EnableProgress([&](int p) { percents.push_back(p); });
  ASSERT_EQ(request.doConnect(), 0);
  ASSERT_FALSE(percents.empty());
  auto firstHundred = std::find(percents.begin(), percents.end(), 100);
  ASSERT_NE(firstHundred, percents.end());
  // The + 1 takes the first 100 itself into the range, so the check covers the whole rise up to
  // and including it.
  EXPECT_TRUE(std::is_sorted(percents.begin(), firstHundred + 1));  // the upload's rise
  // Repeated values of 100 are passed over; the first smaller value after them marks the point
  // where the percent switches from the upload to the download.
  auto restart = std::find_if(firstHundred, percents.end(), [](int p) { return p < 100; });
  ASSERT_NE(restart, percents.end())
      << "the download's own percent never showed: " << ::testing::PrintToString(percents);
  EXPECT_TRUE(std::is_sorted(restart, percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

TEST(HttpProgress, PercentFollowsDownloadElseUpload) {
  struct Case {
    int64_t dlTotal, dlNow, ulTotal, ulNow;
    int percent;
  } cases[] = {
      {0, 0, 1000, 0, 0}, {0, 0, 1000, 500, 50},    {0, 0, 1000, 1000, 100},
      {0, 0, 0, 0, -1},   {20, 10, 1000, 1000, 50}, {3, 1, 0, 0, 33},
  };
  // A known download total wins over the upload: 10 of 20 gives 50 even though the upload is at
  // 1000 of 1000. The result is rounded down, so 1 of 3 gives 33. With both totals 0 there is
  // nothing to measure and the result is -1.
  for (const auto& c : cases)
    EXPECT_EQ(QVHttpRequest::ProgressPercent(c.dlTotal, c.dlNow, c.ulTotal, c.ulNow), c.percent);
}

TEST_F(HttpRequestTest, AbortFlagEndsASlowTransfer) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.SetBehaviour("config", 200, 20000));
  std::atomic<bool> abort{false};
  QVHttpRequest request;
  ASSERT_TRUE(request.Open());
  request.SetUrl(server.BaseUrl() + "/setting/sdk/config/obx-pc.json");
  request.SetTimeouts(3, 60);
  request.SetAbortFlag(&abort);
  std::thread stopper([&] {
    // Waiting until the server has the request makes the abort fall while the client waits for the
    // slow reply, not while it is still connecting. It needs a second thread because doConnect
    // blocks this one.
    server.WaitFor("config", 1);
    abort = true;
  });
  EXPECT_NE(request.doConnect(), 0);
  // The thread uses server and abort by reference, so it must end before they go out of scope.
  stopper.join();
}

TEST_F(HttpRequestTest, CredentialsNeverReachTheLog) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  // The password in the body and the token in the URL share one marker word, so a single search of
  // the log covers both.
  std::string body = "{\"mobile\":\"138\",\"password\":\"pw-SECRET\"}";
  QVHttpRequest request;
  ASSERT_TRUE(request.Open());
  request.SetUrl(server.BaseUrl() + "/api/client_log/uploadLog?access_token=tok-SECRET&x=1");
  request.SetPost();
  request.setPostParams(body.c_str());
  request.SetTimeouts(3, 5);
  ASSERT_EQ(request.doConnect(), 0);
  // The service still receives the token in the query string.
  EXPECT_EQ(server.Received("uploadLog")[0]["query"]["access_token"].asString(), "tok-SECRET");
  std::string lines = AllLines();
  EXPECT_EQ(lines.find("SECRET"), std::string::npos) << lines;
  // Only the token's value is masked; its name and the parameter after it stay readable in the
  // log.
  EXPECT_NE(lines.find("access_token=***&x=1"), std::string::npos) << lines;
}

}  // namespace

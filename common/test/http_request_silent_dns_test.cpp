// The HTTP request class while the name server never answers (run by silent_dns): its time-out
// and its abort still end the transfer, however long the look-up goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_request.h"
#include "testing/silent_dns.h"

using namespace std::chrono_literals;

namespace {
std::mutex g_linesMutex;
std::string g_lines;

void CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines += line;
  g_lines += "\n";
}

class HttpRequestSilentDns : public ::testing::Test {
 protected:
  void SetUp() override { QVHttpRequest::SetLogWriter(&CaptureLine); }
  void TearDown() override { QVHttpRequest::SetLogWriter(nullptr); }
  static std::string Url() {
    return std::string("https://") + testsupport::kSilentHost + "/api/load-balancing/ping";
  }
};

TEST_F(HttpRequestSilentDns, TheTimeOutEndsTheTransfer) {
  TAVRIX_REQUIRE_SILENT_DNS();
  int code = -1;
  // A 3 s time-out; the look-up itself would go on for minutes.
  testsupport::RunBounded("a transfer with a 3 s time-out", 30s, [&] {
    QVHttpRequest request;
    ASSERT_TRUE(request.Open());
    request.SetUrl(Url());
    request.SetTimeouts(3, 3);
    code = request.doConnect();
  });
  EXPECT_EQ(code, 28);  // CURLE_OPERATION_TIMEDOUT
  std::lock_guard<std::mutex> lock(g_linesMutex);
  EXPECT_NE(g_lines.find(">>> doConnect:" + Url() + ", ret=28"), std::string::npos) << g_lines;
}

TEST_F(HttpRequestSilentDns, TheAbortFlagEndsTheTransferLongBeforeItsTimeOut) {
  TAVRIX_REQUIRE_SILENT_DNS();
  std::atomic<bool> abort{false};
  int code = -1;
  std::thread aborter([&] {
    std::this_thread::sleep_for(1s);
    abort = true;
  });
  testsupport::RunBounded("an aborted transfer with a 120 s time-out", 30s, [&] {
    QVHttpRequest request;
    ASSERT_TRUE(request.Open());
    request.SetUrl(Url());
    request.SetTimeouts(120, 120);
    request.SetAbortFlag(&abort);
    code = request.doConnect();
  });
  aborter.join();
  EXPECT_EQ(code, 42);  // CURLE_ABORTED_BY_CALLBACK
}

}  // namespace

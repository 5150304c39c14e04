// The token request while the name server never answers (run by silent_dns): its time-out and
// a leave end it, however long the look-up goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvlibwebsocket/qv_socket.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "testing/ignoring_socket_handler.h"
#include "testing/silent_dns.h"

using namespace std::chrono_literals;

namespace {
// Both tests call beginJoin() before getToken(), which reports a request that was given up as an
// empty string.
class TokenSilentDns : public ::testing::Test {
 protected:
  void SetUp() override { socket_ = CreateQvSocket(&handler_); }
  void TearDown() override {
    if (socket_) DestroyQvSocket(socket_);
    // The time-out is set for the whole process, not per socket, so it must not reach the next
    // test.
    qvlibwebsocket_testing::Reset();
  }
  std::string GetToken() {
    return socket_->getToken(std::string("https://") + testsupport::kSilentHost, "room", "u", 7,
                             "presenter", "student", 45, "linux", "1", "b", "erizo",
                             "TYPE_ONE2ONE_LESSON", 2);
  }
  // The socket keeps using this handler by pointer, so TearDown destroys the socket while the
  // handler still exists.
  testsupport::IgnoringSocketHandler handler_;
  CQvSocket* socket_ = nullptr;
};

TEST_F(TokenSilentDns, TheTimeOutEndsTheRequest) {
  TAVRIX_REQUIRE_SILENT_DNS();
  ASSERT_NE(socket_, nullptr);
  qvlibwebsocket_testing::SetTokenTimeoutMs(3000);
  // Differs from the empty result, so the last check also proves that getToken() returned.
  std::string token = "unset";
  testsupport::RunBounded("a token request with a 3 s time-out", 30s, [&] {
    socket_->beginJoin();
    token = GetToken();
  });
  EXPECT_EQ(token, "");
}

TEST_F(TokenSilentDns, ALeaveEndsTheRequestLongBeforeItsTimeOut) {
  TAVRIX_REQUIRE_SILENT_DNS();
  ASSERT_NE(socket_, nullptr);
  // Four times the 30 s bound below, so an end within the bound cannot come from the time-out.
  qvlibwebsocket_testing::SetTokenTimeoutMs(120000);
  std::string token = "unset";
  // Comes before the leaver starts, since a join forgets any earlier leave.
  socket_->beginJoin();
  std::thread leaver([&] {
    std::this_thread::sleep_for(1s);
    socket_->disConnect();
  });
  testsupport::RunBounded("a token request left after 1 s (120 s time-out)", 30s,
                          [&] { token = GetToken(); });
  leaver.join();
  EXPECT_EQ(token, "");
}
}  // namespace

// The real Vantor after "Close": it ends the classroom client it serves and nothing else. The
// client is a stand-in that runs the addon's end of the link under the client's process name;
// processes of the same name elsewhere (another login session, another pid namespace, another
// user, or beside the client but not on the link) must all survive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "program_support.h"
#include "testing/child_process.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {
using vantortest::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Elsewhere { kSameScope, kSession, kPidNamespace, kUser };

const char* Describe(Elsewhere kind) {
  switch (kind) {
    case Elsewhere::kSameScope:
      return "beside the client";
    case Elsewhere::kSession:
      return "another login session";
    case Elsewhere::kPidNamespace:
      return "another pid namespace";
    case Elsewhere::kUser:
      return "another user";
  }
  return "";
}

void PrintTo(Elsewhere kind, std::ostream* os) { *os << Describe(kind); }

bool Contains(const std::vector<pid_t>& v, pid_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// A same-named process somewhere: `launched` is our child, `target` the process of that name
// (the same one unless a launcher stands between).
struct Neighbour {
  pid_t launched = -1;
  pid_t target = -1;
  std::string skip;  // why this kind cannot be made here
};

class VantorClose : public vantortest::ProgramFixture {
 protected:
  void SetUp() override {
    clientName_ = "CloseStandIn" + std::to_string(::getpid());
    stub_ = (root_ / clientName_).string();
    fs::copy_file(LINK_CLIENT_STUB, stub_);
    fs::permissions(stub_, fs::perms::owner_all);
    // Readable and runnable by another user, in a folder of its own.
    fs::permissions(others_.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    sleeper_ = others_ / clientName_;
    fs::copy_file("/bin/sleep", sleeper_);
    fs::permissions(sleeper_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (const Neighbour& n : neighbours_) {
      if (n.target > 0) ::kill(n.target, SIGKILL);
      if (n.launched > 0) {
        ::kill(n.launched, SIGKILL);
        ::waitpid(n.launched, nullptr, 0);
      }
    }
    stub.Stop();
  }

  void WriteSettings(uint16_t linkPort) {
    std::ofstream(root_ / "settings.json")
        << "{\"clientProcessName\":\"" << clientName_ << "\",\"linkPort\":" << linkPort << "}";
  }
  // The client on the link: its port goes into the settings.
  void StartStub() {
    ASSERT_TRUE(stub.Start({stub_}));
    const std::string line = stub.ReadLine(60000);
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    WriteSettings(static_cast<uint16_t>(std::stoi(line.substr(5))));
  }
  void StubSends(const std::string& text) {
    const size_t from = stub.Lines().size();
    ASSERT_TRUE(stub.Send("send " + text + "\n"));
    ASSERT_TRUE(
        stub.WaitLine([](const std::string& l) { return l == "sent"; }, nullptr, 30000, from));
  }
  std::vector<pid_t> Named() { return platform::FindProcessesByName(clientName_, false); }
  bool Alive(pid_t pid) { return pid > 0 && Contains(Named(), pid); }

  // Starts a sleeping process of the client's name in the given place; its `skip` says why when
  // this machine cannot make that place.
  Neighbour StartNeighbour(Elsewhere kind) {
    Neighbour n;
    const std::vector<pid_t> before = Named();
    switch (kind) {
      case Elsewhere::kSameScope:
        n.launched = platform::SpawnProcess(sleeper_, {"60"});
        break;
      case Elsewhere::kSession:
        n.launched = testsupport::SpawnInNewSession(sleeper_, {"60"});
        break;
      case Elsewhere::kPidNamespace:
        n.launched = testsupport::SpawnInPidNamespace(sleeper_, {"60"});
        if (n.launched < 0) n.skip = "cannot make a pid namespace here (unshare --pid needs root)";
        break;
      case Elsewhere::kUser:
        n.launched = testsupport::SpawnAsNobody(sleeper_, {"60"});
        if (n.launched < 0) n.skip = "cannot run a process as another user (needs root)";
        break;
    }
    if (!n.skip.empty()) return n;
    EXPECT_GT(n.launched, 0);
    testsupport::Eventually(
        [&] {
          for (pid_t p : Named())
            if (!Contains(before, p)) n.target = p;
          return n.target > 0;
        },
        30s);
    neighbours_.push_back(n);
    EXPECT_GT(n.target, 0) << Describe(kind) << ": the process did not start";
    return n;
  }

  // Waits for the program to end (the bound only keeps a held program from hanging the test)
  // and checks what it logged of the client.
  void ExpectEnded(Child& vantor, bool clientKilled) {
    ASSERT_TRUE(vantor.Wait(30s)) << "still running after \"Close\"\n" << Log();
    EXPECT_EQ(vantor.ExitCode(), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "<CMainDlg::OnCloseExe>\n"), 1u) << log;
    if (clientKilled) {
      EXPECT_GE(Count(log, "<CMainDlg::CheckProcessThread> Non-norma exit"), 1u) << log;
      EXPECT_EQ(Count(log, "\"action\":\"ProgramAbnormal\""), 1u) << log;
    } else {
      EXPECT_EQ(Count(log, "<CMainDlg::CheckProcessThread> normal exit"), 1u) << log;
      EXPECT_EQ(Count(log, "Non-norma exit"), 0u) << log;
      EXPECT_EQ(Count(log, "ProgramAbnormal"), 0u) << log;
    }
  }

  testsupport::TempDir others_;
  std::string clientName_, stub_, sleeper_;
  testsupport::ChildProcess stub;
  std::vector<Neighbour> neighbours_;
};

class VantorCloseElsewhere : public VantorClose, public testing::WithParamInterface<Elsewhere> {};

// The client says "Close" and ends by itself: a normal end, nothing killed, nothing reported,
// and the same-named process elsewhere runs on.
TEST_P(VantorCloseElsewhere, AClientThatEndsByItselfLeavesOthersOfItsNameAlone) {
  const Neighbour other = StartNeighbour(GetParam());
  if (!other.skip.empty()) GTEST_SKIP() << other.skip;
  StartStub();
  Child vantor = StartVantor();
  ASSERT_EQ(stub.ReadLine(60000), "connected") << Log();
  ASSERT_TRUE(WaitReady(vantor)) << Log();
  StubSends(R"({"MsgType":"Close"})");
  ASSERT_TRUE(stub.Send("exit\n"));
  EXPECT_EQ(stub.Stop(30000), 0);
  ExpectEnded(vantor, false);
  EXPECT_TRUE(Alive(other.target)) << Describe(GetParam()) << ": killed";
}

INSTANTIATE_TEST_SUITE_P(Places, VantorCloseElsewhere,
                         testing::Values(Elsewhere::kSession, Elsewhere::kPidNamespace,
                                         Elsewhere::kUser),
                         [](const testing::TestParamInfo<Elsewhere>& info) {
                           switch (info.param) {
                             case Elsewhere::kSession:
                               return "Session";
                             case Elsewhere::kPidNamespace:
                               return "PidNamespace";
                             case Elsewhere::kUser:
                               return "User";
                             default:
                               return "SameScope";
                           }
                         });

// A client that stays after "Close" is ended about 3.2 s later: the process on the link, not a
// same-named process beside it, nor one in another session.
TEST_F(VantorClose, EndsTheClientOnTheLinkAndNoOtherOfItsName) {
  const Neighbour beside = StartNeighbour(Elsewhere::kSameScope);
  const Neighbour session = StartNeighbour(Elsewhere::kSession);
  StartStub();
  Child vantor = StartVantor();
  ASSERT_EQ(stub.ReadLine(60000), "connected") << Log();
  ASSERT_TRUE(WaitReady(vantor)) << Log();
  StubSends(R"({"MsgType":"Close"})");
  ExpectEnded(vantor, true);
  EXPECT_FALSE(Alive(stub.pid())) << "the client on the link runs on";
  EXPECT_TRUE(Alive(beside.target)) << "the process beside the client was killed";
  EXPECT_TRUE(Alive(session.target)) << "the process of another session was killed";
}

// No client on the link (the link's peer is this test, under another name): the client is the
// same-named process of Vantor's own user, session and pid namespace, and only that one ends.
TEST_F(VantorClose, WithoutAClientOnTheLinkEndsOnlyTheOneOfItsOwnSession) {
  const Neighbour client = StartNeighbour(Elsewhere::kSameScope);
  const Neighbour session = StartNeighbour(Elsewhere::kSession);
  uint16_t port = 0;
  const int listenFd = linktest::ListenLoopback(port);
  ASSERT_GE(listenFd, 0);
  WriteSettings(port);
  Child vantor = StartVantor();
  const int peer = linktest::AcceptOne(listenFd, 60000);
  ASSERT_GE(peer, 0) << Log();
  ASSERT_TRUE(WaitReady(vantor)) << Log();
  linktest::SendBytes(peer, linktest::Frame(R"({"MsgType":"Close"})"));
  ExpectEnded(vantor, true);
  EXPECT_FALSE(Alive(client.target)) << "the client runs on";
  EXPECT_TRUE(Alive(session.target)) << "the process of another session was killed";
  ::close(peer);
  ::close(listenFd);
}

// A log file that is a pipe holds neither the log upload nor the close: the upload skips it and
// the program ends after "Close" as it should.
TEST_F(VantorClose, EndsInTimeWithAPipeForALogFile) {
  fs::create_directories(root_ / "TavrixData/log");
  const fs::path pipe = root_ / "TavrixData/log/qvrtc.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  StartStub();
  Child vantor = StartVantor();
  ASSERT_EQ(stub.ReadLine(60000), "connected") << Log();
  ASSERT_TRUE(WaitReady(vantor)) << Log();
  StubSends(R"({"MsgType":"UploadOssFile","userId":"13812345678","lessonId":"9"})");
  // The pass has come to the pipe.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Log().find(pipe.string() + "\n") != std::string::npos; }, 30s))
      << Log();
  StubSends(R"({"MsgType":"Close"})");
  ASSERT_TRUE(stub.Send("exit\n"));
  EXPECT_EQ(stub.Stop(30000), 0);
  ExpectEnded(vantor, false);
}
}  // namespace

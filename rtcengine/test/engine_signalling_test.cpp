// Join and leave against the devcloud signalling server over TLS, with the WebRTC wrapper
// capturing real media.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "testing/devcloud_signalling.h"
#include "engine_fixture.h"
#include "engine_internal.h"
#include "engine_test_access.h"
#include "signalling_setup.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "test_host.h"

namespace {

using namespace qvrtc;
namespace pct = peerconnection_testing;
namespace wst = qvlibwebsocket_testing;
using qvrtc_test::HostEvent;

using qvrtc_test::kCaDir;
using qvrtc_test::kPeer;
using qvrtc_test::kUid;

class SignallingTest : public qvrtc_test::EngineFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qvrtc_test::StartSignalling(server_));
    wst::SetReconnect(5, 100);
    MakeEngine(15000, 3000);
    StartEngine();
  }
  void TearDown() override {
    EndEngine();
    server_.Stop();
  }
  bool Join(const char* room = "lesson-1") {
    return engine_->joinRoom(server_.url().c_str(), "https", room, 1, std::to_string(kUid).c_str(),
                             kUid, 2, 45, "linux", "5.2.0", "build-7");
  }
  // Waits for the token service to hold a request made after server line `mark`.
  bool TokenStalled(size_t mark) {
    return server_.WaitLine(
        [](const std::string& l) {
          return l.find("\"event\":\"tokenStalled\"") != std::string::npos;
        },
        nullptr, 5000, mark);
  }
  testsupport::DevcloudSignalling server_;
};

TEST_F(SignallingTest, JoinMediaAndLeave) {
  ASSERT_TRUE(Join());
  HostEvent joined;
  ASSERT_TRUE(host_.WaitFor("onJoinRoom", &joined));
  EXPECT_EQ(joined.text, "lesson-1");
  EXPECT_EQ(joined.uid, kUid);
  EXPECT_TRUE(joined.users.empty());
  EXPECT_EQ(Peek(*engine_).clientState(), client_joined);
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"joinCompleted\""));
  for (const char* r :
       {"getToken", "getTokenSuccess", "connect", "connectSuccess", "joinRoom", "joinRoomSuccess"})
    EXPECT_TRUE(Reported(r)) << r;

  // A second join while joined keeps the live room.
  EXPECT_FALSE(Join("other-room"));
  EXPECT_EQ(Peek(*engine_).roomName(), "lesson-1");
  EXPECT_EQ(Peek(*engine_).localUid(), kUid);

  // A remote user publishes; subscribing runs the whole offer and answer exchange.
  ASSERT_TRUE(server_.Command(R"({"cmd":"addStream","room":"lesson-1","uid":900000002})"));
  HostEvent remote;
  ASSERT_TRUE(host_.WaitFor("onRemoteJoined", &remote));
  EXPECT_EQ(remote.uid, kPeer);
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  ASSERT_TRUE(engine_->subscribe(nullptr, kPeer, &attr));
  ASSERT_TRUE(host_.WaitFor("onSubscribed", &remote));
  EXPECT_EQ(remote.uid, kPeer);
  ASSERT_TRUE(engine_->publish(nullptr, &attr));
  ASSERT_TRUE(host_.WaitFor("onPublished"));
  for (const char* r :
       {"P1.publish", "P1.publishSuccess", "P2.started", "P3.sendOffer", "P3.sendOfferSuccess",
        "P4.answer", "P5.ready", "S1.subscribe", "S1.subscribeSuccess", "S2.started",
        "S3.sendOfferSuccess", "S4.answer", "S5.ready"})
    EXPECT_TRUE(Reported(r)) << r;
  // Candidates are sent; "P.candidate" is reported only for those gathered before this
  // server's immediate "ready", which real ICE gathering may or may not beat.
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"candidate\""));

  // Captured media reaches the host's observer. (This server's fixed answers carry no media:
  // remote media runs through devcloud's media server in the wrapper's own tests.)
  EXPECT_TRUE(Eventually([&] { return host_.observer.Frames(0) > 3; }));
  EXPECT_TRUE(Eventually([&] { return host_.observer.Frames(1) > 0; }));
  EXPECT_TRUE(Reported("localCaptureAudioFrame"));

  // A mute the manager refuses still sends its notice.
  pct::SetResult(pct::OP_MUTE_LOCAL_AUDIO, false);
  EXPECT_TRUE(engine_->muteLocalAudio(true));
  EXPECT_TRUE(
      host_.WaitFor("onError", nullptr, 1000, [](const HostEvent& e) { return e.code == 37; }));
  EXPECT_TRUE(server_.WaitMessage("\"audio\":1"));
  EXPECT_TRUE(server_.WaitMessage("\"kind\":1"));

  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_TRUE(pct::LivePeers().empty());
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"leave\""));
  // No frames reach the host after leaving.
  int frames = host_.observer.Frames(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_.observer.Frames(0), frames);

  // The same engine joins again.
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(host_.WaitFor("onJoinRoom", nullptr, 10000,
                            [](const HostEvent& e) { return e.text == "lesson-2"; }));
}

// Each local mute tells the server which medium it covers, whether or not the manager took it.
TEST_F(SignallingTest, LocalMuteNoticesNameTheirMedium) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  const struct {
    bool video, mute, managerTakesIt;
    const char *audioField, *videoField, *kind;
  } cases[] = {
      {true, true, true, "\"audio\":0", "\"video\":1", "\"kind\":2"},
      {false, true, false, "\"audio\":1", "\"video\":0", "\"kind\":1"},
      {true, false, false, "\"audio\":0", "\"video\":0", "\"kind\":2"},
      {false, false, true, "\"audio\":0", "\"video\":0", "\"kind\":1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.video ? "video" : "audio") + (c.mute ? " muted" : " unmuted"));
    pct::SetResult(c.video ? pct::OP_MUTE_LOCAL_VIDEO : pct::OP_MUTE_LOCAL_AUDIO, c.managerTakesIt);
    const size_t mark = server_.Lines().size();
    EXPECT_TRUE(c.video ? engine_->muteLocalVideo(c.mute) : engine_->muteLocalAudio(c.mute));
    std::string line;
    EXPECT_TRUE(server_.WaitLine(
        [](const std::string& l) {
          return l.find("\"event\":\"message\"") != std::string::npos &&
                 l.find("\"type\":\"mute\"") != std::string::npos;
        },
        &line, 10000, mark));
    for (const char* field : {c.audioField, c.videoField, c.kind})
      EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    EXPECT_NE(line.find("\"uid\":" + std::to_string(kUid)), std::string::npos) << line;
  }
}

TEST_F(SignallingTest, LeaveSyncWaitsForTheServer) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  ASSERT_TRUE(engine_->leaveRoomSync());
  // The server's answer has already arrived when leaveRoomSync returns.
  EXPECT_EQ(host_.CountOf("onLeaveRoom"), 1);
}

TEST_F(SignallingTest, LeaveCompletesWhenTheServerOnlyCloses) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","silentLeave":true})"));
  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(host_.WaitFor("onLeaveRoom", nullptr, 5000));
  EXPECT_EQ(host_.CountOf("onLeaveRoom"), 1);
}

TEST_F(SignallingTest, StreamsComingAndGoing) {
  ASSERT_TRUE(server_.Command(R"({"cmd":"addStream","room":"lesson-1","uid":900000003})"));
  ASSERT_TRUE(Join());
  HostEvent joined;
  ASSERT_TRUE(host_.WaitFor("onJoinRoom", &joined));
  EXPECT_EQ(joined.users, std::vector<unsigned>{900000003});
  ASSERT_TRUE(server_.Command(R"({"cmd":"removeStream","room":"lesson-1","uid":900000003})"));
  HostEvent left;
  ASSERT_TRUE(host_.WaitFor("onRemoteLeaved", &left));
  EXPECT_EQ(left.uid, 900000003u);
  EXPECT_TRUE(Peek(*engine_).remoteStreams().empty());
}

TEST_F(SignallingTest, ServerNoticesAndErrorsReachTheHost) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"mute","audio":0,"video":1,"uid":900000002,"kind":2})"));
  HostEvent m;
  ASSERT_TRUE(host_.WaitFor("onMediaMuted", &m));
  EXPECT_EQ(m.mute.videoMuted, 1);
  EXPECT_EQ(m.mute.uid, kPeer);
  EXPECT_EQ(m.mute.kind, 2);
  ASSERT_TRUE(server_.Command(R"({"cmd":"error","errorType":6,"errorInfo":"room closed"})"));
  EXPECT_TRUE(host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) {
    return e.code == 21 && e.text == "room closed";
  }));
}

TEST_F(SignallingTest, ADroppedConnectionReconnectsAndResumes) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  EXPECT_TRUE(
      host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) { return e.code == 19; }));
  HostEvent note;
  ASSERT_TRUE(host_.WaitFor("onNeedReJoinRoom", &note));
  EXPECT_EQ(note.text.size(), 241u);
  EXPECT_NE(note.text.find("100%% restored"), std::string::npos);
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"resume\""));
  EXPECT_TRUE(Reported("reConnect"));
  EXPECT_EQ(Peek(*engine_).clientState(), client_joined);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 1);  // a joined room is not joined again
  EXPECT_TRUE(engine_->leaveRoom());
}

TEST_F(SignallingTest, RetriesThatAllFailLeaveTheRoom) {
  wst::SetReconnect(2, 50);
  // The socket takes its retry policy when it is made: a fresh engine with a fresh socket.
  engine_->unInitModule();
  engine_->unInitEngine();
  engine_ = std::make_unique<CQvRtcEngineInternal>();
  engine_->setCallback(&host_, &host_.observer);
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_TRUE(engine_->initModule());
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuseConnections":true})"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  EXPECT_TRUE(
      host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) { return e.code == 20; }));
  EXPECT_EQ(host_.CountOf("onError"), 3);  // dropped, one failed retry, gave up
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
}

// The token request runs off the caller's thread: a refused or stalled token service reaches
// the host as a join failure, never as a wait in joinRoom.
TEST_F(SignallingTest, TokenFailuresReachTheHostWithoutHoldingTheCaller) {
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuseToken":true})"));
  EXPECT_TRUE(Join());
  HostEvent failed;
  ASSERT_TRUE(host_.WaitFor("onError", &failed, 5000));
  EXPECT_EQ(failed.code, 28);
  EXPECT_TRUE(Reported("errorInfo", "m_strRoomToken is empty, m_pWebSocket->getToken failed!"));
  EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));

  // A service that never answers: joinRoom returns while the request is still unanswered.
  host_.Clear();
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuseToken":false,"stallToken":true})"));
  wst::SetTokenTimeoutMs(1500);
  const size_t mark = server_.Lines().size();
  EXPECT_TRUE(Join());
  EXPECT_EQ(host_.CountOf("onError"), 0);
  EXPECT_TRUE(TokenStalled(mark));
  // Within the token time-out the host hears of the failure; the next join works.
  ASSERT_TRUE(host_.WaitFor("onError", &failed, 5000));
  EXPECT_EQ(failed.code, 28);
  EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":false})"));
  ASSERT_TRUE(Join());
  EXPECT_TRUE(host_.WaitFor("onJoinRoom"));

  // Left while the token is on its way: nothing joins, nothing is reported as failed.
  ASSERT_TRUE(engine_->leaveRoom());
  host_.Clear();
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":true})"));
  const size_t mark2 = server_.Lines().size();
  ASSERT_TRUE(Join());
  ASSERT_TRUE(TokenStalled(mark2));
  EXPECT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(Eventually([&] { return Reported("errorInfo", "getToken failed"); }, 5000));
  EXPECT_EQ(host_.CountOf("onError"), 0);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
}

// A leave that comes after the join began but before its token request started still ends
// that request: it never goes out, so the join ends at once rather than after the time-out.
TEST_F(SignallingTest, ALeaveBeforeTheTokenRequestStartsEndsIt) {
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":true})"));
  wst::SetTokenTimeoutMs(60000);
  qvrtc_test::JoinHold hold;
  hold.Install(*engine_);
  const size_t mark = server_.Lines().size();
  ASSERT_TRUE(Join());
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_TRUE(engine_->leaveRoom());
  hold.Release();
  EXPECT_TRUE(Eventually([&] { return Reported("errorInfo", "getToken failed"); }, 20000));
  for (size_t i = mark; i < server_.Lines().size(); ++i)
    EXPECT_EQ(server_.Lines()[i].find("\"event\":\"tokenStalled\""), std::string::npos);
  EXPECT_EQ(host_.CountOf("onError"), 0);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);

  // That leave is not held against the next join.
  Peek(*engine_).setJoinClaimedHold(nullptr);
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":false})"));
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(host_.WaitFor("onJoinRoom"));
}

// The process ending while the token service stalls (no leave) ends the request at once
// rather than after its time-out, and the host hears of no failure.
TEST_F(SignallingTest, ProcessEndEndsAStalledTokenRequest) {
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":true})"));
  wst::SetTokenTimeoutMs(30000);
  const size_t mark = server_.Lines().size();
  ASSERT_TRUE(Join());
  ASSERT_TRUE(TokenStalled(mark));
  const auto start = std::chrono::steady_clock::now();
  engine_->stopThreadsAtExit();  // what the library runs as the process ends
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the exit waited for the token time-out";
  EXPECT_EQ(host_.CountOf("onError"), 0);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
}

TEST_F(SignallingTest, AServerOfAnotherCaIsRefused) {
  wst::SetCaFile(kCaDir + "/other-ca.pem");
  EXPECT_TRUE(Join());
  EXPECT_TRUE(
      host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) { return e.code == 28; }));
  EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));
  EXPECT_FALSE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"token\"") != std::string::npos; }, nullptr, 200));
  wst::SetCaFile(kCaDir + "/ca.pem");
  EXPECT_TRUE(Join());
  EXPECT_TRUE(host_.WaitFor("onJoinRoom"));
}

// Every way a join can fail ends where a leave and the next join work at once.
TEST_F(SignallingTest, FailedJoinsEndSoLeaveAndJoinWork) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // server commands before the join
    bool joinResult;                  // what joinRoom returns
    std::vector<std::string> during;  // commands once the join request arrived
    int code;                         // host error, 0: none
    std::string url;                  // the server URL given to joinRoom (empty: the server's)
  } cases[] = {
      {"join refused", {R"({"cmd":"set","refuseJoin":true})"}, true, {}, 21, ""},
      {"join error 6 while joining",
       {R"({"cmd":"set","stallJoin":true})"},
       true,
       {R"({"cmd":"error","errorType":6,"errorInfo":"room closed"})"},
       21,
       ""},
      {"token error 13 while joining",
       {R"({"cmd":"set","stallJoin":true})"},
       true,
       {R"({"cmd":"error","errorType":13,"errorInfo":"token mismatch"})"},
       28,
       ""},
      {"socket gave up before connecting (3)",
       {R"({"cmd":"set","refuseConnections":true})"},
       true,
       {},
       20,
       ""},
      {"token refused", {R"({"cmd":"set","refuseToken":true})"}, true, {}, 28, ""},
      {"unreachable server", {}, true, {}, 28, "https://127.0.0.1:1"},
  };
  const char* reset =
      R"({"cmd":"set","refuseJoin":false,"stallJoin":false,"refuseConnections":false,"refuseToken":false})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    for (const auto& cmd : c.before) ASSERT_TRUE(server_.Command(cmd));
    const std::string url = c.url.empty() ? server_.url() : c.url;
    size_t mark = server_.Lines().size();
    EXPECT_EQ(engine_->joinRoom(url.c_str(), "https", "lesson-f", 1, std::to_string(kUid).c_str(),
                                kUid, 2, 45, "linux", "5.2.0", "b"),
              c.joinResult);
    if (!c.during.empty()) {
      ASSERT_TRUE(server_.WaitLine(
          [](const std::string& l) { return l.find("\"type\":\"joinRoom\"") != std::string::npos; },
          nullptr, 5000, mark));
      for (const auto& cmd : c.during) ASSERT_TRUE(server_.Command(cmd));
    }
    if (c.code) {
      ASSERT_TRUE(host_.WaitFor("onError", nullptr, 5000,
                                [&](const HostEvent& e) { return e.code == c.code; }));
    }
    EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));
    engine_->leaveRoom();  // the host's leave after a failure: harmless
    ASSERT_TRUE(server_.Command(reset));
    ASSERT_TRUE(Join("lesson-ok"));
    ASSERT_TRUE(host_.WaitFor("onJoinRoom", nullptr, 5000));
    EXPECT_EQ(host_.CountOf("onNeedReJoinRoom"), 0);
    ASSERT_TRUE(engine_->leaveRoom());
  }
}

TEST_F(SignallingTest, JoinRightAfterLeaveAndAfterTheEngineWasRestarted) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Join());
    ASSERT_TRUE(host_.WaitCount("onJoinRoom", i + 1));
    ASSERT_TRUE(engine_->leaveRoom());  // and at once the next join
  }
  // Stopped while joined, started again: the old connection does not block the next join.
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitCount("onJoinRoom", 4));
  engine_->unInitEngine();
  engine_->setCallback(&host_, &host_.observer);
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_TRUE(engine_->initModule());
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(host_.WaitCount("onJoinRoom", 5));
  EXPECT_EQ(host_.CountOf("onError"), 0);
}

TEST_F(SignallingTest, ALeaveForgetsAReconnectionInProgress) {
  ASSERT_TRUE(Join());
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  // The connection drops and cannot come back; the host leaves meanwhile.
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuseConnections":true})"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(
      host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) { return e.code == 19; }));
  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_FALSE(Peek(*engine_).reconnecting());
  EXPECT_EQ(Peek(*engine_).serverRoomKey(), "");
  // A fresh join is a fresh join: no rejoin note, no resume, no refused join.
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuseConnections":false})"));
  size_t mark = server_.Lines().size();
  ASSERT_TRUE(Join("lesson-2"));
  ASSERT_TRUE(host_.WaitCount("onJoinRoom", 2));
  EXPECT_EQ(host_.CountOf("onNeedReJoinRoom"), 0);
  EXPECT_FALSE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"type\":\"resume\"") != std::string::npos; },
      nullptr, 100, mark));
  EXPECT_FALSE(
      host_.WaitFor("onError", nullptr, 0, [](const HostEvent& e) { return e.code == 21; }));
}

TEST_F(SignallingTest, AReconnectionWhileJoiningGoesOnJoining) {
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallJoin":true})"));
  ASSERT_TRUE(Join());
  ASSERT_TRUE(server_.WaitMessage("\"type\":\"joinRoom\""));
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallJoin":false})"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  HostEvent note;
  ASSERT_TRUE(host_.WaitFor("onNeedReJoinRoom", &note));
  EXPECT_EQ(note.text.size(), 241u);
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"resume\""));
  // The join request goes out again on the new connection and is answered.
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  int connects = 0;
  for (const auto& r : Peek(*engine_).reports().Snapshot())
    connects += r.eventName == "connectSuccess";
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(Peek(*engine_).clientState(), client_joined);
}

}  // namespace

// ---------------------------------------------------------------- a hostile server

namespace hostile {

// Resident memory of this process in bytes.
long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Sanitizers keep freed memory in quarantine and shadow it: resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif

}  // namespace hostile

class HostileServerTest : public SignallingTest {
 protected:
  // Sends the frames, then a mute notice, and waits for the notice: the frames before it on
  // the same connection have all been handled.
  void PushAndSettle(const std::string& pushCommand) {
    ASSERT_TRUE(server_.Command(pushCommand));
    const int before = host_.CountOf("onMediaMuted");
    ASSERT_TRUE(server_.Command(R"({"cmd":"mute","audio":1,"video":0,"uid":1,"kind":1})"));
    ASSERT_TRUE(Eventually([&] { return host_.CountOf("onMediaMuted") > before; }, 60000));
  }
  void JoinNow() {
    ASSERT_TRUE(Join());
    ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  }
};

TEST_F(HostileServerTest, AFloodOfStreamsIsHeldToTheRoomLimit) {
  JoinNow();
  // 1,000 users announced at once, then one of them again.
  PushAndSettle(
      R"({"cmd":"push","count":1000,"vary":"uid","msg":{"type":"addStream","streamId":5000,"uid":1000}})");
  EXPECT_EQ(Peek(*engine_).remoteStreams().size(), kMaxRemoteStreams);
  EXPECT_EQ(host_.CountOf("onRemoteJoined"), static_cast<int>(kMaxRemoteStreams));
  EXPECT_TRUE(Reported("errorInfo", "further streams are ignored"));
  // A stream that goes makes room for the next.
  PushAndSettle(R"({"cmd":"push","msg":{"type":"removeStream","streamId":5000,"uid":1000}})");
  PushAndSettle(R"({"cmd":"push","msg":{"type":"addStream","streamId":9,"uid":77}})");
  EXPECT_EQ(host_.CountOf("onRemoteJoined"), static_cast<int>(kMaxRemoteStreams) + 1);
  // The limit holds per room: the next room starts empty.
  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(Peek(*engine_).remoteStreams().empty());
}

// "started" for streams this client never published or subscribed starts nothing, so nothing
// outlives the room.
TEST_F(HostileServerTest, StartedForAStreamNeverAskedForStartsNoConnection) {
  JoinNow();
  ASSERT_TRUE(server_.Command(R"({"cmd":"addStream","room":"lesson-1","uid":900000002})"));
  ASSERT_TRUE(host_.WaitFor("onRemoteJoined"));
  const int starts = pct::Calls(pct::OP_START_PEER);
  PushAndSettle(
      R"({"cmd":"push","msg":{"type":"started","kind":17,"streamId":1000,"uid":900000002}})");
  const int64_t ownStream = Peek(*engine_).localStream().streamId;
  PushAndSettle(
      R"({"cmd":"push","msg":{"type":"started","kind":16,"streamId":77,"uid":900000001}})");
  EXPECT_EQ(Peek(*engine_).localStream().streamId, ownStream);
  EXPECT_EQ(pct::Calls(pct::OP_START_PEER), starts);
  EXPECT_TRUE(pct::LivePeers().empty());
  EXPECT_TRUE(Reported("errorInfo", "no publish or subscribe was requested"));
  // Ends of publications and subscriptions that never had a connection stop nothing.
  const int stops = pct::Calls(pct::OP_STOP_PEER);
  PushAndSettle(R"({"cmd":"push","msg":{"type":"unpublished","streamId":77}})");
  PushAndSettle(R"({"cmd":"push","msg":{"type":"unsubscribed","streamId":1000}})");
  EXPECT_EQ(pct::Calls(pct::OP_STOP_PEER), stops);
  EXPECT_EQ(host_.CountOf("onError"), 0);
  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(pct::LivePeers().empty());
}

// "ready" for streams this client never published or subscribed is refused as their "started"
// is: no ready flag, no report, and the host hears of no publication or subscription.
TEST_F(HostileServerTest, ReadyForAStreamNeverAskedForIsRefused) {
  JoinNow();
  ASSERT_TRUE(server_.Command(R"({"cmd":"addStream","room":"lesson-1","uid":900000002})"));
  ASSERT_TRUE(host_.WaitFor("onRemoteJoined"));
  PushAndSettle(
      R"({"cmd":"push","count":20,"msg":{"type":"ready","kind":17,"streamId":1000,"uid":900000002}})");
  PushAndSettle(R"({"cmd":"push","msg":{"type":"ready","kind":16,"streamId":77,"uid":900000001}})");
  EXPECT_EQ(host_.CountOf("onSubscribed"), 0);
  EXPECT_EQ(host_.CountOf("onPublished"), 0);
  EXPECT_FALSE(Reported("S5.ready"));
  EXPECT_FALSE(Reported("P5.ready"));
  EXPECT_FALSE(Peek(*engine_).localStream().ready);
  for (const auto& r : Peek(*engine_).remoteStreams()) EXPECT_FALSE(r.ready) << r.uid;
  EXPECT_TRUE(Reported("errorInfo", "no publish or subscribe was requested for this stream"));
  // What was asked for still becomes ready, once each.
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  ASSERT_TRUE(engine_->subscribe(nullptr, kPeer, &attr));
  ASSERT_TRUE(host_.WaitFor("onSubscribed"));
  ASSERT_TRUE(engine_->publish(nullptr, &attr));
  ASSERT_TRUE(host_.WaitFor("onPublished"));
  EXPECT_EQ(host_.CountOf("onSubscribed"), 1);
  EXPECT_EQ(host_.CountOf("onPublished"), 1);
  EXPECT_TRUE(Peek(*engine_).localStream().ready);
  ASSERT_EQ(Peek(*engine_).remoteStreams().size(), 1u);
  EXPECT_TRUE(Peek(*engine_).remoteStreams()[0].ready);
  ASSERT_TRUE(engine_->leaveRoom());
}

// Malformed and out-of-range messages, with the report broker away: what the engine keeps for
// them is bounded, and given back once the engine stops.
TEST_F(HostileServerTest, GarbageKeepsMemoryBoundedAndStoppingGivesItBack) {
  engine_->unInitModule();
  engine_->unInitEngine();
  // librdkafka's threads are invisible to the thread sanitizer (they crash under it): there
  // the reports go nowhere, and the flood still runs through every handler.
#if !defined(__SANITIZE_THREAD__)
  engine_->setConnectRateSvrInfo("127.0.0.1:1", "QvrtcMonitor");  // nothing listens there
#endif
  engine_->setCallback(&host_, &host_.observer);
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_TRUE(engine_->initModule());
  JoinNow();
  const std::string big(16000, 'x');
  const std::vector<std::string> kinds = {
      // error texts the server makes long
      R"({"cmd":"push","count":1000,"msg":{"type":"error","errorType":99,"errorInfo":")" + big +
          R"("}})",
      // answers, removals and ready notices for streams that do not exist
      R"({"cmd":"push","count":100,"vary":"uid","msg":{"type":"answer","uid":5,"sdpType":"answer","sdp":")" +
          big + R"("}})",
      R"({"cmd":"push","count":100,"vary":"uid","msg":{"type":"removeStream","streamId":-1,"uid":7}})",
      R"({"cmd":"push","count":100,"vary":"uid","msg":{"type":"ready","kind":17,"streamId":99999999999,"uid":8}})",
      // not JSON, not an object, members of the wrong type
      R"({"cmd":"push","count":100,"text":"{\"type\":\"addStream\",\"uid\":)" + big + R"("})",
      R"({"cmd":"push","count":100,"text":"[1,2,3]"})",
      R"({"cmd":"push","count":100,"msg":{"type":"started","kind":"17","streamId":"x","uid":-5}})",
  };
  auto round = [&] {
    for (const auto& k : kinds) PushAndSettle(k);
    host_.Clear();  // the test's own record of host events is not the engine's memory
  };
  round();  // the first round settles allocator pools and queues
  const long base = hostile::ResidentBytes();
  // 9,600 messages; under a sanitizer (slow, and resident size means nothing there) fewer, for
  // the handlers' sake.
  const int rounds = hostile::kResidentSizeMeans ? 6 : 1;
  for (int i = 0; i < rounds; ++i) round();
  const long flooded = hostile::ResidentBytes();
  EXPECT_EQ(Peek(*engine_).clientState(), client_joined);
  ASSERT_TRUE(engine_->leaveRoom());
  engine_->unInitModule();
  engine_->unInitEngine();
  const long stopped = hostile::ResidentBytes();
  if (hostile::kResidentSizeMeans) {
    EXPECT_LT(flooded - base, 48L << 20) << "base " << base << " flooded " << flooded;
    EXPECT_LT(stopped - base, 16L << 20) << "base " << base << " stopped " << stopped;
  }
  engine_->setCallback(&host_, &host_.observer);
  ASSERT_TRUE(engine_->initEngine());  // for TearDown
  ASSERT_TRUE(engine_->initModule());
}

// The library writes nothing to standard output, also while media run.
TEST_F(HostileServerTest, NothingOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  JoinNow();
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  ASSERT_TRUE(engine_->publish(nullptr, &attr));
  EXPECT_TRUE(host_.WaitFor("onPublished"));
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"candidate\""));
  ASSERT_TRUE(engine_->leaveRoom());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

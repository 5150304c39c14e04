// The engine's states, set-up, join checks, server choice, leave and mutes against the WebRTC
// stand-in; signalling events are fed straight into the engine where no server is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "test_host.h"

namespace {

using namespace qvrtc;
namespace pct = peerconnection_testing;
using qvrtc_test::HostEvent;
using qvrtc_test::TestHost;

class EngineTest : public qvrtc_test::EngineFixture {
 protected:
  void SetUp() override {
    FreshStandIns();
    MakeEngine(2000, 2000);
  }
  // Runs after failed assertions too, so a test may return with the engine started, joined or half
  // set up.
  void TearDown() override { EndEngine(); }
  void StartAll() { StartEngine(); }
  // Joins without a server: the signalling socket's join-success event, fed directly.
  void FakeJoined(uint32_t localUid, std::vector<SocketStreamDesc> streams) {
    // Works in two passes. A real joinRoom stores the room name and uid, which outlive its
    // failure; then the state is put back to client_joining and the success event is fed in, as if
    // the server had answered. Needs StartAll first and a positive localUid, which the callers
    // give as 5.
    SocketRoomInfo info;
    // The list holds raw pointers, so each description is copied to the heap here and this
    // function stays the owner.
    for (auto& s : streams) info.streams.push_back(new SocketStreamDesc(s));
    info.serverRoomKey = "key";
    // joinRoom stores the room and the uid; its token request fails (nothing listens there).
    host_.Clear();
    engine_->joinRoom("https://127.0.0.1:1", "https", "room", 1, "u", static_cast<int>(localUid), 2,
                      60, "linux", "1", "b");
    // Both waits are needed: the error and the return to client_leaved come after joinRoom has
    // returned. Forcing client_joining before the failing join had finished could let its clean-up
    // overwrite the forced state.
    EXPECT_TRUE(
        host_.WaitFor("onError", nullptr, 5000, [](const HostEvent& e) { return e.code == 28; }));
    EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));
    // Drops the error 28 of the first pass, so a test that waits for or counts onError sees just
    // what it caused itself.
    host_.Clear();
    Peek(*engine_).forceClientState(client_joining);
    engine_->onJoinRoomSuccess(engine_.get(), info);
    // Freed as soon as the handler returns. Tests go on to read remoteStreams(), so the engine
    // must keep its own copies and not these pointers.
    for (auto* p : info.streams) delete p;
  }
};

// The index in each table is the numeric state, so reordering an enum breaks this test. The
// spellings "engine_stoping" and "engine_stoped" are part of the contract: other tests here look
// for "engine_stoped" inside log lines. The bad values sit just outside both ends of 0 to 3, plus
// one far away, and must give "unknown" and not read past a table.
TEST(StateNames, AllThreeTables) {
  const char* engine[] = {"engine_starting", "engine_started", "engine_stoping", "engine_stoped"};
  const char* module[] = {"module_initializing", "module_initialized", "module_uninitializing",
                          "module_uninitialized"};
  const char* client[] = {"client_joining", "client_joined", "client_leaving", "client_leaved"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(engineStateName(i), engine[i]);
    EXPECT_STREQ(moduleStateName(i), module[i]);
    EXPECT_STREQ(clientStateName(i), client[i]);
  }
  for (int bad : {-1, 4, 99}) {
    EXPECT_STREQ(engineStateName(bad), "unknown");
    EXPECT_STREQ(moduleStateName(bad), "unknown");
    EXPECT_STREQ(clientStateName(bad), "unknown");
  }
  EXPECT_STREQ(RoleName(1), "teacher");
  EXPECT_STREQ(RoleName(2), "student");
  EXPECT_STREQ(RoleName(3), "watcher");
  EXPECT_STREQ(RoleName(0), "unknown");
  EXPECT_STREQ(RoomTypeName(2), "TYPE_ONE2EIGHT_LESSON");
  EXPECT_STREQ(RoomTypeName(7), "TYPE_UNKNOWN");
}

// A new engine starts from the down states, which are the last entries of their tables and not
// value 0. A zero-initialised state member would therefore read as engine_starting,
// module_initializing or client_joining.
TEST_F(EngineTest, ConstructionWritesTheWelcomeBlock) {
  const std::string log = Log();
  EXPECT_NE(log.find(std::string(65, '*')), std::string::npos);
  EXPECT_NE(log.find("NetPerfModule::SetEventHandler"), std::string::npos);
  EXPECT_EQ(Peek(*engine_).engineState(), engine_stoped);
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
}

TEST_F(EngineTest, ConfigurationCallsStoreOrRefuseNulls) {
  engine_->setConnectRateSvrInfo("broker:9092", "topic");
  // One null refuses the whole pair: the topic stays "topic" although "other" was a valid string,
  // so address and topic cannot end up from different calls.
  engine_->setConnectRateSvrInfo(nullptr, "other");
  EXPECT_EQ(Peek(*engine_).kafkaUrl(), "broker:9092");
  EXPECT_EQ(Peek(*engine_).kafkaTopic(), "topic");
  engine_->setGrsUrl("https://grs");
  engine_->setGrsUrl(nullptr);
  EXPECT_EQ(Peek(*engine_).grsUrl(), "https://grs");
  EXPECT_NE(Log().find(
                "CQvRtcEngineInternal::setConnectRateSvrInfo - url == nullptr || topic == nullptr"),
            std::string::npos);
  EXPECT_NE(Log().find("CQvRtcEngineInternal::setGrsUrl - url == nullptr"), std::string::npos);
}

// Stopping the engine first is allowed and returns true, but it does not run the module's own
// stop. It forces the module state down and logs that the module was still up. The later
// unInitModule then finds nothing to stop and returns false, and the kernel destroy operation has
// been called zero times.
TEST_F(EngineTest, EngineAndModuleStartAndStopInTheHostsOrder) {
  StartAll();
  EXPECT_EQ(Peek(*engine_).engineState(), engine_started);
  EXPECT_EQ(Peek(*engine_).moduleState(), module_initialized);
  EXPECT_TRUE(Peek(*engine_).stateRequestRunning());
  EXPECT_NE(Peek(*engine_).socket(), nullptr);
  EXPECT_TRUE(Reported("initEngineSuccess"));
  EXPECT_TRUE(Reported("initModuleSuccess"));
  EXPECT_TRUE(Reported("beginCreateQvSocket"));
  std::string sign = Peek(*engine_).sdkInstanceSign();
  EXPECT_EQ(sign.size(), 36u);
  // The host's order: engine first, so the module stop finds the module already forced down.
  EXPECT_TRUE(engine_->unInitEngine());
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_FALSE(engine_->unInitModule());
  EXPECT_EQ(pct::Calls(pct::OP_KERNEL_DESTROY), 0);
  EXPECT_NE(
      Log().find("error in engine stoped! : m_module_state != module_state::module_uninitialized"),
      std::string::npos);
}

// The other order, module before engine. Here the module goes through its own stop: the success is
// reported and the state request thread has ended by the time unInitModule returns, neither of
// which the forced stop promises.
TEST_F(EngineTest, ModuleStopWaitsForTheStoppedEvent) {
  StartAll();
  EXPECT_TRUE(engine_->unInitModule());
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_FALSE(Peek(*engine_).stateRequestRunning());
  EXPECT_TRUE(Reported("unInitModuleSuccess"));
  EXPECT_TRUE(engine_->unInitEngine());
}

// Calls out of order are refused by the state check at their start. A refused initModule has not
// yet made a socket, and a refused second initEngine leaves the running engine in engine_started.
// Both log the state they found, which is the text matched here.
TEST_F(EngineTest, InitEngineTwiceAndModuleBeforeEngineAreRefused) {
  EXPECT_FALSE(engine_->initModule());
  EXPECT_EQ(Peek(*engine_).socket(), nullptr);
  EXPECT_NE(
      Log().find(
          "m_engine_state != engine_state::engine_started, current m_engine_state = engine_stoped"),
      std::string::npos);
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_FALSE(engine_->initEngine());
  EXPECT_NE(
      Log().find(
          "m_engine_state != engine_state::engine_stoped, current m_engine_state = engine_started"),
      std::string::npos);
  EXPECT_EQ(Peek(*engine_).engineState(), engine_started);
}

TEST_F(EngineTest, ManagerInitFailureLeavesTheEngineStopped) {
  // The manager's refusal must not leave the engine in engine_starting, since initEngine is
  // accepted from engine_stoped and a retry would then be refused.
  pct::SetResult(pct::OP_MANAGER_INIT, false);
  EXPECT_FALSE(engine_->initEngine());
  EXPECT_EQ(Peek(*engine_).engineState(), engine_stoped);
  EXPECT_NE(Log().find("m_pManager->ManagerInit() failed!"), std::string::npos);
}

TEST_F(EngineTest, ModuleThatNeverReportsTimesOutAndALateEventChangesNothing) {
  // Shortens the wait for the module's start report, because this test sits through it twice: once
  // in each initModule call.
  Peek(*engine_).setModuleWaitMs(300);
  // Silent means the start report does not come, so KernelCreate itself is accepted and the wait
  // afterwards runs out. That separates this case from a refused call and from a reported failure.
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Silent);
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_FALSE(engine_->initModule());
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_FALSE(Peek(*engine_).stateRequestRunning());
  EXPECT_NE(Log().find("m_pManager->KernelCreate() NOT RETURN"), std::string::npos);
  // The socket is made before the module is known to be up and survives the failed set-up. The
  // pointer is kept to compare after the second attempt.
  CQvSocket* first = Peek(*engine_).socket();
  ASSERT_NE(first, nullptr);
  // The late start event (the manager is stopped by now, so it comes straight from the test):
  // the module stays down.
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_MODULE_STARTED, nullptr));
  // onEvent accepts the event at once, but its handling shows up later in the log, hence the
  // polling. The state is checked after that line appears; checked earlier, it would pass without
  // the event having been handled.
  EXPECT_TRUE(Eventually(
      [&] { return Log().find("module start reported outside set-up") != std::string::npos; },
      30000));
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  // A second attempt makes no second socket.
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_FALSE(engine_->initModule());
  EXPECT_EQ(Peek(*engine_).socket(), first);
}

// A failure that the module reports itself reaches the host as error 31, besides the false from
// initModule. The host gets no initModuleSuccess report to contradict it.
TEST_F(EngineTest, ModuleThatFailsToStartGivesError31AndFalse) {
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Fail);
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_FALSE(engine_->initModule());
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_FALSE(Peek(*engine_).stateRequestRunning());
  qvrtc_test::HostEvent e;
  ASSERT_TRUE(host_.WaitFor("onError", &e, 1000));
  EXPECT_EQ(e.code, 31);
  EXPECT_EQ(e.text, "onInitWebRtcModuleFailed");
  EXPECT_FALSE(Reported("initModuleSuccess"));
}

TEST_F(EngineTest, KernelCreateRefusedIsFalse) {
  // The refusal comes from the call itself, so there is no start event to wait for.
  pct::SetResult(pct::OP_KERNEL_CREATE, false);
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_FALSE(engine_->initModule());
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_TRUE(Reported("errorInfo", "m_pManager->KernelCreate() failed!"));
}

// However the module fails to start, the engine is left stopped with the host's handler, so the
// host's next set-up (initEngine, initModule) runs from the start and succeeds.
TEST_F(EngineTest, AModuleThatDoesNotStartLeavesTheEngineStoppedForTheNextSetUp) {
  // Each case pairs one way of failing with the error text that proves this path was taken, since
  // all three return the same false and leave the same states.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* errorText;
  } cases[] = {
      {"KernelCreate refused", [] { pct::SetResult(pct::OP_KERNEL_CREATE, false); },
       "m_pManager->KernelCreate() failed!"},
      {"failure reported",
       [] { pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Fail); },
       "WebRTC module failed to start"},
      {"no report in time",
       [this] {
         // The short wait is for this case, which has to sit it out. The loop sets 30000 again
         // before each set-up, so 300 does not carry over into a start that should succeed.
         Peek(*engine_).setModuleWaitMs(300);
         pct::SetEventMode(WEBRTC_EVENT_MODULE_STARTED, pct::EventMode::Silent);
       },
       "m_pManager->KernelCreate() NOT RETURN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the results and event modes of the previous round; the simulated devices are asked
    // for again after each reset. The same pair runs a second time below, between the failure and
    // the retry, so that the retry meets a working manager.
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    Peek(*engine_).setModuleWaitMs(30000);
    host_.Clear();
    ASSERT_TRUE(engine_->initEngine());
    // Arranged after initEngine has succeeded, so the fault strikes initModule alone.
    c.arrange();
    // Counted just before the failing call, so the +1 below proves that the failure path shuts the
    // manager down exactly once: neither left running nor stopped twice.
    const int uninits = pct::Calls(pct::OP_MANAGER_UNINIT);
    EXPECT_FALSE(engine_->initModule());
    EXPECT_TRUE(Reported("errorInfo", c.errorText));
    EXPECT_EQ(Peek(*engine_).engineState(), engine_stoped);
    EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
    EXPECT_EQ(pct::Calls(pct::OP_MANAGER_UNINIT), uninits + 1);
    EXPECT_FALSE(pct::WorkerRunning());
    EXPECT_FALSE(Peek(*engine_).reportQueue().running());
    EXPECT_FALSE(Peek(*engine_).stateRequestRunning());
    // Stopped, the engine refuses the module until it is started again.
    EXPECT_FALSE(engine_->initModule());

    pct::Reset();
    pct::ForceSimulatedDevices(true);
    Peek(*engine_).setModuleWaitMs(30000);
    ASSERT_TRUE(engine_->initEngine());
    ASSERT_TRUE(engine_->initModule());
    EXPECT_EQ(Peek(*engine_).moduleState(), module_initialized);
    EXPECT_TRUE(Peek(*engine_).stateRequestRunning());
    // The handler set before the failure still hears the manager.
    pct::InjectEvent(WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED);
    EXPECT_TRUE(host_.WaitFor("onAudioDeviceInserted", nullptr, 30000));
    EXPECT_TRUE(engine_->unInitModule());
    EXPECT_TRUE(engine_->unInitEngine());
    // The handler survives a failed start, but this round ended in a full stop, so it is set again
    // before the next case begins.
    engine_->setCallback(&host_, &host_.observer);
  }
}

// unInitEngine without unInitModule leaves the request thread running while the module state says
// uninitialized. The next initModule must therefore deal with the old thread and cannot trust the
// state alone.
TEST_F(EngineTest, ReinitialisationAfterForcedStopRestartsTheRequestThread) {
  StartAll();
  ASSERT_TRUE(Peek(*engine_).stateRequestRunning());
  EXPECT_TRUE(engine_->unInitEngine());  // forces the module state down, thread still alive
  ASSERT_TRUE(engine_->initEngine());
  pct::SetResult(pct::OP_KERNEL_CREATE, true);
  ASSERT_TRUE(engine_->initModule());  // a second thread over the first would end the process
  EXPECT_TRUE(Peek(*engine_).stateRequestRunning());
  EXPECT_TRUE(engine_->unInitModule());
}

// Stopping the engine while in a room still succeeds. The client state is forced to client_leaved
// and the log names the state it was in, so a host that forgot leaveRoom can find out why.
TEST_F(EngineTest, UnInitEngineWhileJoinedForcesTheClientState) {
  StartAll();
  FakeJoined(5, {});
  ASSERT_EQ(Peek(*engine_).clientState(), client_joined);
  EXPECT_TRUE(engine_->unInitEngine());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_NE(Log().find("error in engine stoped! : m_client_state != client_state::client_leaved, "
                       "current m_client_state = client_joined"),
            std::string::npos);
}

// The connection opened and dropped again before the join request could go: the socket refuses
// the request, no answer will ever come, and the host hears the join's end once.
TEST_F(EngineTest, AJoinRequestThatCannotBeSentEndsTheJoinWithAnError) {
  StartAll();
  // A join stores the room; its token request fails (nothing listens there).
  engine_->joinRoom("https://127.0.0.1:1", "https", "room", 1, "u", 5, 2, 60, "linux", "1", "b");
  ASSERT_TRUE(
      host_.WaitFor("onError", nullptr, 30000, [](const HostEvent& e) { return e.code == 28; }));
  ASSERT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }, 30000));
  // Removes the first join's error 28; the count of exactly one onError at the end relies on this.
  host_.Clear();
  // As if that join had reached its connection: the socket never opened, so it sends nothing.
  Peek(*engine_).forceClientState(client_joining);
  // Called directly on the test's thread, and the state is checked with no wait: the failed send
  // has to end the join before onConnected returns. The host's error may come later, so that one
  // is waited for.
  engine_->onConnected(engine_.get());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  HostEvent e;
  ASSERT_TRUE(host_.WaitFor("onError", &e, 30000));
  EXPECT_EQ(e.code, 21);
  EXPECT_TRUE(Reported("errorInfo", "m_pWebSocket->joinRoom failed"));
  // A late connection event of the ended join says nothing more.
  engine_->onConnected(engine_.get());
  EXPECT_EQ(host_.CountOf("onError"), 1);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
}

// Every bad argument is refused before anything is stored. A null room, a null user, room type 0
// and role 0 share one error text, which names only the role, while a bad connection type has its
// own. The type is compared by case, so "HTTPS" is refused where "https" passes, and null counts
// as unknown.
TEST_F(EngineTest, JoinChecks) {
  StartAll();
  struct Case {
    const char* room;
    const char* user;
    int roomType;
    int roleType;
    const char* connType;
    const char* error;
  } cases[] = {
      {nullptr, "u", 1, 2, "https", "qvRoleType == ROLE_UNKNOWN"},
      {"r", nullptr, 1, 2, "https", "qvRoleType == ROLE_UNKNOWN"},
      {"r", "u", 0, 2, "https", "qvRoleType == ROLE_UNKNOWN"},
      {"r", "u", 1, 0, "https", "qvRoleType == ROLE_UNKNOWN"},
      {"r", "u", 1, 2, "HTTPS", "joinRoom failed, connType == enumUnknown"},
      {"r", "u", 1, 2, "wss", "joinRoom failed, connType == enumUnknown"},
      {"r", "u", 1, 2, nullptr, "joinRoom failed, connType == enumUnknown"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same text, so without clearing, one case could pass on the report
    // of the case before it.
    Peek(*engine_).reports().Clear();
    EXPECT_FALSE(engine_->joinRoom("https://127.0.0.1:1", c.connType, c.room, c.roomType, c.user, 7,
                                   c.roleType, 60, "linux", "1.0", "b"));
    EXPECT_TRUE(Reported("errorInfo", c.error))
        << (c.room ? c.room : "null") << " " << (c.connType ? c.connType : "null");
    EXPECT_FALSE(Reported("sdkVer"));  // nothing stored, nothing queued
    EXPECT_EQ(Peek(*engine_).roomName(), "");
    EXPECT_EQ(Peek(*engine_).localUid(), 0u);
  }
}

// True from joinRoom means that the join was started, not that it succeeded; the failure follows
// as error 28. The room name and uid stay stored after this failure, unlike after leaveRoom, which
// empties them. FakeJoined depends on that difference.
TEST_F(EngineTest, JoinRoomStoresTheRoomAndUid) {
  StartAll();
  // Token service unreachable: the join starts, then fails (the host hears it) after storing
  // the room data.
  EXPECT_TRUE(engine_->joinRoom("https://127.0.0.1:1", "https", "lesson-9", 1, "900000007",
                                900000007, 3, 45, "linux", "1.0", "b"));
  HostEvent failed;
  ASSERT_TRUE(host_.WaitFor("onError", &failed, 5000));
  EXPECT_EQ(failed.code, 28);
  EXPECT_TRUE(Eventually([&] { return Peek(*engine_).clientState() == client_leaved; }));
  EXPECT_EQ(Peek(*engine_).roomName(), "lesson-9");
  EXPECT_EQ(Peek(*engine_).localUid(), 900000007u);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_TRUE(Reported("getToken"));
  EXPECT_TRUE(Reported("errorInfo", "m_strRoomToken is empty, m_pWebSocket->getToken failed!"));
  EXPECT_TRUE(Reported("sdkVer", "\"sdkVer\":\"1.0.1.5\""));
  EXPECT_TRUE(Reported(
      "deviceInfo",
      "\"microphone_devices\":[{\"id\":\"sim-mic-0\",\"name\":\"Simulated Microphone\"}]"));
  EXPECT_TRUE(Reported("deviceInfo", "\"cur_speaker_id\":\"sim-speaker-0\""));
}

// Two remote streams are listed, but the two live peers are the subscription to uid 7 (stream 55)
// and the local publish (stream 77, uid 5). Uid 8 is not subscribed and has no peer. A peer goes
// live on onStarted, not on subscribe or publish, so both events are fed before the count. Leaving
// must stop both directions and then empty the room name, uid and stream list.
TEST_F(EngineTest, LeaveStopsEveryPeerConnection) {
  StartAll();
  FakeJoined(5, {{55, 7}, {66, 8}});
  EXPECT_EQ(Peek(*engine_).remoteStreams().size(), 2u);
  ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  engine_->subscribe(nullptr, 7,
                     &attr);  // the socket is not connected: false, but a peerId is taken
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_SUBSCRIBE, 55, 7);
  engine_->publish(nullptr, &attr);
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_PUBLISH, 77, 5);
  ASSERT_EQ(pct::LivePeers().size(), 2u);
  EXPECT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(pct::LivePeers().empty());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_EQ(Peek(*engine_).roomName(), "");
  EXPECT_EQ(Peek(*engine_).localUid(), 0u);
  EXPECT_TRUE(Peek(*engine_).remoteStreams().empty());
  EXPECT_TRUE(Reported("leaveRoomSuccess"));
  EXPECT_NE(Log().find(" -- Step (7) StopPeerConnectionSync finish"), std::string::npos);
  EXPECT_FALSE(engine_->leaveRoom());  // not joined any more
}

TEST_F(EngineTest, APeerStopThatNeverComesMakesLeaveFalseAfterTheWait) {
  StartAll();
  Peek(*engine_).setPeerStopWaitMs(300);
  FakeJoined(5, {{55, 7}});
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  engine_->subscribe(nullptr, 7, &attr);
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_SUBSCRIBE, 55, 7);
  // Set after the peer is live: the stop is accepted, but its report does not arrive.
  pct::SetEventMode(WEBRTC_EVENT_PEER_STOPPED, pct::EventMode::Silent);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_->leaveRoom());
  // The lower limit shows that leave really waited the 300 ms and did not give up early. The false
  // result speaks of the peer alone; the client still ends in client_leaved, so the host can join
  // again.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_TRUE(Reported("errorInfo", "m_pManager->StopPeerConnection() NOT RETURN"));
}

TEST_F(EngineTest, AStopRefusedByTheManagerEndsTheWaitAtOnce) {
  StartAll();
  FakeJoined(5, {{55, 7}});
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  // No onStarted follows, so no peer is live, but the peerId taken here is enough for leave to
  // attempt a stop, which the manager then refuses.
  engine_->subscribe(nullptr, 7, &attr);
  pct::SetResult(pct::OP_STOP_PEER, false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine_->leaveRoom());  // the signalled wait counts as a stop
  // A refused stop brings no stopped event, so the refusal itself must release the waiting leave.
  // The limit catches a leave that sits out its wait instead.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(Reported("errorInfo", "m_pManager->StopPeerConnection failed!"));
}

// The peerIds can be followed by number. If the first publish takes n, the second takes n+1 and
// the first subscribe n+2. The repeated subscribe takes n+3, uid 99 takes none, and the last
// subscribe takes n+4, which is sub + 2. Had uid 99 used one up, the last check would see sub + 3.
TEST_F(EngineTest, PublishAndSubscribeAgainReplaceTheirPeerConnections) {
  StartAll();
  FakeJoined(5, {{55, 7}});
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  engine_->publish(nullptr, &attr);
  int first = Peek(*engine_).localStream().peerId;
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_PUBLISH, 77, 5);
  ASSERT_EQ(pct::LivePeers(), std::vector<int>{first});
  engine_->publish(nullptr, &attr);
  int second = Peek(*engine_).localStream().peerId;
  EXPECT_EQ(second, first + 1);
  // The list is empty, not holding the second peer, because the new one goes live when its own
  // onStarted arrives. The same holds after the repeated subscribe below.
  EXPECT_TRUE(pct::LivePeers().empty());  // the first one was stopped, not leaked
  engine_->subscribe(nullptr, 7, &attr);
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_SUBSCRIBE, 55, 7);
  int sub = Peek(*engine_).remoteStreams()[0].peerId;
  EXPECT_EQ(sub, second + 1);  // one counter for both directions
  engine_->subscribe(nullptr, 7, &attr);
  EXPECT_TRUE(pct::LivePeers().empty());
  // A uid that is not in the room consumes no peerId.
  EXPECT_FALSE(engine_->subscribe(nullptr, 99, &attr));
  engine_->subscribe(nullptr, 7, &attr);
  EXPECT_EQ(Peek(*engine_).remoteStreams()[0].peerId, sub + 2);
}

// Local and remote mutes report failure differently. A local mute returns true even when the
// manager refuses, so error 37 is the host's sign of it; a remote mute returns the manager's
// result and also raises error 38. The texts are matched too, because audio and video share a
// code.
TEST_F(EngineTest, MutesThatFailReportToTheHost) {
  StartAll();
  FakeJoined(5, {{55, 7}});
  pct::SetResult(pct::OP_MUTE_LOCAL_AUDIO, false);
  pct::SetResult(pct::OP_MUTE_LOCAL_VIDEO, false);
  EXPECT_TRUE(engine_->muteLocalAudio(true));  // true whatever the manager said
  EXPECT_TRUE(engine_->muteLocalVideo(true));
  ASSERT_TRUE(host_.WaitFor("onError", nullptr, 100, [](const auto& e) {
    return e.code == 37 && e.text == "m_pManager->MuteLocalAudio failed!";
  }));
  ASSERT_TRUE(host_.WaitFor("onError", nullptr, 100, [](const auto& e) {
    return e.code == 37 && e.text == "m_pManager->MuteLocalVideo failed!";
  }));
  EXPECT_NE(Log().find("m_pManager->MuteLocalAudio() called! return value = 0, mute = [true]"),
            std::string::npos);
  // Remote mutes: the manager's result; an unknown uid is refused.
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  // Gives uid 7 a live peer first, so the remote mutes below reach the manager and are not turned
  // away for want of a stream.
  engine_->subscribe(nullptr, 7, &attr);
  engine_->onStarted(engine_.get(), QVSOCKET_KIND_SUBSCRIBE, 55, 7);
  EXPECT_TRUE(engine_->muteRemoteAudio(7, true));
  pct::SetResult(pct::OP_MUTE_REMOTE_VIDEO, false);
  EXPECT_FALSE(engine_->muteRemoteVideo(7, true));
  ASSERT_TRUE(host_.WaitFor("onError", nullptr, 100, [](const auto& e) {
    return e.code == 38 && e.text == "m_pManager->MuteRemoteVideo failed!";
  }));
  EXPECT_FALSE(engine_->muteRemoteAudio(42, true));
  EXPECT_TRUE(Reported("errorInfo", "No corresponding stream was found. uid = 42"));
}

// Walks one remote user through the stream list, which keeps a single stream per uid. Repeating 55
// for uid 7 changes nothing; 57 for uid 7 drops the old stream and tells the host of both the
// expiry and the new arrival. Streams under the local uid 5 are skipped, in the join list as well
// as in onAddStream.
TEST_F(EngineTest, SignallingEventsForStreams) {
  StartAll();
  FakeJoined(5, {{55, 7}, {56, 5}});  // the local uid's own stream is not a remote one
  qvrtc_test::HostEvent joined;
  ASSERT_TRUE(host_.WaitFor("onJoinRoom", &joined));
  EXPECT_EQ(joined.users, std::vector<unsigned>{7});
  EXPECT_EQ(joined.text, "room");
  SocketStreamDesc again{55, 7}, newer{57, 7}, mine{58, 5};
  engine_->onAddStream(engine_.get(), &again);  // already listed
  engine_->onAddStream(engine_.get(), &mine);
  EXPECT_EQ(host_.CountOf("onRemoteJoined"), 0);
  engine_->onAddStream(engine_.get(), &newer);  // replaces uid 7's older stream
  EXPECT_EQ(host_.CountOf("onExpiredUidDeleted"), 1);
  EXPECT_EQ(host_.CountOf("onRemoteJoined"), 1);
  engine_->onRemoveStream(engine_.get(), 57, 7);
  EXPECT_EQ(host_.CountOf("onRemoteLeaved"), 1);
  EXPECT_TRUE(Peek(*engine_).remoteStreams().empty());
  // The same removal again finds nothing and ends in an error report, with no second
  // onRemoteLeaved wanted.
  engine_->onRemoveStream(engine_.get(), 57, 7);
  EXPECT_TRUE(Reported("errorInfo", "No corresponding stream was found. uid = 7"));
  // Uid 7 has just been removed, yet the notice is still passed on: mute notices are not checked
  // against the stream list. The last value, 9, lies outside the accepted kinds.
  SocketMuteNotice n{1, 0, 3, 7, 57, 9};
  engine_->onMediaMuted(engine_.get(), &n);
  qvrtc_test::HostEvent m;
  ASSERT_TRUE(host_.WaitFor("onMediaMuted", &m));
  EXPECT_EQ(m.mute.audioMuted, 1);
  EXPECT_EQ(m.mute.extra, 3);
  EXPECT_EQ(m.mute.uid, 7u);
  EXPECT_EQ(m.mute.kind, 0);  // a kind outside 0-3 is given as 0
}

// Several socket error types fold into one host code, such as 1 and 2 into 19, or 4 and 9 into 24.
// Types without a mapping, here 0 and 14, give code 0 but still reach the host with their text.
// Type 3 is kept out of the table because it also ends the join, and is tried separately below.
TEST_F(EngineTest, SocketErrorsMapToHostCodes) {
  StartAll();
  struct Case {
    int type;
    int code;
  } cases[] = {{1, 19}, {2, 19}, {4, 24},  {9, 24},  {5, 25},  {10, 25}, {6, 21},
               {7, 22}, {8, 23}, {11, 26}, {12, 27}, {13, 28}, {0, 0},   {14, 0}};
  for (const auto& c : cases) {
    // The text carries the type number. Since codes repeat and the host's record is not cleared
    // between cases, matching "info-2" as well as 19 keeps type 2 from passing on type 1's event.
    SocketErrorInfo info{std::to_string(c.type), "info-" + std::to_string(c.type)};
    engine_->onError(engine_.get(), c.type, &info);
    EXPECT_TRUE(host_.WaitFor("onError", nullptr, 100, [&](const auto& e) {
      return e.code == c.code && e.text == info.errorInfo;
    })) << c.type;
  }
  engine_->onError(nullptr, 1, nullptr);  // nothing happens
  // Type 3 leaves the room.
  FakeJoined(5, {});
  SocketErrorInfo info{"3", "gave up"};
  engine_->onError(engine_.get(), 3, &info);
  EXPECT_TRUE(host_.WaitFor("onError", nullptr, 100, [](const auto& e) { return e.code == 20; }));
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
}

TEST_F(EngineTest, DeviceEventsReachTheHost) {
  StartAll();
  for (int code : {64, 65, 80, 81}) pct::InjectEvent(code);
  EXPECT_TRUE(host_.WaitFor("onAudioDeviceInserted"));
  EXPECT_TRUE(host_.WaitFor("onAudioDeviceRemoved"));
  EXPECT_TRUE(host_.WaitFor("onVideoDeviceInserted"));
  EXPECT_TRUE(host_.WaitFor("onVideoDeviceRemoved"));
  // Called on the engine directly: a peer-stopped event without data cannot say which peer it
  // means and is refused, whereas the module-started event is accepted with null in the time-out
  // test.
  EXPECT_FALSE(engine_->onEvent(WEBRTC_EVENT_PEER_STOPPED, nullptr));
}

}  // namespace

// Statistics: rates from the manager's counters, the statistics timer and the state-request
// thread, the host's statistics and the server's state records, over devcloud's signalling and
// media servers and the real WebRTC wrapper.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "signalling_setup.h"
#include "stream_stats.h"
#include "test_host.h"
#include "testing/devcloud_signalling.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvrtc;
using namespace std::chrono_literals;
namespace pct = peerconnection_testing;
using qvrtc_test::HostEvent;
using qvrtc_test::kPeer;
using qvrtc_test::kUid;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- counters and rates

void SetWord(TWebrtc_ST_Media& m, int offset, int32_t v) {
  // The offset counts bytes from the start of the media block, so the position of `word` is taken
  // off before dividing by the 4-byte word size. It must not lie before `word` and must be a
  // multiple of 4 from it: offsets 280 and 284 fill two neighbouring elements.
  m.word[(offset - static_cast<int>(offsetof(TWebrtc_ST_Media, word))) / 4] = v;
}

// Running totals as the manager counts them, not amounts per interval. A test gets a rate by
// applying two records with later time stamps and higher totals.
struct Counters {
  uint64_t bytes = 0;
  int32_t packets = 0;
  int32_t lost = 0;
};

// One manager record: audio block first, video second, as the wrapper delivers them.
tFrontState Record(int32_t peerId, bool send, uint64_t timeMs, Counters video,
                   Counters audio = {}) {
  tFrontState r{};
  r.peerId = peerId;
  // The index fixes which block is which, so the media type set here has to agree with it. A
  // caller that leaves out `audio` gets an audio block with zero totals.
  for (int b = 0; b < 2; ++b) {
    TWebrtc_ST_Media& m = r.media[b];
    const Counters& c = b == 0 ? audio : video;
    // Both blocks share one time stamp; the gap between the stamps of two records is the interval
    // a rate is divided by.
    m.timestamp = timeMs;
    m.mediaType = b == 0 ? TWebrtc_ST_Media::AUDIO : TWebrtc_ST_Media::VIDEO;
    m.mode = send ? TWebrtc_ST_Media::SEND : TWebrtc_ST_Media::RECEIVE;
    (send ? m.sentBytes : m.recvBytes) = c.bytes;
    (send ? m.sentPackets : m.recvPackets) = c.packets;
    // The loss total has no named field here and is written by byte offset, at the same place in
    // the audio and the video block.
    SetWord(m, 184, c.lost);
  }
  TWebrtc_ST_Media& v = r.media[1];
  // The words below are set in every record, whatever its direction. The tests then check that a
  // sending peer yields the sent frame rate, 15, and a receiving one the received frame rate, 20.
  SetWord(v, 216, 15);  // sent frame rate
  // These two come back as the width and height of the remote statistics.
  SetWord(v, 280, 320);
  SetWord(v, 284, 240);
  SetWord(v, 288, 20);  // received frame rate
  SetWord(v, 304, 33);  // delay
  // Goes into the audio block, unlike the words above, and comes back unchanged as
  // `localAudioWord192` or `audioWord192`.
  SetWord(r.media[0], 192, 7);
  return r;
}

// Bytes times 8 over milliseconds gives kbit/s directly: 125,000 * 8 / 1000 = 1000, and 62,500 * 8
// / 500 = 1000 for the half-second case.
TEST(StatsRates, Table) {
  struct Case {
    const char* what;
    // Each initialiser reads time in ms, bytes, packets, lost.
    CalAux::Counters prev, cur;
    // Chooses what loss is measured against. False divides by the new packets alone, 5 / 100; true
    // divides by received plus lost, 5 / (95 + 5), which keeps 50 received and 60 lost at 54.5 %
    // where the plain quotient would give 120 %.
    bool overExpected;
    double kbps, loss;
  } cases[] = {
      {"125,000 B and 100 packets over 1000 ms, 5 lost",
       {1000, 0, 0, 0},
       {2000, 125000, 100, 5},
       false,
       1000,
       5},
      {"no new packets: loss 0, not a division by zero",
       {1000, 500, 100, 5},
       {2000, 500, 100, 5},
       false,
       0,
       0},
      {"receiver: 95 received and 5 lost of 100 expected",
       {1000, 0, 0, 0},
       {1500, 62500, 95, 5},
       true,
       1000,
       5},
      {"receiver: more lost than received stays below 100 %",
       {1000, 0, 0, 0},
       {2000, 0, 50, 60},
       true,
       0,
       60.0 / 110 * 100},
      {"receiver: nothing received, all lost", {1000, 0, 0, 0}, {2000, 0, 0, 5}, true, 0, 100},
      {"counters that went backwards count as 0",
       {1000, 5000, 100, 10},
       {2000, 1000, 50, 5},
       false,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockRates r = ComputeRates(c.prev, c.cur, c.overExpected);
    EXPECT_NEAR(r.kbps, c.kbps, 1e-9);
    EXPECT_NEAR(r.loss, c.loss, 1e-9);
  }
}

// A room with one local peer connection (7) and one remote one (8); everything else is gone.
class StreamStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { LogMgr::GetInstance()->ResetForTesting(); }
  // Lets a test pass a braced list. Inside, `records` has a name and is therefore an lvalue, so
  // the call picks the overload below and does not recurse.
  void Apply(std::vector<tFrontState>&& records) { Apply(records); }
  // Takes the caller's own vector because Apply marks rejected records in place, and a test reads
  // those marks afterwards.
  void Apply(std::vector<tFrontState>& records) {
    stats_.Apply(
        records.data(), static_cast<int>(records.size()),
        [this](int32_t p) {
          return p == localPeer_ ? StreamStatistics::Owner::Local
                 : p == 8        ? StreamStatistics::Owner::Remote
                                 : StreamStatistics::Owner::Gone;
        },
        [this](int32_t p) { return p == localPeer_ ? kUid : kPeer; });
  }
  // For tests that expect statistics to exist: having none fails the test here, and the caller
  // goes on with a zeroed result.
  QVRTC::RtcStats Snapshot() {
    QVRTC::RtcStats s{};
    EXPECT_TRUE(stats_.Snapshot(&s));
    return s;
  }
  bool None() {
    QVRTC::RtcStats s{};
    return !stats_.Snapshot(&s);
  }

  StreamStatistics stats_;
  // Both callbacks read this at the time of each Apply, so changing it between rounds turns peer 7
  // from local into gone without touching `stats_`.
  int32_t localPeer_ = 7;
};

// A rate needs two records of the same peer, so the first round only sets the base.
TEST_F(StreamStatsTest, FirstRoundGivesNothingThenRatesAndCopiedWords) {
  Apply({Record(7, true, 1000, {0, 0, 0}, {0, 0, 0}), Record(8, false, 1000, {0, 0, 0})});
  EXPECT_TRUE(None());
  // Local video: 125,000 * 8 / 1000 ms = 1000 kbit/s, 5 lost against 100 sent. Local audio: 4,000
  // * 8 / 1000 = 32. Remote video: 250,000 * 8 / 1000 = 2000, with loss taken over 95 + 5 packets;
  // remote audio: 16.
  Apply({Record(7, true, 2000, {125000, 100, 5}, {4000, 50, 0}),
         Record(8, false, 2000, {250000, 95, 5}, {2000, 50, 0})});
  QVRTC::RtcStats s = Snapshot();
  EXPECT_EQ(s.localUid, kUid);
  EXPECT_DOUBLE_EQ(s.localVideoBitrate, 1000);
  EXPECT_DOUBLE_EQ(s.localVideoLoss, 5);
  EXPECT_DOUBLE_EQ(s.localAudioBitrate, 32);
  EXPECT_DOUBLE_EQ(s.localAudioLoss, 0);
  EXPECT_EQ(s.sentFrameRate, 15);
  EXPECT_EQ(s.localAudioWord192, 7);
  ASSERT_EQ(s.remote.size(), 1u);
  const QVRTC::RtcRemoteStats& r = s.remote[0];
  EXPECT_EQ(r.uid, kPeer);
  EXPECT_DOUBLE_EQ(r.videoBitrate, 2000);
  EXPECT_DOUBLE_EQ(r.videoLoss, 5);  // 5 lost of 100 expected
  EXPECT_DOUBLE_EQ(r.audioBitrate, 16);
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  EXPECT_EQ(r.recvFrameRate, 20);
  EXPECT_EQ(r.delay, 33);
  EXPECT_EQ(r.audioWord192, 7);

  // The same time stamp again, with other counters: nothing changes.
  Apply({Record(7, true, 2000, {999999, 900, 90}), Record(8, false, 2000, {999999, 900, 90})});
  // A repeated stamp leaves an interval of zero, for which no rate exists, so the previous results
  // must stand.
  QVRTC::RtcStats same = Snapshot();
  EXPECT_DOUBLE_EQ(same.localVideoBitrate, 1000);
  EXPECT_DOUBLE_EQ(same.localVideoLoss, 5);
  ASSERT_EQ(same.remote.size(), 1u);
  EXPECT_DOUBLE_EQ(same.remote[0].videoBitrate, 2000);

  // The next round replaces the remote record of that uid rather than adding one.
  Apply({Record(8, false, 3000, {250000, 195, 5}, {2000, 100, 0})});
  // The video bytes stay at 250,000, which gives 0 kbit/s, and the 100 new packets come with no
  // new loss. Peer 7 is missing from this round, which is allowed.
  s = Snapshot();
  ASSERT_EQ(s.remote.size(), 1u);
  EXPECT_DOUBLE_EQ(s.remote[0].videoBitrate, 0);
  EXPECT_DOUBLE_EQ(s.remote[0].videoLoss, 0);
}

TEST_F(StreamStatsTest, RecordsWithBadDirectionsOrMediaTypesAreRejected) {
  // Pass 0 spoils the direction of the audio block, pass 1 the media type of the video block. One
  // bad block is enough to reject the whole record.
  for (int bad : {0, 1}) {
    SCOPED_TRACE(bad ? "media type 3" : "direction 2");
    std::vector<tFrontState> records = {Record(7, true, 1000, {}), Record(7, true, 2000, {1000})};
    for (auto& r : records) (bad ? r.media[1].mediaType : r.media[0].mode) = bad ? 3 : 2;
    Apply(records);
    // Rejection shows as a peerId set to 0 in the caller's array. Both records are spoiled, so not
    // even a base for later rates may remain.
    EXPECT_EQ(records[0].peerId, 0);
    EXPECT_EQ(records[1].peerId, 0);
    EXPECT_TRUE(None());
  }
}

// Counters of a peer connection that went away, or of an earlier one, are never the base of
// the next rates.
TEST_F(StreamStatsTest, CountersOfStoppedOrEarlierPeerConnectionsAreForgotten) {
  struct Case {
    const char* what;
    // Runs between two rounds of peer 7 and must make the first of them useless as a base.
    std::function<void()> between;
  } cases[] = {
      {"the stop result of the peer connection", [this] { stats_.DropPeer(7); }},
      {"a delivery after its stream went away",
       [this] {
         // Peer 7 now counts as gone, so this delivery has to drop its stored counters. The id is
         // put back before the next round, which is again seen as local.
         localPeer_ = 0;
         Apply({Record(7, true, 1500, {})});
         localPeer_ = 7;
       }},
      {"a new publish (another peerId)",
       [this] {
         // Peer 9 takes over as the local one for a single round, which leaves 7 as the earlier
         // connection whose counters must not be used again.
         localPeer_ = 9;
         Apply({Record(9, true, 1500, {})});
         localPeer_ = 7;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one `stats_`, so both the stored counters and the results of the previous
    // case have to go first.
    stats_.ResetLocalAux();
    stats_.ClearAll();
    Apply({Record(7, true, 1000, {})});
    c.between();
    // Had the base from 1000 ms survived, this round would give 1000 kbit/s and the check below
    // would find statistics.
    Apply({Record(7, true, 2000, {125000, 100, 5})});
    EXPECT_TRUE(None());  // a first round again
    // Measured from the round at 2000 ms: 125,000 more bytes in 1000 ms, so 1000 kbit/s.
    Apply({Record(7, true, 3000, {250000, 200, 5})});
    EXPECT_DOUBLE_EQ(Snapshot().localVideoBitrate, 1000);
  }
}

TEST_F(StreamStatsTest, DeletingAUidAndClearing) {
  Apply({Record(7, true, 1000, {}), Record(8, false, 1000, {})});
  Apply({Record(7, true, 2000, {1000, 10}), Record(8, false, 2000, {1000, 10})});
  stats_.DeleteUid(0, kUid);  // nothing
  EXPECT_EQ(Snapshot().remote.size(), 1u);
  // The second argument is the local uid. A uid that differs from it removes only that remote
  // record; an equal one, as further down, removes the local record.
  stats_.DeleteUid(kPeer, kUid);
  QVRTC::RtcStats s = Snapshot();
  EXPECT_TRUE(s.remote.empty());
  EXPECT_EQ(s.localUid, kUid);
  stats_.DeleteUid(kUid, kUid);
  EXPECT_TRUE(None());
  // One round is enough to bring statistics back here: deleting a uid drops its results but leaves
  // counters to measure from.
  Apply({Record(7, true, 3000, {2000, 20}), Record(8, false, 3000, {2000, 20})});
  EXPECT_FALSE(None());
  stats_.ClearAll();
  EXPECT_TRUE(None());
}

// ---------------------------------------------------------------- the timer and the request thread

// Counts calls; a call can be held until released.
class Counter : public SimpleTimerHandler, public StateRequestThreadEventHandler {
 public:
  void onTimer() override { Call(); }
  void onStateRequest() override { Call(); }
  int calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  // Returns once the n-th call has begun, not when it has ended, because Call counts before it
  // blocks. Calls made before the wait started count as well.
  bool WaitCalls(int n, Clock::duration limit = 5s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return calls_ >= n; });
  }
  // Clearing the flag wakes a held call; setting it only affects calls that have not yet passed
  // the wait.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> g(m_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Runs at the end of each call. It is read without the mutex, so set it only while no timer or
  // request thread is running.
  std::function<void()> inside;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool hold_ = false;
  void Call() {
    std::unique_lock<std::mutex> l(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    // Released before `inside` runs, since that may pause for a long time and `calls()` and
    // `WaitCalls()` need the mutex meanwhile.
    l.unlock();
    if (inside) inside();
  }
};

TEST(SimpleTimer, TicksOnlyWhileEnabledAndAnIntervalOfZeroDoesNotSpin) {
  Counter c;
  SimpleTimer t;
  t.SetTimer(&c, 0);  // not enabled: no thread
  EXPECT_FALSE(t.Running());
  t.Enable();
  const auto start = Clock::now();
  t.SetTimer(&c, 0);
  ASSERT_TRUE(c.WaitCalls(3));
  t.KillTimer();
  // Taken after the kill, so the time covers every tick. The bound below is an upper one, which a
  // slow machine cannot break; the added 1 allows for the division rounding down.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Each tick waits the shortest period first.
  EXPECT_LE(c.calls(), ms.count() / SimpleTimer::kMinIntervalMs + 1);
  EXPECT_FALSE(t.Running());
}

TEST(SimpleTimer, AKillEndsAWaitingTickAndAPauseInsideOne) {
  Counter c;
  SimpleTimer t;
  t.Enable();
  t.SetTimer(&c, 60000);
  const auto start = Clock::now();
  t.KillTimer();
  // Half the interval: a kill that sat out the 60 s tick would fail, while a slow machine still
  // passes.
  EXPECT_LT(Clock::now() - start, 30s);  // not one interval
  EXPECT_EQ(c.calls(), 0);               // and no last tick

  // A promise takes one value only, so a second tick would throw when it set it again.
  std::promise<bool> paused;
  c.inside = [&] { paused.set_value(t.Pause(60000)); };
  // Held before the timer starts, so the first tick is sure to be parked inside Call when the test
  // goes on.
  c.Hold(true);
  t.Enable();
  t.SetTimer(&c, 0);
  ASSERT_TRUE(c.WaitCalls(1));
  c.Hold(false);
  auto f = paused.get_future();
  // The tick pauses (or is about to); the kill ends the pause, and the tick ends.
  t.KillTimer();
  // A wait of zero shows that KillTimer returned only after the tick had finished. The false
  // result below means that the pause was cut short.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(c.calls(), 1);
}

TEST(StateRequestThread, StartingAndStoppingNeverWaitForTheManagerCall) {
  LogMgr::GetInstance()->ResetForTesting();
  Counter c;
  StateRequestThread t;
  t.SetHandler(&c);
  t.setInterval(0);
  t.Start();
  EXPECT_EQ(c.calls(), 0);  // waits for the started flag
  // Set before the started flag, otherwise the first request could run through before the test
  // holds it.
  c.Hold(true);
  t.SetStarted(true);
  ASSERT_TRUE(c.WaitCalls(1));
  // The call into the manager is held: the host's stop and a new interval still go through.
  auto stop = std::async(std::launch::async, [&] {
    t.SetStarted(false);
    t.setInterval(500);
  });
  // The stop runs on a second thread so that a blocked one shows up as a time-out here. The hold
  // is lifted before `stop.get()`, which lets the test end even then.
  EXPECT_EQ(stop.wait_for(5s), std::future_status::ready);
  c.Hold(false);
  stop.get();
  // The flag was cleared while the first call was still held, so releasing that call must not lead
  // to another.
  EXPECT_EQ(c.calls(), 1);

  // An interval of 0 does not spin.
  t.setInterval(0);
  const auto start = Clock::now();
  t.SetStarted(true);
  // The count still includes the held call from before: 4 means three new ones, and the bound
  // below takes that first one off again.
  ASSERT_TRUE(c.WaitCalls(4));
  t.Stop();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LE(c.calls() - 1, ms.count() / SimpleTimer::kMinIntervalMs + 1);
  EXPECT_FALSE(t.Running());
}

// ---------------------------------------------------------------- the engine

// Error reports whose text holds `text`.
int ErrorReports(CQvRtcEngineInternal& e, const std::string& text = "") {
  // Reports add up over the engine's life, so later expectations in a test include the earlier
  // ones.
  int n = 0;
  for (const auto& r : Peek(e).reports().Snapshot())
    n += r.eventName == "errorInfo" && r.para.find(text) != std::string::npos;
  return n;
}

class EngineStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(data_.Data().c_str(), 0755);
    LogMgr::GetInstance()->ResetForTesting();
    // Neither initEngine nor initModule is called: these tests force the state and call the
    // handlers directly, with no socket and no server.
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    engine_->setCallback(&host_, &host_.observer);
  }
  void TearDown() override {
    engine_.reset();
    LogMgr::GetInstance()->ResetForTesting();
  }
  testsupport::DataFolder data_;
  qvrtc_test::TestHost host_;
  // Declared after `host_` and so destroyed before it, because the engine keeps a pointer to the
  // host.
  std::unique_ptr<CQvRtcEngineInternal> engine_;
};

// The manager's deliveries reach the host on the timer's tick, with the machine's load.
TEST_F(EngineStatsTest, DeliveriesAndTicksWhileJoined) {
  // Stands in for a real join. The peerIds of the streams set below are what lets onState tell
  // local, remote and gone records apart.
  Peek(*engine_).forceClientState(client_joined);
  RtcStreamInfo local;
  local.uid = kUid;
  local.peerId = 7;
  Peek(*engine_).setLocalStream(local);
  RtcStreamInfo remote;
  remote.uid = kPeer;
  remote.peerId = 8;
  remote.type = TYPE_SUBSCRIBE;
  Peek(*engine_).addRemoteStream(remote);

  engine_->onTimer();  // no statistics yet: no host call
  std::vector<tFrontState> first = {Record(7, true, 1000, {}), Record(8, false, 1000, {})};
  EXPECT_TRUE(engine_->onState(first.data(), 2));
  engine_->onTimer();  // a first round gives none either
  EXPECT_EQ(host_.CountOf("onRtcStats"), 0);

  // Remote video comes to 62,500 * 8 / 1000 = 500 kbit/s and 5 lost of 100 expected. Peer 99
  // matches no stream and must not appear as a second remote entry.
  std::vector<tFrontState> second = {Record(7, true, 2000, {125000, 100, 5}),
                                     Record(8, false, 2000, {62500, 95, 5}),
                                     Record(99, false, 2000, {})};  // a peer already gone
  EXPECT_TRUE(engine_->onState(second.data(), 3));
  engine_->onTimer();
  HostEvent e;
  // No waiting time is needed, as onTimer calls the host before it returns.
  ASSERT_TRUE(host_.WaitFor("onRtcStats", &e, 0));
  EXPECT_EQ(e.stats.localUid, kUid);
  EXPECT_DOUBLE_EQ(e.stats.localVideoBitrate, 1000);
  EXPECT_DOUBLE_EQ(e.stats.localVideoLoss, 5);
  ASSERT_EQ(e.stats.remote.size(), 1u);
  EXPECT_EQ(e.stats.remote[0].uid, kPeer);
  EXPECT_DOUBLE_EQ(e.stats.remote[0].videoBitrate, 500);
  EXPECT_DOUBLE_EQ(e.stats.remote[0].videoLoss, 5);
  // An idle machine may show a CPU load of 0, but memory in use is never 0, hence the stricter
  // check on that one.
  EXPECT_GE(e.stats.cpuLoad, 0);
  EXPECT_LE(e.stats.cpuLoad, 100);
  EXPECT_GT(e.stats.memoryLoad, 0);
  EXPECT_LE(e.stats.memoryLoad, 100);
  EXPECT_EQ(ErrorReports(*engine_), 0);

  // Not joined while statistics are requested: deliveries and ticks are refused with an error
  // report, except while the room is being left; after a stop, late ones are only dropped.
  engine_->setTimerInterval(60000);  // no tick of its own during the test
  // Refusals are reported only while statistics are requested, so the request has to be running
  // before the state changes.
  ASSERT_TRUE(engine_->startStateRequest(false));
  Peek(*engine_).forceClientState(client_leaving);
  EXPECT_FALSE(engine_->onState(second.data(), 2));
  engine_->onTimer();
  EXPECT_EQ(ErrorReports(*engine_, "m_client_state != client_state::client_joined"), 0);
  Peek(*engine_).forceClientState(client_leaved);
  EXPECT_FALSE(engine_->onState(second.data(), 2));
  EXPECT_EQ(ErrorReports(*engine_, "CQvRtcEngineInternal::onState - error : m_client_state"), 1);
  engine_->onTimer();
  EXPECT_EQ(ErrorReports(*engine_, "CQvRtcEngineInternal::onTimer - error : m_client_state"), 1);
  ASSERT_TRUE(engine_->stopStateRequest());
  EXPECT_FALSE(engine_->onState(second.data(), 2));
  // Still the two from above, one from onState and one from onTimer: the delivery after the stop
  // was refused without a report.
  EXPECT_EQ(ErrorReports(*engine_), 2);
  EXPECT_EQ(host_.CountOf("onRtcStats"), 1);
}

TEST_F(EngineStatsTest, ANegativeIntervalChangesNothingAndNoSocketSendsNoSessionState) {
  // Asks for a start together with the bad interval. The whole request must be dropped: the
  // interval keeps its default of 1000, and neither the request nor the timer starts.
  engine_->onStateSendInverval(engine_.get(), true, -1);
  EXPECT_EQ(ErrorReports(*engine_, "Time interval should not be less than 0!"), 1);
  EXPECT_EQ(engine_->getTimerInterval(), 1000);
  EXPECT_FALSE(engine_->isStateRequesting());
  EXPECT_FALSE(Peek(*engine_).timerRunning());

  const int32_t head[3] = {1, 2, 3};
  QVRTC::SessionState state{head, 0, nullptr, {nullptr, nullptr, nullptr}};
  EXPECT_FALSE(engine_->sendSessionState(&state));  // no socket before initModule
}

// ---------------------------------------------------------------- over the servers

class ServerStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(data_.Data().c_str(), 0755);
    // A failed ASSERT leaves SetUp at once, with `engine_` still null; TearDown relies on that.
    ASSERT_TRUE(qvrtc_test::StartSignalling(
        server_, {"--media-server", testsupport::BuildDir() + "/bin/devcloud_media_server"}));
    pct::SetIceAddresses({"127.0.0.1"});
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    engine_->setCallback(&host_, &host_.observer);
    ASSERT_TRUE(engine_->initEngine());
    ASSERT_TRUE(engine_->initModule());
    ASSERT_TRUE(engine_->joinRoom(server_.url().c_str(), "https", "lesson-s", 1,
                                  std::to_string(kUid).c_str(), kUid, 2, 45, "linux", "5.2.0",
                                  "b"));
    ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  }
  void TearDown() override {
    // A set-up that failed early (the servers did not start) made no engine.
    if (engine_) {
      // A test may have left the room itself, so the state decides. The engine goes down before
      // the server stops, otherwise it would see a dropped connection and start to reconnect.
      if (Peek(*engine_).clientState() == client_joined) engine_->leaveRoom();
      engine_->unInitModule();
      engine_->unInitEngine();
      engine_.reset();
    }
    server_.Stop();
    pct::Reset();
    LogMgr::GetInstance()->ResetForTesting();
  }
  // Looks through the server's whole log, so 0 means that no state record has arrived since it
  // started.
  size_t StateMessages() {
    size_t n = 0;
    for (const auto& l : server_.Lines())
      n += l.find("\"event\":\"message\"") != std::string::npos &&
           l.find("\"type\":\"state\"") != std::string::npos;
    return n;
  }

  testsupport::DataFolder data_;
  testsupport::DevcloudSignalling server_;
  qvrtc_test::TestHost host_;
  std::unique_ptr<CQvRtcEngineInternal> engine_;
};

// A publishing engine's statistics rise; the server gets them only once it asks for them; the
// leave stops the timer without a last tick's error.
TEST_F(ServerStatsTest, APublishingEnginesStatisticsReachTheHostAndTheServer) {
  QVRTC::RtcVideoAttribute attr{320, 320, 240, 240, 20, 15};
  ASSERT_TRUE(engine_->publish(nullptr, &attr));
  ASSERT_TRUE(host_.WaitFor("onPublished"));
  // With `start` false the engine collects statistics and ticks every 100 ms for the host, but
  // sends nothing to the server.
  ASSERT_TRUE(server_.Command(R"({"cmd":"stateInterval","start":false,"interval":100})"));
  // The first statistics may still hold zero rates, so this waits for a tick where both audio and
  // video have risen.
  ASSERT_TRUE(host_.WaitFor("onRtcStats", nullptr, 15000, [](const HostEvent& e) {
    return e.stats.localVideoBitrate > 0 && e.stats.localAudioBitrate > 0;
  }));
  EXPECT_TRUE(engine_->isStateRequesting());
  EXPECT_EQ(engine_->getTimerInterval(), 100);
  HostEvent e;
  ASSERT_TRUE(host_.WaitFor("onRtcStats", &e, 0));
  EXPECT_EQ(e.stats.localUid, kUid);
  EXPECT_GE(e.stats.localVideoLoss, 0);
  EXPECT_LE(e.stats.localVideoLoss, 100);
  // Two more ticks: still nothing on the wire.
  const int ticks = host_.CountOf("onRtcStats");
  // Waiting for further ticks gives a wrongly sent record the chance to show up before the count
  // is checked.
  ASSERT_TRUE(host_.WaitCount("onRtcStats", ticks + 2, 15000));
  EXPECT_EQ(StateMessages(), 0u);

  ASSERT_TRUE(server_.Command(R"({"cmd":"stateInterval","start":true,"interval":100})"));
  std::string line;
  ASSERT_TRUE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"type\":\"state\"") != std::string::npos; }, &line,
      15000));
  EXPECT_NE(line.find("\"room\":\"lesson-s\""), std::string::npos) << line;
  EXPECT_NE(line.find("localVideoBitrate"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(kUid)), std::string::npos) << line;

  EXPECT_TRUE(Peek(*engine_).hasStatistics());
  ASSERT_TRUE(engine_->leaveRoom());
  // Checked without waiting: the timer must already have stopped when leaveRoom returns. A tick
  // after the state change would leave the error report looked for below.
  EXPECT_FALSE(Peek(*engine_).timerRunning());
  EXPECT_FALSE(engine_->isStateRequesting());
  EXPECT_EQ(ErrorReports(*engine_, "m_client_state != client_state::client_joined"), 0);
  EXPECT_FALSE(Peek(*engine_).hasStatistics());  // the room's statistics went with it
}

TEST_F(ServerStatsTest, SessionStateGoesToTheServer) {
  const int32_t head[3] = {4, 5, 6};
  // A flat array of three values per entry, so its length must be 3 times the count of 2 given in
  // the state; the server sees it as two nested triples.
  const int32_t triples[6] = {1, 2, 3, 7, 8, 9};
  QVRTC::SessionStateGroup g0{"cam", "ok", 1}, g1{"mic", "", 2}, g2{nullptr, nullptr, 3};
  // Holds only pointers to the locals above, which therefore have to live through the call.
  QVRTC::SessionState state{head, 2, triples, {&g0, &g1, &g2}};
  EXPECT_TRUE(engine_->sendSessionState(&state));
  std::string line;
  ASSERT_TRUE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"type\":\"session\"") != std::string::npos; },
      &line, 5000));
  EXPECT_NE(line.find("\"head\":[4,5,6]"), std::string::npos) << line;
  EXPECT_NE(line.find("\"triples\":[[1,2,3],[7,8,9]]"), std::string::npos) << line;
  EXPECT_NE(line.find("\"text0\":\"cam\""), std::string::npos) << line;
  // This value belongs to the group whose texts are both null, so null texts must not keep a group
  // from being sent.
  EXPECT_NE(line.find("\"value\":3"), std::string::npos) << line;
}

}  // namespace

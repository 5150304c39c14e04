// Event reports end to end: the report text, the queue and its worker, the Kafka producer on
// librdkafka's mock cluster, and devcloud's cluster program, with every report read back from
// the topic byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connecting_rate.h"
#include "engine_internal.h"
#include "engine_test_access.h"
#include "kafka_sender.h"
#include "log_mgr.h"
#include "mock_kafka.h"
#include "peerconnection/peerconnection_testing.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "sys_helpers.h"
#include "test_host.h"
#include "testing/child_process.h"
#include "testing/devcloud_signalling.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvrtc;
namespace pct = peerconnection_testing;
using Clock = std::chrono::steady_clock;

const char kTopic[] = "qvrtc-reports";

// librdkafka starts its threads with thrd_create, which the thread sanitizer does not see: its
// threads crash there on their first allocation. Under it only what runs without librdkafka is
// tested (the queue with a sender of the test's own).
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_LIBRDKAFKA() GTEST_SKIP() << "librdkafka cannot run under the thread sanitizer"
#else
#define SKIP_WITHOUT_LIBRDKAFKA() (void)0
#endif

std::string KafkaProgram() { return testsupport::BuildDir() + "/devcloud/devcloud_kafka_cluster"; }

// The mock cluster of every test here, with the reports' topic.
class MockCluster : public qvrtc_test::MockKafka {
 public:
  MockCluster() : MockKafka(kTopic) {}
};

// The topic read from its beginning by devcloud's reader: each payload with its line feed.
std::vector<std::string> ReadTopic(const std::string& bootstrap, size_t count, int quietMs = 5000) {
  testsupport::ChildProcess reader;
  EXPECT_TRUE(reader.Start({KafkaProgram(), "--consume", bootstrap, "--topic", kTopic, "--count",
                            std::to_string(count), "--wait-ms", std::to_string(quietMs)}));
  reader.Stop(quietMs + 15000);  // it ends by itself after `count` messages or the silence
  std::vector<std::string> out;
  for (const auto& l : reader.Lines()) out.push_back(l + "\n");
  return out;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errs;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
  return v;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Points the engine log into the data folder; the path of the log file.
std::string OpenLog(const testsupport::DataFolder& data) {
  mkdir(data.Data().c_str(), 0755);
  LogMgr::GetInstance()->ResetForTesting();
  LogMgr::GetInstance()->Init(getLogDir() + "qvrtc.log");
  return getLogDir() + "qvrtc.log";
}

// Every report read back must be the text the engine writes for its members: compact, members
// in byte order, one final line feed, para a string.
void ExpectWellFormed(const std::string& msg) {
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg.find('\n'), msg.size() - 1) << msg;
  Json::Value v = Parse(msg);
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.getMemberNames(), (std::vector<std::string>{"appVer", "eventName", "lessonID", "para",
                                                          "platform", "roleType", "sdkInstanceSign",
                                                          "sdkVer", "timestamp", "uid"}));
  EXPECT_TRUE(v["para"].isString());
  EXPECT_TRUE(v["uid"].isUInt());
  ReportFields f;
  f.appVer = v["appVer"].asString();
  f.eventName = v["eventName"].asString();
  f.lessonID = v["lessonID"].asString();
  f.para = v["para"].asString();
  f.roleType = v["roleType"].asString();
  f.sdkInstanceSign = v["sdkInstanceSign"].asString();
  f.sdkVer = v["sdkVer"].asString();
  f.timestamp = v["timestamp"].asString();
  f.uid = v["uid"].asUInt();
  EXPECT_EQ(ReportText(f), msg);
  EXPECT_TRUE(
      std::regex_match(f.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)")))
      << f.timestamp;
}

std::vector<std::string> Names(const std::vector<std::string>& messages) {
  std::vector<std::string> names;
  for (const auto& m : messages) names.push_back(Parse(m)["eventName"].asString());
  return names;
}

TEST(ReportText, MembersInByteOrderParaAsTextAndOneLineFeed) {
  ReportFields f;
  f.appVer = "5.2.0";
  f.eventName = "onAddStream";
  f.lessonID = "课堂-7";
  f.para = UidPara(42);
  f.roleType = "student";
  f.sdkInstanceSign = "{0A1B2C3D-0000-1111-2222-333344445555}";
  f.sdkVer = "1.0.1.5";
  f.timestamp = "2026-12-17 10:00:00.007";
  f.uid = 900000007;
  EXPECT_EQ(ReportText(f),
            "{\"appVer\":\"5.2.0\",\"eventName\":\"onAddStream\",\"lessonID\":\"课堂-7\","
            "\"para\":\"{\\\"uid\\\":42}\\n\",\"platform\":\"windows\",\"roleType\":\"student\","
            "\"sdkInstanceSign\":\"{0A1B2C3D-0000-1111-2222-333344445555}\",\"sdkVer\":\"1.0.1.5\","
            "\"timestamp\":\"2026-12-17 10:00:00.007\",\"uid\":900000007}\n");
}

TEST(ReportText, ParaBuilders) {
  struct {
    std::string para, expected;
  } cases[] = {
      {UidPara(0), "{\"uid\":0}\n"},
      {UidPara(4294967295u), "{\"uid\":4294967295}\n"},
      {ErrorPara("a \"quoted\"\ttext"), "{\"error\":\"a \\\"quoted\\\"\\ttext\"}\n"},
      {ErrorPara(""), "{\"error\":\"\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.para, c.expected);
  const std::string v = VersionPara("5.2.0", "1.0.1.5");
  EXPECT_EQ(v.rfind("{\"appVer\":\"5.2.0\",\"platform\":\"", 0), 0u) << v;
  EXPECT_NE(v.find("\",\"sdkVer\":\"1.0.1.5\"}\n"), std::string::npos) << v;
}

// Reports are written without the JSON library; the bytes must stay the library's, whatever
// the texts hold. One buffer serves every case, as a reporting thread's does.
TEST(ReportText, WrittenReportHasTheJsonLibrarysBytes) {
  const std::string controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s;
  }();
  const std::string withNul("a\0b", 3);
  const std::string texts[] = {
      "",
      "plain",
      "课堂-7 ✓ 😀",  // UTF-8 of two, three and four bytes
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      controls,
      withNul,
      "\x7F del",
      "\xFF\xFE broken \xE4\xB8 utf-8 \xC0\xAF",  // not UTF-8: passed on as bytes
      std::string(5000, 'x') + "\"",
      ErrorPara("line 1\nline 2 \"课\""),
  };
  std::string out;
  for (const std::string& text : texts) {
    for (int member = 0; member < 8; ++member) {
      ReportFields f;
      f.appVer = "5.2.0";
      f.eventName = "errorInfo";
      f.lessonID = "lesson-1";
      f.para = UidPara(7);
      f.roleType = "teacher";
      f.sdkInstanceSign = "{0A1B2C3D-0000-1111-2222-333344445555}";
      f.sdkVer = "1.0.1.5";
      f.timestamp = "2026-12-17 10:00:00.007";
      f.uid = member == 0 ? 0 : 4294967295u - member;
      std::string* fields[] = {&f.appVer,   &f.eventName,       &f.lessonID, &f.para,
                               &f.roleType, &f.sdkInstanceSign, &f.sdkVer,   &f.timestamp};
      *fields[member] = text;
      WriteReportText({f.appVer, f.eventName, f.lessonID, f.para, f.roleType, f.sdkInstanceSign,
                       f.sdkVer, f.timestamp, f.uid},
                      out);
      ASSERT_EQ(out, ReportText(f)) << "member " << member << ", text " << text.substr(0, 40);
    }
  }
}

// The queue's storage: texts of any length (empty, long, with NULs) leave whole and in order,
// also when pushes go on behind a front that has already moved, and after a swap.
TEST(ReportQueue, TextQueueKeepsTextsWholeAndInOrder) {
  TextQueue queue;
  std::vector<std::string> pushed;
  size_t taken = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const size_t k = pushed.size();
      std::string text = k % 7 == 0   ? std::string()
                         : k % 5 == 0 ? std::string(70000 + k, 'x')  // past the reserve
                                      : "text " + std::to_string(k) + std::string("\0z", 2);
      pushed.push_back(text);
      queue.push_back(text);
    }
  };
  auto take = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.front(), pushed[taken++]) << "text " << taken - 1;
      queue.pop_front();
    }
  };
  push(10);
  take(7);
  push(40);
  TextQueue other;
  other.swap(queue);
  EXPECT_TRUE(queue.empty());
  queue.swap(other);
  take(20);
  push(25);
  take(pushed.size() - taken);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0u);
  push(3);  // emptied storage is used again
  take(3);
}

// The engine against a mock cluster; the WebRTC stand-in simulates its devices.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LIBRDKAFKA();
    kafka_ = std::make_unique<MockCluster>();
    log_ = OpenLog(data_);
    LogMgr::GetInstance()->ResetForTesting();  // the engine opens it
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    Peek(*engine_).setModuleWaitMs(5000);
    engine_->setCallback(&host_, &host_.observer);
    engine_->setConnectRateSvrInfo(kafka_->bootstrap().c_str(), kTopic);
  }
  void TearDown() override {
    if (!engine_) return;
    if (Peek(*engine_).engineState() == engine_started) engine_->unInitEngine();
    engine_.reset();
    pct::Reset();
    LogMgr::GetInstance()->ResetForTesting();
  }
  std::string Log() { return testsupport::ReadFile(log_); }
  std::vector<std::string> Recorded() {
    std::vector<std::string> names;
    for (const auto& r : Peek(*engine_).reports().Snapshot()) names.push_back(r.eventName);
    return names;
  }

  testsupport::DataFolder data_;
  std::string log_;
  std::unique_ptr<MockCluster> kafka_;
  qvrtc_test::TestHost host_;
  std::unique_ptr<CQvRtcEngineInternal> engine_;
};

TEST_F(ReportsTest, GoldenReportReadBackFromTheTopic) {
  ASSERT_TRUE(engine_->initEngine());
  Peek(*engine_).reportEvent(900000007, "lesson-7", "onAddStream", UidPara(42));
  ASSERT_TRUE(engine_->unInitEngine());
  // initEngine, initEngineSuccess, onAddStream, unInitEngine, disConnectToGrs,
  // unInitEngineSuccess
  auto got = ReadTopic(kafka_->bootstrap(), 6);
  ASSERT_EQ(got.size(), 6u);
  const std::string& msg = got[2];
  const std::string stamp = Parse(msg)["timestamp"].asString();
  const std::string expected =
      "{\"appVer\":\"\",\"eventName\":\"onAddStream\",\"lessonID\":\"lesson-7\","
      "\"para\":\"{\\\"uid\\\":42}\\n\",\"platform\":\"windows\",\"roleType\":\"unknown\","
      "\"sdkInstanceSign\":\"" +
      Peek(*engine_).sdkInstanceSign() + "\",\"sdkVer\":\"1.0.1.5\",\"timestamp\":\"" + stamp +
      "\",\"uid\":900000007}\n";
  EXPECT_EQ(msg, expected);
  for (const auto& m : got) ExpectWellFormed(m);
  EXPECT_EQ(Names(got), Recorded());
}

TEST_F(ReportsTest, ReportsBuiltBeforeTheEngineStartsGoOutAfterIt) {
  EXPECT_FALSE(engine_->initModule());  // "initModule" and its error report, queued
  EXPECT_EQ(Peek(*engine_).reportQueue().queued(), 2u);
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_TRUE(engine_->unInitEngine());
  auto got = ReadTopic(kafka_->bootstrap(), 7);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(Names(got), Recorded());
  EXPECT_EQ(Names(got)[0], "initModule");
  EXPECT_EQ(Names(got)[1], "errorInfo");
  EXPECT_EQ(Names(got)[2], "initEngine");
  // Built before the first initEngine: no run identity yet.
  EXPECT_EQ(Parse(got[0])["sdkInstanceSign"].asString(), "");
  EXPECT_EQ(Parse(got[2])["sdkInstanceSign"].asString(), Peek(*engine_).sdkInstanceSign());
  for (const auto& m : got) ExpectWellFormed(m);
}

TEST_F(ReportsTest, EachEngineRunSendsUnderItsOwnSign) {
  EXPECT_FALSE(Peek(*engine_).reportQueue().running());
  ASSERT_TRUE(engine_->initEngine());
  EXPECT_TRUE(Peek(*engine_).reportQueue().running());
  const std::string first = Peek(*engine_).sdkInstanceSign();
  ASSERT_TRUE(engine_->unInitEngine());
  EXPECT_FALSE(Peek(*engine_).reportQueue().running());
  ASSERT_TRUE(engine_->initEngine());  // the queue opens again
  EXPECT_TRUE(Peek(*engine_).reportQueue().running());
  const std::string second = Peek(*engine_).sdkInstanceSign();
  ASSERT_TRUE(engine_->unInitEngine());
  ASSERT_NE(first, second);
  // initEngine, initEngineSuccess, unInitEngine, disConnectToGrs, unInitEngineSuccess, twice
  auto got = ReadTopic(kafka_->bootstrap(), 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(Names(got), Recorded());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(Parse(got[i])["sdkInstanceSign"].asString(), i < 5 ? first : second) << i;
}

TEST_F(ReportsTest, ReportsAfterTheStopAreFlushedAtTearDown) {
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_TRUE(engine_->unInitEngine());
  // The host's order: unInitModule after unInitEngine, refused with an error report.
  EXPECT_FALSE(engine_->unInitModule());
  EXPECT_EQ(Peek(*engine_).reportQueue().queued(), 3u);  // unInitModule, disConnectToGrs, error
  const auto recorded = Recorded();
  const auto t0 = Clock::now();
  engine_.reset();  // tear-down: flushed through a producer of its own
  const auto took = Clock::now() - t0;
  // Bounded by the drain and wait bounds; the cluster answers at once.
  EXPECT_LT(took, std::chrono::milliseconds(ConnectingRateThread::kDrainBoundMs +
                                            KafkaSender::kWaitBoundMs + 3000));
  auto got = ReadTopic(kafka_->bootstrap(), recorded.size() + 1);  // + the destructor's own
  ASSERT_GE(got.size(), recorded.size());
  const auto names = Names(got);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + recorded.size()), recorded);
  EXPECT_EQ(names[5], "unInitModule");
  EXPECT_EQ(names[7], "errorInfo");
  engine_ = std::make_unique<CQvRtcEngineInternal>();  // for TearDown
}

TEST_F(ReportsTest, StopWithTheBrokerDownIsBounded) {
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_EQ(ReadTopic(kafka_->bootstrap(), 2).size(), 2u);  // connected and delivering
  rd_kafka_mock_broker_set_down(kafka_->get(), 1);
  for (int i = 0; i < 3; ++i) Peek(*engine_).reportEvent(1, "r", "P1.publish", "");
  const auto t0 = Clock::now();
  EXPECT_TRUE(engine_->unInitEngine());
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(ConnectingRateThread::kDrainBoundMs +
                                            KafkaSender::kWaitBoundMs + 3000));
  const std::string log = Log();
  EXPECT_NE(log.find("KafkaWapper::Wait - microseconds = -1"), std::string::npos);
  EXPECT_NE(log.find("KafkaWapper::Wait - Finished!"), std::string::npos);
  EXPECT_NE(log.find("ConnectingRateThread::ThreadPro - Connectivity threads have been exited"),
            std::string::npos);
  EXPECT_NE(log.find("KafkaWapper::PollThread - thread exited!"), std::string::npos);
}

// A flood of long reports with the broker away: the stop keeps its bound whatever is queued,
// and what could not be delivered is dropped and counted.
TEST_F(ReportsTest, AStopAfterAFloodWithTheBrokerDownKeepsItsBound) {
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_EQ(ReadTopic(kafka_->bootstrap(), 2).size(), 2u);  // connected and delivering
  rd_kafka_mock_broker_set_down(kafka_->get(), 1);
  const std::string para(1000, 'p');
  for (int i = 0; i < 30000; ++i) Peek(*engine_).reportEvent(1, "r", "P1.publish", para);
  const auto t0 = Clock::now();
  EXPECT_TRUE(engine_->unInitEngine());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(ConnectingRateThread::kStopBoundMs));
  EXPECT_FALSE(Peek(*engine_).reportQueue().running());
  EXPECT_NE(Log().find("reports not delivered within 1000 ms are dropped"), std::string::npos);
}

// With the broker away, what waits for it (in the queue and in the producer) stays within the
// queue's cap; the rest is dropped and counted.
TEST_F(ReportsTest, WithTheBrokerDownAtMostTheCapIsHeld) {
  ASSERT_TRUE(engine_->initEngine());
  ASSERT_EQ(ReadTopic(kafka_->bootstrap(), 2).size(), 2u);  // connected and delivering
  rd_kafka_mock_broker_set_down(kafka_->get(), 1);
  ConnectingRateThread& q = Peek(*engine_).reportQueue();
  const uint64_t fullBefore = KafkaSender::QueueFullDrops();
  const int pushed = 25000;
  for (int i = 0; i < pushed; ++i) Peek(*engine_).reportEvent(1, "r", "P1.publish", "");
  // The worker has handed over what it took.
  EXPECT_TRUE(Eventually([&] { return q.queued() == 0; }));
  EXPECT_LE(q.queued() + q.held(), ConnectingRateThread::kMaxQueued);
  const uint64_t dropped = q.dropped() + (KafkaSender::QueueFullDrops() - fullBefore);
  EXPECT_GE(dropped, static_cast<uint64_t>(pushed) - ConnectingRateThread::kMaxQueued);
  EXPECT_TRUE(engine_->unInitEngine());
  EXPECT_NE(Log().find("reports are dropped"), std::string::npos);
}

TEST(ReportError, TextIsCutForTheReportAndTheLine) {
  testsupport::DataFolder data;
  const std::string logFile = OpenLog(data);
  LogMgr::GetInstance()->ResetForTesting();  // the engine opens it
  CQvRtcEngineInternal engine;
  const std::string longText(150000, 'x');
  Peek(engine).reportError("lesson", 3, "%s - %s", "Fn", longText.c_str());
  auto recorded = Peek(engine).reports().Snapshot();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].eventName, "errorInfo");
  EXPECT_EQ(recorded[0].lessonID, "lesson");
  EXPECT_EQ(recorded[0].uid, 3u);
  const std::string error = Parse(recorded[0].para)["error"].asString();
  EXPECT_EQ(error.size(), 102399u);
  EXPECT_EQ(error.rfind("Fn - xxx", 0), 0u);
  // The log line carries the same text, cut to the log's own line size.
  EXPECT_NE(testsupport::ReadFile(logFile).find("Fn - " + std::string(4000, 'x')),
            std::string::npos);
  LogMgr::GetInstance()->ResetForTesting();
}

// A sender that keeps what it is given, for the queue without librdkafka.
struct Sink {
  std::mutex m;
  std::vector<std::string> texts;
};
class KeepingSender : public BaseSender {
 public:
  explicit KeepingSender(Sink* sink) : sink_(sink) {}
  bool Init(const std::string&, const std::string&) override { return true; }
  bool Produce(const std::string& payload) override {
    std::lock_guard<std::mutex> g(sink_->m);
    sink_->texts.push_back(payload);
    return true;
  }
  void Wait() override {}

 private:
  Sink* sink_;
};

// The queue on its own: a stopped queue keeps at most its bound and counts the rest.
TEST(ReportQueue, BoundedWhileNothingTakesAndCountsWhatIsDropped) {
  testsupport::DataFolder data;
  const std::string logFile = OpenLog(data);
  Sink sink;
  {
    ConnectingRateThread q(5, [&] { return std::make_unique<KeepingSender>(&sink); });
    for (int i = 0; i < 8; ++i) q.push("text-" + std::to_string(i) + "\n");
    EXPECT_EQ(q.queued(), 5u);
    EXPECT_EQ(q.dropped(), 3u);
    q.start("brokers", kTopic);
    q.stop();
    EXPECT_EQ(q.queued(), 0u);
    q.push("after\n");  // room again
    EXPECT_EQ(q.queued(), 1u);
  }  // the queue's end sends what came after its stop
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"text-0\n", "text-1\n", "text-2\n", "text-3\n",
                                                  "text-4\n", "after\n"}));
  const std::string log = testsupport::ReadFile(logFile);
  EXPECT_EQ(Count(log, "reports are dropped"), 1u);
  EXPECT_EQ(Count(log, "ConnectingRateThread::stop - 3 reports dropped"), 1u);
  LogMgr::GetInstance()->ResetForTesting();
}

TEST(ReportQueue, PushesFromManyThreadsAcrossRestartsAreSentOnceInOrder) {
  Sink sink;
  ConnectingRateThread q(ConnectingRateThread::kMaxQueued,
                         [&] { return std::make_unique<KeepingSender>(&sink); });
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.push(std::to_string(t) + " " + std::to_string(i));
    });
  for (int r = 0; r < 20; ++r) {  // the engine started and stopped while reports keep coming
    q.start("brokers", "topic");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q.stop();
  }
  for (auto& p : pushers) p.join();
  q.TearDown();  // what came after the last stop
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_EQ(q.dropped(), 0u);
  ASSERT_EQ(sink.texts.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& text : sink.texts) {
    const int t = std::stoi(text.substr(0, text.find(' ')));
    ASSERT_EQ(std::stoi(text.substr(text.find(' ') + 1)), next[t]++) << text;
  }
}

// Voluntary context switches of this process's thread named `name` (-1 when absent).
long Switches(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  long result = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm = testsupport::ReadFile(task + "/comm");
    if (comm != name + "\n") continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) result = std::stol(line.substr(24));
  }
  if (d) closedir(d);
  return result;
}

TEST(KafkaSenderTest, PollThreadSleepsWhileIdle) {
  SKIP_WITHOUT_LIBRDKAFKA();
  MockCluster kafka;
  KafkaSender sender;
  ASSERT_TRUE(sender.Init(kafka.bootstrap(), kTopic));
  sender.Produce("one\n");
  ASSERT_EQ(ReadTopic(kafka.bootstrap(), 1), std::vector<std::string>{"one\n"});
  const long before = Switches("qvrtc-kafkapoll");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A thread that woke every millisecond would have switched about 300 times.
  EXPECT_LT(Switches("qvrtc-kafkapoll") - before, 10);
  sender.Wait();
  EXPECT_EQ(Switches("qvrtc-kafkapoll"), -1);  // joined
}

TEST(KafkaSenderTest, FailedInitDropsEveryPayload) {
  SKIP_WITHOUT_LIBRDKAFKA();
  testsupport::DataFolder data;
  const std::string logFile = OpenLog(data);
  MockCluster kafka;
  struct {
    std::string brokers, topic, line;
  } cases[] = {
      {kafka.bootstrap(), std::string(600, 't'),
       "KafkaWapper::Init - Failed to create topic object"},
      {"", kTopic, "KafkaWapper::Init - errstr = no broker list"},
  };
  for (const auto& c : cases) {
    KafkaSender sender;
    EXPECT_FALSE(sender.Init(c.brokers, c.topic));
    EXPECT_TRUE(sender.Produce("lost\n"));
    sender.Wait();
    EXPECT_NE(testsupport::ReadFile(logFile).find(c.line), std::string::npos) << c.line;
  }
  EXPECT_TRUE(ReadTopic(kafka.bootstrap(), 1, 1000).empty());
  LogMgr::GetInstance()->ResetForTesting();
}

TEST(KafkaSenderTest, TwentyFiveDeliveryFailuresGiveTwentyLines) {
  SKIP_WITHOUT_LIBRDKAFKA();
  testsupport::DataFolder data;
  const std::string logFile = OpenLog(data);
  KafkaSender::ResetDeliveryFailuresForTesting();
  MockCluster kafka;
  KafkaSender sender;
  ASSERT_TRUE(sender.Init(kafka.bootstrap(), kTopic));
  std::vector<rd_kafka_resp_err_t> errors(25, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(kafka.get(), 0 /* Produce */, errors.size(),
                                          errors.data());
  // One at a time, so every message meets its own failed request.
  for (uint64_t i = 0; i < 25; ++i) {
    sender.Produce("fails-" + std::to_string(i) + "\n");
    ASSERT_TRUE(Eventually([&] { return KafkaSender::DeliveryFailures() == i + 1; }, 10000)) << i;
  }
  sender.Produce("delivered\n");
  EXPECT_EQ(ReadTopic(kafka.bootstrap(), 1), std::vector<std::string>{"delivered\n"});
  sender.Wait();
  const std::string log = testsupport::ReadFile(logFile);
  EXPECT_EQ(Count(log, "KafkaWapper::CallbackMsg - Message delivery failed: "), 20u);
  EXPECT_EQ(KafkaSender::DeliveryFailures(), 25u);
  LogMgr::GetInstance()->ResetForTesting();
}

// A whole lesson against devcloud's signalling server, its reports sent to devcloud's Kafka
// cluster program and read back from it.
TEST(ReportsEndToEnd, LessonReportsReachTheClusterProgram) {
  SKIP_WITHOUT_LIBRDKAFKA();
  testsupport::DataFolder data;
  OpenLog(data);
  LogMgr::GetInstance()->ResetForTesting();
  pct::Reset();
  pct::ForceSimulatedDevices(true);
  const std::string ca = testsupport::TestCaDir();
  qvlibwebsocket_testing::Reset();
  qvlibwebsocket_testing::SetCaFile(ca + "/ca.pem");
  testsupport::DevcloudSignalling signalling;
  ASSERT_TRUE(signalling.Start(ca + "/server.pem", ca + "/server-key.pem"));
  testsupport::ChildProcess cluster;
  ASSERT_TRUE(cluster.Start({KafkaProgram(), "--topic", kTopic}));
  const std::string first = cluster.ReadLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"re(\{"bootstrap":"(127\.0\.0\.1:\d+)"\})re")))
      << first;
  const std::string bootstrap = m[1];

  qvrtc_test::TestHost host;
  std::vector<std::string> recorded;
  {
    CQvRtcEngineInternal engine;
    engine.setConnectRateSvrInfo(bootstrap.c_str(), kTopic);
    engine.setCallback(&host, &host.observer);
    ASSERT_TRUE(engine.initEngine());
    ASSERT_TRUE(engine.initModule());
    ASSERT_TRUE(engine.joinRoom(signalling.url().c_str(), "https", "lesson-3", 1, "900000003",
                                900000003, 1, 45, "linux", "5.2.0", "b"));
    ASSERT_TRUE(host.WaitFor("onJoinRoom"));
    EXPECT_TRUE(engine.leaveRoom());
    engine.unInitEngine();
    engine.unInitModule();
    for (const auto& r : Peek(engine).reports().Snapshot()) recorded.push_back(r.eventName);
  }  // the reports of unInitModule leave with the engine
  auto got = ReadTopic(bootstrap, recorded.size());
  ASSERT_EQ(got.size(), recorded.size());
  EXPECT_EQ(Names(got), recorded);
  for (const char* step : {"sdkVer", "deviceInfo", "getToken", "getTokenSuccess", "connect",
                           "connectSuccess", "joinRoom", "joinRoomSuccess", "leaveRoom",
                           "leaveRoomSuccess", "unInitEngineSuccess", "unInitModule"})
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), step), recorded.end()) << step;
  // From the join on, the host's version is the app version.
  const std::set<std::string> joinSteps = {"sdkVer",    "deviceInfo",      "getToken",
                                           "connect",   "joinRoom",        "joinRoomSuccess",
                                           "leaveRoom", "leaveRoomSuccess"};
  for (const auto& msg : got) {
    ExpectWellFormed(msg);
    const Json::Value v = Parse(msg);
    if (v["eventName"] == "sdkVer") {
      EXPECT_NE(v["para"].asString().find("\"appVer\":\"5.2.0\""), std::string::npos) << msg;
    }
    if (joinSteps.count(v["eventName"].asString())) {
      EXPECT_EQ(v["appVer"].asString(), "5.2.0") << msg;
    }
    if (v["eventName"] == "joinRoomSuccess") {
      EXPECT_EQ(v["lessonID"].asString(), "lesson-3");
      EXPECT_EQ(v["uid"].asUInt(), 900000003u);
      EXPECT_EQ(v["roleType"].asString(), "teacher");
    }
    if (v["eventName"] == "deviceInfo") {
      EXPECT_NE(v["para"].asString().find("\"cur_camera_id\""), std::string::npos);
    }
  }
  cluster.Stop(5000);
  signalling.Stop();
  pct::Reset();
  LogMgr::GetInstance()->ResetForTesting();
}

}  // namespace

#include "services/buried_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "services/utilities.h"
#include "platform/json.h"
#include "http_task_test_util.h"
#include "testing/https_services.h"
#include "testing/kill_writer.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using http_task_testing::SignalTask;

// A flush posts its batch: wait for that too.
void Drain(HttpTaskQueue& queue) { http_task_testing::Drain(queue, 2); }

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(platform::ParseJson(text, v)) << text;
  return v;
}

std::vector<std::string> Lines(FileQueue& q) {
  std::vector<std::string> lines;
  q.ReadAll(lines);
  return lines;
}

TEST(KeyPoint, ParseAndWrite) {
  struct Case {
    const char* text;
    const char* eid;
    const char* ep;
    int ev;
  } cases[] = {
      {R"({"eid":"join_room","ep":"{\"a\":1}","ev":120})", "join_room", "{\"a\":1}", 120},
      {R"({"eid":"x"})", "x", "", 0},
      {R"({"eid":5,"ep":true,"ev":"3"})", "", "", 0},
      {"garbage", "", "", 0},
  };
  for (const auto& c : cases) {
    KeyPoint p = KeyPoint::Parse(c.text);
    EXPECT_EQ(p.eid, c.eid);
    EXPECT_EQ(p.ep, c.ep);
    EXPECT_EQ(p.ev, c.ev);
  }
  EXPECT_EQ((KeyPoint{"app_first_start", "", 0}.ToJson()), R"({"eid":"app_first_start"})");
  EXPECT_EQ((KeyPoint{"a", "p", -1}.ToJson()), R"({"eid":"a","ep":"p"})");
  EXPECT_EQ((KeyPoint{"a", "p", 7}.ToJson()), R"({"eid":"a","ep":"p","ev":7})");
}

TEST(LanguageName, FromLocale) {
  struct Case {
    const char* locale;
    const char* name;
  } cases[] = {
      {"zh_CN.UTF-8", "Chinese Simplified"},
      {"zh_TW.UTF-8", "Chinese Traditional"},
      {"zh_HK.UTF-8", ""},
      {"zh_SG", ""},
      {"en_US.UTF-8", "English"},
      {"en_GB", "English"},
      {"de_DE.UTF-8", "Unknown"},
      {"C", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageNameFromLocale(c.locale), c.name) << c.locale;
}

class BuriedPointTest : public ::testing::Test {
 protected:
  // The queue ends first: its tasks still reach the BuriedPoint.
  BuriedPointTest() : bi_(dir_ / "cachedata", &queue_) {
    bi_.SetContextProvider([this] { return context_; });
    context_.userId = 4242;
    context_.roleName = "student";
    context_.lessonId = "L1";
    context_.roomId = "R1";
    context_.localUid = 123456789;
    context_.channelName = "agora";
    context_.deviceId = "dev";
  }
  void UseServer(HttpsServices& server) { context_.apiBaseUrl = server.BaseUrl(); }
  void WriteCache(int lines, const std::string& prefix = "") {
    std::vector<std::string> v;
    for (int i = 0; i < lines; ++i) v.push_back("{\"eid\":\"" + prefix + std::to_string(i) + "\"}");
    bi_.fileQueue()->Rewrite(v);
  }

  TestEnvironment env_;
  TempDir dir_;
  BiContext context_;
  BuriedPoint bi_;
  HttpTaskQueue queue_;
};

TEST_F(BuriedPointTest, KeyPointEventMembers) {
  Json::Value e = Parse(bi_.BuildKeyPointEvent({"join_room", "", 0}));
  std::vector<std::string> names = e.getMemberNames();
  std::vector<std::string> expected = {"aid",  "appv", "chn",  "counter", "csrc", "ct",  "did",
                                       "eid",  "ep",   "luid", "muid",    "ns",   "rid", "role",
                                       "sdkv", "time", "tt",   "tv",      "uid"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(e["eid"], "join_room");
  EXPECT_EQ(e["ep"], "");
  EXPECT_EQ(e["ns"], "obx");
  EXPECT_EQ(e["aid"], "888");
  EXPECT_EQ(e["uid"].asUInt(), 4242u);
  EXPECT_EQ(e["did"], "dev");
  EXPECT_EQ(e["appv"], "2.2.3");
  EXPECT_EQ(e["sdkv"], "2.2.3");
  EXPECT_EQ(e["tv"], "1.0.0");
  EXPECT_EQ(e["csrc"], "pc");
  EXPECT_EQ(e["role"], "student");
  EXPECT_EQ(e["tt"].asInt(), 2);
  EXPECT_EQ(e["ct"].asInt(), 1);
  EXPECT_EQ(e["counter"].asInt(), 1);
  EXPECT_EQ(e["luid"], "L1");
  EXPECT_EQ(e["rid"], "R1");
  EXPECT_EQ(e["muid"], "123456789");
  EXPECT_EQ(e["chn"], "agora");
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(std::abs(e["time"].asInt64() - now), 60000);

  Json::Value withValue = Parse(bi_.BuildKeyPointEvent({"a", "p", 35}));
  EXPECT_EQ(withValue["ev"].asUInt(), 35u);
  context_.localUid = 0;
  EXPECT_EQ(Parse(bi_.BuildKeyPointEvent({"a", "", 0}))["muid"], "");
}

TEST_F(BuriedPointTest, DeviceInfoEvent) {
  bi_.SetSystemForTesting(1920, 1080, "Chinese Simplified");
  Json::Value e = Parse(bi_.BuildDeviceInfoEvent());
  EXPECT_EQ(e["tt"].asInt(), 4);
  EXPECT_EQ(e["os"].asString(), GetPlatformName());
  EXPECT_EQ(e["osv"].asString(), GetPlatformName());
  EXPECT_EQ(e["osl"], "Chinese Simplified");
  EXPECT_EQ(e["sw"].asInt(), 1920);
  EXPECT_EQ(e["sh"].asInt(), 1080);
  EXPECT_EQ(e["dmf"], "");
  EXPECT_EQ(e["dm"], "");
  EXPECT_FALSE(e.isMember("eid"));
  EXPECT_EQ(e["luid"], "L1");
}

TEST_F(BuriedPointTest, CounterWrapsAt256) {
  std::vector<int> counters;
  for (int i = 1; i <= 513; ++i)
    counters.push_back(Parse(bi_.BuildKeyPointEvent({"a", "", 0}))["counter"].asInt());
  EXPECT_EQ(counters[0], 1);
  EXPECT_EQ(counters[254], 255);
  EXPECT_EQ(counters[255], 0);  // the 256th event
  EXPECT_EQ(counters[256], 1);
  EXPECT_EQ(counters[511], 0);
}

TEST(FileQueue, PopMovesTheOldestLines) {
  TempDir dir;
  // Lines longer than a read block.
  const std::string longA(70000, 'a'), longB(140000, 'b');
  struct Case {
    std::vector<std::string> lines;  // empty vector with missing=true: no file
    bool missing;
    int n;
    bool ok;
    std::vector<std::string> out, rest;
  } cases[] = {
      {{"a", "b", "c"}, false, 2, true, {"a", "b"}, {"c"}},
      {{"a", "b", "c"}, false, -1, true, {"a", "b", "c"}, {}},
      {{"a", "b", "c"}, false, 5, true, {"a", "b", "c"}, {}},
      {{"a", "b", "c"}, false, 0, true, {}, {"a", "b", "c"}},
      {{"a", "", "c"}, false, 2, true, {"a", ""}, {"c"}},
      {{"a"}, false, -2, false, {}, {"a"}},
      {{}, false, 3, true, {}, {}},
      {{}, true, 3, false, {}, {}},
      {{longA, longB, "c"}, false, 1, true, {longA}, {longB, "c"}},
      {{longA, longB, "c"}, false, 2, true, {longA, longB}, {"c"}},
  };
  for (const auto& c : cases) {
    FileQueue q(dir.path() + "cache");
    std::remove(q.Path().c_str());
    if (!c.missing) {
      ASSERT_TRUE(q.Rewrite(c.lines));
    }
    std::vector<std::string> out;
    EXPECT_EQ(q.Pop(out, c.n), c.ok) << c.n;
    EXPECT_EQ(out, c.out) << c.n;
    if (!c.missing) {
      EXPECT_EQ(Lines(q), c.rest) << c.n;
    }
  }
}

TEST(FileQueue, AppendAndRewriteEndEveryLineOnce) {
  TempDir dir;
  FileQueue q(dir.path() + "cache");
  ASSERT_TRUE(q.Append({"a\n", "b"}));
  ASSERT_TRUE(q.Append({"c"}));
  EXPECT_EQ(ReadFile(q.Path()), "a\nb\nc\n");
  EXPECT_EQ(q.Size(), 6);
  ASSERT_TRUE(q.Rewrite({"x"}));
  EXPECT_EQ(ReadFile(q.Path()), "x\n");
}

// A flood of events never makes the file pass its limit: the oldest go first, the newest stay
// in order.
TEST(FileQueue, EveryAppendKeepsTheFileWithinItsLimit) {
  TempDir dir;
  FileQueue q(dir.path() + "cache", 10000);
  auto line = [](int i) {
    std::string n = std::to_string(i);
    return n + std::string(99 - n.size(), 'e');  // 100 bytes with the line feed
  };
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(q.Append({line(i)}));
    ASSERT_LE(q.Size(), 10000) << i;
  }
  ASSERT_TRUE(q.Append({line(500), line(501), line(502)}));  // several at once
  EXPECT_LE(q.Size(), 10000);
  const std::vector<std::string> kept = Lines(q);
  ASSERT_GE(kept.size(), 70u);  // trimmed to a mark below the limit, not emptied
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], line(503 - kept.size() + i));
  // Without a limit nothing is dropped.
  FileQueue unlimited(dir.path() + "plain");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(unlimited.Append({line(i)}));
  EXPECT_EQ(unlimited.Size(), 20000);
}

// An append past the limit keeps the longest run of newest lines that fits three quarters of
// it, in order, whether the old lines are read (some stay) or not (the new ones fill it alone).
TEST(FileQueue, AnAppendPastTheLimitKeepsTheNewestLinesInOrder) {
  TempDir dir;
  auto line = [](int i, size_t width) {
    std::string n = std::to_string(i);
    return n + std::string(width - 1 - n.size(), 'e');  // `width` bytes with the line feed
  };
  struct Case {
    const char* name;
    int64_t limit;
    size_t width;
    int old, added;
  } cases[] = {
      {"fits: appended", 10000, 100, 90, 10},
      {"past the limit: old ones go first", 10000, 100, 90, 20},
      {"new ones fill the mark alone", 10000, 100, 90, 80},
      {"new ones alone past the limit", 10000, 100, 90, 300},
      {"no file yet", 10000, 100, -1, 120},
      {"lines longer than a read block", 1000000, 70000, 10, 5},
      {"one new line longer than the limit", 10000, 100, 50, 0},
  };
  for (const Case& c : cases) {
    FileQueue q(dir / "cache", c.limit);
    std::remove(q.Path().c_str());
    std::vector<std::string> all;
    for (int i = 0; i < std::max(c.old, 0); ++i) all.push_back(line(i, c.width));
    if (c.old >= 0) {
      ASSERT_TRUE(q.Rewrite(all)) << c.name;
    }
    std::vector<std::string> added;
    for (int i = 0; i < c.added; ++i) added.push_back(line(1000 + i, c.width));
    if (c.added == 0) added.push_back(std::string(20000, 'x'));
    all.insert(all.end(), added.begin(), added.end());
    ASSERT_TRUE(q.Append(added)) << c.name;

    int64_t total = 0;
    for (const auto& l : all) total += static_cast<int64_t>(l.size()) + 1;
    size_t from = 0;
    if (total > c.limit)
      while (from < all.size() && total > c.limit / 4 * 3)
        total -= static_cast<int64_t>(all[from++].size()) + 1;
    const std::vector<std::string> expected(all.begin() + static_cast<std::ptrdiff_t>(from),
                                            all.end());
    const std::vector<std::string> kept = Lines(q);
    EXPECT_LE(q.Size(), c.limit) << c.name;
    EXPECT_EQ(kept.size(), expected.size()) << c.name;
    EXPECT_TRUE(kept == expected) << c.name;
  }
}

TEST_F(BuriedPointTest, TheCacheStaysWithinItsLimitWhileEventsPourIn) {
  HttpTaskQueue stopped;
  stopped.Stop();
  BuriedPoint bi(dir_ / "flood", &stopped);
  const std::string event = "{\"eid\":\"" + std::string(1000, 'k') + "\"}";
  for (int i = 0; i < 3000; ++i) bi.PostSingleToFileCache(event);  // 3 MB offered
  EXPECT_LE(bi.fileQueue()->Size(), BuriedPoint::kCacheLimit);
  EXPECT_GT(bi.fileQueue()->Size(), BuriedPoint::kCacheLimit / 2);
}

TEST(FileQueue, AFlushKilledAtAnyPointLosesNoEvent) {
  // 2,200 events of about 1 KB: each pop of 30 rewrites the rest of the queue. Whatever moment
  // the process dies at, the file holds the queue before that pop or after it, never less.
  TempDir dir;
  FileQueue q(dir.path() + "cachedata");
  std::vector<std::string> events;
  for (int i = 0; i < 2200; ++i)
    events.push_back("{\"eid\":\"e" + std::to_string(i) + "\",\"ep\":\"" + std::string(980, 'p') +
                     "\"}");
  ASSERT_TRUE(q.Rewrite(events));
  size_t popped = 0;  // lines the killed writer may have taken out before dying
  testsupport::KillWriterAtRandomPoints(
      25, 40000, 17,
      [&](int) {
        std::vector<std::string> out;
        q.Pop(out, 30);
      },
      [&](int round) {
        std::vector<std::string> now;
        ASSERT_TRUE(q.ReadAll(now)) << round;
        ASSERT_FALSE(now.empty()) << round;
        // A whole suffix of the events: the oldest ones popped, nothing torn or missing after.
        const size_t start = events.size() - now.size();
        ASSERT_LE(popped, start) << round;
        ASSERT_EQ(start % 30, 0u) << round;
        for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], events[start + i]) << round;
        popped = start;
        if (now.size() < 300) {
          ASSERT_TRUE(q.Rewrite(events));
          popped = 0;
        }
      });
}

TEST_F(BuriedPointTest, SingleEventOutcomes) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  UseServer(server);
  struct Case {
    int status;
    int delayMs;
    bool cached;
  } cases[] = {
      {200, 0, false}, {500, 0, true}, {204, 0, true},    {404, 0, false}, {400, 0, false},
      {499, 0, false}, {302, 0, true}, {200, 2500, true},  // slower than the 2 s total time-out
  };
  int sent = 0;
  for (const auto& c : cases) {
    std::remove(bi_.fileQueue()->Path().c_str());
    ASSERT_TRUE(server.SetBehaviour("record", c.status, c.delayMs));
    bi_.PostKeyPoint(R"({"eid":"k","ep":"p"})");
    Drain(queue_);
    ++sent;
    Json::Value got = server.Received("record");
    ASSERT_EQ(got.size(), static_cast<unsigned>(sent));
    Json::Value body = Parse(got[sent - 1]["body"].asString());
    EXPECT_EQ(body["eid"], "k");
    EXPECT_EQ(got[sent - 1]["headers"]["content-type"].asString(), "application/json");
    std::vector<std::string> lines = Lines(*bi_.fileQueue());
    EXPECT_EQ(lines.size(), c.cached ? 1u : 0u) << c.status << "/" << c.delayMs;
    if (c.cached && lines.size() == 1) {
      // The cached line is the event as it was sent.
      EXPECT_EQ(lines[0] + "\n", got[sent - 1]["body"].asString());
    }
  }
}

TEST_F(BuriedPointTest, UnreachableServiceCachesTheEvent) {
  context_.apiBaseUrl = "https://127.0.0.1:1";
  bi_.PostDeviceInfo();
  Drain(queue_);
  std::vector<std::string> lines = Lines(*bi_.fileQueue());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Parse(lines[0])["tt"].asInt(), 4);
}

TEST_F(BuriedPointTest, SixtyFiveCachedEventsGoAsThirtyThirtyFive) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  UseServer(server);
  WriteCache(65);
  // Three timer-6 ticks, driven directly.
  for (int tick = 0; tick < 3; ++tick) {
    bi_.OnFileCacheTimer();
    Drain(queue_);
  }
  Json::Value got = server.Received("recordBatch");
  ASSERT_EQ(got.size(), 3u);
  std::vector<unsigned> sizes;
  int next = 0;
  for (const auto& request : got) {
    Json::Value batch = Parse(request["body"].asString());
    ASSERT_TRUE(batch.isArray());
    sizes.push_back(batch.size());
    for (const auto& event : batch) EXPECT_EQ(event["eid"].asString(), std::to_string(next++));
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{30, 30, 5}));
  EXPECT_TRUE(Lines(*bi_.fileQueue()).empty());
  // A fourth tick finds nothing to send.
  bi_.OnFileCacheTimer();
  Drain(queue_);
  EXPECT_EQ(server.Received("recordBatch").size(), 3u);
}

TEST_F(BuriedPointTest, LinesThatAreNotJsonAreDropped) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  UseServer(server);
  bi_.fileQueue()->Rewrite({"{\"eid\":\"a\"}", "not json", "", "{\"eid\":\"b\"}"});
  EXPECT_TRUE(bi_.SendFileCacheMessage(server.BaseUrl()));
  Drain(queue_);
  Json::Value got = server.Received("recordBatch");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"].asString(), "[{\"eid\":\"a\"},{\"eid\":\"b\"}]\n");
  EXPECT_TRUE(Lines(*bi_.fileQueue()).empty());
}

TEST_F(BuriedPointTest, FailedBatchGoesBackIntoTheCache) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  UseServer(server);
  for (int status : {400, 500}) {
    WriteCache(3);
    ASSERT_TRUE(server.SetBehaviour("recordBatch", status));
    EXPECT_TRUE(bi_.SendFileCacheMessage(server.BaseUrl()));
    Drain(queue_);
    std::vector<std::string> lines = Lines(*bi_.fileQueue());
    EXPECT_EQ(lines,
              (std::vector<std::string>{R"({"eid":"0"})", R"({"eid":"1"})", R"({"eid":"2"})"}))
        << status;
  }
}

// Stop comes while events wait for the worker (one built now, a batch just taken from the cache)
// and another is built after it: all of them are in the cache, and the next start sends them.
TEST_F(BuriedPointTest, EventsNeverSentGoBackIntoTheCacheForTheNextStart) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  UseServer(server);
  WriteCache(2, "cached");
  auto gate = std::make_shared<http_task_testing::GateTask>();
  queue_.Post(gate);
  gate->started.get_future().wait();
  bi_.PostKeyPoint(R"({"eid":"waiting"})");
  // The flush as the worker runs it: the popped lines leave the file, their batch waits.
  EXPECT_TRUE(bi_.SendFileCacheMessage(server.BaseUrl()));
  EXPECT_TRUE(Lines(*bi_.fileQueue()).empty());
  std::thread stopper([&] { queue_.Stop(); });
  while (queue_.Running()) std::this_thread::yield();
  gate->release.set_value();
  stopper.join();
  bi_.PostKeyPoint(R"({"eid":"late"})");  // after the stop

  std::vector<std::string> eids;
  for (const std::string& line : Lines(*bi_.fileQueue()))
    eids.push_back(Parse(line)["eid"].asString());
  std::sort(eids.begin(), eids.end());
  EXPECT_EQ(eids, (std::vector<std::string>{"cached0", "cached1", "late", "waiting"}));
  EXPECT_EQ(server.Received("record").size(), 0u);
  EXPECT_EQ(server.Received("recordBatch").size(), 0u);

  // The next start: its first flush sends them all.
  HttpTaskQueue queue;
  BuriedPoint next(bi_.fileQueue()->Path(), &queue);
  next.SetContextProvider([this] { return context_; });
  next.OnFileCacheTimer();
  Drain(queue);
  Json::Value got = server.Received("recordBatch");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]["body"].asString()).size(), 4u);
  EXPECT_TRUE(Lines(*next.fileQueue()).empty());
}

// Key points waiting for the network at the stop, and events built after it (sent, or cached
// as the process ends), reach the cache in the order they were made, once the held drops are
// written.
TEST_F(BuriedPointTest, EventsWaitingAtStopReachTheCacheInOrder) {
  int scheduled = 0;
  queue_.SetDropScheduler([&] { ++scheduled; });
  auto gate = std::make_shared<http_task_testing::GateTask>();
  queue_.Post(gate);
  gate->started.get_future().wait();
  for (int i = 0; i < 200; ++i) bi_.PostKeyPoint(R"({"eid":"e)" + std::to_string(i) + R"("})");
  std::thread stopper([&] { queue_.Stop(); });
  while (queue_.Running()) std::this_thread::yield();
  gate->release.set_value();
  stopper.join();
  bi_.PostKeyPoint(R"({"eid":"late"})");
  bi_.CacheKeyPoint(R"({"eid":"closing"})");
  EXPECT_EQ(scheduled, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back("e" + std::to_string(i));
  auto eids = [&] {
    std::vector<std::string> out;
    for (const std::string& line : Lines(*bi_.fileQueue()))
      out.push_back(Parse(line)["eid"].asString());
    return out;
  };
  EXPECT_EQ(eids(), expected);  // the two late ones are held
  queue_.FlushDropped();
  expected.push_back("late");
  expected.push_back("closing");
  EXPECT_EQ(eids(), expected);
}

TEST_F(BuriedPointTest, FlushWithoutCacheFileDoesNothing) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  EXPECT_FALSE(bi_.SendFileCacheMessage(server.BaseUrl()));
  Drain(queue_);
  EXPECT_EQ(server.Received("recordBatch").size(), 0u);
}

TEST_F(BuriedPointTest, OversizedCacheIsTrimmedOncePerProcess) {
  HttpTaskQueue stopped;
  stopped.Stop();
  BuriedPoint bi(dir_ / "big", &stopped);
  // 2,100 lines of 1,000 bytes with their line feeds: 2,100,000 bytes, 2,848 over the limit.
  std::vector<std::string> lines;
  for (int i = 0; i < 2100; ++i) {
    std::string n = std::to_string(i);
    lines.push_back(n + std::string(999 - n.size(), 'x'));
  }
  ASSERT_TRUE(bi.fileQueue()->Rewrite(lines));
  ASSERT_EQ(bi.fileQueue()->Size(), 2100000);
  EXPECT_TRUE(bi.SendFileCacheMessage("https://127.0.0.1:1"));
  std::vector<std::string> rest = Lines(*bi.fileQueue());
  // Three dropped, thirty popped for the batch, which the stopped queue hands back to the end.
  ASSERT_EQ(rest.size(), 2100u - 3);
  EXPECT_EQ(rest.front(), lines[33]);
  // The check runs once: a file grown past the limit again is only popped from.
  std::vector<std::string> more(2200, std::string(999, 'y'));
  ASSERT_TRUE(bi.fileQueue()->Rewrite(more));
  EXPECT_TRUE(bi.SendFileCacheMessage("https://127.0.0.1:1"));
  // (Its thirty lines are no JSON: no batch is made of them.)
  EXPECT_EQ(Lines(*bi.fileQueue()).size(), 2200u - 30);
}

}  // namespace

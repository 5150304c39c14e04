/*
 * Covers the configuration record and its download: reading JSON over the defaults, the validity
 * check, and the choice between reply, cache file and defaults. The fixture runs the request
 * against a local HTTPS server whose reply each test sets, then looks at the configuration in
 * force and at the cache file. A valid reply replaces both, and an invalid one has its bad members
 * taken from the cache. A failed request or a reply that is not a JSON object falls back on the
 * cache, or on the defaults without one. The configuration in force is process-wide, so it is set
 * back to defaults before each test and each table case.
 */
#include "services/core_configure.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/json.h"
#include "testing/https_services.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Members are judged one by one: a wrong type, a fraction, zero or a negative number leaves that
// member at its default and the parse still succeeds. Only text that is not a JSON object makes it
// fail. An empty version is taken as it is, since rejecting it is left to IsValid.
TEST(CoreConfigure, FromJsonTakesOnlyGoodMembers) {
  struct Case {
    const char* text;
    int32_t join;
    const char* version;
    bool parsed;
  } cases[] = {
      {R"({"join_room_time":10})", 10, "2.2.1", true},
      {R"({"join_room_time":0})", 7, "2.2.1", true},
      {R"({"join_room_time":-3})", 7, "2.2.1", true},
      {R"({"join_room_time":"10"})", 7, "2.2.1", true},
      {R"({"join_room_time":10.5})", 7, "2.2.1", true},
      {R"({"version":"3.0","join_room_time":9})", 9, "3.0", true},
      {R"({"version":5})", 7, "2.2.1", true},
      {R"({"version":""})", 7, "", true},
      {"not json", 7, "2.2.1", false},
      {"[1,2]", 7, "2.2.1", false},
  };
  for (const auto& c : cases) {
    CoreConfigure config;
    EXPECT_EQ(config.FromJson(c.text), c.parsed) << c.text;
    EXPECT_EQ(config.join_room_time, c.join) << c.text;
    EXPECT_EQ(config.version, c.version) << c.text;
    // No text above names this member, so it must keep its default whatever happens to the others.
    EXPECT_EQ(config.bad_cpu_value, 85) << c.text;
  }
}

TEST(CoreConfigure, ValidityAndRoundTrip) {
  CoreConfigure config;
  EXPECT_TRUE(config.IsValid());
  // The upper bound is exclusive: 100 is refused and 99 passes.
  config.bad_cpu_value = 100;
  EXPECT_FALSE(config.IsValid());
  config.bad_cpu_value = 99;
  EXPECT_TRUE(config.IsValid());
  config.version.clear();
  EXPECT_FALSE(config.IsValid());
  // Restored first, so that the zero count alone can make the next check fail.
  config.version = "x";
  config.bad_remote_video_count = 0;
  EXPECT_FALSE(config.IsValid());

  CoreConfigure a;
  a.version = "4.1";
  a.join_room_time = 11;
  a.bad_network_count = 2;
  CoreConfigure b;
  ASSERT_TRUE(b.FromJson(a.ToJson()));
  EXPECT_EQ(a, b);
  Json::Value root;
  ASSERT_TRUE(platform::ParseJson(a.ToJson(), root));
  // Pins the number of members written; a member added to the JSON has to raise it.
  EXPECT_EQ(root.size(), 14u);
}

// The download against devcloud: the reply, the cache before, what is in force and cached after.
class CoreConfigureDownload : public ::testing::Test {
 protected:
  void SetUp() override { SetCoreConfigure(CoreConfigure()); }

  // The outcome is in force when the task's Run returns, so the tests read it straight away
  // without waiting.
  bool Run(const std::string& base) {
    RequestPostCoreConfigure task(base, "dev 1");
    return task.Run();
  }
  // Tells a missing cache file, nullopt, from one that exists but is empty.
  std::optional<std::string> Cache() {
    std::string path = CoreConfigurePath();
    if (FILE* f = fopen(path.c_str(), "rb")) {
      fclose(f);
      return ReadFile(path);
    }
    return std::nullopt;
  }
  TestEnvironment env_;
};

TEST_F(CoreConfigureDownload, RequestCarriesVersionAndDevice) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  EXPECT_TRUE(Run(server.BaseUrl()));
  Json::Value got = server.Received("config");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"].asString(), "GET");
  // The request sends 2.2.3, which is not the version "2.2.1" of the default configuration in
  // force at that moment.
  EXPECT_EQ(got[0]["query"]["version"].asString(), "2.2.3");
  // The space has to survive the trip through the query string, so the id must be escaped when the
  // address is built.
  EXPECT_EQ(got[0]["query"]["deviceId"].asString(), "dev 1");
  EXPECT_EQ(got[0]["headers"]["content-type"].asString(), "application/json");
}

TEST_F(CoreConfigureDownload, Cases) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  // All three values differ from the defaults "2.2.1", 7 and 85, so each result shows its source.
  // For the reply with an empty version, 1.5 comes from the cache and 9 from the reply, while the
  // CPU value is 85 and not 60: a member the reply leaves out keeps its valid default and is not
  // looked up in the cache.
  const std::string goodCache = R"({"version":"1.5","join_room_time":12,"bad_cpu_value":60})";
  struct Case {
    const char* name;
    int status;  // 0: unreachable
    std::string reply;
    std::optional<std::string> cacheBefore;
    // expectations
    std::string version;
    int32_t join;
    int32_t cpu;
    std::optional<std::string> cacheAfter;  // nullopt: unchanged
  } cases[] = {
      {"only join_room_time", 200, R"({"join_room_time":10})", std::nullopt, "2.2.1", 10, 85,
       std::string(R"({"join_room_time":10})")},
      {"valid reply replaces cache", 200, R"({"version":"2.0","bad_cpu_value":70})", goodCache,
       "2.0", 7, 70, std::string(R"({"version":"2.0","bad_cpu_value":70})")},
      {"empty version merges cache", 200, R"({"version":"","join_room_time":9})", goodCache, "1.5",
       9, 85, std::nullopt},
      {"cpu 150 takes cached cpu", 200, R"({"version":"2.0","bad_cpu_value":150})", goodCache,
       "2.0", 7, 60, std::nullopt},
      {"cpu 150 without cache: defaults", 200, R"({"version":"2.0","bad_cpu_value":150})",
       std::nullopt, "2.2.1", 7, 85, std::nullopt},
      {"status 500 uses cache unchecked", 500, "{}", std::string(R"({"bad_cpu_value":120})"),
       "2.2.1", 7, 120, std::nullopt},
      {"status 204 uses cache", 204, "", goodCache, "1.5", 12, 60, std::nullopt},
      {"unreachable, no cache: defaults", 0, "", std::nullopt, "2.2.1", 7, 85, std::nullopt},
      {"unreachable uses cache", 0, "", goodCache, "1.5", 12, 60, std::nullopt},
      {"not JSON keeps a good cache", 200, "<html>busy</html>", goodCache, "1.5", 12, 60,
       std::nullopt},
      {"wrong member types ignored", 200,
       R"({"version":"3","join_room_time":"x","bad_cpu_count":0})", std::nullopt, "3", 7, 85,
       std::string(R"({"version":"3","join_room_time":"x","bad_cpu_count":0})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and the configuration outlive a case, so both are put back before the next one.
    std::remove(CoreConfigurePath().c_str());
    if (c.cacheBefore) WriteFile(CoreConfigurePath(), *c.cacheBefore);
    SetCoreConfigure(CoreConfigure());
    // Stays in use for status 0: nothing is expected to listen on this port, so the connection
    // fails.
    std::string base = "https://127.0.0.1:1";
    if (c.status) {
      ASSERT_TRUE(server.SetBody("config", c.status, c.reply));
      base = server.BaseUrl();
    }
    Run(base);
    CoreConfigure now = GetCoreConfigure();
    EXPECT_EQ(now.version, c.version);
    EXPECT_EQ(now.join_room_time, c.join);
    EXPECT_EQ(now.bad_cpu_value, c.cpu);
    // With nullopt nothing is compared here; the next two tests look at the file after a merge and
    // after failures.
    if (c.cacheAfter) {
      EXPECT_EQ(Cache(), c.cacheAfter);
    }
  }
}

TEST_F(CoreConfigureDownload, InvalidReplyWritesTheMergedConfiguration) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  WriteFile(CoreConfigurePath(), R"({"version":"1.5","bad_cpu_value":60})");
  ASSERT_TRUE(
      server.SetBody("config", 200, R"({"version":"","bad_cpu_value":150,"join_room_time":9})"));
  Run(server.BaseUrl());
  // The empty version and the CPU value 150 are invalid and come from the cache as 1.5 and 60,
  // while the valid 9 is taken from the reply. The file then holds the whole merged record, not
  // the text the server sent.
  CoreConfigure expected;
  expected.version = "1.5";
  expected.bad_cpu_value = 60;
  expected.join_room_time = 9;
  EXPECT_EQ(GetCoreConfigure(), expected);
  EXPECT_EQ(*Cache(), expected.ToJson());
}

TEST_F(CoreConfigureDownload, FailuresNeverTouchTheCache) {
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  const std::string cache = R"({"version":"1.5","bad_cpu_value":60})";
  const std::vector<std::pair<int, std::string>> failures = {
      {500, "{}"}, {200, "not json"}, {404, ""}};
  for (const auto& [status, body] : failures) {
    // Written anew for each failure, so a change made in one round cannot carry over into the
    // next.
    WriteFile(CoreConfigurePath(), cache);
    ASSERT_TRUE(server.SetBody("config", status, body));
    Run(server.BaseUrl());
    EXPECT_EQ(*Cache(), cache) << status << body;
  }
  // A reply slower than the 2 s total time-out counts as a failure too.
  ASSERT_TRUE(server.SetBehaviour("config", 200, 2500));
  Run(server.BaseUrl());
  EXPECT_EQ(*Cache(), cache);
  // The cached 60 instead of the default 85 shows that the slow reply led to the cache.
  EXPECT_EQ(GetCoreConfigure().bad_cpu_value, 60);
}

}  // namespace

/*
 * Checks what the JSON logger leaves on disk: record layout, escaping, cutting, UTF-8 repair,
 * rotation, file mode, and behaviour under threads and at process exit. Tests log through
 * LogCommon, LogTyped or Write and then read the file back from a temporary data folder. A record
 * is one space, the JSON on one line, and an empty line, which is why readers skip the first
 * character before parsing. The logger is one shared instance, so the fixture resets it around
 * each of its tests; the exit test instead uses a child process.
 */
#include "services/json_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/inherited_dir.h"

#include <filesystem>
#include <fstream>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/json.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

namespace {
// 2 MiB, or 2097152 bytes. Tests that need a rotation pre-fill the file to 5 bytes below this, so
// a single record crosses it.
constexpr size_t kLimit = 2 * 1024 * 1024;

// The data folder is a member, so it exists before SetUp and outlives TearDown: both resets happen
// while the folder is still there.
class AddonLog : public ::testing::Test {
 protected:
  void SetUp() override { JsonLogger::Instance().ResetForTesting(); }
  void TearDown() override { JsonLogger::Instance().ResetForTesting(); }
  std::string LogFile(const char* suffix = "") { return data.Data() + "log/Tavrix.log" + suffix; }
  testsupport::DataFolder data;
};

// Matches a local form such as 2024-01-01 08:30:00.123, with exactly three digits of milliseconds.
const char* kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

TEST_F(AddonLog, CommonRecordBytes) {
  LogCommon("%s", "x");
  LogCommon("<%s>: %d \"q\" 麦", "CAVControl::InitModule", 5);
  std::string text = testsupport::ReadFile(LogFile());
  std::regex form(
      std::string(R"( \{"info":"x","logType":"common","time":")") + kTime +
      R"("\}\n\n \{"info":"<CAVControl::InitModule>: 5 \\"q\\" 麦","logType":"common","time":")" +
      kTime + R"("\}\n\n)");
  // regex_match must cover the whole file, so a stray byte before, between or after the two
  // records fails the test.
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(GetAddonLogPath(), LogFile());
}

// Texts that need escaping give the JSON library's bytes, in the info and in a type name; so do
// the texts that need none (every printable ASCII character but quote and backslash).
TEST_F(AddonLog, EscapedTextsHaveTheJsonLibrarysBytes) {
  std::string printable;
  // Stops at 0x7E; the DEL character 0x7F has its own entry in the list below.
  for (char c = 0x20; c < 0x7F; ++c)
    if (c != '"' && c != '\\') printable += c;
  const std::string texts[] = {
      "quote \" backslash \\ slash /",
      "say \"hi\"",
      "C:\\dir\\file",
      "\b\f\n\r\t\x01\x1F",
      "\x7F del",
      "麦 ✓ 😀",
      "",
      printable,
  };
  for (const std::string& text : texts) {
    LogCommon("%s", text.c_str());
    LogTyped(Json::Value(text), text.c_str());
  }
  std::istringstream file(testsupport::ReadFile(LogFile()));
  for (const std::string& text : texts) {
    // Each text was logged twice, common first and typed second, so the file is read back in that
    // order.
    for (bool typed : {false, true}) {
      std::string line, empty;
      ASSERT_TRUE(std::getline(file, line));
      ASSERT_TRUE(std::getline(file, empty));
      EXPECT_EQ(empty, "");
      Json::Value record;
      ASSERT_TRUE(platform::ParseJson(line.substr(1), record)) << line;
      Json::Value expected(Json::objectValue);
      expected["info"] = text;
      expected["logType"] = typed ? text : "common";
      // The time cannot be predicted, so it is taken from the record itself; everything else, key
      // order included, is compared byte for byte. The newline added to the line is the one
      // getline removed.
      expected["time"] = record["time"];
      EXPECT_EQ(line + "\n", " " + platform::ToCompactJson(expected)) << typed;
    }
  }
}

TEST_F(AddonLog, LongTextIsCutAt3071Characters) {
  LogCommon("%s", std::string(5000, 'z').c_str());
  std::string text = testsupport::ReadFile(LogFile());
  Json::Value record;
  ASSERT_TRUE(platform::ParseJson(text.substr(1), record));
  EXPECT_EQ(record["info"].asString(), std::string(3071, 'z'));
}

TEST_F(AddonLog, EveryLineIsValidUtf8) {
  // A long Chinese text is cut between characters at or below 3071 bytes (1023 x 3 bytes), with
  // a one-byte and a two-byte lead-in so the limit falls in each place inside a character.
  std::string chinese;
  // 1700 characters of 3 bytes give 5100 bytes, well over the limit. With no lead-in the cut
  // leaves 3069 bytes, as one more character would make 3072; with "a" it leaves 3070, and with
  // "ab" exactly 3071.
  for (int i = 0; i < 1700; ++i) chinese += "中";
  // U+FFFD in UTF-8. In the last case FF and FE each become one, and the unfinished pair E4 B8
  // becomes one together.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, info;
  } cases[] = {
      {chinese, chinese.substr(0, 3069)},
      {"a" + chinese, "a" + chinese.substr(0, 3069)},
      {"ab" + chinese, "ab" + chinese.substr(0, 3069)},
      {"link \xFF\xFE bytes \xE4\xB8",
       "link " + fffd + fffd + " bytes " + fffd},  // not UTF-8 at all
  };
  for (const auto& c : cases) {
    JsonLogger::Instance().ResetForTesting();
    // Each case starts without a file, so the text read back holds only its own record.
    std::remove(LogFile().c_str());
    LogCommon("%s", c.text.c_str());
    std::string line = testsupport::ReadFile(LogFile());
    EXPECT_TRUE(platform::IsValidUtf8(line));
    Json::Value record;
    ASSERT_TRUE(platform::ParseJson(line.substr(1), record));
    EXPECT_EQ(record["info"].asString(), c.info) << c.text.size();
  }
  // Typed records and ready records written directly are mended the same way.
  JsonLogger::Instance().ResetForTesting();
  std::remove(LogFile().c_str());
  Json::Value info(Json::objectValue);
  info["name"] = "cam\xC0";
  LogTyped(info, "GetDeviceInfoV2");
  // Write takes a printf-style format and finished JSON; the check below expects the same leading
  // space and newline around it.
  JsonLogger::Instance().Write("%s", "{\"info\":\"\xFF\"}");
  std::string text = testsupport::ReadFile(LogFile());
  EXPECT_TRUE(platform::IsValidUtf8(text));
  EXPECT_NE(text.find("\"name\":\"cam" + fffd + "\""), std::string::npos);
  EXPECT_NE(text.find(" {\"info\":\"" + fffd + "\"}\n"), std::string::npos);
}

TEST_F(AddonLog, TypedRecordNestsItsValue) {
  Json::Value info(Json::objectValue);
  info["cpu"] = 12;
  // Appending to a missing member makes it an array. JsonCpp sorts keys by bytes, so DisplayCard
  // is written before cpu although it was set later.
  info["DisplayCard"].append("card");
  LogTyped(info, "CurrentSystemData");
  std::string text = testsupport::ReadFile(LogFile());
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          std::string(
              R"( \{"info":\{"DisplayCard":\["card"\],"cpu":12\},"logType":"CurrentSystemData","time":")") +
          kTime + R"("\}\n\n)")))
      << text;
}

TEST_F(AddonLog, RotationMovesOneToTwo) {
  // The file is still below the limit here, so "crossing" is appended whole and ends up in .1
  // behind the filler. "fresh" then opens the new file, the old .1 becomes .2, and the old .2 is
  // gone.
  testsupport::WriteFile(LogFile(), std::string(kLimit - 5, 'a'));
  testsupport::WriteFile(LogFile(".1"), "previous one");
  testsupport::WriteFile(LogFile(".2"), "previous two");
  LogCommon("%s", "crossing");
  LogCommon("%s", "fresh");
  EXPECT_EQ(testsupport::ReadFile(LogFile(".2")), "previous one");
  std::string one = testsupport::ReadFile(LogFile(".1"));
  EXPECT_EQ(one.rfind(std::string(kLimit - 5, 'a'), 0), 0u);
  EXPECT_NE(one.find("\"crossing\""), std::string::npos);
  std::string now = testsupport::ReadFile(LogFile());
  EXPECT_EQ(now.rfind(" {\"info\":\"fresh\"", 0), 0u);
}

// The log says what the user does in class: created and rotated, it is the user's alone.
TEST_F(AddonLog, TheLogFileIsTheUsersAlone) {
  // With an empty mask the system removes no permission bits, so 0600 can only come from the mode
  // the logger itself asks for.
  const mode_t oldMask = ::umask(0);
  LogCommon("%s", "first");
  struct stat st {};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  JsonLogger::Instance().ResetForTesting();
  // Forces a rotation, so the second stat looks at a file created by that path and not by the
  // first open.
  testsupport::WriteFile(LogFile(), std::string(kLimit - 5, 'a'));
  LogCommon("%s", "crossing");
  LogCommon("%s", "fresh");
  ::umask(oldMask);
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AddonLog, ThreadsNeverMixRecords) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        LogCommon("thread %d record %d %s", t, i, std::string(100, 'p').c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream in(testsupport::ReadFile(LogFile()));
  std::string line;
  int records = 0, blanks = 0;
  while (std::getline(in, line)) {
    if (line.empty()) {
      ++blanks;
      continue;
    }
    Json::Value r;
    // A record torn by another thread would break the leading space, the JSON parse or the totals
    // below: 8 threads times 500 records make 4000 lines and as many blanks.
    ASSERT_EQ(line[0], ' ');
    ASSERT_TRUE(platform::ParseJson(line.substr(1), r)) << line;
    ++records;
  }
  EXPECT_EQ(records, 4000);
  EXPECT_EQ(blanks, 4000);
}

struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() { LogCommon("<%s>: late", "Static::~Static"); }
};

TEST(AddonLogAtExit, RecordsAfterTheLoggerIsDestroyedAreDropped) {
  // A fresh process (the death test re-runs this binary) so that the logger is made here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test body again from the top, and the parent reads the file the child
  // wrote, so both must arrive at the same directory.
  const std::string dir = testsupport::InheritedTempDir("LATE_LOG_DIR");
  setenv("APPDATA", dir.c_str(), 1);
  // The static object is constructed before the first record makes the logger. Statics are
  // destroyed in reverse order, so its destructor logs when the logger is already gone, and the
  // child must still exit with 0.
  EXPECT_EXIT(
      {
        static LogsWhenDestroyed late;
        LogCommon("<%s>: first", "Test::Body");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = testsupport::ReadFile(dir + "/TavrixData/log/Tavrix.log");
  // Finding the first record shows that logging worked in the child, so the missing late one was
  // really dropped.
  EXPECT_NE(text.find("<Test::Body>: first"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
  testsupport::DropInheritedTempDir("LATE_LOG_DIR");
}
}  // namespace

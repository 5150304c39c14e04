/*
 * Runs the log writer against real files and reads back what it wrote. The fixture gives each of
 * its tests a new folder and resets the one shared LogMgr before and after, so no test sees
 * another's lines. A test logs through the macros, then compares the raw line where the exact
 * bytes matter, or the parsed info member where only the message does. The last test does without
 * the fixture, because it needs the state before Init.
 */
#include "log_mgr.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvrtc-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/qvrtc.log";
    qvrtc::LogMgr::GetInstance()->ResetForTesting();
    ASSERT_TRUE(qvrtc::LogMgr::GetInstance()->Init(path_));
  }
  // The file has to go before the folder, since rmdir removes only an empty one.
  void TearDown() override {
    qvrtc::LogMgr::GetInstance()->ResetForTesting();
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  static std::string Info(const std::string& line) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(line);
    std::string errs;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << line;
    return v["info"].asString();
  }
  std::string dir_, path_;
};

TEST_F(LogTest, InfoAndErrorLinesHaveTheFixedMemberOrderAndTimeFormat) {
  EXPECT_TRUE(QVLOG_INFO("hello %d", 42));
  EXPECT_TRUE(QVLOG_ERROR("%s - failed", "X::y"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex info(
      R"(^\{"info":"hello 42","logType":"info","module":"qvrtc","time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_NE(lines[1].find(R"({"info":"X::y - failed","logType":"error","module":"qvrtc","time":")"),
            std::string::npos)
      << lines[1];
}

TEST_F(LogTest, QuotesAndBackslashesAreEscapedAndNonAsciiStaysUtf8) {
  QVLOG_INFO("%s", "say \"hi\" \\ 课堂");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("info":"say \"hi\" \\ 课堂")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\\u"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreCutAt4095BytesWithoutSplittingACharacter) {
  QVLOG_INFO("%s", std::string(5000, 'a').c_str());
  // 4094 ASCII bytes then a 3-byte character straddling the cut: the character is dropped.
  std::string straddle = std::string(4094, 'b') + "课" + "tail";
  QVLOG_INFO("%s", straddle.c_str());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Info(lines[0]), std::string(4095, 'a'));
  EXPECT_EQ(Info(lines[1]), std::string(4094, 'b'));
}

TEST_F(LogTest, FileAtTheCapIsEmptiedBeforeTheNextLine) {
  {
    std::ofstream out(path_, std::ios::binary);
    // Exactly kSizeCap bytes: reaching the cap is enough, it need not be passed.
    out << std::string(qvrtc::LogMgr::kSizeCap, 'x');
  }
  QVLOG_INFO("after cap");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Info(lines[0]), "after cap");
}

TEST_F(LogTest, AFileBelowTheCapIsAppendedTo) {
  {
    std::ofstream out(path_, std::ios::binary);
    // kSizeCap - 2 bytes and the line end make kSizeCap - 1, one short of the cap. The size is
    // judged before the write, so the new line may carry the file past it.
    out << std::string(qvrtc::LogMgr::kSizeCap - 2, 'x') << "\n";
  }
  QVLOG_INFO("appended");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), qvrtc::LogMgr::kSizeCap);
}

TEST_F(LogTest, ADeletedFileIsCreatedAgain) {
  QVLOG_INFO("one");
  std::remove(path_.c_str());
  QVLOG_INFO("two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Info(lines[0]), "two");
}

TEST(LogSetup, LinesAreDroppedUntilInitAndWhenTheFolderIsMissing) {
  auto* log = qvrtc::LogMgr::GetInstance();
  log->ResetForTesting();
  EXPECT_FALSE(QVLOG_INFO("nowhere"));
  EXPECT_FALSE(log->Init(""));
  // Init accepts a path in a missing folder; the failure shows only when a line is written, as
  // false from the macro.
  ASSERT_TRUE(log->Init("/nonexistent-qvrtc-dir/qvrtc.log"));
  EXPECT_FALSE(QVLOG_INFO("dropped"));
  log->ResetForTesting();
}

}  // namespace

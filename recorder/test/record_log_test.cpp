/*
 * Checks the text, rotation and location of the recording log by reading the files back from a
 * temporary folder. Some tests build a RotatingLog directly and feed it through the variadic Write
 * helper; the last two go through RecordLogPath and LogPrint, which find their folder from
 * environment variables. Files are read while the log object is still alive, so a line must have
 * reached the file when the write returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "record_log.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;

// The shared temporary folder, seen as a path.
class TempDir {
 public:
  fs::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

// RotatingLog::Write takes a va_list, so this wrapper turns ordinary arguments into one.
void Write(clipwell::RotatingLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.Write(format, args);
  va_end(args);
}

constexpr long kLimit = 3L * 1024 * 1024;

TEST(RecordLog, LineHasStampThenMessage) {
  TempDir dir;
  clipwell::RotatingLog log((dir.path() / "Record.log").string(), kLimit, 3);
  Write(log, "StopRecord stop audio capture end ret = %d ", 258);
  // The message is passed as an argument, so its percent sign is not read as a format.
  Write(log, "%s", "录制 100%");
  std::string text = ReadFile(dir.path() / "Record.log");
  std::regex line(R"(\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\]: ([^\n]*)\n)");
  auto it = std::sregex_iterator(text.begin(), text.end(), line);
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[7], "StopRecord stop audio capture end ret = 258 ");
  int month = std::stoi((*it)[1]);
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
  ++it;
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[7], "录制 100%");
  // The second match must end where the file ends, so nothing may follow the last newline.
  EXPECT_EQ(text.size(), static_cast<size_t>((*it).position() + (*it).length()));
}

TEST(RecordLog, LongMessageIsWrittenWhole) {
  TempDir dir;
  clipwell::RotatingLog log((dir.path() / "Record.log").string(), kLimit, 3);
  std::string name(5000, 'x');
  // Searching from the stamp's end to the newline fails if the 5000 characters are cut or split.
  Write(log, "name = %s", name.c_str());
  EXPECT_NE(ReadFile(dir.path() / "Record.log").find("]: name = " + name + "\n"),
            std::string::npos);
}

TEST(RecordLog, RotatesAfterTheWriteThatReachesTheLimitKeepingThree) {
  TempDir dir;
  const fs::path logPath = dir.path() / "Record.log";
  // An oldest file from before must give way, and the others move up by one.
  std::ofstream(dir.path() / "Record.log.3") << "oldest\n";
  std::ofstream(dir.path() / "Record.log.2") << "second\n";
  std::ofstream(dir.path() / "Record.log.1") << "first\n";
  clipwell::RotatingLog log(logPath.string(), kLimit, 3);
  const std::string filler(1000, 'a');
  int lines = 0;
  // The size is read first and throws if the file is missing, so the constructor must already have
  // created it. The line count lets the loop start on an empty log; afterwards, size zero means
  // rotation happened.
  while (fs::file_size(logPath) > 0 || lines == 0) {
    Write(log, "%06d %s", lines++, filler.c_str());
    ASSERT_LT(lines, 10000);
  }
  // The line that crossed the limit ended the rotated file; the new log is empty.
  std::string rotated = ReadFile(dir.path() / "Record.log.1");
  EXPECT_GE(static_cast<long>(rotated.size()), kLimit);
  EXPECT_LT(static_cast<long>(rotated.size()) - 1030, kLimit);
  char last[16];
  std::snprintf(last, sizeof last, "%06d ", lines - 1);
  // The search starts before the final newline, so it finds the end of the previous line.
  std::string tail = rotated.substr(rotated.rfind('\n', rotated.size() - 2) + 1);
  EXPECT_NE(tail.find(std::string("]: ") + last), std::string::npos);
  EXPECT_EQ(rotated.back(), '\n');
  EXPECT_EQ(fs::file_size(logPath), 0u);
  EXPECT_EQ(ReadFile(dir.path() / "Record.log.2"), "first\n");
  EXPECT_EQ(ReadFile(dir.path() / "Record.log.3"), "second\n");
  EXPECT_FALSE(fs::exists(dir.path() / "Record.log.4"));

  Write(log, "after");
  EXPECT_NE(ReadFile(logPath).find("]: after\n"), std::string::npos);
}

TEST(RecordLog, LogPrintCreatesTheLogFolderUnderTheDataFolder) {
  TempDir dir;
  setenv("APPDATA", dir.path().c_str(), 1);
  EXPECT_EQ(clipwell::RecordLogPath(), (dir.path() / "TavrixData/log/Record.log").string());
  clipwell::LogPrint("start record successful ");
  std::string text = ReadFile(dir.path() / "TavrixData/log/Record.log");
  EXPECT_NE(text.find("]: start record successful \n"), std::string::npos);
}

TEST(RecordLog, DataFolderFallsBackToXdgDataHome) {
  TempDir dir;
  // The earlier test sets APPDATA for the whole process, so it must be cleared for the fallback to
  // apply.
  unsetenv("APPDATA");
  // The trailing slash checks that the joined path does not get a double one.
  setenv("XDG_DATA_HOME", (dir.path() / "xdg/").c_str(), 1);
  fs::create_directories(dir.path() / "xdg");
  EXPECT_EQ(clipwell::RecordLogPath(), (dir.path() / "xdg/TavrixData/log/Record.log").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg/TavrixData/log"));
}

}  // namespace

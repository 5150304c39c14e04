// The library log: where it lives, the line form, the 5 MiB reset.
#include "qv_log.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using qvface::QV_C_LOGMGR;

namespace {

// The tests build their own QV_C_LOGMGR instead of using Instance(), so each starts with a log
// that is not set up yet.
class QvLog : public ::testing::Test {
 protected:
  fs::path LogFile() const { return dir_ / "TavrixData/log/qv_beautyface.log"; }
  std::string Read() const {
    std::ifstream in(LogFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates the folder itself, because tests call it before SetUp has had a chance to.
  void Fill(uintmax_t size) {
    fs::create_directories(LogFile().parent_path());
    std::ofstream out(LogFile(), std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
  }
  testsupport::DataFolder data_;  // APPDATA points here while the test runs
  // Declared after data_, from which it is initialised; members are built in order of declaration.
  const fs::path dir_{data_.path()};
};

TEST_F(QvLog, LineFormInTheDataFolderWhoseFoldersItCreates) {
  QV_C_LOGMGR log;
  log.SetUp();
  ASSERT_TRUE(log.opened());
  EXPECT_EQ(fs::path(log.path()), LogFile());
  testing::internal::CaptureStdout();
  log.printMessage(1, "value=%2.2f, nRet=%d", 0.5, 1);
  // The console copy carries the tag but no time stamp, unlike the line in the file matched below.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[face] value=0.50, nRet=1\n");
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]: \[face\] value=0\.50, nRet=1\n)");
  EXPECT_TRUE(std::regex_match(Read(), line)) << Read();

  // The folder vanishing later costs no lines either.
  fs::remove_all(dir_ / "TavrixData");
  testing::internal::CaptureStdout();
  log.printMessage(1, "again");
  testing::internal::GetCapturedStdout();
  // The first attempt to open fails because the folder is gone, so this line arrives through the
  // retry that makes the folder again.
  EXPECT_NE(Read().find("[face] again\n"), std::string::npos);
}

TEST_F(QvLog, PathFollowsTheDataFolderSettings) {
  struct Case {
    std::string appdata;  // empty: unset
    std::string xdg;
    std::string expect;
  };
  const std::string d = dir_.string();
  // The first case shows that a trailing slash is not doubled, the second that XDG_DATA_HOME is
  // used once APPDATA is unset.
  const Case cases[] = {
      {d + "/", "", d + "/TavrixData/log/qv_beautyface.log"},
      {"", d, d + "/TavrixData/log/qv_beautyface.log"},
  };
  for (const Case& c : cases) {
    c.appdata.empty() ? unsetenv("APPDATA") : setenv("APPDATA", c.appdata.c_str(), 1);
    c.xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
    QV_C_LOGMGR log;
    log.SetUp();
    EXPECT_TRUE(log.opened());
    EXPECT_EQ(log.path(), c.expect);
  }
  // A path past 256 characters is not opened at all.
  setenv("APPDATA", (d + "/" + std::string(240, 'a')).c_str(), 1);
  // The 240 letters, the slash before them and the 33 characters from "/TavrixData" on make 274,
  // past the limit before the folder's own path is counted.
  QV_C_LOGMGR log;
  log.SetUp();
  EXPECT_FALSE(log.opened());
  // The last case left this variable set, and later tests run in the same process.
  unsetenv("XDG_DATA_HOME");
}

TEST_F(QvLog, BeforeSetUpNothingIsWrittenOrPrinted) {
  QV_C_LOGMGR log;
  testing::internal::CaptureStdout();
  log.printMessage(1, "lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The file is opened per line and the folder is made by SetUp, so without SetUp no trace appears
  // on disk.
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(QvLog, OversizedFileIsEmptiedAtSetUp) {
  Fill(6 * 1024 * 1024);
  QV_C_LOGMGR log;
  log.SetUp();
  EXPECT_EQ(fs::file_size(LogFile()), 0u);
}

TEST_F(QvLog, FileJustBelowTheLimitIsKept) {
  // Exactly the limit, 5242879 bytes. The size check asks for more than that, so the file must
  // survive.
  Fill(QV_C_LOGMGR::kResetAbove);
  QV_C_LOGMGR log;
  log.SetUp();
  EXPECT_EQ(fs::file_size(LogFile()), uintmax_t(QV_C_LOGMGR::kResetAbove));
}

TEST_F(QvLog, LineThatCrossesTheLimitIsWrittenThenTheFileStartsAfresh) {
  // Leaves 10 bytes of room. The line needs 43, of which the time stamp takes 27, so the file ends
  // above the limit and is emptied after the write.
  Fill(QV_C_LOGMGR::kResetAbove - 10);
  QV_C_LOGMGR log;
  log.SetUp();
  testing::internal::CaptureStdout();
  log.printMessage(1, "crossing");
  // The console still shows the line whose copy in the file is wiped right afterwards.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[face] crossing\n");
  EXPECT_EQ(fs::file_size(LogFile()), 0u);
  testing::internal::CaptureStdout();
  log.printMessage(1, "fresh");
  testing::internal::GetCapturedStdout();
  // A leading bracket instead of an 'x' proves that the filler is gone and the new line stands at
  // the very start.
  EXPECT_EQ(Read().substr(0, 1), "[");
  EXPECT_NE(Read().find("]: [face] fresh\n"), std::string::npos);
}

TEST_F(QvLog, OverlongLinesAreDropped) {
  QV_C_LOGMGR log;
  log.SetUp();
  // 7 + 102391 + 1 = 102399, one below the buffer size, so the line is kept. One more letter
  // reaches 102400 and the line is dropped whole.
  const std::string fits(QV_C_LOGMGR::kMessageBuffer - 9, 'a');  // "[face] " + text + "\n" + NUL
  const std::string too_long(QV_C_LOGMGR::kMessageBuffer - 8, 'b');
  // Captured to keep a line of some 100 KB out of the test's own output.
  testing::internal::CaptureStdout();
  log.printMessage(1, "%s", fits.c_str());
  log.printMessage(1, "%s", too_long.c_str());
  testing::internal::GetCapturedStdout();
  const std::string text = Read();
  EXPECT_NE(text.find(fits + "\n"), std::string::npos);
  // A cut-off copy of the long line would leave a run of this letter, so its absence shows that
  // nothing of it was written.
  EXPECT_EQ(text.find("bbbb"), std::string::npos);
}

}  // namespace

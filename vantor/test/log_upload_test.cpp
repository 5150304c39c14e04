// The log upload against devcloud's object store: signed requests, append positions, objects
// that are not appendable, nothing lost or sent twice, and a stop during a slow transfer.
#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/log.h"
#include "platform/json.h"
#include "services/oss_client.h"
#include "services/upload_log_file.h"
#include "testing/devcloud.h"
#include "testing/https_services.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kKeyId = "LTAItest12345678";
constexpr const char* kSecret = "secretsecretsecretsecret123456";

class LogUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        store_.Start("object-store.js",
                     {"--cert-dir", http_testing::TestEnvironment::TestCaDir(), "--bucket",
                      "qv-client", "--access-key-id", kKeyId, "--access-key-secret", kSecret}));
    settings_ = {"127.0.0.1:" + std::to_string(store_.port()), kKeyId, kSecret, "qv-client"};
    uploader_.SetSettingsForTesting(settings_);
    uploader_.SetMarksPathForTesting(env_.AppData() + "marks.json");
    uploader_.SetLessonId("8761");
    uploader_.SetUserTag("12345");
    uploader_.StartThread();
  }
  void TearDown() override { uploader_.StopThread(); }

  // The store's objects and request log.
  Json::Value Dump() {
    size_t from = store_.process().Lines().size();
    store_.process().Send("{\"cmd\":\"dump\"}\n");
    std::string line;
    Json::Value v;
    if (store_.process().WaitLine(
            [](const std::string& l) { return l.find("\"objects\"") != std::string::npos; }, &line,
            5000, from))
      platform::ParseJson(line, v);
    return v;
  }
  void Pass() {
    int before = uploader_.PassesForTesting();
    uploader_.Start();
    ASSERT_TRUE(testsupport::Eventually([&] { return uploader_.PassesForTesting() > before; }));
  }
  static std::string Key(const std::string& base) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return "logfiles/" + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) +
           "-" + std::to_string(t.tm_mday) + "/8761/" + base + "_12345.log";
  }

  http_testing::TestEnvironment env_;
  testsupport::DevcloudServer store_;
  OssSettings settings_;
  CUploadLogFile uploader_;
};

TEST_F(LogUpload, FirstPassCreatesSecondAppendsAtTheReportedPosition) {
  const std::string file = env_.AppData() + "QvDevice.log";
  WriteFile(file, "line 1\nline 2\n");
  uploader_.AddFile(env_.AppData() + "missing.log");  // skipped
  uploader_.AddFile(file);
  Pass();
  Json::Value d = Dump();
  const std::string key = Key("QvDevice");
  EXPECT_EQ(d["objects"][key]["body"], "line 1\nline 2\n");
  ASSERT_GE(d["log"].size(), 2u);
  EXPECT_EQ(d["log"][0]["method"], "HEAD");
  EXPECT_EQ(d["log"][0]["status"], 404);
  EXPECT_EQ(d["log"][1]["position"], "0");
  EXPECT_EQ(d["log"][1]["status"], 200);

  // Lines written after the pass go in the next one, at the position the store reports, and
  // nothing is sent twice. The local file keeps its lines.
  WriteFile(file, "line 1\nline 2\nline 3\npartial");
  Pass();
  d = Dump();
  EXPECT_EQ(d["objects"][key]["body"], "line 1\nline 2\nline 3\n");
  EXPECT_EQ(d["log"][3]["position"], "14");
  EXPECT_EQ(ReadFile(file), "line 1\nline 2\nline 3\npartial");
  // A pass with nothing new sends nothing.
  size_t requests = d["log"].size();
  WriteFile(file, "line 1\nline 2\nline 3\n");
  Pass();
  EXPECT_EQ(Dump()["log"].size(), requests);
}

// The marks follow a file while one of the registered paths names it (also after a rotation)
// and are forgotten once none does: the marks file does not grow with every rotated-away log.
TEST_F(LogUpload, MarksOfFilesNoLongerListedAreForgotten) {
  const std::string current = env_.AppData() + "QvDevice.log";
  const std::string older = env_.AppData() + "QvDevice.log.1";
  const std::string marksPath = env_.AppData() + "marks.json";
  auto fileId = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  auto marks = [&] {
    Json::Value v;
    platform::ParseJson(ReadFile(marksPath), v);
    std::set<std::string> ids;
    for (const std::string& id : v.getMemberNames()) ids.insert(id);
    return ids;
  };
  // Left by a run long ago: a file that no longer exists.
  WriteFile(marksPath, "{\"1:99999999\":120}");
  uploader_.SetMarksPathForTesting(marksPath);
  WriteFile(current, "first\n");
  uploader_.AddFile(older);
  uploader_.AddFile(current);
  Pass();
  const std::string firstId = fileId(current);
  EXPECT_EQ(marks(), std::set<std::string>{firstId});

  // Rotated: the file goes on under its older name and keeps its mark.
  ASSERT_EQ(std::rename(current.c_str(), older.c_str()), 0);
  WriteFile(current, "second\n");
  Pass();
  EXPECT_EQ(marks(), (std::set<std::string>{firstId, fileId(current)}));
  EXPECT_EQ(Dump()["objects"][Key("QvDevice")]["body"], "first\nsecond\n");

  // Rotated out of the list: its mark goes.
  ASSERT_EQ(std::remove(older.c_str()), 0);
  Pass();
  EXPECT_EQ(marks(), std::set<std::string>{fileId(current)});
}

TEST_F(LogUpload, ANonAppendableObjectKeepsTheFileForALaterPass) {
  const std::string file = env_.AppData() + "Tavrix.log";
  WriteFile(file, "a\n");
  store_.process().Send("{\"cmd\":\"putNormal\",\"key\":\"" + Key("Tavrix") +
                        "\",\"body\":\"x\"}\n");
  uploader_.AddFile(file);
  Pass();
  Json::Value d = Dump();
  EXPECT_EQ(d["objects"][Key("Tavrix")]["type"], "Normal");
  EXPECT_EQ(d["objects"][Key("Tavrix")]["body"], "x");
  EXPECT_EQ(ReadFile(file), "a\n");
  std::string log = ReadFile(GetLogPath());
  EXPECT_NE(log.find("'s type[Normal] is not Appendable"), std::string::npos);
}

TEST_F(LogUpload, AWrongSecretIsRefusedAndLogged) {
  OssSettings wrong = settings_;
  wrong.accessKeySecret = "wrongwrongwrongwrongwrongwrong";
  OssResult head = OssHeadObject(wrong, "logfiles/x.log", nullptr);
  EXPECT_EQ(head.status, 403);
  OssResult append = OssAppendObject(wrong, "logfiles/x.log", 0, "x\n", nullptr);
  EXPECT_EQ(append.status, 403);
  EXPECT_EQ(append.errorCode, "SignatureDoesNotMatch");
  EXPECT_TRUE(Dump()["objects"].empty());
}

TEST_F(LogUpload, AStopDuringASlowUploadEndsWithin500ms) {
  const std::string file = env_.AppData() + "qvrtc.log";
  WriteFile(file, "slow\n");
  uploader_.AddFile(file);
  store_.process().Send("{\"cmd\":\"delay\",\"ms\":20000}\n");
  const Json::ArrayIndex logged = Dump()["log"].size();  // the delay is in place
  uploader_.Start();
  // The store logs a request when it arrives and holds its reply: the head is under way.
  ASSERT_TRUE(testsupport::Eventually([&] { return Dump()["log"].size() > logged; }));
  auto start = std::chrono::steady_clock::now();
  uploader_.StopThread();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500));
  store_.process().Send("{\"cmd\":\"delay\",\"ms\":0}\n");
  Json::Value d = Dump();
  EXPECT_TRUE(d["objects"].empty());
  ASSERT_EQ(d["log"].size(), 1u);  // the head was in flight when the stop came
  EXPECT_EQ(d["log"][0]["method"], "HEAD");
}

// Only regular files are sent: a link at a registered name is not followed (to a private file
// elsewhere) and a pipe is not waited on, each logged and skipped; a folder is passed over; the
// rest of the pass goes on.
TEST_F(LogUpload, SendsRegularFilesOnlyNeverThroughALinkOrFromAPipe) {
  testsupport::TempDir elsewhere;
  const std::string secret = elsewhere / "private.log";
  WriteFile(secret, "private line\n");
  ::chmod(secret.c_str(), 0600);
  const std::string pipe = env_.AppData() + "Tavrix.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = env_.AppData() + "qvrtc.log";
  std::filesystem::create_symlink(secret, link);
  const std::string folder = env_.AppData() + "qv_webrtc.log";
  std::filesystem::create_directories(folder);
  const std::string regular = env_.AppData() + "QvDevice.log";
  WriteFile(regular, "line\n");
  for (const std::string& f : {pipe, link, folder, regular}) uploader_.AddFile(f);

  const int before = uploader_.PassesForTesting();
  uploader_.Start();
  const bool passed = testsupport::Eventually([&] { return uploader_.PassesForTesting() > before; },
                                              std::chrono::seconds(30));
  if (!passed) {
    // A reader blocked on the pipe is let go, so the test ends.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(passed) << "the pass did not end";
  Json::Value d = Dump();
  EXPECT_EQ(d["objects"][Key("QvDevice")]["body"], "line\n");
  EXPECT_EQ(d["objects"].size(), 1u) << platform::ToCompactJson(d["objects"]);
  const std::string log = ReadFile(GetLogPath());
  for (const std::string& f : {pipe, link})
    EXPECT_NE(log.find("<CUploadLogFile::UploadFile> skipped " + f), std::string::npos) << f;
}

// The stop waits at most half a second on its caller's thread: a pass that does not end by then
// is left to end by itself, and the next start waits for it before starting again.
TEST(LogUploadStop, GivesUpWaitingAfterHalfASecond) {
  struct HeldUploader : CUploadLogFile {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false, entered = false;
    int runs = 0;
    void Run() override {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      if (++runs == 1) cv.wait(lock, [&] { return released; });
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cv.notify_all();
    }
  } uploader;
  uploader.StartThread();
  {
    std::unique_lock<std::mutex> lock(uploader.mutex);
    ASSERT_TRUE(
        uploader.cv.wait_for(lock, std::chrono::seconds(30), [&] { return uploader.entered; }));
  }
  const auto start = std::chrono::steady_clock::now();
  uploader.StopThread();
  // A "didn't hang" bound: the stop itself gives up after 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> lock(uploader.mutex);
    EXPECT_FALSE(uploader.released) << "the stop returned only after the pass";
  }
  uploader.Release();
  uploader.StartThread();  // waits for the one left, then starts anew
  {
    std::unique_lock<std::mutex> lock(uploader.mutex);
    EXPECT_TRUE(
        uploader.cv.wait_for(lock, std::chrono::seconds(30), [&] { return uploader.runs == 2; }));
  }
  uploader.StopThread();
}

TEST(LogUploadKey, ObjectKeys) {
  struct Case {
    const char *path, *lesson, *tag, *key;
  } cases[] = {
      {"/d/log/QvDevice.log", "8761", "12345", "logfiles/2021-3-7/8761/QvDevice_12345.log"},
      {"/d/log/Tavrix.log.1", "8761", "12345", "logfiles/2021-3-7/8761/Tavrix_12345.log"},
      {"/d/log/QvDevice.log", "../x", "12345", ""},
      {"/d/log/QvDevice.log", "a/b", "12345", ""},
      {"/d/log/QvDevice.log", "", "12345", "logfiles/2021-3-7//QvDevice_12345.log"},
      {"/d/log/QvDevice.log", "..", "12345", ""},
      {"/d/log/QvDevice.log", "1", "a\\b", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CUploadLogFile::ObjectKey(c.path, c.lesson, c.tag, 2021, 3, 7), c.key) << c.lesson;
}

}  // namespace

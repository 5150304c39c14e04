/*
 * Sends dump files to a local HTTPS test server and checks both what arrived and which files are
 * left on disk. The fixture names that server in the settings and creates the dump folder. Some
 * tests take the whole path, where the finder scans the folder and queues uploads that the queue
 * then runs; others call UpLoadDmpFile::Run() directly on the test's thread to see its result. A
 * dump may disappear only after an accepted upload, so most cases check the file as well as the
 * requests.
 */
#include "services/upload_dmp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "services/json_log.h"
#include "platform/folders.h"
#include "http_task_test_util.h"
#include "testing/https_services.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using http_task_testing::SignalTask;

using http_task_testing::Drain;

bool Exists(const std::string& path) { return platform::FileExists(path); }

class DumpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started());
    Json::Value settings;
    // Uploads go only to hosts named in the settings, so this must be written before a test sends
    // anything.
    settings["productionHostUrl"] = server_.BaseUrl();
    env_.Rewrite(settings);
    // The logger is a single instance shared by the tests, so it is reset before and after each
    // one.
    JsonLogger::Instance().ResetForTesting();
    folder_ = env_.DataDir() + "dmp/";
    ASSERT_TRUE(platform::MakeDirs(folder_));
  }
  void TearDown() override { JsonLogger::Instance().ResetForTesting(); }

  // Runs the finder over the folder and waits for every upload it queued.
  void FindAndUpload(const std::string& host) {
    CUploadDmpFile uploader(&queue_, "");
    uploader.Start("13800000000", kToken, host);
    // The finder is what fills the queue, so it has to finish before the queue is drained; the
    // other way round, Drain() could return before the uploads were queued.
    uploader.WaitForFinder();
    uploader.Release();
    Drain(queue_);
  }

  static constexpr const char* kToken = "tok-Secret-123";
  TestEnvironment env_;
  HttpsServices server_;
  // Declared after the environment and the server, so it is destroyed before them and no task
  // outlives what it uses.
  HttpTaskQueue queue_;
  std::string folder_;
};

TEST_F(DumpUploadTest, OnlyAddonDumpsAreSentAndDeletedOnSuccess) {
  // One real dump among four entries to be passed over: another prefix, the prefix in lower case,
  // an empty file and a folder with a dump's name.
  WriteFile(folder_ + "T_DMP_20240101101010_2.2.3.dmp", "addon dump");
  WriteFile(folder_ + "D_DMP_20240101101010.dmp", "vantor dump");
  WriteFile(folder_ + "t_dmp_20240101101010_2.2.3.dmp", "lower case");
  WriteFile(folder_ + "T_DMP_empty.dmp", "");
  ASSERT_TRUE(platform::MakeDirs(folder_ + "T_DMP_folder"));
  FindAndUpload(server_.BaseUrl());

  Json::Value got = server_.Received("uploadLog");
  // Stops the test here on a mismatch, as the checks below index the first request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"].asString(), "POST");
  EXPECT_EQ(got[0]["query"]["access_token"].asString(), kToken);
  ASSERT_EQ(got[0]["parts"].size(), 2u);
  EXPECT_EQ(got[0]["parts"][0]["name"].asString(), "file");
  EXPECT_EQ(got[0]["parts"][0]["filename"].asString(), "T_DMP_20240101101010_2.2.3.dmp");
  EXPECT_EQ(got[0]["parts"][0]["text"].asString(), "addon dump");
  EXPECT_EQ(got[0]["parts"][1]["name"].asString(), "mobile");
  EXPECT_EQ(got[0]["parts"][1]["text"].asString(), "13800000000");

  EXPECT_FALSE(Exists(folder_ + "T_DMP_20240101101010_2.2.3.dmp"));
  EXPECT_TRUE(Exists(folder_ + "D_DMP_20240101101010.dmp"));
  EXPECT_TRUE(Exists(folder_ + "t_dmp_20240101101010_2.2.3.dmp"));
  EXPECT_TRUE(Exists(folder_ + "T_DMP_empty.dmp"));

  // The token reached the service and no line of Tavrix.log.
  std::string log = ReadFile(GetAddonLogPath());
  EXPECT_NE(log.find("UPLOAD_FILE_UPLOAD_END"), std::string::npos) << log;
  EXPECT_NE(log.find("/api/client_log/uploadLog"), std::string::npos) << log;
  // The line above shows that the request's address is logged, so this proves the token is left
  // out of it.
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST_F(DumpUploadTest, DumpIsDeletedOnlyWhenTheServiceAccepted) {
  // A reply accepts the dump when its body is JSON whose "code" is the string "1", even after
  // leading line breaks. The number 1, a missing code, other text and an empty body all keep the
  // file.
  struct Case {
    int status;
    const char* reply;
    bool deleted;
  } cases[] = {
      {200, R"({"code":"1","data":"","message":"ok"})", true},
      {200, "\r\n{\"code\":\"1\"}", true},
      {500, R"({"code":"1"})", true},  // the body decides, not the status
      {200, R"({"code":"0","message":"busy"})", false},
      {200, R"({"code":1})", false},
      {200, R"({"message":"ok"})", false},
      {200, "not json", false},
      {200, "", false},
  };
  std::string dump = folder_ + "T_DMP_20240101101010_2.2.3.dmp";
  for (const auto& c : cases) {
    // Written anew for each case, because an accepted one deletes it.
    WriteFile(dump, "dump");
    ASSERT_TRUE(server_.SetBody("uploadLog", c.status, c.reply));
    UpLoadDmpFile task({"138", server_.BaseUrl(), dump, kToken});
    EXPECT_EQ(task.Run(), c.deleted) << c.reply;
    EXPECT_EQ(Exists(dump), !c.deleted) << c.reply;
  }
}

TEST_F(DumpUploadTest, UnreachableOrUntrustedServiceKeepsTheDump) {
  std::string dump = folder_ + "T_DMP_20240101101010_2.2.3.dmp";
  WriteFile(dump, "dump");
  HttpsServices untrusted("other-server");
  ASSERT_TRUE(untrusted.Started());
  // Both hosts are entered in the settings, so the uploads fail at the connection and not because
  // the host is unknown.
  Json::Value settings;
  settings["productionHostUrl"] = untrusted.BaseUrl();
  settings["stagingHostUrl"] = "https://127.0.0.1:1";
  env_.Rewrite(settings);
  for (std::string host : {untrusted.BaseUrl(), std::string("https://127.0.0.1:1")}) {
    UpLoadDmpFile task({"138", host, dump, kToken});
    EXPECT_FALSE(task.Run()) << host;
    EXPECT_TRUE(Exists(dump)) << host;
  }
  EXPECT_EQ(untrusted.Received("uploadLog").size(), 0u);
}

TEST_F(DumpUploadTest, DumpsGoOnlyToAConfiguredHttpsService) {
  std::string dump = folder_ + "T_DMP_20240101101010_2.2.3.dmp";
  WriteFile(dump, "dump");
  // Same server and port, but without TLS. The next host, localhost, is refused although it leads
  // to the same machine: the configured name counts, not where it points.
  std::string plain = "http://127.0.0.1:" + std::to_string(server_.Port());
  for (std::string host :
       {plain, std::string("https://localhost:") + std::to_string(server_.Port()),
        std::string("")}) {
    UpLoadDmpFile task({"138", host, dump, kToken});
    EXPECT_FALSE(task.Run()) << host;
    EXPECT_TRUE(Exists(dump));
  }
  EXPECT_EQ(server_.Received("uploadLog").size(), 0u);
  // A trailing slash does not make it another host.
  EXPECT_TRUE(IsConfiguredDumpService(server_.BaseUrl() + "/"));
}

TEST_F(DumpUploadTest, MissingFolderOrVanishedDumpSendsNothing) {
  std::filesystem::remove_all(folder_);
  FindAndUpload(server_.BaseUrl());
  // Stands for a dump that vanished between being found and being uploaded.
  UpLoadDmpFile task({"138", server_.BaseUrl(), folder_ + "T_DMP_gone.dmp", kToken});
  EXPECT_FALSE(task.Run());
  EXPECT_EQ(server_.Received("uploadLog").size(), 0u);
  std::string log = ReadFile(GetAddonLogPath());
  EXPECT_NE(log.find("file is not exist"), std::string::npos) << log;
}

}  // namespace

namespace {
// A link named like a dump is never followed: the private file it points at is neither sent
// nor removed, found by the finder or handed to the task directly; a fifo does not block.
TEST_F(DumpUploadTest, LinksAndOtherNonRegularFilesAreNeverRead) {
  const std::string outside = env_.DataDir() + "private.txt";
  WriteFile(outside, "private");
  std::filesystem::create_symlink(outside, folder_ + "T_DMP_link.dmp");
  // Opening a fifo for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((folder_ + "T_DMP_fifo.dmp").c_str(), 0600), 0);
  FindAndUpload(server_.BaseUrl());
  // Goes around the finder: the task has to check the file type itself.
  for (const char* name : {"T_DMP_link.dmp", "T_DMP_fifo.dmp"}) {
    UpLoadDmpFile task({"138", server_.BaseUrl(), folder_ + name, kToken});
    EXPECT_FALSE(task.Run()) << name;
  }
  EXPECT_EQ(server_.Received("uploadLog").size(), 0u);
  EXPECT_EQ(ReadFile(outside), "private");
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ + "T_DMP_link.dmp"));
}
}  // namespace

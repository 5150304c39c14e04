// Every user of the data folder, under a UTF-8 and a GBK code page, with the folder under a
// non-ASCII name: the files land in that folder itself (its bytes are never converted) and
// their contents read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/common.h"
#include "common/ini.h"
#include "common/log.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "services/buried_point.h"
#include "services/core_configure.h"
#include "services/crash_guard.h"
#include "services/json_log.h"
#include "testing/https_services.h"
#include "testing/temp_dir.h"

using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {
bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::path(path));
}

TEST(DataFolder, EveryUserKeepsToTheFolderUnderEachCodePage) {
  for (const char* page : {"UTF-8", "GBK"}) {
    SCOPED_TRACE(page);
    Json::Value settings;
    settings["ansiCodePage"] = page;
    settings["clientProcessName"] = "NoClient" + std::to_string(getpid());
    TestEnvironment env(settings);
    ASSERT_EQ(platform::AnsiCodePage(), page);
    // The application-data folder: a name of the file system's own bytes (UTF-8 here).
    const std::string appData = env.AppData() + "用户数据";
    ASSERT_TRUE(platform::MakeDirs(appData));
    setenv("APPDATA", appData.c_str(), 1);
    const std::string data = appData + "/TavrixData/";
    EXPECT_EQ(GetDataDir(), data);
    EXPECT_EQ(GetUserDataDir(), data);

    // Both logs.
    vantor_log::ResetForTesting();
    LogPrint("<%s>: device log", "DataFolder::Test");
    EXPECT_NE(ReadFile(data + "log/QvDevice.log").find("<DataFolder::Test>: device log"),
              std::string::npos);
    vantor_log::ResetForTesting();
    JsonLogger::Instance().ResetForTesting();
    LogCommon("<%s>: addon log", "DataFolder::Test");
    EXPECT_NE(ReadFile(data + "log/Tavrix.log").find("<DataFolder::Test>: addon log"),
              std::string::npos);
    JsonLogger::Instance().ResetForTesting();

    // device.ini, as Vantor opens it; names in the code page inside.
    {
      ini device(GetUserDataDir() + "device.ini");
      EXPECT_TRUE(device.WriteString(L"camera", L"name", L"摄像头"));
      EXPECT_EQ(ini(GetUserDataDir() + "device.ini").ReadString(L"camera", L"name", L""),
                L"摄像头");
    }
    EXPECT_EQ(ReadFile(data + "device.ini"), "[camera]\nname=" + Utf8ToAnsi("摄像头") + "\n");

    // QvConfig.ini through the crash guards.
    ReadCrashGuards();
    WriteFaceGuard(1);
    EXPECT_EQ(ReadFile(data + "QvConfig.ini"), "[face]\nFirst=1\nvalue=1\n");
    ReadCrashGuards();
    EXPECT_EQ(CrashGuards().faceValue.load(), 1);
    WriteFile(data + "QvConfig.ini", "");
    ReadCrashGuards();

    // The dump folder: a crashing process writes its dump there.
    EXPECT_EQ(AddonDumpFolder(), data + "dmp/");
    pid_t crasher = fork();
    if (crasher == 0) {
      std::string child = testsupport::BuildDir() + "/tests/addon_crash_child";
      execl(child.c_str(), child.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(crasher, 0);
    int status = 0;
    ASSERT_EQ(waitpid(crasher, &status, 0), crasher);
    std::vector<std::string> dumps;
    for (const auto& e : std::filesystem::directory_iterator(data + "dmp"))
      dumps.push_back(e.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].rfind("T_DMP_", 0), 0u);

    // The cache files: the analytics queue and the cached core configuration.
    FileQueue cache(GetDataDir() + "cachedata");
    ASSERT_TRUE(cache.Append({"{\"eid\":\"a\"}"}));
    EXPECT_EQ(ReadFile(data + "cachedata"), "{\"eid\":\"a\"}\n");
    EXPECT_EQ(CoreConfigurePath(), data + "CoreConfigure.json");
    CoreConfigure cached;
    cached.version = "9.9";
    cached.bad_cpu_value = 42;
    WriteFile(data + "CoreConfigure.json", cached.ToJson());
    SetCoreConfigure(CoreConfigure());
    RequestPostCoreConfigure("https://127.0.0.1:1", "dev").Run();  // unreachable: the cache
    EXPECT_EQ(GetCoreConfigure().bad_cpu_value, 42);
    SetCoreConfigure(CoreConfigure());

    EXPECT_FALSE(Exists(env.AppData() + "TavrixData")) << "nothing beside the folder";
  }
}
}  // namespace

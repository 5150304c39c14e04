#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/settings.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {
struct EnvGuard {
  std::string name;
  std::string old;
  bool had;
  EnvGuard(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (value) setenv(n, value, 1); else unsetenv(n);
  }
  ~EnvGuard() {
    if (had) setenv(name.c_str(), old.c_str(), 1); else unsetenv(name.c_str());
  }
};

TEST(Folders, ApplicationDataFallsBackFromAppDataToXdgToHome) {
  struct Case {
    const char *appdata, *xdg, *home, *expected;
  } cases[] = {
      {"/a/roaming/", "/x", "/h", "/a/roaming"},
      {nullptr, "/x/data", "/h", "/x/data"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    EnvGuard a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(platform::AppDataDir(), c.expected);
  }
  EnvGuard l("LOCALAPPDATA", nullptr), xc("XDG_CACHE_HOME", nullptr), h("HOME", "/h");
  EXPECT_EQ(platform::LocalAppDataDir(), "/h/.cache");
}

TEST(Folders, ProgramAndExecutableFolders) {
  std::string exe = platform::ExecutablePath();
  EXPECT_NE(exe.find("platform_test"), std::string::npos);
  EXPECT_EQ(platform::ExecutableDir() + "platform_test", exe);
  EXPECT_EQ(platform::ProgramDir(), platform::ExecutableDir());
}

TEST(Folders, MakeDirsAndKinds) {
  testsupport::TempDir dir;
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b/c/"));
  EXPECT_TRUE(platform::IsDir(dir / "a/b/c"));
  EXPECT_FALSE(platform::MakeDir(dir / "x/y"));  // one level only
  testsupport::WriteFile(dir / "f", "1");
  EXPECT_TRUE(platform::FileExists(dir / "f"));
  EXPECT_FALSE(platform::FileExists(dir / "a"));
  EXPECT_FALSE(platform::MakeDir(dir / "f"));
}

TEST(Settings, ReadFromTheNamedFileAndEmptyWhenBroken) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "s.json", R"({"linkPort": 4242, "clientProcessName": "Foo", "n": "17"})");
  EnvGuard s("TAVRIX_SETTINGS", (dir / "s.json").c_str());
  platform::ReloadSettingsForTesting();
  EXPECT_EQ(platform::Setting("clientProcessName", "LumoraTutor"), "Foo");
  EXPECT_EQ(platform::Setting("linkPort"), "4242");
  EXPECT_EQ(platform::SettingInt("linkPort", 12345), 4242);
  EXPECT_EQ(platform::SettingInt("n", 0), 17);
  EXPECT_EQ(platform::Setting("missing", "dflt"), "dflt");
  for (const char* broken : {"{", "[1,2]", ""}) {
    testsupport::WriteFile(dir / "s.json", broken);
    platform::ReloadSettingsForTesting();
    EXPECT_EQ(platform::Setting("clientProcessName", "LumoraTutor"), "LumoraTutor") << broken;
    EXPECT_EQ(platform::SettingInt("linkPort", 12345), 12345);
  }
  EnvGuard s2("TAVRIX_SETTINGS", (dir / "missing.json").c_str());
  platform::ReloadSettingsForTesting();
  EXPECT_TRUE(platform::SettingsJson().empty());
}
}  // namespace

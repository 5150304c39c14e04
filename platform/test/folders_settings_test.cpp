/*
 * Folder lookup and settings both depend on environment variables, so these tests set the
 * variables through a scoped guard, call the platform code and compare the resulting paths, modes
 * and values. Folder tests create real directories under a temporary folder and look at their
 * permission bits. Settings are held between calls, so a changed file or variable has to be
 * followed by a reload before the next lookup.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/settings.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {
// Sets or, for a null value, unsets one environment variable and puts the earlier state back on
// destruction. The environment belongs to the whole process, so without this a test would change
// what later tests see.
struct EnvGuard {
  std::string name;
  std::string old;
  bool had;
  EnvGuard(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    // Kept apart from the text because a variable that was set but empty must come back as empty,
    // not as unset.
    had = o != nullptr;
    // Copied before the change below, since setenv may invalidate the pointer getenv returned.
    if (o) old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvGuard() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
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
    // All three are controlled in each row, so the values of the machine running the test cannot
    // leak in. They are restored at the end of each pass.
    EnvGuard a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(platform::AppDataDir(), c.expected);
  }
  EnvGuard l("LOCALAPPDATA", nullptr), xc("XDG_CACHE_HOME", nullptr), h("HOME", "/h");
  EXPECT_EQ(platform::LocalAppDataDir(), "/h/.cache");
}

TEST(Folders, DataFolderFollowsTheApplicationDataFolder) {
  struct Case {
    const char *appdata, *xdg, *home, *expected;
  } cases[] = {
      {"/a/roaming", "/x", "/h", "/a/roaming/TavrixData/"},
      {"/a/roaming//", nullptr, nullptr, "/a/roaming/TavrixData/"},
      {"", "/x/data/", "/h", "/x/data/TavrixData/"},
      {nullptr, "", "/h/", "/h/.local/share/TavrixData/"},
      {"/", nullptr, nullptr, "/TavrixData/"},
      {nullptr, nullptr, nullptr, "TavrixData/"},  // relative only when nothing is known
  };
  // An empty variable counts as unset: "" with "/x/data/" gives "/x/data/TavrixData/". Trailing
  // slashes collapse to one, and the root "/" gives "/TavrixData/" rather than a doubled slash.
  for (const auto& c : cases) {
    EnvGuard a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(platform::DataDirPath(), c.expected) << (c.appdata ? c.appdata : "(unset)");
  }
}

// Permission bits without the file type. A path that cannot be read gives 0, which matches none of
// the modes expected below, so a missing folder fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Folders, MakeDataDirCreatesEveryMissingLevelForTheOwnerOnly) {
  testsupport::TempDir dir;
  // With a mask of 077 even a folder requested as 0777 would end up 0700 and the check would prove
  // nothing.
  const mode_t oldMask = umask(0);  // the modes below are the code's own, not the umask's
  {
    EnvGuard a("APPDATA", (dir / "fresh/home").c_str());
    EXPECT_EQ(platform::MakeDataDir("log"), dir / "fresh/home/TavrixData/log/");
    for (const char* level :
         {"fresh", "fresh/home", "fresh/home/TavrixData", "fresh/home/TavrixData/log"})
      EXPECT_EQ(ModeOf(dir / level), 0700u) << level;
    // The folders exist by now, so this also covers a repeated call; a trailing slash in the name
    // is not doubled, and no name gives the data folder itself.
    EXPECT_EQ(platform::MakeDataDir("log/"), dir / "fresh/home/TavrixData/log/");
    EXPECT_EQ(platform::MakeDataDir(), dir / "fresh/home/TavrixData/");
  }
  {
    // Folders that exist keep their mode; only the missing ones are made.
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "shared/TavrixData").c_str(), 0750), 0);
    EnvGuard a("APPDATA", (dir / "shared").c_str());
    EXPECT_EQ(platform::MakeDataDir("dmp"), dir / "shared/TavrixData/dmp/");
    EXPECT_EQ(ModeOf(dir / "shared"), 0755u);
    EXPECT_EQ(ModeOf(dir / "shared/TavrixData"), 0750u);
    EXPECT_EQ(ModeOf(dir / "shared/TavrixData/dmp"), 0700u);
  }
  {
    // A file where the data folder should be: the path still comes back, nothing is made.
    testsupport::WriteFile(dir / "blocked/TavrixData", "x");
    EnvGuard a("APPDATA", (dir / "blocked").c_str());
    EXPECT_EQ(platform::MakeDataDir("log"), dir / "blocked/TavrixData/log/");
    EXPECT_TRUE(platform::FileExists(dir / "blocked/TavrixData"));
  }
  umask(oldMask);
}

TEST(Folders, ProgramAndExecutableFolders) {
  std::string exe = platform::ExecutablePath();
  EXPECT_NE(exe.find("platform_test"), std::string::npos);
  // Plain concatenation gives the full path, so the folder must end in a slash.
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
  // A regular file already holding the name counts as failure, not as an existing folder.
  EXPECT_FALSE(platform::MakeDir(dir / "f"));
}

TEST(Settings, ReadFromTheNamedFileAndEmptyWhenBroken) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "s.json",
                         R"({"linkPort": 4242, "clientProcessName": "Foo", "n": "17"})");
  EnvGuard s("TAVRIX_SETTINGS", (dir / "s.json").c_str());
  platform::ReloadSettingsForTesting();
  EXPECT_EQ(platform::Setting("clientProcessName", "LumoraTutor"), "Foo");
  // A JSON number can be read as text, and below the text "17" can be read as a number.
  EXPECT_EQ(platform::Setting("linkPort"), "4242");
  EXPECT_EQ(platform::SettingInt("linkPort", 12345), 4242);
  EXPECT_EQ(platform::SettingInt("n", 0), 17);
  EXPECT_EQ(platform::Setting("missing", "dflt"), "dflt");
  // A cut-off object, a root that is not an object, and an empty file. Each must give the caller's
  // defaults, so the 4242 loaded earlier must not survive the reload.
  for (const char* broken : {"{", "[1,2]", ""}) {
    testsupport::WriteFile(dir / "s.json", broken);
    platform::ReloadSettingsForTesting();
    EXPECT_EQ(platform::Setting("clientProcessName", "LumoraTutor"), "LumoraTutor") << broken;
    EXPECT_EQ(platform::SettingInt("linkPort", 12345), 12345);
  }
  // Guards are destroyed in reverse order: this one first restores the path of s.json, then the
  // outer one restores what was set before the test.
  EnvGuard s2("TAVRIX_SETTINGS", (dir / "missing.json").c_str());
  platform::ReloadSettingsForTesting();
  EXPECT_TRUE(platform::SettingsJson().empty());
}
}  // namespace

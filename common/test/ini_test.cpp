#include "common/ini.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "testing/temp_dir.h"

namespace {
class IniFile : public ::testing::Test {
 protected:
  std::string Path(const char* name = "device.ini") { return data.path() + "/" + name; }
  std::wstring WPath(const char* name = "device.ini") { return platform::Utf8ToWide(Path(name)); }
  testsupport::DataFolder data;
};

TEST_F(IniFile, ReadsAsTheProfileFunctionsDo) {
  testsupport::WriteFile(Path(),
                 "; comment\n"
                 "[Camera]\r\n"
                 "  Name =  USB Cam  \r\n"
                 "id=\"quoted\"\n"
                 "[mic]\n"
                 "volume=200\n"
                 "long=" + std::string(300, 'x') + "\n");
  ini f(WPath());
  struct Case {
    const wchar_t *section, *key, *expected;
  } cases[] = {
      {L"camera", L"name", L"USB Cam"},  // names without regard to case, values trimmed
      {L"CAMERA", L"ID", L"quoted"},
      {L"mic", L"volume", L"200"},
      {L"mic", L"name", L"dflt"},        // missing key
      {L"speaker", L"name", L"dflt"},    // missing section
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.ReadString(c.section, c.key, L"dflt"), c.expected) << platform::WideToUtf8(c.key);
  EXPECT_EQ(f.ReadString(L"mic", L"long", L""), std::wstring(259, L'x'));
  EXPECT_EQ(f.ReadInt(L"mic", L"volume", 0), 200);
  EXPECT_EQ(f.ReadInt(L"camera", L"name", 7), 7);
}

TEST_F(IniFile, WritesInPlaceKeepingEverythingElse) {
  testsupport::WriteFile(Path(), "; keep me\n[Result]\ncpu=1\n\n[mic]\nname=Mic A\n");
  ini f(WPath());
  EXPECT_TRUE(f.WriteInt(L"result", L"CPU", 4));      // replaced in place
  EXPECT_TRUE(f.WriteInt(L"Result", L"memory", -1));  // new key at the end of its section
  EXPECT_TRUE(f.WriteInt(L"capture", L"type", 2));    // new section appended
  EXPECT_EQ(testsupport::ReadFile(Path()),
            "; keep me\n[Result]\nCPU=4\nmemory=-1\n\n[mic]\nname=Mic A\n[capture]\ntype=2\n");
  EXPECT_EQ(f.ReadString(L"result", L"memory", L""), L"-1");
  EXPECT_TRUE(f.WriteString(L"mic", L"name", L"麦克风"));
  EXPECT_EQ(f.ReadString(L"MIC", L"NAME", L""), L"麦克风");
}

TEST_F(IniFile, MissingFileIsCreatedAndAFolderCannotBeOpened) {
  {
    ini f(WPath("new.ini"));
    EXPECT_TRUE(std::filesystem::exists(Path("new.ini")));
    EXPECT_EQ(f.ReadString(L"a", L"b", L"d"), L"d");
  }
  std::filesystem::create_directory(Path("dir.ini"));
  ini folder(WPath("dir.ini"));
  EXPECT_TRUE(folder.Path().empty());
  EXPECT_EQ(folder.ReadString(L"a", L"b", L"d"), L"d");
  EXPECT_FALSE(folder.WriteInt(L"a", L"b", 1));
}

TEST_F(IniFile, TwoProcessesWritingTheirOwnKeysLoseNothing) {
  ini(WPath()).WriteInt(L"shared", L"seed", 1);
  constexpr int kRounds = 150;
  auto writer = [&](const wchar_t* section) {
    ini f(WPath());
    for (int i = 0; i < kRounds; ++i) {
      if (!f.WriteInt(section, (L"k" + std::to_wstring(i % 15)).c_str(), i)) return 1;
    }
    return 0;
  };
  pid_t child = fork();
  if (child == 0) _exit(writer(L"vantor"));
  int mine = writer(L"addon");
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ini f(WPath());
  for (int k = 0; k < 15; ++k) {
    std::wstring key = L"k" + std::to_wstring(k);
    int last = kRounds - 15 + k;
    EXPECT_EQ(f.ReadInt(L"vantor", key, -1), last);
    EXPECT_EQ(f.ReadInt(L"addon", key, -1), last);
  }
  EXPECT_EQ(f.ReadInt(L"shared", L"seed", 0), 1);
}
}  // namespace

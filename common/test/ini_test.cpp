/*
 * Checks the ini class on real files: how it reads sections and keys, and that a write changes
 * nothing but the value it is meant for. Most tests write a file byte by byte, use the class on
 * it, and compare the raw bytes afterwards. Others run several processes on one file, since an
 * update must neither lose another process's keys nor leave a half-written file when its writer is
 * killed. The text code page is a process-wide setting that some tests switch.
 */
#include "common/ini.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "testing/temp_dir.h"
#include "testing/kill_writer.h"

namespace {
class IniFile : public ::testing::Test {
 protected:
  std::string Path(const char* name = "device.ini") { return data.path() + "/" + name; }
  // The class accepts wide and narrow paths; tests that pass WPath cover the wide constructor and
  // those that pass Path the narrow one.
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
                         "long=" +
                             std::string(300, 'x') + "\n");
  ini f(WPath());
  struct Case {
    const wchar_t *section, *key, *expected;
  } cases[] = {
      {L"camera", L"name", L"USB Cam"},  // names without regard to case, values trimmed
      {L"CAMERA", L"ID", L"quoted"},    {L"mic", L"volume", L"200"},
      {L"mic", L"name", L"dflt"},      // missing key
      {L"speaker", L"name", L"dflt"},  // missing section
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.ReadString(c.section, c.key, L"dflt"), c.expected) << platform::WideToUtf8(c.key);
  // The stored value has 300 characters, but a read returns at most the first 259.
  EXPECT_EQ(f.ReadString(L"mic", L"long", L""), std::wstring(259, L'x'));
  EXPECT_EQ(f.ReadInt(L"mic", L"volume", 0), 200);
  // The value "USB Cam" is not a number, so the caller's default comes back.
  EXPECT_EQ(f.ReadInt(L"camera", L"name", 7), 7);
}

TEST_F(IniFile, WritesInPlaceKeepingEverythingElse) {
  testsupport::WriteFile(Path(), "; keep me\n[Result]\ncpu=1\n\n[mic]\nname=Mic A\n");
  ini f(WPath());
  EXPECT_TRUE(f.WriteInt(L"result", L"CPU", 4));      // replaced in place
  EXPECT_TRUE(f.WriteInt(L"Result", L"memory", -1));  // new key at the end of its section
  EXPECT_TRUE(f.WriteInt(L"capture", L"type", 2));    // new section appended
  // The new memory key goes directly after cpu, ahead of the blank line that separates the
  // sections, so the layout of the file survives.
  EXPECT_EQ(testsupport::ReadFile(Path()),
            "; keep me\n[Result]\ncpu=4\nmemory=-1\n\n[mic]\nname=Mic A\n[capture]\ntype=2\n");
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
  // When the path cannot be opened as a file, the object still exists with an empty Path: reads
  // give the default and writes return false.
  ini folder(WPath("dir.ini"));
  EXPECT_TRUE(folder.Path().empty());
  EXPECT_EQ(folder.ReadString(L"a", L"b", L"d"), L"d");
  EXPECT_FALSE(folder.WriteInt(L"a", L"b", 1));
}

TEST_F(IniFile, TwoProcessesWritingTheirOwnKeysLoseNothing) {
  ini(WPath()).WriteInt(L"shared", L"seed", 1);
  constexpr int kRounds = 150;
  // Cycles through the keys k0 to k14 of one section and gives up with 1 at the first failed
  // write. Each process makes its own ini object, so the two share nothing but the file.
  auto writer = [&](const wchar_t* section) {
    ini f(WPath());
    for (int i = 0; i < kRounds; ++i) {
      if (!f.WriteInt(section, (L"k" + std::to_wstring(i % 15)).c_str(), i)) return 1;
    }
    return 0;
  };
  pid_t child = fork();
  // _exit skips destructors and exit handlers, so the child does not run the fixture's clean-up
  // while the parent still uses the folder.
  if (child == 0) _exit(writer(L"vantor"));
  int mine = writer(L"addon");
  int status = 0;
  // The child is reaped before the first assertion, so a failure in the parent's own writes does
  // not leave it behind.
  waitpid(child, &status, 0);
  ASSERT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ini f(WPath());
  for (int k = 0; k < 15; ++k) {
    std::wstring key = L"k" + std::to_wstring(k);
    // The last round that wrote key k: for k = 3 this is 150 - 15 + 3 = 138, and 138 % 15 is 3.
    int last = kRounds - 15 + k;
    EXPECT_EQ(f.ReadInt(L"vantor", key, -1), last);
    EXPECT_EQ(f.ReadInt(L"addon", key, -1), last);
  }
  EXPECT_EQ(f.ReadInt(L"shared", L"seed", 0), 1);
}

TEST_F(IniFile, NumbersOutsideTheRangeOrMalformedReadAsTheDefault) {
  const std::pair<std::string, int> cases[] = {
      {"200", 200},
      {"+7", 7},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 42},
      {"-2147483649", 42},
      {"99999999999999999999999", 42},
      {"-0x10", 42},
      {"12abc", 42},
      {"", 42},
      {"-", 42},
      {"\"5\"", 5},
      {" 9 ", 9},
  };
  // Both ends of the int range are accepted and one step beyond either end gives the default 42.
  // So do trailing letters, a lone sign and an empty value, while surrounding blanks and one pair
  // of quotes are removed first.
  for (const auto& [text, expected] : cases) {
    testsupport::WriteFile(Path(), "[speaker]\nvolume=" + text + "\n");
    EXPECT_EQ(ini(Path()).ReadInt(L"speaker", L"volume", 42), expected) << text;
  }
}

TEST_F(IniFile, WritingBackWhatWasReadChangesNoByte) {
  // Each value here reads back differently from its stored bytes: quotes are stripped, 300
  // characters are cut to 259, and 0200 becomes a plain number. Writing back what was read must
  // still leave the stored form alone, or the longer text and the quotes would be lost.
  const std::string content =
      "[camera]\r\nname=\"  Cam  \"\r\n[speaker]\nname=" + std::string(300, 'S') +
      "\nvolume=-0x10\n[mic]\nName = \xFF\xFE mic\nvolume=0200\n; end";
  for (const char* page : {"UTF-8", "GBK"}) {
    platform::SetAnsiCodePageForTesting(page);
    // The change at the end of each round alters the file, so every code page starts again from
    // the original bytes.
    testsupport::WriteFile(Path(), content);
    ini f(Path());
    for (auto [section, key] :
         {std::pair{L"camera", L"name"}, {L"speaker", L"name"}, {L"mic", L"name"}})
      EXPECT_TRUE(f.WriteString(section, key, f.ReadString(section, key, L"")));
    EXPECT_TRUE(f.WriteInt(L"mic", L"volume", f.ReadInt(L"mic", L"volume", 205)));
    EXPECT_EQ(testsupport::ReadFile(Path()), content) << page;
    // A change touches only its own value; the key keeps its spelling, the line its ending.
    EXPECT_TRUE(f.WriteInt(L"speaker", L"VOLUME", 30));
    std::string expected = content;
    // The 12 is the length of "volume=-0x10", so exactly the old key and value are replaced in the
    // expected text.
    expected.replace(expected.find("volume=-0x10"), 12, "volume=30");
    EXPECT_EQ(testsupport::ReadFile(Path()), expected) << page;
  }
  platform::SetAnsiCodePageForTesting("");
}

TEST_F(IniFile, QuotesAreWrittenWhereTheValueNeedsThem) {
  testsupport::WriteFile(Path(), "[camera]\nname=\"Old Cam\"\n");
  ini f(Path());
  const std::pair<std::wstring, std::string> cases[] = {
      {L"  spaced  ", "name=\"  spaced  \""},
      {L"\"quoted\"", "name=\"\"quoted\"\""},
      {L"plain", "name=\"plain\""},  // the stored value was in quotes: it stays so
  };
  // The cases run on the same key, each over the result of the one before. A value with quotes of
  // its own gets a second pair, because a read takes one pair away and must return the first.
  for (const auto& [value, line] : cases) {
    ASSERT_TRUE(f.WriteString(L"camera", L"name", value));
    EXPECT_EQ(testsupport::ReadFile(Path()), "[camera]\n" + line + "\n");
    EXPECT_EQ(f.ReadString(L"camera", L"name", L""), value);
  }
  ASSERT_TRUE(f.WriteString(L"speaker", L"name", L" lead"));
  EXPECT_EQ(f.ReadString(L"speaker", L"name", L""), L" lead");
  ASSERT_TRUE(f.WriteString(L"mic", L"name", L"no quotes"));
  // The line break before the key makes the match cover the whole line, which shows that a plain
  // value in a new section gets no quotes.
  EXPECT_NE(testsupport::ReadFile(Path()).find("\nname=no quotes\n"), std::string::npos);
}

TEST_F(IniFile, NonAsciiFolderUnderGbkOpensTheFileSystemPath) {
  const std::string folder = data.path() + "/用户";
  std::filesystem::create_directories(folder);
  platform::SetAnsiCodePageForTesting("GBK");
  {
    // The folder name is UTF-8 although the code page is GBK. The path must reach the file system
    // unconverted, while the value is stored in the code page.
    ini f(folder + "/device.ini");
    EXPECT_TRUE(f.WriteString(L"camera", L"name", L"摄像头"));
    EXPECT_EQ(f.ReadString(L"camera", L"name", L""), L"摄像头");
  }
  platform::SetAnsiCodePageForTesting("");
  // The file sits in the folder itself, its value in the code page.
  EXPECT_EQ(testsupport::ReadFile(folder + "/device.ini"),
            "[camera]\nname=" + platform::ConvertText("摄像头", "UTF-8", "GBK") + "\n");
}

TEST_F(IniFile, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  std::string filler;
  // The padding adds at least 128,000 bytes, which gives a kill more chance to land in the middle
  // of a write.
  for (int i = 0; i < 2000; ++i)
    filler += "k" + std::to_string(i) + "=" + std::string(60, 'v') + "\n";
  testsupport::WriteFile(Path(), "[Result]\nresult=1\n[pad]\n" + filler);
  const std::string a = testsupport::ReadFile(Path());
  std::string b = a;
  // Old and new text have the same length, so the two permitted files differ in one byte and any
  // other size points to a partial write.
  b.replace(b.find("result=1"), 8, "result=4");
  // Even and odd values of i write 4 and 1 in turn, so successive writes switch the file between b
  // and a.
  testsupport::KillWriterAtRandomPoints(
      20, 30000, 9, [&](int i) { ini(Path()).WriteInt(L"Result", L"result", i % 2 ? 1 : 4); },
      [&](int round) {
        std::string now = testsupport::ReadFile(Path());
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
      });
}
}  // namespace

#include "platform/text.h"

#include <gtest/gtest.h>

namespace {
class CodePage : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetAnsiCodePageForTesting(""); }
};

TEST_F(CodePage, Utf8PageRoundTrips) {
  platform::SetAnsiCodePageForTesting("UTF-8");
  const char* text = "麦克风 mic";
  EXPECT_EQ(AnsiToWide(text), L"麦克风 mic");
  EXPECT_EQ(WideToAnsi(L"麦克风 mic"), text);
  EXPECT_EQ(AnsiToUtf8(text), text);
  EXPECT_EQ(Utf8ToAnsi(text), text);
}

TEST_F(CodePage, GbkConvertsBothWays) {
  platform::SetAnsiCodePageForTesting("GBK");
  const std::string gbk = "\xC2\xF3\xBF\xCB\xB7\xE7";  // 麦克风 in GBK
  EXPECT_EQ(AnsiToWide(gbk), L"麦克风");
  EXPECT_EQ(AnsiToUtf8(gbk), "麦克风");
  EXPECT_EQ(Utf8ToAnsi("麦克风"), gbk);
  EXPECT_EQ(WideToAnsi(L"麦克风"), gbk);
}

TEST_F(CodePage, UnconvertibleCharactersBecomeTheDefaultCharacter) {
  platform::SetAnsiCodePageForTesting("GBK");
  // Neither the emoji nor the Thai letter exists in GBK; the text around them survives.
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80" "b"), "a?b");
  EXPECT_EQ(WideToAnsi(L"x\u0E01y"), "x?y");
  platform::SetAnsiCodePageForTesting("ISO-8859-1");
  EXPECT_EQ(Utf8ToAnsi("é麦"), "\xE9?");
}

TEST_F(CodePage, BrokenInputAndUnknownPage) {
  platform::SetAnsiCodePageForTesting("UTF-8");
  EXPECT_EQ(AnsiToUtf8(""), "");
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(Utf8ToAnsi("a\xFF" "b"), "a?b");
  platform::SetAnsiCodePageForTesting("NO-SUCH-PAGE");
  EXPECT_EQ(AnsiToWide("abc"), L"");
}
}  // namespace

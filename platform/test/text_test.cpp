/*
 * Checks conversions between UTF-8, wide text and a selectable ANSI code page, then the repair and
 * cutting of UTF-8. The page is state shared by the conversions, so a test sets it before
 * converting. A character that cannot be converted is replaced and its surroundings stay, while an
 * unknown page yields empty text.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {
class CodePage : public ::testing::Test {
 protected:
  // Runs after a failed test too, so the page one test chose does not carry over to the next.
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
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80"
                       "b"),
            "a?b");
  EXPECT_EQ(WideToAnsi(L"x\u0E01y"), "x?y");
  platform::SetAnsiCodePageForTesting("ISO-8859-1");
  // One question mark for each character, not for each of the three UTF-8 bytes of 麦.
  EXPECT_EQ(Utf8ToAnsi("é麦"), "\xE9?");
}

TEST_F(CodePage, BrokenInputAndUnknownPage) {
  platform::SetAnsiCodePageForTesting("UTF-8");
  EXPECT_EQ(AnsiToUtf8(""), "");
  // A null pointer counts as empty text; the cast gives the bare null a definite string type.
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), L"");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(Utf8ToAnsi("a\xFF"
                       "b"),
            "a?b");
  platform::SetAnsiCodePageForTesting("NO-SUCH-PAGE");
  EXPECT_EQ(AnsiToWide("abc"), L"");
}
}  // namespace

namespace {
// A cut-off but valid beginning such as E4 B8 counts as one error. In C0 AF or ED A0 80 the second
// byte can never follow the first, so each byte is replaced by itself.
TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain 中文 😀", "plain 中文 😀"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE4\xB8", fffd},  // a character cut short: one replacement
      {"\xE4\xB8"
       "x",
       fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SanitizeUtf8(c.in), c.out) << c.in;
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
  const std::string text = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(platform::Utf8PrefixLength(text, 100), 8u);
  EXPECT_EQ(platform::Utf8PrefixLength(text, 8), 8u);
  // 文 occupies bytes 5 to 7, so a limit of 7 would split it and the cut falls back to 5. In the
  // same way 4 falls back to 2, before 中.
  EXPECT_EQ(platform::Utf8PrefixLength(text, 7), 5u);
  EXPECT_EQ(platform::Utf8PrefixLength(text, 4), 2u);
  EXPECT_EQ(platform::Utf8PrefixLength(text, 0), 0u);
  EXPECT_EQ(platform::Utf8PrefixLength("a\xFF\xFF"
                                       "b",
                                       3),
            3u);  // ill-formed bytes stand alone
}
}  // namespace

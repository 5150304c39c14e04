/*
 * Runs the text helpers through tables of inputs and expected results, then tries the path and
 * listing helpers on a temporary folder. Published vectors pin MD5 and Base64, while the number
 * tables mainly pin what malformed or oversized input gives. The tests share no fixture. Base64
 * decoding takes two calls in order, since the decoded length is asked for separately after the
 * decode.
 */
#include "services/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace {
TEST(Md5, Rfc1321VectorsAndOutputLength) {
  struct Case {
    const char *text, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // 32 hex digits and the terminating NUL.
    char out[33];
    getMd5Str(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.digest);
  }
  // A short buffer gets a cut digest that is still terminated: 7 digits and the NUL fill the 8
  // bytes.
  char shortOut[8];
  getMd5Str("abc", shortOut, sizeof shortOut);
  EXPECT_STREQ(shortOut, "9001509");
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char *plain, *encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(base64_encode(reinterpret_cast<const unsigned char*>(c.plain), strlen(c.plain)),
                 c.encoded);
    EXPECT_STREQ(base64_decode(c.encoded), c.plain);
  }
}

TEST(Base64, BinarySafeAndStopsAtForeignCharacters) {
  // The first byte is zero, so the text length of the decoded data would be 0; only
  // base64_decoded_length() and memcmp can check it.
  const unsigned char bytes[] = {0x00, 0xFF, 0x00, 0x10, 0x80};
  std::string encoded = base64_encode(bytes, sizeof bytes);
  const char* decoded = base64_decode(encoded.c_str());
  ASSERT_EQ(base64_decoded_length(), sizeof bytes);
  EXPECT_EQ(memcmp(decoded, bytes, sizeof bytes), 0);
  EXPECT_STREQ(base64_decode("Zm9v YmFy"), "foo");
  // Four characters give "foo", the two after them give "b", and decoding ends at the "=".
  EXPECT_STREQ(base64_decode("Zm9vYg=garbage"), "foob");
}

// The result stays within 100000000 to 999999999. Larger numbers keep their last nine digits:
// 12345678901 gives 345678901. Small ones are raised by 100000000, so 5 gives 100000005, and
// 1000000000, whose last nine digits are zero, gives 100000000. Negative, unreadable and null
// input gives 100000000 too.
TEST(StringToUInt64, DefinedForEveryInput) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"12345678901", 345678901}, {"5", 100000005},
               {"abc", 100000000},         {"", 100000000},
               {"-5", 100000000},          {"  42.9", 100000042},
               {"1e30", 100000000},        {"nan", 100000000},
               {"13800138000", 800138000}, {"999999999", 999999999},
               {"1000000000", 100000000}};
  for (const auto& c : cases) EXPECT_EQ(StringToUInt64(c.text), c.value) << c.text;
  EXPECT_EQ(StringToUInt64(nullptr), 100000000);
}

TEST(ParseDigits, AcceptsOnlyWholeDecimalTextsWithin32Bits) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, not a char pointer, so that the rows with an embedded NUL keep their full
    // length.
    std::string text;
    bool ok;
    unsigned value;  // what `out` holds afterwards; it starts at 77
  } cases[] = {
      {"123", true, 123},
      {"0", true, 0},
      {"007", true, 7},
      {"4294967295", true, 4294967295u},
      {"00000000004294967295", true, 4294967295u},
      {"", true, 77},  // empty counts as digits and reads nothing
      {"12a", false, 77},
      {"4294967296", false, 77},  // one past 32 bits, not wrapped to 0
      {"99999999999999999999999", false, 77},
      {"12\0004"s, false, 77},  // "12", NUL, "4": the whole text is checked
      {"12\0"s, false, 77},
      {" 12", false, 77},
      {"+12", false, 77},
      {"-1", false, 77},
      {"\xd9\xa3", false, 77},  // a digit of another script
  };
  for (const Case& c : cases) {
    // 77 is a marker: a refused text must leave the output untouched.
    unsigned n = 77;
    EXPECT_EQ(ParseDigits(c.text, &n), c.ok) << c.text;
    EXPECT_EQ(n, c.value) << c.text;
  }
  // With a null output the text is only checked.
  EXPECT_TRUE(ParseDigits("5", nullptr));
}

TEST(Helpers, StemsPlatformAndListing) {
  // Both slash kinds separate folders, and only the last dot starts the extension, so the
  // version's dots stay.
  EXPECT_EQ(GetFileStem("dmp\\T_DMP_1_2.2.3.dmp"), "T_DMP_1_2.2.3");
  EXPECT_EQ(GetFileStem("/a/b/file"), "file");
  EXPECT_EQ(GetFileStem(""), "");
  EXPECT_FALSE(GetPlatformName().empty());

  // A folder comes with its path, a file or a link (even to a folder) by its name.
  testsupport::TempDir folder;
  const std::filesystem::path dir = folder.path();
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "T_DMP_1.dmp") << "x";
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  std::vector<std::string> files;
  ListFiles(dir.string() + "/", files);
  // Folder order is unspecified. Sorted by bytes, the path's leading "/" comes first, then the
  // capital "T", then "l".
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(dir / "sub").string(), "T_DMP_1.dmp", "link"}));
  std::vector<std::string> none;
  // A missing folder adds nothing and does not throw.
  ListFiles((dir / "missing").string(), none);
  EXPECT_TRUE(none.empty());
}
}  // namespace

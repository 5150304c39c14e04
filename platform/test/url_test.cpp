/*
 * Pins UrlEncode's output: a space becomes plus, unreserved characters stay, other bytes, even
 * NUL, become uppercase percent-hex, and empty stays empty.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {
TEST(UrlEncode, FormEncodingByteByByte) {
  EXPECT_EQ(platform::UrlEncode("a b&c~"), "a+b%26c~");
  EXPECT_EQ(platform::UrlEncode("\xE4-_.Z9"), "%E4-_.Z9");
  EXPECT_EQ(platform::UrlEncode("=/?+%"), "%3D%2F%3F%2B%25");
  EXPECT_EQ(platform::UrlEncode(std::string("\0\x7f", 2)), "%00%7F");
  EXPECT_EQ(platform::UrlEncode(""), "");
}
}  // namespace

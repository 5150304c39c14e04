#include "platform/json.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
TEST(CompactJson, MembersInByteOrderUtf8KeptFinalLineFeed) {
  Json::Value v(Json::objectValue);
  v["time"] = "t";
  v["info"] = "麦克风 \"q\" \\";
  v["Zed"] = 1;
  v["logType"] = "common";
  v["list"].append(Json::Value(Json::objectValue));
  EXPECT_EQ(platform::ToCompactJson(v),
            "{\"Zed\":1,\"info\":\"麦克风 \\\"q\\\" \\\\\",\"list\":[{}],\"logType\":\"common\","
            "\"time\":\"t\"}\n");
  EXPECT_EQ(platform::ToCompactJsonLine(Json::Value(Json::arrayValue)), "[]");
}

TEST(StyledJson, ThreeSpaceIndentUtf8KeptNoFinalLineFeed) {
  Json::Value v(Json::objectValue);
  v["b"] = "麦克风";
  v["a"] = 1;
  EXPECT_EQ(platform::ToStyledJson(v), "{\n   \"a\" : 1,\n   \"b\" : \"麦克风\"\n}");
}

TEST(CompactJson, QuotedTextHasTheWritersBytes) {
  std::vector<std::string> texts = {"", "plain", "麦克风", "a\"b", "back\\slash", "tab\t",
                                    std::string("nul\0in", 6), "\x7f", "\x01", "/slash",
                                    "\xff\xfe broken utf-8", "\xe9\xba"};
  // And every single byte, alone and inside text.
  for (int c = 0; c < 256; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  }
  for (const auto& t : texts)
    EXPECT_EQ(platform::QuoteJsonText(t), platform::ToCompactJsonLine(Json::Value(t))) << t;
}

TEST(ParseJson, NeverThrows) {
  Json::Value v;
  EXPECT_TRUE(platform::ParseJson("{\"a\":1}", v));
  EXPECT_EQ(v["a"].asInt(), 1);
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,2"}) {
    Json::Value out;
    EXPECT_FALSE(platform::ParseJson(bad, out)) << bad;
  }
  EXPECT_TRUE(platform::ParseJson("42", v));
  EXPECT_TRUE(v.isInt());
}
}  // namespace

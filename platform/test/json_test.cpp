#include "platform/json.h"

#include <gtest/gtest.h>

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

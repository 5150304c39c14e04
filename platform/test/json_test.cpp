/*
 * The tests pin the exact bytes the JSON writers produce and what the parser accepts. Compact
 * output and quoted text are compared with literals or with each other, while styled output is
 * also compared with the JSON library's own writer, used as the reference. Parsing reports failure
 * through its return value, including for text nested too deeply.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {
TEST(CompactJson, MembersInByteOrderUtf8KeptFinalLineFeed) {
  Json::Value v(Json::objectValue);
  v["time"] = "t";
  v["info"] = "麦克风 \"q\" \\";
  v["Zed"] = 1;
  v["logType"] = "common";
  v["list"].append(Json::Value(Json::objectValue));
  // Byte order puts "Zed" first, because uppercase Z (0x5A) sorts before the lowercase letters.
  EXPECT_EQ(platform::ToCompactJson(v),
            "{\"Zed\":1,\"info\":\"麦克风 \\\"q\\\" \\\\\",\"list\":[{}],\"logType\":\"common\","
            "\"time\":\"t\"}\n");
  EXPECT_EQ(platform::ToCompactJsonLine(Json::Value(Json::arrayValue)), "[]");
}

// A thread's objects are destroyed in the reverse order of their making, so one made before the
// writer's first use is destroyed after the writer, as exit handlers run on the main thread after
// its thread-local objects are gone: writing JSON there still works.
struct WritesWhenDestroyed {
  std::string* out = nullptr;
  ~WritesWhenDestroyed() {
    // Stays silent if the pointer was never set.
    if (out) *out = platform::ToCompactJsonLine(Json::Value("late"));
  }
};

TEST(CompactJson, WritesAfterTheThreadsOwnObjectsAreGone) {
  std::string late;
  std::thread([&] {
    // Must come before the thread's first write: construction order decides that its destructor
    // runs after those of thread-local objects made later.
    thread_local WritesWhenDestroyed writesLast;
    writesLast.out = &late;
    EXPECT_EQ(platform::ToCompactJsonLine(Json::Value(1)), "1");
  }).join();
  // Reading this is race-free because join returns only after the thread's thread-local
  // destructors have run.
  EXPECT_EQ(late, "\"late\"");
}

TEST(StyledJson, ThreeSpaceIndentUtf8KeptFinalLineFeed) {
  Json::Value v(Json::objectValue);
  v["b"] = "麦克风";
  v["a"] = 1;
  EXPECT_EQ(platform::ToStyledJson(v), "{\n   \"a\" : 1,\n   \"b\" : \"麦克风\"\n}\n");
}

TEST(CompactJson, QuotedTextHasTheWritersBytes) {
  // The text with a NUL needs its length, 3 + 1 + 2 = 6; built from the bare literal it would stop
  // at "nul".
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "麦克风",
                                    "a\"b",
                                    "back\\slash",
                                    "tab\t",
                                    std::string("nul\0in", 6),
                                    "\x7f",
                                    "\x01",
                                    "/slash",
                                    "\xff\xfe broken utf-8",
                                    "\xe9\xba"};
  // And every single byte, alone and inside text.
  for (int c = 0; c < 256; ++c) {
    // From 128 up a lone byte is not valid UTF-8, so the loop also covers how broken text is
    // replaced or kept.
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  }
  // The writer's output is the expected value, so the two paths must agree even on malformed
  // input, whatever form that takes.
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
  // A bare value is accepted at the root; it need not be an object or array.
  EXPECT_TRUE(platform::ParseJson("42", v));
  EXPECT_TRUE(v.isInt());
}

TEST(ParseJson, NestingPastTheLimitDoesNotParse) {
  // Builds arrays inside arrays: depth 3 gives "[[[]]]" when closed and "[[[" when not.
  auto nested = [](int depth, bool closed) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
  };
  Json::Value v;
  EXPECT_TRUE(platform::ParseJson(nested(100, true), v));
  // The closed form is valid JSON apart from its depth, so only the limit can reject it. At 100000
  // levels, a parser recursing without a bound could exhaust the stack.
  for (int depth : {platform::kMaxJsonDepth + 10, 2 * platform::kMaxJsonDepth, 100000}) {
    EXPECT_FALSE(platform::ParseJson(nested(depth, true), v)) << depth;
    EXPECT_FALSE(platform::ParseJson(nested(depth, false), v)) << depth;
  }
}
}  // namespace

namespace {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The library marks this writer deprecated, so the warning is silenced around this one use.
std::string LibraryStyled(const Json::Value& v) { return Json::StyledWriter().write(v); }
#pragma GCC diagnostic pop

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function;
// after a failure the caller still gets a value and carries on.
Json::Value Parsed(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(platform::ParseJson(text, v)) << text;
  return v;
}

TEST(StyledJson, LaysOutNestedValuesExactlyAsTheLibrarysStyledWriter) {
  // The rows aim at layout choices and number forms. 18446744073709551615 is 2^64 - 1, too large
  // for a signed 64-bit integer. In the "long" row the quoted texts take 22 + 22 + 22 + 4 = 70
  // characters, and separators and brackets add 10, so four values are enough to force one per
  // line.
  const char* cases[] = {
      R"({"lessonId":"L1","teacher":{"name":"T","subjects":["math","physics"]},"slots":[[1,2],[3,4]]})",
      R"({"a":[],"b":{},"c":[{}],"d":[[]],"e":[1,[2,3]],"f":null,"g":true,"h":-7,"i":1.5,"j":18446744073709551615})",
      // 25 values: "[ " and ", " reach the margin, one value a line
      R"({"many":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})",
      // few values but a long line
      R"({"long":["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccc","dd"]})",
      R"({"objs":[{"x":1,"y":[true,false]},{"z":{"deep":[[[]]]}}],"s":"quote \" backslash \\ tab \t"})",
      R"({"mixed":[1,"two",null,[],{},3.25,[4,5]],"n":{"m":{"k":{}}}})",
      R"([1,2,3])",
      R"("text")",
      R"(0.1)",
      R"({})",
  };
  for (const char* text : cases) {
    Json::Value v = Parsed(text);
    // Both writers get the same parsed value, so a difference can only come from the layout or the
    // formatting of values.
    EXPECT_EQ(platform::ToStyledJson(v), LibraryStyled(v)) << text;
  }
  // The form itself, for one nested object.
  EXPECT_EQ(platform::ToStyledJson(Parsed(R"({"b":[1,2],"a":{"c":[]}})")),
            "{\n   \"a\" : {\n      \"c\" : []\n   },\n   \"b\" : [ 1, 2 ]\n}\n");
}

TEST(StyledJson, KeepsUtf8AsIs) {
  EXPECT_EQ(platform::ToStyledJson(Parsed(R"({"课程":["数学"]})")),
            "{\n   \"课程\" : [ \"数学\" ]\n}\n");
}
}  // namespace

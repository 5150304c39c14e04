/*
 * Checks how the JSON texts of the link and of the HTTP services are turned into values. A command
 * text is parsed once by the constructor of _ClientCommand, and its getters then give either the
 * member or a default. The two reply parsers follow the same rule: a member of the wrong type is
 * treated as if it were missing. Broken input therefore yields defaults and an error code, not an
 * exception. Each test feeds fixed texts and compares every result it cares about.
 */
#include "services/link_messages.h"

#include <gtest/gtest.h>

#include "common/link_frame.h"
#include "testing/link_sockets.h"

TEST(ClientCommand, DefaultsWhenTheTextIsNotJson) {
  for (const char* text : {"", "{", "not json", "{\"MsgType\":}"}) {
    _ClientCommand cmd(text);
    // \"Null\" is a text, not an empty string, so a caller can tell a command without a usable
    // type by comparing with it.
    EXPECT_EQ(cmd.MsgType(), "Null") << text;
    EXPECT_EQ(cmd.code(), -1) << text;
    EXPECT_EQ(cmd.HostUrl(), "https://chat.test.invalid/");
    EXPECT_EQ(cmd.mSlideAddr(), "https://slide.test.invalid/");
    EXPECT_EQ(cmd.mFsAddr(), "https://file.test.invalid/");
    // Without a readable value the screen counts as locked; only a real false turns that off.
    EXPECT_TRUE(cmd.isLockScreen());
  }
  // A null pointer is handled like a text that cannot be parsed.
  _ClientCommand none(nullptr);
  EXPECT_EQ(none.code(), -1);
}

TEST(ClientCommand, TakesOnlyValuesOfTheExpectedType) {
  _ClientCommand cmd(
      "{\"MsgType\":\"vantor\",\"isLockScreen\":\"false\",\"userId\":13800000000,"
      "\"lessonInfo\":\"text\",\"clientVersion\":\"2.2.3\",\"userName\":\"\xE5\xBC\xA0\"}");
  // The code tells whether the text was parsed, so it is 0 here although several members have the
  // wrong type and fall back to their defaults.
  EXPECT_EQ(cmd.code(), 0);
  EXPECT_EQ(cmd.MsgType(), "vantor");
  EXPECT_TRUE(cmd.isLockScreen());  // a string is not a boolean
  EXPECT_EQ(cmd.userId(), "");      // a number is not a string
  EXPECT_EQ(cmd.lessonInfo(), "");  // a string is not an object
  EXPECT_EQ(cmd.clientVersion(), "2.2.3");
  EXPECT_EQ(cmd.userName(), "\xE5\xBC\xA0");
}

TEST(ClientCommand, ReadsEveryMember) {
  _ClientCommand cmd(
      "{\"MsgType\":\"uploadFile\",\"HostUrl\":\"https://h/\",\"lessonInfo\":{\"a\":1,\"b\":\"x\"},"
      "\"userInfo\":{},\"userName\":\"n\",\"userPsw\":\"p\",\"lessonId\":\"L1\",\"mSlideAddr\":"
      "\"s\","
      "\"mFsAddr\":\"f\",\"clientVersion\":\"v\",\"userId\":\"u\",\"isLockScreen\":false}");
  EXPECT_EQ(cmd.code(), 0);
  EXPECT_EQ(cmd.MsgType(), "uploadFile");
  EXPECT_EQ(cmd.HostUrl(), "https://h/");
  // An object is handed on as text again, but written anew: three spaces of indentation, spaces
  // around the colons and a line feed at the end. The original spacing is lost.
  EXPECT_EQ(cmd.lessonInfo(), "{\n   \"a\" : 1,\n   \"b\" : \"x\"\n}\n");
  EXPECT_EQ(cmd.userInfo(), "{}\n");
  EXPECT_EQ(cmd.userName(), "n");
  EXPECT_EQ(cmd.userPsw(), "p");
  EXPECT_EQ(cmd.lessonId(), "L1");
  EXPECT_EQ(cmd.mSlideAddr(), "s");
  EXPECT_EQ(cmd.mFsAddr(), "f");
  EXPECT_EQ(cmd.clientVersion(), "v");
  EXPECT_EQ(cmd.userId(), "u");
  EXPECT_FALSE(cmd.isLockScreen());
}

TEST(ClientCommand, NestedLessonAndUserInfoAreTheStyledText) {
  _ClientCommand cmd(
      R"({"lessonInfo":{"id":"L1","slots":[[9,10],[14,15]],"room":{"type":4,"tags":["a","b"]}},)"
      R"("userInfo":{"roles":[{"name":"学生"}]}})");
  // Members come out sorted by name, so \"tags\" stands before \"type\" although the input has
  // them the other way round. A short list of plain values stays on one line, while a list of
  // lists is spread over several.
  EXPECT_EQ(cmd.lessonInfo(),
            "{\n"
            "   \"id\" : \"L1\",\n"
            "   \"room\" : {\n"
            "      \"tags\" : [ \"a\", \"b\" ],\n"
            "      \"type\" : 4\n"
            "   },\n"
            "   \"slots\" : [\n"
            "      [ 9, 10 ],\n"
            "      [ 14, 15 ]\n"
            "   ]\n"
            "}\n");
  EXPECT_EQ(cmd.userInfo(),
            "{\n"
            "   \"roles\" : [\n"
            "      {\n"
            "         \"name\" : \"学生\"\n"
            "      }\n"
            "   ]\n"
            "}\n");
}

TEST(ClientCommand, ValidJsonThatIsNoObjectKeepsDefaults) {
  // These texts parse without error, but have no members to look up; asking an array or a number
  // for one must not throw.
  for (const char* text : {"[1,2]", "5", "\"vantor\"", "null"}) {
    _ClientCommand cmd(text);
    EXPECT_EQ(cmd.MsgType(), "Null") << text;
  }
}

TEST(UploadReply, ReadsStringMembersAndFallsBackToTheNetworkError) {
  struct Case {
    const char* reply;
    const char* code;
    const char* data;
    const char* message;
  };
  // A code that is not a string becomes \"-1\". Whenever the code ends up as \"-1\", even if the
  // server sent it, the message is replaced by the network error text. The data is still taken, as
  // the second row shows with \"x\".
  const Case cases[] = {
      {"{\"code\":\"1\",\"data\":\"x\",\"message\":\"ok\"}", "1", "x", "ok"},
      {"{\"code\":1,\"data\":\"x\",\"message\":\"ok\"}", "-1", "x", kNetworkErrorText},
      {"{\"code\":\"0\",\"message\":\"busy\"}", "0", "", "busy"},
      {"{\"code\":\"-1\",\"message\":\"server said\"}", "-1", "", kNetworkErrorText},
      {"<html>", "-1", "", kNetworkErrorText},
      {"", "-1", "", kNetworkErrorText},
      {"[\"code\"]", "-1", "", kNetworkErrorText},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that an output the parser forgets to set shows up as \"stale\".
    std::string code = "stale", data = "stale", message = "stale";
    ParseUploadReply(c.reply, code, data, message);
    EXPECT_EQ(code, c.code) << c.reply;
    EXPECT_EQ(data, c.data) << c.reply;
    EXPECT_EQ(message, c.message) << c.reply;
  }
}

TEST(ClientIpReply, ReadsTheAddressOnlyFromAnObject) {
  struct Case {
    const char* reply;
    const char* code;
    const char* ip;
  };
  // The second row has an address as plain text where an object is expected, the third has numbers
  // in place of both strings. Neither may yield an address.
  const Case cases[] = {
      {"{\"code\":\"0\",\"data\":{\"clientIp\":\"10.1.2.3\"}}", "0", "10.1.2.3"},
      {"{\"data\":\"10.1.2.3\"}", "-1", ""},
      {"{\"code\":0,\"data\":{\"clientIp\":7}}", "-1", ""},
      {"garbage", "-1", ""},
  };
  for (const auto& c : cases) {
    const ClientIpReply r = ParseClientIpReply(c.reply);
    EXPECT_EQ(r.code, c.code) << c.reply;
    EXPECT_EQ(r.clientIp, c.ip) << c.reply;
  }
}

// Fixes the expected number, so a change of the port setting has to be made here too.
TEST(LinkPort, ComesFromTheSettings) { EXPECT_EQ(locallink::LinkPort(), 23456); }

/*
 * Checks both directions of the link's text messages: the exact bytes built for Vantor, and what
 * OnLocalLinkMessage does with text that comes in. Incoming text is routed by its MsgType: a
 * StartRecord reply is rewritten into an event for postJson, DisplayCard data goes to
 * setDisplayCards, and a GrsServerList is kept for GetServerListText. That list and the ANSI code
 * page outlive a single call, so the tests that depend on them reset them.
 */
#include "link/local_link_messages.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/text.h"
#include "testing/link_sockets.h"

namespace {
// The sinks capture a pointer to this object, so it must stay in place and outlive them.
struct Captured {
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> cards;
  LocalLinkSinks Sinks() {
    LocalLinkSinks sinks;
    sinks.postJson = [this](const std::string& e) { events.push_back(e); };
    sinks.setDisplayCards = [this](const std::vector<std::string>& c) { cards.push_back(c); };
    return sinks;
  }
};
}  // namespace

// Built messages have no spaces between members and end in a newline, and a non-ASCII name goes
// out as raw UTF-8 bytes, not as escapes.
TEST(LinkMessages, MessagesToVantorHaveTheirExactBytes) {
  EXPECT_EQ(MakeVantorMessage("13800000000", "\xE5\xBC\xA0\xE4\xB8\x89"),
            "{\"MsgType\":\"vantor\",\"clientVersion\":\"2.2.3\",\"userId\":\"13800000000\","
            "\"userName\":\"\xE5\xBC\xA0\xE4\xB8\x89\"}\n");
  EXPECT_EQ(MakeUploadOssFileMessage("L1", "13800000000"),
            "{\"MsgType\":\"UploadOssFile\",\"lessonId\":\"L1\",\"userId\":\"13800000000\"}\n");
  EXPECT_EQ(MakeStopRecordMessage(), "{\"MsgType\":\"StopRecord\"}\n");
  // Only lessonId is taken from the argument. A wrong type, a missing member or text that is not
  // an object still produces a message, with an empty lessonId.
  const std::pair<const char*, const char*> startCases[] = {
      {"{\"lessonId\":\"abc\",\"other\":1}",
       "{\"MsgType\":\"StartRecord\",\"lessonId\":\"abc\"}\n"},
      {"{\"lessonId\":5}", "{\"MsgType\":\"StartRecord\",\"lessonId\":\"\"}\n"},
      {"{}", "{\"MsgType\":\"StartRecord\",\"lessonId\":\"\"}\n"},
      {"not json", "{\"MsgType\":\"StartRecord\",\"lessonId\":\"\"}\n"},
      {"[\"lessonId\"]", "{\"MsgType\":\"StartRecord\",\"lessonId\":\"\"}\n"},
  };
  for (const auto& [arg, text] : startCases) EXPECT_EQ(MakeStartRecordMessage(arg), text) << arg;
  // Unlike the built messages, these constants have a space after the colon and no newline.
  EXPECT_STREQ(kHideMessage, "{\"MsgType\": \"hide\"}");
  EXPECT_STREQ(kCloseMessage, "{\"MsgType\": \"Close\"}");
  EXPECT_STREQ(kUpdateDeviceVolumeMessage, "{\"MsgType\": \"UpdateDeviceVolume\"}");
  EXPECT_STREQ(kUpdateSpeakerVolumeMessage, "{\"MsgType\": \"UpdateSpeakerVolume\"}");
  EXPECT_STREQ(kUpdateMicVolumeMessage, "{\"MsgType\": \"UpdateMicVolume\"}");
}

TEST(LinkMessages, StartRecordReplyBecomesTheStartRecordEvent) {
  Captured out;
  OnLocalLinkMessage(
      "{\"FilePath\":\"C:\\\\Users\\\\pupil\\\\TavrixData\\\\abc.mp4\",\"MsgType\":\"StartRecord\","
      "\"code\":0,\"errMsg\":\"\"}\n",
      out.Sinks());
  ASSERT_EQ(out.events.size(), 1u);
  // FilePath becomes data with its backslashes turned into slashes, errMsg becomes msg, and the
  // event drops the reply's trailing newline.
  EXPECT_EQ(
      out.events[0],
      "{\"MsgType\":\"start record\",\"code\":0,\"data\":\"C:/Users/pupil/TavrixData/abc.mp4\","
      "\"msg\":\"\"}");
  OnLocalLinkMessage(
      "{\"FilePath\":\"/data/x.mp4\",\"MsgType\":\"StartRecord\",\"code\":-1,\"errMsg\":\"no "
      "plug-in\"}",
      out.Sinks());
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(
      out.events[1],
      "{\"MsgType\":\"start record\",\"code\":-1,\"data\":\"/data/x.mp4\",\"msg\":\"no plug-in\"}");
}

TEST(LinkMessages, QuotesInThePathOrErrorCannotBreakTheEvent) {
  Captured out;
  OnLocalLinkMessage(
      "{\"FilePath\":\"C:\\\\a\\\"b\\\\c.mp4\",\"MsgType\":\"StartRecord\",\"code\":-1,"
      "\"errMsg\":\"bad \\\"x\\\" \\\\ y\"}",
      out.Sinks());
  ASSERT_EQ(out.events.size(), 1u);
  Json::Value event;
  // Parsing the event again proves the quoting: an unescaped quote would end a string early and
  // make the text invalid or change its members.
  ASSERT_TRUE(platform::ParseJson(out.events[0], event)) << out.events[0];
  EXPECT_EQ(event.size(), 4u);
  EXPECT_EQ(event["data"].asString(), "C:/a\"b/c.mp4");
  // Slashes are changed in the path alone; the error text keeps its backslash.
  EXPECT_EQ(event["msg"].asString(), "bad \"x\" \\ y");
  EXPECT_EQ(event["code"].asInt(), -1);
}

TEST(LinkMessages, PathAndErrorAreConvertedFromTheAnsiCodePage) {
  platform::SetAnsiCodePageForTesting("GBK");
  // "录像" and "失败" in GBK.
  const std::string reply = std::string("{\"FilePath\":\"D:\\\\") + "\xC2\xBC\xCF\xF1" +
                            ".mp4\",\"MsgType\":\"StartRecord\",\"code\":-1,\"errMsg\":\"" +
                            "\xCA\xA7\xB0\xDC" + "\"}";
  Captured out;
  OnLocalLinkMessage(reply, out.Sinks());
  // Comes before the assertions because a failed ASSERT returns from the test at once and would
  // leave GBK set for later ones.
  platform::SetAnsiCodePageForTesting("");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0],
            "{\"MsgType\":\"start record\",\"code\":-1,\"data\":\"D:/\xE5\xBD\x95\xE5\x83\x8F"
            ".mp4\",\"msg\":\"\xE5\xA4\xB1\xE8\xB4\xA5\"}");
}

TEST(LinkMessages, DisplayCardsAndServerListAreKeptAndOthersIgnored) {
  ResetServerListForTesting();
  Captured out;
  OnLocalLinkMessage("{\"MsgType\":\"DisplayCard\",\"Data\":[\"GPU A\",\"GPU B\"]}\n", out.Sinks());
  ASSERT_EQ(out.cards.size(), 1u);
  EXPECT_EQ(out.cards[0], (std::vector<std::string>{"GPU A", "GPU B"}));

  const std::string first =
      "{\"MsgType\":\"GrsServerList\",\"nodePerf\":[{\"url\":\"a\",\"delay\":10},{\"url\":\"b\","
      "\"delay\":3}]}\n";
  const std::string second =
      "{\"MsgType\":\"GrsServerList\",\"nodePerf\":[{\"url\":\"c\",\"delay\":1}]}";
  OnLocalLinkMessage(first, out.Sinks());
  // The text is kept as received, newline included, and the next list replaces it instead of being
  // merged.
  EXPECT_EQ(GetServerListText(), first);
  OnLocalLinkMessage(second, out.Sinks());
  EXPECT_EQ(GetServerListText(), second);

  // MsgType is matched by case, so startrecord does not count as StartRecord, and vantor is a type
  // the addon sends but does not act on.
  for (const char* ignored : {"{\"MsgType\":\"x\"}", "", "not json", "[1]",
                              "{\"MsgType\":\"vantor\"}", "{\"MsgType\":\"startrecord\"}"})
    OnLocalLinkMessage(ignored, out.Sinks());
  EXPECT_EQ(out.events.size(), 0u);
  EXPECT_EQ(out.cards.size(), 1u);
  EXPECT_EQ(GetServerListText(), second);
  // Sinks may be missing: nothing happens.
  OnLocalLinkMessage("{\"MsgType\":\"StartRecord\",\"FilePath\":\"x\"}", LocalLinkSinks{});
  OnLocalLinkMessage("{\"MsgType\":\"DisplayCard\",\"Data\":[]}", LocalLinkSinks{});
}

/*
 * Pins down how the record structs fill themselves from JSON text and how a device list is written
 * out in two JSON layouts. Tests parse literals into fresh records, so an absent, mistyped or
 * out-of-range member shows up as the record's default. The device name test also depends on the
 * ANSI code page, which is set outside the record and has to be in place before Parse.
 */
#include "services/json_records.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/text.h"

namespace {
TEST(Records, TextsThatAreNotObjectsKeepEveryDefault) {
  // Empty and cut-off texts fail to parse, while [] and 42 are valid JSON with the wrong top-level
  // type; both kinds must leave the record as constructed.
  for (const char* text : {"", "[]", "42", "null", "\"s\"", "{broken", "{\"roleType\":"}) {
    SCOPED_TRACE(text);
    LessonInfo l;
    l.Parse(text);
    EXPECT_EQ(l.channelType, 0);
    EXPECT_EQ(l.roleType, 0);
    EXPECT_TRUE(l.roomId.empty());
    MuteInfo m;
    m.Parse(text);
    EXPECT_EQ(m.mute, 1);
    EXPECT_EQ(m.uid, 0u);
    ModuleInfo mi;
    mi.Parse(text);
    EXPECT_EQ(mi.deviceId, "123456");
    BridgeMessage b;
    b.Parse(text);
    // -1 is left by a text that is not an object; an object without a code gives 0 instead, as the
    // BridgeMessage test shows.
    EXPECT_EQ(b.code, -1);
    EXPECT_TRUE(b.MsgType.empty());
  }
}

TEST(Records, MemberTypesAndRanges) {
  // A rejected number leaves 0 rather than a wrapped value: a plain cast would turn -5 into
  // 4294967291 and 2147483648 into INT32_MIN.
  struct Case {
    const char* json;
    uint32_t userId;
    int32_t roleType;
    const char* roomId;
  } cases[] = {
      {R"({"userId":7,"roleType":2,"roomId":"r1"})", 7, 2, "r1"},
      {R"({"userId":-5})", 0, 0, ""},   // negative: not unsigned
      {R"({"userId":7.0})", 7, 0, ""},  // whole-valued real counts
      {R"({"userId":7.5})", 0, 0, ""},
      {R"({"userId":4294967295})", 4294967295u, 0, ""},
      {R"({"userId":4294967296})", 0, 0, ""},
      {R"({"roleType":2147483648})", 0, 0, ""},  // beyond signed 32 bits
      {R"({"roleType":-2147483648})", 0, INT32_MIN, ""},
      {R"({"userId":"7","roleType":true,"roomId":5})", 0, 0, ""},  // wrong types ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LessonInfo l;
    l.Parse(c.json);
    EXPECT_EQ(l.userId, c.userId);
    EXPECT_EQ(l.roleType, c.roleType);
    EXPECT_EQ(l.roomId, c.roomId);
  }
}

TEST(Records, EachRecordReadsItsMembers) {
  LessonInfo l;
  l.Parse(R"({"roleType":2,"classType":3,"channelType":4,"passWord":"p","roomId":"room","userId":9,
             "teacherID":1,"studentID":2,"duration":60,"isFace":1,"tencentSign":"sig",
             "mobile":"138","lessonId":"L1"})");
  EXPECT_EQ(l.classType, 3);
  EXPECT_EQ(l.channelType, 4);
  EXPECT_EQ(l.duration, 60u);
  EXPECT_EQ(l.isFace, 1);
  EXPECT_EQ(l.tencentSign, "sig");
  EXPECT_EQ(l.lessonId, "L1");
  VideoRect r;
  r.Parse(R"({"x":1,"y":-2,"w":640,"h":480})");
  EXPECT_EQ(r.y, -2);
  EXPECT_EQ(r.h, 480);
  UserInfo u;
  u.Parse(R"({"id":"1","mobile":"2","role":"3"})");
  EXPECT_EQ(u.role, "3");
  DeviceChoice d(R"({"voiceid":"v","videoid":"c","speakerid":"s"})");
  EXPECT_EQ(d.videoid, "c");
  MuteInfo m;
  m.Parse("{}");
  EXPECT_EQ(m.mute, 1);
  ModuleInfo mi;
  mi.Parse(R"({"mobile":"13800000000","password":"tok","hosturl":"https://h","userId":3})");
  EXPECT_EQ(mi.hosturl, "https://h");
  // The text has no deviceId, so the default survives next to the members that were read.
  EXPECT_EQ(mi.deviceId, "123456");
}

TEST(Records, DeviceNamesDropDefaultsAndConvertToAnsi) {
  platform::SetAnsiCodePageForTesting("GBK");
  DeviceNames n;
  n.Parse(R"({"camera name":"摄像头","mic name":"Default","speaker name":"COMMUNICATIONS"})");
  // Three characters of three UTF-8 bytes each become three two-byte GBK codes.
  EXPECT_EQ(n.camera, "\xC9\xE3\xCF\xF1\xCD\xB7");
  EXPECT_EQ(n.mic, "");
  EXPECT_EQ(n.speaker, "");
  platform::SetAnsiCodePageForTesting("");
}

TEST(Records, BridgeMessage) {
  BridgeMessage b;
  b.Parse(R"({"MsgType":"DisplayCard","Data":["a",1,"b",null]})");
  EXPECT_EQ(b.code, 0);
  EXPECT_EQ(b.MsgType, "DisplayCard");
  // Elements that are not strings are skipped, not converted or kept as blanks, and the rest stay
  // in order.
  EXPECT_EQ(b.Data, (std::vector<std::string>{"a", "b"}));
  BridgeMessage r;
  r.Parse(R"({"MsgType":"StartRecord","FilePath":"C:\\a.mp4","code":3,"errMsg":"e"})");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.FilePath, "C:\\a.mp4");
}

TEST(Records, DeviceListForms) {
  DeviceListCollector c;
  c.AddVoice("Mic 1", "m1");
  c.AddSpeaker("Spk", "s1");
  c.SetCurrentVoice("Mic 1", "m1");
  EXPECT_EQ(
      platform::ToCompactJsonLine(c.ToJson()),
      R"({"currentSpeakerId":"","currentSpeakerName":"","currentVideoId":"","currentVideoName":"",)"
      R"("currentVoiceId":"m1","currentVoiceName":"Mic 1","speakers":[{"id":"s1","name":"Spk"}],)"
      R"("videos":[],"voices":[{"id":"m1","name":"Mic 1"}]})");
  // The second layout renames id and name to deviceId and deviceName and adds a type held as a
  // string: 0 for voices, 1 for speakers, 3 for videos.
  Json::Value v2 = c.ToJsonV2();
  EXPECT_EQ(platform::ToCompactJsonLine(v2["voices"]),
            R"([{"deviceId":"m1","deviceName":"Mic 1","type":"0"}])");
  EXPECT_EQ(v2["speakers"][0]["type"].asString(), "1");
  c.AddVideo("Cam", "c1");
  EXPECT_EQ(c.ToJsonV2()["videos"][0]["type"].asString(), "3");
}
}  // namespace

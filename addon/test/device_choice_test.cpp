// Device lists, the stored choice in device.ini and applying it to the channels.
#include "common/ini.h"
#include "media_fixture.h"
#include "module/service_methods.h"
#include "platform/json.h"
#include "services/json_records.h"
#include "services/utilities.h"

namespace {

using Calls = std::vector<std::string>;
using devices::Entry;

// The id that events show for a device. Expectations compute it with the tested code's own
// function, so they check which device is meant, not how the shown id is formed.
std::string Md5(const std::string& text) { return devices::ShownId(text); }

// Tests fill the fixture's device lists, call a method and compare the recorded selections,
// events, key points or the text of device.ini.
class DeviceChoiceTest : public MediaTest {
 protected:
  // "Mic" occurs within both other microphone names, so a lookup that stops at the first partial
  // match would pick the wrong entry. The ids carry their kind, which makes a mix-up between the
  // lists visible.
  void ThreeOfEach() {
    devices_.cameras = {{"HD Camera", "cam-1"}, {"USB Camera", "cam-2"}, {"Virtual", "cam-3"}};
    devices_.mics = {{"Mic", "mic-1"}, {"Mic (2)", "mic-2"}, {"Headset Mic", "mic-3"}};
    devices_.speakers = {{"Speakers", "spk-1"}, {"Headphones", "spk-2"}, {"HDMI", "spk-3"}};
  }
  // Needs an empty event record, because it expects exactly one event after the call.
  Json::Value DeviceInfoData() {
    methods::getDeviceInfo();
    std::vector<std::string> events = events_.Events();  // delivered inside the call
    EXPECT_EQ(events.size(), 1u);
    Json::Value event;
    // back() must not be called on an empty vector, so a missing event becomes an empty text and
    // fails the parse instead.
    EXPECT_TRUE(platform::ParseJson(events.empty() ? "" : events.back(), event));
    EXPECT_EQ(event["MsgType"].asString(), "device info");
    return event["data"];
  }
};

// An exact name wins wherever it stands in the list. Failing that, the first listed name that
// occurs within the stored name is taken, never the other way round. The result is an index into
// the list, or -1.
TEST_F(DeviceChoiceTest, NameMatching) {
  const std::vector<Entry> entries = {
      {"Mic", "1"}, {"Mic (2)", "2"}, {"Headset Microphone", "3"}, {"", "4"}, {"麦克风", "5"}};
  const std::pair<const char*, int> cases[] = {
      {"Mic (2)", 1},             // the exact name, not the earlier "Mic" within it
      {"Headset Microphone", 2},  // exact again
      {"Mic", 0},
      {"Mic (2) on USB hub", 0},  // both "Mic" and "Mic (2)" occur within: the earlier wins
      {"Microphone", 0},          // "Mic" occurs within it
      {"Headset", -1},            // a stored name within a listed name is not a match
      {"", -1},                   // no stored name names nothing, not even an empty entry
      {"Camera", -1},             // an empty listed name occurs in nothing
  };
  for (auto& [stored, index] : cases)
    EXPECT_EQ(devices::MatchName(entries, stored), index) << stored;

  // Listed names are compared in the ANSI code page.
  platform::SetAnsiCodePageForTesting("GBK");
  // The listed names are UTF-8 and the stored one is in the code page, so the listed side has to
  // be converted before the bytes are compared.
  EXPECT_EQ(devices::MatchName(entries, Utf8ToAnsi("麦克风")), 4);
  EXPECT_EQ(devices::MatchName(entries, "麦克风"), -1);  // UTF-8 bytes are not GBK
  platform::SetAnsiCodePageForTesting("");
}

TEST_F(DeviceChoiceTest, GetDeviceInfoAnswersInsideTheCallWithTwentyAtMost) {
  // Five more than the limit: the first twenty are kept in list order, so index 19 must be "Camera
  // 19".
  for (int i = 0; i < 25; ++i)
    devices_.cameras.push_back({"Camera " + std::to_string(i), "cam-" + std::to_string(i)});
  devices_.mics = {{"Mic", "mic-1"}};
  Json::Value data = DeviceInfoData();
  ASSERT_EQ(data["videos"].size(), 20u);
  EXPECT_EQ(data["videos"][19]["name"].asString(), "Camera 19");
  EXPECT_EQ(data["videos"][0]["id"].asString(), Md5("cam-0"));
  EXPECT_EQ(data["voices"][0]["id"].asString(), Md5("mic-1"));
  // A kind without devices is an empty array, not null, and its current id and name are empty
  // texts.
  EXPECT_EQ(data["speakers"], Json::Value(Json::arrayValue));
  EXPECT_EQ(data["currentSpeakerId"].asString(), "");
  EXPECT_EQ(data["currentSpeakerName"].asString(), "");
  // Key point "device_list" carries the event text.
  std::vector<std::string> points = KeyPoints();
  ASSERT_EQ(points.size(), 1u);
  // The key point repeats the event text unchanged, so a change to the event's format changes
  // both.
  EXPECT_EQ(points[0], BuildKeyPointJson("device_list", events_.Events()[0], 0));
}

TEST_F(DeviceChoiceTest, CurrentDevices) {
  ThreeOfEach();
  // Stored names win; without one the module's current device; one it does not list: none;
  // a module that reports none: the first listed.
  WriteDeviceIni("[camera]\nname=USB Camera\n[mic]\nname=Unplugged Headset\n");
  // No listed microphone name occurs in the stored "Unplugged Headset", so the module's mic-3
  // decides. The speaker "gone" is in no list, which gives an empty id and not the first speaker.
  devices_.currentMic = "mic-3";
  devices_.currentSpeaker = "gone";
  Json::Value data = DeviceInfoData();
  EXPECT_EQ(data["currentVideoName"].asString(), "USB Camera");
  EXPECT_EQ(data["currentVideoId"].asString(), Md5("cam-2"));
  EXPECT_EQ(data["currentVoiceName"].asString(), "Headset Mic");
  EXPECT_EQ(data["currentSpeakerId"].asString(), "");

  devices_.currentSpeaker = "";
  // Work still queued from the first call is finished before the record is cleared, so that the
  // event at index 0 is the V2 answer.
  Drain();
  events_.Clear();
  methods::getDeviceInfoV2("cb-1");
  Json::Value event;
  ASSERT_TRUE(platform::ParseJson(events_.Events().at(0), event));
  EXPECT_EQ(event["cbStr"].asString(), "cb-1");
  EXPECT_EQ(event["data"]["currentSpeakerName"].asString(), "Speakers");
  Json::Value expected;
  // Compared as a whole object, so an extra or renamed member fails too. The type is a text, not a
  // number: "1" for speakers, "3" for cameras and "0" for microphones.
  ASSERT_TRUE(platform::ParseJson(
      R"({"deviceId":")" + Md5("spk-2") + R"(","deviceName":"Headphones","type":"1"})", expected));
  EXPECT_EQ(event["data"]["speakers"][1], expected);
  EXPECT_EQ(event["data"]["videos"][0]["type"].asString(), "3");
  EXPECT_EQ(event["data"]["voices"][0]["type"].asString(), "0");
}

TEST_F(DeviceChoiceTest, MissingDeviceIniReadsAsDefaults) {
  devices::Stored s = devices::ReadStored();
  EXPECT_EQ(s.cameraName + s.cameraId + s.speakerName + s.micName, "");
  EXPECT_EQ(s.captureType, 0);
  // Without a file all seven test results read as 1, not 0, while the capture type reads as 0.
  EXPECT_EQ(std::vector<int>({s.result, s.cpu, s.memory, s.netWork, s.camera, s.speaker, s.mic}),
            std::vector<int>(7, 1));

  // The key point is sent although this test selects no channel and lists no devices.
  CAVControl::InitDeviceInfo();
  EXPECT_EQ(KeyPoints(),
            Calls{BuildKeyPointJson(
                "device_test_result",
                R"({"camName":"","camResult":1,"cpu":1,"memory":1,"micName":"","micResult":1,)"
                R"("netWork":1,"result":1,"speakerName":"","speakerResult":1})",
                0)});
  // No stored devices: none is present.
  bool camera = false, mic = false, speaker = false;
  devices::CheckDevicesPresent(camera, mic, speaker);
  EXPECT_FALSE(camera || mic || speaker);
}

// Logs the calls as texts in one list, so that a single comparison checks both their arguments and
// their order. The two public values steer what JoinCurrentChannel finds when it asks the layer.
class RecordingAgoraLayer : public devices::AgoraDeviceLayer {
 public:
  Calls calls;
  bool frameObserver = true;
  int32_t captureType = 0;
  int SetUseCam(const std::string& id) override { return Add("cam:" + id); }
  int SetUseMic(const std::string& id) override { return Add("mic:" + id); }
  int SetUsePlayer(const std::string& id) override { return Add("player:" + id); }
  void SetCurrentIds(const std::string& c, const std::string& m, const std::string& s) override {
    Add("ids:" + c + "," + m + "," + s);
  }
  // Kept out of the call list: the tests read or preset the value directly, and the expected lists
  // do not contain it.
  void SetCaptureType(int32_t type) override { captureType = type; }
  int32_t CaptureType() override { return captureType; }
  bool HasFrameObserver() override { return frameObserver; }
  void SetVideoCaptureTypeParameter(int32_t type) override {
    Add("che.video.videoCaptureType:" + std::to_string(type));
  }

 private:
  int Add(const std::string& c) {
    calls.push_back(c);
    return 0;
  }
};

class RecordingTencentSink : public devices::TencentDeviceSink {
 public:
  Calls calls;
  void SetCameraId(const std::string& id) override { calls.push_back("cam:" + id); }
  void SetMicId(const std::string& id) override { calls.push_back("mic:" + id); }
  void SetSpeakerId(const std::string& id) override { calls.push_back("speaker:" + id); }
};

TEST_F(DeviceChoiceTest, InitDeviceInfoAppliesTheStoredDevicesByChannel) {
  ThreeOfEach();
  RecordingAgoraLayer agora;
  RecordingTencentSink tencent;
  devices::SetAgoraDeviceLayer(&agora);
  devices::SetTencentDeviceSink(&tencent);

  // Agora without stored names: the first of each list.
  holder_.SetChannelType(kChannelAgora);
  CAVControl::InitDeviceInfo();
  // With nothing stored, the first camera, microphone and speaker are each selected, and then the
  // three ids are handed over together.
  EXPECT_EQ(agora.calls,
            (Calls{"cam:cam-1", "mic:mic-1", "player:spk-1", "ids:cam-1,mic-1,spk-1"}));

  // The stored camera id wins over its name; the results reach the key point.
  WriteDeviceIni(
      "[Camera]\nName=HD Camera\nid=cam-3\n[mic]\nname=Mic (2)\n[speaker]\nname=Nothing\n"
      "[capture]\ntype=2\n[Result]\nresult=3\ncpu=4\nmemory=4\nnetWork=3\ncamera=4\n"
      "speaker=3\nmic=2\n");
  agora.calls.clear();
  Drain();  // the first report handled before the record starts again
  keyPoints_.Clear();
  CAVControl::InitDeviceInfo();
  // The name "HD Camera" alone would give cam-1, but the stored id gives cam-3. "Mic (2)" matches
  // exactly, and "Nothing" contains no listed speaker name, so the speaker falls back on the
  // first, spk-1. The file spells some sections and keys with capitals, and they are found all the
  // same.
  EXPECT_EQ(agora.calls,
            (Calls{"cam:cam-3", "mic:mic-2", "player:spk-1", "ids:cam-3,mic-2,spk-1"}));
  EXPECT_EQ(agora.captureType, 2);
  // The report carries the stored names, not those of the devices selected: "HD Camera" although
  // cam-3 was chosen, and "Nothing" although spk-1 was.
  EXPECT_EQ(
      KeyPoints(),
      Calls{BuildKeyPointJson(
          "device_test_result",
          R"j({"camName":"HD Camera","camResult":4,"cpu":4,"memory":4,"micName":"Mic (2)",)j"
          R"j("micResult":2,"netWork":3,"result":3,"speakerName":"Nothing","speakerResult":3})j",
          0)});

  // Own RTC: the matched devices are selected in the WebRTC modules, the rest left alone.
  holder_.SetChannelType(kChannelQvRtc);
  agora.calls.clear();
  CAVControl::InitDeviceInfo();
  // The stored speaker matches nothing, and here that means no speaker call at all, whereas Agora
  // falls back on the first one.
  EXPECT_EQ(devices_.selected, (Calls{"camera:cam-3", "mic:mic-2"}));
  EXPECT_TRUE(agora.calls.empty());

  // Tencent: the room manager gets the matched ids.
  holder_.SetChannelType(kChannelTencent);
  CAVControl::InitDeviceInfo();
  // As with own RTC, the unmatched speaker is left out instead of being replaced by the first.
  EXPECT_EQ(tencent.calls, (Calls{"cam:cam-3", "mic:mic-2"}));

  // Any other type: nothing.
  holder_.SetChannelType(0);
  devices_.selected.clear();
  CAVControl::InitDeviceInfo();
  EXPECT_TRUE(devices_.selected.empty());
}

TEST_F(DeviceChoiceTest, SaveDeviceNamesStoresWhatItIsGiven) {
  WriteDeviceIni(
      "[camera]\nname=Old Camera\nid=old-id\n[speaker]\nname=Old Speaker\n"
      "[mic]\nname=Old Mic\n");
  // The camera name "Default" leaves the stored name alone, yet the old id is emptied. It has to
  // go, because a stored id wins over the name when the devices are applied. The speaker is absent
  // from the JSON, so its entry stays untouched.
  methods::DeviceInfo(R"({"camera name":"Default","mic name":"New Mic"})");
  ini file(devices::DeviceIniPath());
  EXPECT_EQ(file.ReadString(L"camera", L"name", L"?"), L"Old Camera");
  // The fallback "?" would come back if the key were missing, so an empty result means that the
  // key is there with no value.
  EXPECT_EQ(file.ReadString(L"camera", L"id", L"?"), L"");
  EXPECT_EQ(file.ReadString(L"speaker", L"name", L"?"), L"Old Speaker");  // not "null"
  EXPECT_EQ(file.ReadString(L"mic", L"name", L"?"), L"New Mic");

  // Names go to the file in the ANSI code page.
  platform::SetAnsiCodePageForTesting("GBK");
  methods::DeviceInfo(R"({"speaker name":"扬声器"})");
  // Looks at the raw bytes of the file; the next check reads the same entry through the ini class,
  // which converts it back.
  EXPECT_NE(ReadFile(DeviceIni()).find(Utf8ToAnsi("name=扬声器")), std::string::npos);
  EXPECT_EQ(ini(devices::DeviceIniPath()).ReadString(L"speaker", L"name", L""), L"扬声器");
  platform::SetAnsiCodePageForTesting("");
}

// The speaker name is left empty in the selection, so the stored "Kept" must survive. The call
// under test is the global function, while the fixture's helper of the same name writes the raw
// starting text.
TEST_F(DeviceChoiceTest, WriteDeviceIniWritesOnlyNonEmptyTexts) {
  WriteDeviceIni("[speaker]\nname=Kept\n");
  DeviceSelection s;
  s.cameraName = L"Cam";
  s.cameraId = L"id-9";
  s.micName = L"Mic";
  ::WriteDeviceIni(s);
  ini file(devices::DeviceIniPath());
  EXPECT_EQ(file.ReadString(L"camera", L"name", L""), L"Cam");
  EXPECT_EQ(file.ReadString(L"camera", L"id", L""), L"id-9");
  EXPECT_EQ(file.ReadString(L"speaker", L"name", L""), L"Kept");
  EXPECT_EQ(file.ReadString(L"mic", L"name", L""), L"Mic");
}

TEST_F(DeviceChoiceTest, UpdateDevicesSelectsByShownIdAndTellsJavaScript) {
  ThreeOfEach();
  // The choice names devices by their shown ids, so each has to be found by comparing against the
  // shown ids of the listed devices. The modules are then given their own ids, such as mic-3.
  const std::string choice = R"({"voiceid":")" + Md5("mic-3") + R"(","videoid":")" + Md5("cam-2") +
                             R"(","speakerid":")" + Md5("spk-2") + R"("})";
  // Called the way a channel's OnUpdateDevice is: on the JavaScript thread, where the main
  // window's send runs at once.
  platform::MessageWindow* main = window_;
  std::thread([&] { devices::UpdateDevices("Test::OnUpdateDevice", choice, main); }).join();
  // The order is camera, microphone, speaker, whatever the order of the members in the JSON.
  EXPECT_EQ(devices_.selected, (Calls{"camera:cam-2", "mic:mic-3", "speaker:spk-2"}));
  ini file(devices::DeviceIniPath());
  EXPECT_EQ(file.ReadString(L"camera", L"name", L""), L"USB Camera");
  EXPECT_EQ(file.ReadString(L"mic", L"name", L""), L"Headset Mic");
  EXPECT_EQ(file.ReadString(L"speaker", L"name", L""), L"Headphones");
  EXPECT_EQ(events_.Events(), Calls{R"({"MsgType": "UpdateDevice"})"});

  devices_.selected.clear();
  devices::UpdateDevices("Test::OnUpdateDevice", "not json", main);
  EXPECT_TRUE(devices_.selected.empty());
  // A choice that cannot be parsed selects nothing, but the event is still sent, which makes two.
  EXPECT_EQ(events_.Events().size(), 2u);
}

TEST_F(DeviceChoiceTest, JoinCurrentChannelSetsTheCaptureTypeForAgoraOnly) {
  RecordingAgoraLayer agora;
  devices::SetAgoraDeviceLayer(&agora);
  EXPECT_EQ(devices::JoinCurrentChannel("r", 1, 0, 0), 0);  // no channel
  // Each pair is the layer's capture type and the one set for the join: 3 passes through, while 7
  // and -1 are replaced by 0.
  const std::pair<int, const char*> types[] = {{7, "0"}, {-1, "0"}, {3, "3"}, {0, "0"}};
  holder_.SetChannelType(kChannelAgora);
  for (auto& [type, set] : types) {
    agora.calls.clear();
    agora.captureType = type;
    devices::JoinCurrentChannel("room", 2, 1, 5);
    EXPECT_EQ(agora.calls, Calls{std::string("che.video.videoCaptureType:") + set}) << type;
  }
  // Without a frame observer the parameter is not set, even for an Agora channel.
  agora.frameObserver = false;
  agora.calls.clear();
  devices::JoinCurrentChannel("room", 2, 1, 5);
  EXPECT_TRUE(agora.calls.empty());

  agora.frameObserver = true;
  holder_.SetChannelType(kChannelQvRtc);
  devices::JoinCurrentChannel("room", 3, 0, 0);
  EXPECT_TRUE(agora.calls.empty());
  // The four arguments reach the channel unchanged and in the same order.
  EXPECT_EQ(Channel(kChannelQvRtc).Calls(), Calls{"JoinChannel:room:3:0:0"});
}

TEST_F(DeviceChoiceTest, PresenceOfTheStoredDevices) {
  ThreeOfEach();
  WriteDeviceIni("[camera]\nname=USB Camera\n[mic]\nname=Gone Headset\n[speaker]\nname=HDMI\n");
  bool camera = false, mic = false, speaker = false;
  devices::CheckDevicesPresent(camera, mic, speaker);
  EXPECT_TRUE(camera);
  // The stored "Gone Headset" shares a word with "Headset Mic", but a listed name has to occur in
  // it whole, so the microphone counts as missing.
  EXPECT_FALSE(mic);
  EXPECT_TRUE(speaker);
  // The start-up check asks the same.
  CAVControl::CheckLastDeviceChange();
  // Only the kinds whose stored device is missing are named; camera and speaker were found and do
  // not appear.
  EXPECT_EQ(Events(), Calls{"{\"MsgType\":\"last_device_change\",\"data\":[\"mic\"]}\n"});
}

}  // namespace

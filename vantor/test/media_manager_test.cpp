// The recorder binding against a stand-in plug-in, and the device lists against a private
// PulseAudio daemon whose sine source has a Chinese description.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <linux/videodev2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <fstream>

#include "platform/text.h"
#include "services/capture_devices.h"
#include "common/common.h"
#include "common/log.h"
#include "services/media_manager.h"
#include "clipwell/clipwell.h"
#include "testing/pulse_probe.h"
#include "testing/video_node_replay.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a new folder as APPDATA. GetDataDir() follows the variable, so the recordings of
// one test cannot meet those of another.
class TempAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "binding-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer,
    // not a constant.
    dir_ = mkdtemp(t.data());
    setenv("APPDATA", dir_.c_str(), 1);
    // Comes after setenv, so the log starts over with the new APPDATA already in place.
    vantor_log::ResetForTesting();
  }
  void TearDown() override {
    // The code page is process-wide state: a test that chose GBK must not hand it on to the next
    // one.
    platform::SetAnsiCodePageForTesting("");
    vantor_log::ResetForTesting();
    fs::remove_all(dir_);
  }
  // Reads the file anew on each call, so a later call also sees the lines written in between. A
  // file that cannot be opened gives an empty string, and a search in it then finds nothing.
  std::string Log() {
    std::ifstream in(GetLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// A second way into the library that the manager loads by the same path. dlopen hands out one
// loaded copy, so a result set here is what the manager's next start gets back. The handle stays
// open and the library's state lasts from test to test: set the result before a start, and compare
// counters with an earlier reading, not with zero.
struct Fake {
  Fake() {
    handle = dlopen(FAKE_CLIPWELL_PATH, RTLD_NOW);
    setResult = reinterpret_cast<void (*)(int)>(dlsym(handle, "FakeSetResult"));
    calls = reinterpret_cast<int (*)()>(dlsym(handle, "FakeCalls"));
    stops = reinterpret_cast<int (*)()>(dlsym(handle, "FakeStops"));
    lastAbort = reinterpret_cast<bool (*)()>(dlsym(handle, "FakeLastAbort"));
    path = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakePath"));
    device = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeDevice"));
    setFailed = reinterpret_cast<void (*)(int)>(dlsym(handle, "FakeSetFailed"));
  }
  void* handle;
  void (*setResult)(int);
  int (*calls)();
  int (*stops)();
  bool (*lastAbort)();
  const char* (*path)();
  const char* (*device)();
  void (*setFailed)(int);
};

// 0 means success and has no text. 7 and -1 lie just outside the codes 1 to 6 and must give an
// empty text too.
TEST(RecordErrorText, EveryCodeHasItsText) {
  const std::pair<int, const char*> table[] = {
      {0, ""},
      {1, "打开视频设备失败！"},
      {2, "打开音频设备失败！"},
      {3, "mp4文件创建失败！"},
      {4, "开始视频采集失败！"},
      {5, "开始音频采集失败！"},
      {6, "开始视频录制失败！"},
      {7, ""},
      {-1, ""},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(RecordErrorText(code), text) << code;
}

// A device matches when its name is contained in the active name, not the other way round. "麦克风
// (Realtek High" is the start of "麦克风 (Realtek High Definition Audio)", so the second entry is
// chosen there. An active name that contains both entries goes to the earlier one, and an empty
// name is contained in any string, so it wins when it comes first.
TEST(ChooseRecordMicrophone, PicksAsTheListSays) {
  const std::vector<AudioCaptureDevice> two = {{"USB Headset", "alsa_input.usb"},
                                               {"麦克风 (Realtek High", "alsa_input.pci"}};
  struct Case {
    const char* what;
    std::vector<AudioCaptureDevice> devices;
    std::string active;
    std::string chosen;
  } cases[] = {
      {"second entry is a shortened form", two, "麦克风 (Realtek High Definition Audio)",
       "alsa_input.pci"},
      {"first match wins", two, "USB Headset 麦克风 (Realtek High", "alsa_input.usb"},
      {"no name matches: first entry", two, "Webcam Mic", "alsa_input.usb"},
      {"empty name matches anything",
       {{"", "empty"}, {"Webcam Mic", "cam"}},
       "Webcam Mic",
       "empty"},
      {"no devices: the active name", {}, "麦克风 (Realtek)", "麦克风 (Realtek)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseRecordMicrophone(c.devices, c.active), c.chosen) << c.what;
}

TEST(IsInsideFolder, OnlyPathsBelowTheFolder) {
  EXPECT_TRUE(IsInsideFolder("/data/TavrixData/rec.mp4", "/data/TavrixData/"));
  // The ".." is resolved before the comparison: this path becomes /data/TavrixData/rec.mp4, while
  // the next one becomes /data/rec.mp4 and falls outside.
  EXPECT_TRUE(IsInsideFolder("/data/TavrixData/sub/../rec.mp4", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/data/TavrixData/../rec.mp4", "/data/TavrixData/"));
  // Shares the folder's leading letters but is a sibling, so a prefix compared without the closing
  // slash would wrongly accept it.
  EXPECT_FALSE(IsInsideFolder("/data/TavrixDataX/rec.mp4", "/data/TavrixData/"));
  // The folder itself does not count as a path inside it.
  EXPECT_FALSE(IsInsideFolder("/data/TavrixData/", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/etc/passwd", "/data/TavrixData/"));
}

TEST_F(TempAppData, MissingPluginFailsEveryStartWithItsText) {
  CMediaManager manager((dir_ / "libClipwell.so").string());
  EXPECT_FALSE(manager.loaded());
  EXPECT_NE(Log().find("]: [CMediaManager]::Clipwell is Null\n"), std::string::npos);
  // A starting value that the call has to replace, which shows that the error text is really
  // written.
  std::string error = "unchanged";
  EXPECT_EQ(manager.StartRecord(GetDataDir() + "a.mp4", error), -1);
  EXPECT_EQ(error, "缺少Clipwell库");
  EXPECT_NE(Log().find("]: [CMediaManager]:load Clipwell is fail\n"), std::string::npos);
  manager.StopRecord();  // nothing to call, nothing happens

  // The texts go out in the ANSI code page.
  platform::SetAnsiCodePageForTesting("GBK");
  // error still holds the UTF-8 text of the first start, so matching the GBK bytes proves that it
  // was written again.
  EXPECT_EQ(manager.StartRecord(GetDataDir() + "a.mp4", error), -1);
  EXPECT_EQ(error, platform::ConvertText("缺少Clipwell库", "UTF-8", "GBK"));
}

TEST_F(TempAppData, PluginIsLoadedOnlyByAbsolutePath) {
  // A bare name would be looked up on the library search path.
  CMediaManager manager("libClipwell.so");
  EXPECT_FALSE(manager.loaded());
}

TEST_F(TempAppData, StartPassesThePathAndTheChosenSourceAndMapsTheResult) {
  Fake fake;
  // Stops the test here, since calling through a null pointer would crash the whole run.
  ASSERT_NE(fake.setResult, nullptr);
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  ASSERT_TRUE(manager.loaded());
  EXPECT_NE(Log().find("]: [CMediaManager]::Clipwell load is ok\n"), std::string::npos);
  // The media SDK names the microphone longer than the sound server describes it.
  manager.SetActiveMicrophone(L"麦克风 (内置麦克风)");
  const std::string file = GetDataDir() + "录制.mp4";

  // 0 returns 0, and any other code here returns -1. The error is replaced only when the code has
  // a text: 2 and 6 have one, while 7 has none and leaves "keep" as it was.
  struct Case {
    int code;
    int ret;
    std::string error;
  } cases[] = {{0, 0, "keep"},
               {2, -1, "打开音频设备失败！"},
               {6, -1, "开始视频录制失败！"},
               {7, -1, "keep"}};
  for (const auto& c : cases) {
    fake.setResult(c.code);
    std::string error = "keep";
    EXPECT_EQ(manager.StartRecord(file, error), c.ret) << c.code;
    EXPECT_EQ(error, c.error) << c.code;
    EXPECT_EQ(std::string(fake.path()), file);
    // The source's description 内置麦克风 is contained in the active name, so its path is what reaches
    // the plug-in.
    EXPECT_EQ(std::string(fake.device()), "tavrix_sine");
  }
  EXPECT_NE(Log().find("]: [CMediaManager] start record active audio = 麦克风 (内置麦克风)\n"),
            std::string::npos);
  // The log keeps the plug-in's own code, 7 from the last case, where the caller saw just -1.
  EXPECT_NE(Log().find("]: [CMediaManager] start record nRet= 7\n"), std::string::npos);

  int stops = fake.stops();
  manager.StopRecord();
  EXPECT_EQ(fake.stops(), stops + 1);
  EXPECT_FALSE(fake.lastAbort());  // queued frames are written, not dropped
}

TEST_F(TempAppData, RecordingPathIsTheFileSystemsBytesUnderEveryCodePage) {
  Fake fake;
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  fake.setResult(0);
  // A folder name outside ASCII, whose bytes differ between UTF-8 and GBK, so a path converted by
  // mistake would not compare equal.
  const std::string appData = (dir_ / "用户").string();
  fs::create_directories(appData);
  setenv("APPDATA", appData.c_str(), 1);
  for (const char* page : {"UTF-8", "GBK"}) {
    platform::SetAnsiCodePageForTesting(page);
    const std::string file = GetDataDir() + "录制.mp4";
    // The checks below rest on this path, and it must stay in UTF-8 bytes while the code page is
    // GBK.
    ASSERT_EQ(file, appData + "/TavrixData/录制.mp4");
    std::string error = "keep";
    EXPECT_EQ(manager.StartRecord(file, error), 0) << page;
    EXPECT_EQ(std::string(fake.path()), file) << page;
    EXPECT_EQ(error, "keep");
    // Outside the folder: refused, and the log line carries the path in the code page.
    EXPECT_EQ(manager.StartRecord(appData + "/其他.mp4", error), -1);
    // In the GBK round the expected bytes differ from those of the UTF-8 round, so the line logged
    // earlier cannot satisfy this search.
    EXPECT_NE(
        Log().find("record path outside the data folder: " + Utf8ToAnsi(appData + "/其他.mp4")),
        std::string::npos)
        << page;
  }
}

TEST_F(TempAppData, PathOutsideTheDataFolderIsRefused) {
  Fake fake;
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  fake.setResult(0);
  // Two ways out: a path elsewhere, and one that begins with the data folder's text but climbs out
  // of it through "..".
  for (const std::string& path :
       {std::string("/tmp/outside.mp4"), GetDataDir() + "../escape.mp4"}) {
    int calls = fake.calls();
    std::string error;
    EXPECT_EQ(manager.StartRecord(path, error), -1) << path;
    EXPECT_EQ(error, "mp4文件创建失败！");
    EXPECT_EQ(fake.calls(), calls) << "the plug-in must not be asked";
  }
}

TEST_F(TempAppData, MicrophonesAreSourcesWithoutMonitors) {
  std::vector<AudioCaptureDevice> devices;
  ASSERT_TRUE(GetDShowAudioDevices(devices));
  // PulseAudio also offers a monitor source for each sink, so a single entry shows that those are
  // left out. The assertion also guards the indexing below.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "内置麦克风");
  EXPECT_EQ(devices[0].path, "tavrix_sine");
  EXPECT_NE(Log().find("]:  name_str = 内置麦克风  && path_str = tavrix_sine  \n"),
            std::string::npos);
}

TEST_F(TempAppData, NoSoundServerFailsTheMicrophoneList) {
  // No socket exists at this address, so the connection itself fails, unlike the server below that
  // accepts and stays silent.
  pulse_probe::ServerOverride absent("unix:" + (dir_ / "no-such-socket").string());
  std::vector<AudioCaptureDevice> devices;
  EXPECT_FALSE(GetDShowAudioDevices(devices));
  EXPECT_TRUE(devices.empty());
  EXPECT_NE(Log().find("]:  Failed to create device enumerator, hr= "), std::string::npos);
}

TEST_F(TempAppData, SilentSoundServerGivesAnEmptyListWithinItsBound) {
  // A server that accepts connections and never answers: the listing must give up by itself.
  pulse_probe::SilentServer server((dir_ / "silent").string());
  ASSERT_TRUE(server.listening);
  pulse_probe::ServerOverride silent(server.address);
  std::vector<AudioCaptureDevice> devices;
  // Runs on its own thread so that this one can time it. The future's destructor waits for that
  // thread, so it is declared after the list and the server, which must outlive the listing.
  auto listing = std::async(std::launch::async, [&] { return GetDShowAudioDevices(devices); });
  // Far above the listing's own bound; only a listing that waits for the server misses it.
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(listing.get());
  EXPECT_TRUE(devices.empty());
  EXPECT_NE(
      Log().find("Failed to create device enumerator, hr= -1 (no answer from the sound server)"),
      std::string::npos);
}

using ReplayLayer = testsupport::VideoNodeReplay;
using testsupport::VideoCapability;

// When the driver-wide flags carry the top bit, the node's own flags decide; otherwise the
// driver-wide ones do. Bit 0 of the deciding value marks a capture node. So video1 is dropped
// although its driver can capture, and video3 is listed although its own flags are 0.
TEST_F(TempAppData, CameraListReplaysTheNodesInNumericOrderAndKeepsOnlyCaptureNodes) {
  // A uvc camera has a capture node and a metadata node; a loopback output node; an old
  // driver without per-node capabilities; two cameras of one name.
  const uint32_t uvcAll = 0x84A00001;  // capture, meta capture, streaming, ext pix, device caps
  ReplayLayer layer;
  // Makes an empty file for the folder scan to find and returns its full path, the key under which
  // the replay looks up the reply.
  auto node = [&](const std::string& name) {
    std::ofstream(dir_ / name) << "";
    return (dir_ / name).string();
  };
  layer.replies[node("video0")] =
      VideoCapability("uvcvideo", "Integrated Camera: Integrated C", uvcAll, 0x04200001);
  layer.replies[node("video1")] =
      VideoCapability("uvcvideo", "Integrated Camera: Integrated C", uvcAll, 0x04A00000);
  layer.replies[node("video2")] =
      VideoCapability("v4l2 loopback", "Dummy video device (0x0000)", 0x85208002, 0x05208002 & ~1u);
  // Sorted as text, video10 would come before video2; the expected lists put it after video3 and
  // video4.
  layer.replies[node("video10")] = VideoCapability("uvcvideo", "USB 摄像头", uvcAll, 0x04200001);
  layer.replies[node("video3")] =
      VideoCapability("bttv", "BT878 video (Hauppauge (bt878))", 0x05010011, 0);
  layer.replies[node("video11")] = VideoCapability("uvcvideo", "USB 摄像头", uvcAll, 0x04200001);
  node("video4");  // answers no V4L2 request
  node("videoX");  // not a numbered node
  node("media0");  // another kind of node
  // 32 letters fill the card name field of the V4L2 reply and leave no room for a closing zero, so
  // reading must stop at the field's end.
  layer.replies[node("video12")] =
      VideoCapability("uvcvideo", std::string(32, 'W'), uvcAll, 0x04200001);
  std::vector<std::wstring> cameras;
  EXPECT_EQ(EnumMFDevicesIn(dir_.string(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, cameras,
                            layer),
            0);
  // Nodes 0, 3, 10, 11 and 12 in that order. The two cameras of one name both stay, as they are
  // separate devices.
  const std::vector<std::wstring> expected = {L"Integrated Camera: Integrated C",
                                              L"BT878 video (Hauppauge (bt878))", L"USB 摄像头",
                                              L"USB 摄像头", std::wstring(32, L'W')};
  EXPECT_EQ(cameras, expected);
  // Nodes 1, 2 and 4 must be opened to learn that they do not belong in the list, while videoX and
  // media0 are ruled out by name and never opened.
  std::vector<std::string> order;
  for (int n : {0, 1, 2, 3, 4, 10, 11, 12})
    order.push_back((dir_ / ("video" + std::to_string(n))).string());
  EXPECT_EQ(layer.opened, order);
  EXPECT_EQ(layer.closed.size(), layer.opened.size());
  // Only video capture is listed; the caller's list is appended to.
  std::vector<std::wstring> audio{L"kept"};
  EXPECT_EQ(
      EnumMFDevicesIn(dir_.string(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID, audio, layer),
      0);
  EXPECT_EQ(audio, std::vector<std::wstring>{L"kept"});
}

TEST_F(TempAppData, CameraListOfAFolderWithoutCapturesIsEmpty) {
  // A regular file does not answer V4L2 requests, so it is passed over although its name fits.
  std::ofstream(dir_ / "video0") << "not a device";
  std::vector<std::wstring> cameras;
  EXPECT_EQ(EnumMFDevicesIn(dir_.string(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, cameras),
            0);
  EXPECT_TRUE(cameras.empty());
  // A missing folder also returns 0 with an empty list: having no cameras is not a failure.
  EXPECT_EQ(EnumMFDevicesIn((dir_ / "missing").string(),
                            MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, cameras),
            0);
  EXPECT_TRUE(cameras.empty());
}

}  // namespace

namespace {
// A recording named like a link inside the data folder (dangling, or to a file elsewhere) is
// refused and nothing is written where the link points.
TEST_F(TempAppData, ARecordPathThatIsALinkIsRefused) {
  Fake fake;
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  fake.setResult(0);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(GetDataDir());
  // The link's target does not exist, so a check that follows links would report the name as free,
  // and creating the file would then write outside the data folder.
  fs::create_symlink(outside / "dangling.mp4", GetDataDir() + "dangling.mp4");
  std::ofstream(outside / "kept.mp4") << "kept";
  fs::create_symlink(outside / "kept.mp4", GetDataDir() + "existing.mp4");
  for (const char* name : {"dangling.mp4", "existing.mp4"}) {
    const int calls = fake.calls();
    std::string error;
    EXPECT_EQ(manager.StartRecord(GetDataDir() + name, error), -1) << name;
    EXPECT_EQ(error, "mp4文件创建失败！") << name;
    EXPECT_EQ(fake.calls(), calls) << "the plug-in must not be asked";
  }
  EXPECT_FALSE(fs::exists(outside / "dangling.mp4"));
  std::ifstream kept(outside / "kept.mp4");
  // Opening the recording for writing through the link would have emptied or replaced this file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}
}  // namespace

namespace {
// A start that fails removes the file it made for the plug-in, and only that one; a recording
// given up later is reported by the plug-in's own answer.
TEST_F(TempAppData, FailedStartLeavesNoEmptyFileAndLaterFailuresAreAsked) {
  Fake fake;
  ASSERT_NE(fake.setFailed, nullptr);
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  fs::create_directories(GetDataDir());
  std::ofstream(GetDataDir() + "earlier.mp4") << "an earlier recording";
  // The rows run in order and share the folder. The second row meets new.mp4 as a new name again
  // only because the first failure removed it. earlier.mp4 was there before its start, so it stays
  // although that start fails, and a successful start keeps its file.
  struct Case {
    const char* file;
    int code;
    bool exists;
  } cases[] = {{"new.mp4", 2, false},
               {"new.mp4", 3, false},
               {"earlier.mp4", 1, true},
               {"started.mp4", 0, true}};
  for (const auto& c : cases) {
    fake.setResult(c.code);
    std::string error;
    manager.StartRecord(GetDataDir() + c.file, error);
    EXPECT_EQ(fs::exists(GetDataDir() + c.file), c.exists) << c.file << " " << c.code;
  }
  EXPECT_EQ(manager.RecordFailed(), 0);
  fake.setFailed(CLIPWELL_WRITE_FAILED);
  EXPECT_EQ(manager.RecordFailed(), CLIPWELL_WRITE_FAILED);
  // The library stays loaded after this test, so the failure is cleared here and does not reach a
  // later one.
  fake.setFailed(0);
  // Without a plug-in there is nobody to ask, and the answer is 0, the same as for no failure.
  EXPECT_EQ(CMediaManager("/nonexistent/libClipwell.so").RecordFailed(), 0);
}
}  // namespace

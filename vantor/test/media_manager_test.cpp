// The recorder binding against a stand-in plug-in, and the device lists against a private
// PulseAudio daemon whose sine source has a Chinese description.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/text.h"
#include "services/capture_devices.h"
#include "common/common.h"
#include "common/log.h"
#include "services/media_manager.h"

namespace fs = std::filesystem;

namespace {

class TempAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "binding-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    setenv("APPDATA", dir_.c_str(), 1);
    vantor_log::ResetForTesting();
  }
  void TearDown() override {
    platform::SetAnsiCodePageForTesting("");
    vantor_log::ResetForTesting();
    fs::remove_all(dir_);
  }
  std::string Log() {
    std::ifstream in(GetLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

struct Fake {
  Fake() {
    handle = dlopen(FAKE_CLIPWELL_PATH, RTLD_NOW);
    setResult = reinterpret_cast<void (*)(int)>(dlsym(handle, "FakeSetResult"));
    calls = reinterpret_cast<int (*)()>(dlsym(handle, "FakeCalls"));
    stops = reinterpret_cast<int (*)()>(dlsym(handle, "FakeStops"));
    lastAbort = reinterpret_cast<bool (*)()>(dlsym(handle, "FakeLastAbort"));
    path = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakePath"));
    device = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeDevice"));
  }
  void* handle;
  void (*setResult)(int);
  int (*calls)();
  int (*stops)();
  bool (*lastAbort)();
  const char* (*path)();
  const char* (*device)();
};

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

TEST(ChooseRecordMicrophone, PicksAsTheListSays) {
  const std::vector<AudioCaptureDevice> two = {{"USB Headset", "alsa_input.usb"},
                                               {"麦克风 (Realtek High", "alsa_input.pci"}};
  struct Case {
    const char* what;
    std::vector<AudioCaptureDevice> devices;
    std::string active;
    std::string chosen;
  } cases[] = {
      {"second entry is a shortened form", two, "麦克风 (Realtek High Definition Audio)", "alsa_input.pci"},
      {"first match wins", two, "USB Headset 麦克风 (Realtek High", "alsa_input.usb"},
      {"no name matches: first entry", two, "Webcam Mic", "alsa_input.usb"},
      {"empty name matches anything", {{"", "empty"}, {"Webcam Mic", "cam"}}, "Webcam Mic", "empty"},
      {"no devices: the active name", {}, "麦克风 (Realtek)", "麦克风 (Realtek)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseRecordMicrophone(c.devices, c.active), c.chosen) << c.what;
}

TEST(IsInsideFolder, OnlyPathsBelowTheFolder) {
  EXPECT_TRUE(IsInsideFolder("/data/TavrixData/rec.mp4", "/data/TavrixData/"));
  EXPECT_TRUE(IsInsideFolder("/data/TavrixData/sub/../rec.mp4", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/data/TavrixData/../rec.mp4", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/data/TavrixDataX/rec.mp4", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/data/TavrixData/", "/data/TavrixData/"));
  EXPECT_FALSE(IsInsideFolder("/etc/passwd", "/data/TavrixData/"));
}

TEST_F(TempAppData, MissingPluginFailsEveryStartWithItsText) {
  CMediaManager manager((dir_ / "libClipwell.so").string());
  EXPECT_FALSE(manager.loaded());
  EXPECT_NE(Log().find("]: [CMediaManager]::Clipwell is Null\n"), std::string::npos);
  std::string error = "unchanged";
  EXPECT_EQ(manager.StartRecord(GetDataDir() + "a.mp4", error), -1);
  EXPECT_EQ(error, "缺少Clipwell库");
  EXPECT_NE(Log().find("]: [CMediaManager]:load Clipwell is fail\n"), std::string::npos);
  manager.StopRecord();  // nothing to call, nothing happens

  // The texts go out in the ANSI code page.
  platform::SetAnsiCodePageForTesting("GBK");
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
  ASSERT_NE(fake.setResult, nullptr);
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  ASSERT_TRUE(manager.loaded());
  EXPECT_NE(Log().find("]: [CMediaManager]::Clipwell load is ok\n"), std::string::npos);
  // The media SDK names the microphone longer than the sound server describes it.
  manager.SetActiveMicrophone(L"麦克风 (内置麦克风)");
  const std::string file = GetDataDir() + "录制.mp4";

  struct Case {
    int code;
    int ret;
    std::string error;
  } cases[] = {{0, 0, "keep"}, {2, -1, "打开音频设备失败！"}, {6, -1, "开始视频录制失败！"}, {7, -1, "keep"}};
  for (const auto& c : cases) {
    fake.setResult(c.code);
    std::string error = "keep";
    EXPECT_EQ(manager.StartRecord(file, error), c.ret) << c.code;
    EXPECT_EQ(error, c.error) << c.code;
    EXPECT_EQ(std::string(fake.path()), file);
    EXPECT_EQ(std::string(fake.device()), "tavrix_sine");
  }
  EXPECT_NE(Log().find("]: [CMediaManager] start record active audio = 麦克风 (内置麦克风)\n"), std::string::npos);
  EXPECT_NE(Log().find("]: [CMediaManager] start record nRet= 7\n"), std::string::npos);

  int stops = fake.stops();
  manager.StopRecord();
  EXPECT_EQ(fake.stops(), stops + 1);
  EXPECT_FALSE(fake.lastAbort());  // queued frames are written, not dropped
}

TEST_F(TempAppData, PathOutsideTheDataFolderIsRefused) {
  Fake fake;
  CMediaManager manager(FAKE_CLIPWELL_PATH);
  fake.setResult(0);
  for (const std::string& path : {std::string("/tmp/outside.mp4"), GetDataDir() + "../escape.mp4"}) {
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
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "内置麦克风");
  EXPECT_EQ(devices[0].path, "tavrix_sine");
  EXPECT_NE(Log().find("]:  name_str = 内置麦克风  && path_str = tavrix_sine  \n"), std::string::npos);
}

TEST_F(TempAppData, NoSoundServerFailsTheMicrophoneList) {
  const char* saved = getenv("PULSE_SERVER");
  std::string keep = saved ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-such-socket").string()).c_str(), 1);
  std::vector<AudioCaptureDevice> devices;
  EXPECT_FALSE(GetDShowAudioDevices(devices));
  EXPECT_TRUE(devices.empty());
  EXPECT_NE(Log().find("]:  Failed to create device enumerator, hr= "), std::string::npos);
  if (saved) setenv("PULSE_SERVER", keep.c_str(), 1); else unsetenv("PULSE_SERVER");
}

TEST_F(TempAppData, CameraListSkipsNodesThatAreNotCaptureDevices) {
  std::ofstream(dir_ / "video0") << "not a device";
  std::ofstream(dir_ / "videoX") << "";
  std::vector<std::wstring> cameras;
  EXPECT_EQ(EnumMFDevicesIn(dir_.string(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, cameras), 0);
  EXPECT_TRUE(cameras.empty());
  // This machine has no camera; the real list still answers 0.
  EXPECT_EQ(EnumMFDevices(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, cameras), 0);
}

}  // namespace

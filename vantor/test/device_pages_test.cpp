// The camera, speaker and microphone pages of the window on the RTC SDK stand-in: the machine's
// PulseAudio (a null output and a sine microphone, started by the wrapper script) and a
// synthetic camera listed through the SDK's test control.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agora/agora_testing.h"
#include "main_window_driver.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "services/agora_av_manager.h"
#include "synthetic_engine.h"
#include "test_support.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"
#include "ui/main_dlg.h"

using namespace SOUI;

namespace {

using pulse_probe::Loudness;
using pulse_probe::Shell;

// Each case runs in a process of its own: the engine and device manager start with it.
struct DevicePages : testing::Test, MainWindowDriver {
  void SetUp() override {
    agora_testing::Reset();
    UseSyntheticCameraEngine(320, 240);
  }
  void TearDown() override { agora_testing::Reset(); }

  // The window as the link shows it, with the operating system listing `systemCameras`.
  void Open(std::vector<std::wstring> systemCameras = {L"Synthetic Camera"}) {
    dlg = std::make_unique<CMainDlg>();
    dlg->messageBox = [](const QString&, const QString&) {};
    dlg->cameraNames = [systemCameras] { return systemCameras; };
    if (!deviceFolder.empty()) dlg->deviceFolder = deviceFolder;
    CreateWithoutClient(*dlg);
    Show();
  }
  CQvCombox* Combo(const char* name) { return dlg->FindChildByName2<CQvCombox>(name); }
  CMainDlg& Window() override { return *dlg; }

  std::unique_ptr<CMainDlg> dlg;
  std::string deviceFolder;  // where camera nodes appear; the machine's when empty
};

}  // namespace

TEST_F(DevicePages, CameraPagePreviewsTheCameraAndPassesOnItsFrames) {
  Open();
  Click("camera_page_btn");
  auto* combo = Combo("camera_combox");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->GetLBText(0), "Synthetic Camera");
  EXPECT_TRUE(agora_testing::CameraTestRunning());
  EXPECT_TRUE(dlg->CameraPanel()->isVisibleTo(dlg.get()));
  EXPECT_TRUE(dlg->FindChildByName("canView_btn")->isEnabled());
  // Frames arrive as messages 1570: the camera passes before anyone answers, and the wait for
  // the first frame ends.
  ASSERT_TRUE(WaitFor([&] { return dlg->CameraState() == 4; }));
  EXPECT_EQ(Skin("camera_page_btn"), "skin_camera4");
  EXPECT_TRUE(WaitFor([&] { return dlg->CameraWaitTicks() == 0; }));
  // The preview went to the panel's own native window.
  EXPECT_EQ(CAgoraAvManager::GetInstance()->CameraTestWindow(), dlg->CameraPanel()->NativeHandle());
  Click("canView_btn");  // on to the speaker page: the camera stops
  EXPECT_FALSE(agora_testing::CameraTestRunning());
  EXPECT_FALSE(dlg->CameraPanel()->isVisibleTo(dlg.get()));
}

TEST_F(DevicePages, ACameraTheSystemDoesNotListIsNotOffered) {
  Open({L"Another Camera"});
  Click("camera_page_btn");
  auto* combo = Combo("camera_combox");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->GetLBText(0), QString::fromUtf8("未检测到设备"));
  EXPECT_FALSE(dlg->FindChildByName("canView_btn")->isEnabled());
  EXPECT_FALSE(agora_testing::CameraTestRunning());
  EXPECT_TRUE(dlg->DeviceListsChanged());
}

TEST_F(DevicePages, SpeakerPagePlaysTheTestSoundUntilPaused) {
  Open();
  dlg->SwitchPage(2);
  auto* combo = Combo("speaker_combox");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->GetLBText(0), "Null_Output");
  ASSERT_TRUE(agora_testing::PlaybackTestRunning());
  EXPECT_EQ(Text("speaker_Notify"), QString::fromUtf8("点击暂停播放"));
  auto* check = dlg->FindChildByName2<SCheckBox>("test_speaker_btn");
  EXPECT_FALSE(check->isChecked());
  EXPECT_GT(Loudness("tavrix_null.monitor"), 300);
  // The check box pauses it.
  check->click();
  EXPECT_TRUE(check->isChecked());
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  EXPECT_EQ(Text("speaker_Notify"), QString::fromUtf8("点击测试扬声器"));
  check->click();
  EXPECT_TRUE(agora_testing::PlaybackTestRunning());
  // The slider sets the speaker's volume.
  auto* slider = dlg->FindChildByName2<CQvSliderBar>("slide_bar_speaker");
  PostMessage<SliderChangedMessage>(
      dlg->m_hWnd(), std::make_unique<_SliderInfo>(_SliderInfo{L"slide_bar_speaker", 102}));
  ASSERT_TRUE(WaitFor([&] { return Text("text_speaker_level") == "40"; }));
  EXPECT_NE(Shell("pactl get-sink-volume tavrix_null").find("40%"), std::string::npos);
  (void)slider;
  Click("SpeakerCanListen_btn");  // on to the microphone page
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  EXPECT_TRUE(agora_testing::RecordingTestRunning());
}

TEST_F(DevicePages, WithoutASoundDeviceThePageSaysSoAndPlaysNothing) {
  agora_testing::SetDevices(agora_testing::kPlayback, {});
  Open();
  dlg->SwitchPage(2);
  auto* combo = Combo("speaker_combox");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->GetLBText(0), QString::fromUtf8("未检测到设备"));
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  EXPECT_NE(Text("speaker_Notify"), QString::fromUtf8("点击暂停播放"));
}

TEST_F(DevicePages, ThreeSpeakersAreListedAndTheRememberedOneIsChosen) {
  agora_testing::SetDevices(
      agora_testing::kPlayback,
      {{"Speakers", "s1", 100}, {"Headphones", "s2", 150}, {"HDMI", "s3", 200}});
  {
    std::filesystem::create_directories(TestDataRoot() + "/TavrixData");
    std::ofstream ini(TestDataRoot() + "/TavrixData/device.ini");
    ini << "[speaker]\nname=Headphones\nvolume=90\n";
  }
  Open();
  dlg->SwitchPage(2);
  auto* combo = Combo("speaker_combox");
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->GetLBText(2), "HDMI");
  EXPECT_EQ(combo->GetCurSel(), 1);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kPlayback), "s2");
  // Choosing another one makes it current and plays on it.
  combo->SetCurSel(2);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kPlayback), "s3");
  EXPECT_TRUE(agora_testing::PlaybackTestRunning());
}

TEST_F(DevicePages, MicrophonePageShowsTheLevelOfTheMicrophone) {
  Open();
  dlg->SwitchPage(3);
  auto* combo = Combo("mic_combox");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->GetLBText(0), "Sine Microphone");
  EXPECT_TRUE(agora_testing::RecordingTestRunning());
  EXPECT_EQ(agora_testing::RecordingTestInterval(), 200);
  auto* energy = dlg->FindChildByName2<SProgress>("progress_mic_energy");
  ASSERT_TRUE(WaitFor([&] { return energy->GetValue() > 0; }, 3000));
  Click("MicCanListen_btn");  // to the finish page: the microphone test stops
  EXPECT_FALSE(agora_testing::RecordingTestRunning());
  EXPECT_EQ(dlg->MicState(), 4);
}

TEST_F(DevicePages, HidingTheWindowStopsEveryTest) {
  Open();
  dlg->SwitchPage(2);
  ASSERT_TRUE(agora_testing::PlaybackTestRunning());
  PostMessage<IocpRecvMessage>(dlg->m_hWnd(),
                               std::make_unique<std::string>(R"({"MsgType":"hide"})"));
  ASSERT_TRUE(WaitFor([&] { return !dlg->isVisible(); }));
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  EXPECT_FALSE(agora_testing::RecordingTestRunning());
  EXPECT_FALSE(agora_testing::CameraTestRunning());
}

// A speaker plugged in while the window runs: the engine's device event marks the lists
// changed and the next showing of the page lists it.
TEST_F(DevicePages, ASpeakerPluggedInAppearsOnTheNextShowing) {
  Open();
  EXPECT_FALSE(dlg->DeviceListsChanged());
  Spin(300);  // the engine watches the sound server from now on
  pulse_probe::Module headset(
      "module-null-sink sink_name=usb_headset sink_properties=device.description=Headset");
  ASSERT_FALSE(headset.index.empty());
  ASSERT_TRUE(WaitFor([&] { return dlg->DeviceListsChanged(); }, 3000));
  dlg->SwitchPage(2);
  auto* combo = Combo("speaker_combox");
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->GetLBText(1), "Headset");
  EXPECT_FALSE(dlg->DeviceListsChanged());
}

// A camera plugged in while another is listed: its node appears in the device folder, the
// window marks the lists changed, and the next filling of the camera list offers it; once its
// node is gone, the next filling drops it again.
TEST_F(DevicePages, ACameraPluggedInOrRemovedIsPickedUpAtTheNextFilling) {
  testsupport::TempDir nodes;
  deviceFolder = nodes.path();
  Open({L"Synthetic Camera", L"USB Camera"});
  Click("camera_page_btn");
  auto* combo = Combo("camera_combox");
  ASSERT_EQ(combo->count(), 1);
  const std::vector<agora_testing::Device> one = {{"Synthetic Camera", "synthetic:0"}};
  const std::vector<agora_testing::Device> two = {{"Synthetic Camera", "synthetic:0"},
                                                  {"USB Camera", "synthetic:1"}};
  struct Case {
    const char* step;
    const std::vector<agora_testing::Device>* engineCameras;
    bool plug;
    int listed;
  } cases[] = {{"plugged", &two, true, 2}, {"removed", &one, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_FALSE(dlg->DeviceListsChanged());
    agora_testing::SetDevices(agora_testing::kCamera, *c.engineCameras);
    if (c.plug)
      testsupport::WriteFile(nodes / "video1", "");
    else
      ASSERT_EQ(::unlink((nodes / "video1").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg->DeviceListsChanged(); }, 3000));
    dlg->SwitchPage(2);
    dlg->SwitchPage(1);
    ASSERT_EQ(combo->count(), c.listed);
    EXPECT_EQ(combo->GetLBText(c.listed - 1), c.listed == 2 ? "USB Camera" : "Synthetic Camera");
    EXPECT_FALSE(dlg->DeviceListsChanged());
  }
  // A file that is no video node changes nothing.
  testsupport::WriteFile(nodes / "videonotes", "");
  Spin(200);
  EXPECT_FALSE(dlg->DeviceListsChanged());
}

// "Cannot see" holds even when frames of the stopped test are still queued behind it.
TEST_F(DevicePages, LateFramesDoNotOverruleTheAnswer) {
  Open();
  Click("camera_page_btn");
  ASSERT_TRUE(WaitFor([&] { return dlg->CameraState() == 4; }));
  Click("notView_btn");
  EXPECT_EQ(dlg->CameraState(), 3);
  PostMessage(dlg->m_hWnd(), WM_AGORA_CAPTURE_FRAME);
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(dlg->CameraState(), 3);
  EXPECT_EQ(Skin("camera_page_btn"), "skin_camera3");
}

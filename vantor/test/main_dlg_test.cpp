// The main window: its message map (every payload freed), timers 1 and 4, the event map, the
// upload-progress path, showing by the link command and the finish page.
#include "ui/main_dlg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agora/agora_testing.h"
#include "common/ini.h"
#include "common/log.h"
#include "main_window_driver.h"
#include "services/agora_av_manager.h"
#include "test_support.h"

using namespace SOUI;

namespace {
struct MainWindow : testing::Test, MainWindowDriver {
  void SetUp() override {
    dlg.messageBox = [this](const QString& text, const QString& caption) {
      boxes.emplace_back(text, caption);
    };
    dlg.askLeave = [this](int type) {
      asked.push_back(type);
      return answer;
    };
    CreateWithoutClient(dlg);
  }
  CMainDlg& Window() override { return dlg; }
  void Post(uint32_t msg, WPARAM w = 0, LPARAM l = 0) { PostMessage(dlg.m_hWnd(), msg, w, l); }
  template <class Message>
  void Post(std::unique_ptr<typename Message::Payload> payload, uintptr_t other = 0) {
    PostMessage<Message>(dlg.m_hWnd(), std::move(payload), other);
  }

  CMainDlg dlg;
  std::vector<std::pair<QString, QString>> boxes;
  std::vector<int> asked;
  int answer = IDCANCEL;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

TEST_F(MainWindow, BuiltHiddenWithItsLayout) {
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.size(), QSize(880, 580));
  EXPECT_EQ(dlg.objectName(), "mainWindow");
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("设备测试"));
  EXPECT_TRUE(dlg.windowFlags() & Qt::Tool);
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(g_hMainWnd, dlg.m_hWnd());
  ASSERT_NE(dlg.CameraPanel(), nullptr);
  EXPECT_FALSE(dlg.CameraPanel()->isVisibleTo(&dlg));
  EXPECT_NE(dlg.ProgressDlg(), nullptr);
  EXPECT_NE(dlg.DeviceTips(), nullptr);
  // device.ini got the devices at start-up but no results yet.
  std::string ini = ReadFile(TestDataRoot() + "/TavrixData/device.ini");
  EXPECT_NE(ini.find("[camera]"), std::string::npos);
  EXPECT_NE(ini.find("[capture]"), std::string::npos);
}

// Every message with a payload, posted from another thread: the window frees each one (the
// ASan build reports a leak or a double free otherwise); a zero payload does nothing.
TEST_F(MainWindow, MessageMapFreesEveryPayload) {
  std::thread poster([&] {
    for (int round = 0; round < 2; ++round) {
      Post<SliderChangedMessage>(
          std::make_unique<_SliderInfo>(_SliderInfo{L"slide_bar_speaker", 3}));
      Post<SliderChangedMessage>(std::make_unique<_SliderInfo>(_SliderInfo{L"other", 3}));
      Post<IocpRecvMessage>(std::make_unique<std::string>("not json"));
      Post<IocpRecvMessage>(std::make_unique<std::string>(R"({"MsgType":"unknown"})"));
      Post<ComboxClickedMessage>(std::make_unique<std::wstring>(L"mic_combox"));
      Post<NetworkInfoMessage>(std::make_unique<_NetWorkInfo>(_NetWorkInfo{120, 0}));
      Post<NetworkIpMessage>(std::make_unique<std::string>("127.0.0.1"));
      Post<UploadFileInfoMessage>(
          std::make_unique<_UploadFileInfo>(_UploadFileInfo{1, 10, "", ""}));
      Post<AgoraVolumeMessage>(
          std::make_unique<AgoraVolumeIndication>(AgoraVolumeIndication{{{1, 2}, {3, 4}}, 99}));
      Post(WM_AGORA_AUDIO_DEVICE_CHANGED);
      Post<AgoraLastmileMessage>(std::make_unique<int>(3));
      Post<DeviceChangeMessage>(std::make_unique<DeviceInterfaceRecord>(), DBT_DEVICEARRIVAL);
      Post<DeviceChangeMessage>(std::make_unique<DeviceInterfaceRecord>(), 0x0007);
      for (uint32_t msg :
           {WM_SLIDER_CHANGED, WM_IOCP_RECV_MSG, WM_COMBOX_CLICKED, WM_NETWORK_INFO, WM_NETWORK_IP,
            WM_UPLOAD_FILE_INFO, WM_AGORA_VOLUME_INDICATION, WM_AGORA_LASTMILE_QUALITY,
            WM_SERVER_LIST_RESULT, WM_AGORA_CAPTURE_FRAME})
        Post(msg, 0);
    }
  });
  poster.join();
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(Text("text_speaker_level"), "1");  // slider at 3 shows 1 (and the volume becomes 5)
  EXPECT_TRUE(dlg.DeviceListsChanged());
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.Destroyed());
}

TEST_F(MainWindow, DeviceArrivalsOfAudioAndVideoMarkTheListsChanged) {
  struct Case {
    uint32_t event;
    int deviceClass;
    bool changes;
  } cases[] = {{DBT_DEVICEARRIVAL, kDeviceClassAudio, true},
               {DBT_DEVICEREMOVECOMPLETE, kDeviceClassVideo, true},
               {DBT_DEVICEARRIVAL, kDeviceClassOther, false},
               {0x0007, kDeviceClassAudio, false}};
  for (const auto& c : cases) {
    CMainDlg fresh;
    fresh.Create();
    fresh.KillTimer(TIMER_CLIENT_WATCH);
    fresh.SetDeviceListsChangedForTesting(false);  // empty lists at start-up mark it too
    auto rec = std::make_unique<DeviceInterfaceRecord>();
    rec->deviceClass = c.deviceClass;
    rec->name = L"usb-mic-1";
    SendOwned<DeviceChangeMessage>(fresh.m_hWnd(), std::move(rec), c.event);
    EXPECT_EQ(fresh.DeviceListsChanged(), c.changes) << c.event << "/" << c.deviceClass;
  }
  vantor_log::ResetForTesting();
  std::string log = ReadFile(GetLogPath());
  EXPECT_NE(log.find("<CMainDlg::OnDevicNotify>:AM_KSCATEGORY_AUDIO Add,DeviceId is usb-mic-1"),
            std::string::npos);
}

TEST_F(MainWindow, CameraWaitGivesUpOnItsThirtySecondTick) {
  for (int tick = 1; tick <= 31; ++tick) {
    SendMessage(dlg.m_hWnd(), platform::WM_TIMER, TIMER_CAMERA_WAIT);
    ASSERT_EQ(dlg.CameraWaitTicks(), tick);
  }
  SendMessage(dlg.m_hWnd(), platform::WM_TIMER, TIMER_CAMERA_WAIT);
  EXPECT_EQ(dlg.CameraWaitTicks(), 0);

  // On a running timer: it stops by itself after the 32nd tick and leaves the state alone.
  Show();
  Click("camera_page_btn");
  EXPECT_EQ(dlg.CameraState(), 2);
  int highest = 0;
  dlg.SetTimer(TIMER_CAMERA_WAIT, 2);
  ASSERT_TRUE(WaitFor(
      [&] {
        highest = std::max(highest, dlg.CameraWaitTicks());
        return highest == 31 && dlg.CameraWaitTicks() == 0;
      },
      3000));
  EXPECT_FALSE(dlg.KillTimer(TIMER_CAMERA_WAIT));  // it stopped itself
  EXPECT_EQ(dlg.CameraWaitTicks(), 0);
  EXPECT_EQ(dlg.CameraState(), 2);
}

// Without a camera test running (no camera here), a frame message is a late one: it changes
// nothing (the device pages' tests show frames of a running test passing the camera).
TEST_F(MainWindow, FrameWithoutARunningCameraTestChangesNothing) {
  Show();
  Click("camera_page_btn");
  Post(WM_AGORA_CAPTURE_FRAME);
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(dlg.CameraState(), 2);
  EXPECT_EQ(Skin("camera_page_btn"), "skin_camera2");
}

TEST_F(MainWindow, AnswersSetStateAndTabAndMoveOn) {
  struct Case {
    const char* page;
    const char* button;
    const char* tab;
    const char* skin;
    int nextPage;
  } cases[] = {
      {"camera_page_btn", "notView_btn", "camera_page_btn", "skin_camera3", 2},
      {"speaker_page_btn", "SpeakerNotListen_btn", "speaker_page_btn", "skin_speaker3", 3},
      {"speaker_page_btn", "SpeakerCanListen_btn", "speaker_page_btn", "skin_speaker4", 3},
      {"mic_page_btn", "MicCanListen_btn", "mic_page_btn", "skin_mic4", 4},
      {"mic_page_btn", "MicNotListen_btn", "mic_page_btn", "skin_mic3", 4},
  };
  Show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    Click("sysinfo_page_btn");
    Click(c.page);
    Click(c.button);
    EXPECT_EQ(dlg.CurrentPage(), c.nextPage);
    EXPECT_EQ(Skin(c.tab), c.skin);
    static const char* const kPages[] = {"sysinfo_windows", "camera_window", "speaker_window",
                                         "mic_window", "finish_window"};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(dlg.FindChildByName(kPages[i])->isVisibleTo(&dlg), i == c.nextPage) << kPages[i];
  }
  // Leaving a page in state 2 only resets the tab's look.
  Click("sysinfo_page_btn");
  Click("camera_page_btn");
  Click("sysinfo_page_btn");
  EXPECT_EQ(Skin("camera_page_btn"), "skin_camera1");
  EXPECT_EQ(dlg.CameraState(), 2);
}

TEST_F(MainWindow, VantorCommandShowsTheAccountOnceAndStartsAtTheSystemPage) {
  Post<IocpRecvMessage>(std::make_unique<std::string>(
      R"({"MsgType":"vantor","userId":"13800138000","userName":"李小明","clientVersion":"2.2.1"})"));
  ASSERT_TRUE(WaitFor([&] { return dlg.isVisible(); }));
  EXPECT_EQ(Text("usr_id"), "13800138000");
  EXPECT_EQ(Text("usr_name"), QString::fromUtf8("李小明"));
  EXPECT_EQ(Text("client_version"), "2.2.1");
  EXPECT_EQ(dlg.CurrentPage(), 0);
  // The system check ran: without a configured service the network test failed at once.
  ASSERT_TRUE(WaitFor([&] { return dlg.SystemCheckDone(); }, 5000));
  EXPECT_EQ(dlg.SystemState(), 3);
  EXPECT_EQ(Text("ipInfo"), "--");
  // While visible, a second "vantor" changes nothing.
  Post<IocpRecvMessage>(
      std::make_unique<std::string>(R"({"MsgType":"vantor","userId":"999","userName":"x"})"));
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(Text("usr_id"), "13800138000");
  // "hide" hides it.
  Post<IocpRecvMessage>(std::make_unique<std::string>(R"({"MsgType":"hide"})"));
  ASSERT_TRUE(WaitFor([&] { return !dlg.isVisible(); }));
}

TEST_F(MainWindow, UploadRecordsReachTheProgressWindowOrAMessageBox) {
  // Progress from a worker thread, through the bound callback.
  std::thread worker([&] { CMainDlg::OnUploadFileInfo({0, 0, "", ""}, dlg.m_hWnd()); });
  worker.join();
  ASSERT_TRUE(WaitFor([&] { return dlg.ProgressDlg()->isVisible(); }));

  // Failed: the progress window fades out and the text is shown under "提示".
  CMainDlg::OnUploadFileInfo({-2, 0, "上传失败", ""}, dlg.m_hWnd());
  ASSERT_TRUE(WaitFor([&] { return boxes.size() == 1 && !dlg.ProgressDlg()->isVisible(); }));
  EXPECT_EQ(boxes[0].first, QString::fromUtf8("上传失败"));
  EXPECT_EQ(boxes[0].second, QString::fromUtf8("提示"));

  // Done: the record goes to the progress window and the uploaded file is deleted, but only
  // inside the data folder.
  std::string outside = TestDataRoot() + "/lesson41.mp4";
  std::ofstream(outside) << "recording";
  CMainDlg::OnUploadFileInfo({2, 100, "", outside}, dlg.m_hWnd());
  std::string file = TestDataRoot() + "/TavrixData/lesson42.mp4";
  std::ofstream(file) << "recording";
  CMainDlg::OnUploadFileInfo({2, 100, "", file}, dlg.m_hWnd());
  ASSERT_TRUE(WaitFor([&] {
    return GetWindowText(dlg.ProgressDlg()->FindChildByName("capion")) ==
           QString::fromUtf8("录音文件上传成功");
  }));
  ASSERT_TRUE(WaitFor([&] { return !std::ifstream(file).good(); }));
  EXPECT_TRUE(std::ifstream(outside).good());
}

TEST_F(MainWindow, FinishPageListsWhatFailedAndAsksBeforeLeaving) {
  Show();
  dlg.SetTestStatesForTesting(4, 2, 3, 3);
  dlg.SwitchPage(4);
  EXPECT_EQ(Text("finish_tips"), QString::fromUtf8("很抱歉，以下检测竟然未通过"));
  EXPECT_TRUE(dlg.FindChildByName("again_btn")->isVisibleTo(&dlg));
  EXPECT_FALSE(dlg.FindChildByName("finish_sysinfo_head")->isVisibleTo(&dlg));
  EXPECT_EQ(Text("finish_cam_head"), QString::fromUtf8("1、摄像头检测 - "));
  EXPECT_EQ(Text("finish_cam_error"), QString::fromUtf8("您忘记 测试摄像头"));
  EXPECT_EQ(Text("finish_speaker_head"), QString::fromUtf8("2、扬声器检测 - "));
  EXPECT_EQ(Text("finish_speaker_error"), QString::fromUtf8("您选择听不到"));
  EXPECT_EQ(Text("finish_mic_error"), QString::fromUtf8("您选择 没能量波动"));
  EXPECT_EQ(Skin("finish_sysinfo"), "skin_icon_success");
  EXPECT_EQ(Skin("finish_cam"), "skin_icon_fail");

  // Leaving with the camera untested asks the "not finished" question; cancel keeps it open.
  Click("finish_btn");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], CUniversalTipsDlg::kNotFinished);
  EXPECT_TRUE(dlg.isVisible());
  ini results(QString::fromStdString(TestDataRoot() + "/TavrixData/device.ini").toStdWString());
  EXPECT_EQ(results.ReadInt(L"Result", L"result", 0), 3);
  EXPECT_EQ(results.ReadInt(L"Result", L"camera", 0), 2);

  // All answered but some failed: the "failed" question; OK closes the check.
  dlg.SetTestStatesForTesting(4, 3, 4, 3);
  answer = IDOK;
  Click("btn_close");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], CUniversalTipsDlg::kFailed);
  EXPECT_FALSE(dlg.isVisible());

  // Four passes: no question, result 4.
  Show();
  dlg.SetTestStatesForTesting(4, 4, 4, 4);
  dlg.SwitchPage(4);
  EXPECT_EQ(Text("finish_tips"), QString::fromUtf8("恭喜你，检测全部通过，棒棒哒！"));
  EXPECT_FALSE(dlg.FindChildByName("again_btn")->isVisibleTo(&dlg));
  EXPECT_EQ(dlg.FindChildByName("finish_btn")->x(), 385);
  Click("finish_btn");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(results.ReadInt(L"Result", L"result", 0), 4);
}

TEST_F(MainWindow, CloseMessageEndsTheLoopAndRefusesLaterPosts) {
  QEventLoop loop;
  SOUI::SetUiLoop(&loop);
  QTimer::singleShot(0, [&] { Post(WM_CLOSE_EXE); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { loop.exit(99); });
  guard.start(3000);
  EXPECT_EQ(loop.exec(), 0);  // the preview panel's end quits the loop with 0
  SOUI::SetUiLoop(nullptr);
  EXPECT_TRUE(dlg.Destroyed());
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.CameraPanel(), nullptr);
  EXPECT_FALSE(PostMessage<IocpRecvMessage>(
      dlg.m_hWnd(), std::make_unique<std::string>(R"({"MsgType":"vantor"})")));
}

// The notice of a failed upload is shown, not waited for: link messages go on being handled
// while it is up, and the close that the classroom client's end brings ends the loop and the
// notice with it.
TEST(MainWindowNotice, FailedUploadNoticeHoldsNeitherTheLinkNorTheClose) {
  CMainDlg dlg;  // the real notice, not a test's stand-in
  dlg.Create();
  dlg.KillTimer(TIMER_CLIENT_WATCH);
  CMainDlg::OnUploadFileInfo({-2, 0, "fail to server", ""}, dlg.m_hWnd());
  ASSERT_TRUE(WaitFor([&] { return dlg.OpenNotices().size() == 1; }));
  QMessageBox* notice = dlg.OpenNotices()[0];
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "fail to server");
  EXPECT_EQ(notice->windowTitle(), QString::fromUtf8("提示"));

  PostMessage<IocpRecvMessage>(
      dlg.m_hWnd(), std::make_unique<std::string>(R"({"MsgType":"vantor","userId":"7"})"));
  ASSERT_TRUE(WaitFor([&] { return dlg.isVisible(); }));

  QEventLoop loop;
  SOUI::SetUiLoop(&loop);
  QTimer::singleShot(0, [&] { PostMessage(dlg.m_hWnd(), WM_CLOSE_EXE); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { loop.exit(99); });
  guard.start(5000);
  EXPECT_EQ(loop.exec(), 0);
  SOUI::SetUiLoop(nullptr);
  EXPECT_TRUE(dlg.Destroyed());
  EXPECT_TRUE(dlg.OpenNotices().empty());
}

TEST(MainWindowClientWatch, ClosesWhenTheClientProcessIsGone) {
  // The test binaries name a classroom client that never runs: the next tick posts WM_CLOSE_EXE.
  CMainDlg dlg;
  dlg.Create();
  dlg.SetTimer(TIMER_CLIENT_WATCH, 5);  // the 2 s period, shortened
  EXPECT_TRUE(WaitFor([&] { return dlg.Destroyed(); }, 2000));
  EXPECT_FALSE(IsWindow(dlg.m_hWnd()));
}

TEST(MainWindowDeviceIni, StartLeavesWhatItReadByteForByte) {
  // Spaces kept by quotes, a name longer than a read gives, bytes the code page cannot hold, a
  // number in a form the reader refuses, one out of range, CR LF lines, no final line feed.
  const std::string path = TestDataRoot() + "/TavrixData/device.ini";
  const std::string before = ReadFile(path);
  const std::string tricky =
      "[camera]\r\nname=\"  Cam with spaces  \"\r\nid=usb-1\r\n"
      "[speaker]\nname=" +
      std::string(300, 'S') +
      "\nvolume=-0x10\n"
      "[mic]\nName=\xFF\xFEmic\nvolume=99999999999999999999999\n"
      "[capture]\ntype=2\n[Result]\nresult=4";
  std::filesystem::create_directories(TestDataRoot() + "/TavrixData");
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << tricky; }
  // No devices, whatever this machine has: each list then names its device "unknown", and
  // that is the only change a start may make.
  for (auto kind : {agora_testing::kPlayback, agora_testing::kRecording, agora_testing::kCamera})
    agora_testing::SetDevices(kind, {});
  CAgoraAvManager::GetInstance()->ReleaseDevice();
  CAgoraAvManager::GetInstance()->InitDevice();
  std::string expected = tricky;
  for (const std::string& name :
       {std::string("  Cam with spaces  "), std::string(300, 'S'), std::string("\xFF\xFEmic")})
    expected.replace(expected.find(name), name.size(), "unknown");
  {
    CMainDlg dlg;
    dlg.Create();
    dlg.KillTimer(TIMER_CLIENT_WATCH);
    EXPECT_EQ(ReadFile(path), expected);
  }
  for (auto kind : {agora_testing::kPlayback, agora_testing::kRecording, agora_testing::kCamera})
    agora_testing::UseMachineDevices(kind);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
}

// The device check as the window runs it: the system check's thresholds, colours and texts, the
// volume rules, the finish page's error texts, the stored results and the leave-anyway question.
#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <fstream>

#include "common/ini.h"
#include "common/log.h"
#include "main_window_driver.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "test_support.h"
#include "testing/https_services.h"
#include "testing/temp_dir.h"
#include "ui/main_dlg.h"

using namespace SOUI;
namespace fs = std::filesystem;

namespace {
struct Window : TestMainWindow {
  explicit Window(const std::string& sysRoot = "/",
                  const ServiceSettings& services = ServiceSettings()) {
    dlg.sysRoot = sysRoot;
    dlg.services = services;
    dlg.messageBox = [](const QString&, const QString&) {};
    dlg.askLeave = [](int) { return IDCANCEL; };
    CreateWithoutClient(dlg);
  }
  void Show() { TestMainWindow::Show("13800138000"); }
  // A network record as the current run posts it.
  void Network(int average, int failed) {
    SendOwned<NetworkInfoMessage>(dlg.m_hWnd(),
                                  std::make_unique<_NetWorkInfo>(_NetWorkInfo{average, failed}),
                                  dlg.NetworkRun());
  }
};
}  // namespace

TEST(SystemCheck, NetworkThresholdsAtTheirEdges) {
  Window w;
  w.Show();
  // Without a configured service every ping fails at once; the check then ends.
  ASSERT_TRUE(WaitFor([&] { return w.dlg.SystemCheckDone(); }, 5000));
  EXPECT_EQ(w.Text("net_status"), "--");
  EXPECT_EQ(w.Text("ipInfo"), "--");

  struct Case {
    int average, failed;
    const char* status;
    const char* statusColour;
    const char* stability;
    const char* stabilityColour;
    bool problem;
  } cases[] = {
      {149, 0, "优秀(149ms)", "#2eac43", "稳定(失败:0次)", "#2eac43", false},
      {150, 1, "良好(150ms)", "#f5a623", "稳定(失败:1次)", "#2eac43", false},
      {399, 0, "良好(399ms)", "#f5a623", "稳定(失败:0次)", "#2eac43", false},
      {400, 0, "差(400ms)", "#ee0e0e", "稳定(失败:0次)", "#2eac43", true},
      {0, 8, "--", "#ee0e0e", "不通( 失败:8次)", "#ee0e0e", true},
      {1, 2, "优秀(1ms)", "#2eac43", "不稳定(失败:2次)", "#f5a623", true},
      {100, 7, "优秀(100ms)", "#2eac43", "不稳定(失败:7次)", "#f5a623", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    w.Network(c.average, c.failed);
    EXPECT_EQ(w.Text("net_status"), QString::fromUtf8(c.status));
    EXPECT_EQ(w.Colour("net_status"), c.statusColour);
    EXPECT_EQ(w.Text("net_stabilize"), QString::fromUtf8(c.stability));
    EXPECT_EQ(w.Colour("net_stabilize"), c.stabilityColour);
    EXPECT_EQ(w.dlg.ProblemFlag(1), c.problem);
  }
  // A record of an earlier run is not this check's.
  SendOwned<NetworkInfoMessage>(
      w.dlg.m_hWnd(), std::make_unique<_NetWorkInfo>(_NetWorkInfo{120, 0}), w.dlg.NetworkRun() - 1);
  EXPECT_EQ(w.Text("net_status"), QString::fromUtf8("优秀(100ms)"));
}

TEST(SystemCheck, ProcessorAndMemoryAtTheirEdges) {
  struct Case {
    int load;  // -1: unreadable
    uint64_t availMb;
    const char* cpuText;
    bool cpuProblem;
    bool memoryProblem;
    const char* memoryText;
  } cases[] = {
      {70, 1024, "70%", false, false, "1.00/8.00G"},
      {71, 1024, "71%", true, false, "1.00/8.00G"},
      {0, 1023, "0%", false, true, "1.00/8.00G"},
      {-1, 4096, "-1%", false, false, "4.00/8.00G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuText);
    SystemFixture fixture(c.availMb);
    if (c.load < 0) fs::remove(fixture.root + "/proc/stat");
    Window w(fixture.root);
    w.Show();
    // The first sample was taken as the check began; the second comes 200 ms later.
    if (c.load >= 0) fixture.SetLoad(c.load);
    ASSERT_TRUE(WaitFor([&] { return w.dlg.SystemCheckDone(); }, 5000));
    EXPECT_EQ(w.Text("cpu_use"), c.cpuText);
    EXPECT_EQ(w.Text("cpu_info"), "Fixture CPU");
    EXPECT_EQ(w.dlg.ProblemFlag(2), c.cpuProblem);
    EXPECT_EQ(w.Shown("cpu_warning"), c.cpuProblem);
    EXPECT_EQ(w.Shown("cpu_icon"), c.cpuProblem);
    EXPECT_EQ(w.dlg.FindChildByName2<SProgress>("cpu_process")->PosSkin(),
              c.cpuProblem ? "skin_process_red" : "skin_process_green");
    EXPECT_EQ(w.Text("memory_use"), c.memoryText);
    EXPECT_EQ(w.dlg.ProblemFlag(3), c.memoryProblem);
    EXPECT_EQ(w.Shown("memory_warning"), c.memoryProblem);
    EXPECT_EQ(w.dlg.FindChildByName2<SProgress>("memory_process")->PosSkin(),
              c.memoryProblem ? "skin_process_red" : "skin_process_green");
    // The network failed here, so the system test fails; the next button is free again.
    EXPECT_EQ(w.dlg.SystemState(), 3);
    EXPECT_TRUE(w.dlg.FindChildByName("sysinfo_next_btn")->isEnabled());
  }
}

TEST(SystemCheck, PassesWhenEverythingIsGoodAndDoesNotFreezeTheWindow) {
  // devcloud answers the pings after 30 ms, with the test CA trusted.
  UpdateTestSettings([](Json::Value&) {});
  http_testing::HttpsServices server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.SetBehaviour("ping", 200, 30));
  SystemFixture fixture(4096);
  ServiceSettings services;
  services.chatBaseUrl = services.gatewayBaseUrl = server.BaseUrl();
  Window w(fixture.root, services);
  // Handled inline: when the command returns, the page shows the check running and the
  // processor load is still to come (a timer reads it; the window never waits for it).
  SendOwned<IocpRecvMessage>(w.dlg.m_hWnd(),
                             std::make_unique<std::string>(R"({"MsgType":"vantor","userId":"1"})"));
  EXPECT_TRUE(w.dlg.isVisible());
  EXPECT_EQ(w.Text("cpu_use"), "--");
  EXPECT_EQ(w.Text("net_status"), QString::fromUtf8("检测中..."));
  EXPECT_EQ(w.Text("ipInfo"), QString::fromUtf8("查询中....."));
  EXPECT_FALSE(w.dlg.FindChildByName("sysinfo_next_btn")->isEnabled());
  EXPECT_FALSE(w.dlg.SystemCheckDone());
  fixture.SetLoad(10);
  ASSERT_TRUE(WaitFor([&] { return w.dlg.SystemCheckDone(); }, 60000));
  // Each ping is a fresh HTTPS exchange: a loaded machine can measure more than the server's
  // 30 ms. The page is checked against the latency it measured.
  const QString latency = w.Text("net_status");
  const int open = latency.indexOf('('), close = latency.indexOf("ms)");
  ASSERT_TRUE(open > 0 && close > open) << latency.toStdString();
  const int ms = latency.mid(open + 1, close - open - 1).toInt();
  ASSERT_GT(ms, 0) << latency.toStdString();
  const char* band = ms < 150 ? "优秀(" : ms < 400 ? "良好(" : "差(";
  EXPECT_TRUE(latency.startsWith(QString::fromUtf8(band))) << latency.toStdString();
  EXPECT_EQ(w.dlg.SystemState(), ms < 400 ? 4 : 3) << latency.toStdString();
  EXPECT_EQ(w.Skin("sysinfo_page_btn"), ms < 400 ? "skin_system4" : "skin_system3");
  EXPECT_EQ(w.Text("ipInfo"), "127.0.0.1");
  EXPECT_EQ(w.Text("net_stabilize"), QString::fromUtf8("稳定(失败:0次)"));
  EXPECT_EQ(server.Received("ping").size(), 8u);
  // Showing the page again runs a second test of its own.
  w.dlg.SwitchPage(1);
  w.dlg.SwitchPage(0);
  EXPECT_EQ(w.Text("ipInfo"), QString::fromUtf8("查询中....."));
  fixture.SetLoad(20);
  ASSERT_TRUE(WaitFor([&] { return w.dlg.SystemCheckDone(); }, 60000));
  EXPECT_EQ(server.Received("ping").size(), 16u);
  EXPECT_EQ(w.Text("cpu_use"), "20%");
}

TEST(VolumeRules, SliderAndVolumeCommands) {
  Window w;
  struct Case {
    int value;
    const char* text;
    int volume;
  } cases[] = {{3, "1", 5}, {127, "50", 127}, {0, "0", 5}, {255, "100", 255}, {300, "118", 255}};
  for (const auto& c : cases) {
    SendOwned<SliderChangedMessage>(
        w.dlg.m_hWnd(), std::make_unique<_SliderInfo>(_SliderInfo{L"slide_bar_speaker", c.value}));
    EXPECT_EQ(w.Text("text_speaker_level"), c.text) << c.value;
    EXPECT_EQ(w.dlg.SpeakerVolume(), c.volume) << c.value;
    SendOwned<SliderChangedMessage>(
        w.dlg.m_hWnd(), std::make_unique<_SliderInfo>(_SliderInfo{L"slide_bar_mic", c.value}));
    EXPECT_EQ(w.Text("text_mic_level"), c.text) << c.value;
    EXPECT_EQ(w.dlg.MicVolume(), c.volume) << c.value;
  }
  // The volume commands truncate where the slider rounds.
  w.Command(R"({"MsgType":"UpdateSpeakerVolume"})");
  ASSERT_TRUE(WaitFor([&] { return w.dlg.SpeakerVolume() == 127; }));
  EXPECT_EQ(w.Text("text_speaker_level"), "49");
  w.Command(R"({"MsgType":"UpdateMicVolume"})");
  ASSERT_TRUE(WaitFor([&] { return w.dlg.MicVolume() == 205; }));
  EXPECT_EQ(w.Text("text_mic_level"), "80");
  w.Show();
  w.Command(R"({"MsgType":"UpdateDeviceVolume"})");
  ASSERT_TRUE(WaitFor([&] { return !w.dlg.isVisible(); }));
  EXPECT_EQ(w.Text("text_speaker_level"), "49%");
  EXPECT_EQ(w.Text("text_mic_level"), "80");
}

TEST(FinishPage, SystemErrorTextsByTheProblemFlags) {
  Window w;
  w.Show();
  struct Case {
    bool net, cpu, memory;
    const char* text;
  } cases[] = {
      {true, true, true, "网络连接较差、cpu和内存 使用过高"},
      {true, true, false, "网络连接较差、cpu 使用过高"},
      {true, false, true, "网络连接较差、内存 使用过高"},
      {true, false, false, "网络连接较差"},
      {false, true, true, "cpu、内存 使用过高"},
      {false, true, false, "cpu 使用过高"},
      {false, false, true, "内存 使用过高"},
      // No flag: the text stays what it was.
      {false, false, false, "内存 使用过高"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    w.dlg.SwitchPage(3);
    w.dlg.SetTestStatesForTesting(3, 2, 4, 3);
    w.dlg.SetProblemFlagsForTesting(c.net, c.cpu, c.memory);
    w.dlg.SwitchPage(4);
    EXPECT_EQ(w.Text("finish_sysinfo_head"), QString::fromUtf8("1、系统检测 - "));
    EXPECT_EQ(w.Text("finish_sysinfo_error"), QString::fromUtf8(c.text));
    EXPECT_EQ(w.Text("finish_cam_head"), QString::fromUtf8("2、摄像头检测 - "));
    EXPECT_EQ(w.Text("finish_cam_error"), QString::fromUtf8("您忘记 测试摄像头"));
    EXPECT_FALSE(w.Shown("finish_speaker_head"));
    EXPECT_EQ(w.Text("finish_mic_head"), QString::fromUtf8("3、麦克风检测 - "));
    EXPECT_EQ(w.Skin("finish_speaker"), "skin_icon_success");
    EXPECT_EQ(w.Skin("finish_sysinfo"), "skin_icon_fail");
  }
}

// device.ini byte for byte: after a first start in a fresh folder, after a check closed with
// everything passed, and after one closed with failures (no camera was ever found, so the file
// has no camera id).
TEST(DeviceIni, GoldenFiles) {
  struct Case {
    const char* name;
    int states[4];
    bool net, cpu, memory;
    bool finish;
    int answer;
  } cases[] = {
      {"fresh", {1, 1, 1, 1}, false, false, false, false, IDCANCEL},
      {"all_passed", {4, 4, 4, 4}, false, false, false, true, IDCANCEL},
      {"failed_no_camera", {3, 3, 4, 3}, true, false, true, true, IDOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::DataFolder appData;
    {
      Window w;
      w.dlg.askLeave = [&](int) { return c.answer; };
      if (c.finish) {
        w.Show();
        ASSERT_TRUE(WaitFor([&] { return w.dlg.SystemCheckDone(); }, 5000));
        w.dlg.SwitchPage(3);
        w.dlg.SetTestStatesForTesting(c.states[0], c.states[1], c.states[2], c.states[3]);
        w.dlg.SetProblemFlagsForTesting(c.net, c.cpu, c.memory);
        w.dlg.SwitchPage(4);
        auto* finish = w.dlg.FindChildByName2<SButton>("finish_btn");
        finish->click();
        EXPECT_FALSE(w.dlg.isVisible());
      }
    }
    const std::string goldenPath = std::string(VANTOR_GOLDEN_DIR) + "/device_" + c.name + ".ini";
    const std::string written = ReadTextFile(appData.Data() + "device.ini");
    // VANTOR_UPDATE_GOLDEN=1 rewrites the golden files from what the window wrote.
    if (getenv("VANTOR_UPDATE_GOLDEN")) WriteTextFile(goldenPath, written);
    EXPECT_EQ(written, ReadTextFile(goldenPath));
  }
}

TEST(LeaveQuestion, ModalOnceAndEndedWithTheProgram) {
  TestMainWindow w;
  CMainDlg& dlg = w.dlg;
  dlg.messageBox = [](const QString&, const QString&) {};
  CreateWithoutClient(dlg);
  w.Show();
  bool wasModal = false, secondIgnored = false;
  QTimer::singleShot(300, [&] {
    CUniversalTipsDlg* q = dlg.LeaveQuestion();
    wasModal = q && q->isVisible() && q->isModal();
    // A second close while the question is open asks nothing more.
    dlg.OnFinish();
    secondIgnored = dlg.LeaveQuestion() == q;
    // The classroom client ended: the question goes with the program.
    PostMessage(dlg.m_hWnd(), WM_CLOSE_EXE);
  });
  QEventLoop loop;
  SOUI::SetUiLoop(&loop);
  QTimer::singleShot(0, [&] { dlg.OnFinish(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { loop.exit(99); });
  guard.start(5000);
  EXPECT_EQ(loop.exec(), 0);
  SOUI::SetUiLoop(nullptr);
  EXPECT_TRUE(wasModal);
  EXPECT_TRUE(secondIgnored);
  EXPECT_TRUE(dlg.Destroyed());
  EXPECT_EQ(dlg.LeaveQuestion(), nullptr);
}

TEST(StartUp, LogsItsNineStepsInOrder) {
  vantor_log::ResetForTesting();
  const size_t before = ReadTextFile(GetLogPath()).size();
  { Window w; }
  vantor_log::ResetForTesting();
  const std::string log = ReadTextFile(GetLogPath()).substr(before);
  size_t at = 0;
  for (const char* step :
       {"m_ptrClient", "CAgoraAvManager::GetInstance()", "GloableInit", "InitCtrl", "InitDeviceCfg",
        "CAgoraAvManager::SetMsgHwnd)", "InitSpeakerCombox", "InitMicCombox", "WriteDeviceCfg"}) {
    const std::string line = std::string("]: <CMainDlg::OnInitDialog>:") + step + "\n";
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found + line.size();
  }
  // Then the recorder binding says whether its plug-in loaded.
  EXPECT_NE(log.find("[CMediaManager]::Clipwell", at), std::string::npos);
}

// The device check on a real X display: the window is shown by the link's "vantor" command,
// every page is opened the way a pupil opens it, and each is grabbed from the X server into
// build/artifacts/vantor/ for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "ui/dialogs.h"
#include "ui/main_dlg.h"
#include "test_support.h"
#include "testing/https_services.h"
#include "ui/translator.h"

namespace {
QString ArtifactDir() {
  QString dir = QStringLiteral(VANTOR_ARTIFACT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// Grabs the window from the screen, as a person sees it, and checks it is not blank.
void Save(QWidget* w, const QString& name) {
  Spin(150);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  QPixmap shot = screen->grabWindow(0, w->x(), w->y(), w->width(), w->height());
  QImage img = shot.toImage();
  ASSERT_FALSE(img.isNull());
  // A real drawing has many colours (text, skins); a failed grab is one flat colour.
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 20) << name.toStdString();
  ASSERT_TRUE(img.save(ArtifactDir() + "/" + name + ".png"));
}
}  // namespace

TEST(VantorScreenshots, EveryPageOnScreen) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  InstallLanguagePack();
  // devcloud answers slowly, so the check is seen while it runs; the system readings come from
  // a fixture so the pictures do not depend on the machine.
  UpdateTestSettings([](Json::Value&) {});
  http_testing::HttpsServices server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.SetBehaviour("ping", 200, 2000));
  SystemFixture fixture(6 * 1024);
  CMainDlg dlg;
  dlg.services.chatBaseUrl = dlg.services.gatewayBaseUrl = server.BaseUrl();
  dlg.sysRoot = fixture.root;
  dlg.messageBox = [](const QString&, const QString&) {};
  dlg.Create();
  dlg.KillTimer(TIMER_CLIENT_WATCH);  // no classroom client runs here
  dlg.hide();
  PostMessage<IocpRecvMessage>(
      dlg.m_hWnd(),
      std::make_unique<std::string>(
          R"({"MsgType":"vantor","userId":"13800138000","userName":"李小明","clientVersion":"2.2.1"})"));
  ASSERT_TRUE(WaitFor([&] { return dlg.isVisible(); }));
  fixture.SetLoad(23);
  Save(&dlg, "page0_system_checking");

  // The results of this run, as the network test would post them.
  auto network = [&](int average, int failed, const char* ip) {
    SendOwned<NetworkInfoMessage>(dlg.m_hWnd(),
                                  std::make_unique<_NetWorkInfo>(_NetWorkInfo{average, failed}),
                                  dlg.NetworkRun());
    SendOwned<NetworkIpMessage>(dlg.m_hWnd(), std::make_unique<std::string>(ip), dlg.NetworkRun());
  };
  network(36, 0, "203.0.113.7");
  ASSERT_TRUE(WaitFor([&] { return dlg.SystemCheckDone(); }));
  EXPECT_EQ(dlg.SystemState(), 4);
  Save(&dlg, "page0_system_passed");

  // Again, on a busy machine short of memory with a poor network.
  WriteTextFile(fixture.root + "/proc/meminfo",
                "MemTotal: 8388608 kB\nMemFree: 1 kB\nMemAvailable: 524288 kB\n");
  dlg.SwitchPage(1);
  dlg.SwitchPage(0);
  fixture.SetLoad(88);
  network(460, 3, "--");
  ASSERT_TRUE(WaitFor([&] { return dlg.SystemCheckDone(); }));
  EXPECT_EQ(dlg.SystemState(), 3);
  Save(&dlg, "page0_system_failed");

  auto click = [&](const char* name) {
    auto* b = dlg.FindChildByName2<SOUI::SButton>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
  };
  click("camera_page_btn");
  Save(&dlg, "page1_camera");
  click("canView_btn");  // disabled without a camera: the answer is the other one
  click("notView_btn");
  Save(&dlg, "page2_speaker");
  click("SpeakerCanListen_btn");
  Save(&dlg, "page3_mic");
  click("MicNotListen_btn");
  Save(&dlg, "page4_finish_failed");
  dlg.SwitchPage(3);
  dlg.SetTestStatesForTesting(2, 2, 3, 3);
  dlg.SwitchPage(4);
  Save(&dlg, "page4_finish_forgotten");

  dlg.SwitchPage(3);
  dlg.SetTestStatesForTesting(4, 4, 4, 4);
  dlg.SwitchPage(4);
  Save(&dlg, "page4_finish_passed");

  for (int type : {CUniversalTipsDlg::kNotFinished, CUniversalTipsDlg::kFailed}) {
    CUniversalTipsDlg tips;
    tips.SetType(type);
    QTimer::singleShot(600, &tips, [&] {
      Save(&tips, type == CUniversalTipsDlg::kFailed ? "tips_failed" : "tips_not_finished");
      tips.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(tips.DoModal(&dlg), IDCANCEL);
  }

  auto* progress = dlg.ProgressDlg();
  PostMessage<UploadProgressMessage>(
      progress->m_hWnd(), std::make_unique<_UploadFileInfo>(_UploadFileInfo{0, 0, "", ""}));
  PostMessage<UploadProgressMessage>(
      progress->m_hWnd(), std::make_unique<_UploadFileInfo>(_UploadFileInfo{1, 37, "", ""}));
  ASSERT_TRUE(WaitFor([&] { return progress->isVisible() && progress->windowOpacity() > 0.99; }));
  progress->CenterWindow();
  Save(progress, "upload_progress");

  // The help picture beside the system page's link.
  dlg.SwitchPage(0);
  QWidget* link = dlg.FindChildByName("sysinfoTips");
  QPoint p = link->mapTo(&dlg, QPoint(10, 10));
  dlg.ShowDeviceTips(p.x(), p.y());
  ASSERT_TRUE(dlg.DeviceTips()->isVisible());
  Save(dlg.DeviceTips(), "device_tips_system");
  dlg.SwitchPage(2);
  link = dlg.FindChildByName("speakerTips");
  p = link->mapTo(&dlg, QPoint(10, 10));
  dlg.ShowDeviceTips(p.x(), p.y());
  EXPECT_EQ(dlg.DeviceTips()->NoticeSkin(), "skin_speakerTips");
  EXPECT_EQ(dlg.DeviceTips()->size(), QSize(376, 163));
  Save(dlg.DeviceTips(), "device_tips_speaker");
  dlg.ShowDeviceTips(0, 0);
  EXPECT_FALSE(dlg.DeviceTips()->isVisible());
}

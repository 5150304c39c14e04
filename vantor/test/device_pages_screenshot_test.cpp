// The device pages on a real X display with the machine's PulseAudio: the camera preview drawn
// by the SDK into the panel's X11 window, the speaker page playing, the microphone page's
// level. Each page is grabbed from the X server into build/artifacts/vantor/.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <fstream>

#include "agora/agora_testing.h"
#include "main_window_driver.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "synthetic_engine.h"
#include "test_support.h"
#include "ui/main_dlg.h"
#include "ui/translator.h"

using namespace SOUI;

namespace {
QImage Grab(QWidget* w) {
  Spin(200);
  QPoint at = w->mapToGlobal(QPoint(0, 0));
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, at.x(), at.y(), w->width(), w->height())
      .toImage();
}
int Colours(const QImage& img) {
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) colours.insert(img.pixel(x, y));
  return colours.size();
}
void Save(const QImage& img, const char* name) {
  QString dir = QStringLiteral(VANTOR_ARTIFACT_DIR);
  QDir().mkpath(dir);
  ASSERT_TRUE(img.save(dir + "/" + name + ".png"));
}
}  // namespace

TEST(VantorDevicePages, CameraSpeakerAndMicrophoneOnScreen) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display";
  UseSyntheticCameraEngine(640, 480);
  InstallLanguagePack();

  TestMainWindow w;
  CMainDlg& dlg = w.dlg;
  dlg.messageBox = [](const QString&, const QString&) {};
  dlg.cameraNames = [] { return std::vector<std::wstring>{L"Synthetic Camera"}; };
  CreateWithoutClient(dlg);
  w.Show();

  w.Click("camera_page_btn");
  ASSERT_TRUE(WaitFor([&] { return dlg.CameraState() == 4; }));
  // The moving pattern is in the preview: many colours, and it changes.
  QImage first = Grab(dlg.CameraPanel());
  EXPECT_GT(Colours(first), 6);
  EXPECT_TRUE(WaitFor([&] { return Grab(dlg.CameraPanel()) != first; }, 3000));
  Save(Grab(&dlg), "device_page1_camera");

  w.Click("canView_btn");
  ASSERT_TRUE(agora_testing::PlaybackTestRunning());
  EXPECT_EQ(w.Text("speaker_Notify"), QString::fromUtf8("点击暂停播放"));
  Save(Grab(&dlg), "device_page2_speaker_playing");

  w.Click("SpeakerCanListen_btn");
  auto* energy = dlg.FindChildByName2<SProgress>("progress_mic_energy");
  ASSERT_TRUE(WaitFor([&] { return energy->GetValue() > 0; }, 3000));
  Save(Grab(&dlg), "device_page3_mic_level");
  w.Click("MicCanListen_btn");
  EXPECT_FALSE(agora_testing::RecordingTestRunning());
  agora_testing::Reset();
}

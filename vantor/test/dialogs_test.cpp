// The leave-anyway question, the upload progress window and the help picture pop-up.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "test_support.h"

using namespace SOUI;

TEST(UniversalTips, EachTypeShowsItsPanelAndTheButtonsGiveTheResult) {
  struct Case {
    int type;
    const char* shown;  // null: no panel
    const char* button;
    int result;
  } cases[] = {
      {CUniversalTipsDlg::kNotFinished, "VantorNoFinish", "btnSure", IDOK},
      {CUniversalTipsDlg::kNotFinished, "VantorNoFinish", "btnCancle", IDCANCEL},
      {CUniversalTipsDlg::kFailed, "VantorFail", "btnCancle", IDCANCEL},
      {CUniversalTipsDlg::kFailed, "VantorFail", "btnSure", IDOK},
      {CUniversalTipsDlg::kPassed, "VantorPass", "btnClose", IDOK},
      {7, nullptr, nullptr, IDCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " " << (c.button ? c.button : "close"));
    CUniversalTipsDlg dlg;
    dlg.SetType(c.type);
    std::vector<QString> visible;
    // DoModal blocks until the dialog ends, so the checks and the click are queued first and run
    // inside its event loop. By the time DoModal returns, visible holds the panels that were
    // showing: one for a known type, none for type 7.
    QTimer::singleShot(0, &dlg, [&] {
      // isVisibleTo asks whether the panel itself is hidden within the dialog, so the answer does
      // not depend on the dialog being on screen yet.
      for (const char* panel : {"VantorNoFinish", "VantorFail", "VantorPass"})
        if (dlg.FindChildByName(panel)->isVisibleTo(&dlg)) visible.push_back(panel);
      EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
      EXPECT_TRUE(dlg.windowFlags() & Qt::Tool);
      EXPECT_EQ(dlg.size(), QSize(479, 231));
      // With no panel there is no button to press; closing the window directly must give IDCANCEL.
      if (!c.button) {
        dlg.close();
        return;
      }
      // The button of the panel that is shown.
      QWidget* panel = dlg.FindChildByName(c.shown);
      // btnSure and btnCancle each occur in two panels, so the search starts at the shown panel;
      // from the dialog it could find the button of a hidden one.
      auto* button = panel->findChild<SButton*>(c.button);
      ASSERT_NE(button, nullptr);
      button->click();
    });
    EXPECT_EQ(dlg.DoModal(nullptr), c.result);
    if (c.shown) {
      ASSERT_EQ(visible.size(), 1u);
      EXPECT_EQ(visible[0], c.shown);
    } else {
      EXPECT_TRUE(visible.empty());
    }
    EXPECT_FALSE(dlg.isVisible());
  }
}

TEST(ProgressBar, RecordsSetValueTextAndCaption) {
  CProgressBarDlg dlg;
  dlg.Create();
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dlg.size(), QSize(500, 110));
  auto* progress = dlg.FindChildByName2<SProgress>("progress");
  QWidget* caption = dlg.FindChildByName("capion");
  QWidget* text = dlg.FindChildByName("progress_text");
  // Each record is posted, not handled on the spot, so a check of its effect has to wait until the
  // event loop has delivered it.
  auto post = [&](int kind, int value) {
    PostMessage<UploadProgressMessage>(
        dlg.m_hWnd(),
        std::make_unique<_UploadFileInfo>(_UploadFileInfo{kind, value, "", "/tmp/x"}));
  };
  const QString initialCaption = GetWindowText(caption);
  EXPECT_EQ(initialCaption, QString::fromUtf8("上传中请稍等...."));

  // Sent before any start record, so this also shows that progress alone neither opens the window
  // nor touches the caption.
  post(1, 37);  // progress: value and text only
  ASSERT_TRUE(WaitFor([&] { return GetWindowText(text) == "37%"; }));
  EXPECT_EQ(progress->GetValue(), 37);
  EXPECT_EQ(GetWindowText(caption), initialCaption);
  EXPECT_EQ(dlg.LastState(), 1);
  EXPECT_FALSE(dlg.isVisible());

  post(0, 0);  // started: fades in
  ASSERT_TRUE(WaitFor([&] { return dlg.isVisible() && dlg.windowOpacity() > 0.99; }));
  EXPECT_EQ(GetWindowText(caption), QString::fromUtf8("录音文件上传中请稍等..."));
  EXPECT_EQ(GetWindowText(text), "0%");

  post(2, 100);  // done: caption, then a 500 ms fade out
  ASSERT_TRUE(
      WaitFor([&] { return GetWindowText(caption) == QString::fromUtf8("录音文件上传成功"); }));
  // Text and visibility can be read at once: the new caption shows that the record was handled,
  // and the fade out still has most of its 500 ms to run.
  EXPECT_EQ(GetWindowText(text), "100%");
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_TRUE(WaitFor([&] { return !dlg.isVisible(); }, 3000));
  EXPECT_EQ(dlg.LastState(), 2);

  // Without a record nothing changes.
  PostMessage(dlg.m_hWnd(), WM_UPLOAD_PROGRESS, 0);
  // An unchanged text gives WaitFor nothing to wait for, so the queue is emptied before the text
  // is compared.
  ASSERT_TRUE(DrainPosted());
  EXPECT_EQ(GetWindowText(text), "100%");
}

TEST(DeviceTips, NoticeSkinChangesOnlyWithANameAfterInitialisation) {
  CDeviceTips notCreated;
  notCreated.SetNoticeSkin("skin_micTips");  // no window yet: nothing to change
  EXPECT_EQ(notCreated.NoticeSkin(), "");

  CDeviceTips tips;
  tips.Create();
  EXPECT_EQ(tips.NoticeSkin(), "skin_sysinfoTips");
  // An empty name is ignored and the skin set at creation stays.
  tips.SetNoticeSkin("");
  EXPECT_EQ(tips.NoticeSkin(), "skin_sysinfoTips");
  tips.SetNoticeSkin("skin_micTips");
  EXPECT_EQ(tips.NoticeSkin(), "skin_micTips");
  tips.show();
  // The notice has to follow the window to its full new size, 384 by 130.
  tips.resize(384, 130);
  EXPECT_TRUE(WaitFor([&] { return tips.FindChildByName("notice")->size() == QSize(384, 130); }))
      << tips.FindChildByName("notice")->size().width();
}

#pragma once
// The three small windows that serve the main window: the leave-anyway question, the upload
// progress window and the help picture pop-up.
#include <QEventLoop>
#include <QPointer>

#include "soui.h"
#include "window_messages.h"

// Modal result codes.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

class CUniversalTipsDlg : public SOUI::SHostWnd {
 public:
  enum Type { kNotFinished = 0, kFailed = 1, kPassed = 2 };
  CUniversalTipsDlg();
  void SetType(int type) { type_ = type; }
  // Runs the question modally over `owner` (may be null); IDOK for "btnSure" and "btnClose",
  // IDCANCEL for "btnCancle" or when the window is closed otherwise.
  int DoModal(QWidget* owner);
  void EndDialog(int code);
  bool _HandleEvent(SOUI::EventArgs* evt) override;
  LRESULT ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) override;

 protected:
  void closeEvent(QCloseEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void OnInitDialog();
  int type_ = kNotFinished;
  int result_ = IDCANCEL;
  QWidget* panels_[3] = {};
  QEventLoop* loop_ = nullptr;
};

class CProgressBarDlg : public SOUI::SHostWnd {
 public:
  CProgressBarDlg();
  // Builds the window and initialises it (the layout, then WM_INITDIALOG).
  void Create();
  LRESULT ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) override;
  int LastState() const { return lastState_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void OnInitDialog();
  void OnUploadProgress(const _UploadFileInfo& info);
  SOUI::SProgress* progress_ = nullptr;
  QWidget* caption_ = nullptr;
  QWidget* valueText_ = nullptr;
  int lastState_ = 0;
};

class CDeviceTips : public SOUI::SHostWnd {
 public:
  CDeviceTips();
  void Create();
  void SetNoticeSkin(const QString& skin);
  QString NoticeSkin() const;
  LRESULT ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  SOUI::SImageWnd* notice_ = nullptr;
};

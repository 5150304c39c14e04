/*
 * Runs three frameless helper windows whose controls come from the layout builders. Each is built
 * first and then sent WM_INITDIALOG, whose handler looks the controls up by name, so the order
 * cannot be swapped. CUniversalTipsDlg is built in its constructor and initialised again by each
 * DoModal, which waits in a nested event loop until EndDialog stores the result and quits it. The
 * other two are built by Create and then driven from outside, by upload messages or by a skin
 * name.
 */
#include "dialogs.h"

#include <QCloseEvent>
#include <QPainter>

#include "layouts.h"

using namespace SOUI;

// ---- CUniversalTipsDlg ----
CUniversalTipsDlg::CUniversalTipsDlg()
    : SHostWnd(nullptr, Qt::Dialog | Qt::FramelessWindowHint | Qt::Tool) {
  setAttribute(Qt::WA_TranslucentBackground);
  layout::BuildUniversalTips(this);
}

int CUniversalTipsDlg::DoModal(QWidget* owner) {
  if (owner) {
    QPoint c = owner->geometry().center();
    move(c - QPoint(width() / 2, height() / 2));
  } else {
    CenterWindow();
  }
  // Modal before it is shown: a window made modal while visible does not block its owner.
  setWindowModality(Qt::ApplicationModal);
  // The same object can be run again, so an answer from the previous run must not survive.
  result_ = IDCANCEL;
  SendMessage(m_hWnd(), WM_INITDIALOG);
  QEventLoop loop;
  loop_ = &loop;
  // An EndDialog during WM_INITDIALOG finds loop_ null and can only hide the window; the
  // visibility test then skips a loop that nothing would quit.
  if (isVisible()) loop.exec();
  loop_ = nullptr;
  hide();
  return result_;
}

void CUniversalTipsDlg::EndDialog(int code) {
  result_ = code;
  hide();
  if (loop_) loop_->quit();
}

void CUniversalTipsDlg::closeEvent(QCloseEvent* e) {
  e->accept();
  EndDialog(IDCANCEL);
}

void CUniversalTipsDlg::paintEvent(QPaintEvent*) {}

LRESULT CUniversalTipsDlg::ProcessWindowMessage(uint32_t msg, WPARAM, LPARAM, bool& handled) {
  handled = msg == WM_INITDIALOG;
  if (handled) OnInitDialog();
  return handled;
}

void CUniversalTipsDlg::OnInitDialog() {
  SetTopMost(true);
  panels_[0] = FindChildByName("VantorNoFinish");
  panels_[1] = FindChildByName("VantorFail");
  panels_[2] = FindChildByName("VantorPass");
  // An earlier run may have left another type's panel showing, so all are hidden first. A type
  // outside 0 to 2 then shows none.
  for (QWidget* p : panels_) SetVisible(p, false);
  static const int kPanelOfType[] = {0, 1, 2};  // 0 not finished, 1 failed, 2 passed
  if (type_ >= 0 && type_ <= 2) SetVisible(panels_[kPanelOfType[type_]], true);
  AnimateWindow(200, true);
}

bool CUniversalTipsDlg::_HandleEvent(EventArgs* evt) {
  if (evt->id != EVT_CMD) return false;
  if (evt->nameFrom == "btnSure" || evt->nameFrom == "btnClose") {
    EndDialog(IDOK);
    return true;
  }
  if (evt->nameFrom == "btnCancle") {
    EndDialog(IDCANCEL);
    return true;
  }
  return false;
}

// ---- CProgressBarDlg ----
CProgressBarDlg::CProgressBarDlg()
    : SHostWnd(nullptr,
               Qt::Window | Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void CProgressBarDlg::Create() {
  layout::BuildProgressBar(this);
  SendMessage(m_hWnd(), WM_INITDIALOG);
}

void CProgressBarDlg::paintEvent(QPaintEvent*) {}

LRESULT CProgressBarDlg::ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) {
  handled = true;
  switch (msg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return 1;
    case UploadProgressMessage::kId:
      if (auto info = UploadProgressMessage::Take(w, l)) OnUploadProgress(*info);
      return 0;
    default:
      handled = false;
      return 0;
  }
}

void CProgressBarDlg::OnInitDialog() {
  progress_ = FindChildByName2<SProgress>("progress");
  caption_ = FindChildByName("capion");
  valueText_ = FindChildByName("progress_text");
  SetTopMost(true);
}

void CProgressBarDlg::OnUploadProgress(const _UploadFileInfo& info) {
  if (progress_) progress_->SetValue(info.value);
  SetWindowText(valueText_, QString::number(info.value) + "%");
  lastState_ = info.kind;
  // Kinds other than 0 and 2 change just the bar, the number and lastState_; a value of 45 reads
  // "45%".
  if (info.kind == 0) {
    AnimateWindow(100, true);
    SetWindowText(caption_, QString::fromUtf8("录音文件上传中请稍等..."));
  } else if (info.kind == 2) {
    // The caption is set before the 500 ms animation, so the success text is in place while it
    // runs.
    SetWindowText(caption_, QString::fromUtf8("录音文件上传成功"));
    AnimateWindow(500, false);
  }
}

// ---- CDeviceTips ----
CDeviceTips::CDeviceTips()
    : SHostWnd(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
}

void CDeviceTips::Create() {
  layout::BuildDeviceTips(this);
  SendMessage(m_hWnd(), WM_INITDIALOG);
}

LRESULT CDeviceTips::ProcessWindowMessage(uint32_t msg, WPARAM, LPARAM, bool& handled) {
  handled = msg == WM_INITDIALOG;
  if (handled) notice_ = FindChildByName2<SImageWnd>("notice");
  return handled;
}

void CDeviceTips::SetNoticeSkin(const QString& skin) {
  // An empty skin keeps the present picture; before WM_INITDIALOG there is no control to change.
  if (notice_ && !skin.isEmpty()) SetAttribute(notice_, "skin", skin);
}

QString CDeviceTips::NoticeSkin() const { return notice_ ? notice_->Skin() : QString(); }

void CDeviceTips::resizeEvent(QResizeEvent*) {
  // The builder resizes the host before notice_ is looked up, hence the null test.
  if (notice_) notice_->setGeometry(rect());
}

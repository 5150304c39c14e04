#pragma once
// The device check's own controls: the hand-cursor button, the combo box that reports clicks,
// the volume slider that reports its value, and the native camera preview panel.
#include <QEventLoop>
#include <QPointer>

#include "soui.h"

namespace SOUI {

// "qvBtn": every button of the pages. Hand cursor over it; a double click raises nothing.
class CQvButton : public SButton {
 public:
  static constexpr const char* kClassName = "qvBtn";
  CQvButton(QWidget* parent, const QString& name, const QString& skin, const QString& text = {});
  static bool IsClass(const char* name);

 protected:
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
};

// "QvCombox": a left click also posts WM_COMBOX_CLICKED with the control's name to the host.
class CQvCombox : public SComboBox {
 public:
  static constexpr const char* kClassName = "QvCombox";
  CQvCombox(QWidget* parent, const QString& name, int itemHeight = 34, int listHeight = 200);
  void SetMsgHwnd(HWND host) { host_ = host; }
  static bool IsClass(const char* name);

 protected:
  void mousePressEvent(QMouseEvent*) override;

 private:
  HWND host_ = nullptr;
};

// "QvSliderBar": posts WM_SLIDER_CHANGED {name, value} to the host whenever the value it holds
// differs from the last value posted: on a press or a move (the value held before the event),
// and on the release that ends a drag, so the value a drag ends on is never lost.
class CQvSliderBar : public SSliderBar {
 public:
  static constexpr const char* kClassName = "QvSliderBar";
  CQvSliderBar(QWidget* parent, const QString& name, int min = 0, int max = 255);
  void SetMsgHwnd(HWND host) { host_ = host; }
  int LastPosted() const { return lastPosted_; }
  static bool IsClass(const char* name);

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void PostIfChanged();
  HWND host_ = nullptr;
  int lastPosted_ = 0;
};

// The camera preview: a native child window of class "VideoPanel" (RGB 32,32,32) whose window
// id the camera test renders into. Its destruction ends the UI message loop with code 0.
class VideoPanel : public QWidget {
 public:
  VideoPanel(QWidget* parent, const QString& name, int id);
  ~VideoPanel() override;
  // The X11 window id (32 bits) under a display; a handle of our own that draws nothing otherwise.
  uint32_t NativeHandle();
  int CtrlId() const { return id_; }

 private:
  int id_;
};

// The UI message loop that the panel's end stops (the program's main loop).
void SetUiLoop(QEventLoop* loop);

// The layout's real-window element.
struct RealWndParam {
  QString name;
  QString wndClass;  // "button" makes a VideoPanel
  int id = 0;
  QWidget* container = nullptr;
  QPointer<QWidget> hwnd;
};

class CSouiRealWndHandler {
 public:
  QWidget* OnRealWndCreate(RealWndParam& param);
  void OnRealWndDestroy(RealWndParam& param);
  bool OnRealWndInit(RealWndParam&) { return false; }
  bool OnRealWndSize(RealWndParam&) { return false; }
};

}  // namespace SOUI

#pragma once
// A small stand-in for the window library the device check was designed on, over Qt Widgets:
// named skins (image lists of 1 to 9 states), controls found by name, the attributes "skin",
// "colorText" and "pos", and the command and selection-changed events delivered to the host
// window's event map. Deliberately small: only what the device check uses.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <memory>

#include "qt_message_window.h"

namespace SOUI {

constexpr int EVT_CMD = 10000;
constexpr int EVT_CB_SELCHANGE = 19000;

struct EventArgs {
  int id = 0;
  QWidget* sender = nullptr;
  QString nameFrom;
};

// ---- skins ----
struct SkinInfo {
  const char* name;
  const char* image;
  int states;
  int margin = 0;  // edges kept unstretched when the skin is drawn larger than its picture
};
// The skin table; nullptr when the name is unknown.
const SkinInfo* FindSkin(const QString& name);
// Paints one state of a skin into `rect` (the state is clamped to the skin's states).
void DrawSkin(QPainter& painter, const QString& skin, int state, const QRectF& rect);
int SkinStates(const QString& skin);
// Fonts of the layouts: the face asked for first, then a CJK face that is installed here.
QFont LayoutFont(int pixelSize, bool bold = false, const char* face = "微软雅黑");

// ---- controls ----
class ISkinned {
 public:
  virtual ~ISkinned() = default;
  virtual void SetSkin(const QString& skin) = 0;
  virtual QString Skin() const = 0;
};

// Text; "colorText" sets its colour.
class SStatic : public QLabel {
 public:
  SStatic(QWidget* parent, const QString& name, const QString& text, int size, const QColor& colour,
          bool bold = false);
  void SetColour(const QColor& colour);
};

// A picture drawn from a skin.
class SImageWnd : public QWidget, public ISkinned {
 public:
  SImageWnd(QWidget* parent, const QString& name, const QString& skin);
  void SetSkin(const QString& skin) override;
  QString Skin() const override { return skin_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString skin_;
};

// A button drawn from a four-state skin (normal, hover, pushed, disabled) with an optional
// label; clicking raises the command event.
class SButton : public QAbstractButton, public ISkinned {
 public:
  SButton(QWidget* parent, const QString& name, const QString& skin, const QString& text = {});
  void SetSkin(const QString& skin) override;
  QString Skin() const override { return skin_; }
  void SetTextStyle(int pixelSize, const QColor& colour, int leftInset = 0, bool bold = false);
  QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  int VisualState() const;
  QString skin_;
  QColor textColour_{Qt::white};
  int textInset_ = 0;
  bool hover_ = false;
};

// A check box drawn from an eight-state skin (four unchecked, four checked).
class SCheckBox : public SButton {
 public:
  SCheckBox(QWidget* parent, const QString& name, const QString& skin);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A progress bar from a background skin and a bar skin.
class SProgress : public QWidget {
 public:
  SProgress(QWidget* parent, const QString& name, const QString& bkSkin, const QString& posSkin,
            int min, int max, bool showPercent = false);
  void SetValue(int value);
  int GetValue() const { return value_; }
  void SetPosSkin(const QString& skin);
  QString PosSkin() const { return posSkin_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString bkSkin_, posSkin_;
  int min_, max_, value_ = 0;
  bool showPercent_;
};

// A horizontal slider with a skinned thumb. Press jumps to the point, dragging follows it.
class SSliderBar : public QWidget {
 public:
  SSliderBar(QWidget* parent, const QString& name, int min, int max, const QString& thumbSkin);
  void SetValue(int value);
  int GetValue() const { return value_; }
  int ValueAt(int x) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool dragging_ = false;

 private:
  QString thumbSkin_;
  int min_, max_, value_ = 0;
};

// A drop-down list. The selection-changed event is raised whenever the selection changes,
// by the user or by the program (SetCurSel); filling the list raises nothing.
class SComboBox : public QComboBox {
 public:
  SComboBox(QWidget* parent, const QString& name, int itemHeight, int listHeight);
  int InsertItem(int index, const QString& text);
  void ResetContent();
  bool SetCurSel(int index);
  int GetCurSel() const { return last_; }
  QString GetLBText(int index) const { return itemText(index); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void SelectionChanged(int index);
  int last_ = -1;
  bool quiet_ = false;
};

// ---- the host window ----
// A top-level window with a message window (its HWND), a message map and an event map.
class SHostWnd : public QWidget {
 public:
  explicit SHostWnd(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~SHostWnd() override;

  HWND m_hWnd() const { return msgWnd_.get(); }
  // The window's message map; runs on the UI thread. The default handles nothing.
  virtual LRESULT ProcessWindowMessage(uint32_t msg, WPARAM wParam, LPARAM lParam, bool& handled);
  // The event map; true when handled.
  virtual bool _HandleEvent(EventArgs* evt) { return false; }
  bool FireEvent(EventArgs& evt);

  QWidget* FindChildByName(const QString& name) const;
  template <class T>
  T* FindChildByName2(const QString& name) const {
    return dynamic_cast<T*>(FindChildByName(name));
  }
  bool SetTimer(uint32_t id, uint32_t ms) { return msgWnd_->SetTimer(id, ms); }
  bool KillTimer(uint32_t id) { return msgWnd_->KillTimer(id); }
  // Shows or hides with a fade of `ms` milliseconds (the Qt form of an animated blend).
  void AnimateWindow(int ms, bool show);
  void SetTopMost(bool topMost);
  void CenterWindow();
  // Ends the window's message handling: later posts fail and queued payloads are freed.
  void CloseMessageWindow() { msgWnd_->Close(); }

 private:
  std::unique_ptr<QtMessageWindow> msgWnd_;
};

// ---- attribute helpers used by the windows ----
void SetWindowText(QWidget* w, const QString& text);
QString GetWindowText(QWidget* w);
// "skin", "colorText" (#rrggbb) and "pos" ("x,y" where a coordinate is a number, "[n" for the
// previous sibling's right/bottom edge plus n, or "{n" for its left/top edge plus n).
bool SetAttribute(QWidget* w, const QString& attr, const QString& value);
void SetVisible(QWidget* w, bool visible);
void EnableWindow(QWidget* w, bool enable);

}  // namespace SOUI

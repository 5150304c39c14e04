/*
 * Reports user actions to the host window as posted messages, and creates the preview panel whose
 * end stops the UI loop. The combo box and the slider send their names in owned payloads, so the
 * data outlives the mouse event. SetMsgHwnd has to come first: without a host nothing is posted.
 */
#include "qv_controls.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <cstring>

#include "window_messages.h"

namespace SOUI {

CQvButton::CQvButton(QWidget* parent, const QString& name, const QString& skin, const QString& text)
    : SButton(parent, name, skin, text) {
  setMouseTracking(true);
}
bool CQvButton::IsClass(const char* name) {
  return std::strcmp(name, kClassName) == 0 || std::strcmp(name, "button") == 0;
}
void CQvButton::mouseMoveEvent(QMouseEvent* e) {
  setCursor(Qt::PointingHandCursor);
  SButton::mouseMoveEvent(e);
}
void CQvButton::leaveEvent(QEvent* e) {
  setCursor(Qt::ArrowCursor);
  SButton::leaveEvent(e);
}
// Qt's default handles a double click as another press, which would give a second click.
void CQvButton::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }

CQvCombox::CQvCombox(QWidget* parent, const QString& name, int itemHeight, int listHeight)
    : SComboBox(parent, name, itemHeight, listHeight) {}
bool CQvCombox::IsClass(const char* name) {
  return std::strcmp(name, kClassName) == 0 || std::strcmp(name, "combobox") == 0;
}
void CQvCombox::mousePressEvent(QMouseEvent* e) {
  SComboBox::mousePressEvent(e);
  if (e->button() == Qt::LeftButton && IsWindow(host_))
    PostMessage<ComboxClickedMessage>(host_,
                                      std::make_unique<std::wstring>(objectName().toStdWString()));
}

CQvSliderBar::CQvSliderBar(QWidget* parent, const QString& name, int min, int max)
    : SSliderBar(parent, name, min, max, QStringLiteral("skin_progress_thumb")) {}
bool CQvSliderBar::IsClass(const char* name) {
  return std::strcmp(name, kClassName) == 0 || std::strcmp(name, "sliderbar") == 0;
}
// With 100 already posted, a press that sets 110 posts nothing, a move to 120 posts 110, and the
// release posts 120.
void CQvSliderBar::PostIfChanged() {
  int value = GetValue();
  if (value == lastPosted_) return;
  if (host_)
    PostMessage<SliderChangedMessage>(
        host_, std::make_unique<_SliderInfo>(_SliderInfo{objectName().toStdWString(), value}));
  lastPosted_ = value;
}
void CQvSliderBar::mousePressEvent(QMouseEvent* e) {
  PostIfChanged();
  SSliderBar::mousePressEvent(e);
}
void CQvSliderBar::mouseMoveEvent(QMouseEvent* e) {
  PostIfChanged();
  SSliderBar::mouseMoveEvent(e);
}
void CQvSliderBar::mouseReleaseEvent(QMouseEvent* e) {
  // Read first, because the base handler clears it.
  bool wasDragging = dragging_;
  SSliderBar::mouseReleaseEvent(e);
  if (wasDragging) PostIfChanged();
}

VideoPanel::VideoPanel(QWidget* parent, const QString& name, int id) : QWidget(parent), id_(id) {
  setObjectName(name);
  setProperty("windowClass", QStringLiteral("VideoPanel"));
  setAttribute(Qt::WA_NativeWindow);
  // Keeps the native window to the panel alone; otherwise Qt would make its parents native too.
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(32, 32, 32));
  setPalette(p);
  setCursor(Qt::ArrowCursor);
}
namespace {
// Turns null when the loop is destroyed, so a panel that outlives the loop does nothing.
QPointer<QEventLoop> g_uiLoop;
}
void SetUiLoop(QEventLoop* loop) { g_uiLoop = loop; }

VideoPanel::~VideoPanel() {
  // The panel goes only with the main window: its end is the end of the UI loop.
  if (g_uiLoop) g_uiLoop->exit(0);
}
uint32_t VideoPanel::NativeHandle() { return static_cast<uint32_t>(winId()); }

QWidget* CSouiRealWndHandler::OnRealWndCreate(RealWndParam& param) {
  if (param.wndClass.compare(QLatin1String("button"), Qt::CaseInsensitive) != 0) return nullptr;
  auto* panel = new VideoPanel(param.container, param.name, param.id);
  panel->setGeometry(0, 0, 0, 0);
  panel->hide();
  param.hwnd = panel;
  return panel;
}
void CSouiRealWndHandler::OnRealWndDestroy(RealWndParam& param) {
  // The QPointer is null if the parent has already deleted the panel, so it is not deleted twice.
  if (param.wndClass.compare(QLatin1String("button"), Qt::CaseInsensitive) == 0 && param.hwnd)
    delete param.hwnd.data();
}

}  // namespace SOUI

/*
 * Provides the widget set the dialogs are built from, on top of Qt widgets, with a host window and
 * setters that work on widgets found by name. Pictures come from one skin table: a widget holds a
 * skin name, and DrawSkin looks up the picture, cuts out the frame for the current state and
 * paints it. Clicks and list selections go to FireEvent of the widget's window, if that is an
 * SHostWnd. Posted messages take another way, through the host's QtMessageWindow to
 * ProcessWindowMessage. The setters accept a null widget, so a name the layout lacks has no
 * effect.
 */
#include "soui.h"

#include <qdrawutil.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSvgRenderer>
#include <cstring>

// Stands outside the namespace, because Q_INIT_RESOURCE declares a function that must be global.
// The static makes the registration run once.
static void InitResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(vantor_ui);
    return true;
  }();
  (void)done;
}

namespace SOUI {

namespace {
// The skins of the layouts, in the order of the skin values: name, image, states.
const SkinInfo kSkins[] = {
    {"skin_traymenu_icons", "traymenu_icons", 9},  // no picture and no user: kept for the table
    {"skin_page_icons", "png_page_icons", 9},
    {"skin_btn_close1", "btn_close1", 4},
    {"skin_canView_btn", "skin_canView", 4},
    {"skin_notView_btn", "skin_notView", 4},
    {"skin_camera_blank", "uires_camera_blank", 1},
    {"skin_speaker_checkbox", "skn_speaker", 8},
    {"skin_canListen_btn", "skin_canListen", 4},
    {"skin_notListen_btn", "skin_notListen", 4},
    {"skin_mic_energy_bk", "uires_mic_energy_bk", 1, 7},
    {"skin_mic_energy_pos", "uires_mic_energy_pos", 1, 7},
    {"skin_bodong_btn", "btn_bodong", 4},
    {"skin_nobodong_btn", "btn_nobodong", 4},
    {"skin_sysinfoTips", "sysinfoTips", 1},
    {"skin_cameraTips", "cameraTips", 1},
    {"skin_micTips", "micTips", 1},
    {"skin_speakerTips", "speakerTips", 1},
    {"skin_finish_success", "finish_success", 1},
    {"skin_finish_fail", "finish_fail", 1},
    {"skin_icon_success", "icon_success", 1},
    {"skin_icon_fail", "icon_fail", 1},
    {"skin_btn_finish", "btn_finish", 4},
    {"skin_btn_finish2", "btn_finish2", 4},
    {"skin_btn_again", "btn_again", 4},
    {"skin_warning_icon", "uires_warning_icon", 1},
    {"skin_system1", "tab_system1", 4},
    {"skin_system2", "tab_system2", 4},
    {"skin_system3", "tab_system3", 4},
    {"skin_system4", "tab_system4", 4},
    {"skin_camera1", "tab_camera1", 4},
    {"skin_camera2", "tab_camera2", 4},
    {"skin_camera3", "tab_camera3", 4},
    {"skin_camera4", "tab_camera4", 4},
    {"skin_speaker1", "tab_speaker1", 4},
    {"skin_speaker2", "tab_speaker2", 4},
    {"skin_speaker3", "tab_speaker3", 4},
    {"skin_speaker4", "tab_speaker4", 4},
    {"skin_mic1", "tab_mic1", 4},
    {"skin_mic2", "tab_mic2", 4},
    {"skin_mic3", "tab_mic3", 4},
    {"skin_mic4", "tab_mic4", 4},
    {"skin_combox_list_item", "combox_list_item", 3},
    {"skin_dropdown_btn", "dropdown_btn", 3},
    {"skin_progress_thumb", "uires_progress_thumb", 4},
    {"skin_process_bk", "process_bk", 1, 5},
    {"skin_process_green", "process_green", 1, 5},
    {"skin_process_red", "process_red", 1, 5},
    {"skin_mask_png", "mask_png", 1, 12},
    {"skin_mask1_png", "mask1_png", 1, 3},
    {"skin_sure_png", "sure_png", 4},
    {"skin_cancle_png", "cancle_png", 4},
    {"skin_guanbi_png", "guanbi_png", 4},
    {"skin_next_png", "next_png", 4},
    {"skin_vantor_close_btn", "uires_vantor_close_btn", 4},
};
static_assert(sizeof(kSkins) / sizeof(kSkins[0]) == 54);

// Skin pictures are parsed once and kept until the application object goes.
QHash<QString, QSvgRenderer*>& RendererCache() {
  static QHash<QString, QSvgRenderer*> cache;
  return cache;
}
QHash<QString, QPixmap>& PixmapCache() {
  static QHash<QString, QPixmap> cache;
  return cache;
}
// Runs as a Qt post routine, because a QPixmap must not outlive the application object. The
// renderers have no parent and are deleted by hand.
void DropSkinCaches() {
  qDeleteAll(RendererCache());
  RendererCache().clear();
  PixmapCache().clear();
}

QSvgRenderer* Renderer(const char* image) {
  auto& cache = RendererCache();
  if (cache.isEmpty()) qAddPostRoutine(DropSkinCaches);
  InitResources();
  auto it = cache.find(image);
  if (it != cache.end()) return it.value();
  auto* r = new QSvgRenderer(QStringLiteral(":/skins/%1.svg").arg(image));
  if (!r->isValid()) {
    delete r;
    r = nullptr;
  }
  // A picture that failed to load is stored as null too, so it is not parsed again at each
  // repaint.
  cache.insert(image, r);
  return r;
}

// Returns the nearest earlier widget in the parent's child list, hidden ones included, skipping
// separate windows such as dialogs. Qt changes that order when a widget is raised or lowered,
// which also changes what a "pos" value refers to.
QWidget* PreviousSibling(QWidget* w) {
  QWidget* prev = nullptr;
  if (!w->parentWidget()) return nullptr;
  for (QObject* o : w->parentWidget()->children()) {
    if (o == w) return prev;
    if (auto* sib = qobject_cast<QWidget*>(o); sib && !sib->isWindow()) prev = sib;
  }
  return nullptr;
}

// One coordinate of a "pos" value.
bool PosCoord(const QString& text, int start, int end, int* out) {
  // "[n" counts from the previous sibling's end, "{n" from its start, a bare number from the
  // parent's origin. With a sibling from 78 to 178, "[38" gives 216, "{0" gives 78 and "385" stays
  // 385. On false, *out must be ignored.
  bool ok = false;
  QString t = text.trimmed();
  if (t.startsWith('[')) {
    int n = t.mid(1).toInt(&ok);
    *out = end + n;
  } else if (t.startsWith('{')) {
    int n = t.mid(1).toInt(&ok);
    *out = start + n;
  } else {
    *out = t.toInt(&ok);
  }
  return ok;
}
}  // namespace

const SkinInfo* FindSkin(const QString& name) {
  for (const auto& s : kSkins)
    if (name == QLatin1String(s.name)) return &s;
  return nullptr;
}

int SkinStates(const QString& skin) {
  const SkinInfo* s = FindSkin(skin);
  return s ? s->states : 0;
}

void DrawSkin(QPainter& painter, const QString& skin, int state, const QRectF& rect) {
  const SkinInfo* s = FindSkin(skin);
  if (!s) return;
  QSvgRenderer* r = Renderer(s->image);
  if (!r) return;
  // Callers need not know how many frames a skin has: state 3 on a three-frame skin draws its last
  // frame, 2.
  state = std::clamp(state, 0, s->states - 1);
  QSize whole = r->defaultSize();
  // The states lie side by side in one picture: at 400 wide with 4 states, state 2 is the strip
  // from 200 to 300.
  double frameW = double(whole.width()) / s->states;
  QRectF frame(frameW * state, 0, frameW, whole.height());
  const int m = s->margin;
  // Stretching by parts is for targets larger than the frame, and needs room for both margins: a
  // margin of 7 takes at least 14 by 14. Other targets get the frame scaled as a whole.
  if (m > 0 && (rect.width() > frameW || rect.height() > whole.height()) && rect.width() >= 2 * m &&
      rect.height() >= 2 * m) {
    // Nine parts: corners at their own size, edges and middle stretched.
    auto& cache = PixmapCache();
    // The ratio is part of the key, so a window moved to a screen with other scaling gets a
    // picture rendered for it.
    qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QString key = QStringLiteral("%1/%2/%3").arg(skin).arg(state).arg(dpr);
    auto it = cache.find(key);
    if (it == cache.end()) {
      QImage img(QSize(qRound(frameW * dpr), qRound(whole.height() * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      QPainter ip(&img);
      // The renderer is shared by the states of a picture, so the view box must be set anew before
      // each render.
      r->setViewBox(frame);
      r->render(&ip, QRectF(0, 0, img.width(), img.height()));
      ip.end();
      QPixmap pm = QPixmap::fromImage(img);
      pm.setDevicePixelRatio(dpr);
      it = cache.insert(key, pm);
    }
    qDrawBorderPixmap(&painter, rect.toRect(), QMargins(m, m, m, m), it.value());
    return;
  }
  r->setViewBox(frame);
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);  // the other states lie beside this one
  r->render(&painter, rect);
  painter.restore();
}

QFont LayoutFont(int pixelSize, bool bold, const char* face) {
  QFont f;
  f.setFamilies({QString::fromUtf8(face), QStringLiteral("Microsoft YaHei"),
                 QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// ---- SStatic ----
SStatic::SStatic(QWidget* parent, const QString& name, const QString& text, int size,
                 const QColor& colour, bool bold)
    : QLabel(text, parent) {
  setObjectName(name);
  setFont(LayoutFont(size, bold));
  SetColour(colour);
  // With Qt's automatic detection, a text that looks like markup would be shown as rich text.
  setTextFormat(Qt::PlainText);
}

void SStatic::SetColour(const QColor& colour) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, colour);
  setPalette(p);
}

// ---- SImageWnd ----
SImageWnd::SImageWnd(QWidget* parent, const QString& name, const QString& skin)
    : QWidget(parent), skin_(skin) {
  setObjectName(name);
}
void SImageWnd::SetSkin(const QString& skin) {
  skin_ = skin;
  update();
}
void SImageWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawSkin(p, skin_, 0, rect());
}

// ---- SButton ----
SButton::SButton(QWidget* parent, const QString& name, const QString& skin, const QString& text)
    : QAbstractButton(parent), skin_(skin) {
  setObjectName(name);
  setText(text);
  setFocusPolicy(Qt::NoFocus);
  setFont(LayoutFont(15));
  // The host is looked up at click time, so a button may be built before it is put into its
  // window. evt lives only during the call, so a handler must not keep its address.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (auto* host = dynamic_cast<SHostWnd*>(window())) {
      EventArgs evt{EVT_CMD, this, objectName()};
      host->FireEvent(evt);
    }
  });
}
void SButton::SetSkin(const QString& skin) {
  skin_ = skin;
  update();
}
void SButton::SetTextStyle(int pixelSize, const QColor& colour, int leftInset, bool bold) {
  setFont(LayoutFont(pixelSize, bold));
  textColour_ = colour;
  textInset_ = leftInset;
}
// The number is the frame in the skin: 0 normal, 1 hover, 2 pressed, 3 disabled. Disabled is
// tested first, so it wins over a hover flag that is still set.
int SButton::VisualState() const {
  if (!isEnabled()) return 3;
  if (isDown()) return 2;
  return hover_ ? 1 : 0;
}
void SButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(e);
}
void SButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}
void SButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawSkin(p, skin_, VisualState(), rect());
  if (!text().isEmpty()) {
    p.setFont(font());
    p.setPen(isEnabled() ? textColour_ : QColor("#91a7c0"));
    QRect r = rect().adjusted(textInset_, 0, 0, 0);
    p.drawText(r, textInset_ ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter, text());
  }
}

// ---- SCheckBox ----
SCheckBox::SCheckBox(QWidget* parent, const QString& name, const QString& skin)
    : SButton(parent, name, skin) {
  setCheckable(true);
}
void SCheckBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The skin holds four unchecked frames, then four checked ones: a checked box under the pointer
  // draws frame 5.
  DrawSkin(p, skin_, VisualState() + (isChecked() ? 4 : 0), rect());
}

// ---- SProgress ----
SProgress::SProgress(QWidget* parent, const QString& name, const QString& bkSkin,
                     const QString& posSkin, int min, int max, bool showPercent)
    : QWidget(parent),
      bkSkin_(bkSkin),
      posSkin_(posSkin),
      min_(min),
      max_(max),
      showPercent_(showPercent) {
  setObjectName(name);
}
void SProgress::SetValue(int value) {
  value_ = std::clamp(value, min_, max_);
  update();
}
void SProgress::SetPosSkin(const QString& skin) {
  posSkin_ = skin;
  update();
}
void SProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawSkin(p, bkSkin_, 0, rect());
  if (max_ > min_ && value_ > min_) {
    // On a bar 200 wide and 10 high, 2 of 100 would be 4 wide and is drawn 10 wide. At the minimum
    // nothing is drawn.
    double share = double(value_ - min_) / (max_ - min_);
    // Never narrower than the bar's height, so the rounded ends stay round.
    double w = std::max<double>(height(), width() * share);
    DrawSkin(p, posSkin_, 0, QRectF(0, 0, std::min<double>(w, width()), height()));
  }
  if (showPercent_) {
    p.setPen(Qt::black);
    // Integer division rounds down: 50 of 255 reads 19%. The lower bound of 1 avoids a division by
    // zero.
    p.drawText(rect(), Qt::AlignCenter, QString("%1%").arg(value_ * 100 / std::max(1, max_)));
  }
}

// ---- SSliderBar ----
SSliderBar::SSliderBar(QWidget* parent, const QString& name, int min, int max,
                       const QString& thumbSkin)
    : QWidget(parent), thumbSkin_(thumbSkin), min_(min), max_(max) {
  setObjectName(name);
  setMouseTracking(true);  // moves over the slider arrive without a pressed button too
}
void SSliderBar::SetValue(int value) {
  // Only repaints and tells no one; CQvSliderBar does its reporting from the mouse events.
  value_ = std::clamp(value, min_, max_);
  update();
}
int SSliderBar::ValueAt(int x) const {
  // The thumb is a square as high as the slider, so its centre travels the width minus one thumb.
  // At 220 by 20 with a range of 0 to 255, x = 110 gives (110 - 10) / 200 = 0.5, and 127.5 becomes
  // 128. Positions beyond the ends give min_ or max_.
  const int thumb = height();
  int span = std::max(1, width() - thumb);
  double share = std::clamp(double(x - thumb / 2) / span, 0.0, 1.0);
  return min_ + int(share * (max_ - min_) + 0.5);
}
void SSliderBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  SetValue(ValueAt(int(e->position().x())));
}
void SSliderBar::mouseMoveEvent(QMouseEvent* e) {
  // Moves arrive without a pressed button too, so the flag decides whether the value follows the
  // pointer.
  if (dragging_) SetValue(ValueAt(int(e->position().x())));
}
void SSliderBar::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }
void SSliderBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int thumb = height();
  double span = width() - thumb;
  // The reverse of ValueAt: x is the thumb's left edge. The track starts half a thumb in, so the
  // filled part, x long, ends under the thumb's centre.
  double x = span * (max_ > min_ ? double(value_ - min_) / (max_ - min_) : 0);
  QRectF track(thumb / 2.0, height() / 2.0 - 3, span, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#E6E9ED"));
  p.drawRoundedRect(track, 3, 3);
  p.setBrush(QColor(isEnabled() ? "#2385EE" : "#C9D1DB"));
  p.drawRoundedRect(QRectF(track.left(), track.top(), x, 6), 3, 3);
  int state = !isEnabled() ? 3 : dragging_ ? 2 : underMouse() ? 1 : 0;
  DrawSkin(p, thumbSkin_, state, QRectF(x, 0, thumb, thumb));
}

// ---- SComboBox ----
SComboBox::SComboBox(QWidget* parent, const QString& name, int itemHeight, int listHeight)
    : QComboBox(parent) {
  setObjectName(name);
  setFont(LayoutFont(14));
  setFocusPolicy(Qt::NoFocus);
  auto* view = new QListView(this);
  view->setFont(LayoutFont(14));
  setView(view);
  // Turns the list height into whole rows: 200 / 34 gives 5. itemHeight must not be 0.
  setMaxVisibleItems(std::max(1, listHeight / itemHeight));
  setStyleSheet(
      QStringLiteral("QComboBox QAbstractItemView { border: 1px solid #D5DCE5; background: white;"
                     " outline: 0; selection-background-color: #EAF3FE; selection-color: #2385EE; }"
                     "QComboBox QAbstractItemView::item { min-height: %1px; padding-left: 10px;"
                     " color: #333333; }")
          .arg(itemHeight));
  // quiet_ tells the program's own index changes from the user's; without it, filling the list
  // would fire selection events.
  connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
    if (!quiet_) SelectionChanged(index);
  });
}
int SComboBox::InsertItem(int index, const QString& text) {
  quiet_ = true;
  insertItem(index, text);
  // Qt selects the first item inserted into an empty list; the selection is the program's.
  setCurrentIndex(last_);
  quiet_ = false;
  return index;
}
void SComboBox::ResetContent() {
  quiet_ = true;
  clear();
  // Forgotten as well, so choosing index 0 in the refilled list counts as a change even if 0 was
  // chosen before.
  last_ = -1;
  quiet_ = false;
}
bool SComboBox::SetCurSel(int index) {
  // -1 is allowed and clears the selection; other indexes outside the list are refused with
  // nothing changed.
  if (index < -1 || index >= count()) return false;
  quiet_ = true;
  setCurrentIndex(index);
  quiet_ = false;
  // The signal was muted, so the change is reported here, once. Selecting the index that is
  // already current fires nothing.
  SelectionChanged(index);
  return true;
}
void SComboBox::SelectionChanged(int index) {
  if (index == last_) return;
  // Stored before the event goes out, so a handler that selects the same index again does not set
  // off another event.
  last_ = index;
  if (auto* host = dynamic_cast<SHostWnd*>(window())) {
    EventArgs evt{EVT_CB_SELCHANGE, this, objectName()};
    host->FireEvent(evt);
  }
}
void SComboBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QColor(view()->isVisible() ? "#2385EE" : underMouse() ? "#9DC4F2" : "#D5DCE5"));
  p.setBrush(isEnabled() ? Qt::white : QColor("#F3F5F8"));
  p.drawRoundedRect(r, 4, 4);
  p.setFont(font());
  p.setPen(QColor(isEnabled() ? "#333333" : "#91a7c0"));
  // The right 36 pixels stay free for the arrow, which is 20 wide and starts 30 from the edge.
  QRect textRect = rect().adjusted(12, 0, -36, 0);
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
             fontMetrics().elidedText(currentText(), Qt::ElideRight, textRect.width()));
  int state = view()->isVisible() ? 2 : underMouse() ? 1 : 0;
  DrawSkin(p, "skin_dropdown_btn", state, QRectF(width() - 30, (height() - 20) / 2.0, 20, 20));
}

// ---- SHostWnd ----
SHostWnd::SHostWnd(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
  msgWnd_ = std::make_unique<QtMessageWindow>([this](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    bool handled = false;
    return ProcessWindowMessage(msg, w, l, handled);
  });
}
// Closed while the members still exist, so a late message cannot reach the captured window.
SHostWnd::~SHostWnd() { msgWnd_->Close(); }

LRESULT SHostWnd::ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) {
  handled = false;
  return 0;
}

bool SHostWnd::FireEvent(EventArgs& evt) { return _HandleEvent(&evt); }

// Searches the whole tree below the window and returns null when nothing has the name.
QWidget* SHostWnd::FindChildByName(const QString& name) const { return findChild<QWidget*>(name); }

void SHostWnd::AnimateWindow(int ms, bool show) {
  auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
  anim->setDuration(ms);
  if (show) {
    setWindowOpacity(0.0);
    QWidget::show();
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
  } else {
    // Starts from the current opacity, so hiding a half-faded window does not jump.
    anim->setStartValue(windowOpacity());
    anim->setEndValue(0.0);
    connect(anim, &QPropertyAnimation::finished, this, [this] {
      hide();
      // Set back after hiding; otherwise a later plain show() would bring up a fully transparent
      // window.
      setWindowOpacity(1.0);
    });
  }
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void SHostWnd::SetTopMost(bool topMost) {
  bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, topMost);
  if (visible) show();  // changing window flags hides a window
}

void SHostWnd::CenterWindow() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

// ---- attributes ----
void SetWindowText(QWidget* w, const QString& text) {
  // Labels and buttons show the text; other widgets just get it as their window title.
  if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(text);
  else if (auto* b = qobject_cast<QAbstractButton*>(w))
    b->setText(text);
  else if (w)
    w->setWindowTitle(text);
}

QString GetWindowText(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return w ? w->windowTitle() : QString();
}

// Returns false, with the widget unchanged, for an unknown attribute, a value that cannot be read
// or a widget of the wrong kind.
bool SetAttribute(QWidget* w, const QString& attr, const QString& value) {
  if (!w) return false;
  if (attr == QLatin1String("skin")) {
    if (auto* s = dynamic_cast<ISkinned*>(w)) {
      s->SetSkin(value);
      return true;
    }
    return false;
  }
  if (attr == QLatin1String("colorText")) {
    QColor c(value);
    if (!c.isValid()) return false;
    if (auto* s = dynamic_cast<SStatic*>(w))
      s->SetColour(c);
    else if (auto* b = dynamic_cast<SButton*>(w))
      b->SetTextStyle(b->font().pixelSize(), c);
    else
      return false;
    return true;
  }
  if (attr == QLatin1String("pos")) {
    QStringList parts = value.split(',');
    if (parts.size() < 2) return false;
    QWidget* prev = PreviousSibling(w);
    // Without a previous sibling the rectangle is empty at 0,0, so "[20" and "{20" both mean 20.
    // Ends are taken as left plus width because QRect::right() is one less.
    QRect pr = prev ? prev->geometry() : QRect();
    int x, y;
    if (!PosCoord(parts[0], pr.left(), pr.left() + pr.width(), &x) ||
        !PosCoord(parts[1], pr.top(), pr.top() + pr.height(), &y))
      return false;
    // Reached only when both coordinates could be read. The size stays as it is, and parts after
    // the second are ignored.
    w->move(x, y);
    return true;
  }
  return false;
}

void SetVisible(QWidget* w, bool visible) {
  if (w) w->setVisible(visible);
}
void EnableWindow(QWidget* w, bool enable) {
  if (w) w->setEnabled(enable);
}

}  // namespace SOUI

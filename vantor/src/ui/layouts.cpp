/*
 * Creates the controls of the main window and its three helper windows at fixed pixel positions,
 * and keeps the table that ties control names to numeric ids. The Build functions put controls
 * together through small helpers, which pass named ones to Named so that the id from the table is
 * stored on the widget as the property "id". The object name is the link to the rest of the
 * program: dialogs find their controls by it, so a name must agree here, in the table and in the
 * code that looks it up. Pages that share an area are stacked, and all but the starting one are
 * hidden.
 */
#include "layouts.h"

#include <QCoreApplication>
#include <QFrame>
#include <algorithm>
#include <cstring>
#include <cwchar>

namespace layout {
using namespace SOUI;

namespace {
// Control names in the order they first appear in the layouts.
const char* const kLayoutNames[] = {"btn_close",
                                    "test_window",
                                    "sysinfo_page_btn",
                                    "camera_page_btn",
                                    "speaker_page_btn",
                                    "mic_page_btn",
                                    "sysinfo_windows",
                                    "sysinfoTips",
                                    "net_status",
                                    "net_stabilize",
                                    "usr_id",
                                    "usr_name",
                                    "client_version",
                                    "systemInfo",
                                    "cpu_info",
                                    "memory_process",
                                    "memory_use",
                                    "memory_icon",
                                    "memory_warning",
                                    "cpu_process",
                                    "cpu_use",
                                    "cpu_icon",
                                    "cpu_warning",
                                    "ipInfo",
                                    "sysinfo_next_btn",
                                    "camera_window",
                                    "camera_combox",
                                    "videoTips",
                                    "canView_btn",
                                    "notView_btn",
                                    "speaker_window",
                                    "test_speaker_btn",
                                    "speaker_Notify",
                                    "speaker_combox",
                                    "slide_bar_speaker",
                                    "text_speaker_level",
                                    "speakerTips",
                                    "SpeakerCanListen_btn",
                                    "SpeakerNotListen_btn",
                                    "mic_window",
                                    "mic_combox",
                                    "mic_tips",
                                    "progress_mic_energy",
                                    "slide_bar_mic",
                                    "text_mic_level",
                                    "micTips",
                                    "MicCanListen_btn",
                                    "MicNotListen_btn",
                                    "finish_window",
                                    "finish_icon",
                                    "finish_tips",
                                    "finish_error_window",
                                    "finish_sysinfo_head",
                                    "finish_sysinfo_error",
                                    "finish_cam_head",
                                    "finish_cam_error",
                                    "finish_speaker_head",
                                    "finish_speaker_error",
                                    "finish_mic_head",
                                    "finish_mic_error",
                                    "finish_sysinfo",
                                    "finish_cam",
                                    "finish_speaker",
                                    "finish_mic",
                                    "again_btn",
                                    "finish_btn",
                                    "capion",
                                    "btnClose",
                                    "progress",
                                    "progress_text",
                                    "VantorNoFinish",
                                    "btnSure",
                                    "btnCancle",
                                    "VantorPass",
                                    "VantorFail",
                                    "notice"};
// Ids are given by position in this list, so inserting or moving a name changes the id of each one
// after it. The count catches an added or lost entry, but not two that swapped places.
static_assert(sizeof(kLayoutNames) / sizeof(kLayoutNames[0]) == 76);

const QColor kInk("#333333"), kLabel("#666666"), kLink("#2385EE"), kGreen("#2eac43"),
    kRed("#EE0E0E"), kRule("#E6E9ED");

// Stores the table id on a widget and returns the same pointer, so that calls can be chained. The
// object name must already be set; a nameless or unlisted widget gets no "id" property at all.
template <class T>
T* Named(T* w) {
  if (int id = NamedIdOf(w->objectName())) w->setProperty("id", id);
  return w;
}

// Creates a label with fixed bounds. An empty name is meant for captions that nobody looks up:
// they get no id. Callers that want another alignment set it on the returned label, after the
// default here.
SStatic* Text(QWidget* parent, const QString& name, const QString& text, int x, int y, int w, int h,
              int size, const QColor& colour, bool bold = false) {
  auto* t = Named(new SStatic(parent, name, text, size, colour, bold));
  t->setGeometry(x, y, w, h);
  t->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return t;
}

// Gives a label the look of a link, colour and hand cursor; no click is connected here.
SStatic* Link(QWidget* parent, const QString& name, const QString& text, int x, int y, int w) {
  auto* t = Text(parent, name, text, x, y, w, 24, 14, kLink);
  t->setCursor(Qt::PointingHandCursor);
  return t;
}

QFrame* Rule(QWidget* parent, int x, int y, int w) {
  auto* f = new QFrame(parent);
  f->setGeometry(x, y, w, 1);
  // A child widget does not paint its own palette background unless this is on, so without it the
  // line would not be seen.
  f->setAutoFillBackground(true);
  QPalette p = f->palette();
  p.setColor(QPalette::Window, kRule);
  f->setPalette(p);
  return f;
}

CQvButton* QvBtn(QWidget* parent, const QString& name, const QString& skin, const QString& text,
                 int x, int y, int w, int h) {
  auto* b = Named(new CQvButton(parent, name, skin, text));
  b->setGeometry(x, y, w, h);
  // White suits the coloured skins; callers with a light button set another text style on the
  // returned button.
  b->SetTextStyle(16, Qt::white);
  return b;
}

// Makes an opaque white page. Pages are laid over one another in the same rectangle, so the fill
// keeps whatever lies behind from showing through.
QWidget* Page(QWidget* parent, const QString& name, int x, int y, int w, int h) {
  auto* page = Named(new QWidget(parent));
  page->setObjectName(name);
  // Must come after setObjectName: a plain QWidget starts without a name, and NamedIdOf answers 0
  // for an empty one.
  Named(page);
  page->setGeometry(x, y, w, h);
  page->setAutoFillBackground(true);
  QPalette p = page->palette();
  p.setColor(QPalette::Window, Qt::white);
  page->setPalette(p);
  return page;
}

// The answer buttons of a device page, under its device area.
void AnswerButtons(QWidget* page, const char* yesName, const char* yesSkin, const QString& yes,
                   const char* noName, const char* noSkin, const QString& no) {
  // The pair lines up with the device area above: 290 + 150 leaves a 12 pixel gap before 452, and
  // 452 + 150 ends at 602, the same right edge as the 312 wide controls that start at 290.
  QvBtn(page, yesName, yesSkin, yes, 290, 352, 150, 42);
  auto* n = QvBtn(page, noName, noSkin, no, 452, 352, 150, 42);
  n->SetTextStyle(16, kRed);
}

// Puts a right-aligned caption in front of a device control. It ends at 150 + 130 = 280, which
// leaves 10 pixels before the controls at 290.
void DeviceRow(QWidget* page, int y, const QString& label) {
  auto* l = Text(page, QString(), label, 150, y, 130, 34, 15, kLabel);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void SystemPage(QWidget* page) {
  // Two columns of label and value: lx and vx are the left edges in the first, rx and rvx in the
  // second.
  const int lx = 90, vx = 210, rx = 480, rvx = 580;
  auto row = [&](int y, const QString& label, const char* name, const QString& text, int lxx,
                 int vxx, int w, const QColor& colour = kInk) {
    // The label fills the space up to its value, 210 - 90 = 120 pixels in the left column and 580
    // - 480 = 100 in the right. Only the value gets a name, as only it has to be found later.
    Text(page, QString(), label, lxx, y, vxx - lxx, 28, 15, kLabel);
    return Text(page, name, text, vxx, y, w, 28, 15, colour);
  };
  // Help link first: it is the page's first named control.
  Link(page, "sysinfoTips", QString::fromUtf8("网络差、电脑卡?点这里~"), lx, 362, 220);
  row(18, QString::fromUtf8("网络状况:"), "net_status", QString::fromUtf8("检测中...."), lx, vx,
      250, kGreen);
  row(18, QString::fromUtf8("网络稳定性:"), "net_stabilize", QString::fromUtf8("检测中...."), rx,
      rvx, 260, kGreen);
  row(58, QString::fromUtf8("账户:"), "usr_id", "--", lx, vx, 250);
  row(58, QString::fromUtf8("姓名:"), "usr_name", "--", rx, rvx, 260);
  row(98, QString::fromUtf8("当前版本:"), "client_version", "--", lx, vx, 250);
  row(138, QString::fromUtf8("操作系统:"), "systemInfo", "--", lx, vx, 600);
  row(178, QString::fromUtf8("处理器（cpu）:"), "cpu_info", "--", lx, vx, 600);
  // Memory and processor load: label, bar, reading, warning.
  auto meter = [&](int y, const QString& label, const char* bar, const QString& caption,
                   const char* use, const char* icon, const char* warning, const QString& warn) {
    // One meter row is laid out from vx = 210: bar at 210, caption at 386, reading at 478, warning
    // icon at 582 and warning text at 606. The bar is 10 high and starts 9 below y, so its middle,
    // y + 14, is the middle of the 28 high labels.
    Text(page, QString(), label, lx, y, vx - lx, 28, 15, kLabel);
    Named(new SProgress(page, bar, "skin_process_bk", "skin_process_green", 0, 100))
        ->setGeometry(vx, y + 9, 160, 10);
    Text(page, QString(), caption, vx + 176, y, 96, 28, 15, kLabel);
    Text(page, use, "--", vx + 176 + 92, y, 100, 28, 15, kInk);
    auto* i = Named(new SImageWnd(page, icon, "skin_warning_icon"));
    i->setGeometry(vx + 372, y + 5, 18, 18);
    // Icon and warning text are separate controls that both start hidden, so a warning needs both
    // of them shown.
    i->hide();
    Text(page, warning, warn, vx + 396, y, 270, 28, 13, kRed)->hide();
  };
  // The two readings run in opposite senses: the caption here speaks of free memory, while the
  // processor row below speaks of the share in use.
  meter(218, QString::fromUtf8("缓存空间(RAM):"), "memory_process",
        QString::fromUtf8("剩余可用空间"), "memory_use", "memory_icon", "memory_warning",
        QString::fromUtf8("当前缓存空间不足，可能导致上课卡顿"));
  meter(258, QString::fromUtf8("处理器(CPU):"), "cpu_process", QString::fromUtf8("当前已使用"),
        "cpu_use", "cpu_icon", "cpu_warning",
        QString::fromUtf8("当前cpu占用过高，可能导致上课卡顿"));
  // Sits beside the client version at y 98 but is created after the meters, which keeps the order
  // of creation the same as the order in kLayoutNames.
  row(98, QString::fromUtf8("IP地址:"), "ipInfo", "--", rx, rvx, 260);
  Rule(page, 60, 330, 760);
  QvBtn(page, "sysinfo_next_btn", "skin_next_png", QString::fromUtf8("下一步"), 370, 352, 140, 42);
}

// Builds the camera page and asks the handler for the video panel. The caller's camera record is
// filled in here, so it still holds the name, id and container after the return.
void CameraPage(QWidget* page, CSouiRealWndHandler& handler, RealWndParam& camera) {
  DeviceRow(page, 12, QString::fromUtf8("设备选择："));
  Named(new CQvCombox(page, "camera_combox", 34, 200))->setGeometry(290, 12, 312, 34);
  // The black area is 312 by 234, a 4:3 shape. The blank picture inside is centred: (312 - 96) / 2
  // = 108 and (234 - 72) / 2 = 81.
  auto* area = new QWidget(page);
  area->setGeometry(290, 60, 312, 234);
  area->setAutoFillBackground(true);
  QPalette p = area->palette();
  p.setColor(QPalette::Window, Qt::black);
  area->setPalette(p);
  (new SImageWnd(area, QString(), "skin_camera_blank"))->setGeometry(108, 81, 96, 72);
  // These fields have to be set before OnRealWndCreate, which receives the record as its only
  // description of the panel.
  camera.name = "camera_show_wnd";
  camera.wndClass = "button";
  camera.id = 101;
  camera.container = area;
  // With no panel from the handler the page still works as a layout: the black area and its blank
  // picture remain.
  if (QWidget* panel = handler.OnRealWndCreate(camera)) {
    // The panel does not pass through Named, so its id is set by hand; 101 must stay equal to the
    // "camera_show_wnd" entry in NamedIdTable.
    panel->setProperty("id", 101);
    panel->setGeometry(0, 0, 312, 234);
    // Hidden at first, so that the blank picture is seen until the panel is shown.
    panel->hide();
  }
  Link(page, "videoTips", QString::fromUtf8("看不到视频画面？戳这里~"), 290, 304, 240);
  AnswerButtons(page, "canView_btn", "skin_canView_btn", QString::fromUtf8("能看到"), "notView_btn",
                "skin_notView_btn", QString::fromUtf8("看不到"));
}

void SpeakerPage(QWidget* page) {
  // Created ahead of the device row, though it sits lower on the page, to follow the order of
  // names in kLayoutNames.
  auto* check = Named(new SCheckBox(page, "test_speaker_btn", "skin_speaker_checkbox"));
  check->setGeometry(290, 132, 44, 44);
  check->setChecked(true);
  Text(page, "speaker_Notify", " -- ", 346, 140, 250, 28, 14, QColor("#999999"));
  DeviceRow(page, 12, QString::fromUtf8("设备选择："));
  Named(new CQvCombox(page, "speaker_combox", 34, 200))->setGeometry(290, 12, 312, 34);
  DeviceRow(page, 72, QString::fromUtf8("音量："));
  // The slider counts to 255 while the text beside it counts to 100, so the two must be converted:
  // 255 * 60 / 100 = 153.
  auto* speakerSlider = Named(new CQvSliderBar(page, "slide_bar_speaker", 0, 255));
  speakerSlider->setGeometry(290, 80, 270, 18);
  speakerSlider->SetValue(153);  // matches the layout's level text, 60
  Text(page, "text_speaker_level", "60", 572, 75, 40, 28, 15, kInk);
  DeviceRow(page, 132, QString::fromUtf8("试听："));
  Link(page, "speakerTips", QString::fromUtf8("听不到声音？戳这里~"), 290, 304, 240);
  AnswerButtons(page, "SpeakerCanListen_btn", "skin_canListen_btn", QString::fromUtf8("能听到"),
                "SpeakerNotListen_btn", "skin_notListen_btn", QString::fromUtf8("听不到"));
}

void MicPage(QWidget* page) {
  DeviceRow(page, 12, QString::fromUtf8("设备选择："));
  Named(new CQvCombox(page, "mic_combox", 34, 200))->setGeometry(290, 12, 312, 34);
  Text(page, "mic_tips", QString::fromUtf8("请对着麦克风说几句话，看看有没有能量波动"), 290, 60,
       360, 28, 14, kLabel);
  DeviceRow(page, 92, QString::fromUtf8("输入能量："));
  // The energy bar's full scale is 255, unlike the 0 to 100 bars of the system page, so a
  // percentage set here would fill less than half of it.
  Named(new SProgress(page, "progress_mic_energy", "skin_mic_energy_bk", "skin_mic_energy_pos", 0,
                      255))
      ->setGeometry(290, 102, 312, 14);
  DeviceRow(page, 140, QString::fromUtf8("音量："));
  Named(new CQvSliderBar(page, "slide_bar_mic", 0, 255))->setGeometry(290, 148, 270, 18);
  Text(page, "text_mic_level", " 0", 572, 143, 40, 28, 15, kInk);
  Link(page, "micTips", QString::fromUtf8("没能量波动？戳这里~"), 290, 304, 240);
  AnswerButtons(page, "MicCanListen_btn", "skin_bodong_btn", QString::fromUtf8("有能量波动"),
                "MicNotListen_btn", "skin_nobodong_btn", QString::fromUtf8("没能量波动"));
}

// Builds the result page: an icon and headline, four rows for error details, four pictures with
// captions, and the two buttons. Skins set here are starting values, and headline and error texts
// start empty.
void FinishPage(QWidget* page) {
  Named(new SImageWnd(page, "finish_icon", "skin_finish_fail"))->setGeometry(350, 38, 180, 130);
  auto* tips = Text(page, "finish_tips", QString(), 0, 0, 440, 40, 27, kInk, true);
  // The bracket places the headline 12 pixels below the control created just before it, the icon:
  // 38 + 130 + 12 = 180. With its height of 40 it ends at 220, where the error area begins, so
  // nothing may be created between the two.
  SetAttribute(tips, "pos", "252,[12");
  auto* errors = Named(new QWidget(page));
  errors->setObjectName("finish_error_window");
  Named(errors);
  errors->setGeometry(0, 220, 880, 150);
  const char* rows[][2] = {{"finish_sysinfo_head", "finish_sysinfo_error"},
                           {"finish_cam_head", "finish_cam_error"},
                           {"finish_speaker_head", "finish_speaker_error"},
                           {"finish_mic_head", "finish_mic_error"}};
  // Rows are 36 apart, with tops at 6, 42, 78 and 114; the last ends at 144, inside the 150 high
  // area. Headings are right-aligned up to 400 and the details start at 402.
  for (int i = 0; i < 4; ++i) {
    Text(errors, rows[i][0], QString(), 250, 6 + i * 36, 150, 30, 16, kInk, true)
        ->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Text(errors, rows[i][1], QString(), 402, 6 + i * 36, 400, 30, 16, QColor("#151515"));
  }
  // Same order as the error rows above and the tabs of the main window: system, camera, speaker,
  // microphone. The two arrays are read with one index, so they must be changed together.
  const char* pics[] = {"finish_sysinfo", "finish_cam", "finish_speaker", "finish_mic"};
  const char* labels[] = {"系统检测", "摄像头检测", "扬声器检测", "麦克风检测"};
  for (int i = 0; i < 4; ++i) {
    int x = 150 + i * 160;
    Named(new SImageWnd(page, pics[i], "skin_icon_success"))->setGeometry(x, 390, 22, 22);
    Text(page, QString(), QString::fromUtf8(labels[i]), x + 30, 387, 110, 28, 15, kLabel);
  }
  Rule(page, 60, 432, 760);
  auto* again =
      QvBtn(page, "again_btn", "skin_btn_again", QString::fromUtf8("重新检测"), 0, 0, 120, 40);
  again->SetTextStyle(16, kLink);
  // The vertical part is relative to the preceding control, so the rule has to be created right
  // before this button.
  SetAttribute(again, "pos", "305,[10");
  auto* finish =
      QvBtn(page, "finish_btn", "skin_btn_finish2", QString::fromUtf8("完成"), 0, 0, 120, 40);
  // Placed from the "again" button: 20 pixels past its right edge, 305 + 120 + 20 = 445, and level
  // with its top. Creating another control in between would move it.
  SetAttribute(finish, "pos", "[20,{0");
}
}  // namespace

// Returns the name table, sorted by name. It is built at the first call, once even if threads race
// for it, and lives until the program ends, so the reference may be kept.
const std::vector<NamedId>& NamedIdTable() {
  static const std::vector<NamedId> table = [] {
    std::vector<NamedId> t;
    auto add = [&t](const char* name, int id) {
      NamedId rec{};
      std::wstring w = QString::fromLatin1(name).toStdWString();
      // The record starts zeroed and the names are far shorter than 51 characters, so each copy
      // ends in a null, which the comparisons below depend on.
      std::wcsncpy(rec.name, w.c_str(), 51);
      rec.id = id;
      t.push_back(rec);
    };
    // Numbers follow the list before sorting: "btn_close" gets 65536, "test_window" 65537 and the
    // last, "notice", 65536 + 75 = 65611.
    int next = 65536;
    for (const char* name : kLayoutNames) add(name, next++);
    // Stands outside the running numbers because the camera panel has a fixed id.
    add("camera_show_wnd", 101);
    // UTF-16 code-unit order; the names are ASCII, so comparing the wide units agrees.
    std::sort(t.begin(), t.end(),
              [](const NamedId& a, const NamedId& b) { return std::wcscmp(a.name, b.name) < 0; });
    return t;
  }();
  return table;
}

// Finds the id by binary search, which holds only while the table is sorted with the same wcscmp
// order. The result 0 means no id, as no entry uses that number.
int NamedIdOf(const QString& name) {
  if (name.isEmpty()) return 0;
  std::wstring w = name.toStdWString();
  const auto& t = NamedIdTable();
  auto it =
      std::lower_bound(t.begin(), t.end(), w, [](const NamedId& rec, const std::wstring& key) {
        return std::wcscmp(rec.name, key.c_str()) < 0;
      });
  // lower_bound gives the first name not less than the key, which need not be a match: "mic_wind"
  // lands on "mic_window", and the equality test turns that into 0.
  return (it != t.end() && w == it->name) ? it->id : 0;
}

// Looks up a fixed text by its key; an unknown key gives a null QString. The key itself must not
// be null, since strcmp reads it.
QString StringValue(const char* name) {
  if (std::strcmp(name, "title") == 0) return QString::fromUtf8("设备测试");
  if (std::strcmp(name, "ver") == 0) return QStringLiteral("1.0");
  return {};
}

// Builds the main window with its title bar, the test area and the result page. Afterwards the
// system page is the one showing; the other device pages and the result page exist but are hidden.
void BuildMainWnd(SHostWnd* host, CSouiRealWndHandler& handler, RealWndParam& camera) {
  host->setObjectName("mainWindow");
  host->setWindowTitle(StringValue("title"));
  host->setFixedSize(kMainWidth, kMainHeight);
  auto* title = new SStatic(host, "title", StringValue("title"), 18, kInk, true);
  title->setGeometry(28, 11, 300, 30);
  auto* close = Named(new SButton(host, "btn_close", "skin_btn_close1"));
  close->setGeometry(kMainWidth - 44, 13, 24, 24);
  // Qt returns the source text "close" when no translation for the "mainWindow" context is
  // installed.
  close->setToolTip(QCoreApplication::translate("mainWindow", "close"));
  Rule(host, 1, 50, kMainWidth - 2);

  // The area leaves a one pixel edge at the left, right and bottom: starting at 51 with a height
  // of kMainHeight - 52, it ends at kMainHeight - 1.
  auto* test = Page(host, "test_window", 1, 51, kMainWidth - 2, kMainHeight - 52);
  const char* tabNames[] = {"sysinfo_page_btn", "camera_page_btn", "speaker_page_btn",
                            "mic_page_btn"};
  const char* tabSkins[] = {"skin_system1", "skin_camera1", "skin_speaker1", "skin_mic1"};
  const char* tabTexts[] = {"系统检测", "摄像头检测", "扬声器检测", "麦克风检测"};
  for (int i = 0; i < 4; ++i) {
    // Tabs start at 31, 237, 443 and 649; at 190 wide each, the step of 206 leaves 16 pixels
    // between them.
    auto* tab = QvBtn(test, tabNames[i], tabSkins[i], QString::fromUtf8(tabTexts[i]), 31 + i * 206,
                      16, 190, 56);
    tab->SetTextStyle(16, kInk, 64, true);
  }
  Rule(test, 30, 88, kMainWidth - 62);
  // Device pages begin 96 pixels down, below the tabs and the rule, and take the rest of the test
  // area's height.
  const int top = 96, h = kMainHeight - 52 - top;
  SystemPage(Page(test, "sysinfo_windows", 0, top, kMainWidth - 2, h));
  CameraPage(Page(test, "camera_window", 0, top, kMainWidth - 2, h), handler, camera);
  SpeakerPage(Page(test, "speaker_window", 0, top, kMainWidth - 2, h));
  MicPage(Page(test, "mic_window", 0, top, kMainWidth - 2, h));
  // Pages are found by the names given just above, so a renamed page must be renamed here too:
  // findChild returns null for a name it cannot find.
  for (const char* name : {"camera_window", "speaker_window", "mic_window"})
    host->findChild<QWidget*>(name)->hide();
  // Covers exactly the rectangle of the test area, so one of the two has to be hidden whenever the
  // other is to be seen.
  auto* finish = Page(host, "finish_window", 1, 51, kMainWidth - 2, kMainHeight - 52);
  FinishPage(finish);
  finish->hide();
}

// Builds three full-size panels on top of one another, all hidden. CUniversalTipsDlg shows the one
// for its type at each run.
void BuildUniversalTips(SHostWnd* host) {
  host->setObjectName("UniversalTips");
  host->setFixedSize(kTipsWidth, kTipsHeight);
  auto panel = [host](const char* name) {
    auto* p = Named(new SImageWnd(host, name, "skin_mask_png"));
    p->setGeometry(0, 0, kTipsWidth, kTipsHeight);
    p->hide();
    return p;
  };
  auto centred = [](QWidget* parent, const QString& text, int y, int size) {
    // Equal margins of 20 on both sides keep the centred text in the middle of the window.
    auto* t = Text(parent, QString(), text, 20, y, kTipsWidth - 40, 32, size, kInk);
    t->setAlignment(Qt::AlignCenter);
  };
  auto answer = [](QWidget* parent) {
    // The pair spans 109 to 369 with a gap of 20, so its middle is 239, the same as that of the
    // single button at 179 on the passed panel. Two panels hold buttons with these names and ids,
    // and the dialog's handler goes by name, so both give the same answers.
    QvBtn(parent, "btnSure", "skin_sure_png", QString::fromUtf8("确定"), 109, 150, 120, 40);
    QvBtn(parent, "btnCancle", "skin_cancle_png", QString::fromUtf8("取消"), 249, 150, 120, 40)
        ->SetTextStyle(16, QColor("#666666"));
  };
  auto* noFinish = panel("VantorNoFinish");
  centred(noFinish, QString::fromUtf8("设备测试尚未完成，可能会影响上课效果，"), 50, 20);
  centred(noFinish, QString::fromUtf8("您确定要离开吗？"), 86, 20);
  answer(noFinish);
  auto* pass = panel("VantorPass");
  centred(pass, QString::fromUtf8("您已经通过设备测试"), 68, 22);
  QvBtn(pass, "btnClose", "skin_guanbi_png", QString::fromUtf8("关闭"), 179, 150, 120, 40);
  auto* fail = panel("VantorFail");
  centred(fail, QString::fromUtf8("设备测试未通过，可能会影响上课效果，"), 50, 20);
  centred(fail, QString::fromUtf8("您确定要离开吗？"), 86, 20);
  answer(fail);
}

// The names "capion", "progress" and "progress_text" are looked up by CProgressBarDlg with this
// exact spelling, so they can only be changed in both places.
void BuildProgressBar(SHostWnd* host) {
  host->setObjectName("progresbar");
  host->setFixedSize(kProgressWidth, kProgressHeight);
  (new SImageWnd(host, QString(), "skin_mask_png"))
      ->setGeometry(0, 0, kProgressWidth, kProgressHeight);
  Text(host, "capion", QString::fromUtf8("上传中请稍等...."), 22, 10, 400, 30, 14,
       QColor("#797979"));
  auto* close = Named(new SButton(host, "btnClose", "skin_btn_close1"));
  close->setGeometry(kProgressWidth - 40, 13, 24, 24);
  close->hide();
  Rule(host, 1, 46, kProgressWidth - 2);
  Named(new SProgress(host, "progress", "skin_process_bk", "skin_process_green", 0, 100))
      ->setGeometry(22, 70, 390, 10);
  // Stays empty until the first progress message writes a percentage; the bar ends at 22 + 390 =
  // 412, 14 pixels before it.
  Text(host, "progress_text", QString(), 426, 61, 60, 28, 14, QColor("#0000FF"));
}

void BuildDeviceTips(SHostWnd* host) {
  host->setObjectName("device_tips");
  // A plain resize, not a fixed size, so the pop-up can take another size later; CDeviceTips then
  // stretches the picture control to match.
  host->resize(kDeviceTipsWidth, kDeviceTipsHeight);
  auto* notice = Named(new SImageWnd(host, "notice", "skin_sysinfoTips"));
  notice->setGeometry(0, 0, kDeviceTipsWidth, kDeviceTipsHeight);
}

}  // namespace layout

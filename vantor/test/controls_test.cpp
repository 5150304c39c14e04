// The window layer and the custom controls: skins, named ids, attributes, the button, the combo
// box's click and selection events, the slider's posting rule and the camera panel.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include "ui/dialogs.h"
#include "ui/layouts.h"
#include "ui/main_dlg.h"
#include "ui/qv_controls.h"
#include "test_support.h"
#include "ui/translator.h"

using namespace SOUI;

namespace {
// A host that records its events.
class EventHost : public SHostWnd {
 public:
  // Events in order of arrival, each as its id and the name of the control it came from. The tests
  // check the count as well as the content, so an extra event fails them just as a missing one
  // does.
  std::vector<std::pair<int, QString>> events;
  bool _HandleEvent(EventArgs* evt) override {
    events.emplace_back(evt->id, evt->nameFrom);
    return true;
  }
};

// Each name here must have a skin whose SVG resource loads. skin_traymenu_icons stays out because
// it has no picture, and the validity check on the SVG would stop the test there. A skin added
// here comes under all the frame checks below.
const char* const kAllSkinsWithPictures[] = {"skin_page_icons",
                                             "skin_btn_close1",
                                             "skin_canView_btn",
                                             "skin_notView_btn",
                                             "skin_camera_blank",
                                             "skin_speaker_checkbox",
                                             "skin_canListen_btn",
                                             "skin_notListen_btn",
                                             "skin_mic_energy_bk",
                                             "skin_mic_energy_pos",
                                             "skin_bodong_btn",
                                             "skin_nobodong_btn",
                                             "skin_sysinfoTips",
                                             "skin_cameraTips",
                                             "skin_micTips",
                                             "skin_speakerTips",
                                             "skin_finish_success",
                                             "skin_finish_fail",
                                             "skin_icon_success",
                                             "skin_icon_fail",
                                             "skin_btn_finish",
                                             "skin_btn_finish2",
                                             "skin_btn_again",
                                             "skin_warning_icon",
                                             "skin_system1",
                                             "skin_system2",
                                             "skin_system3",
                                             "skin_system4",
                                             "skin_camera1",
                                             "skin_camera2",
                                             "skin_camera3",
                                             "skin_camera4",
                                             "skin_speaker1",
                                             "skin_speaker2",
                                             "skin_speaker3",
                                             "skin_speaker4",
                                             "skin_mic1",
                                             "skin_mic2",
                                             "skin_mic3",
                                             "skin_mic4",
                                             "skin_combox_list_item",
                                             "skin_dropdown_btn",
                                             "skin_progress_thumb",
                                             "skin_process_bk",
                                             "skin_process_green",
                                             "skin_process_red",
                                             "skin_mask_png",
                                             "skin_mask1_png",
                                             "skin_sure_png",
                                             "skin_cancle_png",
                                             "skin_guanbi_png",
                                             "skin_next_png",
                                             "skin_vantor_close_btn"};
}  // namespace

TEST(Skins, EveryStateOfEverySkinDrawsItsOwnFrameOnly) {
  EXPECT_EQ(SkinStates("skin_traymenu_icons"), 9);  // listed, with no picture behind it
  for (const char* name : kAllSkinsWithPictures) {
    const SkinInfo* skin = FindSkin(name);
    ASSERT_NE(skin, nullptr) << name;
    // The lower bound also protects the modulo below from a division by zero. ASSERT is needed for
    // that, as EXPECT would carry on.
    ASSERT_GE(skin->states, 1);
    ASSERT_LE(skin->states, 9);
    // The resource path is built from the skin's image field, not from the skin's own name.
    QSvgRenderer svg(QStringLiteral(":/skins/%1.svg").arg(skin->image));
    ASSERT_TRUE(svg.isValid()) << name;
    // The states lie side by side in one picture, so its width must split into whole pixels: four
    // states in a width of 480 give 120 each, while 482 would leave a remainder of 2 and fail.
    ASSERT_EQ(svg.defaultSize().width() % skin->states, 0) << name << ": frames of unequal width";
    for (int state = 0; state < skin->states; ++state) {
      // Drawn into the middle of a larger canvas: something appears, and nothing outside.
      QImage img(200, 120, QImage::Format_ARGB32_Premultiplied);
      // A QImage made from a size holds uninitialised pixels. Without this fill the alpha test
      // below would read leftovers as paint.
      img.fill(Qt::transparent);
      {
        // The painter has a block of its own so that it has finished with the image before the
        // pixels are read.
        QPainter p(&img);
        DrawSkin(p, name, state, QRectF(50, 30, 100, 60));
      }
      bool inside = false, outside = false;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
          bool painted = qAlpha(img.pixel(x, y)) != 0;
          // The target rectangle is half open: x runs from 50 to 149 and y from 30 to 89, which is
          // 100 by 60 pixels. A pixel painted at x 150 already counts as outside, so a
          // neighbouring frame that spills over by one column is caught.
          bool in = x >= 50 && x < 150 && y >= 30 && y < 90;
          (in ? inside : outside) |= painted;
        }
      // EXPECT lets the loop go on, so one run reports every state and skin that draws wrongly.
      EXPECT_TRUE(inside) << name << " state " << state;
      EXPECT_FALSE(outside) << name << " state " << state;
    }
  }
}

TEST(NamedIds, TableIsSortedAndNumberedInLayoutOrder) {
  const auto& table = layout::NamedIdTable();
  ASSERT_EQ(table.size(), 77u);
  // Starts at 1 because each entry is compared with the one before it. The comparison is strict,
  // so two entries of the same name fail as well as two in the wrong order.
  for (size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(std::wcscmp(table[i - 1].name, table[i].name), 0);
  // Capitals sort before small letters.
  EXPECT_EQ(std::wstring(table.front().name), L"MicCanListen_btn");
  // Ids do not follow the sorted order: btn_close has 65536 although a capitalised name stands
  // first in the table. From 65536 to 65611 there are 76 ids, and camera_show_wnd with its
  // separate 101 brings that to the 77 of the size check. An unknown name gives 0.
  struct Case {
    const char* name;
    int id;
  } cases[] = {{"btn_close", 65536},     {"test_window", 65537}, {"ipInfo", 65559},
               {"finish_window", 65584}, {"notice", 65611},      {"camera_show_wnd", 101},
               {"no_such_control", 0}};
  for (const auto& c : cases) EXPECT_EQ(layout::NamedIdOf(c.name), c.id) << c.name;
}

TEST(NamedIds, EveryNameIsAControlOfALayoutWithItsId) {
  CMainDlg main;
  main.Create();
  // This dialog is searched without a call to Create(), so a name found in it alone needs its
  // control to exist once the constructor has run.
  CUniversalTipsDlg tips;
  CProgressBarDlg progress;
  progress.Create();
  CDeviceTips deviceTips;
  deviceTips.Create();
  for (const auto& rec : layout::NamedIdTable()) {
    QString name = QString::fromWCharArray(rec.name);
    QWidget* found = nullptr;
    // The first dialog that has the name wins, in the order written here. If two dialogs had a
    // control of the same name, the id would be compared with that of the earlier one.
    for (SHostWnd* host : std::initializer_list<SHostWnd*>{&main, &tips, &progress, &deviceTips})
      if (!found) found = host->FindChildByName(name);
    ASSERT_NE(found, nullptr) << name.toStdString();
    // A widget without the id property yields an invalid QVariant, whose toInt() is 0. That is
    // also what NamedIdOf gives for an unknown name, so a forgotten property shows up as a
    // mismatch.
    EXPECT_EQ(found->property("id").toInt(), rec.id) << name.toStdString();
  }
}

TEST(Attributes, PosSkinAndColour) {
  QWidget parent;
  auto* a = new SImageWnd(&parent, "a", "skin_icon_fail");
  // The relative positions below are worked out from this geometry, so it has to be set before
  // them. The left edge is 305, the top 445, the right edge 305 + 120 = 425 and the bottom 445 +
  // 40 = 485.
  a->setGeometry(305, 445, 120, 40);
  auto* b = new SButton(&parent, "b", "skin_btn_finish2", "x");
  b->resize(120, 40);
  // A plain number is a position in the parent. A brace counts from the previous sibling's left or
  // top edge, a bracket from its right or bottom edge. So [20 gives 425 + 20 = 445 across, {-5
  // gives 305 - 5 = 300, and [10 and [38 give 485 + 10 = 495 and 485 + 38 = 523 down.
  struct Case {
    const char* pos;
    QPoint expected;
  } cases[] = {{"350,78", {350, 78}},
               {"[20,{0", {445, 445}},
               {"385,{0", {385, 445}},
               {"{-5,[10", {300, 495}},
               {"230,[38", {230, 523}}};
  for (const auto& c : cases) {
    EXPECT_TRUE(SetAttribute(b, "pos", c.pos)) << c.pos;
    EXPECT_EQ(b->pos(), c.expected) << c.pos;
  }
  // A position needs both coordinates; a single number is refused through the return value.
  EXPECT_FALSE(SetAttribute(b, "pos", "12"));
  EXPECT_TRUE(SetAttribute(b, "skin", "skin_btn_finish"));
  EXPECT_EQ(b->Skin(), "skin_btn_finish");
  auto* t = new SStatic(&parent, "t", "text", 14, Qt::black);
  EXPECT_TRUE(SetAttribute(t, "colorText", "#ee0e0e"));
  EXPECT_EQ(t->palette().color(QPalette::WindowText), QColor("#ee0e0e"));
  EXPECT_FALSE(SetAttribute(t, "skin", "skin_icon_fail"));  // text has no skin
}

TEST(QvButton, ClickRaisesOneCommandAndDoubleClickNone) {
  EventHost host;
  auto* b = new CQvButton(&host, "again_btn", "skin_btn_again", "again");
  b->setGeometry(0, 0, 120, 40);
  host.show();
  QPointF at(10, 10);
  // The last argument is the set of buttons still down after the event, hence LeftButton for a
  // press and NoButton for a release. sendEvent delivers at once, so the events can be counted
  // without running the event loop.
  auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, b->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(b, &e);
  };
  // A double click arrives as press, release, double click, release.
  send(QEvent::MouseButtonPress, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, Qt::NoButton);
  // QWidget's default double-click handler calls mousePressEvent, so an ordinary Qt button would
  // click again at the release that follows. The single event expected below means that this
  // second click has to be swallowed.
  send(QEvent::MouseButtonDblClick, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, Qt::NoButton);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].first, EVT_CMD);
  EXPECT_EQ(host.events[0].second, "again_btn");
  EXPECT_TRUE(CQvButton::IsClass("qvBtn"));
  EXPECT_FALSE(CQvButton::IsClass("QvCombox"));
}

TEST(QvCombox, ClickPostsItsNameOnlyOnceTheHostIsSet) {
  EventHost host;
  auto* combo = new CQvCombox(&host, "mic_combox");
  combo->setGeometry(0, 0, 312, 34);
  host.show();
  RecordingHost recorder;
  SendMouse(combo, QEvent::MouseButtonPress, 20);
  // The press opens the list. It is closed again so that the next press meets a closed box.
  combo->hidePopup();
  // Posted messages arrive through the event loop. Checking the recorder before the queue is
  // drained would find it empty even if something had been posted.
  ASSERT_TRUE(DrainPosted());
  EXPECT_TRUE(recorder.messages.empty());

  combo->SetMsgHwnd(recorder.hwnd());
  SendMouse(combo, QEvent::MouseButtonPress, 20);
  combo->hidePopup();
  ASSERT_TRUE(WaitFor([&] { return !recorder.messages.empty(); }));
  EXPECT_EQ(recorder.messages[0].msg, WM_COMBOX_CLICKED);
  EXPECT_EQ(recorder.messages[0].name, L"mic_combox");
  // A host that has gone: nothing is posted, nothing leaks.
  auto gone = std::make_unique<RecordingHost>();
  combo->SetMsgHwnd(gone->hwnd());
  // The host is destroyed after its handle was given to the combo box, so the next press finds a
  // handle whose window no longer exists.
  gone.reset();
  SendMouse(combo, QEvent::MouseButtonPress, 20);
  combo->hidePopup();
}

TEST(QvCombox, SelectionEventOnEveryChangeAlsoByTheProgramButNotWhileFilling) {
  EventHost host;
  auto* combo = new CQvCombox(&host, "speaker_combox");
  combo->InsertItem(0, "A");
  combo->InsertItem(1, "B");
  EXPECT_TRUE(host.events.empty());
  // A plain QComboBox selects the first item put into an empty box. Here filling must leave the
  // selection at -1, or a later SetCurSel(0) would be no change and raise no event.
  EXPECT_EQ(combo->GetCurSel(), -1);
  combo->SetCurSel(1);
  combo->SetCurSel(1);  // no change, no event
  combo->SetCurSel(0);
  combo->ResetContent();
  combo->InsertItem(0, "C");
  combo->SetCurSel(0);  // after a refill the same index is a new selection
  // The three events are the changes from -1 to 1, from 1 to 0, and from -1 to 0 after the refill.
  // ResetContent drops the selection silently; an event from it would make the count four.
  ASSERT_EQ(host.events.size(), 3u);
  for (const auto& e : host.events) {
    EXPECT_EQ(e.first, EVT_CB_SELCHANGE);
    EXPECT_EQ(e.second, "speaker_combox");
  }
  // The user's choice from the list raises it too.
  combo->InsertItem(1, "D");
  // This is Qt's own setter and goes round SetCurSel, so the event has to hang on the change of
  // index and not on the call that made it.
  combo->setCurrentIndex(1);
  EXPECT_EQ(host.events.size(), 4u);
  EXPECT_EQ(combo->GetCurSel(), 1);
}

// Slider sequences: each step is a mouse event at a value's x position; the posted values follow.
TEST(QvSliderBar, PostsOnChangeWithTheValueHeldBeforeTheEventAndTheEndOfADrag) {
  // Move and Hover are both mouse moves; Move has the left button held down and Hover has none.
  enum Kind { Press, Move, Release, Hover };
  struct Step {
    Kind kind;
    int value;  // where the pointer is, as a slider value
  };
  // The expected values follow from comparing, at each event, the value held before it with the
  // last one posted. For the click from 100 to 120, the press finds 100 held and 100 posted, so it
  // posts nothing and moves the slider to 120. The release finds 120 against 100 and posts 120. A
  // later hover finds both equal.
  struct Case {
    const char* what;
    int start;  // the value the slider holds and has posted
    std::vector<Step> steps;
    // In the drag from 50, the press moves to 60 without posting, the move to 70 posts 60, the
    // move to 80 posts 70 and the release posts 80. In the drag back, the move to 50 posts 90 and
    // the release posts 50, although that is where the slider began.
    std::vector<int> posted;
  } cases[] = {
      {"click from 100 to 120: nothing at the press, 120 at the release",
       100,
       {{Press, 120}, {Release, 120}},
       {120}},
      {"the next move after that click posts nothing more",
       100,
       {{Press, 120}, {Release, 120}, {Hover, 130}},
       {120}},
      {"hovering without a change posts nothing", 100, {{Hover, 10}, {Hover, 200}}, {}},
      {"a drag posts each step late and its final value at the release",
       50,
       {{Press, 60}, {Move, 70}, {Move, 80}, {Release, 80}},
       {60, 70, 80}},
      {"a drag back to the start posts the way and the start",
       50,
       {{Press, 90}, {Move, 50}, {Release, 50}},
       {90, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget parent;
    auto* slider = new CQvSliderBar(&parent, "slide_bar_mic", 0, 255);
    slider->setGeometry(0, 0, 273, 18);  // 255 values over 255 pixels plus the thumb
    RecordingHost recorder;
    slider->SetMsgHwnd(recorder.hwnd());
    // Make `start` the posted value: set it, then let a hover post it.
    slider->SetValue(c.start);
    SendMouse(slider, QEvent::MouseMove, 0, Qt::NoButton);
    // A start of 0 would produce no message, since a new slider already counts 0 as posted; any
    // other start produces one.
    ASSERT_TRUE(WaitFor([&] { return recorder.messages.size() == (c.start ? 1u : 0u); }));
    // Drops the message of the preparation, so that what is collected later comes from the steps
    // alone.
    recorder.messages.clear();
    // Finds the leftmost pixel for a value by asking the slider itself, so the steps need no copy
    // of its scaling. The result is -1 when no pixel gives the value, which the assertion in the
    // loop catches.
    auto xOf = [&](int v) {
      for (int x = 0; x < slider->width(); ++x)
        if (slider->ValueAt(x) == v) return x;
      return -1;
    };
    for (const auto& s : c.steps) {
      int x = xOf(s.value);
      ASSERT_GE(x, 0);
      switch (s.kind) {
        case Press:
          SendMouse(slider, QEvent::MouseButtonPress, x);
          break;
        case Move:
          SendMouse(slider, QEvent::MouseMove, x, Qt::LeftButton);
          break;
        case Release:
          SendMouse(slider, QEvent::MouseButtonRelease, x);
          break;
        case Hover:
          SendMouse(slider, QEvent::MouseMove, x, Qt::NoButton);
          break;
      }
    }
    // All posts must have arrived before the comparison, or a surplus message still in the queue
    // would go unnoticed.
    ASSERT_TRUE(DrainPosted());
    std::vector<int> posted;
    for (const auto& m : recorder.messages) {
      EXPECT_EQ(m.msg, WM_SLIDER_CHANGED);
      EXPECT_EQ(m.name, L"slide_bar_mic");
      posted.push_back(m.value);
    }
    EXPECT_EQ(posted, c.posted);
  }
}

TEST(QvSliderBar, WithoutHostNothingIsPosted) {
  QWidget parent;
  auto* slider = new CQvSliderBar(&parent, "slide_bar_speaker");
  slider->setGeometry(0, 0, 273, 18);
  // No SetMsgHwnd came before this. Position 100 of 273 is well away from the left end, so the
  // check below can tell a slider that took the press from one still at 0.
  SendMouse(slider, QEvent::MouseButtonPress, 100);
  SendMouse(slider, QEvent::MouseButtonRelease, 100);
  EXPECT_NE(slider->GetValue(), 0);  // it moved, it just had nobody to tell
}

TEST(RealWnd, OnlyButtonElementsGetAVideoPanel) {
  QWidget container;
  container.resize(312, 234);
  CSouiRealWndHandler handler;
  // The last member starts empty and is filled in by OnRealWndCreate. For an element that is not a
  // button, it must stay null along with the returned pointer.
  RealWndParam other{"x", "edit", 7, &container, {}};
  EXPECT_EQ(handler.OnRealWndCreate(other), nullptr);
  EXPECT_TRUE(other.hwnd.isNull());

  RealWndParam cam{"camera_show_wnd", "button", 101, &container, {}};
  auto* panel = dynamic_cast<VideoPanel*>(handler.OnRealWndCreate(cam));
  ASSERT_NE(panel, nullptr);
  // The panel is handed back twice, as the return value and in the parameter, and the later calls
  // work from the parameter.
  EXPECT_EQ(cam.hwnd.data(), panel);
  EXPECT_EQ(panel->objectName(), "camera_show_wnd");
  EXPECT_EQ(panel->property("windowClass").toString(), "VideoPanel");
  EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(32, 32, 32));
  EXPECT_FALSE(panel->isVisible());
  // The native handle must be there even though the panel has not been shown.
  EXPECT_NE(panel->NativeHandle(), 0u);
  EXPECT_FALSE(handler.OnRealWndInit(cam));
  EXPECT_FALSE(handler.OnRealWndSize(cam));
  // The parameter's pointer is null after this call, and the raw panel pointer is not used beyond
  // it.
  handler.OnRealWndDestroy(cam);
  EXPECT_TRUE(cam.hwnd.isNull());
}

TEST(Translator, CloseTooltipFollowsTheLanguagePack) {
  {
    // Without a pack the tooltip is the source text. The block destroys this dialog before the
    // pack is installed, so the second one is built entirely under the new language.
    CMainDlg plain;
    plain.Create();
    EXPECT_EQ(plain.FindChildByName("btn_close")->toolTip(), "close");
  }
  LangTranslator* pack = InstallLanguagePack();
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->LanguageName(), "ch");
  {
    CMainDlg translated;
    translated.Create();
    EXPECT_EQ(translated.FindChildByName("btn_close")->toolTip(), QString::fromUtf8("关闭窗口"));
  }
  // Translations are looked up by context and source together. The word ok is translated under
  // messagebox, but mainWindow has no entry for it, so translate() returns the source text
  // unchanged.
  struct Case {
    const char* context;
    const char* source;
    const char* expected;
  } cases[] = {{"messagebox", "ok", "确定"},
               {"messagebox", "cancel", "取消"},
               {"messagebox", "retry", "重试"},
               {"mainWindow", "ok", "ok"}};
  for (const auto& c : cases)
    EXPECT_EQ(QCoreApplication::translate(c.context, c.source), QString::fromUtf8(c.expected));
  // An installed translator works for the whole application. Left in place, it would turn the
  // texts of later tests in the same process into Chinese. The test owns the pack, so it deletes
  // it after removing it.
  QCoreApplication::removeTranslator(pack);
  delete pack;
  EXPECT_EQ(LangTranslator().LoadXml(":/lang/no_such.xml"), false);
}

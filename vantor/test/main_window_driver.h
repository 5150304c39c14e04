#pragma once
// Driving the main window as its tests do: made without a classroom client to watch, shown by the
// link's "vantor" command, its controls clicked and read by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"
#include "ui/main_dlg.h"

// Builds the window; no classroom client runs in these tests, so the watch that would close the
// window for its absence is stopped.
inline void CreateWithoutClient(CMainDlg& dlg) {
  dlg.Create();
  dlg.KillTimer(TIMER_CLIENT_WATCH);
}

// Mixed into a fixture that holds the window; the fixture says where it is.
class MainWindowDriver {
 public:
  virtual ~MainWindowDriver() = default;

  // A text as the link delivers it.
  void Command(const std::string& json) {
    PostMessage<IocpRecvMessage>(Window().m_hWnd(), std::make_unique<std::string>(json));
  }
  // The link's "vantor": the window shows.
  void Show(const std::string& userId = "1") {
    Command(R"({"MsgType":"vantor","userId":")" + userId + R"("})");
    ASSERT_TRUE(WaitFor([&] { return Window().isVisible(); }));
  }
  void Click(const char* name) {
    auto* b = Window().FindChildByName2<SOUI::SButton>(name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
  }
  QString Text(const char* name) { return SOUI::GetWindowText(Window().FindChildByName(name)); }
  QString Colour(const char* name) {
    return Window().FindChildByName(name)->palette().color(QPalette::WindowText).name();
  }
  QString Skin(const char* name) {
    return dynamic_cast<SOUI::ISkinned*>(Window().FindChildByName(name))->Skin();
  }
  bool Shown(const char* name) { return Window().FindChildByName(name)->isVisibleTo(&Window()); }

 protected:
  virtual CMainDlg& Window() = 0;
};

// A window of the test's own with the driver.
struct TestMainWindow : MainWindowDriver {
  CMainDlg dlg;

 protected:
  CMainDlg& Window() override { return dlg; }
};

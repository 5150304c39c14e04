// Vantor: the device-test program. Starts as a single instance with its crash filter, builds the
// main window hidden and runs the UI loop until the window is destroyed.
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <cstdlib>

#include "main_dlg.h"
#include "platform/crash_handler.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "translator.h"
#include "common/common.h"
#include "common/log.h"

int main(int argc, char** argv) {
  // One copy per user: a second start ends at once, before anything else is set up.
  platform::SingleInstance instance(GetUserDataDir(), "Vantor.exe");
  if (!instance.Acquired()) return 0;

  // The crash filter writes "dmp/D_DMP_<local time>.dmp" into the data folder; the dump
  // folder is created now, since nothing can be created once the process has crashed.
  platform::CrashHandlerOptions crash;
  crash.dumpDir = GetUserDataDir() + "dmp/";
  crash.prefix = "D_DMP_";
  crash.suffix = ".dmp";
  platform::InstallCrashHandler(crash);

  // Working folder: the parent of the program's folder.
  if (chdir((platform::ProgramDir() + "..").c_str()) != 0)
    LogPrint("<%s>: cannot enter the program's parent folder", "main");

  // The program runs hidden until the link asks for it, so it needs no display to start; with
  // none, Qt draws offscreen.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  app.setApplicationName("Vantor");
  app.setQuitOnLastWindowClosed(false);  // the loop ends with the main window, nothing else
  app.setFont(SOUI::LayoutFont(15, false, "宋体"));
  if (!InstallLanguagePack()) LogPrint("<%s>: no language pack, texts stay untranslated", "main");

  int rc = 0;
  {
    CMainDlg dlg;
    dlg.Create();
    dlg.CenterWindow();
    dlg.hide();
    QEventLoop loop;
    SOUI::SetUiLoop(&loop);
    rc = loop.exec();
    SOUI::SetUiLoop(nullptr);
  }
  return rc;
}

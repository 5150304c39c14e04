// Vantor: the device-test program. Starts as a single instance with its crash filter, builds the
// main window hidden and runs the UI loop until the window is destroyed.
#include <QApplication>
#include <QEventLoop>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "main_dlg.h"
#include "platform/crash_handler.h"
#include "platform/display_probe.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "translator.h"

namespace {

// Dumps of earlier crashes kept in the dump folder; older ones are removed at start, so a
// program that keeps crashing cannot fill the disk.
constexpr size_t kKeptDumps = 5;

// Removes all but the newest `keep` dumps (their names sort by their time). Only regular files
// are touched: a link in the folder is no dump of ours.
void PruneDumps(const std::string& folder, const std::string& prefix, size_t keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> dumps;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->symlink_status(ec).type() == fs::file_type::regular)
      dumps.push_back(it->path());
  }
  if (dumps.size() <= keep) return;
  std::sort(dumps.begin(), dumps.end());
  for (size_t i = 0; i + keep < dumps.size(); ++i) fs::remove(dumps[i], ec);
  LogPrint("<%s>: removed %zu old crash dumps", "main", dumps.size() - keep);
}

// Qt's X11 platform ends the process when it cannot open the display. The program runs hidden
// until the link asks for it, so with no usable display it draws offscreen instead.
void ChoosePlatform() {
  if (std::getenv("QT_QPA_PLATFORM")) return;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    if (platform::DisplayOpens()) return;
    LogPrint("<%s>: cannot open the display %s, drawing offscreen", "main", display);
  } else if (std::getenv("WAYLAND_DISPLAY")) {
    return;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int main(int argc, char** argv) {
  // One copy per user: a second start ends at once, before anything else is set up. A lock
  // that cannot be made (a read-only data folder) says nothing of another copy: the program
  // runs without it.
  platform::SingleInstance instance(GetUserDataDir(), "Vantor");
  if (instance.HeldElsewhere()) return 0;
  if (!instance.Acquired()) {
    LogPrint("<%s>: cannot make the single-instance lock %s: %s; running without it", "main",
             instance.Path().c_str(), std::strerror(instance.Error()));
    std::fprintf(stderr, "Vantor: cannot make the single-instance lock %s: %s\n",
                 instance.Path().c_str(), std::strerror(instance.Error()));
  }

  // The crash filter writes "dmp/D_DMP_<local time>.dmp" into the data folder; the dump
  // folder is created now, since nothing can be created once the process has crashed.
  PruneDumps(GetUserDataDir() + "dmp/", "D_DMP_", kKeptDumps);
  platform::CrashHandlerOptions crash;
  crash.dumpDir = GetUserDataDir() + "dmp/";
  crash.prefix = "D_DMP_";
  crash.suffix = ".dmp";
  platform::InstallCrashHandler(crash);

  // Working folder: the parent of the program's folder.
  std::error_code ec;
  std::filesystem::current_path(platform::ProgramDir() + "..", ec);
  if (ec) LogPrint("<%s>: cannot enter the program's parent folder", "main");

  // The program runs hidden until the link asks for it, so it needs no display to start.
  ChoosePlatform();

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

// One QApplication for a test binary, and a private data folder so nothing touches the user's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <optional>

#include "test_support.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"
#include "ui/soui.h"

namespace {
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_.emplace();
    dataRoot_ = folder_->path();
    setenv("APPDATA", dataRoot_.c_str(), 1);
    // No classroom client runs under this name: a window's client watch closes it.
    std::string settings = dataRoot_ + "/settings.json";
    std::ofstream(settings) << R"({"clientProcessName":"NoSuchClassroomClient","linkPort":)"
                            << testsupport::FreePort() << "}";
    setenv("TAVRIX_SETTINGS", settings.c_str(), 1);
#ifdef VANTOR_TEST_QPA
    setenv("QT_QPA_PLATFORM", VANTOR_TEST_QPA, 0);
#endif
    static int argc = 1;
    static char arg0[] = "vantor_ui_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QApplication(argc, argv);
    app_->setQuitOnLastWindowClosed(false);
    app_->setFont(SOUI::LayoutFont(15, false, "宋体"));
  }
  void TearDown() override {
    delete app_;
    folder_.reset();
  }

 private:
  QApplication* app_ = nullptr;
  std::optional<testsupport::TempDir> folder_;
  std::string dataRoot_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

std::string TestDataRoot() { return getenv("APPDATA"); }

/*
 * Makes temporary folders for tests, points APPDATA at one while a DataFolder lives, and finds the
 * build and source folders.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

DataFolder::DataFolder() {
  if (const char* old = getenv("APPDATA")) {
    hadAppData_ = true;
    oldAppData_ = old;
  }
  setenv("APPDATA", path().c_str(), 1);
}

// Runs before the TempDir base's destructor, so APPDATA is put back before the folder goes.
// hadAppData_ tells an unset variable from an empty one.
DataFolder::~DataFolder() {
  if (hadAppData_)
    setenv("APPDATA", oldAppData_.c_str(), 1);
  else
    unsetenv("APPDATA");
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An empty variable counts as unset; a binary at /x/build/tests/foo then gives /x/build.
std::string BuildDir() {
  if (const char* v = getenv("TAVRIX_BUILD_DIR"); v && *v) return v;
  // Test binaries live in <build>/tests/.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

std::string SourceDir() {
  const char* v = getenv("TAVRIX_SOURCE_DIR");
  return v && *v ? v : ".";
}

std::string TestCaDir() { return BuildDir() + "/test-ca"; }

}  // namespace testsupport

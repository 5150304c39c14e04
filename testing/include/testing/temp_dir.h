#pragma once
// Temporary folders for tests, and the few file helpers the tests share.
#include <string>

namespace testsupport {

// A fresh folder under the temporary directory, removed with everything in it when the object
// ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// A private data folder for one test: APPDATA points at a fresh temporary folder while the
// object lives, and back at what it was after.
class DataFolder : public TempDir {
 public:
  DataFolder();
  ~DataFolder();
  // "<folder>/TavrixData/"
  std::string Data() const { return path() + "/TavrixData/"; }

 private:
  bool hadAppData_ = false;
  std::string oldAppData_;
};

std::string ReadFile(const std::string& path);
// Creates the missing folders on the way; replaces the file.
void WriteFile(const std::string& path, const std::string& text);

// The build folder: TAVRIX_BUILD_DIR, else the folder above the test binary's.
std::string BuildDir();
// The source tree: TAVRIX_SOURCE_DIR, else the current folder.
std::string SourceDir();
// The test CA made by the build's make_test_ca fixture (ca.pem, server.pem, ...).
std::string TestCaDir();

}  // namespace testsupport

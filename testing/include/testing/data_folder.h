/*
 * Redirects APPDATA to a unique temporary folder and deletes that folder with the object; the two
 * free functions move whole files in and out as bytes.
 */
#pragma once
// A private data folder for one test: APPDATA points into a fresh temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testenv {
struct DataFolder {
  std::string root;
  DataFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrix-data-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable buffer.
    root = mkdtemp(tmpl.data());
    setenv("APPDATA", root.c_str(), 1);
  }
  ~DataFolder() { std::filesystem::remove_all(root); }
  std::string Data() const { return root + "/TavrixData/"; }
};

// A file that cannot be opened reads as "".
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
}  // namespace testenv

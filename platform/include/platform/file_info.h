#pragma once
// What the programs ask of a file without reading it: its kind, size and identity, and whether
// it can be opened for reading now.
#include <cstdint>
#include <string>

namespace platform {

struct FileInfo {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  // The file itself, whatever name it goes by (device and inode): a file renamed keeps it, a new
  // file under an old name gets another.
  std::string id;
};

// False when the path names nothing that can be looked at; `error` (when given) then holds the
// system's error number.
bool GetFileInfo(const std::string& path, FileInfo& info, int* error = nullptr);

// 0 when the file opens for reading now, else the system's error number.
int OpenForReadingError(const std::string& path);

}  // namespace platform

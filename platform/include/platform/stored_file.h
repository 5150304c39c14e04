#pragma once
// Files the programs keep between runs. A rewrite never happens in place: the new content goes
// to a temporary file beside the old one, is synced, and is renamed over it, so a process that
// dies at any moment leaves the old content or the new one, never a mix or an empty file.
#include <string>

namespace platform {
// Replaces the content of `path` (created when missing; a new file is the user's alone, 0600,
// an existing one keeps its mode). False, with the old file untouched, on any failure.
bool ReplaceFileContent(const std::string& path, const std::string& content);
// Reads the whole file; false when it cannot be opened.
bool ReadFileContent(const std::string& path, std::string& content);
// Appends `text` and syncs it (a new file gets mode 0600). A tail that an interrupted earlier
// append left without its final line feed is ended first, so the new text starts a line of its own.
bool AppendLinesToFile(const std::string& path, const std::string& text);

// Creates `path` empty when it is missing (mode 0600); true when it can be opened
// for reading afterwards.
bool EnsureReadableFile(const std::string& path);

// An exclusive advisory lock on the file `path` (created 0600 when missing), waited for and held
// while the object lives: serialises writers of one file across threads and processes. Without
// the lock file (no folder, no permission) nothing is held and nothing waits.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
}  // namespace platform

#pragma once
// Files the programs keep between runs. A rewrite never happens in place: the new content goes
// to a temporary file beside the old one, is synced, and is renamed over it, so a process that
// dies at any moment leaves the old content or the new one, never a mix or an empty file.
#include <string>

namespace platform {
// Replaces the content of `path` (created when missing; a new file gets mode 0644 less the
// umask, an existing one keeps its mode). False, with the old file untouched, on any failure.
bool ReplaceFileContent(const std::string& path, const std::string& content);
// Reads the whole file; false when it cannot be opened.
bool ReadFileContent(const std::string& path, std::string& content);
// Appends `text` and syncs it. A tail that an interrupted earlier append left without its
// final line feed is ended first, so the new text starts a line of its own.
bool AppendLinesToFile(const std::string& path, const std::string& text);
}  // namespace platform

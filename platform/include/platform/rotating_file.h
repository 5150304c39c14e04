#pragma once
// The rotation of the log files: "<path>" becomes "<path>.1", each older "<path>.i" moves up to
// "<path>.i+1" and "<path>.<keep>" is dropped. The caller closes the file first and opens a
// fresh one after; each log keeps its own limit and line form.
#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {
void RotateFiles(const std::string& path, int keep);
// One log line onto a file opened for appending, flushed at once: the bytes go to the file in
// one system call (more only if the system takes part of them), past the stream's buffer, which
// the logs leave empty. False when the file refused them.
bool AppendFlushed(FILE* file, const char* data, size_t size);
// fopen for writing ("a" or "w", with "b" or "+"), except that a file it creates is the user's
// alone (0600): logs and recordings hold what other users must not read. An existing file keeps
// its mode. Null (errno set) on failure or for a reading mode.
FILE* OpenPrivateFile(const std::string& path, const char* mode);
// All of `size` bytes onto a descriptor, resumed after interruptions and partial writes.
bool WriteAll(int fd, const char* data, size_t size);
}  // namespace platform

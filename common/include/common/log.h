#pragma once
// QvDevice.log: "[MM-DD hh:mm:ss.mmm]: message" lines, flushed one by one, rotated at 2 MiB
// keeping QvDevice.log.1 and QvDevice.log.2.
#include <string>

// printf-style; callers pass a constant format and begin it with "<%s>" and their Class::Method.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string GetLogTime();
std::string GetLogPath();

namespace vantor_log {
// Tests: close the file and forget the cached path so the next line opens it anew.
void ResetForTesting();
}  // namespace vantor_log

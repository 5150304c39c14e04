#pragma once
// Tavrix.log: records of one space, a compact JSON object {"info","logType","time"}, a line feed
// and an empty line; rotated at 2 MiB keeping Tavrix.log.1 and Tavrix.log.2.
#include <json/json.h>

#include <mutex>
#include <string>

void LogCommon(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTyped(const Json::Value& value, const char* typeName);
std::string FormatLogTime();
std::string GetAddonLogPath();

class JsonLogger {
 public:
  static JsonLogger& Instance();
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a finished text: one space, the text, a line feed.
  void WriteLine(const std::string& text);
  // A line already in its file form (" " + text + line feed); the lock covers only its write.
  // `ascii`: the caller saw only ASCII in it, so it needs no UTF-8 check.
  void WriteFinishedLine(const std::string& line, bool ascii = false);
  // A finished line known to be valid UTF-8, in the caller's memory.
  void WriteValidLine(const char* line, size_t size);
  // Tests: close the file and forget the path so the next record opens it anew.
  void ResetForTesting();

 private:
  JsonLogger();
  ~JsonLogger();
  void Open();
  void Rotate();
  std::mutex mutex_;
  FILE* file_ = nullptr;
  long size_ = 0;  // bytes in the file, kept so the size check needs no system call
  std::string path_;
};

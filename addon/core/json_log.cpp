/*
 * Appends JSON records to the addon's log file. LogCommon and LogTyped wrap their text or value in
 * a record, and the single JsonLogger writes it under its mutex, opening the file when needed.
 * After each write the size is checked, and a full file is moved aside.
 */
#include "json_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "vantor/services/common.h"

namespace {
constexpr long kRotateBytes = 2 * 1024 * 1024;
constexpr size_t kInfoBytes = 3072;

void WriteRecord(const char* type, const Json::Value& info) {
  Json::Value record(Json::objectValue);
  record["logType"] = type;
  record["time"] = FormatLogTime();
  record["info"] = info;
  // The record goes through "%s" because a percent sign in logged text would otherwise be read as
  // a format directive.
  JsonLogger::Instance().Write("%s", platform::ToCompactJson(record).c_str());
}
}  // namespace

std::string FormatLogTime() {
  platform::LocalStamp s = platform::NowLocal();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d", s.year, s.month, s.day, s.hour,
                s.minute, s.second, s.millisecond);
  return buf;
}

std::string GetAddonLogPath() {
  std::string dir = GetDataDir() + "log";
  if (!platform::IsDir(dir)) platform::MakeDir(dir);
  return dir + "/Tavrix.log";
}

void LogCommon(const char* format, ...) {
  char info[kInfoBytes];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(info, sizeof info, format, args);
  va_end(args);
  if (n < 0) info[0] = '\0';
  WriteRecord("common", Json::Value(info));
}

void LogTyped(const Json::Value& value, const char* typeName) {
  WriteRecord(typeName ? typeName : "", value);
}

JsonLogger& JsonLogger::Instance() {
  static JsonLogger logger;
  return logger;
}

JsonLogger::JsonLogger() {
  std::lock_guard<std::mutex> lock(mutex_);
  Open();
}

// The caller holds mutex_. A failed fopen leaves file_ null, so the next Write tries again.
void JsonLogger::Open() {
  if (path_.empty()) path_ = GetAddonLogPath();
  if (!file_) file_ = std::fopen(path_.c_str(), "a");
}

void JsonLogger::Write(const char* format, ...) {
  std::lock_guard<std::mutex> lock(mutex_);
  Open();
  if (!file_) return;
  std::fputc(' ', file_);
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
  std::fputc('\n', file_);
  Rotate();
}

void JsonLogger::Rotate() {
  // After an append and a flush, ftell gives the file's size; below 2097152 bytes nothing moves.
  std::fflush(file_);
  if (std::ftell(file_) < kRotateBytes) return;
  std::fclose(file_);
  file_ = nullptr;
  // The oldest file goes first to free its name, then each remaining one moves up a number; at
  // most two old files remain.
  std::remove((path_ + ".2").c_str());
  if (platform::FileExists(path_ + ".1")) std::rename((path_ + ".1").c_str(), (path_ + ".2").c_str());
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  Open();
}

void JsonLogger::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
}

#include "json_log.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"
#include "platform/json.h"
#include "platform/rotating_file.h"
#include "platform/text.h"
#include "common/common.h"

namespace {
// Set when the logger has been destroyed at exit: records logged later (from other statics'
// destructors) are dropped instead of reaching a closed file and a destroyed lock.
std::atomic<bool> g_loggerGone{false};
bool LoggerGone() { return g_loggerGone.load(); }

constexpr long kRotateBytes = 2 * 1024 * 1024;
constexpr int kKeptFiles = 2;
constexpr size_t kInfoBytes = 3072;

// Built in memory owned by the call; only the file write takes the logger's lock. The members
// are in byte order ("info", "logType", "time"); texts from outside go through the JSON library.
void WriteRecord(const std::string& type, const std::string& infoJson) {
  std::string record;
  record.reserve(infoJson.size() + 80);
  record += "{\"info\":";
  record += infoJson;
  record += ",\"logType\":";
  record += platform::QuoteJsonText(type);
  record += ",\"time\":\"";
  record += FormatLogTime();
  record += "\"}\n";
  if (LoggerGone()) return;
  JsonLogger::Instance().WriteLine(record);
}

void Put2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Calendar fields are worked out once per second per thread; the milliseconds belong to the
// same clock reading.
struct StampCache {
  time_t second = -1;
  tm local{};
};
}  // namespace

std::string FormatLogTime() {
  thread_local StampCache cache;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cache.second) {
    localtime_r(&ts.tv_sec, &cache.local);
    cache.second = ts.tv_sec;
  }
  const tm& t = cache.local;
  // "%d-%02d-%02d %02d:%02d:%02d.%03d", digit by digit: this runs for every record.
  std::string out = std::to_string(t.tm_year + 1900);
  out += '-';
  Put2(out, t.tm_mon + 1);
  out += '-';
  Put2(out, t.tm_mday);
  out += ' ';
  Put2(out, t.tm_hour);
  out += ':';
  Put2(out, t.tm_min);
  out += ':';
  Put2(out, t.tm_sec);
  out += '.';
  int ms = static_cast<int>(ts.tv_nsec / 1000000);
  out += static_cast<char>('0' + ms / 100);
  Put2(out, ms % 100);
  return out;
}

std::string GetAddonLogPath() {
  std::string dir = GetDataDir() + "log";
  if (!platform::IsDir(dir)) platform::MakeDir(dir);
  return dir + "/Tavrix.log";
}

void LogCommon(const char* format, ...) {
  // At most 3071 bytes are kept, cut between two characters: the few bytes past the limit show
  // whether the character at the limit is whole.
  char info[kInfoBytes + 4];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(info, sizeof info, format, args);
  va_end(args);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof info - 1);
  std::string text(info, len);
  text.resize(platform::Utf8PrefixLength(text, kInfoBytes - 1));
  WriteRecord("common", platform::QuoteJsonText(text));
}

void LogTyped(const Json::Value& value, const char* typeName) {
  WriteRecord(typeName ? typeName : "", platform::ToCompactJsonLine(value));
}

JsonLogger::~JsonLogger() {
  std::lock_guard<std::mutex> lock(mutex_);
  g_loggerGone = true;
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

JsonLogger& JsonLogger::Instance() {
  static JsonLogger logger;
  return logger;
}

// The file is opened by the first record, not by the instance's construction.
JsonLogger::JsonLogger() = default;

void JsonLogger::Open() {
  if (path_.empty()) path_ = GetAddonLogPath();
  if (file_) return;
  file_ = std::fopen(path_.c_str(), "a");
  if (file_ && std::fseek(file_, 0, SEEK_END) == 0) size_ = std::ftell(file_);
}

void JsonLogger::Write(const char* format, ...) {
  // " " + the formatted text + "\n", expanded before the lock.
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  char buffer[4096];
  std::string text;
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
    text.assign(buffer, static_cast<size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  va_end(args);
  WriteLine(text);
}

void JsonLogger::WriteLine(const std::string& raw) {
  if (g_loggerGone) return;
  // Every line is valid UTF-8 for the readers of the log: bytes that are not (say, received on
  // the link) become U+FFFD. Valid text passes unchanged and uncopied.
  std::string fixed;
  if (!platform::IsValidUtf8(raw)) fixed = platform::SanitizeUtf8(raw);
  const std::string& text = fixed.empty() ? raw : fixed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_loggerGone) return;
  Open();
  if (!file_) return;
  std::fputc(' ', file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  size_ += static_cast<long>(text.size() + 2);
  Rotate();
}

void JsonLogger::Rotate() {
  if (size_ < kRotateBytes) return;
  std::fclose(file_);
  file_ = nullptr;
  platform::RotateFiles(path_, kKeptFiles);
  Open();
}

void JsonLogger::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  path_.clear();
}

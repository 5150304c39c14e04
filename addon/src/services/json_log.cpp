#include "json_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/rotating_file.h"
#include "platform/text.h"
#include "common/common.h"

namespace {
// Set when the logger has been destroyed at exit: records logged later (from other statics'
// destructors) are dropped instead of reaching a closed file and a destroyed lock. An atomic on
// its own, outside the logger: it is read after the logger and its lock are gone.
std::atomic<bool> g_loggerGone{false};
bool LoggerGone() { return g_loggerGone.load(); }

constexpr long kRotateBytes = 2 * 1024 * 1024;
constexpr int kKeptFiles = 2;
constexpr size_t kInfoBytes = 3072;

// "YYYY-MM-DD hh:mm:ss.mmm" into `out` (room for platform::kMaxStampText), returning its length;
// the calendar fields are worked out once per second per thread.
size_t WriteLogTime(char* out) {
  thread_local platform::LocalStampCache cache;
  return cache.NowText(out);
}
void AppendLogTime(std::string& out) {
  char text[platform::kMaxStampText];
  out.append(text, WriteLogTime(text));
}

// Whether a text is printable ASCII with no quote or backslash: it goes into a JSON string as it
// stands and is valid UTF-8. One table look-up a byte, no branch.
constexpr auto kPlainBytes = [] {
  std::array<unsigned char, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
bool PlainAscii(const char* text, size_t len) {
  unsigned char plain = 1;
  for (size_t i = 0; i < len; ++i) plain &= kPlainBytes[static_cast<unsigned char>(text[i])];
  return plain != 0;
}

// A text as a JSON string; texts with nothing to escape (most log lines) skip the writer.
// Returns whether the text was plain ASCII (then it is valid UTF-8 without a further look).
bool AppendQuoted(std::string& out, const char* text, size_t len) {
  unsigned char high = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    high |= c;
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      out += platform::QuoteJsonText(std::string(text, len));
      return false;
    }
  }
  out += '"';
  out.append(text, len);
  out += '"';
  return high < 0x80;
}

// The whole line, " " + record + line feed + line feed, is built in memory owned by the call;
// only the file write takes the logger's lock. The members are in byte order ("info",
// "logType", "time"); texts from outside go through the JSON library.
// Each thread keeps its line's storage from one record to the next. A record written after the
// thread's own objects are gone (from a static's destructor at exit) builds in storage of its
// own: the flag has no destructor, so it can still be read then.
thread_local bool t_lineGone = false;
struct LineStorage {
  std::string text;
  ~LineStorage() { t_lineGone = true; }
};

void WriteRecord(const char* type, const char* info, size_t infoLen, const std::string* infoJson) {
  std::string own;
  std::string* kept = nullptr;
  if (!t_lineGone) {
    thread_local LineStorage storage;
    kept = &storage.text;
  }
  std::string& line = kept ? *kept : own;
  line.clear();
  line += " {\"info\":";
  bool ascii = false;
  if (infoJson)
    line += *infoJson;
  else
    ascii = AppendQuoted(line, info, infoLen);
  line += ",\"logType\":";
  ascii = AppendQuoted(line, type, std::strlen(type)) && ascii;
  line += ",\"time\":\"";
  AppendLogTime(line);
  line += "\"}\n\n";
  if (LoggerGone()) return;
  JsonLogger::Instance().WriteFinishedLine(line, ascii);
}
}  // namespace

std::string FormatLogTime() {
  std::string out;
  AppendLogTime(out);
  return out;
}

std::string GetAddonLogPath() {
  std::string dir = GetDataDir() + "log";
  if (!platform::IsDir(dir)) platform::MakeDir(dir);
  return dir + "/Tavrix.log";
}

void LogCommon(const char* format, ...) {
  // The text is formatted in place inside the record: most texts are plain ASCII, and their
  // record is finished around them in this buffer; the others take the general way.
  static constexpr char kHead[] = " {\"info\":\"";
  static constexpr char kMiddle[] = "\",\"logType\":\"common\",\"time\":\"";
  static constexpr char kEnd[] = "\"}\n\n";
  constexpr size_t kHeadLen = sizeof kHead - 1, kMiddleLen = sizeof kMiddle - 1;
  constexpr size_t kEndLen = sizeof kEnd - 1;
  // At most 3071 bytes are kept, cut between two characters: the few bytes past the limit show
  // whether the character at the limit is whole.
  constexpr size_t kInfoRoom = kInfoBytes + 4;
  char line[kHeadLen + kInfoRoom + kMiddleLen + platform::kMaxStampText + kEndLen];
  char* info = line + kHeadLen;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(info, kInfoRoom, format, args);
  va_end(args);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kInfoRoom - 1);
  if (len > kInfoBytes - 1)
    len = platform::Utf8PrefixLength(std::string(info, len), kInfoBytes - 1);
  if (!PlainAscii(info, len)) return WriteRecord("common", info, len, nullptr);
  std::memcpy(line, kHead, kHeadLen);
  char* p = info + len;
  std::memcpy(p, kMiddle, kMiddleLen);
  p += kMiddleLen;
  p += WriteLogTime(p);
  std::memcpy(p, kEnd, kEndLen);
  p += kEndLen;
  if (LoggerGone()) return;
  JsonLogger::Instance().WriteValidLine(line, static_cast<size_t>(p - line));
}

void LogTyped(const Json::Value& value, const char* typeName) {
  const std::string info = platform::ToCompactJsonLine(value);
  WriteRecord(typeName ? typeName : "", nullptr, 0, &info);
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
  file_ = platform::OpenPrivateFile(path_, "a");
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
  std::string line;
  line.reserve(raw.size() + 2);
  line += ' ';
  line += raw;
  line += '\n';
  WriteFinishedLine(line);
}

void JsonLogger::WriteFinishedLine(const std::string& raw, bool ascii) {
  if (g_loggerGone) return;
  // Every line is valid UTF-8 for the readers of the log: bytes that are not (say, received on
  // the link) become U+FFFD. Valid text passes unchanged and uncopied.
  if (!ascii && !platform::IsValidUtf8(raw)) {
    const std::string fixed = platform::SanitizeUtf8(raw);
    WriteValidLine(fixed.data(), fixed.size());
  } else {
    WriteValidLine(raw.data(), raw.size());
  }
}

void JsonLogger::WriteValidLine(const char* line, size_t size) {
  if (g_loggerGone) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (g_loggerGone) return;
  if (!file_) Open();
  if (!file_) return;
  platform::AppendFlushed(file_, line, size);
  size_ += static_cast<long>(size);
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

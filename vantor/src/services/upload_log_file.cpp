#include "services/upload_log_file.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "common/common.h"
#include "common/log.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/stored_file.h"
#include "platform/text.h"

namespace {
constexpr auto kStopWait = std::chrono::milliseconds(500);

// The lesson id and the user tag become one level of the object key each: no separators, no
// "." or ".." (empty is allowed: a log upload before any lesson).
bool PlainName(const std::string& s) {
  return s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos;
}

std::string BaseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  // No extension: Tavrix.log and its rotated Tavrix.log.1 share one object.
  return name.substr(0, name.find('.'));
}
}  // namespace

CUploadLogFile& CUploadLogFile::GetInstance() {
  // Never destroyed: a pass left running by a stop may still use it while the process ends.
  static CUploadLogFile* const instance = new CUploadLogFile;
  return *instance;
}

CUploadLogFile::CUploadLogFile() = default;

CUploadLogFile::~CUploadLogFile() {
  StopThread();
  // The object cannot go while its thread runs: a thread the stop left is waited for here.
  JoinLeftThread();
}

void CUploadLogFile::JoinLeftThread() {
  if (!leftThread_.joinable()) return;
  leftThread_.join();
  OssDeinitialize();
}

void CUploadLogFile::AddFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& f : files_)
    if (f == path) return;
  files_.push_back(path);
}

void CUploadLogFile::SetLessonId(const std::string& lessonId) {
  std::lock_guard<std::mutex> lock(mutex_);
  lessonId_ = lessonId;
}

void CUploadLogFile::SetUserTag(const std::string& userTag) {
  std::lock_guard<std::mutex> lock(mutex_);
  userTag_ = userTag;
}

void CUploadLogFile::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  startSignal_ = true;
  wake_.notify_all();
}

void CUploadLogFile::StartThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
  }
  // A thread an earlier stop left still sees its stop; it ends before the new one starts.
  JoinLeftThread();
  std::lock_guard<std::mutex> lock(mutex_);
  stopSignal_ = false;
  runEnded_ = false;
  thread_ = std::thread([this] {
    Run();
    std::lock_guard<std::mutex> lock(mutex_);
    runEnded_ = true;
    wake_.notify_all();
  });
  OssInitialize();
}

void CUploadLogFile::StopThread() {
  std::thread thread;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopSignal_ = true;
    wake_.notify_all();
    // A pass checks the stop between files and its transfer every 50 ms; the caller (the
    // window's thread) never waits longer than this.
    if (!wake_.wait_for(lock, kStopWait, [this] { return runEnded_; })) {
      LogPrint("<%s> upload still running after 500 ms, left to end by itself",
               "CUploadLogFile::StopThread");
      // Kept with its stop signalled until a later start or the end of the object.
      leftThread_ = std::move(thread_);
      return;
    }
    thread.swap(thread_);
  }
  thread.join();
  OssDeinitialize();
  std::lock_guard<std::mutex> lock(mutex_);
  stopSignal_ = false;
}

void CUploadLogFile::SetSettingsForTesting(const OssSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
  settingsSet_ = true;
}

void CUploadLogFile::SetMarksPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  marksPath_ = path;
  marksLoaded_ = false;
  marks_.clear();
}

int CUploadLogFile::PassesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

std::string CUploadLogFile::ObjectKey(const std::string& path, const std::string& lessonId,
                                      const std::string& userTag, int year, int month, int day) {
  if (!PlainName(lessonId) || !PlainName(userTag)) return "";
  char key[256];
  int n = std::snprintf(key, sizeof(key), "logfiles/%d-%d-%d/%s/%s_%s.log", year, month, day,
                        lessonId.c_str(), BaseName(path).c_str(), userTag.c_str());
  if (n < 0 || n >= static_cast<int>(sizeof(key))) return "";
  return key;
}

std::vector<std::string> CUploadLogFile::DefaultFiles() {
  const std::string data = GetDataDir();
  std::vector<std::string> files = {data + "log/Tavrix.log.1",      data + "log/Tavrix.log",
                                    data + "log/qv_webrtc.log",     data + "log/QvDevice.log.1",
                                    data + "log/QvDevice.log",      data + "log/qvrtc.log",
                                    data + "log/qvlibwebsocket.log"};
  const std::string agora = GetAgoraLogDir();
  files.push_back(agora + "agorasdk.log");
  files.push_back(agora + "agorasdk_1.log");
  const std::string tx = platform::ExecutableDir() + "txsdklog/";
  const std::string stamp = GetDateStamp();
  for (const char* prefix : {"ilivesdk_", "imsdk_", "QAVSDK_"})
    files.push_back(tx + prefix + stamp + ".log");
  return files;
}

void CUploadLogFile::LoadMarks() {
  if (marksLoaded_) return;
  marksLoaded_ = true;
  if (marksPath_.empty()) marksPath_ = GetDataDir() + "log/upload_marks.json";
  std::string text;
  Json::Value root;
  if (!platform::ReadFileContent(marksPath_, text) || !Json::Reader().parse(text, root) ||
      !root.isObject())
    return;
  for (const std::string& name : root.getMemberNames())
    if (root[name].isUInt64()) marks_[name] = root[name].asUInt64();
}

void CUploadLogFile::SaveMarks() {
  Json::Value root(Json::objectValue);
  for (const auto& [id, bytes] : marks_) root[id] = Json::UInt64(bytes);
  if (!platform::ReplaceFileContent(marksPath_, platform::ToCompactJson(root)))
    LogPrint("<%s> marks not saved: %s", "CUploadLogFile::SaveMarks", marksPath_.c_str());
}

void CUploadLogFile::PruneMarks(const std::vector<std::string>& files) {
  // A mark is needed while one of the registered paths still names its file; a file rotated
  // out of the list or deleted never gets appended again, and its inode may be reused by a new
  // file that must start from its first byte.
  std::set<std::string> live;
  for (const std::string& path : files) {
    platform::FileInfo file;
    if (platform::GetFileInfo(path, file)) live.insert(file.id);
  }
  const size_t before = marks_.size();
  std::erase_if(marks_, [&](const auto& mark) { return !live.count(mark.first); });
  if (marks_.size() != before) SaveMarks();
}

bool CUploadLogFile::UploadFile(const std::string& path, const std::string& lessonId,
                                const std::string& tag) {
  const std::string utf8 = AnsiToUtf8(platform::PathToAnsi(path));
  LogPrint("%s", utf8.c_str());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string key =
      ObjectKey(utf8, lessonId, tag, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (key.empty()) {
    LogPrint("<%s> lesson id or user tag not a plain name", "CUploadLogFile::UploadFile");
    return false;
  }
  LogPrint("strDestFileName path: %s", key.c_str());

  // What the file gained since the last append of this file (by inode: a rotated or emptied
  // file starts again at 0). Only a regular file is read, never through a link at its name and
  // never waiting on a pipe or device.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LogPrint("<%s> skipped %s: %s", "CUploadLogFile::UploadFile", utf8.c_str(),
             std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LogPrint("<%s> skipped %s: not a regular file", "CUploadLogFile::UploadFile", utf8.c_str());
    ::close(fd);
    return false;
  }
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t from = marks_.count(id) ? marks_[id] : 0;
  if (from > size) from = 0;
  if (from == size) {
    ::close(fd);
    return true;  // nothing new
  }
  std::string body(size - from, '\0');
  size_t got = 0;
  while (got < body.size() && !stopSignal_) {
    const ssize_t n =
        ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  // A last line still being written is sent by the next pass.
  size_t end = body.rfind('\n');
  if (end == std::string::npos) return true;
  body.resize(end + 1);
  if (stopSignal_) return false;

  OssResult head = OssHeadObject(settings_, key, &stopSignal_);
  // No answer (cancelled by the stop, or the service unreachable): this file waits for a later
  // pass; appending at a guessed position could only fail or send a part twice.
  if (head.status == 0 || stopSignal_) {
    LogPrint("<%s> no answer to the object's look-up: %s", "CUploadLogFile::UploadFile",
             head.errorCode.c_str());
    return false;
  }
  uint64_t position = 0;
  if (head.status >= 200 && head.status <= 299) {
    auto type = head.headers.find("x-oss-object-type");
    std::string typeText = type == head.headers.end() ? "" : type->second;
    if (typeText.rfind("Appendable", 0) != 0) {
      LogPrint("object[%s]'s type[%s] is not Appendable\n", utf8.c_str(), typeText.c_str());
      return false;
    }
    auto next = head.headers.find("x-oss-next-append-position");
    if (next != head.headers.end()) position = std::strtoull(next->second.c_str(), nullptr, 10);
  }
  OssResult append = OssAppendObject(settings_, key, position, body, &stopSignal_);
  if (append.status < 200 || append.status > 299) {
    LogPrint("append object from file failed,  errcode:%s ,info:%s", append.errorCode.c_str(),
             append.errorMessage.c_str());
    return false;
  }
  LogPrint("append object from file succeeded");
  marks_[id] = from + body.size();
  SaveMarks();
  return true;
}

void CUploadLogFile::Run() {
  for (;;) {
    std::vector<std::string> files;
    std::string lessonId, tag;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopSignal_.load() || startSignal_; });
      if (stopSignal_) return;
      startSignal_ = false;
      files = files_;
      lessonId = lessonId_;
      tag = userTag_;
      if (!settingsSet_) {
        const ServiceSettings& s = GetServiceSettings();
        settings_ = OssSettings{s.ossEndpoint, s.ossAccessKeyId, s.ossAccessKeySecret, s.ossBucket};
      }
    }
    LoadMarks();
    for (const std::string& path : files) {
      if (path.empty() || !platform::FileExists(path)) continue;
      if (stopSignal_) break;
      UploadFile(path, lessonId, tag);
    }
    PruneMarks(files);
    std::lock_guard<std::mutex> lock(mutex_);
    ++passes_;
    wake_.notify_all();
    if (stopSignal_) return;
  }
}

void StartUploadLogThread() {
  CUploadLogFile& uploader = CUploadLogFile::GetInstance();
  uploader.StartThread();
  for (const std::string& path : CUploadLogFile::DefaultFiles()) uploader.AddFile(path);
}

void OnUploadOssFile(const std::string& userId, const std::string& lessonId) {
  CUploadLogFile& uploader = CUploadLogFile::GetInstance();
  uploader.SetUserTag(userId.size() > 5 ? userId.substr(userId.size() - 5) : userId);
  uploader.SetLessonId(lessonId);
  uploader.Start();
}

void StopUploadLogThread() { CUploadLogFile::GetInstance().StopThread(); }

#pragma once
// Analytics: key points and the device-information event become events that are uploaded one
// by one; events whose upload failed wait in the cache file `cachedata` (one JSON text a line),
// which timer 6 drains in batches of at most 30.
#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/http_task_queue.h"

struct KeyPoint {
  std::string eid;
  std::string ep;
  int32_t ev = 0;
  // `eid` and `ep` when strings, `ev` when an integer; the rest stays empty or 0.
  static KeyPoint Parse(const std::string& text);
  // {"eid":..,"ep":.. only when not empty,"ev":.. only when above 0}, compact.
  std::string ToJson() const;
};

// The cache file; every operation takes the mutex for its own file access.
class FileQueue {
 public:
  // limit: the most bytes the file holds after any write (0: no limit); an append that would
  // pass it first drops the oldest lines, down to three quarters of it, and logs how many.
  explicit FileQueue(std::string path, int64_t limit = 0) : path_(std::move(path)), limit_(limit) {}
  int64_t Size();
  bool ReadAll(std::vector<std::string>& lines);
  bool Rewrite(const std::vector<std::string>& lines);
  bool Append(const std::vector<std::string>& lines);
  // n: -1 for all, else at least 0.
  bool Pop(std::vector<std::string>& out, int n);
  // When the file is larger than `limit`, drops lines from the oldest on until the dropped
  // lines' lengths exceed the excess; one locked step, so no append falls between.
  bool Trim(int64_t limit);
  const std::string& Path() const { return path_; }

 private:
  int64_t SizeLocked();
  bool ReadAllLocked(std::vector<std::string>& lines);
  bool ReadContentLocked(std::string& content);
  // The file becomes `content` from `from` on, its last line ended.
  bool ReplaceFromLocked(const std::string& content, size_t from);
  bool WriteLocked(const std::vector<std::string>& lines, const char* mode);
  std::mutex mutex_;  // every access to the file
  std::string path_;
  const int64_t limit_;
};

// The module and lesson state an event carries, read when the event is built (JavaScript
// thread) and the API base address of the current environment.
struct BiContext {
  uint32_t userId = 0;
  std::string roleName;
  std::string lessonId;
  std::string roomId;
  uint32_t localUid = 0;
  std::string channelName;
  std::string deviceId = "123456";
  std::string apiBaseUrl;
};

class BuriedPoint : public HttpDropCache {
 public:
  static constexpr int64_t kCacheLimit = 2097152;
  static constexpr int kBatchSize = 30;

  // The process-wide instance: cache "<data folder>cachedata", the process-wide task queue.
  static BuriedPoint& GetInstance();
  // Tests: an instance with its own cache file and queue.
  BuriedPoint(std::string cachePath, HttpTaskQueue* queue);

  void SetContextProvider(std::function<BiContext()> provider);

  void PostDeviceInfo();
  void PostKeyPoint(const std::string& keyPointJson);
  // A key point that cannot be sent now (the process is ending): its event is dropped through
  // the queue, so it reaches the cache with the queue's other drops.
  void CacheKeyPoint(const std::string& keyPointJson);
  // Dropped events, in one append.
  void CacheLines(const std::vector<std::string>& lines) override;
  // Timer 6: posts one flush task (it runs SendFileCacheMessage on the worker).
  void OnFileCacheTimer();

  void PostSingleToFileCache(const std::string& eventText);
  bool PostMultipleToFileCache(const std::string& jsonArrayText);
  // The flush, on the HTTP worker: trim once per process, pop at most 30, post them as a batch.
  bool SendFileCacheMessage(const std::string& apiBaseUrl);

  // The event texts (compact JSON and a line feed); each call counts one event.
  std::string BuildKeyPointEvent(const KeyPoint& point);
  std::string BuildDeviceInfoEvent();

  FileQueue* fileQueue() { return fileQueue_.get(); }
  // Tests: the screen size and language the device-information event reports.
  void SetSystemForTesting(int screenWidth, int screenHeight, std::string language);

 private:
  void AddCommon(Json::Value& event, int tt, const BiContext& context);
  void Send(const std::string& eventText, const BiContext& context);
  BiContext Context();

  HttpTaskQueue* queue_;
  std::function<BiContext()> provider_;  // set by InitModule before the first event
  std::mutex counterLock_;
  uint32_t counter_ = 0;  // guarded by counterLock_
  std::unique_ptr<FileQueue> fileQueue_;
  bool trimmed_ = false;  // HTTP worker only
  // Set by tests before the first event.
  bool systemOverride_ = false;
  int screenWidth_ = 0, screenHeight_ = 0;
  std::string language_;
};

// The system default language as the event names it, from a POSIX locale name ("zh_CN.UTF-8").
std::string LanguageNameFromLocale(const std::string& locale);

class UploadBiData : public HttpTask {
 public:
  UploadBiData(BuriedPoint* owner, std::string url, std::string body);
  bool Run() override;
  void OnFinish(bool ok) override;
  // Never sent (the queue stopped): back into the cache for the next start.
  HttpDropCache* DropCache() override { return owner_; }
  void DropLines(std::vector<std::string>& lines) override;
  long Status() const { return status_; }

 private:
  BuriedPoint* owner_;
  std::string url_;
  std::string body_;
  long status_ = 0;
};

class UploadBiDataBatch : public HttpTask {
 public:
  UploadBiDataBatch(BuriedPoint* owner, std::string url, std::string body);
  bool Run() override;
  void OnFinish(bool ok) override;
  // Never sent (the queue stopped): back into the cache for the next start.
  HttpDropCache* DropCache() override { return owner_; }
  void DropLines(std::vector<std::string>& lines) override;

 private:
  BuriedPoint* owner_;
  std::string url_;
  std::string body_;
};

class UploadBiFileCache : public HttpTask {
 public:
  UploadBiFileCache(BuriedPoint* owner, std::string apiBaseUrl);
  bool Run() override;

 private:
  BuriedPoint* owner_;
  std::string apiBaseUrl_;
};

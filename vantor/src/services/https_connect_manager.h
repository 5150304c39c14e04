#pragma once
// Vantor's HTTP services: the server ping and the client-IP look-up (network test), the
// action-data report (an abnormal end of the classroom client) and the recording upload, which
// alone runs queued on the manager's worker thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/common.h"

// The recording upload's record handed to the window: kind 0 started, 1 progress, 2 done,
// -2 failed; value the percent (kind 1), 100 once the server answered, else 0.
struct _UploadFileInfo {
  int kind = 0;
  int value = 0;
  std::string text;      // failure text (UTF-8) when the upload did not reach the server
  std::string filePath;  // the file (file-system bytes), empty in progress records
};

// The network test's record: average round trip of the answered pings in ms (0 when none
// answered) and the number of failed pings.
struct _NetWorkInfo {
  int averageMs = 0;
  int failedPings = 0;
};

class HttpsRequest {
 public:
  virtual ~HttpsRequest() = default;
  virtual void Run() {}
  // A set flag ends the running transfer within about a second (its owner is going away).
  void SetAbortFlag(const std::atomic<bool>* abort) { abort_ = abort; }

 protected:
  const std::atomic<bool>* abort_ = nullptr;
};

struct _RecordUploadInfo {
  std::string userName;
  std::string userPsw;  // carried, never sent or logged
  std::string HostUrl;
  std::string filePath;  // file-system bytes
  std::string lessonId;
};

class UpLoadRecordFile : public HttpsRequest {
 public:
  UpLoadRecordFile(std::function<void(_UploadFileInfo)> callback, const _RecordUploadInfo& info,
                   const ServiceSettings& services = GetServiceSettings());
  void Run() override;

 private:
  void Report(int kind, int value, const std::string& text, const std::string& path);
  std::function<void(_UploadFileInfo)> callback_;
  _RecordUploadInfo info_;
  ServiceSettings services_;
};

// A queue of shared requests: Pop waits until one is there or the queue is stopped.
template <class T>
class BlockingQueue {
 public:
  void Push(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Takes the front, also while stopping; false once stopped and empty.
  bool Pop(T& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  std::deque<T> items_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

class httpsConnectManager {
 public:
  explicit httpsConnectManager(const ServiceSettings& services = GetServiceSettings());
  // Aborts the running request and waits for it to end (within about a second); queued ones
  // are released without running.
  ~httpsConnectManager();
  httpsConnectManager(const httpsConnectManager&) = delete;
  httpsConnectManager& operator=(const httpsConnectManager&) = delete;

  void PushRequest(std::shared_ptr<HttpsRequest> request);

  // 0 with the address written; -1 with `ip` untouched. `abort` ends the look-up early.
  int GetIpInfo(std::string& ip, const std::atomic<bool>* abort = nullptr) {
    return GetIpInfoFrom(services_, ip, abort);
  }
  static int GetIpInfoFrom(const ServiceSettings& services, std::string& ip,
                           const std::atomic<bool>* abort = nullptr);
  // The curl code (0 when the service was reached).
  int UploadActionData(const std::string& info);

  // The report URL for an info text, public for tests.
  static std::string ActionDataUrl(const std::string& baseUrl, const std::string& info);

 private:
  void Worker();
  std::atomic<bool> running_{true};
  std::atomic<bool> abort_{false};  // set once the manager goes: the running transfer ends
  ServiceSettings services_;
  BlockingQueue<std::shared_ptr<HttpsRequest>> queue_;
  std::shared_ptr<std::thread> thread_;
};

// Round trip of one ping in ms (steady clock), or -1 when the transfer failed.
int PingServer(const std::string& baseUrl, const std::atomic<bool>* abort = nullptr);

// True for a lesson id that names one plain file in a folder: no separator, not "." or "..",
// no control character, not empty.
bool IsPlainFileName(const std::string& name);
// True when `url` is https and its scheme, host and port are those of a configured service.
bool IsConfiguredServiceUrl(const std::string& url, const ServiceSettings& services);

#pragma once
// One libcurl easy transfer: set up, performed once, cleaned up; the reply is kept in memory.
// Certificate and host-name checks stay on. The CA bundle is the setting `caBundle` (a PEM
// file); empty means the system's store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

typedef void CURL;
struct curl_slist;
struct curl_mime;
struct curl_mimepart;

// Initialises libcurl once per process, before the first request of any thread.
class QVHttpRequestManager {
 public:
  static QVHttpRequestManager& GetInstance();
  virtual ~QVHttpRequestManager();

 private:
  QVHttpRequestManager();
};

class QVHttpRequest {
 public:
  // Where the class writes its lines: Vantor's log by default; the addon sets its own.
  using LogWriter = void (*)(const char* line);
  static void SetLogWriter(LogWriter writer);

  QVHttpRequest();
  ~QVHttpRequest();
  QVHttpRequest(const QVHttpRequest&) = delete;
  QVHttpRequest& operator=(const QVHttpRequest&) = delete;

  bool Open();
  void SetUrl(const std::string& url);
  void SetHeader(const std::string& name, const std::string& value);
  // `text` must live until the transfer ends.
  void setPostParams(const char* text);
  void SetPost();
  void SetTimeouts(long connectSeconds, long totalSeconds);
  void AddFormText(const std::string& name, const std::string& value);
  // `data` must live until the transfer ends.
  void AddFormBuffer(const std::string& name, const std::string& fileName, const void* data,
                     size_t length);
  // A file part read from `path` while the transfer runs, never held whole in memory.
  void AddFormFile(const std::string& name, const std::string& fileName, const std::string& path);
  void UseForm();
  void EnableProgress(std::function<void(int)> progress);
  // A set flag ends the transfer at its next progress tick (a stopping worker).
  void SetAbortFlag(const std::atomic<bool>* abort);

  // Performs the transfer and releases the handle; returns the curl code.
  int doConnect();

  std::string GetResponseJson() const;
  const char* ResponseData() const { return data_ ? data_ : ""; }
  uint32_t ResponseLength() const { return length_; }
  int GetCurlCode() const { return curlCode_; }
  long GetResponseCode() const { return responseCode_; }
  const std::string& Url() const { return url_; }

  // Progress arithmetic, public for tests: the percent the callback reports, or -1 for none.
  static int ProgressPercent(int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);

 private:
  static size_t WriteMemory(char* ptr, size_t size, size_t count, void* self);
  static int ProgressCallback(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                              int64_t ulNow);
  void InstallProgress();
  // A new part of the form (made on first use), named.
  curl_mimepart* AddPart(const std::string& name);

  int curlCode_ = -1;
  long responseCode_ = 0;
  std::string url_;
  char* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  CURL* handle_ = nullptr;
  curl_mime* form_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::function<void(int)> progress_;
  const std::atomic<bool>* abort_ = nullptr;
  bool progressInstalled_ = false;
};

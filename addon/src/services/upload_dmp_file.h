#pragma once
// Crash-dump upload: at start a finder thread lists the data folder's dmp/ and queues one
// upload per addon dump ("T_DMP_..."); a dump is deleted once the service accepted it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "services/http_task_queue.h"

struct DmpUploadRecord {
  std::string mobile;
  std::string hostUrl;
  std::string dumpPath;
  std::string accessToken;  // travels in the query string; never logged
};

// Dumps go only to a configured classroom service over https: one of the settings
// `productionHostUrl`, `stagingHostUrl`, `testHostUrl`.
bool IsConfiguredDumpService(const std::string& hostUrl);

class UpLoadDmpFile : public HttpTask {
 public:
  explicit UpLoadDmpFile(DmpUploadRecord record) : record_(std::move(record)) {}
  // True when the service answered code "1" and the dump was deleted.
  bool Run() override;
  const DmpUploadRecord& Record() const { return record_; }

 private:
  DmpUploadRecord record_;
};

class CUploadDmpFile {
 public:
  // The process-wide uploader, posting to the process-wide task queue.
  static CUploadDmpFile& GetInstance();
  // Tests: an uploader over its own queue and dump folder (with a trailing '/').
  CUploadDmpFile(HttpTaskQueue* queue, std::string dumpFolder);
  ~CUploadDmpFile();

  // Stores the identity and starts the finder; a running finder is released first.
  void Start(const std::string& mobile, const std::string& password, const std::string& hostUrl);
  // Stops the finder between two files, waits for it and forgets the texts.
  void Release();
  void CheckDmpFileThread();
  // Tests: waits until the finder has walked the folder.
  void WaitForFinder();

 private:
  HttpTaskQueue* queue_;
  std::string folder_;  // empty: "<data folder>dmp/" when the finder runs
  std::atomic<bool> stop_{false};
  std::mutex threadMutex_;
  std::thread finder_;  // guarded by threadMutex_
  // Guarded by threadMutex_, and written only while no finder runs: the finder reads them.
  std::string mobile_;
  std::string password_;
  std::string hostUrl_;
};

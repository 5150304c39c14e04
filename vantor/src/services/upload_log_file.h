#pragma once
// CUploadLogFile: appends the registered log files to object storage, one append object per
// day, lesson, file and user, on a thread of its own; one pass per Start.
//
// What each pass sends is what a file gained since the last successful append: the uploaded
// length of each file (by device and inode, so a rotated file keeps its count) is kept in
// "<data folder>log/upload_marks.json", for as long as a registered path names the file. The
// local files are not emptied, so nothing a writer adds during a pass is lost, and a pass after
// a failure never sends a part twice.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/oss_client.h"

class CUploadLogFile {
 public:
  static CUploadLogFile& GetInstance();
  CUploadLogFile();
  virtual ~CUploadLogFile();

  void AddFile(const std::string& path);
  void SetLessonId(const std::string& lessonId);
  void SetUserTag(const std::string& userTag);
  void Start();
  // Creates the thread when none exists and initialises the object-storage client.
  void StartThread();
  // Signals the stop and waits up to 500 ms for the thread to end (a transfer in flight is
  // cancelled), then joins it. A thread still running then is left to end by itself: it is
  // joined by the next StartThread or the destructor, never by this call. Safe to call twice.
  void StopThread();

  // "logfiles/<y>-<m>-<d>/<lesson>/<base name>_<user tag>.log"; "" when the lesson or the tag is
  // not a plain name or the key would pass 255 bytes.
  static std::string ObjectKey(const std::string& path, const std::string& lessonId,
                               const std::string& userTag, int year, int month, int day);
  // The log files Vantor registers at start-up, in the order a pass sends them: each of our
  // rotated logs before its current one, so the object holds the lines in the order written.
  static std::vector<std::string> DefaultFiles();

  // Tests: settings other than the service settings; where marks are kept.
  void SetSettingsForTesting(const OssSettings& settings);
  void SetMarksPathForTesting(const std::string& path);
  // Passes finished so far.
  int PassesForTesting();

 protected:
  virtual void Run();

 private:
  bool UploadFile(const std::string& path, const std::string& lessonId, const std::string& tag);
  void LoadMarks();
  void SaveMarks();
  // Forgets the marks of files that none of the registered paths names any more.
  void PruneMarks(const std::vector<std::string>& files);
  void JoinLeftThread();

  std::mutex mutex_;  // file list, lesson, tag, events
  std::condition_variable wake_;
  std::vector<std::string> files_;
  std::string lessonId_, userTag_;
  bool startSignal_ = false;
  std::atomic<bool> stopSignal_{false};
  std::thread thread_;
  std::thread leftThread_;  // one a stop gave up waiting for; its stop stays signalled
  bool runEnded_ = false;
  int passes_ = 0;
  OssSettings settings_;
  bool settingsSet_ = false;
  std::string marksPath_;
  std::map<std::string, uint64_t> marks_;  // "dev:inode" -> bytes uploaded (upload thread)
  bool marksLoaded_ = false;
};

// The window's hook-up. At initialisation: the thread and the registered files. On the link
// command "UploadOssFile": the user tag (the user id's last five characters), the lesson and a
// pass. On "Close": the stop.
void StartUploadLogThread();
void OnUploadOssFile(const std::string& userId, const std::string& lessonId);
void StopUploadLogThread();

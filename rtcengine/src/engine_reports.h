#pragma once
// The engine's reports: the identity of each engine run that every report carries, the room
// and uid a report names, the report texts and the queue to Kafka.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "connecting_rate.h"
#include "engine_types.h"

namespace Json {
class Value;
}

namespace qvrtc {

class RoomValues;

// The reports part. Any thread reports; the identity has its own lock, the record and the
// queue theirs. A report reads the room values and the local record (each under its own lock,
// one after the other) and then takes idMutex_; it is never made while idMutex_ is held.
class EngineReporter {
 public:
  // Reads the versions of the library and of the host (as the process carries it).
  EngineReporter();
  // The room values and the local record whose room name, role and uid reports carry; set once
  // while the engine is built, before any of its threads runs.
  void Bind(const RoomValues* room, const RoomInfoHolder* local);
  // A new engine run: a new sign, the versions read again (the host's as the process carries
  // it, else as the host gave it to a join).
  void NewRun();
  // The host's version as it gives it to joinRoom; appVer from now on where the process
  // carries none. True when appVer changed.
  bool SetHostVersion(const std::string& version);
  std::string appVer() const;
  std::string sdkVer() const;
  std::string sign() const;
  // The room name and local uid reports carry now.
  std::string roomName() const;
  uint32_t localUid() const;
  // Builds one report (this run's identity, the local time) and queues it; the caller's
  // thread never touches Kafka.
  void Event(uint32_t uid, const std::string& lessonID, const char* role, const char* eventName,
             const std::string& para);
  // One report with the current role.
  void reportEvent(uint32_t uid, const std::string& lessonID, const char* eventName,
                   const std::string& para);
  // A report of the current room and local uid.
  void report(const char* eventName, const std::string& para = std::string());
  void reportUid(const char* eventName, uint32_t uid);
  // An "errorInfo" report of the current room: the formatted text as the error para, and the
  // same text as an error line.
  void errorReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void errorReportV(const char* format, va_list args);
  // An "errorInfo" report: the formatted text (at most kReportErrorBuffer - 1 bytes) as the
  // error para, and the same text as an error line.
  void reportError(const std::string& lessonID, uint32_t uid, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void reportErrorV(const std::string& lessonID, uint32_t uid, const char* format, va_list args);
  // The "sdkVer" and "deviceInfo" reports of a join.
  void versionReport(uint32_t uid, const std::string& lessonID);
  void deviceReport(uint32_t uid, const std::string& lessonID);
  EventReports& recorded() { return recorded_; }
  ConnectingRateThread& queue() { return queue_; }

 private:
  const RoomValues* room_ = nullptr;       // set before the engine's threads run
  const RoomInfoHolder* local_ = nullptr;  // likewise
  mutable std::mutex idMutex_;
  std::string appVer_;           // under idMutex_
  std::string hostVersion_;      // under idMutex_; as the host gave it to joinRoom
  std::string sdkVer_;           // under idMutex_
  std::string sdkInstanceSign_;  // under idMutex_
  EventReports recorded_;        // its own lock; test programs only
  // The report queue and its Kafka producer (their own locks); started by initEngine, stopped
  // by unInitEngine.
  ConnectingRateThread queue_;
};

std::string CompactJson(const Json::Value& v);
std::string DeviceReportPara();

// Error texts of reports are cut to this buffer (the terminating NUL included).
constexpr size_t kReportErrorBuffer = 102400;

// The ten members of a report; "platform" is always "windows".
struct ReportFields {
  std::string appVer, eventName, lessonID, para, roleType, sdkInstanceSign, sdkVer, timestamp;
  uint32_t uid = 0;
};
// The report as its Kafka message: compact JSON, members in byte order, a final line feed.
std::string ReportText(const ReportFields& f);
// The same members as views, for building a report without copying them.
struct ReportView {
  std::string_view appVer, eventName, lessonID, para, roleType, sdkInstanceSign, sdkVer, timestamp;
  uint32_t uid = 0;
};
// The same bytes as ReportText, written into `out` (cleared first; its storage is reused).
void WriteReportText(const ReportView& f, std::string& out);
std::string UidPara(uint32_t uid);
std::string ErrorPara(const std::string& text);
std::string VersionPara(const std::string& appVer, const std::string& sdkVer);

}  // namespace qvrtc

/*
 * Sets up crash dumps for the process and keeps a started/finished pair of flags for each of two
 * guarded operations. A caller asks Begin, runs the operation if told to, and calls End once it
 * has finished; a process that dies in between leaves a pair that makes the next Begin refuse. The
 * flags live in one shared object, loaded from the file and then updated in memory and file
 * together.
 */
#include "services/crash_guard.h"

#include <mutex>

#include "services/http_task_queue.h"
#include "services/json_log.h"
#include "platform/crash_handler.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "common/common.h"
#include "common/ini.h"

std::string AddonDumpFolder() { return GetDataDir() + "dmp/"; }

bool InstallAddonCrashFilter() {
  platform::CrashHandlerOptions options;
  options.dumpDir = AddonDumpFolder();
  // Without the folder no dump could ever be written: make it before any crash can happen.
  platform::MakeDirs(options.dumpDir);
  options.prefix = "T_DMP_";
  options.suffix = std::string("_") + kAddonClientVersion + ".dmp";
  options.endProcessName = platform::Setting("clientProcessName", "LumoraTutor");
  options.endPasses = 5;
  return platform::InstallCrashHandler(options);
}

namespace {
CrashGuardFlags g_flags;
std::once_flag g_readOnce;

// A file-system path: the data folder's bytes, never converted.
std::string QvConfigPath() { return GetDataDir() + "QvConfig.ini"; }

void ReadInto(CrashGuardFlags& flags) {
  ini file(QvConfigPath());
  flags.faceFirst = file.ReadInt(L"face", L"First", 0);
  flags.faceValue = file.ReadInt(L"face", L"value", 0);
  flags.screenFirst = file.ReadInt(L"screen", L"First", 0);
  flags.screenValue = file.ReadInt(L"screen", L"value", 0);
}

void WriteGuard(const wchar_t* section, std::atomic<int32_t>& first, std::atomic<int32_t>& value,
                int32_t newValue) {
  // Forces the first read now; left until later, it would load over the values set below.
  CrashGuards();
  first = 1;
  value = newValue;
  ini file(QvConfigPath());
  file.WriteInt(section, L"First", 1);
  file.WriteInt(section, L"value", newValue);
}

// First 0 marks the start and passes; First 1 with value 0 refuses, also for a second Begin in the
// same run before End; 1 and 1 passes and writes nothing.
bool GuardBegin(const wchar_t* section, std::atomic<int32_t>& first, std::atomic<int32_t>& value) {
  CrashGuards();
  if (first == 1 && value == 0) return false;
  if (first == 0) WriteGuard(section, first, value, 0);
  return true;
}
}  // namespace

CrashGuardFlags& CrashGuards() {
  std::call_once(g_readOnce, [] { ReadInto(g_flags); });
  return g_flags;
}

void ReadCrashGuards() {
  // Uses up the once flag, so a later CrashGuards call does not read the file a second time.
  std::call_once(g_readOnce, [] {});
  ReadInto(g_flags);
}

void WriteFaceGuard(int32_t value) {
  WriteGuard(L"face", g_flags.faceFirst, g_flags.faceValue, value);
}

void WriteScreenGuard(int32_t value) {
  WriteGuard(L"screen", g_flags.screenFirst, g_flags.screenValue, value);
}

bool FaceGuardBegin() { return GuardBegin(L"face", g_flags.faceFirst, g_flags.faceValue); }
void FaceGuardEnd() { WriteFaceGuard(1); }
bool ScreenGuardBegin() { return GuardBegin(L"screen", g_flags.screenFirst, g_flags.screenValue); }
void ScreenGuardEnd() { WriteScreenGuard(1); }

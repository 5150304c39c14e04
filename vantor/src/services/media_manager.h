#pragma once
// CMediaManager binds the device-test program to its screen-recorder plug-in libClipwell.so,
// loaded from the program folder when the manager is made.
#include <string>
#include <vector>

#include "services/capture_devices.h"

class CMediaManager {
 public:
  CMediaManager();
  // Loads the plug-in from this absolute path (tests).
  explicit CMediaManager(const std::string& pluginPath);
  CMediaManager(const CMediaManager&) = delete;
  CMediaManager& operator=(const CMediaManager&) = delete;

  // The microphone the window shows as chosen (a media-SDK device name).
  void SetActiveMicrophone(const std::wstring& name) { m_activeMic = name; }

  // Starts recording into `path` (a file-system path, as GetDataDir gives it; must lie inside
  // the data folder).
  // 0 when the plug-in records; -1 otherwise, with `error` set (ANSI) for known failures.
  int StartRecord(const std::string& path, std::string& error);
  // Stops a recording; the plug-in writes what it has queued first.
  void StopRecord();
  // Non-zero once the recording started last ended because its file could not be written
  // (a full disk); 0 otherwise or when the plug-in cannot tell.
  int RecordFailed();

  bool loaded() const { return m_module != nullptr; }

 private:
  void* m_module = nullptr;  // stays loaded for the life of the process
  std::wstring m_activeMic;
};

// The plug-in's microphone for an active device name (UTF-8): the first listed device whose
// friendly name occurs inside the active name (lists shorten long names), else the first
// listed device, else the active name itself. Returns what the plug-in opens.
std::string ChooseRecordMicrophone(const std::vector<AudioCaptureDevice>& devices,
                                   const std::string& activeUtf8);

// The reply text (UTF-8) for a plug-in result; empty for 0 and unknown codes.
std::string RecordErrorText(int code);
// The reply text (UTF-8) of a recording that ended because its file could not be written.
std::string RecordWriteFailedText();

// True when `path` names a place inside `dataDir` (both file-system paths), after resolving
// "." and "..".
bool IsInsideFolder(const std::string& path, const std::string& dataDir);
// Opens (creating when missing) the recording file `path` without following a link in its last
// part and returns the opened file's real path when it is a regular file inside `dataDir`;
// "" otherwise. `created` tells whether this call made the file (a refused one is removed).
std::string OpenRecordFile(const std::string& path, const std::string& dataDir,
                           bool* created = nullptr);

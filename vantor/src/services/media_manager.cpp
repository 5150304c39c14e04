#include "services/media_manager.h"

#include <filesystem>

#include "clipwell/clipwell.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/no_follow_file.h"
#include "platform/text.h"
#include "common/common.h"
#include "common/log.h"

namespace {

constexpr const char* kPluginFile = "libClipwell.so";
constexpr const char* kMissingPlugin = "缺少Clipwell库";

}  // namespace

CMediaManager::CMediaManager() : CMediaManager(platform::ProgramDir() + kPluginFile) {}

CMediaManager::CMediaManager(const std::string& pluginPath) {
  // By absolute path only: the plug-in is never looked for on the library search path.
  m_module = platform::LoadLibraryAt(pluginPath);
  if (m_module)
    LogPrint("[CMediaManager]::Clipwell load is ok");
  else
    LogPrint("[CMediaManager]::Clipwell is Null");
}

std::string ChooseRecordMicrophone(const std::vector<AudioCaptureDevice>& devices,
                                   const std::string& activeUtf8) {
  for (const auto& d : devices)
    if (activeUtf8.find(d.name) != std::string::npos) return d.path;
  if (!devices.empty()) return devices.front().path;
  return activeUtf8;
}

std::string RecordErrorText(int code) {
  switch (code) {
    case 1:
      return "打开视频设备失败！";
    case 2:
      return "打开音频设备失败！";
    case 3:
      return "mp4文件创建失败！";
    case 4:
      return "开始视频采集失败！";
    case 5:
      return "开始音频采集失败！";
    case 6:
      return "开始视频录制失败！";
    default:
      return "";
  }
}

std::string RecordWriteFailedText() { return "mp4文件写入失败！"; }

bool IsInsideFolder(const std::string& path, const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto resolve = [&ec](const std::string& text) {
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(text), ec), ec);
    return p.has_filename() ? p : p.parent_path();  // "dir/" and "dir" are one place
  };
  const fs::path file = resolve(path);
  const fs::path folder = resolve(dataDir);
  if (ec || path.empty() || path.back() == '/') return false;
  const fs::path rel = file.lexically_relative(folder);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

std::string OpenRecordFile(const std::string& path, const std::string& dataDir, bool* created) {
  bool made = false;
  const std::string resolved = platform::OpenRegularFileNoFollow(path, &made);
  if (created) *created = made;
  std::error_code ec;
  const std::string folder = std::filesystem::canonical(dataDir, ec).string();
  if (resolved.empty() || ec || !IsInsideFolder(resolved, folder)) {
    if (made) std::filesystem::remove(path, ec);
    if (created) *created = false;
    return "";
  }
  return resolved;
}

int CMediaManager::StartRecord(const std::string& path, std::string& error) {
  auto start = m_module ? reinterpret_cast<StartMediaRecordFn>(
                              platform::LibrarySymbol(m_module, "StartMediaRecord"))
                        : nullptr;
  if (!m_module || !start) {
    if (!m_module)
      LogPrint("[CMediaManager]:load Clipwell is fail");
    else
      LogPrint("[CMediaManager] function StartMediaRecord is not find");
    error = Utf8ToAnsi(kMissingPlugin);
    return -1;
  }
  const std::string active = AnsiToUtf8(WideToAnsi(m_activeMic));
  LogPrint("[CMediaManager] start record active audio = %s", active.c_str());

  std::vector<AudioCaptureDevice> devices;
  if (!GetDShowAudioDevices(devices)) LogPrint(" GetDShowAudioDevices failed");
  const std::string microphone = ChooseRecordMicrophone(devices, active);

  // The recording goes only where the program keeps its own files. The path stays the file
  // system's bytes; only the log line gets it as text.
  if (!IsInsideFolder(path, GetDataDir())) {
    LogPrint("[CMediaManager] record path outside the data folder: %s",
             platform::PathToAnsi(path).c_str());
    error = Utf8ToAnsi(RecordErrorText(3));
    return -1;
  }
  // Where the file really is can differ from what its name says: a link named like the
  // recording (dangling, or to somewhere else) is never followed, and the opened file's own
  // path must lie in the data folder too.
  bool created = false;
  const std::string opened = OpenRecordFile(path, GetDataDir(), &created);
  if (opened.empty()) {
    LogPrint("[CMediaManager] record path is a link or leaves the data folder: %s",
             platform::PathToAnsi(path).c_str());
    error = Utf8ToAnsi(RecordErrorText(3));
    return -1;
  }
  int ret = start(opened.c_str(), microphone.c_str());
  LogPrint("[CMediaManager] start record nRet= %d", ret);
  const std::string text = RecordErrorText(ret);
  if (!text.empty()) error = Utf8ToAnsi(text);
  // A start that failed leaves no empty recording behind.
  if (ret != 0 && created) {
    std::error_code ec;
    std::filesystem::remove(opened, ec);
  }
  return ret == 0 ? 0 : -1;
}

int CMediaManager::RecordFailed() {
  auto failed = m_module ? reinterpret_cast<MediaRecordFailedFn>(
                               platform::LibrarySymbol(m_module, "MediaRecordFailed"))
                         : nullptr;
  return failed ? failed() : 0;
}

void CMediaManager::StopRecord() {
  if (!m_module) return;
  // The queued frames are written before the file ends (the plug-in bounds the wait): dropping
  // them cut the recording's last seconds of sound whenever the encoder ran behind.
  if (auto stop =
          reinterpret_cast<StopMediaRecordFn>(platform::LibrarySymbol(m_module, "StopMediaRecord")))
    stop(false);
}

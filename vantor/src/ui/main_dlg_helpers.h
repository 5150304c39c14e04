#pragma once
// What the files of the main window share: their includes, the names of the pages and tabs, and
// small text and device.ini helpers. Included only by the main window's own files.
#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "common/ini.h"
#include "common/log.h"
#include "layouts.h"
#include "main_dlg.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "services/agora_av_manager.h"
#include "services/capture_devices.h"
#include "services/upload_log_file.h"

namespace main_dlg {
inline constexpr const char* kPageNames[5] = {"sysinfo_windows", "camera_window", "speaker_window",
                                              "mic_window", "finish_window"};
inline constexpr const char* kTabNames[4] = {"sysinfo_page_btn", "camera_page_btn",
                                             "speaker_page_btn", "mic_page_btn"};
inline constexpr const char* kNoDevice = "未检测到设备";

inline QString W(const std::wstring& s) { return QString::fromStdWString(s); }
inline QString U8(const char* s) { return QString::fromUtf8(s); }

// A file-system path: the data folder's bytes, never converted.
inline std::string DeviceIniPath() { return GetUserDataDir() + "device.ini"; }

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Whether the file holds the key at all (a missing key is written at the first chance).
inline bool Holds(const ini& file, const wchar_t* section, const wchar_t* key) {
  const std::wstring missing = L"\x01missing\x01";
  return file.ReadString(section, key, missing) != missing;
}
}  // namespace main_dlg

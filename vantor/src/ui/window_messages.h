#pragma once
// Vantor's window messages, timers and the heap records they carry. The poster allocates the
// payload; the receiving window frees it (a window that closes first frees it through the
// deleter given with the post).
#include <cstdint>
#include <string>

#include "platform/message_window.h"
#include "services/agora_object.h"
#include "services/https_connect_manager.h"

constexpr uint32_t WM_SLIDER_CHANGED = platform::WM_USER + 101;      // 1125 _SliderInfo*
constexpr uint32_t WM_IOCP_RECV_MSG = platform::WM_USER + 102;       // 1126 std::string*
constexpr uint32_t WM_COMBOX_CLICKED = platform::WM_USER + 103;      // 1127 std::wstring*
constexpr uint32_t WM_UPLOAD_PROGRESS = platform::WM_USER + 104;     // 1128 _UploadFileInfo*
constexpr uint32_t WM_UPLOAD_FILE_INFO = platform::WM_USER + 105;    // 1129 _UploadFileInfo*
constexpr uint32_t WM_DEVICE_NOTIFY = platform::WM_USER + 106;       // 1130 sent, not owned
constexpr uint32_t WM_CLOSE_EXE = platform::WM_USER + 107;           // 1131 none
constexpr uint32_t WM_NETWORK_INFO = platform::WM_USER + 108;        // 1132 _NetWorkInfo*
constexpr uint32_t WM_NETWORK_IP = platform::WM_USER + 109;          // 1133 std::string*
constexpr uint32_t WM_SERVER_LIST_RESULT = platform::WM_USER + 110;  // 1134 none
static_assert(WM_SLIDER_CHANGED == 1125 && WM_SERVER_LIST_RESULT == 1134);

// Engine events (1544, 1548, 1549, 1570) and their records come with the engine wrapper.

// Window messages of the system that the window reacts to.
constexpr uint32_t WM_INITDIALOG = 0x0110;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_DEVICECHANGE = 0x0219;
constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

constexpr uint32_t TIMER_CAMERA_WAIT = 1;   // 100 ms
constexpr uint32_t TIMER_CLIENT_WATCH = 4;  // 2000 ms
constexpr uint32_t TIMER_CAMERA_WAIT_MS = 100;
constexpr uint32_t TIMER_CLIENT_WATCH_MS = 2000;
// While a recording runs: has the plug-in given it up (its file could not be written)?
constexpr uint32_t TIMER_RECORD_WATCH = 5;
constexpr uint32_t TIMER_RECORD_WATCH_MS = 500;

struct _SliderInfo {
  std::wstring name;
  int32_t value = 0;
};

// _UploadFileInfo (1128, 1129) and _NetWorkInfo (1132) come with the services that post them.

// A device-interface broadcast record, as the device-change notification carries it: posted
// on the heap with WM_DEVICECHANGE, freed by the window.
struct DeviceInterfaceRecord {
  uint32_t size = 32;
  uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
  int deviceClass = 0;  // DeviceClass
  std::wstring name;
};
enum DeviceClass { kDeviceClassOther = 0, kDeviceClassAudio = 1, kDeviceClassVideo = 2 };

// Frees the payload of a posted message that was dropped undelivered.
void FreeMessagePayload(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

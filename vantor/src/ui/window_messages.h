#pragma once
// Vantor's window messages, timers and the heap records they carry. Each message with a payload
// is declared with its payload type below: the poster moves it in, the receiving window takes it
// back (a window that closes first, or is gone, frees it).
#include <cstdint>
#include <string>

#include "platform/message_window.h"
#include "platform/owned_message.h"
#include "services/agora_object.h"
#include "services/https_connect_manager.h"
#include "services/iocp_client.h"
#include "services/net_work_test.h"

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

using SliderChangedMessage = platform::OwnedMessage<WM_SLIDER_CHANGED, _SliderInfo>;
using IocpRecvMessage = IocpClient::RecvMessage;
using ComboxClickedMessage = platform::OwnedMessage<WM_COMBOX_CLICKED, std::wstring>;
using UploadProgressMessage = platform::OwnedMessage<WM_UPLOAD_PROGRESS, _UploadFileInfo>;
using UploadFileInfoMessage = platform::OwnedMessage<WM_UPLOAD_FILE_INFO, _UploadFileInfo>;
using NetworkInfoMessage = CNetWorkTest::InfoMessage;  // lParam: the run number
using NetworkIpMessage = CNetWorkTest::IpMessage;      // lParam: the run number
// wParam: DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE; the record in lParam.
using DeviceChangeMessage =
    platform::OwnedMessage<WM_DEVICECHANGE, DeviceInterfaceRecord, platform::PayloadWord::kLParam>;
// Sent by the window to itself for an accepted device change; the record stays the sender's.
using DeviceNotifyMessage = platform::BorrowedMessage<WM_DEVICE_NOTIFY, DeviceInterfaceRecord,
                                                      platform::PayloadWord::kLParam>;
static_assert(IocpRecvMessage::kId == WM_IOCP_RECV_MSG &&
              NetworkInfoMessage::kId == WM_NETWORK_INFO && NetworkIpMessage::kId == WM_NETWORK_IP);

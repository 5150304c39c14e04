/*
 * Turns pen reports into JSON events for JavaScript, and opens and closes a writing pad through a
 * library loaded at run time. Init registers OnRobotPenEvent, which copies each record and logs
 * it, posts the text made by RobotPenEventText, or runs Init again. Rebind has to come before
 * Init, because events are ignored while released_ is set, and Release sets it once more. For the
 * pad, QVLoadD looks up both functions and starts a thread for the open call; the result of that
 * call decides whether Close calls the library.
 */
#include "robot_pen.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bridge_window.h"
#include "platform/library.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "robotpen/robot_usb_wrapper.h"
#include "services/json_log.h"

namespace {
// Low byte first: the bytes 0x34, 0x12 give 0x1234. Reading by bytes also allows the odd offsets
// used below.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Indexed by byte 2 of a type 1 record, so the order is part of the protocol; the bound of 12 in
// OnRobotPenEvent must match the number of entries.
const char* kNodeStatus[] = {"DEVICE_POWER_OFF",        "DEVICE_STANDBY",
                             "DEVICE_INIT_BTN",         "DEVICE_OFFLINE",
                             "DEVICE_ACTIVE",           "DEVICE_LOW_POWER_ACTIVE",
                             "DEVICE_OTA_MODE",         "DEVICE_OTA_WAIT_SWITCH",
                             "DEVICE_TRYING_POWER_OFF", "DEVICE_FINISHED_PRODUCT_TEST",
                             "DEVICE_SYNC_MODE",        "DEVICE_DFU_MODE"};

constexpr const char* kConnectEvent = "{\"MsgType\": \"RobotPen connect\",\"SendType\":\"ws\"}";
constexpr const char* kDisconnectEvent =
    "{\"MsgType\": \"RobotPen disConnect\",\"SendType\":\"ws\"}";

// Not clamped: 5000 in a range of 20000 gives 0.25, and a value beyond the range gives more than
// 1.
float Ratio(unsigned value, int range) {
  return range > 0 ? static_cast<float>(value) / static_cast<float>(range) : 0.0f;
}
}  // namespace

// The first byte selects the layout. Type 35 reads up to byte 10, so the record must hold at least
// 11 bytes; the two ranges matter to that type alone.
std::string RobotPenEventText(const uint8_t* r, int xRange, int yRange) {
  char buffer[256];
  switch (r[0]) {
    // This type has fixed divisors: x = 10550 gives 0.5000 and y = 6750 gives 0.5000.
    case 24:
      std::snprintf(buffer, sizeof(buffer),
                    "{\"MsgType\": \"RobotPen Pos\",\"SendType\":\"ws\",\"nStatus\":%u,"
                    "\"nPress\":%u,\"nX\":%0.4f,\"nY\":%0.4f}",
                    unsigned{r[2]}, unsigned{U16(r + 7)}, U16(r + 3) / 21100.0f,
                    U16(r + 5) / 13500.0f);
      return buffer;
    case 35: {
      float width;
      // The float starts at an odd offset, so it is copied out instead of read through a cast
      // pointer.
      std::memcpy(&width, r + 7, 4);
      std::snprintf(buffer, sizeof(buffer),
                    "{\"MsgType\": \"RobotPen Pos\",\"nStatus\":%u,\"fWidth\":%0.2f,\"nX\":%0.4f,"
                    "\"nY\":%0.4f}",
                    unsigned{r[2]}, width, Ratio(U16(r + 3), xRange), Ratio(U16(r + 5), yRange));
      return buffer;
    }
    case 70:
      std::snprintf(buffer, sizeof(buffer),
                    "{\"MsgType\": \"RobotPen Mode\",\"SendType\":\"ws\",\"mode_type\":%u}",
                    unsigned{r[2]});
      return buffer;
    default:
      return "";
  }
}

RobotPenHolder& RobotPenHolder::Instance() {
  // Never destroyed: the shutdown releases the pen after exit's destructors may have begun.
  static RobotPenHolder* holder = new RobotPenHolder();
  return *holder;
}

// Clearing initialised_ makes the next Init go through the device set-up again; clearing
// released_, which starts out true, lets events through.
void RobotPenHolder::Rebind() {
  initialised_ = false;
  released_ = false;
}

// The set-up runs under mutex_, the connection after it is released. An already initialised pen
// skips the set-up but is still connected again.
void RobotPenHolder::Init(bool showError) {
  robotpen::IRobotUsbWrapper* pen = GetInstance();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LogCommon("[RobotPen] Init begin");
    if (initialised_) {
      LogCommon("[RobotPen] is already Init ");
    } else if (pen->GetDeviceCount() > 0) {
      // The two queries serve as a check that the device answers; what they write into the buffers
      // is not used.
      uint8_t device[524], usb[264];
      if (pen->GetDeviceInfo(0, device) && pen->GetUsbInfo(0, usb)) {
        pen->RegisterCallback(0, &RobotPenHolder::OnRobotPenEvent, this);
        pen->SetScale(1.0f);
        pen->SetReportFlag(0);
        pen->SetFlag(0);
        initialised_ = true;
        LogCommon("[RobotPen] Init success");
      } else {
        LogCommon("[RobotPen] GetDeviceInfo UsbInfo error");
      }
    } else {
      // A pen plugged in later is reported through the callback.
      pen->RegisterCallback(robotpen::kNoDeviceId, &RobotPenHolder::OnRobotPenEvent, this);
      LogCommon("[RobotPen] GetDeviceCount = 0, not find Device");
    }
  }
  // Reached without a device or after a failed query; no connect event is posted then.
  if (!initialised_) return;
  LogCommon("[RobotPen] Connect begin");
  if (pen->ConnectOpen() != 0) {
    LogCommon("[RobotPen] ConnectOpen is error");
    // The addon has no window system of its own for a message box: the failure is logged.
    if (showError) LogCommon("[RobotPen] %s", "手写板连接失败!");
    return;
  }
  LogCommon("[RobotPen] ConnectOpen is success");
  pen->SetScale(1.0f);
  pen->SetReportFlag(1);
  pen->SetFlag(0);
  pen->SwitchReporting(1);
  LogCommon("[RobotPen] %s", kConnectEvent);
  // Posted after ConnectOpen has returned 0 and reporting is on, so JavaScript hears of a
  // connection once points can follow.
  PostJsonText(kConnectEvent);
}

void RobotPenHolder::OnRobotPenEvent(const uint8_t* data, void*, void* context) {
  auto* holder = static_cast<RobotPenHolder*>(context);
  if (!holder || !data || holder->released_) return;
  uint8_t r[robotpen::kEventRecordSize];
  // Copies the full record size whatever the type, so the caller's data must be at least that
  // long.
  std::memcpy(r, data, sizeof(r));
  switch (r[0]) {
    case 1:
      if (r[2] < 12) LogCommon("[RobotPen] ROBOT_NODE_STATUS : %s", kNodeStatus[r[2]]);
      return;
    case 19:
      LogCommon("[RobotPen] Event: ROBOT_ONLINE_STATUS");
      return;
    case 20:
      LogCommon("[RobotPen] Event: ROBOT_DEVICE_CHANGE");
      return;
    case 21:
      // The flag is cleared first, or Init would take its "already Init" branch and never register
      // for the device that has just changed.
      if (r[1] == 0) {
        holder->initialised_ = false;
        holder->Init(false);
      } else if (r[1] == 1) {
        PostJsonText(kDisconnectEvent);
        LogCommon("[RobotPen] %s", kDisconnectEvent);
      }
      LogCommon("[RobotPen] Event: ROBOT_DEVICE_CHANGED :%u ", unsigned{r[1]});
      return;
    case 24:
      PostJsonText(RobotPenEventText(r, 0, 0));
      return;
    case 35: {
      // The ranges are asked for at each event, so the ratio follows the values the library
      // reports at that time.
      robotpen::IRobotUsbWrapper* pen = GetInstance();
      PostJsonText(RobotPenEventText(r, pen->GetXRange(), pen->GetYRange()));
      return;
    }
    case 70: {
      std::string text = RobotPenEventText(r, 0, 0);
      PostJsonText(text);
      LogCommon("[RobotPen] Event: ROBOT_SEARCH_MODE  %s", text.c_str());
      return;
    }
    default:
      return;
  }
}

// Leaves released_ as it is, so a later Release still destroys the library's instance.
void RobotPenHolder::ShutDown() {
  if (released_) return;
  robotpen::IRobotUsbWrapper* pen = GetInstance();
  pen->SwitchReporting(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pen->Close();
}

void RobotPenHolder::Release() {
  // The exchange lets one caller through, and the flag is up before the pen closes, so events
  // arriving meanwhile are dropped.
  if (released_.exchange(true)) return;
  robotpen::IRobotUsbWrapper* pen = GetInstance();
  if (pen->IsOpen()) pen->Close();
  DestroyInstance();
  initialised_ = false;
}

void RobotPenHolder::SetDeviceMode(int mode) { GetInstance()->SetDeviceMode(mode); }

void SetRobotDeviceMode(const std::string& json) {
  Json::Value value;
  // Stays -1 for bad JSON or a value that is not an integer: {"mode_type":2} is passed on,
  // {"mode_type":"2"} is dropped, and so is a negative number.
  int mode = -1;
  if (platform::ParseJson(json, value) && value.isObject() && value["mode_type"].isInt())
    mode = value["mode_type"].asInt();
  if (mode < 0) return;
  LogCommon("%s: info:%s", "SetRobotDeviceMode", json.c_str());
  RobotPenHolder::Instance().SetDeviceMode(mode);
}

CQVTablet& CQVTablet::Instance() {
  // Never destroyed: the shutdown joins its open thread (Stop).
  static CQVTablet* tablet = new CQVTablet();
  return *tablet;
}

// Can be called repeatedly: what was already loaded is kept, and each successful pass starts a new
// open thread. A failed lookup undoes everything, so the next call begins with loading the
// library.
void CQVTablet::QVLoadD() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!library_) {
    library_ = platform::LoadLibrary("libQVTablet.so");
    if (!library_) {
      LogCommon("<%s> load QVTablet.dll fail", "CQVTablet::QVLoadD");
      return;
    }
  }
  if (!open_) {
    open_ = reinterpret_cast<int32_t (*)(const char*)>(platform::LibrarySymbol(library_, "QVOpen"));
    if (!open_) {
      LogCommon("<%s> m_QVOpenFunc fail", "CQVTablet::QVLoadD");
      platform::FreeLibrary(library_);
      library_ = nullptr;
      return;
    }
    LogCommon("<%s> m_QVOpenFunc Ok", "CQVTablet::QVLoadD");
  }
  if (!close_) {
    close_ =
        reinterpret_cast<int32_t (*)(const char*)>(platform::LibrarySymbol(library_, "QVClose"));
    if (!close_) {
      LogCommon("<%s>  m_QVCloseFunc   fail", "CQVTablet::QVLoadD");
      // Cleared together with the unloading; otherwise it would point into unloaded code and the
      // next call would skip its lookup.
      open_ = nullptr;
      platform::FreeLibrary(library_);
      library_ = nullptr;
      return;
    }
    LogCommon("<%s>  m_QVCloseFunc   ok", "CQVTablet::QVLoadD");
  }
  // Assigning to a std::thread that is still joinable ends the process. The join also waits for an
  // earlier QVOpen to return.
  if (openThread_.joinable()) openThread_.join();
  int error = 0;
  // Without its thread the pad stays closed (Close has nothing to close).
  if (!platform::StartThread(
          openThread_, "QVTabletOpen", [this] { OpenThread(); }, &error))
    LogCommon("<%s> cannot start its thread: %s", "CQVTablet::QVLoadD", std::strerror(error));
}

// Runs on openThread_ and must not take mutex_: QVLoadD, Close and Stop hold it while they join
// this thread.
void CQVTablet::OpenThread() {
  int32_t result = open_(platform::Setting("qvTabletOpenId").c_str());
  openResult_ = result;
  LogCommon("<%s> m_QVOpenFunc :  nRet:%d", "CQVTablet::OpenThread", result);
}

void CQVTablet::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After the join openResult_ is final. Setting it to -1 below makes a second Close do nothing.
  if (openThread_.joinable()) openThread_.join();
  if (close_ && openResult_ == 0) {
    close_(platform::Setting("qvTabletCloseId").c_str());
    openResult_ = -1;
  }
}

// Waits for the thread and no more; the pad is not closed and the library stays loaded.
void CQVTablet::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (openThread_.joinable()) openThread_.join();
}

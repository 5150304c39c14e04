#include "av_control.h"
#include "av_control_state.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "services/buried_point.h"
#include "services/core_configure.h"
#include "services/crash_guard.h"
#include "services/http_task_queue.h"
#include "services/upload_dmp_file.h"
#include "bridge_window.h"
#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "services/json_log.h"
#include "services/json_records.h"
#include "link/local_link_messages.h"
#include "link/local_link_service.h"
#include "platform/child_reaper.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "robot_pen.h"
#include "room_methods.h"
#include "services/full_screen_lock.h"
#include "system_info_worker.h"
#include "services/utilities.h"

namespace CAVControl {

Identity ModuleState::identity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identity_;
}
void ModuleState::UpdateIdentity(const std::function<void(Identity&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(identity_);
}
Lesson ModuleState::lesson() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lesson_;
}
void ModuleState::SetLesson(const Lesson& lesson) {
  std::lock_guard<std::mutex> lock(mu_);
  lesson_ = lesson;
}
uint32_t ModuleState::classroomWindow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return classroomWindow_;
}
void ModuleState::SetClassroomWindow(uint32_t window) {
  std::lock_guard<std::mutex> lock(mu_);
  classroomWindow_ = window;
}
void ModuleState::Clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    identity_ = Identity();
    lesson_ = Lesson();
    classroomWindow_ = 0;
  }
  requestedType = 0;
  systemInfoKeyPoint = true;
}

void RoomChange::Broadcast() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  signal_.notify_all();
}

void PresenceCheck::StartOnce(std::function<void()> check) {
  if (started_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = false;
  }
  int error = 0;
  const bool started = platform::StartThread(
      thread_, "DeviceCheck",
      [this, check = std::move(check)] {
        check();
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        doneCv_.notify_all();
      },
      &error);
  // Not started: the check is tried again at the next InitModule.
  if (!started)
    LogCommon("<%s> cannot start the device check: %s", "InitModule", std::strerror(error));
  started_ = started;
}

void PresenceCheck::Join(bool bounded, std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  if (bounded) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!doneCv_.wait_for(lock, wait, [this] { return done_; })) {
      // A device query that hangs must not hold up the shut-down; the exit hook joins it.
      LogCommon("<%s> device check still running", "SendCloseBridge");
      return;
    }
  }
  thread_.join();
}

void PresenceCheck::Clear() {
  Join(false, {});
  started_ = false;
  query_ = nullptr;
}

namespace {
AvControlState avControlState;
}  // namespace
AvControlState& State() { return avControlState; }

namespace {

constexpr auto kPresenceWait = std::chrono::seconds(2);
// How long SendClose waits for "Close" to reach a connected Vantor before it releases the link.
constexpr auto kCloseDelivery = std::chrono::milliseconds(500);

void StoreIdentity(const ModuleInfo& info, bool withDeviceId) {
  int32_t environment = EnvironmentOf(info.hosturl);
  State().module.UpdateIdentity([&](Identity& identity) {
    identity.hostUrl = info.hosturl;
    identity.environment = environment;
    identity.mobile = info.mobile;
    identity.userName = info.userName;
    if (withDeviceId) identity.deviceId = info.deviceId;
    identity.userId = info.userId;
    identity.localUid = static_cast<uint32_t>(StringToUInt64(info.mobile.c_str()));
  });
}

}  // namespace

Identity GetIdentity() { return State().module.identity(); }
void SetMobile(const std::string& mobile) {
  State().module.UpdateIdentity([&](Identity& identity) { identity.mobile = mobile; });
}
void SetLocalUid(uint32_t uid) {
  State().module.UpdateIdentity([&](Identity& identity) { identity.localUid = uid; });
}
Lesson GetLesson() { return State().module.lesson(); }
void SetLesson(const Lesson& lesson) { State().module.SetLesson(lesson); }
int32_t RequestedChannelType() { return State().module.requestedType.load(); }
void SetRequestedChannelType(int32_t type) { State().module.requestedType.store(type); }
std::atomic<bool>& SystemInfoKeyPointFlag() { return State().module.systemInfoKeyPoint; }

uint32_t ClassroomWindow() { return State().module.classroomWindow(); }
void SetClassroomWindow(uint32_t window) {
  State().module.SetClassroomWindow(window);
  VideoWndManager::GetInstance().SetClassroomWindow(window);
}

std::mutex& RoomChangeMutex() { return State().roomChange.mu(); }
std::condition_variable& RoomChangeSignal() { return State().roomChange.signal(); }
void BroadcastRoomChange() { State().roomChange.Broadcast(); }
uint64_t RoomChangeCountLocked() { return State().roomChange.count(); }

int32_t EnvironmentOf(const std::string& hostUrl) {
  static const char* kNames[] = {"productionHostUrl", "stagingHostUrl", "testHostUrl"};
  for (int i = 0; i < 3; ++i) {
    std::string known = platform::Setting(kNames[i]);
    if (!known.empty() && known == hostUrl) return i + 1;
  }
  return 0;
}

int32_t GetEnvironment() { return GetIdentity().environment; }

std::string ApiBaseUrlOf(int32_t environment) {
  switch (environment) {
    case 2:
      return platform::Setting("stagingApiBaseUrl");
    case 3:
      return platform::Setting("testApiBaseUrl");
    default:
      return platform::Setting("productionApiBaseUrl");
  }
}

std::string GetApiBaseUrl() { return ApiBaseUrlOf(GetEnvironment()); }

void SetDevicePresenceQuery(std::function<DevicePresence()> query) {
  State().presence.SetQuery(std::move(query));
}

std::string LastDeviceChangeEvent(const DevicePresence& presence) {
  if (presence.camera && presence.mic && presence.speaker) return "";
  Json::Value event(Json::objectValue);
  event["MsgType"] = "last_device_change";
  Json::Value& data = event["data"] = Json::Value(Json::arrayValue);
  if (!presence.camera) data.append("cam");
  if (!presence.mic) data.append("mic");
  if (!presence.speaker) data.append("speaker");
  return platform::ToCompactJson(event);
}

void CheckLastDeviceChange() {
  // The presence of the device.ini choices comes from the device lists.
  DevicePresence presence;
  if (const auto& query = State().presence.query()) {
    presence = query();
  } else {
    presence.camera = presence.mic = presence.speaker = false;
    devices::CheckDevicesPresent(presence.camera, presence.mic, presence.speaker);
  }
  std::string event = LastDeviceChangeEvent(presence);
  if (!event.empty()) PostJsonText(event);
}

void InitModule(const std::string& moduleInfoJson) {
  // 1. Crash filter; the first installation cannot be replaced by a later one.
  InstallAddonCrashFilter();

  // 2. Welcome record.
  LogCommon("------------------------------ Hello, tavrix here. build %s %s, version %s", __DATE__,
            __TIME__, kClientVersion);

  // 3-4. Module identity.
  ModuleInfo info;
  info.Parse(moduleInfoJson);
  StoreIdentity(info, true);

  // 5. Device-information analytics event. Events carry the identity and lesson current when
  //    they are built.
  BuriedPoint::GetInstance().SetContextProvider([] {
    Identity identity = GetIdentity();
    Lesson lesson = GetLesson();
    BiContext context;
    context.userId = identity.userId;
    context.roleName = lesson.roleName;
    context.lessonId = lesson.lessonId;
    context.roomId = lesson.roomId;
    context.localUid = identity.localUid;
    context.channelName = lesson.channelName;
    context.deviceId = identity.deviceId;
    context.apiBaseUrl = ApiBaseUrlOf(identity.environment);
    return context;
  });
  BuriedPoint::GetInstance().PostDeviceInfo();

  // 6. Crash-dump uploader and its finder thread.
  CUploadDmpFile::GetInstance().Start(info.mobile, info.password, info.hosturl);

  // 7. The bridge window, on this thread. A second InitModule keeps the first window.
  platform::MessageWindow* window = bridge::CreateMainWindow();

  // 8. The writing-pad message.
  uint32_t pad = RegisterWindowMessageW(L"HanvonLumora_2017");
  if (pad == 0) pad = RegisterWindowMessageW(L"HanvonLumora_2017");
  SetWritingPadMessage(pad);
  LogCommon("WM_MESSAGE_QVTABLET  -----> %d", static_cast<int>(pad));

  // 9. Link handler OnLocalLinkMessage and the link server (with its Vantor watchdog), made and
  //    started when none exists.
  LocalLinkSinks sinks;
  sinks.postJson = [](const std::string& event) { PostJsonText(event); };
  sinks.setDisplayCards = [](const std::vector<std::string>& names) {
    link_service::ForwardDisplayCards(names);
  };
  link_service::Start(MakeLocalLinkHandler(std::move(sinks)));

  // 10. Writing-pad driver.
  CQVTablet::Instance().QVLoadD();
  // 11. The video-window manager gets the channel holder.
  VideoWndManager::GetInstance().SetChannelHolder(&AudioChannelHolder::Instance());
  // 12. Pen holder bound to the main window, Init(true).
  RobotPenHolder::Instance().Rebind();
  RobotPenHolder::Instance().Init(true);
  // 13. System-information worker (replacing an earlier one).
  system_info::Start();

  // 14. Key point "app_first_start".
  PostKeyPointToBI("app_first_start", "", 0);

  // 15. Timer 6: the analytics cache flush.
  LogCommon("%s: Start fileQueue Timer, m_mainHwnd = 0x%p", "BuriedPoint::StartFileCacheMsgUpload",
            static_cast<void*>(window));
  if (window) window->SetTimer(TIMER_FILE_CACHE_UPLOAD, kFileCacheUploadPeriodMs);

  // 16. Device-presence check, once per process.
  State().presence.StartOnce(&CheckLastDeviceChange);

  // 17. Core-configuration download.
  HttpTaskQueue::GetInstance().Post(
      std::make_shared<RequestPostCoreConfigure>(GetApiBaseUrl(), GetIdentity().deviceId));

  LogCommon("%s", "InitModule");
}

void updateModuleInfo(const std::string& moduleInfoJson) {
  LogCommon("%s", "updateModuleInfo");
  ModuleInfo info;
  info.Parse(moduleInfoJson);
  StoreIdentity(info, false);
}

void setClassRoomWinHandler(std::optional<uint32_t> window) {
  if (window) SetClassroomWindow(*window);
  LogCommon("<%s>", "setClassRoomWinHandler");
}

void LogOut() {
  // 1. Link message {"MsgType": "hide"}, queued.
  link_service::PostText(kHideMessage);
  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  if (std::shared_ptr<AudioChannel> tencent = holder.KeptInstance(kChannelTencent)) {
    LogCommon("<%s>", "CAVControl::Logout");
    tencent->LogOut();
    holder.SetCurrentTypeOnly(0);
  }
  LogCommon("%s", "OnLogOut");
}

void SendClose() {
  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  // 1. Pen: reporting off, 100 ms, close.
  RobotPenHolder::Instance().ShutDown();
  // 2. Full-screen lock undone.
  full_screen_lock::Undo();
  // 3. Every video window hidden.
  VideoWndManager::GetInstance().HideAll();
  // 4. Leave the current channel (reason 1), no lock.
  holder.WithCurrentUnlocked([](AudioChannel& c) { c.LeaveChannel(1); });
  // 5. Writing pad QVClose when the last QVOpen succeeded.
  CQVTablet::Instance().Close();
  // 6. Un-initialise the current channel.
  holder.WithCurrentUnlocked([](AudioChannel& c) { c.Unit(); });
  // 7. Link message {"MsgType": "Close"}, queued (a server made first when none exists).
  link_service::PostText(kCloseMessage);
  // 8. System-information worker released.
  system_info::Release();
  // 9. Crash-dump uploader released.
  CUploadDmpFile::GetInstance().Release();
  // 10. Room change broadcast.
  BroadcastRoomChange();
  // 11. Tencent room waiter joined and dropped.
  room_methods::JoinTencentRoomWaiter();
  LogCommon("<%s>", "SendCloseBridge");
  // 13. Link server released (closes connections, joins its threads), once "Close" has been
  //     written to a connected Vantor or the bound has passed.
  link_service::Flush(kCloseDelivery);
  link_service::Release();
  // 14. Device-presence thread.
  State().presence.Join(true, kPresenceWait);
  // 15. HTTP task queue stopped (flag, wake, join); a transfer in flight is aborted.
  HttpTaskQueue::GetInstance().Stop();
  LogCommon("<%s>1", "SendCloseBridge");
}

void onChannelTimer(uint32_t id) {
  if (id >= TIMER_JOIN_ROOM && id <= TIMER_REMOTE_AUDIO) {
    AudioChannelHolder& holder = AudioChannelHolder::Instance();
    std::shared_ptr<AudioChannel> agora = holder.KeptInstance(kChannelAgora);
    holder.WithCurrentLocked([&](AudioChannel& c) {
      if (&c != agora.get()) return;
      switch (id) {
        case TIMER_JOIN_ROOM:
          c.OnJoinRoomTimeout();
          break;
        case TIMER_LOCAL_VIDEO:
          c.OnLocalVideoTimeout();
          break;
        case TIMER_LOCAL_AUDIO:
          c.OnLocalAudioTimeout();
          break;
        case TIMER_REMOTE_VIDEO:
          c.OnRemoteVideoTimeout();
          break;
        case TIMER_REMOTE_AUDIO:
          c.OnRemoteAudioTimeout();
          break;
      }
    });
  } else if (id == TIMER_FILE_CACHE_UPLOAD) {
    BuriedPoint::GetInstance().OnFileCacheTimer();
  }
}

void StopAtExit() {
  // Every service thread that InitModule started stops here too (link server, dump finder,
  // system-information worker, HTTP worker, pad open thread), each in bounded time.
  link_service::Release();
  system_info::Release();
  CQVTablet::Instance().Stop();
  RobotPenHolder::Instance().Release();
  full_screen_lock::Undo();
  State().presence.Join(false, {});
  room_methods::StopTencentRoomWaiter();
  if (platform::MessageWindow* window = bridge::MainWindow()) {
    window->KillTimer(TIMER_FILE_CACHE_UPLOAD);
    LogCommon("%s: Stop fileQueue Timer", "BuriedPoint::StopFileCacheMsgUpload");
  }
  CUploadDmpFile::GetInstance().Release();
  // Events still waiting for the network go back to the analytics cache.
  HttpTaskQueue::GetInstance().Stop();
  // Children whose launcher is gone: what is still running is the system's to reap from now on.
  platform::StopChildReaper();
}

}  // namespace CAVControl

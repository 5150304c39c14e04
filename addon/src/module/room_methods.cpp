// The JavaScript methods of a lesson's media: rooms, muting, video windows, devices, the
// Agora-only engine and device-test methods and the Tencent room methods. Each reaches the
// current channel as its row of the method table says: the Agora-only methods first make the
// Agora channel current; "locked" calls hold the channel mutex around the call alone.
#include "room_methods.h"

#include "services/full_screen_lock.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "av_control.h"
#include "bridge_window.h"
#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "platform/json.h"
#include "platform/thread.h"
#include "service_methods.h"
#include "services/json_log.h"
#include "services/json_records.h"
#include "services/utilities.h"

namespace {

AudioChannelHolder& Holder() { return AudioChannelHolder::Instance(); }

// Fn receives the current channel. Work that may call back into these methods before it returns
// belongs in Unlocked instead, as OnUpdateDevice explains.
template <typename Fn>
void Locked(Fn&& fn) {
  Holder().WithCurrentLocked(std::forward<Fn>(fn));
}
template <typename Fn>
void Unlocked(Fn&& fn) {
  Holder().WithCurrentUnlocked(std::forward<Fn>(fn));
}

// The Agora-only methods: the Agora channel becomes current, every time.
void SelectAgora() {
  // The requested type and the holder change together, in the same order as in EnterRoom.
  CAVControl::SetRequestedChannelType(kChannelAgora);
  Holder().SetChannelType(kChannelAgora);
}

// The Tencent room waiter: a thread that waits for the next room change, then hands the room to
// the channel on the JavaScript thread.
struct RoomWaiter {
  // The waiter thread itself must never take this mutex, because JoinTencentRoomWaiter holds it
  // during the join.
  std::mutex mu;
  std::thread thread;  // guarded by mu
  // Tells a finished thread (joinable, to be joined) from one still waiting.
  std::atomic<bool> done{true};
  // Set holding the room-change mutex, which the thread waits on.
  std::atomic<bool> stop{false};
};

struct RoomState {
  std::mutex leaveMu;  // one LeaveRoom at a time
  RoomWaiter waiter;
};
// A std::thread destroyed while joinable ends the process, so a started waiter has to be stopped
// or joined before static objects are destroyed.
RoomState roomState;
RoomState& State() { return roomState; }

// Runs on its own thread, hence the room id by value. It compares counts instead of relying on the
// wake-up: if the count was 4 at the start and is already 5 here, the wait ends at once, and a
// spurious wake-up with 4 goes back to waiting.
void TencentRoomWaiter(std::string roomId, uint64_t roomChangesAtStart) {
  LogCommon("<%s>roomId:%s  -wait1", "TencentRoomWaiter", roomId.c_str());
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(CAVControl::RoomChangeMutex());
    CAVControl::RoomChangeSignal().wait(lock, [&] {
      return CAVControl::RoomChangeCountLocked() != roomChangesAtStart ||
             State().waiter.stop.load();
    });
    // Decided by the count, not by the stop flag: when a room change and a stop both came in, the
    // room is still handed on.
    stopped = CAVControl::RoomChangeCountLocked() == roomChangesAtStart;
  }
  if (!stopped) {
    LogCommon("<%s>roomId:%s  -wait", "TencentRoomWaiter", roomId.c_str());
    // The channel is called on the JavaScript thread, by the bridge window.
    if (platform::MessageWindow* w = bridge::MainWindow()) {
      // The copy travels as the message's WPARAM, together with the function that deletes it. When
      // Post returns false it still belongs to this thread and is deleted here; without a main
      // window no copy is made and the room id is dropped.
      auto* copy = new std::string(std::move(roomId));
      if (!w->Post(WM_MESSAGE_TENCENT_ROOM, reinterpret_cast<WPARAM>(copy), 0,
                   [](WPARAM p, LPARAM) { delete reinterpret_cast<std::string*>(p); }))
        delete copy;
    }
  }
  // The last step, so that whoever sees it true can join without a noticeable wait.
  State().waiter.done.store(true);
}

void MuteKeyPoint(const char* localName, const char* remoteName, const std::string& text,
                  const MuteInfo& info) {
  // A uid equal to the local one reports under the local name, any other under the remote name.
  const bool local = info.uid == CAVControl::GetIdentity().localUid;
  const char* name = local ? localName : remoteName;
  LogCommon("%s:%s", name, text.c_str());
  Json::Value ep(Json::objectValue);
  // The incoming number is the reverse of the reported flag: 0 is reported as true, 1 as false.
  ep["mute"] = info.mute == 0;
  ep["uid"] = Json::UInt(info.uid);
  PostKeyPointToBI(name, platform::ToCompactJsonLine(ep), 0);
}

}  // namespace

namespace room_methods {

// Any other number gives an empty name, which EnterRoom stores with the lesson unchanged.
std::string RoleName(int roleType) {
  switch (roleType) {
    case 0:
      return "teacher";
    case 1:
      return "watcher";
    case 2:
      return "student";
    default:
      return "";
  }
}

// Blocks until the waiter ends, so a room change or the stop flag must have been signalled first.
// The mutex is held throughout, which keeps OnTencentRoomCreate from starting another waiter
// meanwhile.
void JoinTencentRoomWaiter() {
  RoomWaiter& waiter = State().waiter;
  std::lock_guard<std::mutex> lock(waiter.mu);
  if (waiter.thread.joinable()) waiter.thread.join();
}

void StopTencentRoomWaiter() {
  {
    // Holding the mutex closes the gap between the waiter's check of its condition and its sleep;
    // a flag set in that gap, with its notification, would go unnoticed and the join below would
    // hang.
    std::lock_guard<std::mutex> lock(CAVControl::RoomChangeMutex());
    State().waiter.stop.store(true);
  }
  CAVControl::RoomChangeSignal().notify_all();
  JoinTencentRoomWaiter();
  // Lowered after the join, since a flag left up would end the next waiter at once.
  State().waiter.stop.store(false);
}

// The final step for a room id that had to wait. It goes to the channel current at delivery, with
// no second check of its type.
void DeliverTencentRoom(const std::string& roomId) {
  Locked([&](AudioChannel& c) { c.OnTencentRoomCreate(roomId); });
}

}  // namespace room_methods

namespace methods {

// The order matters: the lesson's identity is stored, the old channel is left, the new one becomes
// current and is initialised, devices are chosen, the room is joined, and waiters are woken last.
void EnterRoom(const std::string& lessonJson) {
  LogCommon("<%s>", "EnterRoom");
  LessonInfo lesson;
  lesson.Parse(lessonJson);
  // A lesson without a number keeps the one set earlier.
  if (!lesson.mobile.empty()) CAVControl::SetMobile(lesson.mobile);
  // Done before the log record and SetLesson, so both carry the same id: an empty lesson id with
  // room "r7" becomes "r7" in both.
  if (lesson.lessonId.empty()) lesson.lessonId = lesson.roomId;

  const std::string channelName = ChannelTypeName(lesson.channelType);
  Json::Value record(Json::objectValue);
  record["logType"] = "enterRoom";
  record["time"] = FormatLogTime();
  record["lessonId"] = lesson.lessonId;
  record["clientVersion"] = CAVControl::kClientVersion;
  record["platform"] = GetPlatformName();
  record["channelName"] = channelName;
  record["roleType"] = lesson.roleType;
  JsonLogger::Instance().WriteLine(platform::ToCompactJson(record));

  CAVControl::SetLesson(
      {lesson.lessonId, lesson.roomId, channelName, room_methods::RoleName(lesson.roleType)});
  // Set before the join, because MuteKeyPoint tells local from remote by this uid.
  CAVControl::SetLocalUid(lesson.userId);

  ChannelParams params;
  params.roleType = lesson.roleType;
  params.userId = lesson.userId;
  params.roomId = lesson.roomId;
  params.isFace = lesson.isFace;
  params.tencentSign = lesson.tencentSign;
  params.classType = lesson.classType;

  AudioChannelHolder& holder = Holder();
  const int type = lesson.channelType;
  CAVControl::SetRequestedChannelType(type);
  // A Tencent or own-RTC lesson on the channel already current keeps it; every other lesson
  // leaves the previous one first.
  if (!((type == kChannelTencent || type == kChannelQvRtc) && type == holder.CurrentType())) {
    VideoWndManager::GetInstance().HideAll();
    // Has to run before SetChannelType below, while the channel being left is still the current
    // one.
    Unlocked([](AudioChannel& c) { c.LeaveChannel(0); });
  }
  CAVControl::SystemInfoKeyPointFlag() = true;
  holder.SetChannelType(type);
  // The shared pointer keeps the channel alive during Init even if the holder changes meanwhile.
  // Without a channel, initialisation and device choice are skipped.
  if (std::shared_ptr<AudioChannel> channel = holder.Current()) {
    channel->Init(bridge::MainWindow(), CAVControl::ClassroomWindow(), params);
    // Placed after SetChannelType because it reads the current type, and before the join so that
    // the chosen devices are set when the room is entered.
    CAVControl::InitDeviceInfo();
  }
  devices::JoinCurrentChannel(lesson.roomId, lesson.userId, lesson.roleType,
                              static_cast<int>(lesson.duration));
  // Comes last, so a waiting Tencent room id is handed on after the join call has been made.
  CAVControl::BroadcastRoomChange();
}

void LeaveRoom() {
  std::lock_guard<std::mutex> leave(State().leaveMu);
  LogCommon("%s", "LeaveRoom:---->begin");
  full_screen_lock::Undo();
  VideoWndManager::GetInstance().HideAll();
  Unlocked([](AudioChannel& c) { c.LeaveChannel(1); });
  // Must precede the join on the next line: a waiter sleeps until the count changes, and joining
  // it first would block here.
  CAVControl::BroadcastRoomChange();
  room_methods::JoinTencentRoomWaiter();
  LogCommon("%s", "LeaveRoom:----->end");
}

void onUserLeaveRoom(const std::string& userJson) {
  LogCommon(" ReciveMsg----->onUserLeaveRoom %s", userJson.c_str());
  Locked([&](AudioChannel& c) { c.onUserLeaveRoom(userJson); });
}

void MuteVoice(const std::string& muteJson) {
  MuteInfo info;
  info.Parse(muteJson);
  // The channel gets true for 0. The analytics record follows once the mutex is released.
  Locked([&](AudioChannel& c) { c.OnMuteAudio(info.mute == 0, info.uid); });
  MuteKeyPoint("mute_local_audio", "mute_remote_audio", muteJson, info);
}

void MuteVideo(const std::string& muteJson) {
  MuteInfo info;
  info.Parse(muteJson);
  Locked([&](AudioChannel& c) { c.OnMuteVideo(info.mute == 0, info.uid); });
  MuteKeyPoint("mute_local_video", "mute_remote_video", muteJson, info);
}

void ShowVideo(const std::string& muteJson) {
  LogCommon("OnShowVideo:%s", muteJson.c_str());
  MuteInfo info;
  info.Parse(muteJson);
  // An unknown uid does nothing. The number reads the other way round than in MuteVideo's flag: 0
  // passes false to Show, 1 passes true.
  if (std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(info.uid))
    window->Show(info.mute != 0);
}

void moveVideoWin(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t uid) {
  LogCommon("MoveVideoWin:  x,y,w,h,uid,%d,%d,%d,%d,%u", x, y, w, h, uid);
  VideoWndManager::GetInstance().MoveVideoWnd(x, y, w, h, uid);
}

void showRemoteVideoWin(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid) {
  LogCommon("ShowRemoteVideoWin id %u,x:%d,y:%d cx:%d, cy:%d", uid, x, y, cx, cy);
  VideoWndManager::GetInstance().ShowRemoteVideoWin(x, y, cx, cy, uid);
}

void showLocalVideo(std::optional<uint32_t> classroomWindow, int32_t uid,
                    const std::string& rectJson) {
  LogCommon("%s ", "showLocalVideo");
  // Without a handle the classroom window set earlier stays in use, and Place below receives it.
  if (classroomWindow) CAVControl::SetClassroomWindow(*classroomWindow);
  VideoRect rect;
  rect.Parse(rectJson);
  // The signed uid keeps its bits in the cast: -1 becomes 4294967295.
  std::shared_ptr<VideoWnd> window =
      VideoWndManager::GetInstance().AddVideoWnd(static_cast<uint32_t>(uid));
  window->Place(rect.x, rect.y, rect.w, rect.h, CAVControl::ClassroomWindow());
}

void FaceValue(const std::string& json) {
  // Stays 0 when the text is no JSON object or has no usable value, and that 0 is still sent to
  // the channel.
  int32_t value = 0;
  Json::Value root;
  if (json_records::ParseObject(json, root)) json_records::ReadInt(root, "value", value);
  Locked([&](AudioChannel& c) { c.OnFaceValue(value); });
}

void OnUpdateDevice(const std::string& deviceChoiceJson) {
  PostKeyPointToBI("change_device", "", 0);
  // Without the channel mutex: the update hands "UpdateDevice" to JavaScript before it returns,
  // and JavaScript may then call any method or end the process, both of which take the mutex.
  Unlocked([&](AudioChannel& c) { c.OnUpdateDevice(deviceChoiceJson); });
}

void SwitchDevice(int32_t kind, const std::string& deviceId) {
  PostKeyPointToBI("switch_device", deviceId, 0);
  Locked([&](AudioChannel& c) { c.OnSwitchDevice(kind, deviceId); });
}

void initInstance() {
  LogCommon("%s ", "InitInstance");
  // Comes before the call because the lambda receives whichever channel is current; the other
  // Agora-only methods depend on the same order.
  SelectAgora();
  Unlocked([](AudioChannel& c) { c.InitInstance(); });
}

void setChannelProfile(int32_t profile) {
  LogCommon("%s ,type: %d", "setChannelProfile", profile);
  SelectAgora();
  Locked([&](AudioChannel& c) { c.SetChannelProfile(profile); });
}

void setClientRole(int32_t role) {
  LogCommon("%s ,type: %d", "setClientRole", role);
  SelectAgora();
  Locked([&](AudioChannel& c) { c.SetClientRole(role); });
}

// A shorter way in than EnterRoom: it neither leaves a previous channel nor stores a lesson, and
// it sends no room change, so a waiting Tencent room id keeps waiting. Role and duration are
// passed as 0.
void joinRoom(const std::string& channelName, uint32_t uid) {
  LogCommon("%s ", "JoinRoom");
  SelectAgora();
  CAVControl::InitDeviceInfo();
  devices::JoinCurrentChannel(channelName, uid, 0, 0);
}

void startAudioMixing(const std::string& file, bool loopback, bool replace, int32_t cycle) {
  LogCommon("<%s> file:%s  loopback:%d  replace:%d  cycle:%d ", "startAudioMixing", file.c_str(),
            loopback ? 1 : 0, replace ? 1 : 0, cycle);
  SelectAgora();
  LogCommon("<%s>", "CAVControl::startAudioMixing");
  Unlocked([&](AudioChannel& c) { c.StartAudioMixing(file, loopback, replace, cycle); });
}

void stopAudioMixing() {
  SelectAgora();
  LogCommon("<%s>", "CAVControl::stopAudioMixing");
  Unlocked([](AudioChannel& c) { c.StopAudioMixing(); });
}

void pauseAudioMixing() {
  SelectAgora();
  LogCommon("<%s>", "CAVControl::pauseAudioMixing");
  Unlocked([](AudioChannel& c) { c.PauseAudioMixing(); });
}

void resumeAudioMixing() {
  SelectAgora();
  LogCommon("<%s>", "CAVControl::resumeAudioMixing");
  Unlocked([](AudioChannel& c) { c.ResumeAudioMixing(); });
}

void DeviceInfo(const std::string& deviceNamesJson) {
  LogCommon("%s:: %s", "OnDeviceInfo", deviceNamesJson.c_str());
  devices::SaveDeviceNames(deviceNamesJson);
}

void getDeviceInfo() {
  DeviceListCollector lists;
  devices::GetDeviceLists(lists);
  Json::Value event(Json::objectValue);
  event["MsgType"] = "device info";
  event["data"] = lists.ToJson();
  // One text serves both the event and the analytics record, so the two cannot differ.
  const std::string text = platform::ToCompactJson(event);
  // Answered inside the call.
  bridge::DeliverJsEvent(text);
  PostKeyPointToBI("device_list", text, 0);
}

void getDeviceInfoV2(const std::string& cbStr) {
  DeviceListCollector lists;
  devices::GetDeviceLists(lists);
  Json::Value event(Json::objectValue);
  event["MsgType"] = "device info";
  // Handed back as received, which lets the caller match the answer to its request.
  event["cbStr"] = cbStr;
  event["data"] = lists.ToJsonV2();
  LogTyped(event, "GetDeviceInfoV2");
  const std::string text = platform::ToCompactJson(event);
  bridge::DeliverJsEvent(text);
  PostKeyPointToBI("device_list", text, 0);
}

void startRecordingVantor(int32_t intervalMs) {
  LogCommon("%s ", "StartRecordingVantor");
  SelectAgora();
  Locked([&](AudioChannel& c) { c.StartRecordingVantor(intervalMs); });
}

void stopRecordingVantor() {
  LogCommon("%s ", "StopRecordingVantor");
  SelectAgora();
  Locked([](AudioChannel& c) { c.StopRecordingVantor(); });
}

void startCaptureVantor(std::optional<uint32_t> classroomWindow, int32_t uid,
                        const std::string& rectJson) {
  LogCommon("%s ", "StartCaptureVantor");
  // Stored before the test window is shown; with no handle given, the earlier one remains.
  if (classroomWindow) CAVControl::SetClassroomWindow(*classroomWindow);
  SelectAgora();
  devices::ShowCaptureTestWindow(static_cast<uint32_t>(uid), rectJson);
}

void stopCaptureVantor(int32_t uid) {
  LogCommon("%s ", "StopCaptureVantor");
  SelectAgora();
  // Capture stops before the window is destroyed, and one hold of the mutex covers both, so no
  // other locked call comes in between. The uid selects the window, so it should be the one given
  // to startCaptureVantor.
  Locked([&](AudioChannel& c) {
    c.StopCaptureVantor();
    VideoWndManager::GetInstance().DestroyVideoWnd(static_cast<uint32_t>(uid));
  });
}

void startPlaybackVantor(const std::string& soundFile) {
  LogCommon("%s : name: %s", "StartPlaybackVantor", soundFile.c_str());
  SelectAgora();
  Locked([&](AudioChannel& c) { c.StartPlaybackVantor(soundFile); });
}

void stopPlaybackVantor() {
  LogCommon("%s ", "StopPlaybackVantor");
  SelectAgora();
  Locked([](AudioChannel& c) { c.StopPlaybackVantor(); });
}

void enableLastmileTest() {
  SelectAgora();
  Locked([](AudioChannel& c) { c.EnableLastmileTest(); });
}

void disableLastmileTest() {
  SelectAgora();
  Locked([](AudioChannel& c) { c.DisableLastmileTest(); });
}

// On a current Tencent channel the room goes straight through. Otherwise one waiter thread keeps
// it until the next room change.
void OnTencentRoomCreate(const std::string& roomId) {
  LogCommon("<%s>_1", "OnTencentRoomCreate");
  if (Holder().CurrentType() == kChannelTencent) {
    Locked([&](AudioChannel& c) { c.OnTencentRoomCreate(roomId); });
    return;
  }
  RoomWaiter& waiter = State().waiter;
  std::lock_guard<std::mutex> lock(waiter.mu);
  // The earlier room wins: while "A" waits, a call with "B" is logged and dropped, and "A" is
  // handed on later.
  if (waiter.thread.joinable() && !waiter.done.load()) {
    LogCommon("<%s>_return", "OnTencentRoomCreate");
    return;
  }
  if (waiter.thread.joinable()) waiter.thread.join();  // the previous waiter has finished
  // Counted before the thread starts: a room change from now on wakes it.
  uint64_t roomChanges;
  {
    // The room-change mutex is taken inside waiter.mu here. Code holding the room-change mutex
    // must not ask for waiter.mu, or the two could deadlock; StopTencentRoomWaiter releases the
    // first before joining.
    std::lock_guard<std::mutex> signal(CAVControl::RoomChangeMutex());
    roomChanges = CAVControl::RoomChangeCountLocked();
  }
  // Lowered before the thread starts. Done afterwards, it could overwrite the true of a thread
  // that had already finished, and later calls would take it for one still waiting.
  waiter.done.store(false);
  int error = 0;
  if (!platform::StartThread(
          waiter.thread, "TencentRoomWait",
          [roomId, roomChanges] { TencentRoomWaiter(roomId, roomChanges); }, &error)) {
    // No waiter: the room id is not handed on, as when a second one comes while one waits.
    waiter.done.store(true);
    LogCommon("<%s> cannot start the room waiter: %s", "OnTencentRoomCreate", std::strerror(error));
  }
}

void pushTencentStream() {
  LogCommon("%s", "pushTencentStream");
  // No channel is selected first, so this reaches whichever one is current.
  Locked([](AudioChannel& c) { c.PushTencentStream(); });
}

}  // namespace methods

/*
 * Runs a lesson's audio and video through the Tencent SDK as a chain of requests and
 * notifications. The channel's methods ask the shared manager to log in, enter a room, push or
 * leave; results come back as window messages, and OnLocalNotify updates the state flags and
 * starts the next step. A join therefore goes from login to room entry to an event for JavaScript,
 * spread over several messages. The flags for a pending login or entry keep a second request from
 * starting meanwhile, and the SDK is released only after a logout has been answered, if the user
 * was logged in.
 */
#include "audio_channel_tencent.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "platform/json.h"
#include "services/json_log.h"
#include "services/json_records.h"
#include "services/utilities.h"
#include "tx_av_manager.h"

namespace {

// The window that receives the SDK's notifications. It is global because the notify functions have
// no channel object at hand; the latest Init decides its value.
std::atomic<MainWindowHandle> g_mainWindow{nullptr};
constexpr uint32_t kTencentNotify = platform::WM_USER + 303;  // 1327

// Set once the manager (and with it the SDK's thread) exists; exit leaves an unused one unmade.
std::atomic<bool> g_managerMade{false};

// All use of the manager in this code goes through here, so the flag is set before the instance
// can come into being. Calling GetInstance directly would hide it from ShutdownTencentChannel.
TxSdk::TxAvManager& Manager() {
  g_managerMade = true;
  return *TxSdk::TxAvManager::GetInstance();
}

std::string Event(const char* type) {
  Json::Value root(Json::objectValue);
  root["MsgType"] = type;
  return platform::ToCompactJsonLine(root);
}

// The JSON writer escapes the value, so room ids and user ids may contain quotes or backslashes.
std::string Event(const char* type, const char* member, const std::string& value) {
  Json::Value root(Json::objectValue);
  root["MsgType"] = type;
  root[member] = value;
  return platform::ToCompactJsonLine(root);
}

// Describes where a user's video is drawn: the uid as decimal text plus the window.
// onUserLeaveRoom has to produce the same text to remove the view again.
TxRenderTarget Target(uint32_t uid, NativeWindow window) {
  TxRenderTarget target;
  std::string text = std::to_string(uid);
  // The bound leaves the last byte of the field out of the copy; a 32-bit uid needs ten digits at
  // most.
  text.copy(target.identifier, sizeof(target.identifier) - 1);
  target.window = window;
  return target;
}

}  // namespace

MainWindowHandle TencentMainWindow() { return g_mainWindow.load(); }

// Passes the caller's pointer through the message itself, so the data has to stay valid until Send
// returns. Without a window the notification is dropped.
void OnTxAvManagerNotify(int eventId, TxNotifyData* data) {
  if (MainWindowHandle window = g_mainWindow.load())
    window->Send(kTencentNotify, reinterpret_cast<platform::WPARAM>(data), eventId);
}

void PostTxAvManagerNotify(int eventId, const TxNotifyData* data) {
  MainWindowHandle window = g_mainWindow.load();
  if (!window) return;
  std::optional<TxNotifyData> copy;
  // The caller's data may be gone when the task runs, so the task owns a copy. The optional keeps
  // "no data" apart from an empty record: a null pointer arrives as 0 in the handler.
  if (data) copy = *data;
  // On the window's thread the send is handled at once.
  PostTaskMessage(window, [window, eventId, copy]() mutable {
    window->Send(kTencentNotify, copy ? reinterpret_cast<platform::WPARAM>(&*copy) : 0, eventId);
  });
}

void RegisterTencentChannel() {
  AudioChannelHolder::Instance().SetChannelMaker(
      kChannelTencent, [] { return std::make_shared<AudioChannelTencent>(); });
}

void ShutdownTencentChannel() {
  // The flag is tested first because calling Manager() would itself create the instance that is to
  // be shut down.
  if (g_managerMade.load()) Manager().UnInit();
}

void AudioChannelTencent::SendEvent(const std::string& json) {
  SendJsonMessage(mainWindow_, json.c_str());
}

// Uid 0 stands for the local user, as does the user's own id.
bool AudioChannelTencent::IsLocal(uint32_t uid) const { return uid == 0 || uid == params_.userId; }

int AudioChannelTencent::Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
                              ChannelParams params) {
  AudioChannel::Init(mainWindow, classroomWindow, std::move(params));
  // Stored before the manager is initialised, so that a notification raised during that call
  // already finds its window.
  g_mainWindow = mainWindow;
  // A repeated Init still passes the new window and parameters on, but does not start the SDK a
  // second time.
  if (initialised_) {
    LogCommon("<%s>:: is init", "AudioChannelTencent::Init");
  } else {
    int ret = Manager().Init();
    LogCommon("<%s>:: init ret %d ", "AudioChannelTencent::Init", ret);
    initialised_ = true;
  }
  return 0;
}

// Releases the SDK and clears initialised_, so a later Init starts it again. The name is only the
// caller's, for the log.
void AudioChannelTencent::Release(const char* name) {
  Manager().ReleaseSdk();
  initialised_ = false;
  LogCommon("<%s> Unit ret %d ", name, 0);
}

// Ends in one of three ways: nothing to do, a release at once, or, when logged in, only a logout
// request. In the last case the release follows in OnLocalNotify once the logout has succeeded or
// failed, so the SDK may still be in use when this returns.
int AudioChannelTencent::Unit() {
  if (!initialised_) {
    LogCommon("<%s> is not init", "AudioChannelTencent::Unit");
  } else if (loggedIn_) {
    Manager().LiveLogout();
  } else {
    Release("AudioChannelTencent::Unit");
  }
  return 0;
}

// Ignores its arguments and works from params_. Only role 0 starts a room here; the others return
// and enter when OnTencentRoomCreate brings them the room id.
int AudioChannelTencent::JoinChannel(const std::string&, uint32_t, int, int) {
  const char* name = "AudioChannelTencent::JoinChannel";
  LogCommon("<%s> RoomNum %s ", name, params_.roomId.c_str());
  if (params_.roleType != 0) {
    LogCommon("<%s> role is not ROLE_TYPE_TEACHER return ", name);
    return 0;
  }
  if (inRoom_) {
    LogCommon("<%s> JoinChannel  is in room", name);
    // Being in the room is not enough after a disconnect: inRoom_ stays true then, and
    // m_bDisconnect tells that the room has to be entered again. Otherwise the room is just
    // announced once more.
    if (m_bDisconnect) {
      LogCommon("<%s>,m_bDisconnect = true, than to  EnterRoom", name);
      EnterRoom();
    } else {
      SendCreateRoomToServer();
      LogCommon("<%s>,m_bDisconnect = false, than  SendCreateRoomToServer", name);
    }
    m_bDisconnect = false;
  } else if (loggedIn_) {
    LogCommon("<%s> is login  ", name);
    EnterRoom();
  } else {
    LogCommon("<%s>  loginIMServer", name);
    // The entry is not lost: a successful login calls EnterRoom by itself.
    loginIMServer();
  }
  return 0;
}

// The counterpart of JoinChannel for the roles other than 0. It takes over the room id and then
// enters, enters again after a disconnect, or logs in first.
void AudioChannelTencent::OnTencentRoomCreate(const std::string& roomId) {
  const char* name = "AudioChannelTencent::OnTencentRoomCreate";
  LogCommon("<%s>  room id:%s", name, roomId.c_str());
  // Stored ahead of the role test, so role 0 takes over the id too, although it goes no further.
  params_.roomId = roomId;
  if (params_.roleType == 0) {
    LogCommon("<%s> role is  ROLE_TYPE_TEACHER return ", name);
    return;
  }
  if (inRoom_) {
    if (m_bDisconnect) EnterRoom();
    m_bDisconnect = false;
    LogCommon("<%s>  is in room", name);
  } else {
    LogCommon("<%s>  loginIMServer", name);
    if (loggedIn_) {
      EnterRoom();
      LogCommon("<%s> is login ", name);
    } else {
      loginIMServer();
    }
  }
}

void AudioChannelTencent::loginIMServer() {
  const char* name = "AudioChannelTencent::loginIMServer";
  std::string uid = std::to_string(params_.userId);
  // One login at a time. The flag is cleared by the login's success or failure and by
  // LeaveChannel.
  if (loggingIn_) {
    LogCommon("<%s>: is loginIng, return", name);
    return;
  }
  loggingIn_ = true;
  Manager().Login(uid, params_.tencentSign);
  LogCommon("<%s> iLiveLogin uid:%s", name, uid.c_str());
}

// Asks for the room and prepares the local picture at once, without waiting for the answer.
// joining_ drops further calls until a create or enter notification, good or bad, clears it.
void AudioChannelTencent::EnterRoom() {
  if (joining_) {
    LogCommon("<%s>  is joinRoomIng  return  this", "AudioChannelTencent::EnterRoom");
    return;
  }
  joining_ = true;
  Manager().EnterRoom(params_);
  AddLocalRenderView();
}

void AudioChannelTencent::AddLocalRenderView() {
  // Only roles 0 and 2 get a local picture. An existing window is used again, so repeated calls do
  // not add a second one for the user.
  if (params_.roleType != 0 && params_.roleType != 2) return;
  VideoWndManager& windows = VideoWndManager::GetInstance();
  std::shared_ptr<VideoWnd> wnd = windows.FindVideoWnd(params_.userId);
  if (!wnd) wnd = windows.AddVideoWnd(params_.userId);
  if (!wnd) return;
  Manager().AddRenderView(Target(params_.userId, wnd->Handle()));
}

void AudioChannelTencent::SendCreateRoomToServer() {
  std::string json = Event("tencent room create", "roomId", params_.roomId);
  SendEvent(json);
  LogCommon("<%s> :%s ", "AudioChannelTencent::SendCreateRoomToServer", json.c_str());
}

void AudioChannelTencent::PushTencentStream() {
  if (params_.roleType == 1) return;
  // The same mutex is held in CloseMediaDevice, so a push cannot start from here between its
  // StopPush and QuitRoom.
  std::lock_guard<std::mutex> lock(Manager().Mutex());
  Manager().StartPush();
}

void AudioChannelTencent::CloseMediaDevice() {
  {
    std::lock_guard<std::mutex> lock(Manager().Mutex());
    Manager().StopPush();
    // inRoom_ is not cleared here but when the leave is confirmed, so until then the channel still
    // counts as being in the room.
    if (inRoom_) Manager().QuitRoom();
  }
  Manager().CloseDevices();
  // Fresh counters for the next room: three more push attempts and one more attempt to enter after
  // a failed creation. createRetries_ is reset nowhere else here.
  pushRetries_ = 0;
  createRetries_ = 0;
}

int AudioChannelTencent::LeaveChannel(int reason) {
  LogCommon("<%s> ", "AudioChannelTencent::LeaveChannel");
  // Kept for later, since the windows are dealt with when the leave is confirmed: after
  // LeaveChannel(0) they stay, after another reason they are destroyed.
  leaveArgument_ = reason != 0;
  // Without this, a login still unanswered would make the next loginIMServer return at once.
  loggingIn_ = false;
  CloseMediaDevice();
  return 0;
}

int AudioChannelTencent::OnMuteVideo(bool mute, uint32_t uid) {
  std::shared_ptr<VideoWnd> wnd = VideoWndManager::GetInstance().FindVideoWnd(uid);
  if (wnd) wnd->Show(!mute);
  if (mute && wnd) {
    VideoWndState state = wnd->State();
    // Remembers where the hidden window was, for TX_LOACL_JOIN_ROOM to put it back. There is one
    // set of values, so muting a second user replaces the first one's.
    savedX_ = state.x, savedY_ = state.y, savedCx_ = state.cx, savedCy_ = state.cy;
    savedUid_ = uid;
  }
  // Only the local user's own video touches the local camera.
  if (!IsLocal(uid)) return 0;
  ilive::iLive* sdk = Manager().Sdk();
  if (mute) {
    // The camera is closed only if it is on; unmuting opens the one the manager has selected.
    if (sdk && sdk->getCurCameraState()) sdk->closeCamera();
  } else {
    Manager().OpenCamera(Manager().CameraId());
  }
  return 0;
}

int AudioChannelTencent::OnMuteAudio(bool mute, uint32_t uid) {
  // Muting a remote user's sound does nothing in this channel.
  if (!IsLocal(uid)) return 0;
  ilive::iLive* sdk = Manager().Sdk();
  if (mute) {
    if (sdk && sdk->getCurMicState()) sdk->closeMic();
  } else {
    Manager().OpenMic(Manager().MicId());
  }
  return 0;
}

// The window passed in is not used: the picture goes to the user's own VideoWnd, which is created
// if there is none.
int AudioChannelTencent::SetRemoteVideo(NativeWindow, uint32_t uid) {
  VideoWndManager& windows = VideoWndManager::GetInstance();
  std::shared_ptr<VideoWnd> wnd = windows.FindVideoWnd(uid);
  if (!wnd) wnd = windows.AddVideoWnd(uid);
  if (!wnd) return 0;
  wnd->Show(true);
  Manager().AddRenderView(Target(uid, wnd->Handle()));
  return 0;
}

void AudioChannelTencent::OnUpdateDevice(const std::string& deviceJson) {
  LogCommon("<%s>::info:%s", "AudioChannelTencent::OnUpdateDevice", deviceJson.c_str());
  devices::UpdateDevices("AudioChannelTencent::OnUpdateDevice", deviceJson, mainWindow_);
}

void AudioChannelTencent::LogOut() {
  if (!loggedIn_) return;
  // loggedIn_ stays true until the answer arrives; the notification then releases the SDK as well.
  Manager().LiveLogout();
  LogCommon("<%s>", "AudioChannelTencent::LogOut");
}

void AudioChannelTencent::onUserLeaveRoom(const std::string& userJson) {
  UserInfo info;
  info.Parse(userJson);
  // The user's id is taken from the mobile member. Converting it to a number and back to text
  // below gives the plain decimal form that Target used for the view.
  uint32_t uid = static_cast<uint32_t>(StringToUInt64(info.mobile.c_str()));
  VideoWndManager::GetInstance().DestroyVideoWnd(uid);
  Manager().RemoveRenderView(std::to_string(uid));
}

// Takes the notifications sent by the two notify functions, with the data pointer in the first
// word and the event in the second. Each case brings the flags up to date before it starts a
// follow-up step, since the guards in loginIMServer and EnterRoom read them. The result is 1 for
// unknown events too.
int AudioChannelTencent::OnLocalNotify(uint32_t, uintptr_t dataWord, intptr_t eventId) {
  // The sender's data is copied first: a close of the window inside this handler (the process
  // ending in a JavaScript callback) lets the sender go, and its data with it.
  TxNotifyData copy;
  if (dataWord) copy = *reinterpret_cast<const TxNotifyData*>(dataWord);
  // Guarantees an end to the text for the %s logs and the strings built from it below.
  copy.text[sizeof copy.text - 1] = '\0';
  const TxNotifyData* data = dataWord ? &copy : nullptr;
  int code = data ? data->code : 0;
  const char* text = data ? data->text : "";
  VideoWndManager& windows = VideoWndManager::GetInstance();
  switch (eventId) {
    case TX_EVENT_LOGIN_SUC:
      loggingIn_ = false;
      loggedIn_ = true;
      LogCommon("<%s> TX_EVENT_LOGIN_SUC", "AudioChannelTencent::onLoginNotify");
      // Continues the join that led to this login, using the room id now in params_.
      EnterRoom();
      break;
    case TX_EVENT_LOGIN_FAILED:
      loggingIn_ = false;
      loggedIn_ = false;
      break;
    case TX_EVENT_LOGOUT_SUC:
      LogCommon("<%s> TX_EVENT_LOGOUT_SUC  ", "AudioChannelTencent::onLogoutNotify");
      loggedIn_ = false;
      Release("AudioChannelTencent::onLogoutNotify");
      break;
    case TX_EVENT_LOGOUT_FAILED:
      LogCommon("<%s> TX_EVENT_LOGOUT_FAILED  code = %d && desc = %s",
                "AudioChannelTencent::onLogoutNotify", code, text);
      // A failed logout releases the SDK as well; otherwise a teardown begun by Unit would stop
      // halfway.
      Release("AudioChannelTencent::onLogoutNotify");
      break;
    case TX_EVENT_CREATE_ROOM_SUC:
      joining_ = false;
      inRoom_ = true;
      LogCommon("<%s> TX_EVENT_CREATE_ROOM_SUC  ", "AudioChannelTencent::onCreateRoomNotify");
      SendCreateRoomToServer();
      SendEvent(Event("tencent join room succ"));
      break;
    case TX_EVENT_CREATE_ROOM_FAILED:
      joining_ = false;
      inRoom_ = false;
      LogCommon("<%s> TX_EVENT_CREATE_ROOM_FAILED code = %d && desc = %s",
                "AudioChannelTencent::onCreateRoomNotify", code, text);
      // One more attempt after 300 ms, spent waiting in this handler. joining_ had to be cleared
      // above, or EnterRoom would return without doing anything. A second failure ends the
      // attempts until CloseMediaDevice resets the counter.
      if (createRetries_ == 0) {
        createRetries_ = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EnterRoom();
      }
      break;
    case TX_EVENT_ENTER_ROOM_SUC:
      joining_ = false;
      inRoom_ = true;
      // Only role 0 announces the room; the others came in with an id that was announced to them.
      if (params_.roleType == 0) SendCreateRoomToServer();
      SendEvent(Event("tencent join room succ"));
      LogCommon("<%s>:TX_EVENT_ENTER_ROOM_SUC", "AudioChannelTencent::onJoinRoomNotify");
      break;
    case TX_EVENT_ENTER_ROOM_FAILED:
      joining_ = false;
      inRoom_ = false;
      LogCommon("<%s> TX_EVENT_ENTER_ROOM_FAILED, code = %d && desc = %s",
                "AudioChannelTencent::onJoinRoomNotify", code, text);
      break;
    case TX_EVENT_LEAVE_ROOM_SUC:
      inRoom_ = false;
      LogCommon("<%s> TX_EVENT_LEAVE_ROOM_SUC ", "AudioChannelTencent::onLeaveRoomNotify");
      // Uses the reason that LeaveChannel stored.
      if (leaveArgument_) windows.DestroyAll();
      break;
    case TX_EVENT_LEAVE_ROOM_FAILED:
      LogCommon("<%s>:: TX_EVENT_LEAVE_ROOM_FAILED code = %d && desc = %s",
                "AudioChannelTencent::onLeaveRoomNotify", code, text);
      break;
    case TX_EVENT_START_PUSHSTREAM_SUC: {
      pushRetries_ = 0;
      std::string json = Event("start push stream");
      LogCommon("<%s>::TX_EVENT_START_PUSHSTREAM_SUC  %s",
                "AudioChannelTencent::OnStartPushStreamNotify", json.c_str());
      SendEvent(json);
      break;
    }
    case TX_EVENT_START_PUSHSTREAM_FAILED:
      LogCommon("TX_EVENT_START_PUSHSTREAM_FAILED error code = %d && desc = %s", code, text);
      // The first three failures in a row each wait 500 ms and push again; the fourth gives up. A
      // successful start sets the count back to 0.
      if (pushRetries_ < 3) {
        ++pushRetries_;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        PushTencentStream();
      }
      break;
    case TX_EVENT_ROOM_DISCONNECT:
      // Only marks the loss: the next JoinChannel or OnTencentRoomCreate enters again. The windows
      // are destroyed, so the render views tied to them are released too.
      m_bDisconnect = true;
      windows.HideAll();
      windows.DestroyAll();
      Manager().ReleaseRenderViews();
      LogCommon("<%s> eventid = %d", "AudioChannelTencent::onRoomDisconnect",
                static_cast<int>(eventId));
      break;
    case TX_EVENT_FORCE_OFFLINE:
      LogCommon("[Tencent]:: onForceOffline eventid = %d", static_cast<int>(eventId));
      loggedIn_ = false;
      break;
    case TX_EVENT_REMOTE_JOIN:
      if (!data) break;
      LogCommon("[Tencent]::remote user join room id:%s", text);
      // The text is the user's id. Codes other than 0 and 2 are logged but not announced.
      if (code == 0 || code == 2) SendEvent(Event("RemoteJoin", "uid", text));
      break;
    case TX_EVENT_REMOTE_LEAVE:
      if (!data) break;
      LogCommon("[Tencent]:: remote user leave room【id】:%s", text);
      SendEvent(Event("RemoteUseroff", "uid", text));
      // JavaScript hears of each departure that carries data, but only codes 0 and 2 have their
      // window destroyed here.
      if (code == 0 || code == 2)
        windows.DestroyVideoWnd(static_cast<uint32_t>(StringToUInt64(text)));
      break;
    case TX_LOACL_JOIN_ROOM:
      AddLocalRenderView();
      LogCommon("<%s> TX_LOACL_JOIN_ROOM", "AudioChannelTencent::OnLocalNotify");
      // Puts back the window saved by OnMuteVideo, if the values describe a real place: 0, 0, 320,
      // 240 is used, while a width or height of 0 or a negative position is not.
      if (savedX_ >= 0 && savedY_ >= 0 && savedCx_ > 0 && savedCy_ > 0)
        windows.MoveVideoWnd(savedX_, savedY_, savedCx_, savedCy_, savedUid_);
      break;
    default:
      break;
  }
  return 1;
}

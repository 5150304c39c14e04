/*
 * Drives the live-room SDK and turns its asynchronous results into numbered events. An entry
 * starts on its own thread, waits until an outstanding quit has finished, then creates or joins
 * the room; the SDK's callback opens the stored devices before it reports success. Video frames
 * are drawn through the view that carries their identifier, and a frame without one raises an
 * event so that AddRenderView can supply it. Where locks nest, mutex_ is taken before quitMutex_,
 * paramsMutex_ or viewLock_. Events are delivered synchronously, so none of these four is held
 * while one is sent: its handler may call back in.
 */
#include "tx_av_manager.h"

#include <cstring>

#include "audio_channel_tencent.h"
#include "channels/video_wnd.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "services/json_log.h"
#include "services/utilities.h"

namespace TxSdk {
namespace {

void Nothing(void*) {}
void NothingErr(int, const char*, void*) {}

TxAvManager* Self(void* data) { return static_cast<TxAvManager*>(data); }

void CopyText(char (&out)[512], const char* text) {
  // Longer texts are cut at 511 bytes.
  std::strncpy(out, text ? text : "", sizeof(out) - 1);
  // strncpy writes no terminator when the text fills the space, so the last byte is set by hand. A
  // null text becomes an empty one.
  out[sizeof(out) - 1] = 0;
}

bool Digits(const std::string& text, unsigned* out) {
  unsigned value = 0;
  // Parsed into a local first, so *out keeps its old value when the text is rejected; a null out
  // only tests the text.
  if (!ParseDigits(text, &value)) return false;
  if (out) *out = value;
  return true;
}

// Reads a whole setting as a decimal number. An empty text or trailing characters give 0: "123"
// gives 123, "12a" gives 0 because end stops at the "a".
int32_t SettingNumber(const char* name) {
  std::string text = platform::Setting(name);
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return text.empty() || *end ? 0 : static_cast<int32_t>(value);
}

}  // namespace

TxRenderView::TxRenderView(ilive::iLiveRootView* root, std::string identifier, NativeWindow window)
    : root_(root), identifier_(std::move(identifier)), window_(window) {}

// The view owns its root view, and shared_ptr holders decide when this runs: a callback still
// drawing through the view delays it until the frame is done.
TxRenderView::~TxRenderView() {
  root_->uninit();
  root_->destroy();
}

void TxRenderView::SetIdentifier(const std::string& identifier) {
  {
    // Guards the stored name only, and is released before the SDK call below, so Identifier() on
    // another thread never waits for the SDK.
    std::lock_guard<std::mutex> lock(mutex_);
    identifier_ = identifier;
  }
  ilive::String ids[1] = {ilive::String(identifier)};
  ilive::RenderLayout layout{{1, 1, 0, 0, 0, 0, 5}};
  root_->setUserIds(ids, 1, &layout, 0);
}

std::string TxRenderView::Identifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identifier_;
}

TxAvManager::TxAvManager() : sdk_(GetILive()) {}

TxAvManager* TxAvManager::GetInstance() {
  // Never destroyed: the addon's shutdown stops its entry thread and releases the SDK, and the
  // SDK's threads may call it until they end.
  static TxAvManager* manager = new TxAvManager();
  return manager;
}

// Prepares the SDK and must come before any log-in or entry, since events go nowhere until the
// notify functions are set. The callbacks are registered before sdk_->init, so nothing it reports
// is missed. A failed init is logged and returned, but the remaining settings and the device sink
// are still applied.
int TxAvManager::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sdk_) return -1;
  notify_ = &OnTxAvManagerNotify;
  notifyLater_ = &PostTxAvManagerNotify;
  LogCommon("[TxAvManager]:: version: %s", sdk_->getVersion());
  sdk_->setMessageCallBack(&TxAvManager::OnMessage, this);
  sdk_->setForceOfflineListener(&TxAvManager::OnForceOffline);
  sdk_->setConnCallBack(&Nothing, &NothingErr, this);
  // A temporary root view is made only to ask which renderer is available, then destroyed. Kind 1
  // selects render mode 0; another kind, or no root view at all, selects 8.
  ilive::iLiveRootView* probe = iLiveCreateRootView();
  sdk_->setRenderMode(probe && probe->getRenderKind() == 1 ? 0 : 8);
  if (probe) probe->destroy();
  int ret = sdk_->init(SettingNumber("tencentAppId"), SettingNumber("tencentAccountType"), true, 0);
  if (ret != 0) LogCommon("[TxAvManager]::Init 失败");
  sdk_->setChannelMode(1, ilive::String(""));
  sdk_->setVideoQuality(3);
  sdk_->setAudioQuality(3);
  devices::SetTencentDeviceSink(this);
  return ret;
}

void TxAvManager::Login(const std::string& uid, const std::string& sign) {
  if (!sdk_) return;
  sdk_->login(uid.c_str(), sign.c_str(), &TxAvManager::OniLiveLoginSuccess,
              &TxAvManager::OniLiveLoginError, this, "");
}

void TxAvManager::ReleaseSdk() {
  if (sdk_) sdk_->release(nullptr, nullptr, nullptr);
}

void TxAvManager::LiveLogout() {
  if (!sdk_) return;
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one reaches the SDK. The log-out callbacks clear it after their event has been handled,
  // so a call made from that handler is still refused.
  if (loggingOut_.exchange(true)) {
    LogCommon("<%s>: is logouting retrun this oprator", "TxSdk::TxAvManager::LiveLogout");
    return;
  }
  LogCommon("<%s>", "TxSdk::TxAvManager::LiveLogout");
  sdk_->logout(&TxAvManager::OnLogoutSuccess, &TxAvManager::OnLogoutError, this);
}

void TxAvManager::QuitRoom() {
  if (!sdk_) return;
  {
    std::lock_guard<std::mutex> lock(quitMutex_);
    if (quitting_) {
      LogCommon("<%s> ::  is QuitRoomIng return this oprator", "TxSdk::TxAvManager::QuitRoom");
      return;
    }
    // Set before the SDK is called, because the result may arrive on another thread at once; set
    // afterwards, it could overwrite AfterQuit's reset and leave the next entry waiting. The lock
    // is released before the call since AfterQuit takes it too.
    quitting_ = true;
  }
  sdk_->quitRoom(&TxAvManager::OnQuitRoomSuccess, &TxAvManager::OnQuitRoomError, this, 1);
  LogCommon("<%s>", "TxSdk::TxAvManager::QuitRoom");
}

// Returns as soon as the thread is started; the outcome comes as an event. The parameters are
// copied into the thread because it outlives this call.
void TxAvManager::EnterRoom(const ChannelParams& params) {
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sdk_) return;
    // A std::thread that is still joinable may not be assigned over, as that ends the process.
    // Joining also keeps entries in order: an earlier one still waiting for a quit holds this call
    // up until it has gone on.
    if (entryThread_.joinable()) entryThread_.join();
    {
      std::lock_guard<std::mutex> quit(quitMutex_);
      // Clears what an earlier UnInit left behind; otherwise the new thread would return at once
      // without reporting anything.
      stopping_ = false;
    }
    if (platform::StartThread(
            entryThread_, "TxEnterRoom", [this, params] { EnterRoomThread(params); }, &error))
      return;
  }
  // Reported as a failed entry, like an invalid room id (posted: its handler may enter again).
  LogCommon("[TxAvManager]::EnterRoom cannot start the entry thread: %s", std::strerror(error));
  // Built after mutex_ has been released: without a later-notify function the event is handled
  // inside this call, and a handler that enters again needs that mutex.
  TxNotifyData data;
  data.code = -1;
  CopyText(data.text, "cannot start the entry thread");
  NotifyLater(params.roleType == 0 ? TX_EVENT_CREATE_ROOM_FAILED : TX_EVENT_ENTER_ROOM_FAILED,
              &data);
}

void TxAvManager::EnterRoomThread(ChannelParams params) {
  {
    std::unique_lock<std::mutex> lock(quitMutex_);
    // Leaving and joining at once is ordered here: with quitting_ true the thread sleeps until
    // AfterQuit clears it. UnInit ends the wait too, and stopping_ is tested next so that the SDK
    // is not used during shutdown.
    quitSignal_.wait(lock, [this] { return !quitting_ || stopping_; });
    if (stopping_) return;
  }
  LogCommon("<%s>", "TxSdk::TxAvManager::EnterRoomThread");
  {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // Stored only after the wait, so callbacks of the room being left still see its own role and
    // user id.
    roomParams_ = params;
  }
  unsigned roomNumber = 0;
  if (!Digits(params.roomId, &roomNumber)) {
    LogCommon("[TxAvManager]::EnterRoomThread room id is invalid, value :%s ",
              params.roomId.c_str());
    // Reported as a failed entry, so the channel does not stay "joining". Posted, not sent: the
    // handler of a failed creation enters again, which joins this thread.
    TxNotifyData data;
    data.code = -1;
    CopyText(data.text, "room id is invalid");
    NotifyLater(params.roleType == 0 ? TX_EVENT_CREATE_ROOM_FAILED : TX_EVENT_ENTER_ROOM_FAILED,
                &data);
    return;
  }
  LogCommon("[TxAvManager]::EnterRoomThread room id  is %u", roomNumber);
  sdk_->setDeviceOperationCallback(&Nothing, this);
  sdk_->setDeviceDetectCallback(&Nothing, this);
  sdk_->setLocalVideoCallBack(&TxAvManager::OnLocalVideo, this);
  sdk_->setRemoteVideoCallBack(&TxAvManager::OnRemoteVideo, this);

  ilive::RoomOption option;
  option.authBits = 0;
  option.roomId = roomNumber;
  option.authBuffer = 1;
  option.autoRequestCamera = true;
  // Only role 0 creates a room. Role 2 gets the same "LiveMaster" role but joins, and role 1 joins
  // as "Guest" with its own receive modes.
  bool create = params.roleType == 0;
  if (params.roleType == 0 || params.roleType == 2) {
    option.role = "LiveMaster";
  } else if (params.roleType == 1) {
    option.role = "Guest";
    option.videoRecvMode = 170;
    option.screenRecvMode = 0;
  }
  option.autoCamera = option.autoMic = option.autoSpeaker = true;
  option.timeElapse = 1000;
  option.audioCategory = 0;
  option.roomDisconnectListener = &TxAvManager::OnRoomDisconnect;
  option.memberStatusListener = &TxAvManager::OnMemStatusChange;
  option.data = this;

  // Turns a repeated creation into a join once the room's id is known to be taken. For example,
  // createRoom fails with 10021, OnCreateRoomError stores it, and the next entry with role 0 comes
  // here, resets the code to 0 and joins. After another error code the next entry creates again.
  if (create && lastCreateError_.load() == 10021) {
    LogCommon("create room fail, error code = 10021(group id has be used).need join room;");
    lastCreateError_ = 0;
    create = false;
  }
  if (create)
    sdk_->createRoom(option, &TxAvManager::OnCreateRoomSuccess, &TxAvManager::OnCreateRoomError,
                     this);
  else
    sdk_->joinRoom(option, &TxAvManager::OnJoinRoomSuccess, &TxAvManager::OnJoinRoomError, this);
}

void TxAvManager::AddRenderView(const TxRenderTarget& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sdk_) return;
  // The identifier may fill all 32 bytes without a terminator, so its length is bounded by the
  // array instead of being read as a C string.
  std::string id(target.identifier, strnlen(target.identifier, sizeof(target.identifier)));
  // Replaces a view of the same name, keeping at most one per identifier. It takes viewLock_
  // itself, so it has to run before that lock is taken below.
  RemoveRenderView(id);
  ilive::iLiveRootView* root = iLiveCreateRootView();
  if (!root) return;
  root->init(target.window);
  auto view = std::make_shared<TxRenderView>(root, id, target.window);
  view->SetIdentifier(id);
  std::lock_guard<std::mutex> views(viewLock_);
  views_.push_back(view);
  // Cleared again although RemoveRenderView did so: a frame arriving between the two steps may
  // have marked the identifier as missing, and a stale mark would suppress a later report.
  missingLocal_.erase(id);
  missingRemote_.erase(id);
}

void TxAvManager::RemoveRenderView(const std::string& identifier) {
  // Declared before the lock so that it is destroyed after it: the view's destructor calls the
  // SDK, which should not happen while frame callbacks wait for viewLock_.
  std::shared_ptr<TxRenderView> removed;
  std::lock_guard<std::mutex> lock(viewLock_);
  for (auto it = views_.begin(); it != views_.end(); ++it) {
    if ((*it)->Identifier() == identifier) {
      removed = *it;
      views_.erase(it);
      break;
    }
  }
  // Done even when no view was found, so the next frame with this identifier is reported anew.
  missingLocal_.erase(identifier);
  missingRemote_.erase(identifier);
}

std::shared_ptr<TxRenderView> TxAvManager::FindRenderView(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(viewLock_);
  for (const auto& view : views_)
    if (view->Identifier() == identifier) return view;
  return nullptr;
}

void TxAvManager::ReleaseRenderViews() {
  // Swapped out under the lock and destroyed after its release, for the same reason as in
  // RemoveRenderView.
  std::list<std::shared_ptr<TxRenderView>> released;
  std::lock_guard<std::mutex> lock(viewLock_);
  released.swap(views_);
  missingLocal_.clear();
  missingRemote_.clear();
}

bool TxAvManager::FirstMissing(std::set<std::string>& reported, const std::string& identifier) {
  std::lock_guard<std::mutex> lock(viewLock_);
  // insert tells whether the name was new, so testing and marking are one step: the first call for
  // "7" gives true, later ones false until the mark is erased.
  return reported.insert(identifier).second;
}

namespace {
// The stored id: the listed device with the given id, else the first listed one; the given id
// when the list is empty or cannot be read.
std::string Choose(int listResult, const ilive::DeviceList& list, const std::string& id) {
  // With devices a and b listed, b gives b, while an unknown c gives a.
  if (listResult != 0 || list.empty()) return id;
  for (const auto& pair : list)
    if (pair.first == id) return pair.first;
  return list.front().first;
}
}  // namespace

int TxAvManager::OpenCamera(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sdk_) return -1;
  ilive::DeviceList list;
  std::string chosen = Choose(sdk_->getCameraList(list), list, id);
  {
    std::lock_guard<std::mutex> params(paramsMutex_);
    // The device really chosen replaces the requested one, so the next entry starts from it.
    cameraId_ = chosen;
  }
  sdk_->openCamera(ilive::String(chosen));
  return 0;
}

int TxAvManager::OpenMic(const std::string& id) {
  if (!sdk_) return 0;
  ilive::DeviceList list;
  int ret = sdk_->getMicList(list);
  std::string chosen = Choose(ret, list, id);
  {
    std::lock_guard<std::mutex> params(paramsMutex_);
    micId_ = chosen;
  }
  // Unlike the camera and the speaker, the microphone is not opened when no list could be had. The
  // id is stored all the same, and the result is still 0.
  if (ret != 0 || list.empty()) return 0;
  sdk_->openMic(ilive::String(chosen));
  return 0;
}

int TxAvManager::OpenSpeaker(const std::string& id) {
  if (!sdk_) return 0;
  ilive::DeviceList list;
  std::string chosen = Choose(sdk_->getPlayerList(list), list, id);
  {
    std::lock_guard<std::mutex> params(paramsMutex_);
    speakerId_ = chosen;
  }
  sdk_->openPlayer(ilive::String(chosen));
  sdk_->setPlayerVolume(50);
  return 0;
}

void TxAvManager::CloseDevices() {
  if (!sdk_) return;
  // Each device's state is asked first, so only those that are on get closed; calling this twice,
  // or after a failed entry, does no extra work.
  if (sdk_->getCurCameraState()) sdk_->closeCamera();
  if (sdk_->getCurMicState()) sdk_->closeMic();
  if (sdk_->getCurPlayerState()) sdk_->closePlayer();
}

void TxAvManager::SetCameraId(const std::string& id) {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  cameraId_ = id;
}
void TxAvManager::SetMicId(const std::string& id) {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  micId_ = id;
}
void TxAvManager::SetSpeakerId(const std::string& id) {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  speakerId_ = id;
}

void TxAvManager::StartPush() {
  if (!sdk_) return;
  pushWord_ = 0;
  ilive::PushStreamOption option;
  sdk_->startPushStream(option, &TxAvManager::OnPushStreamSuccess, &TxAvManager::OnPushStreamError,
                        this);
}

void TxAvManager::StopPush() {
  if (!sdk_) return;
  // The channel id comes from the last successful push and is 0 when none is running.
  sdk_->stopPushStream(pushChannelId_.load(), pushWord_.load(),
                       &TxAvManager::OnStopPushStreamSuccess, &TxAvManager::OnStopPushStreamError,
                       this);
}

void TxAvManager::UnInit() {
  {
    // The flags change under the mutex that the waiting thread tests them with, so the wake-up
    // below cannot fall between its test and its sleep. The thread is joined before the SDK is
    // released because it calls the SDK.
    std::lock_guard<std::mutex> lock(quitMutex_);
    quitting_ = false;
    stopping_ = true;
  }
  quitSignal_.notify_all();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entryThread_.joinable()) entryThread_.join();
  }
  if (sdk_) sdk_->release(nullptr, nullptr, nullptr);
  ReleaseRenderViews();
  devices::SetTencentDeviceSink(nullptr);
  // What the SDK still reports goes nowhere: the window and the channel are going.
  notify_ = nullptr;
  notifyLater_ = nullptr;
}

std::string TxAvManager::CameraId() {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return cameraId_;
}
std::string TxAvManager::MicId() {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return micId_;
}

ChannelParams TxAvManager::RoomParams() {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return roomParams_;
}

uint32_t TxAvManager::LocalUid() {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return roomParams_.userId;
}

void TxAvManager::Notify(int eventId, TxNotifyData* data) {
  // The pointer is loaded once into a local: UnInit may set it to null between a test and a second
  // read.
  if (NotifyFn fn = notify_.load()) fn(eventId, data);
}

void TxAvManager::NotifyLater(int eventId, const TxNotifyData* data) {
  if (NotifyLaterFn fn = notifyLater_.load())
    fn(eventId, data);
  else
    Notify(eventId, const_cast<TxNotifyData*>(data));
}

void TxAvManager::NotifyError(int eventId, int code, const char* desc) {
  TxNotifyData data;
  // The data can live on the stack because Notify returns only when the event has been handled.
  data.code = code;
  CopyText(data.text, desc);
  Notify(eventId, &data);
}

void TxAvManager::NotifyMember(int eventId, int type, const std::string& identifier) {
  TxNotifyData data;
  data.code = type;
  CopyText(data.text, identifier.c_str());
  Notify(eventId, &data);
}

// Lets a waiting entry go on. The quit callbacks call it last, so the leave event has been handled
// and the old views are gone before the next room is entered.
void TxAvManager::AfterQuit() {
  {
    std::lock_guard<std::mutex> lock(quitMutex_);
    quitting_ = false;
  }
  quitSignal_.notify_all();
}

// --- SDK callbacks ---

void TxAvManager::OniLiveLoginSuccess(void* data) {
  Self(data)->Notify(TX_EVENT_LOGIN_SUC, nullptr);
}

void TxAvManager::OniLiveLoginError(int code, const char* desc, void* data) {
  LogCommon("[TxAvManager]:: TX_EVENT_LOGIN_FAILED error code = %d && desc = %s", code,
            desc ? desc : "");
  // This code means a log-in is already running, so no failure is reported and the running one
  // delivers the result.
  if (code == 6015) {
    LogCommon("<%s>:  login in progess not fail,retun", "TxSdk::TxAvManager::OniLiveLoginError");
    return;
  }
  Self(data)->NotifyError(TX_EVENT_LOGIN_FAILED, code, desc);
}

void TxAvManager::OnLogoutSuccess(void* data) {
  Self(data)->Notify(TX_EVENT_LOGOUT_SUC, nullptr);
  Self(data)->loggingOut_ = false;
}

void TxAvManager::OnLogoutError(int code, const char* desc, void* data) {
  Self(data)->NotifyError(TX_EVENT_LOGOUT_FAILED, code, desc);
  Self(data)->loggingOut_ = false;
}

void TxAvManager::OnCreateRoomSuccess(void* data) {
  TxAvManager* self = Self(data);
  // The ids are copied out and the lock released, because the Open calls take paramsMutex_
  // themselves to store their choice; holding it here would deadlock.
  std::string camera, mic, speaker;
  {
    std::lock_guard<std::mutex> lock(self->paramsMutex_);
    camera = self->cameraId_, mic = self->micId_, speaker = self->speakerId_;
  }
  self->OpenCamera(camera);
  self->OpenMic(mic);
  self->OpenSpeaker(speaker);
  self->lastCreateError_ = 0;
  self->Notify(TX_EVENT_CREATE_ROOM_SUC, nullptr);
}

void TxAvManager::OnCreateRoomError(int code, const char* desc, void* data) {
  TxAvManager* self = Self(data);
  self->CloseDevices();
  // Stored before the event is sent, since its handler may enter again and EnterRoomThread then
  // decides by this code.
  self->lastCreateError_ = code;
  self->NotifyError(TX_EVENT_CREATE_ROOM_FAILED, code, desc);
}

void TxAvManager::OnJoinRoomSuccess(void* data) {
  TxAvManager* self = Self(data);
  std::string camera, mic, speaker;
  int role;
  {
    std::lock_guard<std::mutex> lock(self->paramsMutex_);
    camera = self->cameraId_, mic = self->micId_, speaker = self->speakerId_;
    role = self->roomParams_.roleType;
  }
  // Role 1 only listens and watches at first: its camera and microphone stay closed and just the
  // speaker is opened.
  if (role != 1) {
    self->OpenCamera(camera);
    self->OpenMic(mic);
  }
  self->OpenSpeaker(speaker);
  self->Notify(TX_EVENT_ENTER_ROOM_SUC, nullptr);
}

void TxAvManager::OnJoinRoomError(int code, const char* desc, void* data) {
  Self(data)->CloseDevices();
  Self(data)->NotifyError(TX_EVENT_ENTER_ROOM_FAILED, code, desc);
}

void TxAvManager::OnQuitRoomSuccess(void* data) {
  TxAvManager* self = Self(data);
  self->ReleaseRenderViews();
  self->Notify(TX_EVENT_LEAVE_ROOM_SUC, nullptr);
  self->AfterQuit();
}

// A failed quit is cleaned up like a successful one; if quitting_ stayed set, later entries would
// wait until shutdown.
void TxAvManager::OnQuitRoomError(int code, const char* desc, void* data) {
  TxAvManager* self = Self(data);
  self->ReleaseRenderViews();
  self->NotifyError(TX_EVENT_LEAVE_ROOM_FAILED, code, desc);
  self->AfterQuit();
}

void TxAvManager::OnPushStreamSuccess(const ilive::PushStreamRsp& result, void* data) {
  // Stored before the event, so a handler that stops the push at once passes the right channel.
  Self(data)->pushChannelId_ = result.channelId;
  Self(data)->Notify(TX_EVENT_START_PUSHSTREAM_SUC, nullptr);
}

void TxAvManager::OnPushStreamError(int code, const char* desc, void* data) {
  Self(data)->NotifyError(TX_EVENT_START_PUSHSTREAM_FAILED, code, desc);
}

void TxAvManager::OnStopPushStreamSuccess(void* data) {
  Self(data)->pushChannelId_ = 0;
  Self(data)->Notify(TX_EVENT_STOP_PUSHSTREAM_SUC, nullptr);
}

void TxAvManager::OnStopPushStreamError(int code, const char* desc, void* data) {
  Self(data)->NotifyError(TX_EVENT_STOP_PUSHSTREAM_FAILED, code, desc);
}

void TxAvManager::OnRoomDisconnect(int code, const char* desc, void* data) {
  Self(data)->CloseDevices();
  Self(data)->NotifyError(TX_EVENT_ROOM_DISCONNECT, code, desc);
}

// This listener gets no data pointer, so the single instance is used instead.
void TxAvManager::OnForceOffline() { GetInstance()->Notify(TX_EVENT_FORCE_OFFLINE, nullptr); }

void TxAvManager::OnMessage(const ilive::Message& message, void* data) {
  for (const ilive::MessageElem& elem : message.elems)
    if (elem.type == ilive::kElemText) Self(data)->ParseCustomMessage(message.sender, elem.content);
}

void TxAvManager::ParseCustomMessage(const std::string& sender, const std::string& text) {
  Json::Value root;
  if (!platform::ParseJson(text, root) || !root.isObject()) return;
  // A type that is absent or not an integer counts as 3. For example, {"remoteJoin": "7"} sent by
  // "7" becomes event 3112 with code 3 and text "7"; sent by "8" it is dropped. When both keys are
  // present, remoteJoin wins.
  int type = root["type"].isInt() ? root["type"].asInt() : 3;
  int eventId = 0;
  std::string identifier;
  if (root["remoteJoin"].isString()) {
    eventId = TX_EVENT_REMOTE_JOIN;
    identifier = root["remoteJoin"].asString();
  } else if (root["leaveRoom"].isString()) {
    eventId = TX_EVENT_REMOTE_LEAVE;
    identifier = root["leaveRoom"].asString();
  } else {
    return;
  }
  // A member may announce only itself.
  if (identifier != sender) {
    LogCommon("[TxAvManager]:: custom message about %s from %s ignored", identifier.c_str(),
              sender.c_str());
    return;
  }
  NotifyMember(eventId, type, identifier);
}

void TxAvManager::OnMemStatusChange(int event, const std::vector<std::string>& ids, void* data) {
  TxAvManager* self = Self(data);
  if (event == ilive::kEndpointHasCameraVideo) {
    for (const std::string& id : ids) {
      if (auto view = self->FindRenderView(id)) {
        LogCommon("<%s> EVENT_ID_ENDPOINT_HAS_CAMERA_VIDEO uid %s",
                  "TxSdk::TxAvManager::OnMemStatusChange", id.c_str());
        view->SetIdentifier(id);
      }
      unsigned uid = 0;
      uint32_t local = self->LocalUid();
      // Only the local member's own camera starting rebuilds the local view.
      if (Digits(id, &uid) && local != 0 && uid == local) {
        // The same lock as in OnLocalVideo, held until the event has been handled, so a first
        // local frame on another thread is not reported while the local view is being rebuilt. The
        // handler must not wait for a thread that needs this lock.
        std::lock_guard<std::mutex> lock(self->localViewReport_);
        VideoWndManager::GetInstance().DestroyVideoWnd(local);
        self->Notify(TX_LOACL_JOIN_ROOM, nullptr);
      }
    }
  } else if (event == ilive::kEndpointNoCameraVideo) {
    for (const std::string& id : ids) {
      // Removing the view also clears its missing marks, so the first frame after the camera comes
      // back asks for a new view. The window itself is only hidden, not destroyed.
      self->RemoveRenderView(id);
      unsigned uid = 0;
      if (Digits(id, &uid)) {
        LogCommon("<%s>:EVENT_ID_ENDPOINT_NO_CAMERA_VIDEO,uid:%u",
                  "TxSdk::TxAvManager::OnMemStatusChange", uid);
        if (auto wnd = VideoWndManager::GetInstance().FindVideoWnd(uid)) wnd->Show(false);
      } else {
        LogCommon("<%s>:EVENT_ID_ENDPOINT_NO_CAMERA_VIDEO uid is invalid, uid :%s ",
                  "TxSdk::TxAvManager::OnMemStatusChange", id.c_str());
      }
    }
  }
}

void TxAvManager::OnLocalVideo(const ilive::LiveVideoFrame* frame, void* data) {
  if (!frame || frame->srcType != 1) return;
  TxAvManager* self = Self(data);
  // The shared pointer keeps the view alive while the frame is drawn, even if another thread
  // removes it from the list meanwhile.
  if (auto view = self->FindRenderView(frame->identifier)) {
    view->Root()->doRender(frame);
    return;
  }
  std::lock_guard<std::mutex> lock(self->localViewReport_);
  if (self->FirstMissing(self->missingLocal_, frame->identifier))
    self->Notify(TX_LOACL_JOIN_ROOM, nullptr);
}

void TxAvManager::OnRemoteVideo(const ilive::LiveVideoFrame* frame, void* data) {
  if (!frame || frame->srcType != 1) return;
  TxAvManager* self = Self(data);
  if (auto view = self->FindRenderView(frame->identifier)) {
    view->Root()->doRender(frame);
    return;
  }
  std::lock_guard<std::mutex> lock(self->remoteViewReport_);
  // Frames without a view are dropped, and only the first one per identifier is reported, as a
  // join of type 0. That way a member whose remoteJoin message never came still gets a view.
  if (self->FirstMissing(self->missingRemote_, frame->identifier))
    self->NotifyMember(TX_EVENT_REMOTE_JOIN, 0, frame->identifier);
}

}  // namespace TxSdk

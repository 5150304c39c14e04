#pragma once
// The room manager over the live-room SDK: set-up, log-in and out, room entry on a thread of its
// own, quit, push, one render view per video identifier, device opening; every SDK result
// becomes an event id with a TxNotifyData, sent synchronously to the bridge window (message
// 1327) and handled there by the Tencent channel on the JavaScript thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "channels/audio_channel.h"
#include "channels/device_choice.h"
#include "ilive/ilive_sdk.h"

enum TxEvent : int {
  TX_EVENT_LOGIN_SUC = 3077,
  TX_EVENT_LOGIN_FAILED = 3078,
  TX_EVENT_LOGOUT_SUC = 3079,
  TX_EVENT_LOGOUT_FAILED = 3080,
  TX_EVENT_CREATE_ROOM_SUC = 3087,
  TX_EVENT_CREATE_ROOM_FAILED = 3088,
  TX_EVENT_ENTER_ROOM_SUC = 3089,
  TX_EVENT_ENTER_ROOM_FAILED = 3090,
  TX_EVENT_LEAVE_ROOM_SUC = 3091,
  TX_EVENT_LEAVE_ROOM_FAILED = 3092,
  TX_EVENT_START_PUSHSTREAM_SUC = 3100,
  TX_EVENT_START_PUSHSTREAM_FAILED = 3101,
  TX_EVENT_STOP_PUSHSTREAM_SUC = 3102,
  TX_EVENT_STOP_PUSHSTREAM_FAILED = 3103,
  TX_EVENT_ROOM_DISCONNECT = 3104,
  TX_EVENT_FORCE_OFFLINE = 3105,
  TX_EVENT_REMOTE_JOIN = 3112,
  TX_EVENT_REMOTE_LEAVE = 3113,
  TX_LOACL_JOIN_ROOM = 3114,
};

// The data of an event; valid only while the event is handled.
struct TxNotifyData {
  int32_t code = 0;     // error code; the member type for 3112 and 3113
  uint64_t value = 0;   // always 0
  char text[512] = {};  // description; the member identifier for 3112 and 3113
};

struct TxRenderTarget {
  char identifier[32] = {};
  NativeWindow window = 0;
};

namespace TxSdk {

class TxRenderView {
 public:
  TxRenderView(ilive::iLiveRootView* root, std::string identifier, NativeWindow window);
  ~TxRenderView();  // un-initialises and destroys the root view
  TxRenderView(const TxRenderView&) = delete;
  TxRenderView& operator=(const TxRenderView&) = delete;
  void SetIdentifier(const std::string& identifier);
  std::string Identifier() const;
  ilive::iLiveRootView* Root() const { return root_; }

 private:
  ilive::iLiveRootView* root_;
  mutable std::mutex mutex_;
  std::string identifier_;
  NativeWindow window_;
};

using NotifyFn = void (*)(int eventId, TxNotifyData* data);
// Hands an event on without waiting for it to be handled (the data is copied).
using NotifyLaterFn = void (*)(int eventId, const TxNotifyData* data);

class TxAvManager : public devices::TencentDeviceSink {
 public:
  static TxAvManager* GetInstance();

  int Init();
  void LiveLogout();
  void EnterRoom(const ChannelParams& params);
  void QuitRoom();
  void AddRenderView(const TxRenderTarget& target);
  void RemoveRenderView(const std::string& identifier);
  std::shared_ptr<TxRenderView> FindRenderView(const std::string& identifier);
  void ReleaseRenderViews();
  int OpenCamera(const std::string& id);
  int OpenMic(const std::string& id);
  int OpenSpeaker(const std::string& id);
  void CloseDevices();
  // The addon's shutdown: wakes and joins the entry thread (nothing may hold it waiting for the
  // JavaScript thread any more), releases the SDK and reports nothing from then on.
  void UnInit();

  // The channel's push and quit calls take this (never while waiting on the JavaScript thread).
  std::mutex& Mutex() { return mutex_; }
  ilive::iLive* Sdk() const { return sdk_; }
  void StartPush();
  void StopPush();
  void Login(const std::string& uid, const std::string& sign);
  void ReleaseSdk();

  // TencentDeviceSink: the devices chosen before a join.
  void SetCameraId(const std::string& id) override;
  void SetMicId(const std::string& id) override;
  void SetSpeakerId(const std::string& id) override;
  std::string CameraId();
  std::string MicId();

  // Tests: the notify function and state.
  void SetNotifyForTesting(NotifyFn fn) { notify_ = fn; }
  void SetNotifyLaterForTesting(NotifyLaterFn fn) { notifyLater_ = fn; }
  bool QuittingForTesting();
  int32_t LastCreateErrorForTesting() const { return lastCreateError_.load(); }
  bool WaitEntryForTesting();
  // Tests: no quit or log-out outstanding, no stored create error, no views.
  void ResetForTesting();

  // SDK callbacks.
  static void OniLiveLoginSuccess(void* data);
  static void OniLiveLoginError(int code, const char* desc, void* data);
  static void OnLogoutSuccess(void* data);
  static void OnLogoutError(int code, const char* desc, void* data);
  static void OnCreateRoomSuccess(void* data);
  static void OnCreateRoomError(int code, const char* desc, void* data);
  static void OnJoinRoomSuccess(void* data);
  static void OnJoinRoomError(int code, const char* desc, void* data);
  static void OnQuitRoomSuccess(void* data);
  static void OnQuitRoomError(int code, const char* desc, void* data);
  static void OnPushStreamSuccess(const ilive::PushStreamRsp& result, void* data);
  static void OnPushStreamError(int code, const char* desc, void* data);
  static void OnStopPushStreamSuccess(void* data);
  static void OnStopPushStreamError(int code, const char* desc, void* data);
  static void OnRoomDisconnect(int code, const char* desc, void* data);
  static void OnForceOffline();
  static void OnMessage(const ilive::Message& message, void* data);
  static void OnMemStatusChange(int event, const std::vector<std::string>& ids, void* data);
  static void OnLocalVideo(const ilive::LiveVideoFrame* frame, void* data);
  static void OnRemoteVideo(const ilive::LiveVideoFrame* frame, void* data);

  // A group message's text: {"remoteJoin": id, "type": n} or {"leaveRoom": id, "type": n},
  // accepted only when `sender` is the member it names.
  void ParseCustomMessage(const std::string& sender, const std::string& text);

 private:
  TxAvManager();
  void EnterRoomThread(ChannelParams params);
  void Notify(int eventId, TxNotifyData* data);
  // For the entry thread, which the JavaScript thread may be joining: without a later-notify
  // function (tests), the same as Notify.
  void NotifyLater(int eventId, const TxNotifyData* data);
  void NotifyError(int eventId, int code, const char* desc);
  void NotifyMember(int eventId, int type, const std::string& identifier);
  void AfterQuit();
  ChannelParams RoomParams();
  uint32_t LocalUid();
  // A missing view is reported once per identifier until a view of it exists.
  bool FirstMissing(std::set<std::string>& reported, const std::string& identifier);

  std::atomic<NotifyFn> notify_{nullptr};
  std::atomic<NotifyLaterFn> notifyLater_{nullptr};
  std::mutex viewLock_;
  std::list<std::shared_ptr<TxRenderView>> views_;      // guarded by viewLock_
  std::set<std::string> missingLocal_, missingRemote_;  // guarded by viewLock_
  // A first local (remote) frame without a view is reported by one SDK thread at a time.
  std::mutex localViewReport_, remoteViewReport_;
  std::mutex mutex_;  // one SDK operation at a time (calls that reach the SDK take it first)
  std::mutex quitMutex_;
  std::condition_variable quitSignal_;
  bool quitting_ = false;  // guarded by quitMutex_
  bool stopping_ = false;  // guarded by quitMutex_: UnInit ends a waiting entry
  std::mutex paramsMutex_;
  ChannelParams roomParams_;                  // guarded by paramsMutex_
  std::string cameraId_, micId_, speakerId_;  // guarded by paramsMutex_
  std::atomic<uint64_t> pushChannelId_{0};
  std::atomic<uint32_t> pushWord_{0};
  std::atomic<int32_t> lastCreateError_{0};
  std::atomic<bool> loggingOut_{false};
  std::thread entryThread_;  // guarded by mutex_
  ilive::iLive* sdk_;
};

}  // namespace TxSdk

// Sends an event to the Tencent channel's main window (message 1327) and returns once handled.
void OnTxAvManagerNotify(int eventId, TxNotifyData* data);
// Posts a copy of an event to the Tencent channel's main window, where it is handled as if sent
// (message 1327); returns at once.
void PostTxAvManagerNotify(int eventId, const TxNotifyData* data);

// The JavaScript face of tavrix: 51 methods on the exports object, the one stored callback and
// InvokeJsCallback, the bridge window on Node's event loop and the exit hook.
#include <node_api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "services/buried_point.h"
#include "services/crash_guard.h"
#include "av_control.h"
#include "bridge_window.h"
#include "exception_boundary.h"
#include "js_callback.h"
#include "services/json_log.h"
#include "robot_pen.h"
#include "service_methods.h"
#include "uv_message_window.h"
#include "channels/tencent/audio_channel_tencent.h"
#include "channels/agora/audio_channel_agora.h"
#include "channels/qvrtc/audio_channel_qvrtc.h"
#include "channels/channel_holder.h"
#include "channels/video_wnd.h"

namespace {

// The module's hold on the environment (main thread or a worker) that owns the addon's state: the
// first to call a method, until it ends. Others' calls do nothing meanwhile.
struct Binding {
  std::atomic<napi_env> env{nullptr};
  // The owner's JavaScript thread only.
  napi_ref callback = nullptr;
  napi_async_context asyncContext = nullptr;
  napi_ref asyncResource = nullptr;
  // Watches the video windows' X connection on the event loop; its events are handled here, on
  // the JavaScript thread.
  uv_poll_t* videoEvents = nullptr;
};

// How far the addon's life has gone.
struct Lifetime {
  // Set once the addon has shut down; its methods then do nothing.
  std::atomic<bool> shutDown{false};
  // The window the shutdown closed: its loop handles are closed by the clean-up hook, on the
  // loop's thread.
  std::atomic<UvMessageWindow*> closedWindow{nullptr};
};

struct ModuleState {
  Binding binding;
  Lifetime lifetime;
};
// Never destroyed: exit() runs the shutdown after static destructors may have begun.
ModuleState& State() {
  static ModuleState* state = new ModuleState();
  return *state;
}

void WatchVideoEvents(napi_env env, int fd) {
  uv_loop_t* loop = nullptr;
  if (State().binding.videoEvents || napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return;
  auto* poll = new uv_poll_t;
  if (uv_poll_init(loop, poll, fd) != 0) {
    delete poll;
    return;
  }
  uv_unref(reinterpret_cast<uv_handle_t*>(poll));  // the windows never keep the process alive
  uv_poll_start(poll, UV_READABLE, [](uv_poll_t*, int, int) {
    boundary::Run("ProcessEvents", [] { VideoWndManager::GetInstance().ProcessEvents(); });
  });
  State().binding.videoEvents = poll;
}

void StopVideoEvents() {
  if (!State().binding.videoEvents) return;
  uv_poll_stop(State().binding.videoEvents);
  uv_close(reinterpret_cast<uv_handle_t*>(State().binding.videoEvents),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
  State().binding.videoEvents = nullptr;
}

// Logs and clears a pending JavaScript exception; methods never leave one behind.
void ClearPendingException(napi_env env, const char* where) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error;
  napi_get_and_clear_last_exception(env, &error);
  std::string text = "(unknown)";
  napi_value asText;
  if (napi_coerce_to_string(env, error, &asText) == napi_ok) {
    size_t len = 0;
    napi_get_value_string_utf8(env, asText, nullptr, 0, &len);
    text.assign(len, '\0');
    napi_get_value_string_utf8(env, asText, text.data(), len + 1, &len);
  } else {
    napi_get_and_clear_last_exception(env, &error);
  }
  LogCommon("%s: JavaScript exception: %s", where, text.c_str());
}

struct Args {
  napi_env env;
  size_t argc = 8;
  napi_value argv[8];
  napi_value undefinedValue;

  Args(napi_env e, napi_callback_info info) : env(e) {
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    napi_get_undefined(env, &undefinedValue);
  }
  napi_value At(size_t i) const { return i < argc && i < 8 ? argv[i] : undefinedValue; }

  // s: ToString as UTF-8; a value whose conversion throws reads as "".
  std::string Text(size_t i) const {
    napi_value s;
    if (napi_coerce_to_string(env, At(i), &s) != napi_ok) {
      ClearPendingException(env, "argument");
      return "";
    }
    size_t len = 0;
    napi_get_value_string_utf8(env, s, nullptr, 0, &len);
    std::string out(len, '\0');
    napi_get_value_string_utf8(env, s, out.data(), len + 1, &len);
    out.resize(len);
    return out;
  }
  bool Number(size_t i, napi_value* out) const {
    if (napi_coerce_to_number(env, At(i), out) != napi_ok) {
      ClearPendingException(env, "argument");
      return false;
    }
    return true;
  }
  // n: IntegerValue kept as a signed 32-bit integer.
  int32_t N(size_t i) const {
    napi_value v;
    int64_t value = 0;
    if (Number(i, &v)) napi_get_value_int64(env, v, &value);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  }
  uint32_t U(size_t i) const {
    napi_value v;
    uint32_t value = 0;
    if (Number(i, &v)) napi_get_value_uint32(env, v, &value);
    return value;
  }
  int32_t I(size_t i) const {
    napi_value v;
    int32_t value = 0;
    if (Number(i, &v)) napi_get_value_int32(env, v, &value);
    return value;
  }
  bool B(size_t i) const {
    napi_value v;
    bool value = false;
    if (napi_coerce_to_bool(env, At(i), &v) == napi_ok) napi_get_value_bool(env, v, &value);
    return value;
  }
  // w: a Buffer whose first four bytes hold the window handle, little-endian.
  std::optional<uint32_t> W(size_t i) const {
    bool isBuffer = false;
    if (napi_is_buffer(env, At(i), &isBuffer) != napi_ok || !isBuffer) return std::nullopt;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_buffer_info(env, At(i), &data, &length) != napi_ok) return std::nullopt;
    return WindowFromBytes(static_cast<const uint8_t*>(data), length);
  }
};

napi_value Undefined(napi_env env) {
  napi_value u;
  napi_get_undefined(env, &u);
  return u;
}

// Every method: arguments read, the work done, undefined returned. Whatever the work throws is
// logged and ends the method as a bad argument would.
bool Claim(napi_env env);

#define TAVRIX_METHOD(name, body)                                        \
  napi_value Js_##name(napi_env env, napi_callback_info info) {          \
    /* One JavaScript environment owns the addon's state. */             \
    if (!boundary::Call("Claim", false, [env] { return Claim(env); }) || \
        State().lifetime.shutDown)                                       \
      return Undefined(env);                                             \
    boundary::Run(#name, [&] {                                           \
      Args args(env, info);                                              \
      (void)args;                                                        \
      body;                                                              \
    });                                                                  \
    ClearPendingException(env, #name);                                   \
    return Undefined(env);                                               \
  }

void StoreCallback(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  if (type != napi_function) {
    LogCommon("%s: the callback is not a function; ignored", "RunCallback");
    return;
  }
  if (State().binding.callback) {
    napi_delete_reference(env, State().binding.callback);
    State().binding.callback = nullptr;
  }
  napi_create_reference(env, value, 1, &State().binding.callback);
  LogCommon("%s", "RunCallback");
}

void EnsureAsyncContext(napi_env env) {
  if (State().binding.asyncContext) return;
  napi_value resource, name;
  napi_create_object(env, &resource);
  napi_create_reference(env, resource, 1, &State().binding.asyncResource);
  napi_create_string_utf8(env, "QvMainHwnd", NAPI_AUTO_LENGTH, &name);
  napi_async_init(env, resource, name, &State().binding.asyncContext);
}

// Runs one pump of the bridge window from the event loop: JavaScript needs a handle scope, and
// a callback scope so that promise jobs and nextTick callbacks queued by the callback run too.
void PumpInScope(const std::function<void()>& pump) {
  napi_env env = State().binding.env.load();
  napi_handle_scope handles;
  napi_open_handle_scope(env, &handles);
  napi_value resource;
  napi_get_reference_value(env, State().binding.asyncResource, &resource);
  napi_callback_scope scope;
  bool scoped =
      napi_open_callback_scope(env, resource, State().binding.asyncContext, &scope) == napi_ok;
  boundary::Run("Pump", pump);
  if (scoped) napi_close_callback_scope(env, scope);
  ClearPendingException(env, "MainWndProc");
  napi_close_handle_scope(env, handles);
}

}  // namespace

// The shipped module has no test-control threads; the test module's definition replaces this.
__attribute__((weak)) void TestingStopAll() {}

namespace {

// The owner's JavaScript handles go with it; another environment may then take the addon.
void Release(napi_env env) {
  if (State().binding.callback) napi_delete_reference(env, State().binding.callback);
  State().binding.callback = nullptr;
  if (State().binding.asyncContext) napi_async_destroy(env, State().binding.asyncContext);
  State().binding.asyncContext = nullptr;
  if (State().binding.asyncResource) napi_delete_reference(env, State().binding.asyncResource);
  State().binding.asyncResource = nullptr;
  State().binding.env.store(nullptr);
}

// The one shutdown order of the addon, whichever way its owner ends: the process's "exit" event
// (process.exit(), an uncaught exception, the loop running dry, a signal handler that exits),
// the environment's clean-up hook, and exit() itself as the last resort. Once; on the thread
// that ends it.
void ShutDown() {
  if (State().lifetime.shutDown.exchange(true)) return;
  // Each step on its own: one that throws is logged and the next still runs.
  // 1. Threads that post or call in: the test module's, then every service thread.
  boundary::Run("TestingStopAll", TestingStopAll);
  boundary::Run("StopAtExit", CAVControl::StopAtExit);
  // 2. The window: key points still queued go to the analytics cache, threads blocked sending
  //    to JavaScript are let go (the Tencent entry thread among them), later posts are refused.
  if (platform::MessageWindow* window = bridge::MainWindow())
    State().lifetime.closedWindow = static_cast<UvMessageWindow*>(window);
  boundary::Run("CloseMainWindow", bridge::CloseMainWindow);
  // 3. Every channel with its SDK's threads stopped or its callbacks taken back, then released.
  boundary::Run("ShutdownAgoraChannel", ShutdownAgoraChannel);
  boundary::Run("ShutdownTencentChannel", ShutdownTencentChannel);
  boundary::Run("ShutdownQvRtcChannel", ShutdownQvRtcChannel);
  boundary::Run("ReleaseAll", [] { AudioChannelHolder::Instance().ReleaseAll(); });
  // 4. The video windows and their display connection.
  boundary::Run("VideoWndShutdown", [] { VideoWndManager::GetInstance().Shutdown(); });
  // 5. What is still posted from here on is freed, not cached: exit handlers and static
  //    destructors may take down what caching uses.
  bridge::StopCachingDroppedKeyPoints();
  // Analytics events dropped during the shutdown reach the cache, in one write.
  HttpTaskQueue::GetInstance().FlushDropped();
}

// process.on("exit"): everything the shutdown needs is still there (objects with static or
// thread storage, the SDKs' own), which is no longer so in exit()'s handlers.
napi_value OnExitEvent(napi_env env, napi_callback_info) {
  if (State().binding.env.load() != env) return Undefined(env);
  StopVideoEvents();
  ShutDown();
  return Undefined(env);
}

void ListenForExit(napi_env env) {
  napi_value global, process, on, argv[2];
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "on", &on) != napi_ok ||
      napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &argv[0]) != napi_ok ||
      napi_create_function(env, "tavrixExit", NAPI_AUTO_LENGTH, &OnExitEvent, nullptr, &argv[1]) !=
          napi_ok ||
      napi_call_function(env, process, on, 2, argv, nullptr) != napi_ok) {
    ClearPendingException(env, "exit listener");
    LogCommon("%s: no exit listener; the shutdown waits for the clean-up hook", "tavrix");
  }
}

void OnExit(napi_async_cleanup_hook_handle handle, void* data) {
  napi_env env = static_cast<napi_env>(data);
  // The loop-dry end had the "exit" event already; an ending worker may not.
  StopVideoEvents();
  ShutDown();
  // Then the window's loop handles, on the loop's thread.
  UvMessageWindow* window = State().lifetime.closedWindow.exchange(nullptr);
  if (!window) {
    Release(env);
    napi_remove_async_cleanup_hook(handle);
    return;
  }
  boundary::Run("CloseHandles", [&] {
    window->CloseHandles([handle, env] {
      Release(env);
      napi_remove_async_cleanup_hook(handle);
    });
  });
}

bool Claim(napi_env env) {
  napi_env owner = nullptr;
  if (!State().binding.env.compare_exchange_strong(owner, env)) return owner == env;
  // A new owner after an earlier one ended (a worker's environment) starts afresh: what the old
  // owner's shutdown stopped runs again (the process end's stop of the queue stays for good).
  State().lifetime.shutDown = false;
  AudioChannelHolder::Instance().Reopen();
  HttpTaskQueue& queue = HttpTaskQueue::GetInstance();
  queue.Restart();
  // Analytics events dropped on the way out are written together on the loop's next turn, not
  // one by one inside the call that dropped them.
  queue.SetDropScheduler([] {
    PostTaskMessage(bridge::MainWindow(), [] { HttpTaskQueue::GetInstance().FlushDropped(); });
  });
  bridge::StartCachingDroppedKeyPoints();
  bridge::SetJsEventSink(&InvokeJsCallback);
  // Key points of message 1330 become analytics events.
  bridge::SetKeyPointHandler(
      [](const std::string& text) { BuriedPoint::GetInstance().PostKeyPoint(text); });
  // One that never reaches the window's thread (closing at exit) is kept for the next start.
  bridge::SetKeyPointDropHandler(
      [](const std::string& text) { BuriedPoint::GetInstance().CacheKeyPoint(text); });
  VideoWndManager::GetInstance().SetEventSource(
      [env](int fd) { WatchVideoEvents(env, fd); },
      [] {
        if (platform::MessageWindow* w = bridge::MainWindow()) w->Post(WM_MESSAGE_VIDEO_EVENTS);
      });
  bridge::SetWindowFactory([env](bridge::Handler handler) {
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    return std::make_unique<UvMessageWindow>(loop, std::move(handler), &PumpInScope);
  });
  // The state is released when this environment ends (the main thread's or a worker's); the
  // hook is there before any method starts a thread.
  napi_add_async_cleanup_hook(env, &OnExit, env, nullptr);
  ListenForExit(env);
  return true;
}

TAVRIX_METHOD(InitModule, {
  std::string text = args.Text(0);
  EnsureAsyncContext(env);
  CAVControl::InitModule(text);
})
TAVRIX_METHOD(Interface, StoreCallback(env, args.At(0)))
TAVRIX_METHOD(updateModuleInfo, CAVControl::updateModuleInfo(args.Text(0)))
TAVRIX_METHOD(ToggleScreen, methods::ToggleScreen(args.Text(0)))
TAVRIX_METHOD(GetSystemInfo, methods::GetSystemInfo())
TAVRIX_METHOD(getSystemInfoV2, methods::getSystemInfoV2(args.Text(0)))
TAVRIX_METHOD(sendVantor, methods::sendVantor())
TAVRIX_METHOD(UploadLog, methods::UploadLog())
TAVRIX_METHOD(StartRecord, methods::StartRecord(args.Text(0)))
TAVRIX_METHOD(StopRecord, methods::StopRecord())
TAVRIX_METHOD(ScreenShot, methods::ScreenShot(args.Text(0)))
TAVRIX_METHOD(setClassRoomWinHandler, CAVControl::setClassRoomWinHandler(args.W(0)))
TAVRIX_METHOD(EnterClass, methods::EnterClass())
TAVRIX_METHOD(EnterRoom, methods::EnterRoom(args.Text(0)))
TAVRIX_METHOD(LeaveRoom, methods::LeaveRoom())
TAVRIX_METHOD(LogOut, CAVControl::LogOut())
TAVRIX_METHOD(SendClose, CAVControl::SendClose())
TAVRIX_METHOD(onUserLeaveRoom, methods::onUserLeaveRoom(args.Text(0)))
TAVRIX_METHOD(MuteVoice, methods::MuteVoice(args.Text(0)))
TAVRIX_METHOD(MuteVideo, methods::MuteVideo(args.Text(0)))
TAVRIX_METHOD(ShowVideo, methods::ShowVideo(args.Text(0)))
TAVRIX_METHOD(moveVideoWin,
              methods::moveVideoWin(args.N(0), args.N(1), args.N(2), args.N(3), args.U(4)))
TAVRIX_METHOD(showRemoteVideoWin,
              methods::showRemoteVideoWin(args.N(0), args.N(1), args.N(2), args.N(3), args.U(4)))
TAVRIX_METHOD(showLocalVideo, methods::showLocalVideo(args.W(0), args.N(1), args.Text(2)))
TAVRIX_METHOD(FaceValue, methods::FaceValue(args.Text(0)))
TAVRIX_METHOD(SetRobotDeviceMode, methods::SetRobotDeviceMode(args.Text(0)))
TAVRIX_METHOD(OnUpdateDevice, methods::OnUpdateDevice(args.Text(0)))
TAVRIX_METHOD(OnUpdateSpeaker, methods::OnUpdateSpeaker())
TAVRIX_METHOD(OnUpdateMic, methods::OnUpdateMic())
TAVRIX_METHOD(SwitchDevice, methods::SwitchDevice(args.N(0), args.Text(1)))
TAVRIX_METHOD(initInstance, methods::initInstance())
TAVRIX_METHOD(setChannelProfile, methods::setChannelProfile(args.N(0)))
TAVRIX_METHOD(setClientRole, methods::setClientRole(args.N(0)))
TAVRIX_METHOD(joinRoom, methods::joinRoom(args.Text(0), args.U(1)))
TAVRIX_METHOD(startAudioMixing,
              methods::startAudioMixing(args.Text(0), args.B(1), args.B(2), args.I(3)))
TAVRIX_METHOD(stopAudioMixing, methods::stopAudioMixing())
TAVRIX_METHOD(pauseAudioMixing, methods::pauseAudioMixing())
TAVRIX_METHOD(resumeAudioMixing, methods::resumeAudioMixing())
TAVRIX_METHOD(DeviceInfo, methods::DeviceInfo(args.Text(0)))
TAVRIX_METHOD(getDeviceInfo, methods::getDeviceInfo())
TAVRIX_METHOD(getDeviceInfoV2, methods::getDeviceInfoV2(args.Text(0)))
TAVRIX_METHOD(startRecordingVantor, methods::startRecordingVantor(args.N(0)))
TAVRIX_METHOD(stopRecordingVantor, methods::stopRecordingVantor())
TAVRIX_METHOD(startCaptureVantor, methods::startCaptureVantor(args.W(0), args.N(1), args.Text(2)))
TAVRIX_METHOD(stopCaptureVantor, methods::stopCaptureVantor(args.N(0)))
TAVRIX_METHOD(startPlaybackVantor, methods::startPlaybackVantor(args.Text(0)))
TAVRIX_METHOD(stopPlaybackVantor, methods::stopPlaybackVantor())
TAVRIX_METHOD(enableLastmileTest, methods::enableLastmileTest())
TAVRIX_METHOD(disableLastmileTest, methods::disableLastmileTest())
TAVRIX_METHOD(OnTencentRoomCreate, methods::OnTencentRoomCreate(args.Text(0)))
TAVRIX_METHOD(pushTencentStream, methods::pushTencentStream())

struct MethodEntry {
  const char* name;
  napi_callback fn;
};

#define ENTRY(name) \
  { #name, &Js_##name }
const MethodEntry kMethods[] = {
    ENTRY(InitModule),          ENTRY(Interface),
    ENTRY(updateModuleInfo),    ENTRY(ToggleScreen),
    ENTRY(GetSystemInfo),       ENTRY(getSystemInfoV2),
    ENTRY(sendVantor),          ENTRY(UploadLog),
    ENTRY(StartRecord),         ENTRY(StopRecord),
    ENTRY(ScreenShot),          ENTRY(setClassRoomWinHandler),
    ENTRY(EnterClass),          ENTRY(EnterRoom),
    ENTRY(LeaveRoom),           ENTRY(LogOut),
    ENTRY(SendClose),           ENTRY(onUserLeaveRoom),
    ENTRY(MuteVoice),           ENTRY(MuteVideo),
    ENTRY(ShowVideo),           ENTRY(moveVideoWin),
    ENTRY(showRemoteVideoWin),  ENTRY(showLocalVideo),
    ENTRY(FaceValue),           ENTRY(SetRobotDeviceMode),
    ENTRY(OnUpdateDevice),      ENTRY(OnUpdateSpeaker),
    ENTRY(OnUpdateMic),         ENTRY(SwitchDevice),
    ENTRY(initInstance),        ENTRY(setChannelProfile),
    ENTRY(setClientRole),       ENTRY(joinRoom),
    ENTRY(startAudioMixing),    ENTRY(stopAudioMixing),
    ENTRY(pauseAudioMixing),    ENTRY(resumeAudioMixing),
    ENTRY(DeviceInfo),          ENTRY(getDeviceInfo),
    ENTRY(getDeviceInfoV2),     ENTRY(startRecordingVantor),
    ENTRY(stopRecordingVantor), ENTRY(startCaptureVantor),
    ENTRY(stopCaptureVantor),   ENTRY(startPlaybackVantor),
    ENTRY(stopPlaybackVantor),  ENTRY(enableLastmileTest),
    ENTRY(disableLastmileTest), ENTRY(OnTencentRoomCreate),
    ENTRY(pushTencentStream),
};
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 51, "the module has 51 methods");

void SetMethod(napi_env env, napi_value exports, const char* name, napi_callback fn) {
  napi_value function;
  // The function's `name` is the key it is set under.
  napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &function);
  napi_set_named_property(env, exports, name, function);
}

// exit() without the "exit" event before it (called from native code): the same shutdown.
// Registered when the addon first loads, after the objects it uses, so it runs before they are
// destroyed; the singletons made later are never destroyed.
void OnProcessExit() {
  if (State().binding.env.load()) ShutDown();
  boundary::Run("CloseMainWindow", bridge::CloseMainWindow);
}

napi_value Init(napi_env env, napi_value exports) {
  // Once per process, whichever environment loads the addon first.
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    // Step by step: one that throws is logged and the module still loads.
    // The media channels this module carries.
    boundary::Run("RegisterAgoraChannel", RegisterAgoraChannel);
    boundary::Run("RegisterTencentChannel", RegisterTencentChannel);
    boundary::Run("RegisterQvRtcChannel", RegisterQvRtcChannel);
    // Pad code 255: load and open the pad again.
    boundary::Run("SetWritingPadReload",
                  [] { bridge::SetWritingPadReload([] { CQVTablet::Instance().QVLoadD(); }); });
    // The crash guards of QvConfig.ini are read once, when the addon first loads.
    boundary::Run("ReadCrashGuards", ReadCrashGuards);
    // The logger outlives the exit hook that may still write to it.
    boundary::Run("JsonLogger", [] { JsonLogger::Instance(); });
    std::atexit(&OnProcessExit);
  });
  for (const MethodEntry& m : kMethods) SetMethod(env, exports, m.name, m.fn);
  return exports;
}

}  // namespace

void InvokeJsCallback(const std::string& utf8Json) {
  napi_env env = State().binding.env.load();
  if (!env || !State().binding.callback) return;  // no callback stored: the event is dropped
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value callback, global, text;
  if (napi_get_reference_value(env, State().binding.callback, &callback) == napi_ok && callback &&
      napi_get_global(env, &global) == napi_ok &&
      napi_create_string_utf8(env, utf8Json.data(), utf8Json.size(), &text) == napi_ok) {
    if (napi_call_function(env, global, callback, 1, &text, nullptr) != napi_ok)
      ClearPendingException(env, "InvokeJsCallback");
  }
  napi_close_handle_scope(env, scope);
}

NAPI_MODULE(tavrix, Init)

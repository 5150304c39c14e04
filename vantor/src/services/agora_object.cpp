/*
 * Creates and initialises the single RTC engine and turns its callbacks, which may come on engine
 * threads, into messages for a window. Each callback counts itself in, reads the current window
 * and posts; replacing a window stores the new pointer and then waits for that count to reach
 * zero. Both singletons are deliberately never destroyed, since the engine keeps pointers to them.
 */
#include "services/agora_object.h"

#include <thread>

#include "common/log.h"
#include "platform/text.h"

using namespace agora::rtc;

namespace {
// Callbacks posting right now. A receiver is replaced only once none is left that may still
// post to the old one.
std::atomic<int> g_inFlight{0};
// Must be constructed before the window pointer is read. Otherwise a setter could see a count of
// zero and return while a callback still holds the old window.
struct InFlight {
  InFlight() { g_inFlight.fetch_add(1); }
  ~InFlight() { g_inFlight.fetch_sub(1); }
};
// One counter serves both receivers, so replacing either waits for the posts of both.
void WaitForPosts() {
  while (g_inFlight.load() > 0) std::this_thread::yield();
}
}  // namespace

// ---- event relay ----

CAGEngineEventHandler& CAGEngineEventHandler::Instance() {
  // Never destroyed: the engine's threads may call it until the process is gone.
  static CAGEngineEventHandler* handler = new CAGEngineEventHandler;
  return *handler;
}

void CAGEngineEventHandler::SetMsgHwnd(platform::MessageWindow* hwnd) {
  // Storing first means that callbacks starting from here on see the new window; only earlier ones
  // need waiting for.
  m_hWnd.store(hwnd);
  WaitForPosts();
}

bool CAGEngineEventHandler::Post(uint32_t msg) {
  platform::MessageWindow* w = m_hWnd.load();
  return w && w->Post(msg);
}

void CAGEngineEventHandler::onAudioVolumeIndication(const AudioVolumeInfo* speakers,
                                                    unsigned int speakerNumber, int totalVolume) {
  InFlight guard;
  platform::MessageWindow* w = m_hWnd.load();
  if (!w) return;  // nothing is allocated without a receiver
  auto record = std::make_unique<AgoraVolumeIndication>();
  // The entries are copied because the engine's array is valid only during the callback. A null
  // array gives an empty list, and the total is still delivered.
  if (speakers) {
    record->speakers.reserve(speakerNumber);
    for (unsigned int i = 0; i < speakerNumber; ++i)
      record->speakers.push_back({speakers[i].uid, speakers[i].volume});
  }
  record->totalVolume = totalVolume;
  AgoraVolumeMessage::Post(w, std::move(record));
}

void CAGEngineEventHandler::onAudioDeviceStateChanged(const char*, int, int) {
  InFlight guard;
  if (platform::MessageWindow* w = m_hWnd.load()) w->Post(WM_AGORA_AUDIO_DEVICE_CHANGED);
}

void CAGEngineEventHandler::onLastmileQuality(int quality) {
  InFlight guard;
  platform::MessageWindow* w = m_hWnd.load();
  if (!w) return;
  AgoraLastmileMessage::Post(w, std::make_unique<int>(quality));
}

// ---- engine wrapper ----

CAgoraObject* CAgoraObject::GetAgoraObject(const wchar_t* appId) {
  // Created on first use and kept until the process is gone: the engine calls it as observer.
  static CAgoraObject* object = new CAgoraObject;
  object->EnsureEngine();
  // Initialisation is tried again on each call with an app id until it succeeds; calls without one
  // never initialise.
  if (appId && object->m_lpAgoraEngine && !object->IsInitialized())
    object->Initialize(platform::WideToUtf8(appId));
  return object;
}

std::string CAgoraObject::GetSDKVersion() {
  int build = 0;
  const char* v = getAgoraRtcEngineVersion(&build);
  return v ? v : "";
}

void CAgoraObject::EnsureEngine() {
  if (m_lpAgoraEngine) return;
  m_lpAgoraEngine = createAgoraRtcEngine();
  if (!m_lpAgoraEngine)
    LogPrint("<%s>: createAgoraRtcEngine gave no engine", "CAgoraObject::GetAgoraObject");
}

void CAgoraObject::Initialize(const std::string& appId) {
  RtcEngineContext ctx{&CAGEngineEventHandler::Instance(), appId.c_str()};
  // The context borrows the text of appId, which stays alive throughout this call.
  m_nInitResult = m_lpAgoraEngine->initialize(ctx);
  if (m_nInitResult != 0) {
    // Without an initialised engine no device manager can be had: the lists stay empty.
    LogPrint("<%s>: initialize is fail, errorCode = %d", "CAgoraObject::GetAgoraObject",
             m_nInitResult);
    return;
  }
  void* media = nullptr;
  if (m_lpAgoraEngine->queryInterface(kMediaEngineId, &media) == 0)
    m_lpMediaEngine = static_cast<agora::media::IMediaEngine*>(media);
  SetIntParameter("che.video.renderer.type", 9);
}

void CAgoraObject::SetMsgHwnd(platform::MessageWindow* hwnd) {
  m_hMsgHwnd.store(hwnd);
  WaitForPosts();
}

int CAgoraObject::EnableVideo() {
  return m_lpAgoraEngine ? m_lpAgoraEngine->enableVideo() : -ERR_NOT_INITIALIZED;
}

int CAgoraObject::EnableVideoFrameObserver() {
  // The media engine is set only by a successful Initialize, so before that this returns the
  // error.
  return m_lpMediaEngine ? m_lpMediaEngine->registerVideoFrameObserver(this) : -ERR_NOT_INITIALIZED;
}

int CAgoraObject::SetIntParameter(const char* key, int value) {
  if (!m_lpAgoraEngine) return -ERR_NOT_INITIALIZED;
  void* p = nullptr;
  int r = m_lpAgoraEngine->queryInterface(kParametersId, &p);
  // The engine's own error is passed on; success without an interface becomes -ERR_FAILED.
  if (r != 0 || !p) return r ? r : -ERR_FAILED;
  auto* params = static_cast<IEngineParameters*>(p);
  r = params->setInt(key, value);
  params->release();
  return r;
}

int CAgoraObject::DisableLastmileTest() {
  EnsureEngine();
  return m_lpAgoraEngine ? m_lpAgoraEngine->disableLastmileTest() : -ERR_NOT_INITIALIZED;
}

bool CAgoraObject::onCaptureVideoFrame(agora::media::VideoFrame&) {
  InFlight guard;
  // The message only says that a frame arrived; the picture itself is neither read nor changed.
  if (platform::MessageWindow* w = m_hMsgHwnd.load()) w->Post(WM_AGORA_CAPTURE_FRAME);
  return true;
}

bool CAgoraObject::onRenderVideoFrame(unsigned int, agora::media::VideoFrame&) { return true; }

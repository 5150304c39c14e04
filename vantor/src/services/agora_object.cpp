#include "services/agora_object.h"

#include <thread>

#include "common/log.h"
#include "platform/text.h"

using namespace agora::rtc;

namespace {
// Callbacks posting right now. A receiver is replaced only once none is left that may still
// post to the old one.
std::atomic<int> g_inFlight{0};
struct InFlight {
  InFlight() { g_inFlight.fetch_add(1); }
  ~InFlight() { g_inFlight.fetch_sub(1); }
};
void WaitForPosts() {
  while (g_inFlight.load() > 0) std::this_thread::yield();
}

bool PostTo(platform::MessageWindow* w, uint32_t msg, platform::WPARAM payload) {
  bool posted = w && w->Post(msg, payload, 0,
                             payload ? platform::MessageWindow::Deleter(
                                           [msg](platform::WPARAM p, platform::LPARAM) {
                                             FreeAgoraPayload(msg, p);
                                           })
                                     : nullptr);
  if (!posted) FreeAgoraPayload(msg, payload);
  return posted;
}
}  // namespace

void FreeAgoraPayload(uint32_t msg, platform::WPARAM wParam) {
  if (!wParam) return;
  if (msg == WM_AGORA_VOLUME_INDICATION) {
    auto* v = reinterpret_cast<AgoraVolumeIndication*>(wParam);
    delete[] v->speakers;
    delete v;
  } else if (msg == WM_AGORA_LASTMILE_QUALITY || msg == WM_AGORA_AUDIO_DEVICE_CHANGED) {
    delete reinterpret_cast<int*>(wParam);
  }
}

// ---- event relay ----

CAGEngineEventHandler& CAGEngineEventHandler::Instance() {
  // Never destroyed: the engine's threads may call it until the process is gone.
  static CAGEngineEventHandler* handler = new CAGEngineEventHandler;
  return *handler;
}

void CAGEngineEventHandler::SetMsgHwnd(platform::MessageWindow* hwnd) {
  m_hWnd.store(hwnd);
  WaitForPosts();
}

bool CAGEngineEventHandler::Post(uint32_t msg, platform::WPARAM payload) {
  return PostTo(m_hWnd.load(), msg, payload);
}

void CAGEngineEventHandler::onAudioVolumeIndication(const AudioVolumeInfo* speakers,
                                                    unsigned int speakerNumber, int totalVolume) {
  InFlight guard;
  platform::MessageWindow* w = m_hWnd.load();
  if (!w) return;  // nothing is allocated without a receiver
  auto* record = new AgoraVolumeIndication;
  record->speakerCount = speakers ? speakerNumber : 0;
  record->speakers = new AgoraSpeakerVolume[record->speakerCount];
  for (unsigned int i = 0; i < record->speakerCount; ++i)
    record->speakers[i] = {speakers[i].uid, speakers[i].volume};
  record->totalVolume = totalVolume;
  PostTo(w, WM_AGORA_VOLUME_INDICATION, reinterpret_cast<platform::WPARAM>(record));
}

void CAGEngineEventHandler::onAudioDeviceStateChanged(const char*, int, int) {
  InFlight guard;
  if (platform::MessageWindow* w = m_hWnd.load()) PostTo(w, WM_AGORA_AUDIO_DEVICE_CHANGED, 0);
}

void CAGEngineEventHandler::onLastmileQuality(int quality) {
  InFlight guard;
  platform::MessageWindow* w = m_hWnd.load();
  if (!w) return;
  PostTo(w, WM_AGORA_LASTMILE_QUALITY, reinterpret_cast<platform::WPARAM>(new int(quality)));
}

// ---- engine wrapper ----

CAgoraObject* CAgoraObject::GetAgoraObject(const wchar_t* appId) {
  // Created on first use and kept until the process is gone: the engine calls it as observer.
  static CAgoraObject* object = new CAgoraObject;
  object->EnsureEngine();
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
  return m_lpMediaEngine ? m_lpMediaEngine->registerVideoFrameObserver(this) : -ERR_NOT_INITIALIZED;
}

int CAgoraObject::SetIntParameter(const char* key, int value) {
  if (!m_lpAgoraEngine) return -ERR_NOT_INITIALIZED;
  void* p = nullptr;
  int r = m_lpAgoraEngine->queryInterface(kParametersId, &p);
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
  if (platform::MessageWindow* w = m_hMsgHwnd.load()) PostTo(w, WM_AGORA_CAPTURE_FRAME, 0);
  return true;
}

bool CAgoraObject::onRenderVideoFrame(unsigned int, agora::media::VideoFrame&) { return true; }

#pragma once
// Vantor's one RTC engine and the two objects through which it talks back to the window: the
// engine wrapper (also the video-frame observer that tells the window the camera delivers) and
// the event relay that turns the three device-test events into window messages.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "platform/message_window.h"
#include "platform/owned_message.h"

// Engine event messages: 1536 plus the event's code. The relay allocates each payload; the
// receiving window frees it (the queue frees it when the window closes first).
constexpr uint32_t WM_MSGID_BASE = 1536;                            // WM_USER + 512
constexpr uint32_t WM_AGORA_VOLUME_INDICATION = WM_MSGID_BASE + 8;  // 1544 AgoraVolumeIndication*
constexpr uint32_t WM_AGORA_AUDIO_DEVICE_CHANGED = WM_MSGID_BASE + 12;  // 1548 no payload
constexpr uint32_t WM_AGORA_LASTMILE_QUALITY = WM_MSGID_BASE + 13;      // 1549 int* quality
constexpr uint32_t WM_AGORA_CAPTURE_FRAME = WM_MSGID_BASE + 34;         // 1570 no payload
static_assert(WM_AGORA_VOLUME_INDICATION == 1544 && WM_AGORA_CAPTURE_FRAME == 1570);

// The payload of 1544: a copy of the speakers and the total volume (0-255).
struct AgoraSpeakerVolume {
  unsigned int uid = 0;
  unsigned int volume = 0;
};
struct AgoraVolumeIndication {
  std::vector<AgoraSpeakerVolume> speakers;
  int totalVolume = 0;
};
using AgoraVolumeMessage =
    platform::OwnedMessage<WM_AGORA_VOLUME_INDICATION, AgoraVolumeIndication>;
using AgoraLastmileMessage = platform::OwnedMessage<WM_AGORA_LASTMILE_QUALITY, int>;

// One static instance for the life of the process, given to the engine at initialisation.
class CAGEngineEventHandler : public agora::rtc::IRtcEngineEventHandler {
 public:
  static CAGEngineEventHandler& Instance();
  // The window that receives the messages; nullptr stops the relay. Returns once no callback
  // is still posting to the previous window, so that window may then go.
  void SetMsgHwnd(platform::MessageWindow* hwnd);
  platform::MessageWindow* MsgHwnd() const { return m_hWnd.load(); }

  void onAudioVolumeIndication(const agora::rtc::AudioVolumeInfo* speakers,
                               unsigned int speakerNumber, int totalVolume) override;
  void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
  void onLastmileQuality(int quality) override;

  // Posts a message of the relay to the current window; a payload the window does not take is
  // freed here.
  template <class Message>
  bool Post(std::unique_ptr<typename Message::Payload> payload) {
    return Message::Post(m_hWnd.load(), std::move(payload));
  }
  bool Post(uint32_t msg);  // a message without payload

 private:
  CAGEngineEventHandler() = default;
  std::atomic<platform::MessageWindow*> m_hWnd{nullptr};
  std::atomic<int> m_inFlight{0};
};

class CAgoraObject : public agora::media::IVideoFrameObserver {
 public:
  // The singleton; the engine is made when missing. With an app id (wide text) an engine that
  // is not yet initialised is initialised: the result is logged and kept (InitResult).
  static CAgoraObject* GetAgoraObject(const wchar_t* appId = nullptr);
  // The SDK's version text.
  static std::string GetSDKVersion();

  agora::rtc::IRtcEngine* GetEngine() const { return m_lpAgoraEngine; }
  agora::media::IMediaEngine* GetMediaEngine() const { return m_lpMediaEngine; }
  bool IsInitialized() const { return m_nInitResult == 0; }
  int InitResult() const { return m_nInitResult; }

  void SetMsgHwnd(platform::MessageWindow* hwnd);
  int EnableVideo();
  int EnableVideoFrameObserver();
  // Sets an integer parameter of the engine (parameter interface, released right after).
  int SetIntParameter(const char* key, int value);
  int DisableLastmileTest();

  bool onCaptureVideoFrame(agora::media::VideoFrame& frame) override;
  bool onRenderVideoFrame(unsigned int uid, agora::media::VideoFrame& frame) override;

 private:
  CAgoraObject() = default;
  ~CAgoraObject() = default;
  void EnsureEngine();
  void Initialize(const std::string& appId);

  agora::rtc::IRtcEngine* m_lpAgoraEngine = nullptr;
  agora::media::IMediaEngine* m_lpMediaEngine = nullptr;
  int m_nInitResult = -agora::rtc::ERR_NOT_INITIALIZED;
  std::atomic<platform::MessageWindow*> m_hMsgHwnd{nullptr};
};

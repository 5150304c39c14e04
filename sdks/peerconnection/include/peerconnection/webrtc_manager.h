#pragma once
// WebRTC wrapper library: the manager, its observers and the device modules. The order of the
// virtual functions is the binary contract with its callers; reserved slots keep their place.
// Events and frames arrive on the library's own worker thread, never while it holds its lock.
#include <cstddef>
#include <cstdint>

#define PEERCONNECTION_API __attribute__((visibility("default")))

// Manager event codes given to CWebrtc_ManagerObserver::onEvent.
enum WebrtcEventCode {
  WEBRTC_EVENT_MODULE_STARTED = 33,
  WEBRTC_EVENT_MODULE_START_FAILED = 34,
  WEBRTC_EVENT_MODULE_STOPPED = 49,
  WEBRTC_EVENT_MODULE_STOP_FAILED = 50,
  WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED = 64,
  WEBRTC_EVENT_AUDIO_DEVICE_REMOVED = 65,
  WEBRTC_EVENT_VIDEO_DEVICE_ARRIVED = 80,
  WEBRTC_EVENT_VIDEO_DEVICE_REMOVED = 81,
  WEBRTC_EVENT_ICE_CANDIDATE = 96,
  WEBRTC_EVENT_OFFER = 97,
  WEBRTC_EVENT_PEER_STARTED = 4113,
  WEBRTC_EVENT_PEER_START_FAILED = 4114,
  WEBRTC_EVENT_PEER_STOPPED = 4129,
  WEBRTC_EVENT_PEER_STOP_FAILED = 4130,
  // A started connection lost its media path (ICE or DTLS failed, or nothing came from the
  // remote side for a while); the connection stays until it is stopped.
  WEBRTC_EVENT_PEER_LOST = 4131,
};

// Media kinds of the send, render and packet callbacks.
enum { WEBRTC_MEDIA_AUDIO = 16, WEBRTC_MEDIA_VIDEO = 1 };

struct TWebrtc_VideoSetting {
  int32_t width;
  int32_t height;
  int32_t frameRate;
  uint8_t zero[64];
};
static_assert(sizeof(TWebrtc_VideoSetting) == 76);

struct TWebrtc_SessionDescription {
  int32_t peerId;
  int32_t word4;
  int32_t word8;
  char type[24];
  char sdp[5120];
};
static_assert(sizeof(TWebrtc_SessionDescription) == 36 + 5120);
static_assert(offsetof(TWebrtc_SessionDescription, type) == 12 &&
              offsetof(TWebrtc_SessionDescription, sdp) == 36);

struct TWebrtc_IceCandidate {
  int32_t peerId;
  int32_t word4;
  int32_t mlineIndex;
  uint8_t word12[16];
  char mid[8];
  char candidate[1024];
};
static_assert(offsetof(TWebrtc_IceCandidate, mlineIndex) == 8 &&
              offsetof(TWebrtc_IceCandidate, mid) == 28 &&
              offsetof(TWebrtc_IceCandidate, candidate) == 36);

// Record of events 4113, 4114, 4129, 4130.
struct TWebrtc_PeerEvent {
  int32_t peerId;
  int32_t result;
};

// One media block of a per-stream state record.
struct TWebrtc_ST_Media {
  enum e_mode { SEND = 0, RECEIVE = 1 };
  enum e_mediatype { AUDIO = 1, VIDEO = 2 };
  uint64_t timestamp;  // 0
  int32_t mediaType;   // 8
  int32_t mode;        // 12
  uint8_t pad16[128];
  uint64_t sentBytes;   // 144
  int32_t sentPackets;  // 152
  int32_t pad156;
  uint64_t recvBytes;   // 160
  int32_t recvPackets;  // 168
  int32_t pad172;
  int32_t word[50];  // 176.. (lost packets at 184, frame rates and sizes further on)
  uint8_t pad376[8];
};
static_assert(sizeof(TWebrtc_ST_Media) == 384);
static_assert(offsetof(TWebrtc_ST_Media, sentBytes) == 144 &&
              offsetof(TWebrtc_ST_Media, recvBytes) == 160 &&
              offsetof(TWebrtc_ST_Media, word) == 176);

// Words of a media block's `word` array that the library fills (offset from the block):
// 176 round-trip time (ms), 184 lost packets, 188 jitter (ms); video: 216 sent frame rate,
// 280 and 284 received width and height, 288 received frame rate, 304 delay (ms).
enum {
  WEBRTC_ST_RTT = 0,
  WEBRTC_ST_LOST = 2,
  WEBRTC_ST_JITTER = 3,
  WEBRTC_ST_SENT_FPS = 10,
  WEBRTC_ST_RECV_WIDTH = 26,
  WEBRTC_ST_RECV_HEIGHT = 27,
  WEBRTC_ST_RECV_FPS = 28,
  WEBRTC_ST_DELAY = 32,
};

struct tFrontState {
  int32_t peerId;
  uint8_t pad4[68];
  TWebrtc_ST_Media media[2];  // at 72 and 456
  uint8_t pad840[440];
};
static_assert(sizeof(tFrontState) == 1280);
static_assert(offsetof(tFrontState, media) == 72);

// Device description entry filled by the device modules.
struct TWebrtc_DeviceInfo {
  char name[256];  // UTF-8
  char id[256];
  int32_t word512;
  int32_t word516;
  int32_t word520;
  char text524[128];
  int32_t word652;
};
static_assert(sizeof(TWebrtc_DeviceInfo) == 656);
static_assert(offsetof(TWebrtc_DeviceInfo, id) == 256 &&
              offsetof(TWebrtc_DeviceInfo, word512) == 512 &&
              offsetof(TWebrtc_DeviceInfo, text524) == 524 &&
              offsetof(TWebrtc_DeviceInfo, word652) == 652);

// Header record of a received RTP packet (onRtpReceiverPacket), numbers in host order.
struct TWebrtc_RtpHeader {
  uint8_t marker;  // 0
  uint8_t pad1[3];
  uint8_t payloadType;  // 4
  uint8_t pad5;
  uint16_t sequenceNumber;  // 6
  uint32_t timestamp;       // 8
  uint32_t ssrc;            // 12
  uint8_t numCSRCs;         // 16
  uint8_t pad17[3];
  uint32_t csrc[15];     // 20
  int32_t headerLength;  // 80
};
static_assert(sizeof(TWebrtc_RtpHeader) == 84);
static_assert(offsetof(TWebrtc_RtpHeader, sequenceNumber) == 6 &&
              offsetof(TWebrtc_RtpHeader, ssrc) == 12 &&
              offsetof(TWebrtc_RtpHeader, headerLength) == 80);

class CWebrtc_ManagerObserver {
 public:
  virtual bool onEvent(int code, void* data) = 0;             // 0
  virtual bool onState(tFrontState* records, int count) = 0;  // 1
  virtual bool onReserved2() = 0;                             // 2
  virtual bool onReserved3() = 0;                             // 3

 protected:
  ~CWebrtc_ManagerObserver() = default;
};

// Frame records of the capture callbacks: audio and video frames as 32-bit words.
struct TWebrtc_AudioFrame {
  int32_t word[8];
};
struct TWebrtc_VideoFrame {
  int32_t word[10];
};

class CWebrtc_FrameObserver {
 public:
  virtual bool localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) = 0;  // 0
  virtual bool localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) = 0;  // 1
  virtual bool localSendFrame(int kind, int32_t, int32_t) = 0;                           // 2
  virtual bool onRenderReceiverFrame(int kind, int32_t, int32_t, int peerId) = 0;        // 3
  virtual bool onReserved4(int32_t, int32_t, int32_t, int32_t) = 0;                      // 4
  virtual bool onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data, int length,
                                   int peerId, int32_t last) = 0;    // 5
  virtual bool onReserved6(int32_t, int32_t) = 0;                    // 6
  virtual bool onReserved7(int32_t, int32_t, int32_t, int32_t) = 0;  // 7
  virtual bool onReserved8(int32_t, int32_t, int32_t, int32_t) = 0;  // 8

 protected:
  ~CWebrtc_FrameObserver() = default;
};

// Device modules. A list call fills up to `capacity` caller-owned entries and passes the number
// filled back through `count`; the current-device calls fill one entry. Reserved slots keep
// their places and do nothing.
class IWebrtcAudioDevice {
 public:
  virtual bool Reserved0() { return true; }  // 0
  virtual bool ListRecordingDevices(TWebrtc_DeviceInfo* entries, int capacity,
                                    int* count) = 0;                   // 1
  virtual bool CurrentRecordingDevice(TWebrtc_DeviceInfo* entry) = 0;  // 2
  virtual bool SelectRecordingDevice(const char* id) = 0;              // 3
  virtual bool Reserved4() { return true; }                            // 4
  virtual bool Reserved5() { return true; }                            // 5
  virtual bool Reserved6() { return true; }                            // 6
  virtual bool Reserved7() { return true; }                            // 7
  virtual bool Reserved8() { return true; }                            // 8
  virtual bool Reserved9() { return true; }                            // 9
  virtual bool Reserved10() { return true; }                           // 10
  virtual bool ListPlayoutDevices(TWebrtc_DeviceInfo* entries, int capacity,
                                  int* count) = 0;                   // 11
  virtual bool CurrentPlayoutDevice(TWebrtc_DeviceInfo* entry) = 0;  // 12
  virtual bool SelectPlayoutDevice(const char* id) = 0;              // 13

  // The number of entries filled (0 when the list call fails).
  int RecordingDevices(TWebrtc_DeviceInfo* entries, int capacity) {
    int n = -1;
    return ListRecordingDevices(entries, capacity, &n) && n > 0 ? n : 0;
  }
  int PlayoutDevices(TWebrtc_DeviceInfo* entries, int capacity) {
    int n = -1;
    return ListPlayoutDevices(entries, capacity, &n) && n > 0 ? n : 0;
  }

 protected:
  ~IWebrtcAudioDevice() = default;
};

class IWebrtcVideoDevice {
 public:
  virtual bool Reserved0() { return true; }                                             // 0
  virtual bool ListCameras(TWebrtc_DeviceInfo* entries, int capacity, int* count) = 0;  // 1
  virtual bool SelectCamera(const char* id) = 0;                                        // 2
  virtual bool CurrentCamera(TWebrtc_DeviceInfo* entry) = 0;                            // 3

  int Cameras(TWebrtc_DeviceInfo* entries, int capacity) {
    int n = -1;
    return ListCameras(entries, capacity, &n) && n > 0 ? n : 0;
  }

 protected:
  ~IWebrtcVideoDevice() = default;
};

class CWebrtc_Manager {
 public:
  virtual bool ManagerInit(IWebrtcAudioDevice* audio, IWebrtcVideoDevice* video) = 0;  // 0
  virtual bool ManagerUnInit() = 0;                                                    // 1
  virtual bool SetFrameCallback(CWebrtc_FrameObserver* observer) = 0;                  // 2
  virtual void RegisterObserver(CWebrtc_ManagerObserver* observer) = 0;                // 3
  virtual bool KernelCreate(int, int) = 0;                                             // 4
  virtual bool KernelDestroy() = 0;                                                    // 5
  virtual bool SetVideoAttribute(const TWebrtc_VideoSetting* first,
                                 const TWebrtc_VideoSetting* second, int) = 0;  // 6
  virtual bool SetPublishMode(int mode) = 0;                                    // 7
  virtual bool StartPeerConnection(int peerId, int mode, intptr_t window3,
                                   intptr_t window4) = 0;                         // 8
  virtual bool StopPeerConnection(int peerId) = 0;                                // 9
  virtual bool CreateOffer(int peerId) = 0;                                       // 10
  virtual bool Reserved11() = 0;                                                  // 11
  virtual bool SetSdpInfo(int kind, const TWebrtc_SessionDescription* desc) = 0;  // 12
  virtual bool Reserved13() = 0;                                                  // 13
  virtual bool AddStateRequest(int, int) = 0;                                     // 14
  virtual bool RequestState() = 0;                                                // 15
  virtual bool SetTrackOption(int, int) = 0;                                      // 16
  virtual bool Reserved17() = 0;                                                  // 17
  virtual bool SetTrackFlag(int, int, int) = 0;                                   // 18
  virtual bool SetTrackPriority(int, int) = 0;                                    // 19
  virtual bool SetTrackLimit(int, int) = 0;                                       // 20
  virtual bool MuteLocalAudio(bool mute) = 0;                                     // 21
  virtual bool MuteRemoteAudio(int peerId, bool mute) = 0;                        // 22
  virtual bool MuteLocalVideo(bool mute) = 0;                                     // 23
  virtual bool MuteRemoteVideo(int peerId, bool mute) = 0;                        // 24

 protected:
  ~CWebrtc_Manager() = default;
};

extern "C" {
PEERCONNECTION_API CWebrtc_Manager* GetWebrtcManager();
PEERCONNECTION_API IWebrtcAudioDevice* GetWebrtcAudio();
PEERCONNECTION_API IWebrtcVideoDevice* GetWebrtcVideo();
}

#pragma once
// Public contract of qvlibclient: the plain exports, the engine interface and the two host
// callback interfaces. The order of the virtual functions below is a binary contract with the
// host module: never reorder, insert or remove a slot; reserved slots stay where they are.
//
// On this ABI a virtual destructor occupies two table entries (complete and deleting), so the
// interface slot n >= 1 of IRtcEngine sits at table index n + 1. The host and the engine are
// built by the same compiler, so both sides agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(QVRTC_BUILDING_LIBRARY)
#define QVRTC_API __attribute__((visibility("default")))
#else
#define QVRTC_API
#endif

namespace QVRTC {

// A native window handle (an X11 window id or a handle of our own, pointer-sized).
using HWND = void*;

// One measured media-server node.
struct NodePerf {
  char url[256];  // NUL-terminated 8-bit text
  double delay;   // milliseconds
};
static_assert(sizeof(NodePerf) == 264);
static_assert(offsetof(NodePerf, url) == 0 && offsetof(NodePerf, delay) == 256);

// Two video formats; -1 means "not set".
struct RtcVideoAttribute {
  int32_t width0;
  int32_t width1;
  int32_t height0;
  int32_t height1;
  int32_t fps0;
  int32_t fps1;
};
static_assert(sizeof(RtcVideoAttribute) == 24);
static_assert(offsetof(RtcVideoAttribute, width0) == 0 &&
              offsetof(RtcVideoAttribute, width1) == 4 &&
              offsetof(RtcVideoAttribute, height0) == 8 &&
              offsetof(RtcVideoAttribute, height1) == 12 &&
              offsetof(RtcVideoAttribute, fps0) == 16 && offsetof(RtcVideoAttribute, fps1) == 20);

struct RtcRemoteUser {
  uint32_t uid;
  uint32_t reserved[4];  // always 0
};
static_assert(sizeof(RtcRemoteUser) == 20);
static_assert(offsetof(RtcRemoteUser, uid) == 0 && offsetof(RtcRemoteUser, reserved) == 4);

struct MediaMuteInfo {
  uint8_t audioMuted;  // 0/1
  uint8_t videoMuted;  // 0/1
  uint8_t extra;       // copied from the signalling notice
  uint32_t uid;
  int32_t kind;  // 1: audio state changed, 2: video state changed (0-3)
};
static_assert(sizeof(MediaMuteInfo) == 12);
static_assert(offsetof(MediaMuteInfo, audioMuted) == 0 &&
              offsetof(MediaMuteInfo, videoMuted) == 1 && offsetof(MediaMuteInfo, extra) == 2 &&
              offsetof(MediaMuteInfo, uid) == 4 && offsetof(MediaMuteInfo, kind) == 8);

// A captured local frame, copied word by word from the media library's frame record: audio
// fills words 0-6 (word 6 is the volume level), video words 0-7.
struct RtcFrameInfo {
  int32_t word[8];
};
static_assert(sizeof(RtcFrameInfo) == 32);

// Header of a received media packet (84 bytes, laid out by the media library).
struct RtcPacketHeader {
  uint8_t bytes[84];
};
static_assert(sizeof(RtcPacketHeader) == 84);

struct RtcRemoteStats {
  uint32_t uid;
  double videoBitrate;
  double videoLoss;
  int32_t recvFrameRate;
  int32_t videoWord188;
  int32_t width;
  int32_t height;
  int32_t videoWord300;
  int32_t delay;
  double audioBitrate;
  double audioLoss;
  int32_t audioWord192;
  int32_t audioWord188;
  int32_t audioWord248;
};
static_assert(sizeof(RtcRemoteStats) == 80);
static_assert(offsetof(RtcRemoteStats, videoBitrate) == 8 &&
              offsetof(RtcRemoteStats, recvFrameRate) == 24 &&
              offsetof(RtcRemoteStats, delay) == 44 &&
              offsetof(RtcRemoteStats, audioBitrate) == 48 &&
              offsetof(RtcRemoteStats, audioWord248) == 72);

// Statistics snapshot given to onRtcStats. Holds a vector, so its size follows the ABI.
struct RtcStats {
  uint32_t localUid;  // 0 = no local statistics
  double localVideoBitrate;
  double localVideoLoss;
  int32_t localVideoWord176;
  int32_t localVideoWord180;
  int32_t sentFrameRate;  // video block word 216
  int32_t localVideoWords220to236[5];
  int32_t localVideoWord240;
  double localAudioBitrate;
  double localAudioLoss;
  int32_t localAudioWord192;
  int32_t localAudioWord196;
  std::vector<RtcRemoteStats> remote;
  double cpuLoad;
  double memoryLoad;
  double diskBusy;
};

// Host-built session record for sendSessionState.
struct SessionStateGroup {
  const char* text0;
  const char* text1;
  int32_t value;
};
struct SessionState {
  const int32_t* head;  // three integers
  int32_t count;
  const int32_t* triples;  // count triples
  const SessionStateGroup* group[3];
};

class IRtcEngineEventHandler;
class IPacketObserver;

class QVRTC_API IRtcEngine {
 public:
  IRtcEngine();
  IRtcEngine(const IRtcEngine&);
  IRtcEngine& operator=(const IRtcEngine&);
  virtual ~IRtcEngine();                                                                     // 0
  virtual void setConnectRateSvrInfo(const char* url, const char* topic) = 0;                // 1
  virtual void setGrsUrl(const char* url) = 0;                                               // 2
  virtual bool initEngine() = 0;                                                             // 3
  virtual bool initModule() = 0;                                                             // 4
  virtual bool unInitEngine() = 0;                                                           // 5
  virtual bool unInitModule() = 0;                                                           // 6
  virtual bool setCallback(IRtcEngineEventHandler* handler, IPacketObserver* observer) = 0;  // 7
  virtual bool setNetworkNodePerfList(const NodePerf* list, int count) = 0;                  // 8
  virtual bool joinRoom(const char* serverUrl, const char* connType, const char* roomName,
                        int roomType, const char* userName, int uid, int roleType, int64_t duration,
                        const char* platform, const char* clientVersion,
                        const char* clientBuildInfo) = 0;                           // 9
  virtual bool leaveRoom() = 0;                                                     // 10
  virtual bool leaveRoomSync() = 0;                                                 // 11
  virtual bool signalPassThrough(const char* text) = 0;                             // 12
  virtual bool publish(HWND renderWindow, const RtcVideoAttribute* attribute) = 0;  // 13
  virtual bool unPublish() = 0;                                                     // 14
  virtual bool subscribe(HWND renderWindow, unsigned uid,
                         const RtcVideoAttribute* attribute) = 0;  // 15
  virtual bool unSubscribe(unsigned uid) = 0;                      // 16
  virtual bool reserved17() = 0;                                   // 17
  virtual bool reserved18() = 0;                                   // 18
  virtual bool muteLocalVideo(bool mute) = 0;                      // 19
  virtual bool muteRemoteVideo(unsigned uid, bool mute) = 0;       // 20
  virtual bool muteLocalAudio(bool mute) = 0;                      // 21
  virtual bool muteRemoteAudio(unsigned uid, bool mute) = 0;       // 22
  virtual bool reserved23(int32_t) = 0;                            // 23
  virtual bool reserved24(int32_t) = 0;                            // 24
  virtual void setTimerInterval(int ms) = 0;                       // 25
  virtual int getTimerInterval() = 0;                              // 26
  virtual bool startStateRequest(bool serverReport) = 0;           // 27
  virtual bool stopStateRequest() = 0;                             // 28
  virtual bool isStateRequesting() = 0;                            // 29
  virtual bool sendSessionState(const SessionState* state) = 0;    // 30
};

// Implemented by the host. Callbacks arrive on engine and library threads.
class IRtcEngineEventHandler {
 public:
  virtual void onJoinRoom(const char* roomName, unsigned uid, int elapsedMs,
                          const RtcRemoteUser* users, int count) = 0;  // 0
  virtual void onLeaveRoom() = 0;                                      // 1
  virtual void onNeedReJoinRoom(const std::string& note) = 0;          // 2
  virtual void onRemoteJoined(RtcRemoteUser user) = 0;                 // 3
  virtual void onRemoteLeaved(unsigned uid) = 0;                       // 4
  virtual void onExpiredUidDeleted(unsigned uid) = 0;                  // 5
  virtual void onPublished() = 0;                                      // 6
  virtual void onSubscribed(unsigned uid) = 0;                         // 7
  virtual void onUnPublished() = 0;                                    // 8
  virtual void onUnSubscribed(unsigned uid) = 0;                       // 9
  virtual void onReserved10(int32_t) = 0;                              // 10
  virtual void onReserved11(int32_t) = 0;                              // 11
  virtual void onAudioDeviceInserted() = 0;                            // 12
  virtual void onAudioDeviceRemoved() = 0;                             // 13
  virtual void onVideoDeviceInserted() = 0;                            // 14
  virtual void onVideoDeviceRemoved() = 0;                             // 15
  virtual void onReserved16(int32_t, int32_t, int32_t) = 0;            // 16
  virtual void onReserved17(int32_t, int32_t, int32_t) = 0;            // 17
  virtual void onReserved18(int32_t, int32_t, int32_t) = 0;            // 18
  virtual void onReserved19(int32_t, int32_t, int32_t) = 0;            // 19
  virtual void onReserved20(int32_t, int32_t) = 0;                     // 20
  virtual void onReserved21(int32_t, int32_t) = 0;                     // 21
  virtual void onReserved22(int32_t, int32_t) = 0;                     // 22
  virtual void onReserved23(int32_t, int32_t) = 0;                     // 23
  virtual void onError(int code, const char* text) = 0;                // 24
  virtual void onRtcStats(const RtcStats* stats) = 0;                  // 25
  virtual void onReserved26(int32_t, int32_t) = 0;                     // 26
  virtual void onMediaMuted(const MediaMuteInfo* info) = 0;            // 27

 protected:
  ~IRtcEngineEventHandler() = default;
};

class QVRTC_API IPacketObserver {
 public:
  IPacketObserver();
  IPacketObserver(const IPacketObserver&);
  IPacketObserver& operator=(const IPacketObserver&);
  virtual bool onReserved0(int32_t, int32_t, int32_t) = 0;                           // 0
  virtual bool onReserved1(int32_t, int32_t) = 0;                                    // 1
  virtual bool onLocalCaptureAudioFrame(const RtcFrameInfo* frame, int length) = 0;  // 2
  virtual bool onLocalCaptureVideoFrame(const RtcFrameInfo* frame, int length) = 0;  // 3
  virtual bool onRemoteRenderAudioFrame(int32_t, int32_t) = 0;                       // 4
  virtual bool onRemoteRenderVideoFrame(int32_t, int32_t) = 0;                       // 5
  virtual bool onRemoteRecvAudioFrame(const RtcPacketHeader* header, const uint8_t* data,
                                      int length, unsigned uid, int32_t last) = 0;  // 6
  virtual bool onRemoteRecvVideoFrame(const RtcPacketHeader* header, const uint8_t* data,
                                      int length, unsigned uid, int32_t last) = 0;  // 7
  virtual bool onReserved8(int32_t) = 0;                                            // 8
  virtual bool onReserved9(int32_t) = 0;                                            // 9
  virtual bool onReserved10(int32_t) = 0;                                           // 10
  virtual bool onReserved11(int32_t) = 0;                                           // 11

 protected:
  ~IPacketObserver() = default;
};

// Pixel converters between planar YUV 4:2:0 and packed B, G, R bytes.
QVRTC_API bool YUV420ToRGB24(unsigned char* y, unsigned char* u, unsigned char* v,
                             unsigned char* rgb, int width, int height);
QVRTC_API bool RGB24ToYUV420(unsigned char* rgb, int notRead, unsigned char* out, int width,
                             int height);

}  // namespace QVRTC

extern "C" {
QVRTC_API QVRTC::IRtcEngine* QvRtcCreateEngine();
QVRTC_API void QvRtcDestroyEngine();
QVRTC_API const char* QvRtcGetEngineVersion();
QVRTC_API bool QvRtcLogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

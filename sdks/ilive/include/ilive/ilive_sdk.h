/*
 * Declares the live-room client as abstract classes reached through C factory functions, with
 * plain structs carrying options, frames and results across. A caller fetches the one interface
 * object, registers its listeners, runs init, logs in, enters a room, and only then can start a
 * push. init answers through its return value, while the log-in, room and push operations answer
 * later through a success or an error callback, which gets the caller's data pointer back
 * untouched. Member events and disconnects go to listeners handed over in the room options. Frames
 * come through the video callbacks and are drawn when passed to a root view.
 */
#pragma once
// libiLiveSDK: the live-room SDK behind the addon's Tencent channel. One interface object
// (GetILive) whose operations keep their order; results come back through the callbacks on the
// SDK's own thread, never on the caller's and never while the SDK holds a lock of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// C linkage keeps the exported names unmangled, so they can be looked up by plain name, and
// default visibility exports them even when the library is built with hidden symbols.
#define ILIVE_API extern "C" __attribute__((visibility("default")))

// The SDK's memory: texts it takes in its own type are reference-counted buffers from here.
ILIVE_API void* iliveMalloc(size_t size);
ILIVE_API void iliveFree(void* p);
ILIVE_API size_t iliveStrLen(const char* s);
ILIVE_API void iliveMemCpy(void* dst, const void* src, size_t size);

namespace ilive {

// The SDK's own text: a zero-terminated copy in SDK memory.
class String {
 public:
  String() : String("") {}
  // A null pointer is taken as the empty text, so Assign gets a readable source either way.
  String(const char* s) { Assign(s ? s : ""); }
  // The copy goes through c_str() and ends at the first zero byte, so a std::string with a zero
  // inside is cut there.
  String(const std::string& s) { Assign(s.c_str()); }
  // Each copy gets a buffer of its own, so the destructor can free data_ without asking who else
  // uses it.
  String(const String& o) { Assign(o.c_str()); }
  String& operator=(const String& o) {
    // Without this test a self-assignment would free the buffer and then copy from the freed
    // memory.
    if (this != &o) {
      iliveFree(data_);
      Assign(o.c_str());
    }
    return *this;
  }
  ~String() { iliveFree(data_); }
  const char* c_str() const { return data_; }
  size_t size() const { return iliveStrLen(data_); }

 private:
  // Overwrites data_ without freeing it, so a caller that already holds a buffer must release it
  // first, as operator= does. The zero byte is copied too: "mic" has n = 3 and takes 4 bytes.
  void Assign(const char* s) {
    size_t n = iliveStrLen(s);
    data_ = static_cast<char*>(iliveMalloc(n + 1));
    iliveMemCpy(data_, s, n + 1);
  }
  char* data_ = nullptr;
};

using SuccessCallback = void (*)(void* data);
using ErrorCallback = void (*)(int code, const char* desc, void* data);
using ForceOfflineCallback = void (*)();
using NoArgCallback = void (*)(void* data);

// Message elements; kind 0 is text.
enum ElemType { kElemText = 0, kElemCustom = 1, kElemImage = 2 };
struct MessageElem {
  int type = kElemText;
  std::string content;
};
// A message of the room's group: who sent it and its elements in order.
struct Message {
  std::string sender;
  std::vector<MessageElem> elems;
};
using MessageCallback = void (*)(const Message& message, void* data);

// Member events of the room.
enum MemberEvent {
  kEndpointEnterRoom = 1,
  kEndpointExitRoom = 2,
  kEndpointHasCameraVideo = 3,
  kEndpointNoCameraVideo = 4,
  kEndpointHasAudio = 5,
  kEndpointNoAudio = 6,
};
using MemStatusCallback = void (*)(int event, const std::vector<std::string>& ids, void* data);
using RoomDisconnectCallback = void (*)(int code, const char* desc, void* data);

// A video frame; srcType 1 is camera video.
struct LiveVideoFrame {
  std::string identifier;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t colorFormat = 0;  // 0: I420
  uint32_t rotate = 0;
  uint32_t srcType = 1;
  // Borrowed, not owned: copying the struct copies only this pointer, so a receiver that keeps the
  // picture must copy dataSize bytes. An I420 picture takes width * height * 3 / 2 bytes, which is
  // 384 for 16x16.
  const uint8_t* data = nullptr;
  uint32_t dataSize = 0;
};
using VideoCallback = void (*)(const LiveVideoFrame* frame, void* data);

// Room entry options, in their record order.
struct RoomOption {
  uint32_t authBits = 0;
  uint32_t roomId = 0;
  uint32_t authBuffer = 1;
  String controlRole;
  bool autoRequestCamera = true;
  int32_t videoRecvMode = -1;
  int32_t screenRecvMode = -1;
  String role;
  String groupType;
  bool autoCamera = true;
  bool autoMic = true;
  bool autoSpeaker = true;
  uint32_t timeElapse = 1000;
  uint32_t audioCategory = 0;
  String privateMap;
  // The two listeners take effect once entry has succeeded, and are called with the data field
  // below. The callbacks given to createRoom or joinRoom get that call's own data argument
  // instead, so the two pointers may differ.
  RoomDisconnectCallback roomDisconnectListener = nullptr;
  MemStatusCallback memberStatusListener = nullptr;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  void* data = nullptr;
};

struct PushStreamOption {
  int32_t encode = 0;
  int32_t recordFileType = 1;
  int32_t reserved = 0;
  uint8_t enableWatermark = 0;
  int32_t pushDataType = 1;
  int32_t tapeType = 0;
};
// The push-start result: the channel id names the push for its stop.
struct PushStreamRsp {
  std::vector<std::string> urls;
  uint32_t recordTaskId = 0;
  // Keep this value from the success callback: stopPushStream finds the push by it, not by
  // recordTaskId or a URL.
  uint64_t channelId = 0;
};
using PushSuccessCallback = void (*)(const PushStreamRsp& result, void* data);

using DevicePair = std::pair<std::string, std::string>;  // id, name
using DeviceList = std::vector<DevicePair>;

struct RenderLayout {
  int32_t values[7];
};

// A root view renders the frames of the identifiers it is told to show into a window.
class iLiveRootView {
 public:
  // The declaration order fixes each operation's place in the virtual table, and the number at the
  // end of the line is that place. Inserting or reordering operations breaks callers built against
  // the old layout.
  virtual bool init(uintptr_t window) = 0;                 // 0
  virtual void uninit() = 0;                               // 1
  // Ends the object's life, so the pointer must not be used afterwards. uninit only detaches the
  // window and leaves the object usable.
  virtual void destroy() = 0;                              // 2
  virtual int getRenderKind() = 0;                         // 3
  virtual void reserved4() {}                              // 4
  // Returns false when the frame was not drawn: a null frame, no window set, or an identifier that
  // setUserIds did not name.
  virtual bool doRender(const LiveVideoFrame* frame) = 0;  // 5
  virtual void reserved6() {}                              // 6
  virtual void reserved7() {}                              // 7
  // Replaces the whole set of identifiers rather than adding to it, so pass everyone who should
  // stay visible. A null array or a count of 0 shows nobody.
  virtual bool setUserIds(const String* ids, int count, const RenderLayout* layout,
                          int reserved) = 0;  // 8

 protected:
  // Protected, so deleting through the interface does not compile and destroy stays the way to
  // free a view. Declared last, it also leaves the numbered places above undisturbed.
  virtual ~iLiveRootView() = default;
};

// Fills one place in the virtual table with an empty operation, so that the operations after it
// keep their positions. The number only makes the name unique; the place itself comes from where
// the macro stands.
#define ILIVE_RESERVED(n) \
  virtual void reserved##n() {}

// The SDK; position of each operation in a comment.
class iLive {
 public:
  virtual const char* getVersion() = 0;                                            // 0
  // Answers directly: 0 is success, anything else is the error code. Log-in fails until this has
  // succeeded.
  virtual int init(int appId, int accountType, bool imSupport, int reserved) = 0;  // 1
  ILIVE_RESERVED(2)
  virtual void release(SuccessCallback suc, ErrorCallback err, void* data) = 0;  // 3
  ILIVE_RESERVED(4)
  ILIVE_RESERVED(5)
  ILIVE_RESERVED(6)
  ILIVE_RESERVED(7)
  virtual void setChannelMode(int mode, const String& host) = 0;        // 8
  // This callback type has no data argument, so the receiver must find its own state by other
  // means.
  virtual void setForceOfflineListener(ForceOfflineCallback cb) = 0;    // 9
  // The message is passed by reference and lives only for the duration of the callback; copy
  // whatever is kept longer.
  virtual void setMessageCallBack(MessageCallback cb, void* data) = 0;  // 10
  virtual void setConnCallBack(NoArgCallback onConnected, ErrorCallback onDisconnected,
                               void* data) = 0;  // 11
  ILIVE_RESERVED(12)
  virtual void setLocalVideoCallBack(VideoCallback cb, void* data) = 0;       // 13
  virtual void setRemoteVideoCallBack(VideoCallback cb, void* data) = 0;      // 14
  virtual void setDeviceOperationCallback(NoArgCallback cb, void* data) = 0;  // 15
  virtual void setDeviceDetectCallback(NoArgCallback cb, void* data) = 0;     // 16
  virtual void setRenderMode(int mode) = 0;                                   // 17
  ILIVE_RESERVED(18)
  virtual void login(const char* userId, const char* sig, SuccessCallback suc, ErrorCallback err,
                     void* data, const char* reserved) = 0;                     // 19
  virtual void logout(SuccessCallback suc, ErrorCallback err, void* data) = 0;  // 20
  ILIVE_RESERVED(21)
  ILIVE_RESERVED(22)
  ILIVE_RESERVED(23)
  ILIVE_RESERVED(24)
  virtual void createRoom(const RoomOption& option, SuccessCallback suc, ErrorCallback err,
                          void* data) = 0;  // 25
  // Entry needs a completed log-in and no room currently entered. Moving to another room therefore
  // means waiting for quitRoom to succeed first.
  virtual void joinRoom(const RoomOption& option, SuccessCallback suc, ErrorCallback err,
                        void* data) = 0;  // 26
  ILIVE_RESERVED(27)
  virtual void quitRoom(SuccessCallback suc, ErrorCallback err, void* data,
                        int reserved) = 0;  // 28
  ILIVE_RESERVED(29)
  ILIVE_RESERVED(30)
  ILIVE_RESERVED(31)
  ILIVE_RESERVED(32)
  ILIVE_RESERVED(33)
  ILIVE_RESERVED(34)
  ILIVE_RESERVED(35)
  virtual void startPushStream(const PushStreamOption& option, PushSuccessCallback suc,
                               ErrorCallback err, void* data) = 0;  // 36
  // The channel id must be one that startPushStream handed out and that has not been stopped yet;
  // stopping it twice reports an error.
  virtual void stopPushStream(uint64_t channelId, uint32_t pushWord, SuccessCallback suc,
                              ErrorCallback err, void* data) = 0;  // 37
  ILIVE_RESERVED(38)
  ILIVE_RESERVED(39)
  ILIVE_RESERVED(40)
  virtual void setVideoQuality(int level) = 0;  // 41
  virtual void setAudioQuality(int level) = 0;  // 42
  ILIVE_RESERVED(43)
  virtual int getCameraList(DeviceList& out) = 0;  // 44
  // Like the other two lists, returns 0 and replaces out on success. On a non-zero result out
  // keeps its old content, so test the result before reading it.
  virtual int getMicList(DeviceList& out) = 0;     // 45
  virtual int getPlayerList(DeviceList& out) = 0;  // 46
  ILIVE_RESERVED(47)
  virtual void openCamera(const String& id) = 0;  // 48
  virtual void closeCamera() = 0;                 // 49
  ILIVE_RESERVED(50)
  ILIVE_RESERVED(51)
  ILIVE_RESERVED(52)
  ILIVE_RESERVED(53)
  ILIVE_RESERVED(54)
  ILIVE_RESERVED(55)
  virtual void openMic(const String& id) = 0;  // 56
  ILIVE_RESERVED(57)
  ILIVE_RESERVED(58)
  virtual void closeMic() = 0;  // 59
  ILIVE_RESERVED(60)
  virtual void openPlayer(const String& id) = 0;      // 61
  virtual void setPlayerVolume(uint32_t volume) = 0;  // 62
  ILIVE_RESERVED(63)
  virtual void closePlayer() = 0;  // 64
  ILIVE_RESERVED(65)
  ILIVE_RESERVED(66)
  ILIVE_RESERVED(67) ILIVE_RESERVED(68) ILIVE_RESERVED(69) ILIVE_RESERVED(70) ILIVE_RESERVED(71)
      ILIVE_RESERVED(72) ILIVE_RESERVED(73) ILIVE_RESERVED(74) ILIVE_RESERVED(75) ILIVE_RESERVED(76)
          ILIVE_RESERVED(77) ILIVE_RESERVED(78) ILIVE_RESERVED(79) ILIVE_RESERVED(80)
              ILIVE_RESERVED(81) ILIVE_RESERVED(82) ILIVE_RESERVED(83) ILIVE_RESERVED(84)
                  ILIVE_RESERVED(85) ILIVE_RESERVED(86) ILIVE_RESERVED(87) ILIVE_RESERVED(88)
                      ILIVE_RESERVED(89) ILIVE_RESERVED(90) ILIVE_RESERVED(91) ILIVE_RESERVED(92)
                          ILIVE_RESERVED(93) ILIVE_RESERVED(94) ILIVE_RESERVED(95)
                              ILIVE_RESERVED(96)
                                  ILIVE_RESERVED(97) virtual bool getCurCameraState() = 0;  // 98
  ILIVE_RESERVED(99)
  ILIVE_RESERVED(100)
  virtual bool getCurMicState() = 0;     // 101
  virtual bool getCurPlayerState() = 0;  // 102

 protected:
  // Protected because the object belongs to the library: callers end their use with release and
  // never delete it.
  virtual ~iLive() = default;
};

#undef ILIVE_RESERVED

}  // namespace ilive

// The SDK object (one per process).
ILIVE_API ilive::iLive* GetILive();
// A new root view; its destroy operation frees it.
ILIVE_API ilive::iLiveRootView* iLiveCreateRootView();

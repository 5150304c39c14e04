#pragma once
// Signalling socket library: one socket object per engine, made by CreateQvSocket. The order of
// the virtual functions is the binary contract with the engine; reserved slots keep their place.
// Every operation may be called from any thread, also from inside the socket's own callbacks.
// Events arrive on the library's own thread, never while it holds its own lock. A leave
// (disConnect, disConnectSync) is always answered by onLeaveRoomSuccess, also while the
// connection is still being made: that connection then never counts as open.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define QVSOCKET_API __attribute__((visibility("default")))

struct SocketStreamDesc {
  int64_t streamId = -1;
  uint32_t uid = 0;
};

struct SocketRoomInfo {
  std::vector<SocketStreamDesc*> streams;  // streams already published in the room
  std::vector<std::string> names;          // not read by the engine
  std::string roomId;                      // not read by the engine
  std::string serverRoomKey;               // given back by resumeRoom after a reconnection
  int64_t startTime = 0;
};

struct SocketErrorInfo {
  std::string errorType;
  std::string errorInfo;
};

struct SocketAnswerInfo {
  std::string sdpType;
  std::string sdp;
  uint32_t uid = 0;
};

// Mute notice, sent with sendMuteNotice and received with onMediaMuted.
struct SocketMuteNotice {
  uint8_t audio;
  uint8_t video;
  uint8_t extra;
  uint32_t uid;
  int64_t streamId;
  int32_t kind;  // 1 audio, 2 video
};
static_assert(sizeof(SocketMuteNotice) == 24);
static_assert(offsetof(SocketMuteNotice, uid) == 4 && offsetof(SocketMuteNotice, streamId) == 8 &&
              offsetof(SocketMuteNotice, kind) == 16);

// The state record sent with sendState and sendSessionState.
struct SocketStateGroup {
  std::string text0;
  std::string text1;
  int32_t value = 0;
};
struct SocketStateInfo {
  int32_t head[3] = {0, 0, 0};
  std::vector<std::array<int32_t, 3>> triples;
  SocketStateGroup group[3];
  std::string statsJson;  // free-form statistics text
};

// Error types raised through onError.
enum QvSocketErrorType {
  QVSOCKET_ERROR_RECONNECTING = 1,   // the connection dropped; retrying
  QVSOCKET_ERROR_RECONNECT = 2,      // one retry failed; retrying again
  QVSOCKET_ERROR_SOCKET_FAILED = 3,  // gave up
  QVSOCKET_ERR_PUBLISH = 4,
  QVSOCKET_ERR_SUBSCRIBE = 5,
  QVSOCKET_ERR_JOIN_ROOM = 6,
  QVSOCKET_ERR_START_RECORD = 7,
  QVSOCKET_ERR_STOP_RECORD = 8,
  QVSOCKET_ERR_PUBLISH_SERVER = 9,
  QVSOCKET_ERR_SUBSCRIBE_SERVER = 10,
  QVSOCKET_ERR_STOP_SEND = 11,
  QVSOCKET_ERR_STOP_RECEIVE = 12,
  QVSOCKET_ERR_GET_TOKEN = 13,
};

// Stream kinds of onStarted / onReady.
enum { QVSOCKET_KIND_PUBLISH = 16, QVSOCKET_KIND_SUBSCRIBE = 17 };

class CQvSocketEventHandler {
 public:
  virtual void onConnected(void* ctx) = 0;                                          // 0
  virtual void onJoinRoomSuccess(void* ctx, SocketRoomInfo info) = 0;               // 1
  virtual void onLeaveRoomSuccess(void* ctx) = 0;                                   // 2
  virtual void onPublished(void* ctx, int64_t streamId) = 0;                        // 3
  virtual void onSubscribed(void* ctx) = 0;                                         // 4
  virtual void onUnPublished(void* ctx, int64_t streamId) = 0;                      // 5
  virtual void onUnSubscribed(void* ctx, int64_t streamId) = 0;                     // 6
  virtual void onStarted(void* ctx, int kind, int64_t streamId, uint32_t uid) = 0;  // 7
  virtual void onAnswer(void* ctx, const SocketAnswerInfo* answer) = 0;             // 8
  virtual void onAddStream(void* ctx, const SocketStreamDesc* stream) = 0;          // 9
  virtual void onRemoveStream(void* ctx, int64_t streamId, uint32_t uid) = 0;       // 10
  virtual void onReady(void* ctx, int kind, int64_t streamId, uint32_t uid) = 0;    // 11
  virtual void onError(void* ctx, int errorType, const SocketErrorInfo* info) = 0;  // 12
  virtual void onReserved13(void* ctx, int32_t, int32_t) = 0;                       // 13
  virtual void onReserved14(void* ctx) = 0;                                         // 14
  virtual void onReserved15(void* ctx, std::string text) = 0;                       // 15
  virtual void onMediaMuted(void* ctx, const SocketMuteNotice* notice) = 0;         // 16
  virtual void onStateSendInverval(void* ctx, bool start, int intervalMs) = 0;      // 17
  virtual void onReserved18(void* ctx) = 0;                                         // 18
  virtual void onReserved19(void* ctx) = 0;                                         // 19
  virtual void onReserved20(void* ctx) = 0;                                         // 20

 protected:
  ~CQvSocketEventHandler() = default;
};

class CQvSocket {
 public:
  // 0: asks the token service (HTTPS POST) for a room token; empty on failure.
  virtual std::string getToken(const std::string& serverUrl, const std::string& roomName,
                               const std::string& userName, uint32_t uid,
                               const std::string& tokenRole, const std::string& roleName,
                               int64_t duration, const std::string& platform,
                               const std::string& clientVersion, const std::string& buildInfo,
                               const std::string& mediaType, const std::string& roomType,
                               int connType) = 0;
  // 1: a join begins. A leave from now on (disConnect) ends this join's token request, also one
  // that has not started yet; a leave from before is forgotten.
  virtual bool beginJoin() = 0;
  // 2: opens the signalling connection; onConnected follows.
  virtual bool connect(const std::string& token,
                       const std::map<std::string, std::string>& query) = 0;
  virtual bool signalPassThrough(const char* text) = 0;                   // 3
  virtual bool joinRoom(const std::string& token, int64_t duration) = 0;  // 4
  virtual bool resumeRoom(const std::string& serverRoomKey) = 0;          // 5
  virtual bool disConnect() = 0;                                          // 6
  virtual bool disConnectSync() = 0;                                      // 7
  virtual bool publish(uint32_t uid) = 0;                                 // 8
  virtual bool subscribe(int64_t streamId) = 0;                           // 9
  virtual bool unPublish(int64_t streamId) = 0;                           // 10
  virtual bool unSubscribe(int64_t streamId) = 0;                         // 11
  virtual bool reserved12() = 0;                                          // 12
  virtual bool reserved13() = 0;                                          // 13
  virtual bool sendOffer(int64_t streamId, const std::string& sdp) = 0;   // 14
  virtual bool sendCandidate(int64_t streamId, const std::string& candidate, const std::string& mid,
                             int mlineIndex) = 0;  // 15
  virtual bool reserved16() = 0;                   // 16
  virtual bool reserved17() = 0;                   // 17
  virtual bool reserved18() = 0;                   // 18
  virtual bool joinCompleted() = 0;                // 19
  virtual bool sendState(const SocketStateInfo& state, const std::string& roomName,
                         uint32_t uid) = 0;                         // 20
  virtual bool sendSessionState(const SocketStateInfo& state) = 0;  // 21
  virtual bool sendMuteNotice(const SocketMuteNotice* notice) = 0;  // 22

 protected:
  ~CQvSocket() = default;
};

extern "C" {
// The socket lives until DestroyQvSocket (the engine keeps it for its whole life). After it no
// event is given; it closes the connection within a bound and may be called from any thread,
// also from inside the socket's own callbacks (it then returns without waiting).
QVSOCKET_API CQvSocket* CreateQvSocket(CQvSocketEventHandler* handler);
QVSOCKET_API void DestroyQvSocket(CQvSocket* socket);
}

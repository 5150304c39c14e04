#pragma once
// A signalling socket event handler that ignores every event; a test overrides the events it
// watches. For tests that link the socket library.
#include <string>

#include "qvlibwebsocket/qv_socket.h"

namespace testsupport {

class IgnoringSocketHandler : public CQvSocketEventHandler {
 public:
  void onConnected(void*) override {}
  void onJoinRoomSuccess(void*, SocketRoomInfo) override {}
  void onLeaveRoomSuccess(void*) override {}
  void onPublished(void*, int64_t) override {}
  void onSubscribed(void*) override {}
  void onUnPublished(void*, int64_t) override {}
  void onUnSubscribed(void*, int64_t) override {}
  void onStarted(void*, int, int64_t, uint32_t) override {}
  void onAnswer(void*, const SocketAnswerInfo*) override {}
  void onAddStream(void*, const SocketStreamDesc*) override {}
  void onRemoveStream(void*, int64_t, uint32_t) override {}
  void onReady(void*, int, int64_t, uint32_t) override {}
  void onError(void*, int, const SocketErrorInfo*) override {}
  void onReserved13(void*, int32_t, int32_t) override {}
  void onReserved14(void*) override {}
  void onReserved15(void*, std::string) override {}
  void onMediaMuted(void*, const SocketMuteNotice*) override {}
  void onStateSendInverval(void*, bool, int) override {}
  void onReserved18(void*) override {}
  void onReserved19(void*) override {}
  void onReserved20(void*) override {}
};

}  // namespace testsupport

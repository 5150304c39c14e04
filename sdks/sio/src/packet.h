#pragma once
// Engine.IO v4 and Socket.IO v5 packets as they travel in WebSocket text frames.
//   Engine.IO: one type digit (0 open, 1 close, 2 ping, 3 pong, 4 message, 5 upgrade, 6 noop)
//   followed by its data. A message carries one Socket.IO packet:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON>]
#include <json/json.h>

#include <cstdint>
#include <string>

namespace sio::detail {

enum EioType { EIO_OPEN = 0, EIO_CLOSE, EIO_PING, EIO_PONG, EIO_MESSAGE, EIO_UPGRADE, EIO_NOOP };
enum SioType {
  SIO_CONNECT = 0,
  SIO_DISCONNECT,
  SIO_EVENT,
  SIO_ACK,
  SIO_CONNECT_ERROR,
  SIO_BINARY_EVENT,
  SIO_BINARY_ACK
};

struct SioPacket {
  int type = -1;
  int attachments = 0;
  std::string nsp = "/";
  int64_t id = -1;   // no acknowledgement
  Json::Value data;  // null when the packet carries none
};

// False for anything that is not a well-formed packet of a known type; an EVENT must carry an
// array whose first element is a text, an ACK an array.
bool DecodeSio(const std::string& text, SioPacket* out);
// The Engine.IO message for a Socket.IO packet: "4" + the packet.
std::string EncodeSio(int type, const std::string& nsp, int64_t id, const Json::Value* data);

// Strict JSON: one value, nothing after it.
bool ParseJson(const std::string& text, Json::Value* out);
std::string WriteJson(const Json::Value& v);

}  // namespace sio::detail

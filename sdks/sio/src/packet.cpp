/*
 * Turns Socket.IO packet text into SioPacket values and back, with the JSON steps both directions
 * need. DecodeSio walks the text once from left to right, each optional part moving the index on,
 * and gives the rest to ParseJson. EncodeSio writes the same order behind the Engine.IO message
 * digit, which must be stripped before decoding.
 */
#include "packet.h"

#include <memory>

#include "platform/json.h"

namespace sio::detail {

bool ParseJson(const std::string& text, Json::Value* out) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b.settings_["strictRoot"] = false;  // an ack may carry a bare text or number
    b.settings_["stackLimit"] = 64;
    return b;
  }();
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  return reader->parse(text.data(), text.data() + text.size(), out, &errs);
}

std::string WriteJson(const Json::Value& v) { return platform::ToCompactJsonLine(v); }

// "2/a,7["x"]" gives type 2, nsp "/a", id 7 and data ["x"]. After a false return the packet may be
// partly filled.
bool DecodeSio(const std::string& s, SioPacket* p) {
  if (s.empty() || s[0] < '0' || s[0] > '6') return false;
  p->type = s[0] - '0';
  size_t i = 1;
  if (p->type == SIO_BINARY_EVENT || p->type == SIO_BINARY_ACK) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9) ++i;
    if (i == start || i >= s.size() || s[i] != '-') return false;
    p->attachments = std::stoi(s.substr(start, i - start));
    ++i;
  }
  if (i < s.size() && s[i] == '/') {
    size_t comma = s.find(',', i);
    if (comma == std::string::npos) {
      p->nsp = s.substr(i);
      i = s.size();
    } else {
      p->nsp = s.substr(i, comma - i);
      i = comma + 1;
    }
  }
  size_t idStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i > idStart) {
    // Fifteen digits fit an int64_t, so stoll cannot throw.
    if (i - idStart > 15) return false;
    p->id = std::stoll(s.substr(idStart, i - idStart));
  }
  if (i < s.size() && !ParseJson(s.substr(i), &p->data)) return false;
  switch (p->type) {
    case SIO_EVENT:
    case SIO_BINARY_EVENT:
      return p->data.isArray() && !p->data.empty() && p->data[0u].isString();
    case SIO_ACK:
    case SIO_BINARY_ACK:
      return p->id >= 0 && p->data.isArray();
    default:
      return true;
  }
}

// A negative id and null data are left out: CONNECT gives "40" for "/" and "40/a," for "/a".
std::string EncodeSio(int type, const std::string& nsp, int64_t id, const Json::Value* data) {
  std::string out = "4";
  out += static_cast<char>('0' + type);
  if (!nsp.empty() && nsp != "/") out += nsp + ",";
  if (id >= 0) out += std::to_string(id);
  if (data) out += WriteJson(*data);
  return out;
}

}  // namespace sio::detail

// libFuzzer target: the link frame reader over any split of the stream, and the parsers of what
// arrives on the link (the addon's BridgeMessage, Vantor's _ClientCommand and its reply parsers).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "services/json_records.h"
#include "common/link_frame.h"
#include "common/secrets.h"
#include "services/link_messages.h"

namespace {
void ParseText(const std::string& text) {
  BridgeMessage bridge;
  bridge.Parse(text);
  _ClientCommand command(text.c_str());
  std::string code, data, message;
  ParseUploadReply(text, code, data, message);
  ParseClientIpReply(text);
  MaskSecrets(text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream is split and which limit the reader has.
  const size_t chunk = (data[0] & 0x3F) + 1;
  const size_t limit = (data[0] & 0x40) ? locallink::kAddonSendMax : locallink::kMaxText;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  const locallink::ReadFn read = [&](void* buffer, size_t len) -> ssize_t {
    if (pos == stream.size()) return (data[0] & 0x80) ? -1 : 0;
    const size_t n = std::min({len, chunk, stream.size() - pos});
    std::memcpy(buffer, stream.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  };
  std::string text;
  while (locallink::ReadFrame(read, limit, text) == locallink::ReadStatus::kText) {
    if (text.size() > limit || text.find('\0') != std::string::npos) __builtin_trap();
    ParseText(text);
  }
  // The whole input as one text too, so the parsers see inputs that are not framed.
  ParseText(stream);
  return 0;
}

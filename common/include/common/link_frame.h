#pragma once
// The local link's wire format and socket helpers, shared by the addon's server and Vantor's
// client. A frame is a 4-byte big-endian length N followed by N bytes of UTF-8 JSON text (no
// terminating zero). A frame with N = 0 carries nothing and is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace locallink {

// Longest text either end accepts (Vantor's receive buffer holds 8192 bytes with a terminator).
constexpr size_t kMaxText = 8191;
// Longest text the addon sends; longer texts are cut.
constexpr size_t kAddonSendMax = 4095;
// The link port when the setting `linkPort` is missing.
constexpr int kDefaultPort = 12345;

// The setting `linkPort`, default 12345.
int LinkPort();

// Length prefix and text.
std::string EncodeFrame(std::string_view text);

// Reads up to `len` bytes: > 0 bytes read, 0 peer closed, < 0 failure.
using ReadFn = std::function<std::ptrdiff_t(void* buffer, size_t len)>;

enum class ReadStatus {
  kText,     // a whole frame arrived
  kClosed,   // the peer closed the stream (between frames or inside one)
  kError,    // a read failed
  kTooLong,  // the length exceeds the limit; the stream cannot be resynchronised
};

// Reads exactly `len` bytes however the stream is split.
ReadStatus ReadExact(const ReadFn& read, void* buffer, size_t len);
// Reads the next non-empty frame whose length is at most `maxLen`. `text` gets the frame's text
// up to its first zero byte.
ReadStatus ReadFrame(const ReadFn& read, size_t maxLen, std::string& text);

// A connected socket that is closed exactly once, when the last owner lets go, so a thread still
// sending on it never writes to a reused descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Ends both directions, which wakes a thread blocked on the socket. True on success.
  bool Shutdown();
  // Reads through recv, retrying on EINTR.
  std::ptrdiff_t Recv(void* buffer, size_t len);
  ReadFn Reader();

 private:
  int fd_;
};
using SocketPtr = std::shared_ptr<Socket>;

enum class SendStatus { kSent, kFailed };
// Sends the whole buffer from offset 0, advancing by what each send accepted. A transient failure
// (no buffer space, would block, interrupted) waits 10 ms and retries from the same offset, at
// most three times; any other failure gives up. `error` gets errno of the last failure.
SendStatus SendAll(int fd, const char* data, size_t len, int* error = nullptr);

// The dotted address and port of the peer; false when the socket has none.
bool PeerAddress(int fd, std::string& address, uint16_t& port);

// The uid owning the socket at the other end of the loopback connection `fd`, from the kernel's
// socket table (`tcpTable` is /proc/net/tcp except in tests); -1 when it cannot be found.
long PeerSocketUid(int fd, const std::string& tcpTable = "/proc/net/tcp");
// True when the peer's socket belongs to this process's effective user.
bool PeerIsSameUser(int fd);

}  // namespace locallink

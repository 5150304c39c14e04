/*
 * Carries texts over a local socket as frames: four length bytes, highest first, then the text.
 * EncodeFrame builds a frame and SendAll pushes bytes out, while ReadFrame takes frames in through
 * a read function such as the one Socket::Reader gives. The peer functions look up the other end's
 * address and owning user.
 */
#include "common/link_frame.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/settings.h"
#include "platform/socket.h"

namespace locallink {

int LinkPort() {
  int port = platform::SettingInt("linkPort", kDefaultPort);
  return (port > 0 && port < 65536) ? port : kDefaultPort;
}

// A text of 300 bytes gets the header 00 00 01 2C. The length field has 32 bits, so the text must
// be shorter than 4 GiB.
std::string EncodeFrame(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string frame;
  frame.reserve(text.size() + 4);
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(text);
  return frame;
}

// A stream may hand over fewer bytes than asked for, so reading goes on until len is reached.
// kText here means the buffer is full; a close part way through gives kClosed.
ReadStatus ReadExact(const ReadFn& read, void* buffer, size_t len) {
  auto* out = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(out + got, len - got);
    if (r == 0) return ReadStatus::kClosed;
    if (r < 0) return ReadStatus::kError;
    got += static_cast<size_t>(r);
  }
  return ReadStatus::kText;
}

ReadStatus ReadFrame(const ReadFn& read, size_t maxLen, std::string& text) {
  for (;;) {
    unsigned char header[4];
    ReadStatus status = ReadExact(read, header, sizeof header);
    if (status != ReadStatus::kText) return status;
    const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                       (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    // An empty frame carries nothing; what follows it is the next frame.
    if (n == 0) continue;
    // Checked before the body is allocated. The body stays unread, so the stream is no longer at
    // the start of a frame after this result.
    if (n > maxLen) return ReadStatus::kTooLong;
    std::string body(n, '\0');
    status = ReadExact(read, body.data(), n);
    if (status != ReadStatus::kText) return status;
    // The text ends at the first null byte, though the whole body has been taken from the stream.
    const size_t zero = body.find('\0');
    if (zero != std::string::npos) body.resize(zero);
    text = std::move(body);
    return ReadStatus::kText;
  }
}

Socket::~Socket() { platform::CloseSocket(fd_); }

bool Socket::Shutdown() { return platform::ShutdownSocket(fd_); }

std::ptrdiff_t Socket::Recv(void* buffer, size_t len) {
  return platform::ReceiveSome(fd_, buffer, len);
}

ReadFn Socket::Reader() {
  // The function holds this, so the Socket must outlive it.
  return [this](void* buffer, size_t len) { return Recv(buffer, len); };
}

SendStatus SendAll(int fd, const char* data, size_t len, int* error) {
  size_t sent = 0;
  int retries = 0;
  while (sent < len) {
    int err = 0;
    bool transient = false;
    const std::ptrdiff_t r = platform::SendSome(fd, data + sent, len - sent, err, transient);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (error) *error = err;
    // The three retries are for the whole call and are not renewed by progress; a fourth transient
    // failure ends it.
    if (!transient || retries >= 3) return SendStatus::kFailed;
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return SendStatus::kSent;
}

bool PeerAddress(int fd, std::string& address, uint16_t& port) {
  platform::Ipv4End peer;
  if (!platform::SocketPeerEnd(fd, peer)) return false;
  address = platform::Ipv4Text(peer.address);
  port = peer.port;
  return true;
}

long PeerSocketUid(int fd, const std::string& tcpTable) {
  platform::TcpPeerSocket peer;
  return platform::FindTcpPeerSocket(fd, peer, tcpTable) ? peer.uid : -1;
}

bool PeerIsSameUser(int fd) {
  const long uid = PeerSocketUid(fd);
  // A failed look-up gives -1 and counts as another user.
  return uid >= 0 && uid == platform::EffectiveUserId();
}

}  // namespace locallink

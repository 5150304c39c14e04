/*
 * Checks the framing of messages on a local link and the lookup of which user owns the other end
 * of a connection. A frame is a four-byte big-endian length followed by the text. ReadFrame pulls
 * bytes through a callback, so most tests feed it from memory and choose how the stream is cut up
 * and how it ends. The ownership test uses real loopback sockets and then a table file of its own.
 */
#include "common/link_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testing/link_sockets.h"

using locallink::ReadStatus;

namespace {
// Hands out a byte string in pieces of at most `chunk` bytes, then reports `end`.
struct MemoryStream {
  std::string data;
  size_t chunk;
  // What the reader returns once the data is used up, in the manner of read: 0 for a closed
  // stream, -1 for a failure.
  ssize_t end = 0;
  size_t pos = 0;
  locallink::ReadFn Reader() {
    // The callback keeps a pointer to this object, so the stream must stay alive and in place
    // while it is used. The position lives in the object, so a new Reader carries on where the
    // last one stopped.
    return [this](void* buf, size_t len) -> ssize_t {
      if (pos == data.size()) return end;
      size_t n = std::min({len, chunk, data.size() - pos});
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return static_cast<ssize_t>(n);
    };
  }
};
}  // namespace

TEST(LinkFrame, EncodesBigEndianLengthThenText) {
  // The explicit lengths are needed because a string built from a literal alone would end at the
  // first zero byte.
  EXPECT_EQ(locallink::EncodeFrame(""), std::string("\0\0\0\0", 4));
  EXPECT_EQ(locallink::EncodeFrame("abc"), std::string("\0\0\0\3abc", 7));
  const std::string frame = locallink::EncodeFrame(std::string(300, 'x'));
  // 300 is 1 * 256 + 44, and 44 is 0x2C, so the last two length bytes are 01 and 2C.
  EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\x01\x2C", 4));
  EXPECT_EQ(frame.size(), 304u);
}

TEST(LinkFrame, ReassemblesFramesHoweverTheStreamIsSplit) {
  const std::string big(locallink::kMaxText, 'x');
  const std::string stream = locallink::EncodeFrame("{\"MsgType\":\"a\"}\n") +
                             locallink::EncodeFrame("") +  // empty frame: skipped, nothing else
                             locallink::EncodeFrame(big) +
                             locallink::EncodeFrame(std::string("b\0c", 3));
  // Pieces of 1, 2 and 3 bytes split the four-byte length itself, so the header has to be put
  // together from several reads just like the text.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    MemoryStream in{stream, chunk};
    std::string text;
    ASSERT_EQ(locallink::ReadFrame(in.Reader(), locallink::kMaxText, text), ReadStatus::kText);
    EXPECT_EQ(text, "{\"MsgType\":\"a\"}\n");
    ASSERT_EQ(locallink::ReadFrame(in.Reader(), locallink::kMaxText, text), ReadStatus::kText);
    EXPECT_EQ(text, big);
    ASSERT_EQ(locallink::ReadFrame(in.Reader(), locallink::kMaxText, text), ReadStatus::kText);
    EXPECT_EQ(text, "b");  // cut at the first zero byte
    EXPECT_EQ(locallink::ReadFrame(in.Reader(), locallink::kMaxText, text), ReadStatus::kClosed);
  }
}

TEST(LinkFrame, ReportsLengthAboveLimitAndBrokenStreams) {
  struct Case {
    const char* name;
    std::string stream;
    ssize_t end;
    ReadStatus expected;
  };
  // The bytes 20 00 stand for 8192, one more than the limit of 8191. A length above the limit is
  // refused from the header alone, as no text follows it here. The twelve zero bytes are three
  // empty frames, which are skipped until the stream closes.
  const Case cases[] = {
      {"length one above the limit", std::string("\0\0\x20\0", 4), 0, ReadStatus::kTooLong},
      {"length 0xFFFFFFFF", std::string("\xFF\xFF\xFF\xFF", 4), 0, ReadStatus::kTooLong},
      {"closed inside the header", std::string("\0\0", 2), 0, ReadStatus::kClosed},
      {"closed inside the text", std::string("\0\0\0\5ab", 6), 0, ReadStatus::kClosed},
      {"read failure inside the text", std::string("\0\0\0\5ab", 6), -1, ReadStatus::kError},
      {"only empty frames", std::string(12, '\0'), 0, ReadStatus::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream in{c.stream, 1, c.end};
    // A failed read must leave the caller's text as it was, even when part of the new text, such
    // as "ab" out of five bytes, had already arrived.
    std::string text = "unchanged";
    EXPECT_EQ(locallink::ReadFrame(in.Reader(), locallink::kMaxText, text), c.expected);
    EXPECT_EQ(text, "unchanged");
  }
  MemoryStream atLimit{locallink::EncodeFrame(std::string(8191, 'y')), 7};
  std::string text;
  EXPECT_EQ(locallink::ReadFrame(atLimit.Reader(), 8191, text), ReadStatus::kText);
  // The limit belongs to the call, not to the format: 4096 bytes are refused under a limit of
  // 4095, though the default limit would accept them.
  MemoryStream aboveAddonLimit{locallink::EncodeFrame(std::string(4096, 'y')), 7};
  EXPECT_EQ(locallink::ReadFrame(aboveAddonLimit.Reader(), 4095, text), ReadStatus::kTooLong);
}

TEST(LinkFrame, FindsTheOwnerOfThePeerSocket) {
  uint16_t port = 0;
  const int listener = linktest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  const int client = linktest::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  const int server = linktest::AcceptOne(listener);
  ASSERT_GE(server, 0);
  // Both ends of the connection belong to this process, so asking from either side gives its
  // effective user id.
  EXPECT_EQ(locallink::PeerSocketUid(server), static_cast<long>(::geteuid()));
  EXPECT_EQ(locallink::PeerSocketUid(client), static_cast<long>(::geteuid()));
  EXPECT_TRUE(locallink::PeerIsSameUser(server));

  // A table without the peer's socket, or a missing table, leaves the owner unknown.
  char path[] = "/tmp/link_tcp_XXXXXX";
  const int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n   0: 0100007F:0001 0100007F:0002 01 00000000:00000000 00:00000000 00000000  1000 "
      "       0 1 1 0000000000000000 20 4 30 10 -1\n";
  ASSERT_EQ(::write(tmp, table.data(), table.size()), static_cast<ssize_t>(table.size()));
  ::close(tmp);
  // The table's only row has ports 1 and 2, which do not match this connection, so its user id
  // 1000 must not be returned.
  EXPECT_EQ(locallink::PeerSocketUid(server, path), -1);
  EXPECT_EQ(locallink::PeerSocketUid(server, "/nonexistent/tcp"), -1);
  ::unlink(path);
  for (int fd : {listener, client, server}) ::close(fd);
}

#pragma once
// Loopback sockets and helper processes for the local-link tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/link_frame.h"

extern char** environ;

namespace linktest {
// JavaScript helpers shared by the node peers: a frame builder and a 20 s safety exit.
inline const char* kNodeFrame =
    "setTimeout(()=>process.exit(0),20000).unref();const net=require('net');"
    "const frame=t=>{const b=Buffer.from(t);const h=Buffer.alloc(4);h.writeUInt32BE(b.length);"
    "return Buffer.concat([h,b]);};";


// Settings and data folder of the link tests, set before anything reads them.
inline const bool kEnvironmentSet = [] {
#ifdef LINK_TEST_SETTINGS
  ::setenv("TAVRIX_SETTINGS", LINK_TEST_SETTINGS, 1);
#endif
#ifdef LINK_TEST_APPDATA
  ::setenv("APPDATA", LINK_TEST_APPDATA, 1);
#endif
  return true;
}();

inline int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A free port: bound and released at once.
inline uint16_t FreePort() {
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  ::close(fd);
  return port;
}

inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

inline int AcceptOne(int listenFd, int timeoutMs = 5000) {
  if (!Readable(listenFd, timeoutMs)) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads one frame with a deadline for each read.
inline locallink::ReadStatus ReadFrameFd(int fd, std::string& text, int timeoutMs = 5000) {
  auto read = [fd, timeoutMs](void* buf, size_t len) -> ssize_t {
    if (!Readable(fd, timeoutMs)) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ::recv(fd, buf, len, 0);
  };
  return locallink::ReadFrame(read, locallink::kMaxText, text);
}

// True when the peer closed the connection (a read gives end of stream) within the time; data
// still in flight is read past.
inline bool PeerClosed(int fd, int timeoutMs = 5000) {
  char buffer[4096];
  while (Readable(fd, timeoutMs)) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

inline void SendBytes(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<size_t>(r);
  }
}

// Sends one byte at a time with TCP_NODELAY-like pacing so the reader sees every split.
inline void SendByteByByte(int fd, std::string_view bytes) {
  for (char c : bytes) {
    SendBytes(fd, std::string_view(&c, 1));
    ::usleep(200);
  }
}

inline std::string Frame(std::string_view text) { return locallink::EncodeFrame(text); }

// A helper process with its standard output on a pipe.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    out_ = pipefd[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The next line of the child's output ("" at end or after the time).
  std::string ReadLine(int timeoutMs = 10000) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!Readable(out_, timeoutMs)) return "";
      char chunk[512];
      ssize_t r = ::read(out_, chunk, sizeof chunk);
      if (r <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(r));
    }
  }

  // Waits for the child's end; its exit status, or -1.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

inline bool HaveNode() { return ::system("node --version >/dev/null 2>&1") == 0; }

// The command prefix that runs a program as the user nobody; empty when we cannot switch users.
inline std::vector<std::string> AsNobody() {
  if (::geteuid() != 0 || ::system("command -v setpriv >/dev/null 2>&1") != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Collects values from other threads and waits for them.
template <typename T>
class Collector {
 public:
  void Add(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace linktest

/*
 * Times how long a TCP connection to each of several servers takes to open, with name lookups and
 * connections overlapping under one time limit. MeasureConnectDelays splits the addresses, hands
 * the names to a Resolver and runs one poll loop over the sockets, the lookup eventfd and the
 * caller's abort descriptor. Each lookup has its own thread, which adds its answer to a shared
 * batch and wakes the loop. The loop may leave before slow lookups end, so those threads are
 * joined later, by a following Start once they have finished or by Stop.
 */
#include "delay_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace netperf_impl {

bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = url.substr(0, sep);
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string h, p;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    h = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      p = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    h = authority.substr(0, colon);
    if (colon != std::string::npos) p = authority.substr(colon + 1);
  }
  if (p.empty()) {
    if (scheme == "https" || scheme == "wss")
      p = "443";
    else if (scheme == "http" || scheme == "ws")
      p = "80";
  }
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *host = h;
  *port = p;
  return true;
}

// Owned jointly by the waiting caller and the lookup threads, so the eventfd stays open until the
// last thread has written to it.
struct Resolver::Batch {
  std::vector<Found> ended;  // guarded by the resolver's mutex
  int fd = -1;               // an eventfd, written once for each ended lookup
  ~Batch() {
    if (fd >= 0) close(fd);
  }
};

Resolver::Resolver(Lookup lookup) : lookup_(std::move(lookup)) {}

Resolver::~Resolver() { Stop(); }

void Resolver::JoinFinished() {
  std::list<Worker> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, which moves the node into the other list.
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : done) w.thread.join();
}

void Resolver::Stop() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(workers_);
  }
  // Joined without the lock, because a running thread needs it to end. This waits as long as the
  // slowest lookup takes.
  for (Worker& w : all) w.thread.join();
}

int Resolver::Descriptor(const Batch& batch) { return batch.fd; }

std::vector<Resolver::Found> Resolver::TakeEnded(Batch& batch) {
  // Resets the counter before the answers are taken. In the other order, an answer arriving in
  // between would lose its wake-up.
  uint64_t count;
  (void)!read(batch.fd, &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Found> out;
  out.swap(batch.ended);
  return out;
}

std::shared_ptr<Resolver::Batch> Resolver::Start(
    const std::vector<std::pair<std::string, std::string>>& names) {
  JoinFinished();
  auto batch = std::make_shared<Batch>();
  batch->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (batch->fd < 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < names.size(); ++i) {
    // A list keeps its nodes in place when it grows or is swapped, so the thread's pointer to its
    // worker stays valid.
    Worker& w = workers_.emplace_back();
    // The thread ends by taking the lock, so it finds its worker set up.
    w.thread =
        std::thread([this, batch, i, host = names[i].first, port = names[i].second, worker = &w] {
          addrinfo hints{};
          hints.ai_family = AF_UNSPEC;
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* list = nullptr;
          std::optional<Address> address;
          if (lookup_(host.c_str(), port.c_str(), &hints, &list) == 0 && list &&
              list->ai_addrlen <= sizeof(sockaddr_storage)) {
            Address a;
            std::memcpy(&a.addr, list->ai_addr, list->ai_addrlen);
            a.len = list->ai_addrlen;
            a.family = list->ai_family;
            address = a;
          }
          if (list) freeaddrinfo(list);
          std::lock_guard<std::mutex> lock(mutex_);
          // A failed lookup is reported too, with no address, so the caller's count of open
          // lookups still reaches zero.
          batch->ended.emplace_back(i, address);
          const uint64_t one = 1;
          (void)!write(batch->fd, &one, sizeof one);
          worker->finished = true;
        });
  }
  return batch;
}

namespace {
using Clock = std::chrono::steady_clock;

struct Probe {
  int fd = -1;
  Clock::time_point start;
  std::optional<double> ms;
};

// Starts a non-blocking connection; the socket, or -1 when it failed at once.
int StartConnect(const Address& address, Clock::time_point* start) {
  int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    *start = Clock::now();
    // A connection made at once is returned like a pending one; poll then reports it writable and
    // it is timed the same way.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      fd = -1;
    }
  }
  return fd;
}
}  // namespace

// Gives one entry per address, in the same order; it is empty if the address was malformed, the
// lookup or connection failed, or time ran out.
std::vector<std::optional<double>> MeasureConnectDelays(const std::vector<std::string>& urls,
                                                        int timeoutMs, int abortFd,
                                                        Resolver& resolver) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<Probe> probes(urls.size());
  // The names are looked up within the same limit as the connections; each server's connection
  // starts as soon as its name is back.
  std::vector<std::pair<std::string, std::string>> names;
  // Maps a lookup's index to its address: if the second of three is malformed, this holds 0 and 2,
  // and lookup 1 belongs to probe 2.
  std::vector<size_t> named;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string host, port;
    if (!HostAndPort(urls[i], &host, &port)) continue;
    names.emplace_back(host, port);
    named.push_back(i);
  }
  std::shared_ptr<Resolver::Batch> batch;
  if (!names.empty()) batch = resolver.Start(names);
  size_t unresolved = batch ? names.size() : 0;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].fd < 0) continue;
      fds.push_back({probes[i].fd, POLLOUT, 0});
      which.push_back(i);
    }
    if (fds.empty() && unresolved == 0) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const size_t probeCount = fds.size();
    // poll skips a negative descriptor, so this entry keeps its place after the probes even when
    // no lookup is open.
    fds.push_back({unresolved ? Resolver::Descriptor(*batch) : -1, POLLIN, 0});
    fds.push_back({abortFd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    // An abort keeps the delays measured in earlier rounds and drops whatever became ready in this
    // one.
    if (fds.back().revents) break;
    const auto now = Clock::now();
    for (size_t k = 0; k < probeCount; ++k) {
      if (!fds[k].revents) continue;
      Probe& p = probes[which[k]];
      int error = 0;
      socklen_t len = sizeof error;
      // A refused connection wakes poll as well; only a zero socket error means that it opened.
      if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
        p.ms = std::chrono::duration<double, std::milli>(now - p.start).count();
      close(p.fd);
      p.fd = -1;
    }
    if (fds[probeCount].revents) {
      for (const auto& [index, address] : resolver.TakeEnded(*batch)) {
        --unresolved;
        if (address) probes[named[index]].fd = StartConnect(*address, &probes[named[index]].start);
      }
    }
  }
  std::vector<std::optional<double>> result;
  for (auto& p : probes) {
    // Still connecting at the time limit or abort, so its delay stays empty.
    if (p.fd >= 0) close(p.fd);
    result.push_back(p.ms);
  }
  return result;
}

}  // namespace netperf_impl

#pragma once
// Measures the delay to servers by the time a TCP connection to each takes to open.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace netperf_impl {

// Host and port of "scheme://host[:port][/...]" ("[v6]" hosts too); the port defaults by
// scheme (443 for https and wss, 80 for http and ws). False when the address has no host or an
// unknown scheme without a port.
bool HostAndPort(const std::string& url, std::string* host, std::string* port);

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Looks host names up, each on a thread of its own, so that a caller can stop waiting for a name
// server that does not answer. A lookup nobody waits for any more runs to its end on its thread;
// finished threads are joined at the next lookup, the others when the resolver stops.
class Resolver {
 public:
  using Lookup =
      std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** out)>;
  struct Batch;
  // An ended lookup: the index of its name and the first stream address (nothing when the name
  // could not be resolved).
  using Found = std::pair<size_t, std::optional<Address>>;

  explicit Resolver(Lookup lookup = ::getaddrinfo);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts looking up every (host, port); the batch's descriptor becomes readable whenever a
  // lookup of it has ended.
  std::shared_ptr<Batch> Start(const std::vector<std::pair<std::string, std::string>>& names);
  static int Descriptor(const Batch& batch);
  // The lookups of the batch that ended since the last call.
  std::vector<Found> TakeEnded(Batch& batch);
  // Joins every lookup thread, waiting for the lookups still running. Idempotent.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by mutex_
  };
  void JoinFinished();

  Lookup lookup_;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

// Opens one connection to every server at once and returns, in order, the milliseconds each
// took, or nothing for a server that refused, could not be resolved or did not answer within
// `timeoutMs`; the names are looked up within the same time. A readable `abortFd` (an eventfd)
// ends the wait at once, with nothing for servers still pending.
std::vector<std::optional<double>> MeasureConnectDelays(const std::vector<std::string>& urls,
                                                        int timeoutMs, int abortFd,
                                                        Resolver& resolver);

}  // namespace netperf_impl

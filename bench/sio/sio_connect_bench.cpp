// Connect-to-first-acknowledgement and close times of our socket.io client against the npm
// socket.io-client doing the same exchange with the same server (devcloud/grs.js) in the same
// run. Goals: connect at most 1.5x the reference's; every close under 1 s.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sio/client.h"
#include "testing/devcloud_signalling.h"

namespace {
using Clock = std::chrono::steady_clock;
const std::string kSource = SIO_BENCH_SOURCE_DIR;
const std::string kCaDir = std::string(SIO_BENCH_BUILD_DIR) + "/test-ca";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: with 40 samples it is index 20, the 21st smallest. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One round: connect, first acknowledgement, then close and release everything.
bool Round(const std::string& url, std::vector<double>* connect, std::vector<double>* close) {
  sio::Options o;
  o.caFile = kCaDir + "/ca.pem";
  o.reconnectAttempts = 0;
  // The mutex, condition variable and flag are declared before the client because its callbacks
  // refer to them: locals are destroyed in reverse order, so the client goes first, also on the
  // early return.
  std::mutex m;
  std::condition_variable cv;
  bool acked = false;
  // Started before the client is constructed, so the connect figure covers construction, the
  // connection and the round trip of the "token" event.
  auto t0 = Clock::now();
  auto client = std::make_unique<sio::Client>(o);
  // Registered before Connect, so the open event cannot arrive ahead of its handler.
  client->OnSocketOpen([&](const std::string&) {
    Json::Value p(Json::objectValue);
    p["lessonId"] = "bench";
    p["uid"] = 1;
    client->socket()->Emit("token", p, [&](const sio::Ack&) {
      std::lock_guard<std::mutex> g(m);
      acked = true;
      cv.notify_all();
    });
  });
  client->Connect(url);
  {
    std::unique_lock<std::mutex> l(m);
    // The predicate also catches an acknowledgement that came before the wait began. After 10
    // seconds without one the round fails and records no sample.
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return acked; })) return false;
  }
  connect->push_back(Ms(Clock::now() - t0));
  auto t1 = Clock::now();
  client->Close();
  // Destruction belongs to the measured close time, so releasing the client's resources counts as
  // well as Close itself.
  client.reset();
  close->push_back(Ms(Clock::now() - t1));
  return true;
}

bool NodeRounds(const std::string& url, int rounds, std::vector<double>* connect,
                std::vector<double>* close) {
  const std::string cmd = "node '" + kSource + "/bench/sio/node_client.js' '" + url + "' '" +
                          kCaDir + "/ca.pem' " + std::to_string(rounds);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the child cannot block on a full pipe while
  // pclose waits for it. A non-zero exit discards everything it printed.
  if (pclose(p) != 0) return false;
  // Picks one number list out of the text without a JSON parser, so the key must be followed
  // directly by `:[`. From `"connect":[12.5,13.1]` it cuts `12.5,13.1`, converts 12.5 up to the
  // comma at index 4, continues at 5 and stops after 13.1. A missing key adds nothing.
  auto take = [&](const char* key, std::vector<double>* into) {
    auto a = out.find(std::string("\"") + key + "\":[");
    if (a == std::string::npos) return;
    a = out.find('[', a) + 1;
    auto b = out.find(']', a);
    std::string list = out.substr(a, b - a);
    for (size_t i = 0; i < list.size();) {
      size_t j = list.find(',', i);
      into->push_back(std::stod(list.substr(i, j - i)));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  };
  take("connect", connect);
  take("close", close);
  return true;
}
}  // namespace

int main() {
  // Runs first because the server's certificate and key and the CA file both clients are given
  // come from this folder.
  if (std::system(("'" + kSource + "/scripts/make-test-ca' '" + kCaDir + "'").c_str()) != 0)
    return 1;
  // The final 0 keeps a value the caller has already set in the environment.
  setenv("TAVRIX_SOURCE_DIR", kSource.c_str(), 0);
  testsupport::DevcloudGrs server;
  if (!server.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem")) {
    std::fprintf(stderr, "devcloud/grs.js did not start\n");
    return 1;
  }
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port());
  std::vector<double> ours, oursClose, ref, refClose;
  // Alternating blocks, so a busy moment of the machine hits both sides alike.
  for (int block = 0; block < 4; ++block) {
    // Four blocks of ten rounds give each side 40 connections.
    for (int i = 0; i < 10; ++i)
      if (!Round(url, &ours, &oursClose)) {
        std::fprintf(stderr, "a round of our client failed\n");
        return 1;
      }
    if (!NodeRounds(url, 10, &ref, &refClose)) {
      std::fprintf(stderr, "the node reference failed\n");
      return 1;
    }
  }
  const double ratio = Median(ours) / Median(ref);
  // Not empty here: a failed round has already ended the program.
  const double worstClose = *std::max_element(oursClose.begin(), oursClose.end());
  std::printf("connect to first ack: ours %.2f ms, socket.io-client %.2f ms (medians of %zu)\n",
              Median(ours), Median(ref), ours.size());
  std::printf(
      "close: ours %.2f ms (median, thread joined), worst %.2f ms; socket.io-client %.2f ms\n",
      Median(oursClose), worstClose, Median(refClose));
  std::printf("ratio connect ours/reference: %.2f (goal <= 1.5); worst close %s 1 s\n", ratio,
              worstClose < 1000 ? "under" : "NOT under");
  // A ratio of exactly 1.5 passes, while a worst close of exactly 1000 ms fails.
  return ratio <= 1.5 && worstClose < 1000 ? 0 : 1;
}

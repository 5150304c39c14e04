/*
 * Builds the text that lists measured servers and keeps the latest one in a single slot behind a
 * mutex. Storing replaces the previous text; reading copies it out under the lock, so a reader is
 * unaffected by a later store. The tester turns that copy into a heap array the caller owns until
 * releaseTestResult.
 */
#include "results.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/json.h"
#include "qvlibnetperf/net_perf.h"

namespace netperf_impl {
namespace {
struct Store {
  std::mutex mutex;
  std::optional<std::string> serverList;
};
Store& Results() {
  static Store* s =
      new Store;  // never destroyed: a session thread may store while the process ends
  return *s;
}
}  // namespace

std::string ServerListMessage(const std::vector<std::string>& urls,
                              const std::vector<std::optional<double>>& delays) {
  Json::Value msg(Json::objectValue);
  msg["MsgType"] = "GrsServerList";
  msg["nodePerf"] = Json::Value(Json::arrayValue);
  // Starts as the message with an empty list, so the result is complete even when no server has a
  // delay.
  std::string text = platform::ToCompactJson(msg);
  for (size_t i = 0; i < urls.size() && i < delays.size(); ++i) {
    if (!delays[i]) continue;
    Json::Value node(Json::objectValue);
    node["url"] = urls[i];
    // For example 12.34567 becomes 12345.67, rounds to 12346 and is stored as 12.346.
    node["delay"] = std::round(*delays[i] * 1000) / 1000;  // microseconds are enough
    msg["nodePerf"].append(node);
    std::string longer = platform::ToCompactJson(msg);
    // Stops at the first entry that does not fit instead of trying shorter ones later; text still
    // holds the last version within the bound.
    if (longer.size() > kMaxMessageBytes) break;
    text = std::move(longer);
  }
  return text;
}

void StoreServerList(const std::string& text) {
  std::lock_guard<std::mutex> lock(Results().mutex);
  Results().serverList = text;
}

std::optional<std::string> LatestServerList() {
  std::lock_guard<std::mutex> lock(Results().mutex);
  return Results().serverList;
}

void ClearResults() {
  std::lock_guard<std::mutex> lock(Results().mutex);
  Results().serverList.reset();
}

namespace {
class Tester final : public netPerf::CQvNetPerfTester {
 public:
  int getTestResult(int kind, char** result) override {
    if (!result) return -1;
    *result = nullptr;
    if (kind != netPerf::kNetPerfServerListMessage) return -1;
    auto text = LatestServerList();
    if (!text) return -1;
    *result = new char[text->size() + 1];
    // The extra byte copies the terminating null.
    std::memcpy(*result, text->c_str(), text->size() + 1);
    return 0;
  }
  void releaseTestResult(char** result) override {
    if (!result) return;
    // Deleting null does nothing, so releasing after a failed getTestResult is fine.
    delete[] * result;
    *result = nullptr;
  }
};
}  // namespace

}  // namespace netperf_impl

namespace netPerf {
QVNETPERF_API CQvNetPerfTester* CreateNetPerfTester() { return new netperf_impl::Tester(); }
QVNETPERF_API void DestroyNetPerfTester(CQvNetPerfTester** tester) {
  if (!tester || !*tester) return;
  delete static_cast<netperf_impl::Tester*>(*tester);
  *tester = nullptr;
}
}  // namespace netPerf

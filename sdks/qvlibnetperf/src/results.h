#pragma once
// The measured results, process-wide: the session stores them, the tester hands them out.
#include <optional>
#include <string>
#include <vector>

namespace netperf_impl {

// A link message is at most this long (the receiver's buffer).
constexpr size_t kMaxMessageBytes = 4095;

// {"MsgType":"GrsServerList","nodePerf":[{"delay":ms,"url":...},...]} with a final line feed,
// servers in the given order; a server without a delay is left out, and so are the last
// servers when the text would grow beyond kMaxMessageBytes.
std::string ServerListMessage(const std::vector<std::string>& urls,
                              const std::vector<std::optional<double>>& delays);

void StoreServerList(const std::string& text);
std::optional<std::string> LatestServerList();
void ClearResults();

}  // namespace netperf_impl

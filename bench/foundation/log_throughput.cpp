// Lines per second of the two log calls, with 1 and 8 threads, against a bare locked
// fwrite+fflush loop writing lines of the same length, measured in the same run. Goal: each call
// at least 0.95x its reference with 8 threads (the 1-thread figures are shown beside).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "services/json_log.h"
#include "common/log.h"

namespace {
constexpr int kLinesPerRun = 200000;

double LinesPerSecond(int threads, const std::function<void(int)>& writeLine) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerRun / threads; ++i) writeLine(i);
    });
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kLinesPerRun / secs;
}

// Best of five, each call's run next to its reference's, so a busy spell of the machine meets
// both alike and one unlucky run doesn't decide the figure.
constexpr int kRounds = 5;
constexpr double kGoal = 0.95;
}  // namespace

int main() {
  auto root = std::filesystem::temp_directory_path() / ("tavrix-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("APPDATA", root.c_str(), 1);

  // The reference writes what a device-log line holds, prepared once, under one lock.
  const std::string deviceLine = "[03-07 14:05:09.042]: <CMainDlg::OnTimer>: tick 12345\n";
  const std::string addonLine =
      " {\"info\":\"<CAVControl::InitModule>: tick 12345\",\"logType\":\"common\",\"time\":"
      "\"2026-03-07 14:05:09.042\"}\n\n";
  FILE* ref = std::fopen((root / "reference.log").c_str(), "a");
  std::mutex refMutex;
  size_t refBytes = 0;
  auto bare = [&](const std::string& line) {
    return [&, line](int) {
      std::lock_guard<std::mutex> lock(refMutex);
      std::fwrite(line.data(), 1, line.size(), ref);
      std::fflush(ref);
      // Keep the reference file from growing without bound, like a rotating log.
      refBytes += line.size();
      if (refBytes > 2 * 1024 * 1024) {
        std::fclose(ref);
        ref = std::fopen((root / "reference.log").c_str(), "w");
        refBytes = 0;
      }
    };
  };

  int status = 0;
  std::printf("%-24s %8s %14s %14s %7s\n", "log", "threads", "lines/s", "reference", "ratio");
  const auto device = [](int i) { LogPrint("<%s>: tick %d", "CMainDlg::OnTimer", i); };
  const auto addon = [](int i) { LogCommon("<%s>: tick %d", "CAVControl::InitModule", i); };
  for (int threads : {1, 8}) {
    double refDevice = 0, bestDevice = 0, refAddon = 0, bestAddon = 0;
    for (int r = 0; r < kRounds; ++r) {
      refDevice = std::max(refDevice, LinesPerSecond(threads, bare(deviceLine)));
      bestDevice = std::max(bestDevice, LinesPerSecond(threads, device));
      refAddon = std::max(refAddon, LinesPerSecond(threads, bare(addonLine)));
      bestAddon = std::max(bestAddon, LinesPerSecond(threads, addon));
    }
    for (auto [name, value, reference] :
         {std::tuple{"LogPrint (QvDevice.log)", bestDevice, refDevice},
          std::tuple{"LogCommon (Tavrix.log)", bestAddon, refAddon}}) {
      double ratio = value / reference;
      const bool gated = threads == 8;
      const bool missed = gated && ratio < kGoal;
      std::printf("%-24s %8d %14.0f %14.0f %7.2f%s\n", name, threads, value, reference, ratio,
                  missed ? "  below goal 0.95" : gated ? "  goal 0.95 met" : "");
      if (missed) status = 1;
    }
  }
  std::fclose(ref);
  std::filesystem::remove_all(root);
  return status;
}

// Lines per second of the two log calls, with 1 and 8 threads, against a bare locked
// fwrite+fflush loop writing lines of the same length, measured in the same run. Goal: each call
// at least 0.95x its reference with 8 threads (the 1-thread figures are shown beside).
// Both sides wait on the same file system and share the machine with whatever else runs on it, so
// a single run says little: the figure is the median ratio over many rounds, each timing the two
// sides in short slices that take turns, with the spread of the ratios printed after it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
// A round times each side in kSlices slices of kLinesPerSlice lines, the two sides' slices taking
// turns (ABBA...), so both meet the same spells of load within the round.
constexpr int kLinesPerSlice = 10000;
constexpr int kSlices = 4;

double Seconds(int threads, const std::function<void(int)>& writeLine) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerSlice / threads; ++i) writeLine(i);
    });
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each call's round is paired with its reference slice by slice, so a busy spell of the machine
// meets both alike; the figures are the medians over the rounds, so one unlucky round doesn't
// decide them. The gated 8-thread figures get the most rounds. With every core busy, one round
// of whole 40,000-line runs side by side gave ratios whose middle half spanned 0.6 to 1.8; in
// slices it spans about 0.9 to 1.2.
int Rounds(int threads) { return threads == 8 ? 61 : 15; }
constexpr double kGoal = 0.95;

// The value at fraction q (0-1) of the sorted values.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

struct Pairs {
  std::vector<double> value, reference, ratio;
  void Add(double v, double r) {
    value.push_back(v);
    reference.push_back(r);
    ratio.push_back(v / r);
  }
};

void RunPair(Pairs& pairs, int round, int threads, const std::function<void(int)>& call,
             const std::function<void(int)>& reference) {
  double v = 0, r = 0;
  for (int slice = 0; slice < kSlices; ++slice) {
    if ((round + slice) % 2 == 0) {
      r += Seconds(threads, reference);
      v += Seconds(threads, call);
    } else {
      v += Seconds(threads, call);
      r += Seconds(threads, reference);
    }
  }
  const double lines = static_cast<double>(kLinesPerSlice) * kSlices;
  pairs.Add(lines / v, lines / r);
}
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
  std::printf("%-24s %8s %14s %14s %7s\n", "log (medians)", "threads", "lines/s", "reference",
              "ratio");
  const auto device = [](int i) { LogPrint("<%s>: tick %d", "CMainDlg::OnTimer", i); };
  const auto addon = [](int i) { LogCommon("<%s>: tick %d", "CAVControl::InitModule", i); };
  for (int threads : {1, 8}) {
    Pairs devicePairs, addonPairs;
    // A first pair of each, not counted: files opened, folders made, thread storage set up.
    Pairs warmUp;
    RunPair(warmUp, 0, threads, device, bare(deviceLine));
    RunPair(warmUp, 1, threads, addon, bare(addonLine));
    for (int r = 0; r < Rounds(threads); ++r) {
      RunPair(devicePairs, r, threads, device, bare(deviceLine));
      RunPair(addonPairs, r, threads, addon, bare(addonLine));
    }
    for (auto [name, pairs] : {std::tuple{"LogPrint (QvDevice.log)", &devicePairs},
                               std::tuple{"LogCommon (Tavrix.log)", &addonPairs}}) {
      const double value = Median(pairs->value), reference = Median(pairs->reference);
      const double ratio = Median(pairs->ratio);
      const bool gated = threads == 8;
      const bool missed = gated && ratio < kGoal;
      std::printf("%-24s %8d %14.0f %14.0f %7.2f  (ratios q1-q3 %.2f-%.2f)%s\n", name, threads,
                  value, reference, ratio, Quantile(pairs->ratio, 0.25),
                  Quantile(pairs->ratio, 0.75),
                  missed  ? "  below goal 0.95"
                  : gated ? "  goal 0.95 met"
                          : "");
      if (missed) status = 1;
    }
  }
  std::fclose(ref);
  std::filesystem::remove_all(root);
  return status;
}

// The engine's two colour conversions on a 1280x720 frame, one thread, beside libyuv's
// J420ToRGB24 and RGB24ToJ420 measured in the same run (a reference for speed only: its
// pixel rules differ). Before timing, each conversion is checked bit for bit against the
// plain per-pixel rules. Prints one goal line per conversion: ours / libyuv, goal <= 1.2, and
// bit-exact; exits 1 when either misses.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qvrtc/IRtcEngine.h"

namespace {

constexpr int kW = 1280, kH = 720;

struct Frames {
  std::vector<uint8_t> y, u, v, bgr, yuv;
  Frames() : y(kW * kH), u(kW * kH / 4), v(kW * kH / 4), bgr(kW * kH * 3), yuv(kW * kH * 3 / 2) {
    std::mt19937 rng(1);
    for (auto* p : {&y, &u, &v, &bgr})
      for (auto& b : *p) b = static_cast<uint8_t>(rng());
  }
};
Frames& F() {
  static Frames f;
  return f;
}

bool CheckYuvToRgb() {
  Frames& f = F();
  std::vector<uint8_t> out(kW * kH * 3);
  if (!QVRTC::YUV420ToRGB24(f.y.data(), f.u.data(), f.v.data(), out.data(), kW, kH)) return false;
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) {
      double Y = f.y[r * kW + x], U = f.u[(kW / 2) * (r / 2) + x / 2],
             V = f.v[(kW / 2) * (r / 2) + x / 2];
      const uint8_t* p = &out[3 * (r * kW + x)];
      if (p[0] != clamp(static_cast<int>(Y + 1.771 * (U - 128))) ||
          p[1] != clamp(static_cast<int>(Y - 0.3456 * (U - 128) - 0.7145 * (V - 128))) ||
          p[2] != clamp(static_cast<int>(Y + 1.4022 * (V - 128))))
        return false;
    }
  return true;
}

bool CheckRgbToYuv() {
  Frames& f = F();
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  QVRTC::RGB24ToYUV420(f.bgr.data(), 0, out.data(), kW, kH);
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = &f.bgr[3 * (r * kW + x)];
      int B = p[0], G = p[1], R = p[2];
      if (out[r * kW + x] !=
          static_cast<uint8_t>(((1224 * R) >> 12) + ((2404 * G) >> 12) + ((469 * B) >> 12)))
        return false;
      if ((x & 1) && (r & 1)) {
        int i = (r / 2) * (kW / 2) + x / 2;
        if (out[kW * kH + i] !=
                static_cast<uint8_t>(B / 2 - ((692 * R) >> 12) - ((1356 * G) >> 12) + 128) ||
            out[kW * kH * 5 / 4 + i] !=
                static_cast<uint8_t>(R / 2 - ((1731 * G) >> 12) - ((334 * B) >> 12) + 128))
          return false;
      }
    }
  return true;
}

void BM_YUV420ToRGB24(benchmark::State& s) {
  Frames& f = F();
  for (auto _ : s) {
    QVRTC::YUV420ToRGB24(f.y.data(), f.u.data(), f.v.data(), f.bgr.data(), kW, kH);
    benchmark::ClobberMemory();
  }
}
void BM_libyuv_J420ToRGB24(benchmark::State& s) {
  Frames& f = F();
  for (auto _ : s) {
    libyuv::J420ToRGB24(f.y.data(), kW, f.u.data(), kW / 2, f.v.data(), kW / 2, f.bgr.data(),
                        kW * 3, kW, kH);
    benchmark::ClobberMemory();
  }
}
void BM_RGB24ToYUV420(benchmark::State& s) {
  Frames& f = F();
  for (auto _ : s) {
    QVRTC::RGB24ToYUV420(f.bgr.data(), 0, f.yuv.data(), kW, kH);
    benchmark::ClobberMemory();
  }
}
void BM_libyuv_RGB24ToJ420(benchmark::State& s) {
  Frames& f = F();
  uint8_t* y = f.yuv.data();
  uint8_t* u = y + kW * kH;
  uint8_t* v = u + kW * kH / 4;
  for (auto _ : s) {
    libyuv::RGB24ToJ420(f.bgr.data(), kW * 3, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_YUV420ToRGB24)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_libyuv_J420ToRGB24)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_RGB24ToYUV420)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_libyuv_RGB24ToJ420)->Unit(benchmark::kMillisecond)->Repetitions(7);

class Collect : public benchmark::ConsoleReporter {
 public:
  Collect() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The fastest repetition of each: on a busy machine the others measure the neighbours.
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      if (!times.count(name) || t < times[name]) times[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool exact = CheckYuvToRgb() && CheckRgbToYuv();
  std::printf("bit-exact to the pixel rules: %s\n", exact ? "yes" : "NO");
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = exact;
  auto ratio = [&](const char* ours, const char* ref) {
    if (!reporter.times.count(ours) || !reporter.times.count(ref)) {
      std::printf("goal %s: not measured NOT met\n", ours);
      met = false;
      return;
    }
    const double r = reporter.times[ours] / reporter.times[ref];
    const bool ok = r <= 1.2 && exact;
    met = met && ok;
    std::printf("goal %s 1280x720: %.3f ms, libyuv %.3f ms, ratio %.2f (goal <= 1.20, bit-exact: %s) %s\n",
                ours, reporter.times[ours], reporter.times[ref], r, exact ? "yes" : "NO",
                ok ? "met" : "NOT met");
  };
  ratio("BM_YUV420ToRGB24", "BM_libyuv_J420ToRGB24");
  ratio("BM_RGB24ToYUV420", "BM_libyuv_RGB24ToJ420");
  return met ? 0 : 1;
}

// The engine's two colour conversions on a 1280x720 frame, one thread, beside libyuv's
// J420ToRGB24 and RGB24ToJ420 measured in the same run (a reference for speed only: its
// pixel rules differ), the two timed in alternating batches. Before timing, each conversion is
// checked bit for bit against the plain per-pixel rules. Prints one goal line per conversion: ours
// / libyuv, goal <= 1.2, and bit-exact; exits 1 when either misses.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// Ours and the reference are timed in alternating batches (in turn first), so a busy spell of
// the machine meets both alike. Per side: the median batch's time per frame; the ratio is the
// median of the pairs' ratios.
constexpr int kPairs = 41;
constexpr int kFramesPerBatch = 16;

double MsPerFrame(const std::function<void()>& convert) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFramesPerBatch; ++i) convert();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kFramesPerBatch;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double ours, reference, ratio;
};

Figures Interleaved(const std::function<void()>& ours, const std::function<void()>& reference) {
  ours();  // warm caches and tables
  reference();
  std::vector<double> a, b, ratios;
  for (int p = 0; p < kPairs; ++p) {
    double x, y;
    if (p % 2 == 0) {
      x = MsPerFrame(ours);
      y = MsPerFrame(reference);
    } else {
      y = MsPerFrame(reference);
      x = MsPerFrame(ours);
    }
    a.push_back(x);
    b.push_back(y);
    ratios.push_back(x / y);
  }
  return {Median(a), Median(b), Median(ratios)};
}

}  // namespace

int main() {
  const bool exact = CheckYuvToRgb() && CheckRgbToYuv();
  std::printf("bit-exact to the pixel rules: %s\n", exact ? "yes" : "NO");
  Frames& f = F();
  uint8_t* y = f.yuv.data();
  uint8_t* u = y + kW * kH;
  uint8_t* v = u + kW * kH / 4;
  bool met = exact;
  auto report = [&](const char* name, const char* ref, const Figures& r) {
    const bool ok = r.ratio <= 1.2 && exact;
    met = met && ok;
    std::printf(
        "goal %s 1280x720: %.3f ms, libyuv %s %.3f ms, ratio %.2f (medians of %d "
        "interleaved pairs; goal <= 1.20, bit-exact: %s) %s\n",
        name, r.ours, ref, r.reference, r.ratio, kPairs, exact ? "yes" : "NO",
        ok ? "met" : "NOT met");
  };
  report("YUV420ToRGB24", "J420ToRGB24",
         Interleaved(
             [&] {
               QVRTC::YUV420ToRGB24(f.y.data(), f.u.data(), f.v.data(), f.bgr.data(), kW, kH);
               benchmark::ClobberMemory();
             },
             [&] {
               libyuv::J420ToRGB24(f.y.data(), kW, f.u.data(), kW / 2, f.v.data(), kW / 2,
                                   f.bgr.data(), kW * 3, kW, kH);
               benchmark::ClobberMemory();
             }));
  report("RGB24ToYUV420", "RGB24ToJ420",
         Interleaved(
             [&] {
               QVRTC::RGB24ToYUV420(f.bgr.data(), 0, f.yuv.data(), kW, kH);
               benchmark::ClobberMemory();
             },
             [&] {
               libyuv::RGB24ToJ420(f.bgr.data(), kW * 3, y, kW, u, kW / 2, v, kW / 2, kW, kH);
               benchmark::ClobberMemory();
             }));
  return met ? 0 : 1;
}

/*
 * Turns a 32-bit desktop picture into half-size I420 in two stages. Pairs of rows first become a
 * full-size luma plane and two colour planes with one sample per 2x2 block; each plane is then
 * halved by the same symmetric filter, vertically and then horizontally. The row work goes through
 * a kernel table chosen at construction, so plain and AVX2 code share this control flow. The
 * working buffers are members, so one instance must not scale two pictures at once.
 */
#include "half_scale.h"

#include <cmath>

namespace clipwell {

#include "half_scale_rows.inc"

namespace half_scale {
const Kernels* Avx2Kernels();  // half_scale_avx2.cpp

namespace {
void PlainConvert(const uint8_t* row0, const uint8_t* row1, int width, int16_t* y0, int16_t* y1,
                  int16_t* u, int16_t* v) {
  ConvertFrom(row0, row1, 0, width, y0, y1, u, v);
}
void PlainVertical(const int16_t* const* above, const int16_t* const* below, const int16_t* w,
                   int width, int16_t* out) {
  VerticalFrom(above, below, w, 0, width, out);
}
void PlainHorizontal(const int16_t* even, const int16_t* odd, const int16_t* w, int outWidth,
                     uint8_t* out) {
  HorizontalFrom(even, odd, w, 0, outWidth, out);
}
}  // namespace

const Kernels& Plain() {
  static const Kernels kernels{PlainConvert, PlainVertical, PlainHorizontal};
  return kernels;
}

const Kernels* Avx2() {
  static const Kernels* kernels = __builtin_cpu_supports("avx2") ? Avx2Kernels() : nullptr;
  return kernels;
}
}  // namespace half_scale

namespace {
// The furthest tap, k = 19, reads split samples i - 10 and i + 10, so 11 on each side covers it.
constexpr int kPad = kHalfScaleTaps / 2 + 1;  // edge samples each side of the split rows

struct WeightTable {
  int16_t w[kHalfScaleTaps];
  WeightTable() {
    // Tap k sits (k + 0.5) source samples from the output's centre; a 2:1 sinc there.
    const double pi = 3.14159265358979323846;
    double h[kHalfScaleTaps], sum = 0;
    for (int k = 0; k < kHalfScaleTaps; ++k) {
      // The half-sample offset keeps t above zero, so the division is defined: k = 0 gives h of
      // about 0.900, k = 2 about -0.180.
      const double t = pi * (k + 0.5) / 2;
      h[k] = std::sin(t) / t;
      sum += 2 * h[k];
    }
    int total = 0;
    for (int k = 0; k < kHalfScaleTaps; ++k) {
      w[k] = static_cast<int16_t>(std::lround(h[k] / sum * 16384));
      // The total grows in steps of two, so its distance from 16384 halves exactly: 16380 would
      // add 2 to w[0], which counts on both sides.
      total += 2 * w[k];
    }
    // A flat picture stays exactly as it is: the rounding error goes to the centre taps.
    w[0] = static_cast<int16_t>(w[0] + (16384 - total) / 2);
  }
};
}  // namespace

const int16_t* HalfScaler::Weights() {
  static const WeightTable table;
  return table.w;
}

// The table is not owned, so one passed in must outlive the scaler.
HalfScaler::HalfScaler(const half_scale::Kernels* kernels)
    : kernels_(kernels              ? kernels
               : half_scale::Avx2() ? half_scale::Avx2()
                                    : &half_scale::Plain()) {}

void HalfScaler::HalvePlane(const int16_t* src, int width, int height, uint8_t* dst,
                            int dstStride) {
  const half_scale::Kernels* k = kernels_;
  const int16_t* w = Weights();
  const int outWidth = width / 2, outHeight = height / 2;
  column_.resize(width);
  even_.resize(outWidth + 2 * kPad);
  odd_.resize(outWidth + 2 * kPad);
  const int16_t* above[kHalfScaleTaps];
  const int16_t* below[kHalfScaleTaps];
  for (int j = 0; j < outHeight; ++j) {
    // Rows past an edge repeat the edge row.
    for (int t = 0; t < kHalfScaleTaps; ++t) {
      // Output row j lies between source rows 2j and 2j + 1, and taps step outward from there: j =
      // 3, t = 2 pairs rows 4 and 9.
      int a = 2 * j - t, b = 2 * j + 1 + t;
      a = a < 0 ? 0 : a;
      b = b >= height ? height - 1 : b;
      above[t] = src + static_cast<size_t>(a) * width;
      below[t] = src + static_cast<size_t>(b) * width;
    }
    k->vertical(above, below, w, width, column_.data());
    int16_t* even = even_.data() + kPad;
    int16_t* odd = odd_.data() + kPad;
    for (int i = 0; i < outWidth; ++i) {
      even[i] = column_[2 * i];
      odd[i] = column_[2 * i + 1];
    }
    for (int p = 1; p <= kPad; ++p) {
      // Split index -1 stands for columns -2 and -1, both past the left edge, so both arrays take
      // the edge value.
      even[-p] = odd[-p] = column_[0];
      even[outWidth - 1 + p] = odd[outWidth - 1 + p] = column_[width - 1];
    }
    k->horizontal(even, odd, w, outWidth, dst + static_cast<size_t>(j) * dstStride);
  }
}

bool HalfScaler::Scale(const uint8_t* src, int srcStride, int width, int height,
                       uint8_t* const dst[3], const int dstStride[3]) {
  // Colour is halved twice, so its planes must have even sides too: 1920x1080 gives 960x540
  // colour, then 480x270.
  if (width < 4 || height < 4 || width % 4 != 0 || height % 4 != 0) return false;
  const half_scale::Kernels* k = kernels_;
  const int cw = width / 2, ch = height / 2;
  luma_.resize(static_cast<size_t>(width) * height);
  blue_.resize(static_cast<size_t>(cw) * ch);
  red_.resize(static_cast<size_t>(cw) * ch);
  for (int r = 0; r < ch; ++r) {
    const uint8_t* row = src + static_cast<size_t>(2 * r) * srcStride;
    int16_t* y = luma_.data() + static_cast<size_t>(2 * r) * width;
    k->convert(row, row + srcStride, width, y, y + width,
               blue_.data() + static_cast<size_t>(r) * cw,
               red_.data() + static_cast<size_t>(r) * cw);
  }
  HalvePlane(luma_.data(), width, height, dst[0], dstStride[0]);
  HalvePlane(blue_.data(), cw, ch, dst[1], dstStride[1]);
  HalvePlane(red_.data(), cw, ch, dst[2], dstStride[2]);
  return true;
}

}  // namespace clipwell

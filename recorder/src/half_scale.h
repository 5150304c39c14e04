// Halves a desktop picture into I420 for the encoder without the general scaler: a 1080-line
// desktop is the common case, and there the sinc scaler spends most of its time on filter taps
// a 2:1 step lets us share (the filter is symmetric) and on colour it computes pixel by pixel.
#pragma once

#include <cstdint>
#include <vector>

namespace clipwell {

// Taps on each side of an output sample: the same truncated sinc the general scaler uses for
// a 2:1 step (20 source samples each way).
constexpr int kHalfScaleTaps = 20;

namespace half_scale {
struct Kernels;
}

// One instance per capture thread; keeps its planes between pictures.
class HalfScaler {
 public:
  // With no kernels given, the fastest this processor runs.
  explicit HalfScaler(const half_scale::Kernels* kernels = nullptr);

  // `src` is 32-bit B, G, R, unused (the X server's byte order on a little-endian machine);
  // width and height even. Writes width/2 x height/2 I420 in BT.601 studio range: colour
  // from each 2x2 block, then every plane through the sinc filter. False when the size is
  // not a multiple of 4 or is too small to filter.
  bool Scale(const uint8_t* src, int srcStride, int width, int height, uint8_t* const dst[3],
             const int dstStride[3]);

  // The filter's weights (Q14, both sides together sum to 16384).
  static const int16_t* Weights();

 private:
  void HalvePlane(const int16_t* src, int width, int height, uint8_t* dst, int dstStride);
  const half_scale::Kernels* kernels_;
  std::vector<int16_t> luma_, blue_, red_;  // full-size luma, 2x2 colour (U and V)
  std::vector<int16_t> column_, even_, odd_;
};

namespace half_scale {
// The row kernels, plain and AVX2 (same integer arithmetic, same results).
struct Kernels {
  // Two desktop rows into two luma rows and one row of each colour plane (8-bit values).
  void (*convert)(const uint8_t* row0, const uint8_t* row1, int width, int16_t* y0, int16_t* y1,
                  int16_t* u, int16_t* v);
  // One filtered row at 16x scale: sum over k of w[k] * (above[k][x] + below[k][x]).
  void (*vertical)(const int16_t* const* above, const int16_t* const* below, const int16_t* w,
                   int width, int16_t* out);
  // One output row from a filtered row split into its even and odd samples (each padded with
  // the edge values on both sides).
  void (*horizontal)(const int16_t* even, const int16_t* odd, const int16_t* w, int outWidth,
                     uint8_t* out);
};
const Kernels& Plain();
const Kernels* Avx2();  // null where the machine has no AVX2
}  // namespace half_scale

}  // namespace clipwell

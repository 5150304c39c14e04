// The row kernels in AVX2. Built with -mavx2 and called only after the processor said it has
// it; nothing here is shared with the plain unit (see half_scale_rows.inc).
#include <immintrin.h>

#include "half_scale.h"

namespace clipwell {

#include "half_scale_rows.inc"

namespace half_scale {
namespace {

inline __m256i WeightPair(const int16_t* w, int k) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<uint16_t>(w[k]) |
                                            (static_cast<uint32_t>(static_cast<uint16_t>(w[k + 1]))
                                             << 16)));
}

inline __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 16 outputs a step; taps two at a time, interleaved for one multiply-add.
void Vertical(const uint8_t* const* above, const uint8_t* const* below, const int16_t* w,
              int width, int16_t* out) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i lo = _mm256_set1_epi32(1 << 9), hi = lo;
    for (int k = 0; k < kHalfScaleTaps; k += 2) {
      const __m256i s0 = _mm256_add_epi16(Widen(above[k] + x), Widen(below[k] + x));
      const __m256i s1 = _mm256_add_epi16(Widen(above[k + 1] + x), Widen(below[k + 1] + x));
      const __m256i pair = WeightPair(w, k);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), pair));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), pair));
    }
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  VerticalFrom(above, below, w, x, width, out);
}

inline __m256i PairAt(const int16_t* even, const int16_t* odd, int k, int i) {
  const int m = k / 2;
  return (k % 2 == 0) ? _mm256_adds_epi16(Load16(even + i - m), Load16(odd + i + m))
                      : _mm256_adds_epi16(Load16(odd + i - m - 1), Load16(even + i + m + 1));
}

void Horizontal(const int16_t* even, const int16_t* odd, const int16_t* w, int outWidth,
                uint8_t* out) {
  int i = 0;
  for (; i + 16 <= outWidth; i += 16) {
    __m256i lo = _mm256_set1_epi32(1 << 17), hi = lo;
    for (int k = 0; k < kHalfScaleTaps; k += 2) {
      const __m256i s0 = PairAt(even, odd, k, i);
      const __m256i s1 = PairAt(even, odd, k + 1, i);
      const __m256i pair = WeightPair(w, k);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), pair));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), pair));
    }
    const __m256i words =
        _mm256_packs_epi32(_mm256_srai_epi32(lo, 18), _mm256_srai_epi32(hi, 18));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words),
                                                   _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  HorizontalFrom(even, odd, w, i, outWidth, out);
}

const Kernels kKernels{ConvertRows, Vertical, Horizontal};

}  // namespace

const Kernels* Avx2Kernels() { return &kKernels; }
}  // namespace half_scale

}  // namespace clipwell

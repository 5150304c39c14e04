// The row kernels in AVX2. Built with -mavx2 and called only after the processor said it has
// it; nothing here is shared with the plain unit (see half_scale_rows.inc).
#include <immintrin.h>

#include "half_scale.h"

namespace clipwell {

#include "half_scale_rows.inc"

namespace half_scale {
namespace {

// Puts w[k] in the low word and w[k + 1] in the high word of every 32-bit lane, matching samples
// interleaved as s0, s1. The uint16_t casts stop a negative w[k] from sign-extending over its
// neighbour.
inline __m256i WeightPair(const int16_t* w, int k) {
  return _mm256_set1_epi32(
      static_cast<int>(static_cast<uint16_t>(w[k]) |
                       (static_cast<uint32_t>(static_cast<uint16_t>(w[k + 1])) << 16)));
}

// Unaligned loads are needed because the tap offsets start reads at arbitrary samples.
inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i Pack(int lowWord, int highWord) {
  return _mm256_set1_epi32(
      static_cast<int>(static_cast<uint16_t>(lowWord) |
                       (static_cast<uint32_t>(static_cast<uint16_t>(highWord)) << 16)));
}

// Eight pixels' luma as 32-bit values: each pixel is the words (B, R) and (G, x).
inline __m256i Luma8(__m256i br, __m256i gx) {
  // The zero weight beside kYG cancels the fourth byte, whatever it holds.
  const __m256i y =
      _mm256_add_epi32(_mm256_madd_epi16(br, Pack(kYB, kYR)), _mm256_madd_epi16(gx, Pack(kYG, 0)));
  // The constant adds the black level 16 and half a unit for rounding at 15 fraction bits: a black
  // pixel gives (16 * 32768 + 16384) >> 15 = 16.
  return _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_set1_epi32((16 << 15) + (1 << 14))), 15);
}

// Four 2x2 blocks of one colour from two rows' summed words, for two groups of eight pixels;
// the blocks come out in order.
inline __m256i Colour8(__m256i brA, __m256i gxA, __m256i brB, __m256i gxB, int cb, int cr, int cg) {
  const __m256i a =
      _mm256_add_epi32(_mm256_madd_epi16(brA, Pack(cb, cr)), _mm256_madd_epi16(gxA, Pack(cg, 0)));
  const __m256i b =
      _mm256_add_epi32(_mm256_madd_epi16(brB, Pack(cb, cr)), _mm256_madd_epi16(gxB, Pack(cg, 0)));
  __m256i blocks = _mm256_hadd_epi32(a, b);  // blocks 0 1 4 5 2 3 6 7
  // The horizontal add works within each 128-bit half, which leaves blocks 2, 3 and 4, 5 swapped;
  // this index list swaps them back.
  blocks = _mm256_permutevar8x32_epi32(blocks, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  // The shift is two more than luma's 15 because each block sums four pixels. Black gives the
  // neutral value 128.
  return _mm256_srai_epi32(_mm256_add_epi32(blocks, _mm256_set1_epi32((128 << 17) + (1 << 16))),
                           17);
}

// 16 pixels of two rows a step.
void Convert(const uint8_t* row0, const uint8_t* row1, int width, int16_t* y0, int16_t* y1,
             int16_t* u, int16_t* v) {
  // Masking keeps bytes 0 and 2 of a pixel as words, and shifting right by 8 keeps bytes 1 and 3:
  // B, G, R = 10, 20, 30 becomes (10, 30) and (20, x).
  const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i p0a = Load32(row0 + 4 * x), p0b = Load32(row0 + 4 * x + 32);
    const __m256i p1a = Load32(row1 + 4 * x), p1b = Load32(row1 + 4 * x + 32);
    const __m256i br0a = _mm256_and_si256(p0a, lowBytes), gx0a = _mm256_srli_epi16(p0a, 8);
    const __m256i br0b = _mm256_and_si256(p0b, lowBytes), gx0b = _mm256_srli_epi16(p0b, 8);
    const __m256i br1a = _mm256_and_si256(p1a, lowBytes), gx1a = _mm256_srli_epi16(p1a, 8);
    const __m256i br1b = _mm256_and_si256(p1b, lowBytes), gx1b = _mm256_srli_epi16(p1b, 8);
    // The pack interleaves its inputs by 128-bit half; 0xd8 swaps the middle quarters so the 16
    // pixels are in order again.
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(y0 + x),
        _mm256_permute4x64_epi64(_mm256_packs_epi32(Luma8(br0a, gx0a), Luma8(br0b, gx0b)), 0xd8));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(y1 + x),
        _mm256_permute4x64_epi64(_mm256_packs_epi32(Luma8(br1a, gx1a), Luma8(br1b, gx1b)), 0xd8));
    // Two bytes sum to at most 510, so 16-bit lanes cannot overflow.
    const __m256i brA = _mm256_add_epi16(br0a, br1a), gxA = _mm256_add_epi16(gx0a, gx1a);
    const __m256i brB = _mm256_add_epi16(br0b, br1b), gxB = _mm256_add_epi16(gx0b, gx1b);
    const __m256i us = Colour8(brA, gxA, brB, gxB, kUB, kUR, kUG);
    const __m256i vs = Colour8(brA, gxA, brB, gxB, kVB, kVR, kVG);
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packs_epi32(us, vs), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  // The shared row code finishes from x: a width of 40 leaves x = 32 and eight pixels.
  ConvertFrom(row0, row1, x, width, y0, y1, u, v);
}

// 16 outputs a step; taps two at a time, interleaved for one multiply-add.
void Vertical(const int16_t* const* above, const int16_t* const* below, const int16_t* w, int width,
              int16_t* out) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    // Starts at half of 1 << 10 for rounding. The weights carry 14 fraction bits and the shift
    // drops 10, leaving 16x scale: a flat 200 comes out as 3200.
    __m256i lo = _mm256_set1_epi32(1 << 9), hi = lo;
    for (int k = 0; k < kHalfScaleTaps; k += 2) {
      const __m256i s0 = _mm256_add_epi16(Load16(above[k] + x), Load16(below[k] + x));
      const __m256i s1 = _mm256_add_epi16(Load16(above[k + 1] + x), Load16(below[k + 1] + x));
      const __m256i pair = WeightPair(w, k);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), pair));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), pair));
    }
    // No reordering is needed here: the unpacks and this pack all work within 128-bit halves, so
    // the pack undoes their split.
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  VerticalFrom(above, below, w, x, width, out);
}

// Tap k of output i pairs columns 2i - k and 2i + 1 + k, and its parity decides which array holds
// which. For i = 10, k = 3 these are columns 17 and 24, found at odd[8] and even[12].
inline __m256i PairAt(const int16_t* even, const int16_t* odd, int k, int i) {
  const int m = k / 2;
  return (k % 2 == 0) ? _mm256_adds_epi16(Load16(even + i - m), Load16(odd + i + m))
                      : _mm256_adds_epi16(Load16(odd + i - m - 1), Load16(even + i + m + 1));
}

void Horizontal(const int16_t* even, const int16_t* odd, const int16_t* w, int outWidth,
                uint8_t* out) {
  int i = 0;
  for (; i + 16 <= outWidth; i += 16) {
    // The shift of 18 removes the 14 weight bits and the 4 bits of 16x scale, so 3200 returns to
    // 200; the start value is half of that divisor.
    __m256i lo = _mm256_set1_epi32(1 << 17), hi = lo;
    for (int k = 0; k < kHalfScaleTaps; k += 2) {
      const __m256i s0 = PairAt(even, odd, k, i);
      const __m256i s1 = PairAt(even, odd, k + 1, i);
      const __m256i pair = WeightPair(w, k);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s0, s1), pair));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s0, s1), pair));
    }
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 18), _mm256_srai_epi32(hi, 18));
    // Negative weights can push a result below 0 or above 255 at sharp edges, and the unsigned
    // pack clamps it. The permute then gathers the 16 distinct bytes into the low half, which is
    // all that is stored.
    const __m256i bytes =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  HorizontalFrom(even, odd, w, i, outWidth, out);
}

// The initialisers are positional, so they must follow the field order of Kernels.
const Kernels kKernels{Convert, Vertical, Horizontal};

}  // namespace

const Kernels* Avx2Kernels() { return &kKernels; }
}  // namespace half_scale

}  // namespace clipwell

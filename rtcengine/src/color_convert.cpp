// Conversions between planar YUV 4:2:0 and packed B, G, R bytes by fixed pixel rules.
// Layout of a w x h frame: Y (w x h), U at w x h, V at w x h x 5 / 4, each chroma plane
// (w / 2) x (h / 2) with rows of w / 2 samples. An odd last column or row has no chroma of its
// own, so no size ever touches more than w x h x 3 / 2 bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "color_convert.h"
#include "qvrtc/IRtcEngine.h"

namespace {

bool SizeOk(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  // The packed frame (3 bytes a pixel) must stay addressable with int arithmetic.
  return static_cast<int64_t>(width) * height <= INT_MAX / 3;
}

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Exact decompositions of the double-precision rules:
//   R = trunc(Y + 1.4022 (V-128)), B = trunc(Y + 1.771 (U-128)), both clamped.
// Neither product lands within 1e-4 of an integer except at 0, so trunc(Y + f) clamped equals
// Y + floor(f) clamped. G = trunc((Y - 0.3456 (U-128)) - 0.7145 (V-128)) is exact the same way
// unless 3456 u + 7145 v is a multiple of 10000; those few (U, V) pairs take the double path.
struct YuvTables {
  int16_t r[256];
  int16_t b[256];
  int16_t g[65536];       // index U * 256 + V
  uint8_t gExact[65536];  // 1: computed in double per pixel
  double gu[256];
  double gv[256];
  YuvTables() {
    for (int i = 0; i < 256; ++i) {
      r[i] = static_cast<int16_t>(std::floor(1.4022 * (i - 128)));
      b[i] = static_cast<int16_t>(std::floor(1.771 * (i - 128)));
      gu[i] = 0.3456 * (i - 128);
      gv[i] = 0.7145 * (i - 128);
    }
    for (int u = 0; u < 256; ++u) {
      for (int v = 0; v < 256; ++v) {
        int s = 3456 * (u - 128) + 7145 * (v - 128);
        // floor(-s / 10000) in integers.
        int q = -s >= 0 ? (-s) / 10000 : -((s + 9999) / 10000);
        g[u * 256 + v] = static_cast<int16_t>(q);
        gExact[u * 256 + v] = (s % 10000 == 0 && s != 0) ? 1 : 0;
      }
    }
  }
};

const YuvTables& Tables() {
  static const YuvTables t;
  return t;
}

// Per chroma sample of one chroma row: the R, G and B offsets added to Y. A G offset of
// kExactG marks a sample whose G must be computed in double precision pixel by pixel.
constexpr int16_t kExactG = 0x7FFF;

void ChromaOffsets(const uint8_t* u, const uint8_t* v, int cw, int16_t* ro, int16_t* go,
                   int16_t* bo) {
  const YuvTables& t = Tables();
  for (int i = 0; i < cw; ++i) {
    const int U = u[i], V = v[i];
    const int idx = (U << 8) | V;
    ro[i] = t.r[V];
    bo[i] = t.b[U];
    go[i] = t.gExact[idx] ? kExactG : t.g[idx];
  }
}

inline void PixelToBgr(int Y, int U, int V, int16_t ro, int16_t go, int16_t bo, uint8_t* out) {
  int G;
  if (__builtin_expect(go == kExactG, 0)) {
    const YuvTables& t = Tables();
    G = static_cast<int>(static_cast<double>(Y) - t.gu[U] - t.gv[V]);
  } else {
    G = Y + go;
  }
  out[0] = Clamp(Y + bo);
  out[1] = Clamp(G);
  out[2] = Clamp(Y + ro);
}

void BgrRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, const int16_t* ro,
                  const int16_t* go, const int16_t* bo, uint8_t* out, int from, int to) {
  for (int x = from; x < to; ++x)
    PixelToBgr(y[x], u[x >> 1], v[x >> 1], ro[x >> 1], go[x >> 1], bo[x >> 1], out + 3 * x);
}

void YRowScalar(const uint8_t* in, uint8_t* yr, int from, int to) {
  for (int x = from; x < to; ++x) {
    const uint32_t B = in[3 * x], G = in[3 * x + 1], R = in[3 * x + 2];
    yr[x] = static_cast<uint8_t>(((1224 * R) >> 12) + ((2404 * G) >> 12) + ((469 * B) >> 12));
  }
}

// One chroma row from the packed row that holds its samples: block cx samples pixel 2 cx + 1.
void ChromaRowScalar(const uint8_t* in, uint8_t* ur, uint8_t* vr, int /*width*/, int from, int to) {
  for (int cx = from; cx < to; ++cx) {
    const int x = 2 * cx + 1;
    const int B = in[3 * x], G = in[3 * x + 1], R = in[3 * x + 2];
    ur[cx] = static_cast<uint8_t>(B / 2 - ((692 * R) >> 12) - ((1356 * G) >> 12) + 128);
    vr[cx] = static_cast<uint8_t>(R / 2 - ((1731 * G) >> 12) - ((334 * B) >> 12) + 128);
  }
}

#if defined(__x86_64__)
// Shuffle masks between three 16-byte planes and 48 packed bytes (3 bytes a pixel).
struct Masks {
  alignas(16) uint8_t pack[3][3][16];    // [out register][channel][byte]
  alignas(16) uint8_t unpack[3][3][16];  // [channel][in register][byte]
  Masks() {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 16; ++j) {
          const int i = 16 * k + j;
          pack[k][c][j] = (i % 3 == c) ? static_cast<uint8_t>(i / 3) : 0x80;
        }
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 16; ++j) {
          const int src = 3 * j + c;
          unpack[c][k][j] = (src / 16 == k) ? static_cast<uint8_t>(src % 16) : 0x80;
        }
  }
};
const Masks& M() {
  static const Masks m;
  return m;
}

__attribute__((target("ssse3"))) inline __m128i Shuf(__m128i a, const uint8_t* mask) {
  return _mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
}

__attribute__((target("ssse3"))) void BgrRowSsse3(const uint8_t* y, const uint8_t* u,
                                                  const uint8_t* v, const int16_t* ro,
                                                  const int16_t* go, const int16_t* bo,
                                                  uint8_t* out, int width) {
  const Masks& m = M();
  const __m128i zero = _mm_setzero_si128();
  const __m128i exact = _mm_set1_epi16(kExactG);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const int c = x >> 1;
    const __m128i g8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(go + c));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(g8, exact))) {
      BgrRowScalar(y, u, v, ro, go, bo, out, x, x + 16);
      continue;
    }
    const __m128i r8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ro + c));
    const __m128i b8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bo + c));
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
    const __m128i R = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(r8, r8)),
                                       _mm_add_epi16(yhi, _mm_unpackhi_epi16(r8, r8)));
    const __m128i G = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(g8, g8)),
                                       _mm_add_epi16(yhi, _mm_unpackhi_epi16(g8, g8)));
    const __m128i B = _mm_packus_epi16(_mm_add_epi16(ylo, _mm_unpacklo_epi16(b8, b8)),
                                       _mm_add_epi16(yhi, _mm_unpackhi_epi16(b8, b8)));
    for (int k = 0; k < 3; ++k) {
      const __m128i o = _mm_or_si128(_mm_or_si128(Shuf(B, m.pack[k][0]), Shuf(G, m.pack[k][1])),
                                     Shuf(R, m.pack[k][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * k), o);
    }
  }
  BgrRowScalar(y, u, v, ro, go, bo, out, x, width);
}

// (c x X) >> 12 for X in 0..255 as the high half of (X << 4) x c.
__attribute__((target("ssse3"))) inline __m128i Term(__m128i x16, int c) {
  return _mm_mulhi_epu16(_mm_slli_epi16(x16, 4), _mm_set1_epi16(static_cast<int16_t>(c)));
}

__attribute__((target("ssse3"))) inline void Deinterleave(const uint8_t* in, __m128i* B, __m128i* G,
                                                          __m128i* R) {
  const Masks& m = M();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
  __m128i* outs[3] = {B, G, R};
  for (int ch = 0; ch < 3; ++ch)
    *outs[ch] = _mm_or_si128(_mm_or_si128(Shuf(a, m.unpack[ch][0]), Shuf(b, m.unpack[ch][1])),
                             Shuf(c, m.unpack[ch][2]));
}

__attribute__((target("ssse3"))) void YRowSsse3(const uint8_t* in, uint8_t* yr, int width) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i B, G, R;
    Deinterleave(in + 3 * x, &B, &G, &R);
    __m128i lo = _mm_add_epi16(_mm_add_epi16(Term(_mm_unpacklo_epi8(R, zero), 1224),
                                             Term(_mm_unpacklo_epi8(G, zero), 2404)),
                               Term(_mm_unpacklo_epi8(B, zero), 469));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(Term(_mm_unpackhi_epi8(R, zero), 1224),
                                             Term(_mm_unpackhi_epi8(G, zero), 2404)),
                               Term(_mm_unpackhi_epi8(B, zero), 469));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yr + x), _mm_packus_epi16(lo, hi));
  }
  YRowScalar(in, yr, x, width);
}

__attribute__((target("ssse3"))) void ChromaRowSsse3(const uint8_t* in, uint8_t* ur, uint8_t* vr,
                                                     int width, int cw) {
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  const __m128i c128 = _mm_set1_epi16(128);
  int cx = 0;
  // 16 pixels give 8 blocks; their odd pixels are the samples (all inside the row).
  for (; 2 * cx + 16 <= width && cx + 8 <= cw; cx += 8) {
    __m128i B, G, R;
    Deinterleave(in + 3 * (2 * cx), &B, &G, &R);
    // The odd bytes, as 16-bit values.
    B = _mm_srli_epi16(B, 8);
    G = _mm_srli_epi16(G, 8);
    R = _mm_srli_epi16(R, 8);
    __m128i U = _mm_add_epi16(
        _mm_sub_epi16(_mm_sub_epi16(_mm_srli_epi16(B, 1), Term(R, 692)), Term(G, 1356)), c128);
    __m128i V = _mm_add_epi16(
        _mm_sub_epi16(_mm_sub_epi16(_mm_srli_epi16(R, 1), Term(G, 1731)), Term(B, 334)), c128);
    U = _mm_packus_epi16(_mm_and_si128(U, lowByte), _mm_setzero_si128());
    V = _mm_packus_epi16(_mm_and_si128(V, lowByte), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(ur + cx), U);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vr + cx), V);
  }
  ChromaRowScalar(in, ur, vr, width, cx, cw);
}

// AVX2 kernels. Every row pair shares its chroma samples; 32 pixels a turn, each 256-bit
// register holding pixels 0-15 in its low lane and 16-31 in its high lane, so the in-lane byte
// shuffles of the 16-pixel code apply unchanged.
// The same masks, each twice over for the two lanes, fixed at compile time so that the
// shuffles take them straight from memory.
struct Masks2 {
  alignas(32) uint8_t pack[3][3][32];
  alignas(32) uint8_t unpack[3][3][32];
};
constexpr Masks2 MakeMasks2() {
  Masks2 m{};
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 32; ++j) {
        const int i = 16 * k + j % 16;
        m.pack[k][c][j] = (i % 3 == c) ? static_cast<uint8_t>(i / 3) : 0x80;
      }
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 32; ++j) {
        const int src = 3 * (j % 16) + c;
        m.unpack[c][k][j] = (src / 16 == k) ? static_cast<uint8_t>(src % 16) : 0x80;
      }
  return m;
}
constexpr Masks2 kMasks2 = MakeMasks2();

__attribute__((target("avx2"))) inline __m256i Shuf2(__m256i a, const uint8_t* mask) {
  return _mm256_shuffle_epi8(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(mask)));
}

__attribute__((target("avx2"))) inline __m256i Load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

__attribute__((target("avx2"))) inline void Store2(uint8_t* lo, uint8_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

// The R, G and B offsets of 8 chroma samples as 32-bit lanes. R = floor(1.4022 dv) and
// B = floor(1.771 dv) as multiplications by 2^20-scaled constants (exact for every dv in
// -128..127: no product lies within 2e-4 of an integer except at 0, far more than the scaling
// error). G = floor(-s / 10000) with s = 3456 du + 7145 dv through single precision (exact: a
// quotient that is not an integer lies at least 1e-4 from one, and |s| < 2^21). Where s is a
// non-zero multiple of 10000 the double rule may round either way: `exact` marks those lanes.
__attribute__((target("avx2"))) inline void Offsets8(__m128i u8, __m128i v8, __m256i* r, __m256i* g,
                                                     __m256i* b, __m256i* exact) {
  const __m256i c128 = _mm256_set1_epi32(128);
  const __m256i du = _mm256_sub_epi32(_mm256_cvtepu8_epi32(u8), c128);
  const __m256i dv = _mm256_sub_epi32(_mm256_cvtepu8_epi32(v8), c128);
  *r = _mm256_srai_epi32(_mm256_mullo_epi32(dv, _mm256_set1_epi32(1470313)), 20);
  *b = _mm256_srai_epi32(_mm256_mullo_epi32(du, _mm256_set1_epi32(1857028)), 20);
  const __m256i negS = _mm256_sub_epi32(
      _mm256_setzero_si256(), _mm256_add_epi32(_mm256_mullo_epi32(du, _mm256_set1_epi32(3456)),
                                               _mm256_mullo_epi32(dv, _mm256_set1_epi32(7145))));
  const __m256i q = _mm256_cvttps_epi32(
      _mm256_floor_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(negS), _mm256_set1_ps(1.0f / 10000))));
  *g = q;
  const __m256i multiple =
      _mm256_cmpeq_epi32(negS, _mm256_mullo_epi32(q, _mm256_set1_epi32(10000)));
  const __m256i zero = _mm256_cmpeq_epi32(negS, _mm256_setzero_si256());
  *exact = _mm256_or_si256(*exact, _mm256_andnot_si256(zero, multiple));
}

// 16 offsets as 16-bit lanes in sample order, from two sets of 8.
__attribute__((target("avx2"))) inline __m256i Pack16(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// Y plus each pixel's offset (every sample serves two pixels), clamped to 0..255.
__attribute__((target("avx2"))) inline __m256i Channel32(__m256i ylo, __m256i yhi, __m256i o) {
  return _mm256_packus_epi16(_mm256_add_epi16(ylo, _mm256_unpacklo_epi16(o, o)),
                             _mm256_add_epi16(yhi, _mm256_unpackhi_epi16(o, o)));
}

// One row of 32 pixels from its Y bytes and the 16 samples' offsets.
__attribute__((target("avx2"))) inline void Bgr32(const uint8_t* y, __m256i r16, __m256i g16,
                                                  __m256i b16, uint8_t* out) {
  const Masks2& m = kMasks2;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i ylo = _mm256_unpacklo_epi8(yv, zero), yhi = _mm256_unpackhi_epi8(yv, zero);
  const __m256i B = Channel32(ylo, yhi, b16), G = Channel32(ylo, yhi, g16),
                R = Channel32(ylo, yhi, r16);
  for (int k = 0; k < 3; ++k) {
    const __m256i o = _mm256_or_si256(
        _mm256_or_si256(Shuf2(B, m.pack[k][0]), Shuf2(G, m.pack[k][1])), Shuf2(R, m.pack[k][2]));
    Store2(out + 16 * k, out + 48 + 16 * k, o);
  }
}

// The exact rule for pixels [from, to) of a row whose samples start at u, v.
void BgrRowExact(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int from,
                 int to) {
  for (int x = from; x < to; ++x) {
    const double Y = y[x];
    const int du = u[x >> 1] - 128, dv = v[x >> 1] - 128;
    out[3 * x] = Clamp(static_cast<int>(Y + 1.771 * du));
    out[3 * x + 1] = Clamp(static_cast<int>(Y - 0.3456 * du - 0.7145 * dv));
    out[3 * x + 2] = Clamp(static_cast<int>(Y + 1.4022 * dv));
  }
}

// One or two rows (y1 null for one) that share the samples u, v (at least (width + 1) / 2).
__attribute__((target("avx2"))) void BgrRowsAvx2(const uint8_t* y0, const uint8_t* y1,
                                                 const uint8_t* u, const uint8_t* v, uint8_t* out0,
                                                 uint8_t* out1, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const int c = x >> 1;
    const __m128i u16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
    const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
    __m256i ra, ga, ba, rb, gb, bb, exact = _mm256_setzero_si256();
    Offsets8(u16, v16, &ra, &ga, &ba, &exact);
    Offsets8(_mm_srli_si128(u16, 8), _mm_srli_si128(v16, 8), &rb, &gb, &bb, &exact);
    if (__builtin_expect(!_mm256_testz_si256(exact, exact), 0)) {
      BgrRowExact(y0, u, v, out0, x, x + 32);
      if (y1) BgrRowExact(y1, u, v, out1, x, x + 32);
      continue;
    }
    const __m256i r16 = Pack16(ra, rb), g16 = Pack16(ga, gb), b16 = Pack16(ba, bb);
    Bgr32(y0 + x, r16, g16, b16, out0 + 3 * x);
    if (y1) Bgr32(y1 + x, r16, g16, b16, out1 + 3 * x);
  }
  BgrRowExact(y0, u, v, out0, x, width);
  if (y1) BgrRowExact(y1, u, v, out1, x, width);
}

__attribute__((target("avx2"))) inline void Deinterleave2(const uint8_t* in, __m256i* B, __m256i* G,
                                                          __m256i* R) {
  const Masks2& m = kMasks2;
  const __m256i a = Load2(in, in + 48), b = Load2(in + 16, in + 64), c = Load2(in + 32, in + 80);
  __m256i* outs[3] = {B, G, R};
  for (int ch = 0; ch < 3; ++ch)
    *outs[ch] =
        _mm256_or_si256(_mm256_or_si256(Shuf2(a, m.unpack[ch][0]), Shuf2(b, m.unpack[ch][1])),
                        Shuf2(c, m.unpack[ch][2]));
}

// (c x X) >> 12 as the high half of X x 16 c (below 2^16 for every coefficient here).
__attribute__((target("avx2"))) inline __m256i Term2(__m256i x16, int c) {
  return _mm256_mulhi_epu16(x16, _mm256_set1_epi16(static_cast<int16_t>(c << 4)));
}

__attribute__((target("avx2"))) inline __m256i Luma32(__m256i B, __m256i G, __m256i R) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_add_epi16(_mm256_add_epi16(Term2(_mm256_unpacklo_epi8(R, zero), 1224),
                                                       Term2(_mm256_unpacklo_epi8(G, zero), 2404)),
                                      Term2(_mm256_unpacklo_epi8(B, zero), 469));
  const __m256i hi = _mm256_add_epi16(_mm256_add_epi16(Term2(_mm256_unpackhi_epi8(R, zero), 1224),
                                                       Term2(_mm256_unpackhi_epi8(G, zero), 2404)),
                                      Term2(_mm256_unpackhi_epi8(B, zero), 469));
  return _mm256_packus_epi16(lo, hi);
}

// Y of an even row; Y of the odd row below it and the chroma samples at that row's odd pixels,
// from one read of each. `inOdd` null: the even row alone (an odd last row).
__attribute__((target("avx2"))) void YuvRowsAvx2(const uint8_t* inEven, const uint8_t* inOdd,
                                                 uint8_t* yEven, uint8_t* yOdd, uint8_t* ur,
                                                 uint8_t* vr, int width, int cw) {
  const __m256i lowByte = _mm256_set1_epi16(0x00FF);
  const __m256i c128 = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i B, G, R;
    Deinterleave2(inEven + 3 * x, &B, &G, &R);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yEven + x), Luma32(B, G, R));
    if (!inOdd) continue;
    Deinterleave2(inOdd + 3 * x, &B, &G, &R);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yOdd + x), Luma32(B, G, R));
    // The odd pixels, 16 of them, as 16-bit lanes in order.
    B = _mm256_srli_epi16(B, 8);
    G = _mm256_srli_epi16(G, 8);
    R = _mm256_srli_epi16(R, 8);
    const __m256i U = _mm256_add_epi16(
        _mm256_sub_epi16(_mm256_sub_epi16(_mm256_srli_epi16(B, 1), Term2(R, 692)), Term2(G, 1356)),
        c128);
    const __m256i V = _mm256_add_epi16(
        _mm256_sub_epi16(_mm256_sub_epi16(_mm256_srli_epi16(R, 1), Term2(G, 1731)), Term2(B, 334)),
        c128);
    // [U 0-7, V 0-7 | U 8-15, V 8-15] -> [U 0-15 | V 0-15]
    const __m256i uv = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_and_si256(U, lowByte), _mm256_and_si256(V, lowByte)), 0xD8);
    Store2(ur + x / 2, vr + x / 2, uv);
  }
  YRowScalar(inEven, yEven, x, width);
  if (inOdd) {
    YRowScalar(inOdd, yOdd, x, width);
    ChromaRowScalar(inOdd, ur, vr, width, x / 2, cw);
  }
}

enum Level { kScalar = 0, kSsse3 = 1, kAvx2 = 2 };

Level Detected() {
  if (__builtin_cpu_supports("avx2")) return kAvx2;
  if (__builtin_cpu_supports("ssse3")) return kSsse3;
  return kScalar;
}
std::atomic<int> g_level{-1};

Level Use() {
  int l = g_level.load(std::memory_order_relaxed);
  if (l < 0) {
    l = Detected();
    g_level.store(l, std::memory_order_relaxed);
  }
  return static_cast<Level>(l);
}
bool HaveSsse3() { return Use() >= kSsse3; }
#else
bool HaveSsse3() { return false; }
#endif

}  // namespace

namespace qvrtc {

void ForceConvertLevelForTesting(int level) {
#if defined(__x86_64__)
  g_level.store(level < 0 ? Detected() : std::min<int>(level, Detected()));
#else
  (void)level;
#endif
}

int ConvertLevelInUse() {
#if defined(__x86_64__)
  return Use();
#else
  return 0;
#endif
}

}  // namespace qvrtc

namespace QVRTC {

bool YUV420ToRGB24(unsigned char* y, unsigned char* u, unsigned char* v, unsigned char* rgb,
                   int width, int height) {
  if (!y || !u || !v || !rgb) return false;
  if (!SizeOk(width, height)) return false;
  const int cw = width / 2, ch = height / 2;
  const size_t plane = static_cast<size_t>(cw) * ch;
  int row = 0;
#if defined(__x86_64__)
  // Even widths: each row pair reads its chroma row in place.
  if (Use() == kAvx2 && (width & 1) == 0) {
    for (; row + 1 < height && row / 2 < ch; row += 2) {
      const size_t c = static_cast<size_t>(cw) * (row / 2);
      BgrRowsAvx2(y + static_cast<size_t>(row) * width, y + static_cast<size_t>(row + 1) * width,
                  u + c, v + c, rgb + static_cast<size_t>(row) * width * 3,
                  rgb + static_cast<size_t>(row + 1) * width * 3, width);
    }
  }
#endif
  // Pixel x of chroma row cr reads index cw x cr + x / 2. For an odd width the last pixel's
  // index is the next row's first sample; past the end of the plane (the odd last row, or the
  // last pixel of the last row) it reads the nearest sample inside the plane. A plane with no
  // sample at all (width or height 1) reads neutral chroma.
  const int readW = (width + 1) / 2;
  std::vector<uint8_t> rowU(readW), rowV(readW);
  // Room for a full 8-sample load past the last sample.
  std::vector<int16_t> offsets(3 * static_cast<size_t>(readW + 8), 0);
  int16_t* ro = offsets.data();
  int16_t* go = ro + readW + 8;
  int16_t* bo = go + readW + 8;
  for (; row < height; ++row) {
    // Both rows of a chroma row share its samples and offsets.
    if ((row & 1) == 0 || row == 0) {
      const int cr = row / 2;
      for (int i = 0; i < readW; ++i) {
        const size_t idx = static_cast<size_t>(cw) * cr + i;
        if (idx < plane) {
          rowU[i] = u[idx];
          rowV[i] = v[idx];
        } else if (plane == 0) {
          rowU[i] = rowV[i] = 128;
        } else {
          const size_t near =
              static_cast<size_t>(cw) * (cr < ch ? cr : ch - 1) + (i < cw ? i : cw - 1);
          rowU[i] = u[near];
          rowV[i] = v[near];
        }
      }
#if defined(__x86_64__)
      if (Use() == kAvx2) {
        // Two rows at once when both are there.
        const bool pair = row + 1 < height;
        BgrRowsAvx2(y + static_cast<size_t>(row) * width,
                    pair ? y + static_cast<size_t>(row + 1) * width : nullptr, rowU.data(),
                    rowV.data(), rgb + static_cast<size_t>(row) * width * 3,
                    pair ? rgb + static_cast<size_t>(row + 1) * width * 3 : nullptr, width);
        row += pair ? 1 : 0;
        continue;
      }
#endif
      ChromaOffsets(rowU.data(), rowV.data(), readW, ro, go, bo);
    }
    const uint8_t* yr = y + static_cast<size_t>(row) * width;
    uint8_t* out = rgb + static_cast<size_t>(row) * width * 3;
#if defined(__x86_64__)
    if (HaveSsse3()) {
      BgrRowSsse3(yr, rowU.data(), rowV.data(), ro, go, bo, out, width);
      continue;
    }
#endif
    BgrRowScalar(yr, rowU.data(), rowV.data(), ro, go, bo, out, 0, width);
  }
  return true;
}

bool RGB24ToYUV420(unsigned char* rgb, int /*notRead*/, unsigned char* out, int width, int height) {
  if (!rgb || !out) return false;
  if (!SizeOk(width, height)) return false;
  const size_t plane = static_cast<size_t>(width) * height;
  const int cw = width / 2;
  const int ch = height / 2;
  uint8_t* yo = out;
  uint8_t* uo = out + plane;
  uint8_t* vo = out + plane * 5 / 4;
  const size_t stride = static_cast<size_t>(width) * 3;
#if defined(__x86_64__)
  if (Use() == kAvx2) {
    // Each row pair in one pass: the odd row gives its Y and the pair's chroma from one read.
    // An odd last column or row gives no chroma.
    for (int row = 0; row < height; row += 2) {
      const bool pair = row + 1 < height;
      const int cy = row / 2;
      YuvRowsAvx2(rgb + row * stride, pair ? rgb + (row + 1) * stride : nullptr,
                  yo + static_cast<size_t>(row) * width,
                  pair ? yo + static_cast<size_t>(row + 1) * width : nullptr,
                  uo + static_cast<size_t>(cy) * cw, vo + static_cast<size_t>(cy) * cw, width, cw);
    }
    return true;
  }
#endif
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = rgb + static_cast<size_t>(row) * stride;
    uint8_t* yr = yo + static_cast<size_t>(row) * width;
#if defined(__x86_64__)
    if (HaveSsse3()) {
      YRowSsse3(in, yr, width);
      continue;
    }
#endif
    YRowScalar(in, yr, 0, width);
  }
  // One chroma sample per whole 2x2 block, taken at its lower right pixel; an odd last column
  // or row gives none.
  for (int cy = 0; cy < ch; ++cy) {
    const uint8_t* in = rgb + static_cast<size_t>(2 * cy + 1) * stride;
    uint8_t* ur = uo + static_cast<size_t>(cy) * cw;
    uint8_t* vr = vo + static_cast<size_t>(cy) * cw;
#if defined(__x86_64__)
    if (HaveSsse3()) {
      ChromaRowSsse3(in, ur, vr, width, cw);
      continue;
    }
#endif
    ChromaRowScalar(in, ur, vr, width, 0, cw);
  }
  return true;
}

}  // namespace QVRTC

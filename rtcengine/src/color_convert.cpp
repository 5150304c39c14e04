// Conversions between planar YUV 4:2:0 and packed B, G, R bytes by fixed pixel rules.
// Chroma planes are (w + 1) / 2 x (h + 1) / 2; for even sizes this is the classic layout.
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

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
  int16_t g[65536];    // index U * 256 + V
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

}  // namespace

namespace QVRTC {

bool YUV420ToRGB24(unsigned char* y, unsigned char* u, unsigned char* v, unsigned char* rgb,
                   int width, int height) {
  if (!y || !u || !v || !rgb) return false;
  if (!SizeOk(width, height)) return false;
  const YuvTables& t = Tables();
  const int cw = (width + 1) / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* yr = y + static_cast<size_t>(row) * width;
    const uint8_t* ur = u + static_cast<size_t>(row / 2) * cw;
    const uint8_t* vr = v + static_cast<size_t>(row / 2) * cw;
    uint8_t* out = rgb + static_cast<size_t>(row) * width * 3;
    for (int x = 0; x < width; ++x) {
      const int Y = yr[x];
      const int U = ur[x >> 1];
      const int V = vr[x >> 1];
      const int idx = (U << 8) | V;
      int G;
      if (__builtin_expect(t.gExact[idx], 0)) {
        G = static_cast<int>(static_cast<double>(Y) - t.gu[U] - t.gv[V]);
      } else {
        G = Y + t.g[idx];
      }
      out[0] = Clamp(Y + t.b[U]);
      out[1] = Clamp(G);
      out[2] = Clamp(Y + t.r[V]);
      out += 3;
    }
  }
  return true;
}

bool RGB24ToYUV420(unsigned char* rgb, int /*notRead*/, unsigned char* out, int width,
                   int height) {
  if (!rgb || !out) return false;
  if (!SizeOk(width, height)) return false;
  const size_t plane = static_cast<size_t>(width) * height;
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  uint8_t* yo = out;
  uint8_t* uo = out + plane;
  uint8_t* vo = uo + static_cast<size_t>(cw) * ch;
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = rgb + static_cast<size_t>(row) * width * 3;
    uint8_t* yr = yo + static_cast<size_t>(row) * width;
    for (int x = 0; x < width; ++x) {
      const uint32_t B = in[3 * x], G = in[3 * x + 1], R = in[3 * x + 2];
      yr[x] = static_cast<uint8_t>(((1224 * R) >> 12) + ((2404 * G) >> 12) + ((469 * B) >> 12));
    }
  }
  // One chroma sample per 2x2 block, taken at its lower right pixel (the last column or row
  // for the partial blocks of odd sizes).
  for (int cy = 0; cy < ch; ++cy) {
    const int row = 2 * cy + 1 < height ? 2 * cy + 1 : height - 1;
    const uint8_t* in = rgb + static_cast<size_t>(row) * width * 3;
    uint8_t* ur = uo + static_cast<size_t>(cy) * cw;
    uint8_t* vr = vo + static_cast<size_t>(cy) * cw;
    for (int cx = 0; cx < cw; ++cx) {
      const int x = 2 * cx + 1 < width ? 2 * cx + 1 : width - 1;
      const int B = in[3 * x], G = in[3 * x + 1], R = in[3 * x + 2];
      ur[cx] = static_cast<uint8_t>(B / 2 - ((692 * R) >> 12) - ((1356 * G) >> 12) + 128);
      vr[cx] = static_cast<uint8_t>(R / 2 - ((1731 * G) >> 12) - ((334 * B) >> 12) + 128);
    }
  }
  return true;
}

}  // namespace QVRTC

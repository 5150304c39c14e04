#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "color_convert.h"
#include "qvrtc/IRtcEngine.h"

namespace {

// The chroma index of pixel (x, r): (w / 2) x (r / 2) + x / 2, or, past the end of the
// (w / 2) x (h / 2) plane, the nearest sample inside it; -1 when the plane is empty.
int ChromaIndex(int x, int r, int w, int h) {
  const int cw = w / 2, ch = h / 2;
  if (cw * ch == 0) return -1;
  const int idx = cw * (r / 2) + x / 2;
  if (idx < cw * ch) return idx;
  return cw * std::min(r / 2, ch - 1) + std::min(x / 2, cw - 1);
}

// The pixel rules written out plainly, one pixel at a time, in double precision.
void RefYuvToBgr(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int w, int h) {
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int c = ChromaIndex(x, r, w, h);
      double Y = y[r * w + x], U = c < 0 ? 128 : u[c], V = c < 0 ? 128 : v[c];
      double R = Y + 1.4022 * (V - 128);
      double G = Y - 0.3456 * (U - 128) - 0.7145 * (V - 128);
      double B = Y + 1.771 * (U - 128);
      uint8_t* p = out + 3 * (r * w + x);
      p[0] = clamp(static_cast<int>(B));
      p[1] = clamp(static_cast<int>(G));
      p[2] = clamp(static_cast<int>(R));
    }
}

// Writes Y, and U and V at w h and w h 5 / 4 for each pixel whose column and row are both odd.
void RefBgrToYuv(const uint8_t* in, uint8_t* out, int w, int h) {
  const int cw = w / 2, ch = h / 2;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      int B = in[3 * (r * w + x)], G = in[3 * (r * w + x) + 1], R = in[3 * (r * w + x) + 2];
      out[r * w + x] =
          static_cast<uint8_t>(((1224 * R) >> 12) + ((2404 * G) >> 12) + ((469 * B) >> 12));
    }
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      int x = 2 * cx + 1, r = 2 * cy + 1;
      int B = in[3 * (r * w + x)], G = in[3 * (r * w + x) + 1], R = in[3 * (r * w + x) + 2];
      out[w * h + cy * cw + cx] =
          static_cast<uint8_t>(B / 2 - ((692 * R) >> 12) - ((1356 * G) >> 12) + 128);
      out[w * h * 5 / 4 + cy * cw + cx] =
          static_cast<uint8_t>(R / 2 - ((1731 * G) >> 12) - ((334 * B) >> 12) + 128);
    }
}

// Runs `body` once on each instruction-set path this processor has (plain, SSSE3, AVX2).
template <typename F>
void OnEveryPath(F body) {
  for (int level = 0; level <= 2; ++level) {
    qvrtc::ForceConvertLevelForTesting(level);
    if (qvrtc::ConvertLevelInUse() != level) continue;
    SCOPED_TRACE("path " + std::to_string(level));
    body();
  }
  qvrtc::ForceConvertLevelForTesting(-1);
}

TEST(YuvToRgb, ExamplesOfThePixelRules) {
  struct Case {
    uint8_t y, u, v;
    uint8_t b, g, r;
  } cases[] = {
      {255, 128, 128, 255, 255, 255},
      {0, 128, 255, 0, 0, 178},  // R = 1.4022 x 127 = 178.08, G clamped
      {0, 128, 128, 0, 0, 0},
      {100, 0, 128, 0, 0, 0},  // checked against the plain rule only
      {100, 255, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    uint8_t Y[4] = {c.y, c.y, c.y, c.y}, U = c.u, V = c.v, out[12], ref[12];
    ASSERT_TRUE(QVRTC::YUV420ToRGB24(Y, &U, &V, out, 2, 2));
    RefYuvToBgr(Y, &U, &V, ref, 2, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(ref, ref + 12));
  }
  for (int i = 0; i < 3; ++i) {
    uint8_t Y[4] = {cases[i].y, cases[i].y, cases[i].y, cases[i].y}, U = cases[i].u, V = cases[i].v,
            out[12];
    ASSERT_TRUE(QVRTC::YUV420ToRGB24(Y, &U, &V, out, 2, 2));
    EXPECT_EQ(out[0], cases[i].b);
    EXPECT_EQ(out[1], cases[i].g);
    EXPECT_EQ(out[2], cases[i].r);
  }
}

TEST(YuvToRgb, EveryYuvTripleMatchesTheDoubleRule) {
  // Each 512x2 frame holds 256 chroma samples (all U for one V) and four Y values per sample;
  // 64 frames per V value cover all 2^24 triples.
  const int w = 512, h = 2;
  std::vector<uint8_t> y(w * h), u(256), v(256), out(w * h * 3), ref(w * h * 3);
  for (int i = 0; i < 256; ++i) u[i] = static_cast<uint8_t>(i);
  OnEveryPath([&] {
    for (int vv = 0; vv < 256; ++vv) {
      std::fill(v.begin(), v.end(), static_cast<uint8_t>(vv));
      for (int yb = 0; yb < 256; yb += 4) {
        for (int x = 0; x < w; ++x) {
          y[x] = static_cast<uint8_t>(yb + (x & 1));
          y[w + x] = static_cast<uint8_t>(yb + 2 + (x & 1));
        }
        ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.data(), v.data(), out.data(), w, h));
        RefYuvToBgr(y.data(), u.data(), v.data(), ref.data(), w, h);
        ASSERT_EQ(out, ref) << "V " << vv << " Y from " << yb;
      }
    }
  });
}

TEST(YuvToRgb, RefusesNullPlanesAndBadSizesLeavingTheOutputUntouched) {
  uint8_t y[4] = {1, 2, 3, 4}, u = 128, v = 128, out[12];
  std::fill(out, out + 12, 0xEE);
  EXPECT_FALSE(QVRTC::YUV420ToRGB24(y, nullptr, &v, out, 2, 2));
  EXPECT_FALSE(QVRTC::YUV420ToRGB24(y, &u, &v, out, 0, 2));
  EXPECT_FALSE(QVRTC::YUV420ToRGB24(y, &u, &v, out, -2, 2));
  EXPECT_FALSE(QVRTC::YUV420ToRGB24(y, &u, &v, out, 65536, 65536));  // 3 w h overflows
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(12, 0xEE));
}

TEST(RgbToYuv, WhiteAndTheRoundTripOfGrey) {
  uint8_t white[2 * 2 * 3];
  std::fill(std::begin(white), std::end(white), 255);
  uint8_t out[6];
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(white, 0, out, 2, 2));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 254);  // 76 + 149 + 29
  EXPECT_EQ(out[4], 128);                              // 127 - 43 - 84 + 128
  EXPECT_EQ(out[5], 128);                              // 127 - 107 - 20 + 128
  EXPECT_FALSE(QVRTC::RGB24ToYUV420(white, 0, out, 0, 2));
  EXPECT_FALSE(QVRTC::RGB24ToYUV420(nullptr, 0, out, 2, 2));
}

TEST(RgbToYuv, ChromaIsSampledAtTheLowerRightPixelOfEachBlock) {
  // 4x4, only pixel (1,1) is red: the first chroma sample sees red, the others black.
  std::vector<uint8_t> in(4 * 4 * 3, 0), out(24);
  in[3 * (1 * 4 + 1) + 2] = 255;
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(in.data(), 0, out.data(), 4, 4));
  EXPECT_EQ(out[5], 76);                                   // Y of the red pixel
  EXPECT_EQ(out[16], static_cast<uint8_t>(0 - 43 + 128));  // U of red
  EXPECT_EQ(out[20], static_cast<uint8_t>(127 + 128));     // V of red
  EXPECT_EQ(out[17], 128);
  EXPECT_EQ(out[21], 128);
}

// Golden frames: fixed inputs with their expected bytes.
TEST(Golden, FourByFour) {
  const uint8_t y[16] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240};
  const uint8_t u[4] = {0, 90, 160, 255};
  const uint8_t v[4] = {255, 120, 60, 0};
  std::vector<uint8_t> bgr(48);
  ASSERT_TRUE(QVRTC::YUV420ToRGB24(const_cast<uint8_t*>(y), const_cast<uint8_t*>(u),
                                   const_cast<uint8_t*>(v), bgr.data(), 4, 4));
  // Computed by hand from the rules (e.g. pixel 2: Y 32, U 90, V 120: B = 32 - 67.3 -> 0,
  // G = 32 + 13.13 + 5.72 = 50.85 -> 50, R = 32 - 11.2 = 20.8 -> 20).
  const std::vector<uint8_t> expected = {
      0,   0,   178, 0,   0,   194, 0,   50,  20, 0,   66,  36,   //
      0,   17,  242, 0,   33,  255, 28,  114, 84, 44,  130, 100,  //
      184, 165, 32,  200, 181, 48,  255, 207, 0,  255, 223, 0,    //
      248, 229, 96,  255, 245, 112, 255, 255, 44, 255, 255, 60};
  EXPECT_EQ(bgr, expected);
  std::vector<uint8_t> yuv(24);
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(bgr.data(), 0, yuv.data(), 4, 4));
  const std::vector<uint8_t> expectedYuv = {53,  57,  34,  48,  81,  95,  94,  110,
                                            126, 142, 150, 159, 190, 205, 191, 195,
                                            75,  91,  156, 161, 242, 121, 61,  31};
  EXPECT_EQ(yuv, expectedYuv);
}

TEST(Golden, FiveByFiveKeepsTheTwoByTwoChromaLayout) {
  // U at 25, V at 31 (25 x 5 / 4), each 2 x 2; 37 bytes fit the 37 of 5 x 5 x 3 / 2.
  std::vector<uint8_t> y(25), u(4), v(4), bgr(75), ref(75);
  for (int i = 0; i < 25; ++i) y[i] = static_cast<uint8_t>(i * 10);
  for (int i = 0; i < 4; ++i) {
    u[i] = static_cast<uint8_t>(i * 60);
    v[i] = static_cast<uint8_t>(255 - i * 60);
  }
  ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.data(), v.data(), bgr.data(), 5, 5));
  RefYuvToBgr(y.data(), u.data(), v.data(), ref.data(), 5, 5);
  EXPECT_EQ(bgr, ref);
  // (x 4, r 0) reads index 2, the next chroma row's first sample: V = v[2] = 135.
  EXPECT_EQ(bgr[3 * 4 + 2], 40 + static_cast<int>(1.4022 * (135 - 128)));
  // (x 4, r 4) is past the end: the nearest sample, v[3] = 75, R = 240 - 74.3 = 165.7.
  EXPECT_EQ(bgr[3 * 24 + 2], 165);
  std::vector<uint8_t> yuv(37, 0xEE), yuvRef(37, 0xEE);
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(bgr.data(), 0, yuv.data(), 5, 5));
  RefBgrToYuv(bgr.data(), yuvRef.data(), 5, 5);
  EXPECT_EQ(yuv, yuvRef);
  // Bytes between U's end and V's start stay untouched.
  EXPECT_EQ(yuv[29], 0xEE);
  EXPECT_EQ(yuv[30], 0xEE);
}

TEST(RgbToYuv, ThreeByThreeWritesOneChromaPairInsideThirteenBytes) {
  std::vector<uint8_t> in(27, 255), out(13, 0xEE);
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(in.data(), 0, out.data(), 3, 3));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], 254);
  EXPECT_EQ(out[9], 128);  // U of block (0,0)
  EXPECT_EQ(out[10], 0xEE);
  EXPECT_EQ(out[11], 128);  // V at 9 x 5 / 4
  EXPECT_EQ(out[12], 0xEE);
}

// Buffers of exactly w x h x 3 / 2 (and w x h x 3) bytes: with the address sanitizer any read
// or write outside them fails the run; without it the results still match the plain rule.
TEST(Conversions, EverySmallSizeStaysInsideItsBuffers) {
  std::mt19937 rng(5);
  OnEveryPath([&] {
    for (int w = 1; w <= 9; ++w)
      for (int h = 1; h <= 9; ++h) {
        const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
        std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3), yuv(frame), ref(frame);
        for (auto& b : bgr) b = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < frame; ++i) yuv[i] = ref[i] = static_cast<uint8_t>(i);
        ASSERT_TRUE(QVRTC::RGB24ToYUV420(bgr.data(), 0, yuv.data(), w, h));
        RefBgrToYuv(bgr.data(), ref.data(), w, h);
        EXPECT_EQ(yuv, ref) << w << "x" << h;
        // The planes handed separately, each exactly (w / 2) x (h / 2).
        const size_t cp = static_cast<size_t>(w / 2) * (h / 2);
        // new[0] gives a pointer that owns no byte at all, so the sanitizer sees any use.
        std::vector<uint8_t> y(yuv.begin(), yuv.begin() + w * h);
        std::unique_ptr<uint8_t[]> u(new uint8_t[cp]), v(new uint8_t[cp]);
        for (size_t i = 0; i < cp; ++i)
          u[i] = static_cast<uint8_t>(rng()), v[i] = static_cast<uint8_t>(rng());
        std::vector<uint8_t> out(bgr.size()), back(bgr.size());
        ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.get(), v.get(), out.data(), w, h));
        RefYuvToBgr(y.data(), u.get(), v.get(), back.data(), w, h);
        EXPECT_EQ(out, back) << w << "x" << h;
      }
  });
}

TEST(RgbToYuv, RandomFramesMatchThePlainRule) {
  std::mt19937 rng(7);
  OnEveryPath([&] {
    for (auto [w, h] : {std::pair{2, 2},
                        {6, 4},
                        {7, 3},
                        {1, 1},
                        {33, 17},
                        {64, 64},
                        {49, 5},
                        {1280, 3},
                        {1280, 720},
                        {95, 7},
                        {97, 64}}) {
      std::vector<uint8_t> in(w * h * 3), out(w * h * 3 / 2), ref(out.size());
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(QVRTC::RGB24ToYUV420(in.data(), 0, out.data(), w, h));
      RefBgrToYuv(in.data(), ref.data(), w, h);
      EXPECT_EQ(out, ref) << w << "x" << h;
    }
  });
}

TEST(YuvToRgb, RandomFramesOfOddAndWideSizesMatchThePlainRule) {
  std::mt19937 rng(11);
  OnEveryPath([&] {
    for (auto [w, h] : {std::pair{4, 3},
                        {3, 5},
                        {17, 3},
                        {33, 17},
                        {47, 2},
                        {1280, 4},
                        {1280, 720},
                        {65, 9},
                        {96, 7}}) {
      const int cw = w / 2, ch = h / 2;
      std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch), out(w * h * 3), ref(w * h * 3);
      for (auto* p : {&y, &u, &v})
        for (auto& b : *p) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.data(), v.data(), out.data(), w, h));
      RefYuvToBgr(y.data(), u.data(), v.data(), ref.data(), w, h);
      EXPECT_EQ(out, ref) << w << "x" << h;
    }
  });
}

// Every colour, once at an odd pixel of an odd row, so each one passes both the luma and the
// chroma rule; the frames are wide enough for the vector paths.
TEST(RgbToYuv, EveryColourMatchesThePlainRule) {
  const int w = 8192, h = 2;
  std::vector<uint8_t> in(w * h * 3), out(w * h * 3 / 2), ref(out.size());
  OnEveryPath([&] {
    for (uint32_t base = 0; base < (1u << 24); base += w / 2) {
      for (int x = 0; x < w; ++x) {
        const uint32_t odd = base + x / 2,
                       even = (base * 7 + static_cast<uint32_t>(x) * 2654435761u);
        for (int r = 0; r < h; ++r) {
          const uint32_t c = (r == 1 && (x & 1)) ? odd : even;
          uint8_t* p = &in[3 * (r * w + x)];
          p[0] = static_cast<uint8_t>(c), p[1] = static_cast<uint8_t>(c >> 8),
          p[2] = static_cast<uint8_t>(c >> 16);
        }
      }
      ASSERT_TRUE(QVRTC::RGB24ToYUV420(in.data(), 0, out.data(), w, h));
      RefBgrToYuv(in.data(), ref.data(), w, h);
      ASSERT_EQ(out, ref) << "colours from " << base;
    }
  });
}

}  // namespace

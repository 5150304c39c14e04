#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "qvrtc/IRtcEngine.h"

namespace {

// The pixel rules written out plainly, one pixel at a time, in double precision.
void RefYuvToBgr(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int w, int h) {
  const int cw = (w + 1) / 2;
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      double Y = y[r * w + x], U = u[cw * (r / 2) + x / 2], V = v[cw * (r / 2) + x / 2];
      double R = Y + 1.4022 * (V - 128);
      double G = Y - 0.3456 * (U - 128) - 0.7145 * (V - 128);
      double B = Y + 1.771 * (U - 128);
      uint8_t* p = out + 3 * (r * w + x);
      p[0] = clamp(static_cast<int>(B));
      p[1] = clamp(static_cast<int>(G));
      p[2] = clamp(static_cast<int>(R));
    }
}

void RefBgrToYuv(const uint8_t* in, uint8_t* out, int w, int h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      int B = in[3 * (r * w + x)], G = in[3 * (r * w + x) + 1], R = in[3 * (r * w + x) + 2];
      out[r * w + x] =
          static_cast<uint8_t>(((1224 * R) >> 12) + ((2404 * G) >> 12) + ((469 * B) >> 12));
    }
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      int x = std::min(2 * cx + 1, w - 1), r = std::min(2 * cy + 1, h - 1);
      int B = in[3 * (r * w + x)], G = in[3 * (r * w + x) + 1], R = in[3 * (r * w + x) + 2];
      out[w * h + cy * cw + cx] =
          static_cast<uint8_t>(B / 2 - ((692 * R) >> 12) - ((1356 * G) >> 12) + 128);
      out[w * h + cw * ch + cy * cw + cx] =
          static_cast<uint8_t>(R / 2 - ((1731 * G) >> 12) - ((334 * B) >> 12) + 128);
    }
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

TEST(Golden, FiveByFiveUsesChromaPlanesOfThreeByThree) {
  std::vector<uint8_t> y(25), u(9), v(9), bgr(75), ref(75);
  for (int i = 0; i < 25; ++i) y[i] = static_cast<uint8_t>(i * 10);
  for (int i = 0; i < 9; ++i) {
    u[i] = static_cast<uint8_t>(i * 30);
    v[i] = static_cast<uint8_t>(255 - i * 30);
  }
  ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.data(), v.data(), bgr.data(), 5, 5));
  RefYuvToBgr(y.data(), u.data(), v.data(), ref.data(), 5, 5);
  EXPECT_EQ(bgr, ref);
  // The last column and row use the third chroma column and row.
  EXPECT_EQ(bgr[3 * 4 + 2],
            40 + static_cast<int>(1.4022 * (195 - 128)));  // (x 4, r 0): V = v[2] = 195
  std::vector<uint8_t> yuv(25 + 9 + 9, 0xEE), yuvRef(43, 0xEE);
  ASSERT_TRUE(QVRTC::RGB24ToYUV420(bgr.data(), 0, yuv.data(), 5, 5));
  RefBgrToYuv(bgr.data(), yuvRef.data(), 5, 5);
  EXPECT_EQ(yuv, yuvRef);
}

TEST(RgbToYuv, RandomFramesMatchThePlainRule) {
  std::mt19937 rng(7);
  for (auto [w, h] :
       {std::pair{2, 2}, {6, 4}, {7, 3}, {1, 1}, {33, 17}, {64, 64}, {49, 5}, {1280, 3}}) {
    std::vector<uint8_t> in(w * h * 3), out(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)),
        ref(out.size());
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(QVRTC::RGB24ToYUV420(in.data(), 0, out.data(), w, h));
    RefBgrToYuv(in.data(), ref.data(), w, h);
    EXPECT_EQ(out, ref) << w << "x" << h;
  }
}

TEST(YuvToRgb, RandomFramesOfOddAndWideSizesMatchThePlainRule) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {17, 3}, {33, 17}, {47, 2}, {1280, 4}}) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch), out(w * h * 3), ref(w * h * 3);
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(QVRTC::YUV420ToRGB24(y.data(), u.data(), v.data(), out.data(), w, h));
    RefYuvToBgr(y.data(), u.data(), v.data(), ref.data(), w, h);
    EXPECT_EQ(out, ref) << w << "x" << h;
  }
}

}  // namespace

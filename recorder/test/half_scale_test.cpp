/*
 * Runs HalfScaler over generated desktop pictures and checks the I420 output, which has half the
 * width and height. Halve drives the scaler for the picture tests, either with a chosen set of
 * kernels or with the default. Its result is compared byte for byte between kernel sets, by
 * signal-to-noise ratio against libswscale, and with exact values for flat colours. The
 * comparisons read the planes as one unpadded run of bytes, so they depend on the tight layout
 * that I420 sets up. Vector checks are left out when Avx2() returns null.
 */
#include "half_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using clipwell::HalfScaler;

// A desktop-like picture in B, G, R, x bytes: flat windows, hard edges, one-pixel lines and a
// patch of noise, so a misplaced tap or a wrong plane shows.
std::vector<uint8_t> Desktop(int width, int height, uint32_t seed) {
  // The fixed seed makes the picture repeatable. Width and height must be at least 3, or the
  // window size below takes a remainder by zero.
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
  std::mt19937 rng(seed);
  auto put = [&](int x, int y, uint32_t c) {
    uint8_t* q = &p[(static_cast<size_t>(y) * width + x) * 4];
    // The fourth byte is non-zero, so a kernel that mixes it into a colour changes the result.
    q[0] = c & 0xff, q[1] = (c >> 8) & 0xff, q[2] = (c >> 16) & 0xff, q[3] = 0x5a;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) put(x, y, 0x284660);
  for (int n = 0; n < 40; ++n) {
    const int x0 = rng() % width, y0 = rng() % height;
    const int w = 1 + rng() % (width / 3), h = 1 + rng() % (height / 3);
    const uint32_t c = rng();
    for (int y = y0; y < std::min(height, y0 + h); ++y)
      for (int x = x0; x < std::min(width, x0 + w); ++x) put(x, y, c);
  }
  for (int y = 0; y < height; y += 7)
    for (int x = 0; x < width; ++x) put(x, y, 0xffffff);
  // Noise goes in last, over the lower right quarter, so it covers the windows and lines already
  // drawn there.
  for (int y = height / 2; y < height; ++y)
    for (int x = width / 2; x < width; ++x) put(x, y, rng());
  return p;
}

// The planes point into data. Moving an I420 keeps them valid because the vector hands over its
// buffer, but a copy's planes would still point at the source's buffer.
struct I420 {
  int width, height;
  std::vector<uint8_t> data;
  uint8_t* planes[4];
  int strides[4];
  I420(int w, int h)
      : width(w), height(h), data(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1)) {
    // Alignment 1 means no row padding: each stride equals its plane's width and Y, U and V follow
    // each other directly.
    av_image_fill_arrays(planes, strides, data.data(), AV_PIX_FMT_YUV420P, w, h, 1);
  }
  // Width and height must be even for this to match the buffer. A 50x18 picture has 900 luma bytes
  // and 225 in each chroma plane.
  size_t PlaneSize(int p) const {
    return p == 0 ? size_t(width) * height : size_t(width / 2) * (height / 2);
  }
};

namespace kernels = clipwell::half_scale;

// With no kernels given, the fastest this machine has (what the recorder uses).
I420 Halve(const std::vector<uint8_t>& desktop, int width, int height,
           const kernels::Kernels* with = nullptr) {
  I420 out(width / 2, height / 2);
  HalfScaler scaler(with);
  EXPECT_TRUE(scaler.Scale(desktop.data(), width * 4, width, height, out.planes, out.strides));
  return out;
}

// The general scaler's sinc, at full colour resolution: what the recorder used before.
I420 GeneralSinc(const std::vector<uint8_t>& desktop, int width, int height) {
  I420 out(width / 2, height / 2);
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGR0, width / 2, height / 2,
                                   AV_PIX_FMT_YUV420P, SWS_SINC, nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {desktop.data()};
  const int stride[4] = {width * 4};
  sws_scale(sws, src, stride, 0, height, out.planes, out.strides);
  sws_freeContext(sws);
  return out;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(a[i] - b[i]) * (a[i] - b[i]);
  // Identical planes have no error to divide by, so they score 99. If every byte is off by one,
  // the result is about 48.1 dB.
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

TEST(HalfScale, VectorCodeGivesThePlainCodesBytes) {
  if (!kernels::Avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  // 1080p, and a size whose rows end between vector steps.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{100, 36}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto desktop = Desktop(w, h, 7);
    const I420 plain = Halve(desktop, w, h, &kernels::Plain());
    const I420 vector = Halve(desktop, w, h, kernels::Avx2());
    EXPECT_TRUE(plain.data == vector.data);
  }
}

TEST(HalfScale, LooksLikeTheGeneralSincScaler) {
  const int w = 1920, h = 1080;
  const auto desktop = Desktop(w, h, 11);
  const I420 ours = Halve(desktop, w, h), general = GeneralSinc(desktop, w, h);
  size_t offset = 0;
  // Luma is the same filter on the same samples; colour is taken from 2x2 blocks first.
  const double floor[3] = {45, 38, 38};
  // The offset steps over the planes in data: Y starts at 0, U at 960 x 540 = 518400 and V 129600
  // bytes later.
  for (int p = 0; p < 3; ++p) {
    const double psnr =
        Psnr(ours.data.data() + offset, general.data.data() + offset, ours.PlaneSize(p));
    EXPECT_GE(psnr, floor[p]) << "plane " << p;
    offset += ours.PlaneSize(p);
  }
}

TEST(HalfScale, FlatColoursKeepTheirStudioRangeValues) {
  const struct {
    uint32_t bgr;  // 0xRRGGBB
    uint8_t y, u, v;
  } cases[] = {{0x000000, 16, 128, 128}, {0xffffff, 235, 128, 128}, {0xff0000, 81, 90, 240},
               {0x00ff00, 145, 54, 34},  {0x0000ff, 41, 240, 110},  {0x808080, 126, 128, 128}};
  const int w = 64, h = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bgr);
    std::vector<uint8_t> desktop(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
      desktop[4 * i] = c.bgr & 0xff;
      desktop[4 * i + 1] = (c.bgr >> 8) & 0xff;
      desktop[4 * i + 2] = (c.bgr >> 16) & 0xff;
    }
    for (const kernels::Kernels* with : {&kernels::Plain(), kernels::Avx2()}) {
      // Avx2() is null where the machine lacks it; the plain kernels are still checked.
      if (!with) continue;
      const I420 out = Halve(desktop, w, h, with);
      const uint8_t* u = out.planes[1];
      const uint8_t* v = out.planes[2];
      for (size_t i = 0; i < out.PlaneSize(0); ++i) ASSERT_EQ(out.data[i], c.y) << i;
      for (size_t i = 0; i < out.PlaneSize(1); ++i) {
        ASSERT_EQ(u[i], c.u) << i;
        ASSERT_EQ(v[i], c.v) << i;
      }
    }
  }
}

TEST(HalfScale, RefusesSizesItCannotHalveIntoWholeColourSamples) {
  HalfScaler scaler;
  std::vector<uint8_t> desktop(64 * 64 * 4);
  // The buffers are large enough for each size below. Halving gives a side of 31, 15, 1 or 0, none
  // of which splits into a positive whole number of chroma samples.
  I420 out(32, 32);
  for (auto [w, h] : {std::pair{62, 64}, std::pair{64, 30}, std::pair{2, 64}, std::pair{0, 0}})
    EXPECT_FALSE(scaler.Scale(desktop.data(), 64 * 4, w, h, out.planes, out.strides))
        << w << "x" << h;
}

}  // namespace

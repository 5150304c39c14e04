#pragma once
// I420 test frames that survive a lossy video codec recognisably: a moving ramp with a flat
// 64x64 block at the top left whose level tells frames apart. The receiving side reads the
// block's level back and checks that it is one of the levels sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {

// The level of frame i's block: one of 11 levels from 40 to 200.
inline int MarkLevel(int i) { return 40 + (i * 16) % 176; }

// Frame i, tightly packed planes of a width x height picture (both even, at least 64).
inline std::vector<uint8_t> MarkedFrame(int i, int width, int height) {
  std::vector<uint8_t> f(static_cast<size_t>(width) * height * 3 / 2, 128);
  for (int r = 0; r < height; ++r) std::memset(&f[r * width], (r + i * 2) & 0xff, width);
  const uint8_t level = static_cast<uint8_t>(MarkLevel(i));
  for (int r = 0; r < 64; ++r) std::memset(&f[r * width], level, 64);
  return f;
}

// Mean luma inside the block (its edges left out) of a picture `width` wide.
inline int BlockLevel(const uint8_t* y, int width) {
  long sum = 0;
  for (int r = 16; r < 48; ++r)
    for (int c = 16; c < 48; ++c) sum += y[r * width + c];
  return static_cast<int>(sum / (32 * 32));
}

// True when a level read back is within `tolerance` of a level sent (VP8 keeps a flat block
// within a few steps).
inline bool IsMarkLevel(int level, int tolerance = 4) {
  for (int i = 0; i < 11; ++i)
    if (std::abs(level - MarkLevel(i)) <= tolerance) return true;
  return false;
}

}  // namespace testsupport

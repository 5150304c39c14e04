// Shared fixture of the qvlibface tests: a scratch folder that holds assets/ and the data folder,
// entered as the current directory, and frame builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace facetest {

class FaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void RemoveBundle(const std::string& name);
  void RestoreBundle(const std::string& name);
  void WriteBundle(const std::string& name, const std::string& text);
  std::filesystem::path LogPath() const;
  std::string LogText() const;

  std::unique_ptr<testsupport::TempDir> scratch_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  uintmax_t log_start_ = 0;  // the log is the process's: this test's lines start here
};

// An I420 frame of w x h, luma from `y(x, y)`, flat chroma u and v.
std::vector<uint8_t> MakeFrame(int w, int h, const std::function<int(int, int)>& luma, int u,
                               int v);
// Luma noise around `mean` with a fixed seed (roughly normal, given sigma).
std::function<int(int, int)> Noise(int mean, double sigma, unsigned seed = 7);

struct PlaneStats {
  double mean = 0;
  double variance = 0;
};
// Statistics of a rectangle of the luma plane.
PlaneStats LumaStats(const std::vector<uint8_t>& f, int w, int x0, int y0, int x1, int y1);
// Mean of a whole chroma plane (0 = U, 1 = V).
double ChromaMean(const std::vector<uint8_t>& f, int w, int h, int plane);

}  // namespace facetest

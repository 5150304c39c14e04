/*
 * Gives each test a scratch copy of the bundles and makes that folder current, since the library
 * looks for assets/ there. The log sits in a second folder shared by the whole process, so SetUp
 * notes its length and LogText cuts off what earlier tests wrote. TearDown releases the library
 * before it leaves and deletes the scratch folder. The free functions build I420 frames and
 * measure their planes.
 */
#include "face_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "nama/nama_testing.h"
#include "qvlibface/qvlibface.h"

namespace fs = std::filesystem;

namespace facetest {
namespace {

// The library opens its log once per process, so the data folder outlives single tests.
class AppDataFolder : public ::testing::Environment {
 public:
  static fs::path Path() {
    // Made by whichever caller comes first and shared by all later ones.
    static testsupport::TempDir* folder = new testsupport::TempDir;  // removed in TearDown
    return folder->path();
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing after the tests have finished.
    fs::remove_all(Path(), ec);
  }
};
// Registered during static initialisation, before the tests run. The test framework takes
// ownership of the object.
const auto* const kAppData = ::testing::AddGlobalTestEnvironment(new AppDataFolder);

#ifdef TAVRIX_SANITIZED
// Mesa loads its DRI driver per X connection and unloads it when the connection closes; the
// driver's globals then vanish with the memory they point at, which the leak checker reports
// as leaks of an unknown module at every set-up/release cycle. Keeping the driver loaded keeps
// that memory reachable, so the checker sees only leaks of ours.
const bool kDriverPinned = [] {
  // Stops at the first folder whose driver loads. The handle is dropped on purpose: RTLD_NODELETE
  // keeps the driver mapped without it.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/dri/", "/usr/lib64/dri/", "/usr/lib/dri/"})
    if (dlopen((std::string(dir) + "swrast_dri.so").c_str(), RTLD_NOW | RTLD_NODELETE)) return true;
  return false;
}();
#endif

std::string SourceAssets() {
  const char* src = std::getenv("TAVRIX_SOURCE_DIR");
  return src ? (fs::path(src) / "beautify/assets").string() : std::string();
}

}  // namespace

void FaceTest::SetUp() {
  scratch_ = std::make_unique<testsupport::TempDir>();
  dir_ = scratch_->path();
  ASSERT_FALSE(SourceAssets().empty()) << "TAVRIX_SOURCE_DIR is not set";
  // Tests remove and overwrite bundles, so they work on a copy and the source folder stays as it
  // was.
  fs::copy(SourceAssets(), dir_ / "assets");
  setenv("APPDATA", AppDataFolder::Path().c_str(), 1);
  std::error_code ec;
  log_start_ = fs::file_size(LogPath(), ec);
  // On failure file_size returns the largest uintmax_t; before the first log line exists the start
  // must be 0 instead.
  if (ec) log_start_ = 0;
  old_cwd_ = fs::current_path();
  fs::current_path(dir_);
}

void FaceTest::TearDown() {
  // The full release comes first, while its context still exists. The second call covers tests
  // that opened the context alone.
  face_GlobalUnInit();
  face_GLUnInit();
  nama_testing_clear_failures();
  // Leaves the scratch folder before it is deleted, so the process isn't left in a directory that
  // no longer exists.
  fs::current_path(old_cwd_);
  scratch_.reset();
}

void FaceTest::RemoveBundle(const std::string& name) { fs::remove(dir_ / "assets" / name); }

void FaceTest::RestoreBundle(const std::string& name) {
  fs::copy_file(fs::path(SourceAssets()) / name, dir_ / "assets" / name,
                fs::copy_options::overwrite_existing);
}

void FaceTest::WriteBundle(const std::string& name, const std::string& text) {
  std::ofstream(dir_ / "assets" / name, std::ios::binary | std::ios::trunc) << text;
}

fs::path FaceTest::LogPath() const {
  return AppDataFolder::Path() / "TavrixData" / "log" / "qv_beautyface.log";
}

std::string FaceTest::LogText() const {
  std::ifstream in(LogPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return log_start_ < all.size() ? all.substr(log_start_) : all;
}

std::vector<uint8_t> MakeFrame(int w, int h, const std::function<int(int, int)>& luma, int u,
                               int v) {
  // A 64 x 48 frame takes 4608 bytes: 3072 of luma, then 768 each for U and V.
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = uint8_t(std::clamp(luma(x, y), 0, 255));
  const size_t luma_size = size_t(w) * h, chroma = luma_size / 4;
  std::fill(f.begin() + luma_size, f.begin() + luma_size + chroma, uint8_t(u));
  std::fill(f.begin() + luma_size + chroma, f.end(), uint8_t(v));
  return f;
}

std::function<int(int, int)> Noise(int mean, double sigma, unsigned seed) {
  // std::function copies its target, so the generator is held by shared pointer and all copies
  // continue one sequence. The coordinates are ignored: values follow call order, which MakeFrame
  // keeps row by row.
  auto gen = std::make_shared<std::mt19937>(seed);
  auto dist = std::make_shared<std::normal_distribution<double>>(0.0, sigma);
  return [=](int, int) { return int(std::lround(mean + (*dist)(*gen))); };
}

PlaneStats LumaStats(const std::vector<uint8_t>& f, int w, int x0, int y0, int x1, int y1) {
  double sum = 0, sq = 0;
  // The rectangle excludes x1 and y1, and must not be empty because n is a divisor.
  const double n = double(x1 - x0) * (y1 - y0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      double v = f[size_t(y) * w + x];
      sum += v;
      sq += v * v;
    }
  PlaneStats s;
  s.mean = sum / n;
  // Mean of the squares less the square of the mean: for the pixels 10 and 20 that is 250 - 225 =
  // 25.
  s.variance = sq / n - s.mean * s.mean;
  return s;
}

double ChromaMean(const std::vector<uint8_t>& f, int w, int h, int plane) {
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  double sum = 0;
  // For 64 x 48, plane 0 starts at byte 3072 and plane 1 at 3840.
  for (size_t i = 0; i < chroma; ++i) sum += f[luma + plane * chroma + i];
  return sum / double(chroma);
}

}  // namespace facetest

// The writing-pad stand-in as the addon uses it: opened by name, QVOpen/QVClose with the
// deployment's identification text, button codes posted through the test build's poster.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "qvtablet/qvtablet.h"
#include "qvtablet/qvtablet_testing.h"

namespace {

constexpr const char* kId = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

class Pad : public ::testing::Test {
 protected:
  void SetUp() override { qvtablet_testing_Reset(); }
  void TearDown() override {
    qvtablet_testing_SetPoster(nullptr);
    qvtablet_testing_Reset();
  }
};

TEST_F(Pad, OpenedByNameTheTwoEntriesAreThere) {
  void* lib = dlopen("libQVTablet.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "QVOpen"));
  auto close = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "QVClose"));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(open(kId), 0);
  EXPECT_EQ(close(kId), 0);
  dlclose(lib);
}

TEST_F(Pad, OnlyIdentificationTextsOfGuidFormAreAccepted) {
  const struct {
    const char* id;
    int32_t result;
  } cases[] = {
      {kId, 0},
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", -1},   // lower case
      {"0A1B2C3D-4E5F-6789-ABCD-EF012345678", -1},    // one digit short
      {"0A1B2C3D-4E5F-6789-ABCD-EF01234567890", -1},  // one too many
      {"0A1B2C3D4-E5F-6789-ABCD-EF0123456789", -1},   // hyphen out of place
      {"0A1B2C3D-4E5F-6789-ABCD-EF012345678G", -1},   // not hexadecimal
      {"", -1},
      {nullptr, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVOpen(c.id), c.result) << (c.id ? c.id : "(null)");
    EXPECT_EQ(QVClose(c.id), c.result) << (c.id ? c.id : "(null)");
  }
  EXPECT_EQ(qvtablet_testing_OpenCalls(), 8);
  EXPECT_EQ(qvtablet_testing_CloseCalls(), 8);
}

TEST_F(Pad, OpenGivesTheSetResultAfterTheSetDelay) {
  qvtablet_testing_SetOpenResult(-7, 150);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QVOpen(kId), -7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(QVOpen("not a guid"), -1);  // a malformed text fails whatever was set
  qvtablet_testing_Reset();
  EXPECT_EQ(QVOpen(kId), 0);
  EXPECT_EQ(qvtablet_testing_OpenCalls(), 1);
}

std::vector<uint32_t> g_posted;
void Post(uint32_t code) { g_posted.push_back(code); }

TEST_F(Pad, ButtonsArePostedThroughThePosterAndLostWithoutOne) {
  g_posted.clear();
  qvtablet_testing_PressButton(1);  // no poster yet: nowhere to go, and no crash
  qvtablet_testing_SetPoster(&Post);
  for (uint32_t code : {1u, 2u, 3u, 4u, 255u}) qvtablet_testing_PressButton(code);
  qvtablet_testing_SetPoster(nullptr);
  qvtablet_testing_PressButton(3);
  EXPECT_EQ(g_posted, (std::vector<uint32_t>{1, 2, 3, 4, 255}));
}

}  // namespace

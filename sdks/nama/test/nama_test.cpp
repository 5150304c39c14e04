// The stand-in's own checks, without a GL context: bundles, items, and the frames it refuses.
#include "nama/nama.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nama/nama_testing.h"

namespace {

// Drives the C interface with small bundles built in memory and checks both the answers and the
// state left behind. The SDK state outlives each test, so the fixture clears injected failures and
// items and runs setup again before every one. Frames are plain byte vectors filled with one
// value, which makes any stray write show up in a comparison.
std::string Bundle(const std::string& kind) { return "NAMA-BUNDLE 1\nkind=" + kind + "\nend\n"; }

class Nama : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failures go first, since a leftover "setup" failure would make the setup below return 0.
    nama_testing_clear_failures();
    nama_destroy_all_items();
    const std::string sdk = Bundle("sdk-data");
    ASSERT_EQ(nama_setup(sdk.data(), int(sdk.size())), 1);
  }
  int Create(const std::string& text) { return nama_create_item(text.data(), int(text.size())); }
};

TEST_F(Nama, BundlesAreCheckedForFormAndKind) {
  struct Case {
    std::string text;
    int setup;  // what nama_setup answers
  };
  const Case cases[] = {
      {Bundle("sdk-data"), 1},
      {"NAMA-BUNDLE 1\nkind=sdk-data\nname=v3\n# note\nend\n", 1},
      {Bundle("anim-model"), 0},
      {"NAMA-BUNDLE 2\nkind=sdk-data\nend\n", 0},
      {"NAMA-BUNDLE 1\nkind=sdk-data\n", 0},  // cut short
      {"NAMA-BUNDLE 1\nkind=\nend\n", 0},
      {"garbage", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nama_setup(c.text.data(), int(c.text.size())), c.setup) << c.text;
  EXPECT_EQ(nama_setup(nullptr, 10), 0);
  // The refused setups above did not undo the fixture's successful one, so the model can still
  // load.
  const std::string model = Bundle("anim-model");
  EXPECT_EQ(nama_load_anim_model(model.data(), int(model.size())), 1);
  const std::string wrong = Bundle("beauty");
  EXPECT_EQ(nama_load_anim_model(wrong.data(), int(wrong.size())), 0);
}

TEST_F(Nama, ItemsAndParameters) {
  EXPECT_EQ(Create(Bundle("sdk-data")), 0);
  const int beauty = Create(Bundle("beauty"));
  const int prop = Create(Bundle("prop"));
  ASSERT_GT(beauty, 0);
  ASSERT_GT(prop, 0);
  EXPECT_NE(beauty, prop);
  EXPECT_EQ(nama_testing_item_count(), 2);
  EXPECT_EQ(nama_testing_newest_item("beauty"), beauty);

  EXPECT_EQ(nama_item_set_param_d(beauty, "blur_level", 3.5), 1);
  EXPECT_EQ(nama_item_set_param_s(beauty, "filter_name", "origin"), 1);
  EXPECT_EQ(nama_item_set_param_d(9999, "blur_level", 1), 0);
  EXPECT_EQ(nama_item_set_param_d(beauty, "", 1), 0);
  double v = 0;
  ASSERT_EQ(nama_testing_param_d(beauty, "blur_level", &v), 1);
  EXPECT_EQ(v, 3.5);

  // Both parameter setters answer to this one name; the item exists, so only the injected failure
  // can cause the 0.
  nama_testing_fail("set_param", 1);
  EXPECT_EQ(nama_item_set_param_d(beauty, "blur_level", 1), 0);
  nama_testing_fail("set_param", 0);

  EXPECT_EQ(nama_destroy_item(prop), 1);
  EXPECT_EQ(nama_destroy_item(prop), 0);
  nama_destroy_all_items();
  EXPECT_EQ(nama_testing_item_count(), 0);
}

TEST_F(Nama, RefusedFramesAreLeftUntouched) {
  const int beauty = Create(Bundle("beauty"));
  const int w = 16, h = 8;
  // A 16x8 frame takes 192 bytes; the 16 extra ones catch writes past its end.
  std::vector<uint8_t> frame(w * h * 3 / 2 + 16, 77);
  const auto before = frame;
  struct Case {
    int out_format, in_format, width, height;
    const int* items;
    int count;
  };
  const int unknown = 9999;
  // Each row but the last breaks one rule of the render call; 13 is the accepted format on both
  // sides.
  const Case cases[] = {
      {12, 13, w, h, &beauty, 1},     {13, 12, w, h, &beauty, 1}, {13, 13, w - 1, h, &beauty, 1},
      {13, 13, w, h + 1, &beauty, 1}, {13, 13, 0, h, &beauty, 1}, {13, 13, w, h, &unknown, 1},
      {13, 13, w, h, nullptr, 1},     {13, 13, w, h, &beauty, 1},  // no GL context current
  };
  for (const Case& c : cases) {
    // Input and output are the same buffer, so even a partial render would change the bytes
    // compared below.
    EXPECT_EQ(nama_render_items(c.out_format, frame.data(), c.in_format, frame.data(), c.width,
                                c.height, 1, c.items, c.count),
              0);
    EXPECT_EQ(frame, before);
  }
}

TEST_F(Nama, PropsDrawNothingAndFrameIdsAreKept) {
  const int prop = Create(Bundle("prop"));
  std::vector<uint8_t> in(16 * 8 * 3 / 2, 50), out(in.size(), 0);
  // The output starts as zeros and the input as 50s, so equality proves that the frame was copied.
  EXPECT_EQ(nama_render_items(13, out.data(), 13, in.data(), 16, 8, 41, &prop, 1), 1);
  EXPECT_EQ(out, in);
  EXPECT_EQ(nama_testing_last_frame_id(), 41);
  nama_testing_fail("render", 1);
  // The refused call still records its id, which is why 42 is expected next.
  EXPECT_EQ(nama_render_items(13, out.data(), 13, in.data(), 16, 8, 42, &prop, 1), 0);
  EXPECT_EQ(nama_testing_last_frame_id(), 42);
}

}  // namespace

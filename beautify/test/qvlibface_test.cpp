// qvlibface on a real hidden GLFW context (Mesa under Xvfb) over the libnama stand-in.
#include "qvlibface/qvlibface.h"

#include <GLFW/glfw3.h>
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "face_fixture.h"
#include "nama/nama_testing.h"

using namespace facetest;

namespace {

// Drives the library's public functions through set-up, strengths, frames and release, and judges
// them from two sides: the bytes of the frame and the state reported by the nama_testing hooks.
// The fixture carries the usual path: Init brings the library up, Levels sets three strengths,
// Render passes a frame, and Param reads back what the newest beauty item holds. Output is written
// over the input, so tests that need the original keep a copy from before the call. Strengths and
// frames are refused until set-up has succeeded, so Init comes first unless the refusal is what is
// tested.
constexpr int kW = 64, kH = 48;
constexpr int kSkinU = 110, kSkinV = 150;    // a skin tone in Cb/Cr
constexpr int kOtherU = 160, kOtherV = 100;  // a blue, far from skin

class Beautify : public FaceTest {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failure ends this helper and marks the test as
  // failed, but does not by itself return from the test's body.
  void Init() {
    std::string error;
    ASSERT_TRUE(face_GlobalInit(true, true, error)) << error;
  }
  void Levels(float blur, float color, float red) {
    ASSERT_TRUE(face_SetBeautifyParam(SMOOTH_STRENGTH, blur));
    ASSERT_TRUE(face_SetBeautifyParam(WHITEN_STRENGTH, color));
    ASSERT_TRUE(face_SetBeautifyParam(REDDEN_STRENGTH, red));
  }
  // Returns the library's answer instead of asserting it, so that a test can expect a refusal as
  // well as a success.
  bool Render(std::vector<uint8_t>& f, int w = kW, int h = kH) {
    unsigned char* p = f.data();
    bool ok = face_MakeBeautify(&p, w, h);
    EXPECT_EQ(p, f.data()) << "the frame pointer must not change";
    return ok;
  }
  // Looks the item up on each call, so after a repeated set-up it reads the current one. If the
  // read fails the result stays -1, which matches none of the values the tests expect.
  double Param(const char* name) {
    double v = -1;
    EXPECT_TRUE(nama_testing_param_d(nama_testing_newest_item("beauty"), name, &v)) << name;
    return v;
  }
};

// True when `name` resolves to a definition inside libqvlibface itself.
bool ExportedByLibrary(void* lib, const char* name) {
  // dlsym on a handle also searches the libraries it depends on, so finding the name is not
  // enough; dladdr tells which file the address lies in.
  void* sym = dlsym(lib, name);
  Dl_info info{};
  return sym && dladdr(sym, &info) && info.dli_fname &&
         std::string(info.dli_fname).find("libqvlibface.so") != std::string::npos;
}

TEST_F(Beautify, ExportsTheEightFunctionsAndNothingInternal) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this inspects the
  // copy under test. It still takes a reference, which dlclose gives back.
  void* lib = dlopen("libqvlibface.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"face_GlobalInit", "face_GlobalUnInit", "face_GLInit", "face_GLUnInit",
                           "face_SetBeautifyParam", "face_BeautifyEnable", "face_BeautifyDisable",
                           "face_MakeBeautify"})
    EXPECT_TRUE(ExportedByLibrary(lib, name)) << name;
  for (const char* name :
       {"_ZN6qvface11QV_C_LOGMGR8InstanceEv",
        "_ZN8platform8MakeDirsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"})
    EXPECT_FALSE(ExportedByLibrary(lib, name)) << name;
  dlclose(lib);
}

TEST_F(Beautify, BeforeSetUpNothingRendersOrSets) {
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = frame;
  EXPECT_FALSE(Render(frame));
  EXPECT_EQ(frame, before);
  // These are the types accepted after set-up, so the refusal comes from the missing set-up and
  // not from an unknown type.
  for (int type : {1, 3, 4, 5, 6}) EXPECT_FALSE(face_SetBeautifyParam(type, 0.5f)) << type;
}

TEST_F(Beautify, SetUpLoadsBundlesAndSetsTheBeautyItem) {
  Init();
  EXPECT_TRUE(nama_testing_is_setup());
  EXPECT_TRUE(nama_testing_anim_model_loaded());
  EXPECT_EQ(nama_testing_expression_calibration(), 1);
  EXPECT_EQ(nama_testing_default_orientation(), 0);
  EXPECT_NE(nama_testing_newest_item("prop"), 0);
  const int item = nama_testing_newest_item("beauty");
  ASSERT_NE(item, 0);
  char buf[256];
  // Pins the order in which set-up writes the parameters as well as their names.
  nama_testing_param_order(item, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "filter_name,is_opengl_es,color_level,skin_detect,blur_level,face_shape_level,"
               "red_level,face_shape");
  ASSERT_TRUE(nama_testing_param_s(item, "filter_name", buf, sizeof buf));
  EXPECT_STREQ(buf, "origin");
  EXPECT_EQ(Param("is_opengl_es"), 0.0);
  EXPECT_EQ(Param("color_level"), 0.5);
  EXPECT_EQ(Param("skin_detect"), 1.0);
  EXPECT_EQ(Param("blur_level"), 5.0);
  EXPECT_EQ(Param("face_shape_level"), 0.0);
  // The nearest float to 0.6 becomes 0.6000000238418579 when widened to double, so comparing with
  // plain 0.6 would fail. 0.5 is exact in both types.
  EXPECT_EQ(Param("red_level"), 0.6000000238418579);
  EXPECT_EQ(Param("face_shape"), 3.0);

  const std::string log = LogText();
  // Each line is searched for on its own, so their presence is checked but not their order.
  for (const char* line :
       {"[face] ==================================================\n",
        "[face]                   WELCOME  :)                     \n",
        "[face] g_eType=0,m_hasGLSetup=0\n", "[face] >> glfwInit result: ok\n",
        "[face] >> glewInit result=0\n", "[face] InitGL OK!\n", "[face] >> glewInit result: ok\n",
        "[face] checkGL OK!\n", "[face] LoadBundle: filepath=assets/v3.bundle\n",
        "[face] LoadBundle: filepath=assets/heart.bundle\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Beautify, TheContextIsAHiddenFixedSizeWindowOnTheCallingThread) {
  Init();
  // GLFW keeps the current context per thread, so a non-null result here shows that set-up left it
  // current on this thread.
  GLFWwindow* window = glfwGetCurrentContext();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_VISIBLE), GLFW_FALSE);
  EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_RESIZABLE), GLFW_FALSE);
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  face_GlobalUnInit();
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);
}

TEST_F(Beautify, RunsWhollyOnACaptureThread) {
  // The addon drives the library from its camera's capture thread, not the process's first.
  bool changed = false, rendered = false;
  std::thread capture([&] {
    std::string error;
    // Leaving early keeps both flags false, so a failed set-up shows up in the expectations after
    // the join.
    if (!face_GlobalInit(true, true, error)) return;
    auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
    const auto before = frame;
    unsigned char* p = frame.data();
    rendered = face_MakeBeautify(&p, kW, kH);
    changed = frame != before;
    face_GlobalUnInit();
  });
  // The join orders the thread's writes to the flags before the reads below, so plain bools are
  // enough.
  capture.join();
  EXPECT_TRUE(rendered);
  EXPECT_TRUE(changed);
}

TEST_F(Beautify, WithoutTheBeautyItemFramesAreNotRendered) {
  std::string error;
  // With both flags off set-up still succeeds, but no beauty item is made and frames have nothing
  // to be rendered with.
  ASSERT_TRUE(face_GlobalInit(false, false, error));
  EXPECT_EQ(nama_testing_newest_item("beauty"), 0);
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = frame;
  EXPECT_FALSE(Render(frame));
  EXPECT_EQ(frame, before);
}

TEST_F(Beautify, StrengthTypes) {
  Init();
  // One accepted type: the number passed in, the item parameter it must change and the log line it
  // must give.
  struct Case {
    int type;
    const char* param;
    const char* line;
  };
  const Case known[] = {
      {1, "red_level", "REDDEN_STRENGTH, value=0.25, nRet=1"},
      {3, "blur_level", "SMOOTH_STRENGTH, value=0.25, nRet=1"},
      {4, "color_level", "WHITEN_STRENGTH, value=0.25, nRet=1"},
      {5, "eye_enlarging", "ENLARGE_EYE_RATIO, value=0.25, nRet=1"},
      {6, "cheek_thinning", "SHRINK_FACE_RATIO, value=0.25, nRet=1"},
  };
  for (const Case& c : known) {
    // 0.25 is exact in float and in double, so the value read back can be compared for equality.
    EXPECT_TRUE(face_SetBeautifyParam(c.type, 0.25f)) << c.type;
    EXPECT_EQ(Param(c.param), 0.25) << c.param;
    EXPECT_NE(LogText().find(std::string("[face] ") + c.line + "\n"), std::string::npos) << c.line;
  }
  // Covers the gap at 2, both neighbours of the accepted range, a negative number and a large one.
  for (int type : {0, 2, 7, -1, 1000}) EXPECT_FALSE(face_SetBeautifyParam(type, 0.25f)) << type;

  // The SDK refusing a value is a failure, logged with its result.
  nama_testing_fail("set_param", 1);
  EXPECT_FALSE(face_SetBeautifyParam(3, 1.5f));
  // The log prints two decimals, so 1.5 appears as 1.50.
  EXPECT_NE(LogText().find("SMOOTH_STRENGTH, value=1.50, nRet=0\n"), std::string::npos);
}

TEST_F(Beautify, MissingBundlesGiveTheExactErrorAndLeaveNothingSetUp) {
  // One bundle is missing at a time and is put back at the end of the round, so each error names
  // the only file that can cause it.
  for (const char* name : {"v3.bundle", "anim_model.bundle", "face_beautification.bundle"}) {
    SCOPED_TRACE(name);
    RemoveBundle(name);
    std::string error;
    EXPECT_FALSE(face_GlobalInit(true, true, error));
    EXPECT_EQ(error, std::string("load bundle:<") + name + "> error");
    EXPECT_NE(LogText().find("[face] " + error + "\n"), std::string::npos);
    EXPECT_EQ(nama_testing_item_count(), 0);
    auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
    const auto before = frame;
    EXPECT_FALSE(Render(frame));
    EXPECT_EQ(frame, before);
    EXPECT_FALSE(face_SetBeautifyParam(3, 1.0f));
    RestoreBundle(name);
  }
  // After three failed set-ups a normal one must still work, with every bundle back in place.
  Init();
}

TEST_F(Beautify, EmptyOrForeignBundlesCountAsMissing) {
  WriteBundle("anim_model.bundle", "");
  std::string error;
  EXPECT_FALSE(face_GlobalInit(true, true, error));
  EXPECT_EQ(error, "load bundle:<anim_model.bundle> error");
  EXPECT_EQ(nama_testing_item_count(), 0);

  // The first bundle has to be good again, or the next set-up would stop at it and never show the
  // error expected below.
  RestoreBundle("anim_model.bundle");
  // This file has the header and the end line but another kind, so it is present and readable and
  // still must be reported like a missing one.
  WriteBundle("face_beautification.bundle", "NAMA-BUNDLE 1\nkind=sdk-data\nend\n");
  EXPECT_FALSE(face_GlobalInit(true, false, error));
  EXPECT_EQ(error, "load bundle:<face_beautification.bundle> error");
  EXPECT_EQ(nama_testing_item_count(), 0);
}

TEST_F(Beautify, MissingHeartIsPrintedAndRetriesLeakNoItems) {
  RemoveBundle("heart.bundle");
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(face_GlobalInit(true, true, error));
    // The capture is ended in every round, since the test framework allows only one capture of
    // stdout at a time.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "load bundle:<heart.bundle> error");
    EXPECT_NE(out.find("load bundle:<heart.bundle> error\n"), std::string::npos);
    EXPECT_EQ(nama_testing_item_count(), 0) << "attempt " << attempt;
    EXPECT_EQ(nama_testing_gl_objects(), 0);
  }
  // Once the prop is back the same call succeeds from scratch.
  WriteBundle("heart.bundle", "NAMA-BUNDLE 1\nkind=prop\nname=heart\nend\n");
  Init();
  EXPECT_EQ(nama_testing_item_count(), 2);
}

// Each set-up makes two items; if the old ones were kept, three set-ups would leave six.
TEST_F(Beautify, RepeatedSetUpReplacesItsItems) {
  Init();
  Init();
  Init();
  EXPECT_EQ(nama_testing_item_count(), 2);  // one beauty item, one prop
}

TEST_F(Beautify, FrameIdsKeepCountingAcrossReleaseAndSetUp) {
  Init();
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  ASSERT_TRUE(Render(frame));
  const int first = nama_testing_last_frame_id();
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(nama_testing_last_frame_id(), first + 1);
  face_GlobalUnInit();
  // A refused frame must not use up an id. If the first frame had id 5, the second has 6, this one
  // takes none, and the frame after the new set-up has 7.
  EXPECT_FALSE(Render(frame));
  const int setups = nama_testing_setup_count();
  Init();
  EXPECT_EQ(nama_testing_setup_count(), setups + 1) << "release redoes the SDK set-up";
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(nama_testing_last_frame_id(), first + 2);
}

TEST_F(Beautify, ContextDroppedUnderTheSdkIsRebuiltOnTheNextSetUp) {
  Init();
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  ASSERT_TRUE(Render(frame));
  // Drops the GL context alone. The SDK's own set-up stays, unlike after face_GlobalUnInit, so its
  // GL objects must be gone while its set-up need not be redone.
  EXPECT_TRUE(face_GLUnInit());
  EXPECT_EQ(nama_testing_gl_objects(), 0) << "the SDK was not told its context went away";
  auto untouched = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = untouched;
  EXPECT_FALSE(Render(untouched));
  EXPECT_EQ(untouched, before);
  Init();  // still set up: only the context and the items are made again
  EXPECT_EQ(nama_testing_item_count(), 2);
  EXPECT_TRUE(Render(untouched));
  EXPECT_NE(untouched, before);
}

TEST_F(Beautify, DisableAndEnableSwitchRendering) {
  Init();
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = frame;
  EXPECT_TRUE(face_BeautifyDisable());
  // The refusal leaves the frame as it was, so the same buffer can serve for the enabled case
  // below.
  EXPECT_FALSE(Render(frame));
  EXPECT_EQ(frame, before);
  EXPECT_TRUE(face_BeautifyEnable());
  EXPECT_TRUE(Render(frame));
  EXPECT_NE(frame, before);
}

TEST_F(Beautify, NothingPastTheFrameIsTouched) {
  Init();
  Levels(6, 1, 1);
  // A 64x48 frame is 3072 luma bytes and 1536 chroma bytes, 4608 in all. The 4096 bytes added
  // behind it hold a fixed pattern that any overrun would disturb.
  const size_t size = size_t(kW) * kH * 3 / 2;
  auto frame = MakeFrame(kW, kH, Noise(150, 10), kSkinU, kSkinV);
  frame.resize(size + 4096, 0xA5);
  const auto before = frame;
  ASSERT_TRUE(Render(frame));
  // Shows that the render did write to the frame; without this the check of the tail would also
  // pass if nothing had been written.
  EXPECT_NE(std::memcmp(frame.data(), before.data(), size), 0);
  EXPECT_TRUE(std::equal(frame.begin() + size, frame.end(), before.begin() + size));
}

TEST_F(Beautify, BadFramesAreRefusedUntouched) {
  Init();
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = frame;
  unsigned char* p = frame.data();
  unsigned char* null_frame = nullptr;
  EXPECT_FALSE(face_MakeBeautify(nullptr, kW, kH));
  EXPECT_FALSE(face_MakeBeautify(&null_frame, kW, kH));
  // Zero sides, a negative width and odd sides (63x48 and 64x47). -2 is even, so it is refused for
  // its sign and not for being odd; chroma at half resolution needs even sides.
  for (auto [w, h] : {std::pair{0, kH}, {kW, 0}, {-2, kH}, {kW - 1, kH}, {kW, kH - 1}})
    EXPECT_FALSE(face_MakeBeautify(&p, w, h)) << w << "x" << h;
  EXPECT_EQ(frame, before);
}

TEST_F(Beautify, RenderFailureIsReportedAndLeavesTheFrame) {
  Init();
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto before = frame;
  nama_testing_fail("render", 1);
  // A failure must not leave a partly written picture, so the whole frame is compared.
  EXPECT_FALSE(Render(frame));
  EXPECT_EQ(frame, before);
}

TEST_F(Beautify, ZeroStrengthIsBitExact) {
  Init();
  Levels(0, 0, 0);
  auto frame = MakeFrame(kW, kH, Noise(150, 12), kSkinU, kSkinV);
  const auto before = frame;
  // Success is required, so the frame is rendered and not skipped; equality then means that no
  // step on the way may shift a byte even by one.
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(frame, before);
}

TEST_F(Beautify, SmoothingHalvesNoiseOnSkin) {
  Init();
  Levels(5, 0, 0);
  auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  // Leaves out a border of 8 pixels, so that the frame's sides do not enter the measure.
  const PlaneStats before = LumaStats(frame, kW, 8, 8, kW - 8, kH - 8);
  ASSERT_TRUE(Render(frame));
  const PlaneStats after = LumaStats(frame, kW, 8, 8, kW - 8, kH - 8);
  // Half the variance means a standard deviation of about 0.71 of the old one. The mean is checked
  // too, since smoothing must not brighten or darken the skin.
  EXPECT_LE(after.variance, before.variance / 2) << before.variance << " -> " << after.variance;
  EXPECT_NEAR(after.mean, before.mean, 1.0);
}

TEST_F(Beautify, SmoothingStrengthFollowsTheBlurLevel) {
  Init();
  // Starts above any possible variance, so blur 0 passes and sets the baseline; each later level
  // must then be strictly below the one before.
  double last = 1e9;
  for (float blur : {0.0f, 1.0f, 3.0f, 6.0f}) {
    Levels(blur, 0, 0);
    // A new frame for each level: rendering happens in place, so reusing one would pile each blur
    // on top of the last.
    auto frame = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
    ASSERT_TRUE(Render(frame));
    const double v = LumaStats(frame, kW, 8, 8, kW - 8, kH - 8).variance;
    EXPECT_LT(v, last) << "blur " << blur;
    last = v;
  }
}

TEST_F(Beautify, SmoothingKeepsASharpEdge) {
  Init();
  Levels(6, 0, 0);
  auto frame = MakeFrame(
      kW, kH, [](int x, int) { return x < kW / 2 ? 95 : 165; }, kSkinU, kSkinV);
  const auto before = frame;
  ASSERT_TRUE(Render(frame));
  // Looks at luma only, the first 64 * 48 bytes. The step is 70 levels high, so averaging evenly
  // across it would move the pixels beside it by up to 35, far over the limit of 3.
  int worst = 0;
  for (int i = 0; i < kW * kH; ++i) worst = std::max(worst, std::abs(frame[i] - before[i]));
  EXPECT_LE(worst, 3);
}

TEST_F(Beautify, NonSkinIsLeftAlone) {
  Init();
  // All three strengths are on, so an unchanged frame is due to its colour and not to a filter
  // with nothing to do.
  Levels(6, 1, 1);
  auto frame = MakeFrame(kW, kH, Noise(150, 12), kOtherU, kOtherV);
  const auto before = frame;
  ASSERT_TRUE(Render(frame));
  EXPECT_EQ(frame, before);
}

TEST_F(Beautify, WhiteningAndReddeningFollowTheirLevels) {
  Init();
  double last_y = 0, last_v = 0, last_u = 1e9;
  for (float level : {0.0f, 0.5f, 1.0f}) {
    Levels(0, level, level);
    // Flat luma, so the mean moves only through the levels and not through noise.
    auto frame = MakeFrame(
        kW, kH, [](int, int) { return 120; }, kSkinU, kSkinV);
    ASSERT_TRUE(Render(frame));
    const double y = LumaStats(frame, kW, 0, 0, kW, kH).mean;
    const double u = ChromaMean(frame, kW, kH, 0), v = ChromaMean(frame, kW, kH, 1);
    if (level == 0) {
      EXPECT_EQ(y, 120);
      EXPECT_EQ(v, kSkinV);
    } else {
      // Level 0 gives the baseline, luma 120 and V 150. Level 0.5 must therefore exceed 123 and
      // 152, and level 1 must exceed the results of 0.5 by the same margins, while U has to fall
      // each time.
      EXPECT_GT(y, last_y + 3) << level;
      EXPECT_GT(v, last_v + 2) << level;
      EXPECT_LT(u, last_u) << level;
    }
    last_y = y, last_u = u, last_v = v;
  }
}

TEST_F(Beautify, EyeAndCheekAreKeptWithoutVisibleEffect) {
  Init();
  Levels(4, 0.5f, 0.5f);
  auto plain = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  // Both frames start from the same bytes, so the later change of the two shape strengths is the
  // only difference between the renders.
  auto shaped = plain;
  ASSERT_TRUE(Render(plain));
  ASSERT_TRUE(face_SetBeautifyParam(ENLARGE_EYE_RATIO, 1.0f));
  ASSERT_TRUE(face_SetBeautifyParam(SHRINK_FACE_RATIO, 1.0f));
  ASSERT_TRUE(Render(shaped));
  EXPECT_EQ(plain, shaped);
}

TEST_F(Beautify, OutputBelongsToTheInputFrame) {
  Init();
  Levels(6, 1, 1);
  const auto skin = MakeFrame(kW, kH, Noise(150, 8), kSkinU, kSkinV);
  const auto other = MakeFrame(kW, kH, Noise(90, 8, 3), kOtherU, kOtherV);
  auto a = skin;
  ASSERT_TRUE(Render(a));
  EXPECT_NE(a, skin);
  auto b = other;
  // A non-skin frame must come back unchanged, so anything left over from the skin frame before it
  // would show.
  ASSERT_TRUE(Render(b));
  EXPECT_EQ(b, other) << "a frame carried the previous frame's picture";
  auto a2 = skin;
  ASSERT_TRUE(Render(a2));
  // The same input after a different frame must give the same bytes, so a result does not depend
  // on what was rendered earlier.
  EXPECT_EQ(a2, a);
}

TEST_F(Beautify, FrameSizeChangesAreFollowed) {
  Init();
  Levels(5, 0, 0);
  // Grows, shrinks back and ends at 2x2, a frame of only 6 bytes: 4 luma and one for each chroma
  // plane.
  for (auto [w, h] : {std::pair{64, 48}, {320, 240}, {64, 48}, {2, 2}}) {
    auto frame = MakeFrame(w, h, Noise(150, 8), kSkinU, kSkinV);
    frame.resize(frame.size() + 64, 0x5A);
    const auto before = frame;
    ASSERT_TRUE(Render(frame, w, h)) << w << "x" << h;
    EXPECT_TRUE(std::equal(frame.end() - 64, frame.end(), before.end() - 64));
    // A 2x2 frame has nothing left inside a border of 4 pixels, so only the larger sizes are
    // measured.
    if (w >= 64) {
      EXPECT_LT(LumaStats(frame, w, 4, 4, w - 4, h - 4).variance,
                LumaStats(before, w, 4, 4, w - 4, h - 4).variance / 2);
    }
  }
}

// The fast form (widths that are a multiple of 8, four pixels a fragment, drawn only where the
// chroma can be skin) against the full-resolution filter on the same frame. The frame mixes
// noisy luma, a sharp edge and chroma samples scattered in and out of the skin range, many at
// its bounds and at the frame's sides. Measure: the largest difference of any byte (at most 1,
// float rounding) and the PSNR over the frame (at least 60 dB); today's filter changes the
// same frame by far more.
TEST_F(Beautify, FastFormMatchesTheFullResolutionFilter) {
  Init();
  const uint8_t bounds[] = {71,  72,  73,  82,  110, 122, 127, 128, 131,
                            132, 133, 138, 150, 168, 177, 178, 179};
  struct Size {
    int w, h;
  } sizes[] = {{128, 96}, {40, 16}, {24, 8}, {16, 8}, {8, 4}};
  struct Level {
    float blur, color, red;
  } levels[] = {{5, 0.5f, 1}, {6, 1, 1}, {1, 0, 0.3f}, {3, 0.2f, 0}, {0, 1, 1}};
  for (const Size& z : sizes)
    for (const Level& l : levels) {
      SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h) + " blur " +
                   std::to_string(l.blur));
      // The seed depends on width and blur, 128005 for the first case, so each case has its own
      // frame and gets the same one on every run.
      std::mt19937 rng(z.w * 1000 + int(l.blur));
      std::vector<uint8_t> frame(size_t(z.w) * z.h * 3 / 2);
      for (int y = 0; y < z.h; ++y)
        for (int x = 0; x < z.w; ++x)
          frame[size_t(y) * z.w + x] = uint8_t((x < z.w / 3 ? 90 : 160) + int(rng() % 25) - 12);
      for (size_t i = size_t(z.w) * z.h; i < frame.size(); ++i) {
        // About a quarter of the chroma samples come from the table, a quarter are random bytes
        // and the rest switch between 110 and 150 with each index. The table holds single bytes,
        // so its sizeof is its number of entries.
        const unsigned r = rng() % 4;
        frame[i] = r == 0   ? bounds[rng() % sizeof bounds]
                   : r == 1 ? uint8_t(rng())
                            : uint8_t(110 + 40 * (i % 2));
      }
      Levels(l.blur, l.color, l.red);
      auto fast = frame, full = frame;
      // The switch stays in force until changed, so it is set back to 0 before the fast render.
      nama_testing_full_filter(1);
      ASSERT_TRUE(Render(full, z.w, z.h));
      nama_testing_full_filter(0);
      ASSERT_TRUE(Render(fast, z.w, z.h));
      int worst = 0, changed = 0;
      double se = 0;
      for (size_t i = 0; i < frame.size(); ++i) {
        const int d = std::abs(int(fast[i]) - int(full[i]));
        worst = std::max(worst, d);
        se += double(d) * d;
        changed += full[i] != frame[i];
      }
      // With no difference the division would be by zero, so 99 stands for a perfect match. If
      // every byte were off by one the result would be about 48 dB; 60 dB allows that for roughly
      // one byte in 15, so this is stricter than the limit on the largest difference alone.
      const double psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * frame.size() / se);
      EXPECT_LE(worst, 1);
      EXPECT_GE(psnr, 60.0);
      // Two renders that both left the frame alone would agree perfectly, so the larger sizes must
      // also show a change. The small ones have few chroma samples, 4x2 per plane at 8x4, and are
      // not held to this.
      if (z.w >= 40 && (l.blur > 0 || l.color > 0)) {
        EXPECT_GT(changed, 0) << "the filter did nothing here";
      }
    }
}

}  // namespace

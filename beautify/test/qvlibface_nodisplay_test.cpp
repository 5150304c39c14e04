// With no display at all the library must fail its set-up cleanly and leave frames alone.
#include <cstdlib>
#include <string>

#include "face_fixture.h"
#include "nama/nama_testing.h"
#include "qvlibface/qvlibface.h"

using namespace facetest;

namespace {

// Removes both display variables before the shared fixture's own set-up, then makes the library's
// calls in the order a caller would: context, full set-up, parameter, frame, release. The first
// four must report failure and the frame must come back byte for byte, while the release calls
// still return true.
class NoDisplay : public FaceTest {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    FaceTest::SetUp();
  }
};

TEST_F(NoDisplay, SetUpFailsAndFramesPassUntouched) {
  EXPECT_FALSE(face_GLInit());
  // Repeated attempts show that a failed set-up leaves nothing that alters the next: same error,
  // no items.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(face_GlobalInit(true, true, error));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "init opengl error");
    EXPECT_FALSE(nama_testing_is_setup());
    EXPECT_EQ(nama_testing_item_count(), 0);
  }
  EXPECT_FALSE(face_SetBeautifyParam(3, 5.0f));
  auto frame = MakeFrame(32, 16, Noise(150, 8), 110, 150);
  const auto before = frame;
  unsigned char* p = frame.data();
  EXPECT_FALSE(face_MakeBeautify(&p, 32, 16));
  EXPECT_EQ(frame, before);
  EXPECT_TRUE(face_GlobalUnInit());
  EXPECT_TRUE(face_GLUnInit());

  const std::string log = LogText();
  EXPECT_NE(log.find("[face] >> glfwInit result: false\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[face] init opengl error\n"), std::string::npos);
  EXPECT_EQ(log.find("InitGL OK!"), std::string::npos);
}

}  // namespace

// Time per beautified frame against a copy-only draw of the same frame in the same run (the same
// upload, one draw that copies it through a shader, the same read-back). Goal: at most 2x at
// 1280x720; 640x480 and the bare upload and read-back are shown beside it. Exits 1 on a miss.
#include <GL/glew.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qvlibface/qvlibface.h"

namespace {

// A face-like frame: a skin-coloured ellipse with noise on a blue-grey background.
std::vector<uint8_t> FaceFrame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0, 6);
  auto inside = [&](double x, double y) {
    const double dx = (x - w / 2.0) / (w * 0.22), dy = (y - h / 2.0) / (h * 0.38);
    return dx * dx + dy * dy <= 1.0;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[size_t(y) * w + x] =
          uint8_t(std::clamp(int((inside(x, y) ? 160 : 90) + noise(gen)), 0, 255));
  uint8_t* u = f.data() + size_t(w) * h;
  uint8_t* v = u + size_t(w) * h / 4;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const bool skin = inside(2 * x, 2 * y);
      u[size_t(y) * (w / 2) + x] = skin ? 110 : 150;
      v[size_t(y) * (w / 2) + x] = skin ? 150 : 115;
    }
  return f;
}

// The floor: the same frame up to a texture in this context and back, nothing else. The frame
// goes as one w x (h * 3 / 2) single-channel image, the cheapest way to move it.
class RoundTrip {
 public:
  RoundTrip(int w, int h) : w_(w), rows_(h / 2 * 3) {
    glGenTextures(1, &tex_);
    glGenFramebuffers(1, &fbo_);
    glBindTexture(GL_TEXTURE_2D, tex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w_, rows_, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  ~RoundTrip() {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &tex_);
  }
  void Run(uint8_t* frame) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, tex_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w_, rows_, GL_RED, GL_UNSIGNED_BYTE, frame);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    glReadPixels(0, 0, w_, rows_, GL_RED, GL_UNSIGNED_BYTE, frame);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  }
  GLuint fbo() const { return fbo_; }

 private:
  int w_, rows_;
  GLuint tex_ = 0, fbo_ = 0;
};

// The reference: the same round trip with one draw that copies the frame through a shader, the
// least any GPU processing costs. On a software renderer this, not the transfer, dominates.
class CopyDraw {
 public:
  CopyDraw(int w, int h) : trip_(w, h), w_(w), rows_(h / 2 * 3) {
    const char* vs = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
})";
    const char* fs = R"(#version 330 core
uniform sampler2D frameTex;
out vec4 frag;
void main() { frag = texelFetch(frameTex, ivec2(gl_FragCoord.xy), 0); })";
    prog_ = glCreateProgram();
    for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, {GL_FRAGMENT_SHADER, fs}}) {
      GLuint sh = glCreateShader(type);
      glShaderSource(sh, 1, &text, nullptr);
      glCompileShader(sh);
      glAttachShader(prog_, sh);
      glDeleteShader(sh);
    }
    glLinkProgram(prog_);
    glGenVertexArrays(1, &vao_);
    glGenTextures(1, &src_);
    glBindTexture(GL_TEXTURE_2D, src_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w_, rows_, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  }
  ~CopyDraw() {
    glDeleteTextures(1, &src_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(prog_);
  }
  void Run(uint8_t* frame) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w_, rows_, GL_RED, GL_UNSIGNED_BYTE, frame);
    glBindFramebuffer(GL_FRAMEBUFFER, trip_.fbo());
    glViewport(0, 0, w_, rows_);
    glUseProgram(prog_);
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glReadPixels(0, 0, w_, rows_, GL_RED, GL_UNSIGNED_BYTE, frame);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

 private:
  RoundTrip trip_;  // its texture is the draw's target
  int w_, rows_;
  GLuint prog_ = 0, vao_ = 0, src_ = 0;
};

// The three sides of one size are timed in alternating batches (the order turning each pair),
// so a busy spell of the machine meets them alike. Per side: the median batch's time per frame;
// the ratio is the median of the pairs' ratios.
constexpr int kPairs = 21;
constexpr int kFramesPerBatch = 8;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double beautify = 0, copy = 0, floor = 0, ratio = 0;
  bool failed = false;
};

Figures Measure(int w, int h) {
  const auto source = FaceFrame(w, h);
  auto frame = source;
  CopyDraw copy(w, h);
  RoundTrip trip(w, h);
  using Clock = std::chrono::steady_clock;
  Figures out;
  // Every beautified frame starts from the camera picture, as on the capture path; the copy
  // back is not timed.
  auto beautify = [&] {
    std::chrono::duration<double, std::milli> spent{0};
    for (int i = 0; i < kFramesPerBatch; ++i) {
      frame = source;
      unsigned char* p = frame.data();
      const auto start = Clock::now();
      if (!face_MakeBeautify(&p, w, h)) out.failed = true;
      spent += Clock::now() - start;
    }
    return spent.count() / kFramesPerBatch;
  };
  auto timed = [&](auto&& draw) {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerBatch; ++i) draw(frame.data());
    const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
    return spent.count() / kFramesPerBatch;
  };
  auto copyDraw = [&] { return timed([&](uint8_t* f) { copy.Run(f); }); };
  auto roundTrip = [&] { return timed([&](uint8_t* f) { trip.Run(f); }); };
  beautify();  // warm: programs compiled, textures sized
  copyDraw();
  roundTrip();
  std::vector<double> b, c, f, ratios;
  for (int p = 0; p < kPairs && !out.failed; ++p) {
    double x, y;
    if (p % 2 == 0) {
      x = beautify();
      y = copyDraw();
    } else {
      y = copyDraw();
      x = beautify();
    }
    b.push_back(x);
    c.push_back(y);
    ratios.push_back(x / y);
    f.push_back(roundTrip());
  }
  if (out.failed) return out;
  out.beautify = Median(b);
  out.copy = Median(c);
  out.floor = Median(f);
  out.ratio = Median(ratios);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // GL needs an X display: bring up a private one when there is none.
  const char* display = getenv("DISPLAY");
  if ((!display || !*display) && !getenv("BEAUTIFY_BENCH_UNDER_DISPLAY")) {
    setenv("BEAUTIFY_BENCH_UNDER_DISPLAY", "1", 1);
    std::vector<char*> args{const_cast<char*>(WITH_DISPLAY)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(WITH_DISPLAY, args.data());
    std::perror("with-display");
    return 1;
  }
  // The bundles sit in assets/ of the program folder; the log goes to a scratch data folder.
  if (chdir(PROGRAM_DIR) != 0) return 1;
  char tmpl[] = "/tmp/beautify_bench_XXXXXX";
  struct Scratch {
    std::string dir;
    ~Scratch() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } scratch;
  if (!getenv("APPDATA") && mkdtemp(tmpl)) {
    scratch.dir = tmpl;
    setenv("APPDATA", tmpl, 1);
  }

  std::string error;
  if (!face_GlobalInit(true, false, error)) {
    std::fprintf(stderr, "face_GlobalInit failed: %s\n", error.c_str());
    return 1;
  }
  if (glewInit() != GLEW_OK) return 1;
  std::printf("\n");

  bool met = true;
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}}) {
    const Figures r = Measure(w, h);
    const bool goal = w == 1280;
    if (r.failed) {
      std::printf("%sbeautify %dx%d: face_MakeBeautify failed%s\n", goal ? "goal " : "", w, h,
                  goal ? " NOT met" : "");
      met = met && !goal;
      continue;
    }
    if (goal) {
      met = met && r.ratio <= 2.0;
      std::printf(
          "goal beautify 1280x720: %.3f ms per frame, copy-only draw %.3f ms, ratio %.2f "
          "(medians of %d interleaved pairs; goal <= 2.00) %s\n",
          r.beautify, r.copy, r.ratio, kPairs, r.ratio <= 2.0 ? "met" : "NOT met");
    } else {
      std::printf("beautify %dx%d: %.3f ms per frame, copy-only draw %.3f ms, ratio %.2f\n", w, h,
                  r.beautify, r.copy, r.ratio);
    }
    std::printf("  upload and read-back alone: %.3f ms\n", r.floor);
  }
  face_GlobalUnInit();
  return met ? 0 : 1;
}

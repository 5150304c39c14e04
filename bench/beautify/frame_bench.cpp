// Time per beautified frame against a copy-only draw of the same frame in the same run (the same
// upload, one draw that copies it through a shader, the same read-back). Goal: at most 2x at
// 1280x720; 640x480 and the bare upload and read-back are shown beside it. Exits 1 on a miss.
#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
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

void BM_CopyDraw(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto frame = FaceFrame(w, h);
  CopyDraw copy(w, h);
  for (auto _ : state) {
    copy.Run(frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
}

void BM_Floor(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto frame = FaceFrame(w, h);
  RoundTrip trip(w, h);
  for (auto _ : state) {
    trip.Run(frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
}

void BM_Beautify(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto source = FaceFrame(w, h);
  auto frame = source;
  for (auto _ : state) {
    // Every frame starts from the camera picture, as on the capture path.
    state.PauseTiming();
    frame = source;
    state.ResumeTiming();
    unsigned char* p = frame.data();
    if (!face_MakeBeautify(&p, w, h)) {
      state.SkipWithError("face_MakeBeautify failed");
      break;
    }
  }
}

BENCHMARK(BM_Floor)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_CopyDraw)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_Beautify)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

// Keeps each run's real time per iteration so that the ratios can be printed at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The fastest repetition of each: on a busy machine the others measure the neighbours.
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args + "/real_time";
      const double t = r.GetAdjustedRealTime();
      if (!times.count(name) || t < times[name]) times[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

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

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  face_GlobalUnInit();

  bool met = true;
  for (const char* size : {"640/480", "1280/720"}) {
    const std::string suffix = std::string("/") + size + "/real_time";
    auto floor = recorder.times.find("BM_Floor" + suffix);
    auto beauty = recorder.times.find("BM_Beautify" + suffix);
    auto copy = recorder.times.find("BM_CopyDraw" + suffix);
    const bool goal = std::string(size) == "1280/720";
    if (beauty == recorder.times.end() || copy == recorder.times.end()) {
      if (goal) {
        std::printf("goal beautify 1280x720: not measured NOT met\n");
        met = false;
      }
      continue;
    }
    const double ratio = beauty->second / copy->second;
    if (goal) {
      met = met && ratio <= 2.0;
      std::printf(
          "goal beautify 1280x720: %.3f ms per frame, copy-only draw %.3f ms, ratio %.2f "
          "(goal <= 2.00) %s\n",
          beauty->second, copy->second, ratio, ratio <= 2.0 ? "met" : "NOT met");
    } else {
      std::printf("beautify %s: %.3f ms per frame, copy-only draw %.3f ms, ratio %.2f\n", size,
                  beauty->second, copy->second, ratio);
    }
    if (floor != recorder.times.end())
      std::printf("  upload and read-back alone: %.3f ms\n", floor->second);
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}

#define GL_GLEXT_PROTOTYPES 1
#include "gpu_beauty.h"

#include <GL/glext.h>
#include <GL/glx.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace nama {
namespace {

const char* kVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Skin tones in Cb/Cr, with soft edges that reach exactly zero outside.
const char* kSkinMask = R"(
float skin(float u, float v) {
  u *= 255.0;
  v *= 255.0;
  return smoothstep(72.0, 82.0, u) * (1.0 - smoothstep(122.0, 132.0, u)) *
         smoothstep(128.0, 138.0, v) * (1.0 - smoothstep(168.0, 178.0, v));
}
)";

// The frame is one w x (h * 3 / 2) single-channel image laid out as it sits in memory: the first
// h rows are the luma, the rest holds the U plane then the V plane, row after row. The output has
// the same layout, so one upload and one read-back move a whole frame. Two draws fill it: the
// luma rows, then the chroma rows. Two chroma rows share one frame row; the lookups use shifts
// and masks only, as integer division is slow on software renderers.
const char* kFrameAccess = R"(
uniform sampler2D frameTex;
uniform int width;
uniform int height;
float luma(ivec2 p) {
  return texelFetch(frameTex, clamp(p, ivec2(0), ivec2(width - 1, height - 1)), 0).r;
}
float chroma(int plane, ivec2 c) {
  int q = plane * (height >> 1) + c.y;
  return texelFetch(frameTex, ivec2((q & 1) * (width >> 1) + c.x, height + (q >> 1)), 0).r;
}
)";

const char* kLuma = R"(
uniform int spacing;        // distance between the taps of the smoothing kernel, 0 = none
uniform float spatial[4];   // spatial weights by distance from the centre
uniform float range;        // 1 / (2 sigma_r^2)
uniform float alpha;        // how much of the smoothed luma replaces the original
uniform float color;        // whitening 0..1
uniform float betaM1;       // tone curve log(1 + y (b - 1)) / log(b)
uniform float logBeta;
out vec4 frag;

// One tap of the smoothing kernel. Range weight 1 / (1 + x)^2 with x = dy^2 / (2 sigma_r^2): it
// falls off like a Gaussian across an edge at a fraction of an exponential's cost.
void tap(ivec2 p, ivec2 offset, float ws, float y0, inout float sum, inout float wsum) {
  float yi = luma(p + offset * spacing);
  float dy = yi - y0;
  float r = 1.0 / (1.0 + dy * dy * range);
  float w = ws * r * r;
  sum += w * yi;
  wsum += w;
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float y0 = luma(p);
  float m = skin(chroma(0, p / 2), chroma(1, p / 2));
  float sum = 0.0;
  float wsum = 0.0;
  // The kernel runs in a loop of at most one turn rather than under an if: a software renderer
  // then skips it for whole blocks of non-skin pixels instead of running it masked. Its 13 taps
  // form a diamond, |i| + |j| <= 2, with weights by distance: spatial[0] for the centre, [1] at
  // one step, [2] diagonal, [3] at two steps.
  int turns = (m > 0.0 && spacing > 0) ? 1 : 0;
  for (int t = 0; t < turns; ++t) {
    tap(p, ivec2(0, 0), spatial[0], y0, sum, wsum);
    tap(p, ivec2(-1, 0), spatial[1], y0, sum, wsum);
    tap(p, ivec2(1, 0), spatial[1], y0, sum, wsum);
    tap(p, ivec2(0, -1), spatial[1], y0, sum, wsum);
    tap(p, ivec2(0, 1), spatial[1], y0, sum, wsum);
    tap(p, ivec2(-1, -1), spatial[2], y0, sum, wsum);
    tap(p, ivec2(1, -1), spatial[2], y0, sum, wsum);
    tap(p, ivec2(-1, 1), spatial[2], y0, sum, wsum);
    tap(p, ivec2(1, 1), spatial[2], y0, sum, wsum);
    tap(p, ivec2(-2, 0), spatial[3], y0, sum, wsum);
    tap(p, ivec2(2, 0), spatial[3], y0, sum, wsum);
    tap(p, ivec2(0, -2), spatial[3], y0, sum, wsum);
    tap(p, ivec2(0, 2), spatial[3], y0, sum, wsum);
  }
  float s = wsum > 0.0 ? sum / wsum : y0;
  float ys = y0 + alpha * (s - y0);
  float yw = ys + color * (log(ys * betaM1 + 1.0) / logBeta - ys);
  frag = vec4(y0 + m * (yw - y0));
}
)";

const char* kChroma = R"(
uniform float red;      // reddening 0..1
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int cw = width >> 1;
  int ch = height >> 1;
  int second = p.x >= cw ? 1 : 0;
  int q = ((p.y - height) << 1) + second;
  int plane = q >= ch ? 1 : 0;
  ivec2 c = ivec2(p.x - second * cw, q - plane * ch);
  float u = chroma(0, c);
  float v = chroma(1, c);
  float m = skin(u, v);
  frag = plane == 0 ? vec4(clamp(u - red * m * (6.0 / 255.0), 0.0, 1.0))
                    : vec4(clamp(v + red * m * (14.0 / 255.0), 0.0, 1.0));
}
)";

GLuint Compile(GLenum type, std::initializer_list<const char*> parts) {
  GLuint s = glCreateShader(type);
  if (!s) return 0;
  glShaderSource(s, GLsizei(parts.size()), parts.begin(), nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// A fragment shader made of the shared helpers and `body`.
GLuint Link(const char* body) {
  GLuint vs = Compile(GL_VERTEX_SHADER, {kVertex});
  GLuint fs = Compile(GL_FRAGMENT_SHADER, {"#version 330 core\n", kSkinMask, kFrameAccess, body});
  GLuint prog = 0;
  if (vs && fs) {
    prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    glDetachShader(prog, vs);
    glDetachShader(prog, fs);
    if (!ok) {
      glDeleteProgram(prog);
      prog = 0;
    }
  }
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  return prog;
}

GLuint MakeTexture(GLenum internal, GLenum format, GLenum type, int w, int h) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  return t;
}

GLuint MakeFbo(std::initializer_list<GLuint> textures) {
  GLuint f = 0;
  glGenFramebuffers(1, &f);
  glBindFramebuffer(GL_FRAMEBUFFER, f);
  GLenum bufs[2];
  int n = 0;
  for (GLuint t : textures) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + n, GL_TEXTURE_2D, t, 0);
    bufs[n] = GL_COLOR_ATTACHMENT0 + n;
    ++n;
  }
  glDrawBuffers(n, bufs);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &f);
    return 0;
  }
  return f;
}

void Delete(GLuint& tex) {
  if (tex) glDeleteTextures(1, &tex);
  tex = 0;
}

}  // namespace

bool GpuBeauty::Bind() {
  void* current = glXGetCurrentContext();
  if (!current) return false;
  if (current != context_) {
    // A context we never saw (or a new one after ours was destroyed): our names died with the old.
    Forget();
    context_ = current;
  }
  return true;
}

void GpuBeauty::Forget() {
  context_ = nullptr;
  vao_ = prog_luma_ = prog_chroma_ = tex_in_ = tex_out_ = fbo_ = 0;
  width_ = height_ = 0;
  max_texture_ = 0;
}

bool GpuBeauty::EnsureProgram() {
  if (prog_luma_ && prog_chroma_ && vao_) return true;
  if (!prog_luma_) {
    prog_luma_ = Link(kLuma);
    if (!prog_luma_) return false;
    for (auto& [name, slot] :
         std::initializer_list<std::pair<const char*, GLint*>>{{"frameTex", &loc_frame_},
                                                               {"width", &loc_width_},
                                                               {"height", &loc_height_},
                                                               {"spacing", &loc_spacing_},
                                                               {"spatial", &loc_spatial_},
                                                               {"range", &loc_range_},
                                                               {"alpha", &loc_alpha_},
                                                               {"color", &loc_color_},
                                                               {"betaM1", &loc_beta_m1_},
                                                               {"logBeta", &loc_log_beta_}})
      *slot = glGetUniformLocation(prog_luma_, name);
  }
  if (!prog_chroma_) {
    prog_chroma_ = Link(kChroma);
    if (!prog_chroma_) return false;
    for (auto& [name, slot] :
         std::initializer_list<std::pair<const char*, GLint*>>{{"frameTex", &loc_c_frame_},
                                                               {"width", &loc_c_width_},
                                                               {"height", &loc_c_height_},
                                                               {"red", &loc_red_}})
      *slot = glGetUniformLocation(prog_chroma_, name);
  }
  if (!vao_) glGenVertexArrays(1, &vao_);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_);
  return vao_ != 0;
}

void GpuBeauty::DeleteFrameObjects() {
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  fbo_ = 0;
  Delete(tex_in_);
  Delete(tex_out_);
  width_ = height_ = 0;
}

bool GpuBeauty::EnsureSize(int w, int h) {
  if (w == width_ && h == height_ && fbo_) return true;
  DeleteFrameObjects();
  const int rows = h / 2 * 3;
  if (w > max_texture_ || rows > max_texture_) return false;
  tex_in_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w, rows);
  tex_out_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w, rows);
  fbo_ = MakeFbo({tex_out_});
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!fbo_ || glGetError() != GL_NO_ERROR) {
    DeleteFrameObjects();
    return false;
  }
  width_ = w;
  height_ = h;
  return true;
}

bool GpuBeauty::Render(const uint8_t* in, uint8_t* out, int w, int h, const BeautyLevels& lv) {
  if (!Bind()) return false;
  while (glGetError() != GL_NO_ERROR) {
  }
  if (!EnsureProgram() || !EnsureSize(w, h)) return false;
  const int rows = h / 2 * 3;

  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex_in_);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, rows, GL_RED, GL_UNSIGNED_BYTE, in);

  const float blur = std::clamp(lv.blur, 0.0f, 6.0f);
  const float sigma_s = 0.5f + 0.5f * blur;
  const float sigma_r = 0.03f + 0.008f * blur;
  const float beta = 4.0f;

  // Spatial weights of the diamond's taps by their squared distance: 0, 1, 2 and 4 steps.
  const int spacing = blur > 0 ? 1 + int(blur / 2) : 0;
  float spatial[4];
  const int steps2[4] = {0, 1, 2, 4};
  for (int k = 0; k < 4; ++k)
    spatial[k] = std::exp(-float(steps2[k] * spacing * spacing) / (2 * sigma_s * sigma_s));

  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glBindVertexArray(vao_);
  glViewport(0, 0, w, h);
  glUseProgram(prog_luma_);
  glUniform1i(loc_frame_, 0);
  glUniform1i(loc_width_, w);
  glUniform1i(loc_height_, h);
  glUniform1i(loc_spacing_, spacing);
  glUniform1fv(loc_spatial_, 4, spatial);
  glUniform1f(loc_range_, 1.0f / (2 * sigma_r * sigma_r));
  glUniform1f(loc_alpha_, blur / 6.0f);
  glUniform1f(loc_color_, std::clamp(lv.color, 0.0f, 1.0f));
  glUniform1f(loc_beta_m1_, beta - 1);
  glUniform1f(loc_log_beta_, std::log(beta));
  glDrawArrays(GL_TRIANGLES, 0, 3);

  glViewport(0, h, w, rows - h);
  glUseProgram(prog_chroma_);
  glUniform1i(loc_c_frame_, 0);
  glUniform1i(loc_c_width_, w);
  glUniform1i(loc_c_height_, h);
  glUniform1f(loc_red_, std::clamp(lv.red, 0.0f, 1.0f));
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
  if (glGetError() != GL_NO_ERROR) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return false;
  }
  // Read back straight into the caller's buffer: the result belongs to this very frame.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glReadPixels(0, 0, w, rows, GL_RED, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return glGetError() == GL_NO_ERROR;
}

void GpuBeauty::Release() {
  if (context_ && glXGetCurrentContext() == context_) {
    DeleteFrameObjects();
    if (prog_luma_) glDeleteProgram(prog_luma_);
    if (prog_chroma_) glDeleteProgram(prog_chroma_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
  }
  Forget();
}

int GpuBeauty::ObjectCount() const {
  int n = 0;
  for (GLuint v : {vao_, prog_luma_, prog_chroma_, tex_in_, tex_out_, fbo_}) n += v != 0;
  return n;
}

}  // namespace nama

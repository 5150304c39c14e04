#define GL_GLEXT_PROTOTYPES 1
#include "gpu_beauty.h"

#include <GL/glext.h>
#include <GL/glx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <utility>

namespace nama {
namespace {

const char* kVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The packed passes draw only rectangles (given in clip coordinates) around the skin.
const char* kVertexRects = R"(#version 330 core
layout(location = 0) in vec2 corner;
void main() { gl_Position = vec4(corner, 0.0, 1.0); }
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

// The packed form, for widths that are a multiple of 8: the same frame also as an RGBA image of
// w / 4 x (h * 3 / 2), four frame bytes a texel, so that one fragment reads and writes four
// bytes at once; a software renderer's cost goes by fragments and fetches. The luma pass is the
// full-resolution filter above, the same taps in the same order, on four pixels a fragment: a
// tap's four pixels are one texel or a swizzle of two. The tap spacing S is fixed per program.
// The output starts as a copy of the frame and only rectangles around the skin are drawn: a
// software renderer runs a shader's every instruction for every block it covers, whatever the
// branches, loops or discards, so work is saved only by not drawing.
// Texel indices clamp by whole texels, so the two texel columns at each side are drawn by the
// variant with CLAMPED, which clamps each pixel as the full-resolution filter does.
const char* kLuma4 = R"(
uniform sampler2D frame4;   // the frame, four bytes a texel
uniform int smoothing;      // 1: smooth, 0: no kernel
uniform float spatial[4];
uniform float range;
uniform float alpha;
uniform float color;
uniform float betaM1;
uniform float logBeta;
out vec4 frag;

int tx;

vec4 pick(vec4 a, vec4 b, int r) {
  if (r == 0) return a;
  if (r == 1) return vec4(a.yzw, b.x);
  if (r == 2) return vec4(a.zw, b.xy);
  return vec4(a.w, b.xyz);
}

#if CLAMPED
vec4 rowAt(int y, int d) {
  int x = 4 * tx + d;
  return vec4(luma(ivec2(x, y)), luma(ivec2(x + 1, y)), luma(ivec2(x + 2, y)),
              luma(ivec2(x + 3, y)));
}
#endif

void weigh(vec4 yi, float ws, vec4 y0, inout vec4 sum, inout vec4 wsum) {
  vec4 dy = yi - y0;
  vec4 r = 1.0 / (1.0 + dy * dy * range);
  vec4 w = ws * r * r;
  sum += w * yi;
  wsum += w;
}

void main() {
  ivec2 t = ivec2(gl_FragCoord.xy);
  tx = t.x;
  // The two pixels of each chroma sample share its mask: samples 2 tx and 2 tx + 1 of chroma
  // row y / 2, in one texel of each plane.
  int cy = t.y >> 1;
  int qv = (height >> 1) + cy;
  int cx = tx >> 1;
  vec4 u4 = texelFetch(frame4, ivec2((cy & 1) * (width >> 3) + cx, height + (cy >> 1)), 0);
  vec4 v4 = texelFetch(frame4, ivec2((qv & 1) * (width >> 3) + cx, height + (qv >> 1)), 0);
  vec2 u = (tx & 1) == 0 ? u4.xy : u4.zw;
  vec2 v = (tx & 1) == 0 ? v4.xy : v4.zw;
  float m0 = skin(u.x, v.x);
  float m1 = skin(u.y, v.y);
  vec4 m = vec4(m0, m0, m1, m1);
  vec4 y0 = texelFetch(frame4, t, 0);
  vec4 sum = vec4(0.0);
  vec4 wsum = vec4(0.0);
  if (smoothing > 0) {
    int y = t.y;
    int up2 = max(y - 2 * S, 0), up1 = max(y - S, 0);
    int dn1 = min(y + S, height - 1), dn2 = min(y + 2 * S, height - 1);
#if CLAMPED
    vec4 c0 = y0, cl1 = rowAt(y, -S), cr1 = rowAt(y, S), cl2 = rowAt(y, -2 * S),
         cr2 = rowAt(y, 2 * S);
    vec4 u0 = rowAt(up1, 0), ul = rowAt(up1, -S), ur = rowAt(up1, S);
    vec4 d0 = rowAt(dn1, 0), dl = rowAt(dn1, -S), dr = rowAt(dn1, S);
    vec4 uu = rowAt(up2, 0), dd = rowAt(dn2, 0);
#else
    // Texels tx - 2 .. tx + 2 of the own row, tx - 1 .. tx + 1 of the rows S away, tx of the
    // rows 2 S away; each tap's pixels are picked from them.
    vec4 m2 = texelFetch(frame4, ivec2(tx - 2, y), 0), m1t = texelFetch(frame4, ivec2(tx - 1, y), 0);
    vec4 p1 = texelFetch(frame4, ivec2(tx + 1, y), 0), p2 = texelFetch(frame4, ivec2(tx + 2, y), 0);
    vec4 a1 = texelFetch(frame4, ivec2(tx - 1, up1), 0), a0 = texelFetch(frame4, ivec2(tx, up1), 0);
    vec4 a2 = texelFetch(frame4, ivec2(tx + 1, up1), 0);
    vec4 b1 = texelFetch(frame4, ivec2(tx - 1, dn1), 0), b0 = texelFetch(frame4, ivec2(tx, dn1), 0);
    vec4 b2 = texelFetch(frame4, ivec2(tx + 1, dn1), 0);
    vec4 row0[5] = vec4[5](m2, m1t, y0, p1, p2);
    vec4 rowU[3] = vec4[3](a1, a0, a2);
    vec4 rowD[3] = vec4[3](b1, b0, b2);
    // Offset d within a row whose texels start at tx - n: texel (d >> 2) + n, then the next.
    const int qs = S >> 2, rs = S & 3;            // +S
    const int qm = (-S) >> 2, rm = (-S) & 3;      // -S
    const int q2 = (2 * S) >> 2, r2 = (2 * S) & 3;
    const int qm2 = (-2 * S) >> 2, rm2 = (-2 * S) & 3;
    vec4 c0 = y0;
    vec4 cl1 = pick(row0[qm + 2], row0[min(qm + 3, 4)], rm);
    vec4 cr1 = pick(row0[qs + 2], row0[min(qs + 3, 4)], rs);
    vec4 cl2 = pick(row0[qm2 + 2], row0[min(qm2 + 3, 4)], rm2);
    vec4 cr2 = pick(row0[q2 + 2], row0[min(q2 + 3, 4)], r2);
    vec4 u0 = a0, ul = pick(rowU[qm + 1], rowU[qm + 2], rm), ur = pick(rowU[qs + 1], rowU[min(qs + 2, 2)], rs);
    vec4 d0 = b0, dl = pick(rowD[qm + 1], rowD[qm + 2], rm), dr = pick(rowD[qs + 1], rowD[min(qs + 2, 2)], rs);
    vec4 uu = texelFetch(frame4, ivec2(tx, up2), 0), dd = texelFetch(frame4, ivec2(tx, dn2), 0);
#endif
    weigh(c0, spatial[0], y0, sum, wsum);
    weigh(cl1, spatial[1], y0, sum, wsum);
    weigh(cr1, spatial[1], y0, sum, wsum);
    weigh(u0, spatial[1], y0, sum, wsum);
    weigh(d0, spatial[1], y0, sum, wsum);
    weigh(ul, spatial[2], y0, sum, wsum);
    weigh(ur, spatial[2], y0, sum, wsum);
    weigh(dl, spatial[2], y0, sum, wsum);
    weigh(dr, spatial[2], y0, sum, wsum);
    weigh(cl2, spatial[3], y0, sum, wsum);
    weigh(cr2, spatial[3], y0, sum, wsum);
    weigh(uu, spatial[3], y0, sum, wsum);
    weigh(dd, spatial[3], y0, sum, wsum);
  }
  vec4 s = mix(y0, sum / max(wsum, vec4(1e-30)), greaterThan(wsum, vec4(0.0)));
  vec4 ys = y0 + alpha * (s - y0);
  vec4 yw = ys + color * (log(ys * betaM1 + 1.0) / logBeta - ys);
  frag = y0 + m * (yw - y0);
}
)";

const char* kChroma4 = R"(
uniform sampler2D frame4;
uniform float red;
out vec4 frag;
void main() {
  ivec2 t = ivec2(gl_FragCoord.xy);
  int hw = width >> 1;       // bytes of a chroma row
  int ch = height >> 1;
  int b = t.x * 4;
  int second = b >= hw ? 1 : 0;
  int q = ((t.y - height) << 1) + second;
  int plane = q >= ch ? 1 : 0;
  int cx = b - second * hw;
  int other = (1 - plane) * ch + (q - plane * ch);
  vec4 own = texelFetch(frame4, t, 0);
  vec4 oth = texelFetch(frame4, ivec2(((other & 1) * hw + cx) >> 2, height + (other >> 1)), 0);
  vec4 u = plane == 0 ? own : oth;
  vec4 v = plane == 0 ? oth : own;
  vec4 m = vec4(skin(u.x, v.x), skin(u.y, v.y), skin(u.z, v.z), skin(u.w, v.w));
  frag = plane == 0 ? clamp(u - red * m * (6.0 / 255.0), 0.0, 1.0)
                    : clamp(v + red * m * (14.0 / 255.0), 0.0, 1.0);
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
GLuint Link(const char* body, const char* defines = "", const char* vertex = kVertex) {
  GLuint vs = Compile(GL_VERTEX_SHADER, {vertex});
  GLuint fs =
      Compile(GL_FRAGMENT_SHADER, {"#version 330 core\n", defines, kSkinMask, kFrameAccess, body});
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
  for (auto& row : prog_luma4_)
    for (GLuint& p : row) p = 0;
  prog_chroma4_ = 0;
  tex_in4_ = tex_out4_ = fbo4_ = 0;
  vao_rects_ = vbo_ = 0;
  width_ = height_ = 0;
  max_texture_ = 0;
}

bool GpuBeauty::EnsureProgram() {
  // Programs are compiled when first drawn with: software GL takes long over each one, and a
  // frame uses either the full-resolution pair or the packed ones.
  if (!vao_) glGenVertexArrays(1, &vao_);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_);
  return vao_ != 0;
}

bool GpuBeauty::EnsureFullPrograms() {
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
  return true;
}

void GpuBeauty::DeleteFrameObjects() {
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  fbo_ = 0;
  Delete(tex_in_);
  Delete(tex_out_);
  if (fbo4_) glDeleteFramebuffers(1, &fbo4_);
  fbo4_ = 0;
  Delete(tex_in4_);
  Delete(tex_out4_);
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
  bool packed_ok = true;
  if (w % 8 == 0) {
    tex_in4_ = MakeTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w / 4, rows);
    tex_out4_ = MakeTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w / 4, rows);
    fbo4_ = MakeFbo({tex_out4_});
    packed_ok = fbo4_ != 0;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!fbo_ || !packed_ok || glGetError() != GL_NO_ERROR) {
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
  const bool packed = fbo4_ && !full_filter_;
  if (packed) {
    // The output starts as the frame: what the passes leave out (no skin) stays as it came.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, tex_out4_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 4, rows, GL_RGBA, GL_UNSIGNED_BYTE, in);
    glBindTexture(GL_TEXTURE_2D, tex_in4_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 4, rows, GL_RGBA, GL_UNSIGNED_BYTE, in);
    glActiveTexture(GL_TEXTURE0);
  }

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
  if (packed) {
    const float range = 1.0f / (2 * sigma_r * sigma_r);
    if (!RenderPacked(in, w, h, blur, std::clamp(lv.color, 0.0f, 1.0f),
                      std::clamp(lv.red, 0.0f, 1.0f), spatial, spacing, range, beta))
      return false;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo4_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, w / 4, rows, GL_RGBA, GL_UNSIGNED_BYTE, out);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return glGetError() == GL_NO_ERROR;
  }
  if (!EnsureFullPrograms()) return false;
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

GLuint GpuBeauty::PackedLuma(bool clamped, int spacing) {
  GLuint& prog = prog_luma4_[clamped ? 1 : 0][spacing - 1];
  if (!prog) {
    const std::string defines = "#define S " + std::to_string(spacing) + "\n#define CLAMPED " +
                                (clamped ? "1" : "0") + "\n";
    prog = Link(kLuma4, defines.c_str(), kVertexRects);
  }
  return prog;
}

// The frame is on unit 0 (one byte a texel) and unit 1 (four bytes a texel).
namespace {

// Chroma samples that can be skin: a superset of where the mask is above zero.
inline bool MaybeSkin(uint8_t u, uint8_t v) { return u >= 72 && u <= 132 && v >= 128 && v <= 178; }

// Two triangles covering texels [x0, x1) x [y0, y1) of a w x h target, in clip coordinates.
void AddRect(std::vector<float>& out, int x0, int x1, int y0, int y1, int w, int h) {
  if (x0 >= x1 || y0 >= y1) return;
  const float l = 2.0f * x0 / w - 1, r = 2.0f * x1 / w - 1, b = 2.0f * y0 / h - 1,
              t = 2.0f * y1 / h - 1;
  for (float v : {l, b, r, b, r, t, l, b, r, t, l, t}) out.push_back(v);
}

}  // namespace

// From the chroma planes: the rectangles of the packed target that hold skin, by bands of four
// chroma rows for the luma (inner columns and the two at each side apart) and by chroma rows
// for the chroma planes. Everything outside them keeps the frame as it came.
void GpuBeauty::FindSkin(const uint8_t* in, int w, int h) {
  const int cw = w / 2, ch = h / 2, w4 = w / 4, rows = h / 2 * 3;
  const uint8_t* up = in + size_t(w) * h;
  const uint8_t* vp = up + size_t(cw) * ch;
  for (auto& r : rects_) r.clear();
  const int inner0 = w4 > 4 ? 2 : w4, inner1 = w4 > 4 ? w4 - 2 : w4;
  constexpr int kBand = 4;
  for (int band = 0; band < ch; band += kBand) {
    int lo = cw, hi = -1;
    for (int cy = band; cy < std::min(band + kBand, ch); ++cy) {
      const uint8_t* ur = up + size_t(cy) * cw;
      const uint8_t* vr = vp + size_t(cy) * cw;
      int rlo = 0;
      while (rlo < cw && !MaybeSkin(ur[rlo], vr[rlo])) ++rlo;
      if (rlo == cw) continue;
      int rhi = cw - 1;
      while (!MaybeSkin(ur[rhi], vr[rhi])) --rhi;
      lo = std::min(lo, rlo);
      hi = std::max(hi, rhi);
      // The chroma samples of this row, in the U and the V plane.
      for (int q : {cy, ch + cy}) {
        const int base = (q & 1) * cw, row = h + (q >> 1);
        AddRect(rects_[2], (base + rlo) / 4, (base + rhi) / 4 + 1, row, row + 1, w4, rows);
      }
    }
    if (hi < 0) continue;
    // Luma texel t holds the pixels of samples 2 t and 2 t + 1.
    const int t0 = lo / 2, t1 = hi / 2 + 1;
    const int y0 = 2 * band, y1 = std::min(2 * (band + kBand), h);
    AddRect(rects_[0], std::max(t0, inner0), std::min(t1, inner1), y0, y1, w4, rows);
    AddRect(rects_[1], t0, std::min(t1, inner0), y0, y1, w4, rows);
    AddRect(rects_[1], std::max(t0, inner1), t1, y0, y1, w4, rows);
  }
}

// The frame is on unit 0 (one byte a texel) and unit 1 (four bytes a texel).
bool GpuBeauty::RenderPacked(const uint8_t* in, int w, int h, float blur, float color, float red,
                             const float spatial[4], int spacing, float range, float beta) {
  const int rows = h / 2 * 3, w4 = w / 4;
  FindSkin(in, w, h);
  auto at = [](GLuint prog, const char* name) { return glGetUniformLocation(prog, name); };
  if (!vao_rects_) {
    glGenVertexArrays(1, &vao_rects_);
    glGenBuffers(1, &vbo_);
    glBindVertexArray(vao_rects_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  }
  glBindVertexArray(vao_rects_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  const size_t total = rects_[0].size() + rects_[1].size() + rects_[2].size();
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(total * sizeof(float)), nullptr, GL_STREAM_DRAW);
  GLintptr offset = 0;
  GLint first[3];
  for (int i = 0; i < 3; ++i) {
    first[i] = GLint(offset / (2 * sizeof(float)));
    const GLsizeiptr bytes = GLsizeiptr(rects_[i].size() * sizeof(float));
    if (bytes) glBufferSubData(GL_ARRAY_BUFFER, offset, bytes, rects_[i].data());
    offset += bytes;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo4_);
  glViewport(0, 0, w4, rows);

  // The inner columns, then the two at each side with per-pixel clamping.
  const int s = std::clamp(spacing, 1, 4);
  for (int i = 0; i < 2; ++i) {
    if (rects_[i].empty()) continue;
    const GLuint prog = PackedLuma(i == 1, s);
    if (!prog) return false;
    glUseProgram(prog);
    glUniform1i(at(prog, "frameTex"), 0);
    glUniform1i(at(prog, "frame4"), 1);
    glUniform1i(at(prog, "width"), w);
    glUniform1i(at(prog, "height"), h);
    glUniform1i(at(prog, "smoothing"), spacing > 0 ? 1 : 0);
    glUniform1fv(at(prog, "spatial"), 4, spatial);
    glUniform1f(at(prog, "range"), range);
    glUniform1f(at(prog, "alpha"), blur / 6.0f);
    glUniform1f(at(prog, "color"), color);
    glUniform1f(at(prog, "betaM1"), beta - 1);
    glUniform1f(at(prog, "logBeta"), std::log(beta));
    glDrawArrays(GL_TRIANGLES, first[i], GLsizei(rects_[i].size() / 2));
  }

  if (red > 0 && !rects_[2].empty()) {
    if (!prog_chroma4_ && !(prog_chroma4_ = Link(kChroma4, "", kVertexRects))) return false;
    glUseProgram(prog_chroma4_);
    glUniform1i(at(prog_chroma4_, "frameTex"), 0);
    glUniform1i(at(prog_chroma4_, "frame4"), 1);
    glUniform1i(at(prog_chroma4_, "width"), w);
    glUniform1i(at(prog_chroma4_, "height"), h);
    glUniform1f(at(prog_chroma4_, "red"), red);
    glDrawArrays(GL_TRIANGLES, first[2], GLsizei(rects_[2].size() / 2));
  }
  glBindVertexArray(0);
  glUseProgram(0);
  if (glGetError() != GL_NO_ERROR) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return false;
  }
  return true;
}

void GpuBeauty::Release() {
  if (context_ && glXGetCurrentContext() == context_) {
    DeleteFrameObjects();
    for (GLuint p : {prog_luma_, prog_chroma_, prog_chroma4_})
      if (p) glDeleteProgram(p);
    for (auto& row : prog_luma4_)
      for (GLuint p : row)
        if (p) glDeleteProgram(p);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    if (vao_rects_) glDeleteVertexArrays(1, &vao_rects_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
  }
  Forget();
}

int GpuBeauty::ObjectCount() const {
  int n = 0;
  for (GLuint v : {vao_, prog_luma_, prog_chroma_, tex_in_, tex_out_, fbo_, prog_chroma4_, tex_in4_,
                   tex_out4_, fbo4_, vao_rects_, vbo_})
    n += v != 0;
  for (auto& row : prog_luma4_)
    for (GLuint p : row) n += p != 0;
  return n;
}

}  // namespace nama

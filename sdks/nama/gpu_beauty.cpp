#define GL_GLEXT_PROTOTYPES 1
#include "gpu_beauty.h"

#include <GL/glext.h>
#include <GL/glx.h>

#include <algorithm>
#include <cmath>

namespace nama {
namespace {

// Covers the viewport with one triangle and no vertex buffer: ids 0, 1 and 2 give p = (0,0),
// (2,0), (0,2), hence corners (-1,-1), (3,-1), (-1,3), and the excess is clipped.
const char* kVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Skin tones in Cb/Cr, with soft edges that reach exactly zero outside.
#define SKIN_MASK                                                                      \
  "float skin(float u, float v) {\n"                                                   \
  "  u *= 255.0; v *= 255.0;\n"                                                        \
  "  return smoothstep(72.0, 82.0, u) * (1.0 - smoothstep(122.0, 132.0, u)) *\n"       \
  "         smoothstep(128.0, 138.0, v) * (1.0 - smoothstep(168.0, 178.0, v));\n"      \
  "}\n"

// First half of an edge-keeping blur: a neighbour's weight falls with its distance and with its
// difference in luma, so outlines survive. The centre always weighs 1, so wsum cannot be zero.
// Pixels outside the skin mask, or all of them at radius 0, are copied. Chroma is half size, hence
// p / 2.
const char* kHorizontal = "#version 330 core\n" SKIN_MASK R"(
uniform sampler2D yTex;
uniform sampler2D uTex;
uniform sampler2D vTex;
uniform int radius;
uniform float spatial;  // 1 / (2 sigma_s^2)
uniform float range;    // 1 / (2 sigma_r^2)
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float y0 = texelFetch(yTex, p, 0).r;
  float m = skin(texelFetch(uTex, p / 2, 0).r, texelFetch(vTex, p / 2, 0).r);
  if (m <= 0.0 || radius == 0) { frag = vec4(y0); return; }
  int last = textureSize(yTex, 0).x - 1;
  float sum = 0.0;
  float wsum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    float yi = texelFetch(yTex, ivec2(clamp(p.x + i, 0, last), p.y), 0).r;
    float d = yi - y0;
    float w = exp(-float(i * i) * spatial - d * d * range);
    sum += w * yi;
    wsum += w;
  }
  frag = vec4(sum / wsum);
}
)";

// Blurs the horizontal result down the columns, then mixes it with the original luma by alpha. The
// tone curve keeps 0 and 1 in place and lifts the middle: with b = 4, 0.5 becomes log(2.5) /
// log(4), about 0.66. It also runs at radius 0, so whitening works without blur. The mask m fades
// the whole change out at the edges of the skin.
const char* kVertical = "#version 330 core\n" SKIN_MASK R"(
uniform sampler2D yTex;
uniform sampler2D tmpTex;
uniform sampler2D uTex;
uniform sampler2D vTex;
uniform int radius;
uniform float spatial;
uniform float range;
uniform float alpha;    // how much of the smoothed luma replaces the original
uniform float color;    // whitening 0..1
uniform float betaM1;   // tone curve log(1 + y (b - 1)) / log(b)
uniform float logBeta;
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float y0 = texelFetch(yTex, p, 0).r;
  float m = skin(texelFetch(uTex, p / 2, 0).r, texelFetch(vTex, p / 2, 0).r);
  if (m <= 0.0) { frag = vec4(y0); return; }
  float s = y0;
  if (radius > 0) {
    int last = textureSize(tmpTex, 0).y - 1;
    float t0 = texelFetch(tmpTex, p, 0).r;
    float sum = 0.0;
    float wsum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
      float ti = texelFetch(tmpTex, ivec2(p.x, clamp(p.y + i, 0, last)), 0).r;
      float d = ti - t0;
      float w = exp(-float(i * i) * spatial - d * d * range);
      sum += w * ti;
      wsum += w;
    }
    s = sum / wsum;
  }
  float ys = y0 + alpha * (s - y0);
  float yw = ys + color * (log(ys * betaM1 + 1.0) / logBeta - ys);
  frag = vec4(y0 + m * (yw - y0));
}
)";

// Writes both chroma planes in one pass, lowering Cb and raising Cr by up to 6 and 14 steps of
// 255. A full-mask pixel of (100, 150) becomes (94, 164) at red = 1; where the mask is 0 it stays
// the same.
const char* kChroma = "#version 330 core\n" SKIN_MASK R"(
uniform sampler2D uTex;
uniform sampler2D vTex;
uniform float red;
layout(location = 0) out vec4 outU;
layout(location = 1) out vec4 outV;
void main() {
  ivec2 c = ivec2(gl_FragCoord.xy);
  float u = texelFetch(uTex, c, 0).r;
  float v = texelFetch(vTex, c, 0).r;
  float m = skin(u, v);
  outU = vec4(clamp(u - red * m * (6.0 / 255.0), 0.0, 1.0));
  outV = vec4(clamp(v + red * m * (14.0 / 255.0), 0.0, 1.0));
}
)";

// Returns 0 on failure with nothing left allocated, so callers need only test the name.
GLuint Compile(GLenum type, const char* text) {
  GLuint s = glCreateShader(type);
  if (!s) return 0;
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

GLuint Link(const char* fragment) {
  GLuint vs = Compile(GL_VERTEX_SHADER, kVertex);
  GLuint fs = Compile(GL_FRAGMENT_SHADER, fragment);
  GLuint prog = 0;
  if (vs && fs) {
    prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    // Once detached, the shaders are really freed by the deletes below instead of lingering until
    // the program goes.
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

// Allocates storage without contents. With nearest filtering and a maximum level of 0, the texture
// is complete without mipmaps.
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

// Attaches the textures in list order, which must match the output locations in the fragment
// shader; bufs has room for two. On success the framebuffer stays bound, and EnsureSize unbinds it
// after the last one.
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

// Overwrites existing storage, so w and h must fit the size given to MakeTexture. Rows are read
// with the unpack settings made in Render.
void Upload(GLuint tex, int w, int h, const uint8_t* data) {
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, data);
}

// glUniform1i acts on the program in use, so glUseProgram(prog) must come before this.
void BindTexture(GLuint prog, const char* name, int unit, GLuint tex) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, tex);
  glUniform1i(glGetUniformLocation(prog, name), unit);
}

}  // namespace

bool GpuBeauty::Bind() {
  void* current = glXGetCurrentContext();
  if (!current) return false;
  if (current != context_) {
    // A context we never saw (or a new one after ours was destroyed): our names died with the old.
    Forget();
    // Must follow Forget, which clears context_ too.
    context_ = current;
  }
  return true;
}

// Makes no OpenGL calls, so it works with no context current. The zeroed names and sizes make the
// next Render build everything again.
void GpuBeauty::Forget() {
  context_ = nullptr;
  vao_ = prog_h_ = prog_v_ = prog_uv_ = 0;
  tex_y_ = tex_u_ = tex_v_ = tex_tmp_ = tex_out_y_ = tex_out_u_ = tex_out_v_ = 0;
  fbo_tmp_ = fbo_y_ = fbo_uv_ = 0;
  width_ = height_ = 0;
  max_texture_ = 0;
}

// Builds only what is still missing, so a program that failed to link is tried again on the next
// frame while the others are kept.
bool GpuBeauty::EnsurePrograms() {
  if (prog_h_ && prog_v_ && prog_uv_ && vao_) return true;
  if (!prog_h_) prog_h_ = Link(kHorizontal);
  if (!prog_v_) prog_v_ = Link(kVertical);
  if (!prog_uv_) prog_uv_ = Link(kChroma);
  if (!vao_) glGenVertexArrays(1, &vao_);
  // EnsureSize checks against this limit, which is why it runs after this method.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_);
  return prog_h_ && prog_v_ && prog_uv_ && vao_;
}

// Skips zero names, so it can also clear a half-built set after a failure in EnsureSize.
void GpuBeauty::DeleteFrameObjects() {
  for (GLuint* f : {&fbo_tmp_, &fbo_y_, &fbo_uv_}) {
    if (*f) glDeleteFramebuffers(1, f);
    *f = 0;
  }
  for (GLuint* t : {&tex_y_, &tex_u_, &tex_v_, &tex_tmp_, &tex_out_y_, &tex_out_u_, &tex_out_v_})
    Delete(*t);
  width_ = height_ = 0;
}

bool GpuBeauty::EnsureSize(int w, int h) {
  if (w == width_ && h == height_ && fbo_uv_) return true;
  DeleteFrameObjects();
  // The old set is already gone, so an oversized frame leaves no textures behind and the next
  // frame that fits rebuilds them.
  if (w > max_texture_ || h > max_texture_) return false;
  tex_y_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w, h);
  tex_u_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w / 2, h / 2);
  tex_v_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w / 2, h / 2);
  // Holds the luma between the two blur passes in floating point, so it is not rounded to 8 bits
  // halfway.
  tex_tmp_ = MakeTexture(GL_R16F, GL_RED, GL_FLOAT, w, h);
  tex_out_y_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w, h);
  tex_out_u_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w / 2, h / 2);
  tex_out_v_ = MakeTexture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, w / 2, h / 2);
  fbo_tmp_ = MakeFbo({tex_tmp_});
  fbo_y_ = MakeFbo({tex_out_y_});
  fbo_uv_ = MakeFbo({tex_out_u_, tex_out_v_});
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Render empties the error queue beforehand, so an error seen here comes from this allocation,
  // such as running out of memory.
  if (!fbo_tmp_ || !fbo_y_ || !fbo_uv_ || glGetError() != GL_NO_ERROR) {
    DeleteFrameObjects();
    return false;
  }
  width_ = w;
  height_ = h;
  return true;
}

// Both buffers hold w * h * 3 / 2 bytes and may be the same one, because out is not written until
// all three passes have succeeded.
bool GpuBeauty::Render(const uint8_t* in, uint8_t* out, int w, int h, const BeautyLevels& lv) {
  if (!Bind()) return false;
  // Errors left by the host's own OpenGL calls would otherwise be taken for failures of this
  // frame.
  while (glGetError() != GL_NO_ERROR) {
  }
  if (!EnsurePrograms() || !EnsureSize(w, h)) return false;

  const int cw = w / 2, ch = h / 2;
  // Plane offsets: for 640x360, luma takes 230400 bytes and each chroma plane 57600, so V starts
  // at 288000.
  const size_t luma = size_t(w) * size_t(h), chroma = size_t(cw) * size_t(ch);
  // Rows have no padding. With the default alignment of 4, a 322-pixel frame, whose chroma rows
  // are 161 bytes, would be read and written skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  Upload(tex_y_, w, h, in);
  Upload(tex_u_, cw, ch, in + luma);
  Upload(tex_v_, cw, ch, in + luma + chroma);

  // Blur widens the filter and loosens its edge test together: level 1 gives sigma_s 1.0 and
  // radius 2, level 6 gives 3.5 and radius 7. At 0 the radius is 0, yet sigma_s stays 0.5, so the
  // divisions below hold.
  const float blur = std::clamp(lv.blur, 0.0f, 6.0f);
  const float sigma_s = 0.5f + 0.5f * blur;
  const float sigma_r = 0.03f + 0.008f * blur;
  const int radius = blur > 0 ? std::min(int(std::ceil(2 * sigma_s)), 7) : 0;
  const float spatial = 1.0f / (2 * sigma_s * sigma_s);
  const float range = 1.0f / (2 * sigma_r * sigma_r);
  const float beta = 4.0f;

  // The host may have these switched on; blending would mix in old contents and a scissor box
  // would leave part of the frame undrawn.
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  // A core profile refuses to draw without a vertex array bound, even though the shader reads no
  // attributes.
  glBindVertexArray(vao_);

  glBindFramebuffer(GL_FRAMEBUFFER, fbo_tmp_);
  glViewport(0, 0, w, h);
  glUseProgram(prog_h_);
  BindTexture(prog_h_, "yTex", 0, tex_y_);
  BindTexture(prog_h_, "uTex", 1, tex_u_);
  BindTexture(prog_h_, "vTex", 2, tex_v_);
  glUniform1i(glGetUniformLocation(prog_h_, "radius"), radius);
  glUniform1f(glGetUniformLocation(prog_h_, "spatial"), spatial);
  glUniform1f(glGetUniformLocation(prog_h_, "range"), range);
  glDrawArrays(GL_TRIANGLES, 0, 3);

  // Reads the texture the first pass has just filled, so the order of the two is fixed. The
  // viewport still fits, as both targets are w by h.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_y_);
  glUseProgram(prog_v_);
  BindTexture(prog_v_, "yTex", 0, tex_y_);
  BindTexture(prog_v_, "uTex", 1, tex_u_);
  BindTexture(prog_v_, "vTex", 2, tex_v_);
  BindTexture(prog_v_, "tmpTex", 3, tex_tmp_);
  glUniform1i(glGetUniformLocation(prog_v_, "radius"), radius);
  glUniform1f(glGetUniformLocation(prog_v_, "spatial"), spatial);
  glUniform1f(glGetUniformLocation(prog_v_, "range"), range);
  // Blur sets the strength as well as the width: level 3 replaces half of the original luma.
  glUniform1f(glGetUniformLocation(prog_v_, "alpha"), blur / 6.0f);
  glUniform1f(glGetUniformLocation(prog_v_, "color"), std::clamp(lv.color, 0.0f, 1.0f));
  glUniform1f(glGetUniformLocation(prog_v_, "betaM1"), beta - 1);
  glUniform1f(glGetUniformLocation(prog_v_, "logBeta"), std::log(beta));
  glDrawArrays(GL_TRIANGLES, 0, 3);

  glBindFramebuffer(GL_FRAMEBUFFER, fbo_uv_);
  // The chroma targets are half size, and this pass samples the input chroma at the same
  // coordinates it writes.
  glViewport(0, 0, cw, ch);
  glUseProgram(prog_uv_);
  BindTexture(prog_uv_, "uTex", 0, tex_u_);
  BindTexture(prog_uv_, "vTex", 1, tex_v_);
  glUniform1f(glGetUniformLocation(prog_uv_, "red"), std::clamp(lv.red, 0.0f, 1.0f));
  glDrawArrays(GL_TRIANGLES, 0, 3);

  glBindVertexArray(0);
  glUseProgram(0);
  // Checked before the first read-back, so a failed pass leaves the caller's buffer untouched.
  if (glGetError() != GL_NO_ERROR) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return false;
  }

  // Read back straight into the caller's buffer: the result belongs to this very frame.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_y_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glReadPixels(0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_uv_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glReadPixels(0, 0, cw, ch, GL_RED, GL_UNSIGNED_BYTE, out + luma);
  // U and V share one framebuffer, so the second plane is chosen by switching the read attachment.
  glReadBuffer(GL_COLOR_ATTACHMENT1);
  glReadPixels(0, 0, cw, ch, GL_RED, GL_UNSIGNED_BYTE, out + luma + chroma);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return glGetError() == GL_NO_ERROR;
}

// Deletes only while the owning context is current; in another one the same numbers could name
// someone else's objects, so they are just forgotten. A second call finds context_ null and
// deletes nothing.
void GpuBeauty::Release() {
  if (context_ && glXGetCurrentContext() == context_) {
    DeleteFrameObjects();
    for (GLuint* p : {&prog_h_, &prog_v_, &prog_uv_}) {
      if (*p) glDeleteProgram(*p);
      *p = 0;
    }
    if (vao_) glDeleteVertexArrays(1, &vao_);
  }
  Forget();
}

// Counts names that are not zero: 14 after a successful Render, 4 when the programs exist but the
// frame objects do not, and 0 after Release.
int GpuBeauty::ObjectCount() const {
  int n = 0;
  for (GLuint v : {vao_, prog_h_, prog_v_, prog_uv_, tex_y_, tex_u_, tex_v_, tex_tmp_, tex_out_y_,
                   tex_out_u_, tex_out_v_, fbo_tmp_, fbo_y_, fbo_uv_})
    n += v != 0;
  return n;
}

}  // namespace nama

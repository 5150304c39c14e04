// The beauty pass on the GPU: skin-masked edge-preserving smoothing of the luma, whitening as a
// tone curve, reddening as a chroma shift. Runs in whatever OpenGL context is current.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <vector>

namespace nama {

struct BeautyLevels {
  float blur = 0;   // 0..6
  float color = 0;  // 0..1
  float red = 0;    // 0..1
};

class GpuBeauty {
 public:
  GpuBeauty() = default;
  GpuBeauty(const GpuBeauty&) = delete;
  GpuBeauty& operator=(const GpuBeauty&) = delete;

  // Renders one even-sized I420 frame from `in` into `out` (which may be `in`). False on any GL
  // failure; `out` is only written once every pass has succeeded.
  bool Render(const uint8_t* in, uint8_t* out, int width, int height, const BeautyLevels& levels);
  // Deletes the GPU objects; the context they were made in must be current.
  void Release();
  int ObjectCount() const;
  // Frames of every width take the full-resolution filter (the form the fast one follows).
  void UseFullFilter(bool on) { full_filter_ = on; }

 private:
  bool Bind();
  bool EnsureProgram();
  bool EnsureFullPrograms();  // the full-resolution pair, on first use
  bool EnsureSize(int width, int height);
  bool RenderPacked(const uint8_t* in, int width, int height, float blur, float color, float red,
                    const float spatial[4], int spacing, float range, float beta);
  void FindSkin(const uint8_t* in, int width, int height);
  GLuint PackedLuma(bool clamped, int spacing);
  void DeleteFrameObjects();
  void Forget();

  void* context_ = nullptr;  // the context our names belong to
  GLuint vao_ = 0, prog_luma_ = 0, prog_chroma_ = 0;
  GLuint tex_in_ = 0, tex_out_ = 0, fbo_ = 0;  // the frame in and out, both in its own layout
  GLint loc_frame_ = -1, loc_width_ = -1, loc_height_ = -1, loc_spacing_ = -1, loc_spatial_ = -1,
        loc_range_ = -1, loc_alpha_ = -1, loc_color_ = -1, loc_beta_m1_ = -1, loc_log_beta_ = -1,
        loc_red_ = -1, loc_c_frame_ = -1, loc_c_width_ = -1, loc_c_height_ = -1;
  // The fast form's objects: programs, the frame as four bytes a texel in and out, the blocks.
  // The packed luma programs by [per-pixel clamping][tap spacing - 1], linked on first use.
  GLuint prog_luma4_[2][4] = {}, prog_chroma4_ = 0;
  GLuint tex_in4_ = 0, tex_out4_ = 0, fbo4_ = 0, vao_rects_ = 0, vbo_ = 0;
  // Where the skin is, as triangles in clip coordinates: inner luma columns, the side columns,
  // the chroma planes. Kept between frames so that their storage is reused.
  std::vector<float> rects_[3];
  int width_ = 0, height_ = 0;
  GLint max_texture_ = 0;
  bool full_filter_ = false;
};

}  // namespace nama

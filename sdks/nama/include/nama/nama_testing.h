// Test controls of the libnama stand-in: state readings and injected failures.
#pragma once

#include "nama/nama.h"

#ifdef __cplusplus
extern "C" {
#endif

// Operations that can be made to fail: "setup", "anim_model", "create_item", "set_param",
// "render". on = 1 fails every later call of that operation until switched off.
NAMA_API void nama_testing_fail(const char* operation, int on);
// Clears the injected failures.
NAMA_API void nama_testing_clear_failures(void);

NAMA_API int nama_testing_is_setup(void);
NAMA_API int nama_testing_anim_model_loaded(void);
NAMA_API int nama_testing_expression_calibration(void);
NAMA_API int nama_testing_default_orientation(void);
NAMA_API int nama_testing_setup_count(void);
NAMA_API int nama_testing_device_lost_count(void);

// Live items, and the newest live item of a kind ("beauty" or "prop"), 0 when none.
NAMA_API int nama_testing_item_count(void);
NAMA_API int nama_testing_newest_item(const char* kind);
// A parameter of an item: 1 and the value when set.
NAMA_API int nama_testing_param_d(int item, const char* name, double* value);
NAMA_API int nama_testing_param_s(int item, const char* name, char* buf, int size);
// The names of the parameters set on an item, in the order they were set, comma separated.
// Returns the length written (without the NUL).
NAMA_API int nama_testing_param_order(int item, char* buf, int size);

// Frames rendered successfully, and the frame id of the last call to render.
NAMA_API int nama_testing_render_count(void);
NAMA_API int nama_testing_last_frame_id(void);
// GPU objects (textures, frame buffers, programs, shaders, vertex arrays) the stand-in holds.
NAMA_API int nama_testing_gl_objects(void);
// on = 1: every frame takes the full-resolution filter, the form the faster one follows.
NAMA_API void nama_testing_full_filter(int on);

#ifdef __cplusplus
}
#endif

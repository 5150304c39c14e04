// libnama: the face-beautify SDK stand-in that qvlibface drives.
//
// Bundles are small files of ours: a first line "NAMA-BUNDLE 1", a "kind=" line (sdk-data,
// anim-model, beauty or prop) and a closing "end" line. Every call is made from the thread that
// has the OpenGL context current; the GPU work happens in that context, synchronously.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define NAMA_API __attribute__((visibility("default")))

// Buffer format of one contiguous I420 frame (luma, then the two quarter-size chroma planes).
#define NAMA_FORMAT_I420_BUFFER 13

// Sets the SDK up from the data bundle. 1 on success, 0 when the bundle is not sdk data.
NAMA_API int nama_setup(const void* data, int size);
// Loads the face-tracking model. 1 on success, 0 when the bundle is not a model or before set-up.
NAMA_API int nama_load_anim_model(const void* data, int size);
// Switches expression calibration on (1) or off (0). 1 on success.
NAMA_API int nama_set_expression_calibration(int on);
// Creates an item from a beauty or prop bundle. The item handle (> 0), or 0 on failure.
NAMA_API int nama_create_item(const void* data, int size);
// Destroys one item. 1 when it existed.
NAMA_API int nama_destroy_item(int item);
// Destroys every item.
NAMA_API void nama_destroy_all_items(void);
// Sets a numeric or text parameter of an item. 1 when the item exists and takes the parameter.
NAMA_API int nama_item_set_param_d(int item, const char* name, double value);
NAMA_API int nama_item_set_param_s(int item, const char* name, const char* value);
// Renders the items on a frame. Input and output may be the same buffer (in place); both hold
// width x height x 3 / 2 bytes with no row padding; width and height are even. Returns 1 on
// success; 0 on failure, when the output is left untouched.
NAMA_API int nama_render_items(int out_format, void* out, int in_format, const void* in, int width,
                               int height, int frame_id, const int* items, int item_count);
// The OpenGL context is going away: frees the GPU resources while it is still current. Items
// and set-up stay; the GPU resources are made again in the next context that renders.
NAMA_API void nama_on_device_lost(void);
// Orientation of the frames to come (0 = upright).
NAMA_API void nama_set_default_orientation(int orientation);

#ifdef __cplusplus
}
#endif

// The SDK state behind nama.h: bundles, items and their parameters, and the render entry.
#include "nama/nama.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu_beauty.h"
#include "nama/nama_testing.h"

namespace {

// Keeps one process-wide set of items created from bundles and renders I420 frames through them. A
// successful setup must come first: loading the model, creating items and rendering all refuse
// until then. Parameters set on an item wait in its maps until a render reads them, so a change
// shows from the next frame. Every exported function holds the one state mutex while it works, so
// calls from several threads run one after another, rendering included. The test controls use the
// same state to make named operations fail and to read back counters and parameters.
struct Item {
  std::string kind;  // "beauty" or "prop"
  // The transparent comparator lets a lookup take a C string without building a std::string first.
  std::map<std::string, double, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> texts;
  // Names in the order they were set, numbers and texts together; a name set twice appears twice.
  std::vector<std::string> order;
};

struct State {
  std::mutex mu;
  bool setup = false;
  bool anim_model = false;
  int calibration = 0;
  int orientation = 0;
  int setup_count = 0;
  int device_lost_count = 0;
  // Ids count up from 1 and are not reused, even after all items are destroyed, which leaves 0
  // free to mean failure.
  int next_item = 1;
  std::map<int, Item> items;
  std::set<std::string> failing;
  int render_count = 0;
  int last_frame_id = 0;
  nama::GpuBeauty gpu;
};

State& S() {
  static State* s = new State;  // lives as long as the process; never torn down under a caller
  return *s;
}

// "NAMA-BUNDLE 1\nkind=<kind>\n...end\n"; returns the kind, empty when the bundle is malformed.
std::string BundleKind(const void* data, int size) {
  if (!data || size <= 0) return {};
  std::string_view text(static_cast<const char*>(data), size_t(size));
  constexpr std::string_view kMagic = "NAMA-BUNDLE 1\n";
  if (text.substr(0, kMagic.size()) != kMagic) return {};
  // The trailer shows that the data was not cut short: a bundle that stops after "kind=prop\n"
  // ends in "rop\n" and is refused.
  if (text.size() < 4 || text.substr(text.size() - 4) != "end\n") return {};
  std::string_view rest = text.substr(kMagic.size());
  constexpr std::string_view kKind = "kind=";
  if (rest.substr(0, kKind.size()) != kKind) return {};
  rest.remove_prefix(kKind.size());
  size_t eol = rest.find('\n');
  // For "beauty\nend\n" eol is 6 and the kind is "beauty"; an eol of 0 means that the kind is
  // blank.
  if (eol == std::string_view::npos || eol == 0) return {};
  return std::string(rest.substr(0, eol));
}

// The caller must hold the state mutex, since another thread may change the set.
bool Failing(State& s, const char* op) { return s.failing.count(op) != 0; }

double Number(const Item& item, const char* name, double fallback) {
  auto it = item.numbers.find(name);
  return it == item.numbers.end() ? fallback : it->second;
}

}  // namespace

extern "C" {

int nama_setup(const void* data, int size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // A refused call leaves an earlier successful setup in force, because nothing lowers the flag
  // again.
  if (Failing(s, "setup") || BundleKind(data, size) != "sdk-data") return 0;
  s.setup = true;
  ++s.setup_count;
  return 1;
}

int nama_load_anim_model(const void* data, int size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.setup || Failing(s, "anim_model") || BundleKind(data, size) != "anim-model") return 0;
  s.anim_model = true;
  return 1;
}

int nama_set_expression_calibration(int on) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.calibration = on;
  return 1;
}

int nama_create_item(const void* data, int size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.setup || Failing(s, "create_item")) return 0;
  std::string kind = BundleKind(data, size);
  if (kind != "beauty" && kind != "prop") return 0;
  int id = s.next_item++;
  s.items[id].kind = kind;
  return id;
}

int nama_destroy_item(int item) {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.items.erase(item) ? 1 : 0;
}

void nama_destroy_all_items(void) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.items.clear();
}

int nama_item_set_param_d(int item, const char* name, double value) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(item);
  if (it == s.items.end() || !name || !*name || Failing(s, "set_param")) return 0;
  // A repeated set replaces the value but still adds another entry to the order.
  it->second.numbers[name] = value;
  it->second.order.emplace_back(name);
  return 1;
}

int nama_item_set_param_s(int item, const char* name, const char* value) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(item);
  if (it == s.items.end() || !name || !*name || !value || Failing(s, "set_param")) return 0;
  it->second.texts[name] = value;
  it->second.order.emplace_back(name);
  return 1;
}

int nama_render_items(int out_format, void* out, int in_format, const void* in, int width,
                      int height, int frame_id, const int* items, int item_count) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Stored before any check, so a refused frame also updates the last frame id.
  s.last_frame_id = frame_id;
  if (!s.setup || Failing(s, "render")) return 0;
  if (out_format != NAMA_FORMAT_I420_BUFFER || in_format != NAMA_FORMAT_I420_BUFFER) return 0;
  // I420 halves the chroma planes in both directions, so both sides must be even.
  if (!out || !in || width <= 0 || height <= 0 || width % 2 || height % 2) return 0;
  if (item_count < 0 || (item_count > 0 && !items)) return 0;
  // Every id is checked before the first pixel is written, so one unknown id refuses the frame
  // with the output untouched. It also keeps the operator[] below from creating an empty item.
  for (int i = 0; i < item_count; ++i)
    if (!s.items.count(items[i])) return 0;

  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint8_t* dst = static_cast<uint8_t*>(out);
  bool drawn = false;
  for (int i = 0; i < item_count; ++i) {
    const Item& item = s.items[items[i]];
    if (item.kind != "beauty") continue;  // props draw nothing here
    nama::BeautyLevels levels;
    levels.blur = float(Number(item, "blur_level", 6.0));
    levels.color = float(Number(item, "color_level", 0.2));
    levels.red = float(Number(item, "red_level", 0.5));
    // The first beauty item reads the input and later ones read the output, so their effects build
    // on each other: src to dst, then dst to dst.
    if (!s.gpu.Render(drawn ? dst : src, dst, width, height, levels)) return 0;
    drawn = true;
  }
  // With no beauty item the frame passes through unchanged; 16x8 is 16 * 8 * 3 / 2 = 192 bytes.
  // The buffers may overlap, hence memmove.
  if (!drawn && src != dst) std::memmove(dst, src, size_t(width) * size_t(height) * 3 / 2);
  ++s.render_count;
  return 1;
}

void nama_on_device_lost(void) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Items and their parameters stay, so the caller need not create them again.
  s.gpu.Release();
  ++s.device_lost_count;
}

void nama_set_default_orientation(int orientation) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.orientation = orientation;
}

// ---- test controls ----

void nama_testing_fail(const char* operation, int on) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!operation) return;
  if (on)
    s.failing.insert(operation);
  else
    s.failing.erase(operation);
}

void nama_testing_clear_failures(void) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.failing.clear();
}

// Forms the whole body of a getter. The expression is evaluated while the lock is still held, so
// the result is a consistent copy.
#define NAMA_READ(expr)       \
  State& s = S();             \
  std::lock_guard lock(s.mu); \
  return (expr)

int nama_testing_is_setup(void) { NAMA_READ(s.setup ? 1 : 0); }
int nama_testing_anim_model_loaded(void) { NAMA_READ(s.anim_model ? 1 : 0); }
int nama_testing_expression_calibration(void) { NAMA_READ(s.calibration); }
int nama_testing_default_orientation(void) { NAMA_READ(s.orientation); }
int nama_testing_setup_count(void) { NAMA_READ(s.setup_count); }
int nama_testing_device_lost_count(void) { NAMA_READ(s.device_lost_count); }
int nama_testing_item_count(void) { NAMA_READ(int(s.items.size())); }
int nama_testing_render_count(void) { NAMA_READ(s.render_count); }
int nama_testing_last_frame_id(void) { NAMA_READ(s.last_frame_id); }
int nama_testing_gl_objects(void) { NAMA_READ(s.gpu.ObjectCount()); }

void nama_testing_full_filter(int on) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.gpu.UseFullFilter(on != 0);
}

int nama_testing_newest_item(const char* kind) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Ids only grow, so walking the map backwards meets the newest item first.
  for (auto it = s.items.rbegin(); it != s.items.rend(); ++it)
    if (kind && it->second.kind == kind) return it->first;
  return 0;
}

int nama_testing_param_d(int item, const char* name, double* value) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(item);
  if (it == s.items.end() || !name) return 0;
  auto p = it->second.numbers.find(name);
  if (p == it->second.numbers.end()) return 0;
  // A null value pointer turns the call into a plain check that the parameter is set.
  if (value) *value = p->second;
  return 1;
}

// Cuts the text to size - 1 bytes and adds a NUL: "origin" into 4 bytes gives "ori" and returns 3.
// Without a usable buffer it writes nothing and returns 0.
static int CopyOut(const std::string& text, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  int n = std::min(int(text.size()), size - 1);
  std::memcpy(buf, text.data(), size_t(n));
  buf[n] = 0;
  return n;
}

int nama_testing_param_s(int item, const char* name, char* buf, int size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(item);
  if (it == s.items.end() || !name) return 0;
  auto p = it->second.texts.find(name);
  if (p == it->second.texts.end()) return 0;
  // The result says that the parameter exists, not that its text fitted.
  CopyOut(p->second, buf, size);
  return 1;
}

int nama_testing_param_order(int item, char* buf, int size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.items.find(item);
  if (it == s.items.end()) return CopyOut("", buf, size);
  std::string joined;
  for (const auto& n : it->second.order) joined += (joined.empty() ? "" : ",") + n;
  return CopyOut(joined, buf, size);
}

}  // extern "C"

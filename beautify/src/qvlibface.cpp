// The eight face_ exports: the hidden GLFW context, the SDK set-up and the in-place frame path.
#include "qvlibface/qvlibface.h"

#include <GL/glew.h>
// GLEW first: GLFW must not pull in the plain GL header.
#include <GLFW/glfw3.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "nama/nama.h"
#include "qv_log.h"

namespace {

// Process-wide state; the caller serialises every call on its one thread.
bool g_beautyEnabled = false;
// True once the SDK has accepted both v3.bundle and anim_model.bundle. It says nothing about the
// items, which each set-up chooses anew.
bool g_setUp = false;
// True after both the context and the frame buffer check succeeded; DestroyWindow clears it, and
// that stops rendering.
bool g_glReady = false;
int g_beautyItem = 0;
int g_heartItem = 0;        // kept only so that a later set-up can release it
bool g_sdkStarted = false;  // the SDK was handed its data, maybe without finishing set-up
GLFWwindow* g_window = nullptr;
// Runs on across releases and new set-ups, so frame ids don't start again with a new context.
uint64_t g_frameCounter = 0;
// The frame buffer check runs once per process, and later contexts reuse its answer in
// g_frameBufferSupport.
bool g_glChecked = false;
bool g_frameBufferSupport = false;
int g_eType = 0;
float g_faceShapeLevel = 0.0f;
constexpr const char* kFilterName = "origin";

constexpr const char* kAssets = "assets/";

std::string BundleError(const char* name) {
  return std::string("load bundle:<") + name + "> error";
}

// Reads assets/<name> whole. A file that cannot be read or is empty counts as missing.
bool LoadBundle(const char* name, std::vector<char>& data) {
  std::string path = std::string(kAssets) + name;
  QV_LOG("LoadBundle: filepath=%s", path.c_str());
  data.clear();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const auto size = std::filesystem::file_size(path, error);
  // The SDK calls take the length as an int, so a larger file is refused before the cast could
  // change its size.
  if (error || size == 0 || size >= INT_MAX) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data.resize(size_t(size));
  // A short read empties the buffer, so the return below reports it as a failure and no partial
  // bundle reaches the SDK.
  if (std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
  std::fclose(f);
  return !data.empty();
}

void DestroyWindow() {
  if (g_window) glfwDestroyWindow(g_window);
  // GLFW allows this call when it is not initialised, so releasing twice does no harm.
  glfwTerminate();
  g_window = nullptr;
  g_glReady = false;
}

bool InitGLFail() {
  // Leaving a half-made window behind would let the next InitGL report it as a usable context.
  DestroyWindow();
  return false;
}

bool InitGL() {
  QV_LOG("InitGL");
  // A window left by an earlier call is reused. That happens when the frame buffer check failed in
  // face_GLInit, which keeps the window but leaves g_glReady false.
  if (g_window) {
    if (!glfwGetCurrentContext()) glfwMakeContextCurrent(g_window);
    return true;
  }
  int ok = glfwInit();
  QV_LOG(">> glfwInit result: %s", ok ? "ok" : "false");
  if (!ok) return false;
  // Hints affect windows created afterwards, so they must come before glfwCreateWindow.
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  QV_LOG(">> glfwWindowHint ok!");
  g_window = glfwCreateWindow(800, 600, "OpenGL", nullptr, nullptr);
  QV_LOG(">> glfwCreateWindow result: 0x%08x", unsigned(uintptr_t(g_window)));
  if (!g_window) {
    glfwTerminate();
    return false;
  }
  // glewInit looks up its functions through the current context, so this has to come first.
  glfwMakeContextCurrent(g_window);
  QV_LOG(">> glfwMakeContextCurrent ok!");
  // Makes GLEW load entry points that the driver offers but doesn't list among its extensions.
  glewExperimental = GL_TRUE;
  GLenum glew = glewInit();
  QV_LOG(">> glewInit result=%d", int(glew));
  if (glew != GLEW_OK) return InitGLFail();
  auto text = [](GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
  };
  const char* version = text(GL_VERSION);
  QV_LOG(">> openglVersion result: %s", version);
  QV_LOG(">> openglVendor result: %s", text(GL_VENDOR));
  QV_LOG(">> renderer result: %s", text(GL_RENDERER));
  // atoi stops at the first dot: "3.3" gives 3 and passes, "2.1" gives 2 and fails. A missing
  // version string is empty here and gives 0, which fails too.
  if (std::atoi(version) > 2) return true;
  QV_LOG("Renderer: %s", text(GL_RENDERER));
  QV_LOG("OpenGL version supported %s", version);
  QV_LOG("version is too old, we only support more than 3.0");
  return InitGLFail();
}

// Undoes whatever a set-up got done, so that a failed or finished one leaves nothing behind.
void ReleaseAll() {
  g_beautyEnabled = false;
  // The handles are zeroed right after this call, because a later set-up would otherwise try to
  // destroy items that are gone.
  nama_destroy_all_items();
  g_beautyItem = 0;
  g_heartItem = 0;
  if (g_sdkStarted) {
    // The SDK frees its GPU objects in whichever context is current, so ours is made current
    // first, and the window goes last of all.
    if (g_window && glfwGetCurrentContext() != g_window) glfwMakeContextCurrent(g_window);
    nama_on_device_lost();
  }
  g_sdkStarted = false;
  g_setUp = false;
  DestroyWindow();
}

enum class Report { kLog, kPrint, kAlreadyLogged };

// Fills in the reason, reports it in the chosen way and rolls everything back. It returns false so
// that callers can return its result directly.
bool InitFailed(std::string& error, std::string reason, Report report) {
  error = std::move(reason);
  if (report == Report::kLog)
    QV_LOG("%s", error.c_str());
  else if (report == Report::kPrint)
    std::printf("%s\n", error.c_str());
  ReleaseAll();
  return false;
}

}  // namespace

bool face_GLInit() {
  auto* log = qvface::QV_C_LOGMGR::Instance();
  if (!log->opened()) log->SetUp();
  QV_LOG("==================================================");
  QV_LOG("                  WELCOME  :)                     ");
  QV_LOG("==================================================");
  QV_LOG("g_eType=%d,m_hasGLSetup=%d", g_eType, int(g_glReady));
  if (g_glReady) return true;
  if (!InitGL()) {
    QV_LOG("init opengl error");
    return false;
  }
  QV_LOG("InitGL OK!");
  QV_LOG("checkGL");
  // The entry points were already loaded by InitGL; this step settles whether frame buffers can be
  // used, by the core function or by either extension.
  if (!g_glChecked) {
    g_glChecked = true;
    bool glew = glewInit() == GLEW_OK;
    QV_LOG(">> glewInit result: %s", glew ? "ok" : "false");
    if (glew)
      g_frameBufferSupport = glGenFramebuffers != nullptr || GLEW_EXT_framebuffer_object ||
                             glewIsSupported("GL_OES_framebuffer_object");
  }
  if (!g_frameBufferSupport) {
    QV_LOG("check opengl error");
    return false;
  }
  QV_LOG("checkGL OK!");
  g_glReady = true;
  return true;
}

bool face_GLUnInit() {
  // The SDK's GPU objects live in this context: let it free them first.
  if (g_setUp && g_window) {
    if (glfwGetCurrentContext() != g_window) glfwMakeContextCurrent(g_window);
    nama_on_device_lost();
  }
  // g_setUp and the item handles keep their values here. face_MakeBeautify refuses frames from now
  // on because g_glReady has become false.
  DestroyWindow();
  return true;
}

bool face_GlobalInit(bool withBeauty, bool withHeart, std::string& error) {
  g_eType = 0;
  // A set-up without a usable context used to report success and then never render.
  if (!face_GLInit()) return InitFailed(error, "init opengl error", Report::kAlreadyLogged);

  std::vector<char> data;
  // The SDK's own data is loaded once. A repeated call skips this block and goes on to the items,
  // which may differ from the last call's.
  if (!g_setUp) {
    if (!LoadBundle("v3.bundle", data))
      return InitFailed(error, BundleError("v3.bundle"), Report::kLog);
    QV_LOG("LoadBundle ok!");
    // Set before the call, so that a set-up that fails halfway still gets its GPU state released
    // by ReleaseAll.
    g_sdkStarted = true;
    if (!nama_setup(data.data(), int(data.size())))
      return InitFailed(error, BundleError("v3.bundle"), Report::kLog);
    if (!LoadBundle("anim_model.bundle", data))
      return InitFailed(error, BundleError("anim_model.bundle"), Report::kLog);
    QV_LOG("LoadBundle ok!");
    if (!nama_load_anim_model(data.data(), int(data.size())))
      return InitFailed(error, BundleError("anim_model.bundle"), Report::kLog);
    nama_set_expression_calibration(1);
    g_setUp = true;
  }

  // A repeated set-up replaces the items of the last one instead of piling them up.
  if (g_beautyItem) nama_destroy_item(g_beautyItem);
  // Without this, a call with withBeauty false would keep the handle of the item just destroyed.
  g_beautyItem = 0;
  if (withBeauty) {
    if (!LoadBundle("face_beautification.bundle", data))
      return InitFailed(error, BundleError("face_beautification.bundle"), Report::kLog);
    g_beautyItem = nama_create_item(data.data(), int(data.size()));
    if (!g_beautyItem)
      return InitFailed(error, BundleError("face_beautification.bundle"), Report::kLog);
    nama_item_set_param_s(g_beautyItem, "filter_name", kFilterName);
    nama_item_set_param_d(g_beautyItem, "is_opengl_es", 0);
    nama_item_set_param_d(g_beautyItem, "color_level", 0.5);
    nama_item_set_param_d(g_beautyItem, "skin_detect", 1);
    nama_item_set_param_d(g_beautyItem, "blur_level", 5);
    nama_item_set_param_d(g_beautyItem, "face_shape_level", double(g_faceShapeLevel));
    // The constant is a float widened to double, so the SDK receives about 0.60000002 and not 0.6.
    nama_item_set_param_d(g_beautyItem, "red_level", double(0.6f));
    nama_item_set_param_d(g_beautyItem, "face_shape", 3);
    g_beautyEnabled = true;
  } else {
    // With no beauty item there is nothing to render, so face_MakeBeautify returns false and
    // leaves the frame as it is.
    g_beautyEnabled = false;
  }

  if (withHeart) {
    if (!LoadBundle("heart.bundle", data))
      return InitFailed(error, BundleError("heart.bundle"), Report::kPrint);
    QV_LOG("LoadBundle ok!");
    // The old heart goes once the new bundle has been read. A call with withHeart false leaves an
    // earlier heart in place until ReleaseAll.
    if (g_heartItem) nama_destroy_item(g_heartItem);
    g_heartItem = nama_create_item(data.data(), int(data.size()));  // never rendered
  }

  nama_set_default_orientation(0);
  return true;
}

bool face_SetBeautifyParam(int type, float value) {
  // The switch picks the SDK's parameter name together with a log format. Each format must take a
  // double and then an int, in that order, to match the QV_LOG call below.
  const char* name = nullptr;
  const char* line = nullptr;
  switch (type) {
    case REDDEN_STRENGTH:
      name = "red_level", line = "REDDEN_STRENGTH, value=%2.2f, nRet=%d";
      break;
    case SMOOTH_STRENGTH:
      name = "blur_level", line = "SMOOTH_STRENGTH, value=%2.2f, nRet=%d";
      break;
    case WHITEN_STRENGTH:
      name = "color_level", line = "WHITEN_STRENGTH, value=%2.2f, nRet=%d";
      break;
    case ENLARGE_EYE_RATIO:
      name = "eye_enlarging", line = "ENLARGE_EYE_RATIO, value=%2.2f, nRet=%d";
      break;
    case SHRINK_FACE_RATIO:
      name = "cheek_thinning", line = "SHRINK_FACE_RATIO, value=%2.2f, nRet=%d";
      break;
    default:
      return false;
  }
  // Unknown types were turned away above, so this check decides for the five known ones. Before
  // set-up there is no item to receive the value.
  if (!g_setUp) return false;
  double widened = value;
  int ret = nama_item_set_param_d(g_beautyItem, name, widened);
  QV_LOG(line, widened, ret);
  return ret != 0;
}

bool face_BeautifyEnable() {
  // Flips the flag alone, with no need for a context. Set-up overwrites it, so a choice made
  // before face_GlobalInit does not last.
  g_beautyEnabled = true;
  return true;
}

bool face_BeautifyDisable() {
  g_beautyEnabled = false;
  return true;
}

bool face_GlobalUnInit() {
  // A context opened by face_GLInit alone stays open here; face_GLUnInit is the call that ends it.
  if (!g_setUp) return true;
  ReleaseAll();
  return true;
}

bool face_MakeBeautify(unsigned char** frame, int width, int height) {
  if (!g_setUp || !g_beautyEnabled || !g_glReady) return false;
  // Each chroma plane has half the width and half the height, so an odd side would not divide
  // evenly.
  if (!frame || !*frame || width <= 0 || height <= 0 || width % 2 || height % 2) return false;
  // The byte count is worked out in 64 bits: 1280 x 720 gives 1382400 and passes, while 40000 x
  // 40000 gives 2400000000, more than an int holds, and is refused.
  if (int64_t(width) * height * 3 / 2 > INT_MAX) return false;
  // The caller's thread may have made another context current since the last frame, and the SDK
  // renders into the current one.
  if (glfwGetCurrentContext() != g_window) glfwMakeContextCurrent(g_window);
  ++g_frameCounter;
  // Keeps the low 32 bits of the counter. It was raised first, so the first frame has id 1.
  const int frameId = int(uint32_t(g_frameCounter));
  // The render result decides: a frame the SDK failed on is reported, not passed off as done.
  return nama_render_items(NAMA_FORMAT_I420_BUFFER, *frame, NAMA_FORMAT_I420_BUFFER, *frame, width,
                           height, frameId, &g_beautyItem, 1) != 0;
}

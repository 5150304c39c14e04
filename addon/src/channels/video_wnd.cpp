#include "video_wnd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// X.h's close-down mode of this name is not used here; the manager's operation is.
#undef DestroyAll

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel_holder.h"
#include "platform/json.h"
#include "services/json_log.h"

namespace video_windows {

// The background of every video window: RGB(20, 23, 27).
constexpr uint8_t kBackgroundRed = 20, kBackgroundGreen = 23, kBackgroundBlue = 27;
// Double clicks: two left clicks within the interval and within this distance (pixels).
constexpr uint32_t kDefaultDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // A new hidden window without owner; 0 on failure.
  NativeWindow Create(const std::string& className, uint32_t uid) {
    NativeWindow w = DoCreate(className);
    if (w == 0) return 0;
    std::lock_guard<std::mutex> lock(clickMutex_);
    uids_[w] = uid;
    return w;
  }
  virtual void Place(NativeWindow w, int32_t x, int32_t y, int32_t cx, int32_t cy,
                     NativeWindow above) = 0;
  // Shown: owned by `owner` (0: none) and stacked above it; hidden: no owner, withdrawn.
  virtual void Show(NativeWindow w, NativeWindow owner, bool show) = 0;
  void Destroy(NativeWindow w) {
    {
      std::lock_guard<std::mutex> lock(clickMutex_);
      uids_.erase(w);
      if (lastWindow_ == w) lastWindow_ = 0;
    }
    DoDestroy(w);
  }
  virtual int Fd() { return -1; }
  // JavaScript thread: handles every queued event.
  virtual void ProcessEvents() {}
  virtual void Close() {}
  // Called when events wait in the client's queue that the descriptor will not announce.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // A left-button press; two of them on one window within the interval make a double click.
  void Click(NativeWindow w, int32_t rootX, int32_t rootY, uint32_t timeMs) {
    uint32_t uid = 0;
    {
      std::lock_guard<std::mutex> lock(clickMutex_);
      auto it = uids_.find(w);
      if (it == uids_.end()) return;
      bool isDouble = lastWindow_ == w && timeMs - lastTime_ <= DoubleClickMs() &&
                      std::abs(rootX - lastX_) <= kDoubleClickDistance &&
                      std::abs(rootY - lastY_) <= kDoubleClickDistance;
      if (!isDouble) {
        lastWindow_ = w;
        lastTime_ = timeMs;
        lastX_ = rootX;
        lastY_ = rootY;
        return;
      }
      // A third click starts a new pair.
      lastWindow_ = 0;
      uid = it->second;
    }
    // Without the main window (before start-up) nothing is told.
    Json::Value event(Json::objectValue);
    event["MsgType"] = "WinDoubleClick";
    event["data"] = Json::UInt(uid);
    PostJsonMessage(platform::ToCompactJson(event));
  }

 protected:
  virtual NativeWindow DoCreate(const std::string& className) = 0;
  virtual void DoDestroy(NativeWindow w) = 0;
  virtual uint32_t DoubleClickMs() const { return kDefaultDoubleClickMs; }
  void Wake() {
    if (wake_) wake_();
  }

 private:
  std::function<void()> wake_;
  std::mutex clickMutex_;
  std::map<NativeWindow, uint32_t> uids_;
  NativeWindow lastWindow_ = 0;
  uint32_t lastTime_ = 0;
  int32_t lastX_ = 0, lastY_ = 0;
};

namespace {

// No display: handles of our own; the VideoWnd records are the whole state.
class HeadlessSystem final : public WindowSystem {
 public:
  void Place(NativeWindow, int32_t, int32_t, int32_t, int32_t, NativeWindow) override {}
  void Show(NativeWindow, NativeWindow, bool) override {}

 protected:
  NativeWindow DoCreate(const std::string&) override { return next_++; }
  void DoDestroy(NativeWindow) override {}

 private:
  std::atomic<NativeWindow> next_{0x00F00001};
};

// Xlib's error handler is process-wide: errors on our connection are logged and survived (the
// classroom window id comes from JavaScript and may name no window); others go on to the
// handler that was installed before.
std::atomic<Display*> g_ourDisplay{nullptr};
XErrorHandler g_previousHandler = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
  if (display == g_ourDisplay.load()) {
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
    LogCommon("<%s> X error %s (request %d, resource 0x%lx)", "VideoWnd", text,
              static_cast<int>(error->request_code), error->resourceid);
    return 0;
  }
  return g_previousHandler ? g_previousHandler(display, error) : 0;
}

class X11System final : public WindowSystem {
 public:
  explicit X11System(Display* display) : display_(display) {
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    XColor color{};
    color.red = kBackgroundRed * 257;
    color.green = kBackgroundGreen * 257;
    color.blue = kBackgroundBlue * 257;
    color.flags = DoRed | DoGreen | DoBlue;
    background_ = XAllocColor(display_, DefaultColormap(display_, screen_), &color)
                      ? color.pixel
                      : BlackPixel(display_, screen_);
    motifHints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    // The user's double-click time when the X resources give one.
    if (const char* value = XGetDefault(display_, "tavrix", "multiClickTime")) {
      int ms = std::atoi(value);
      if (ms > 0) doubleClickMs_ = static_cast<uint32_t>(ms);
    }
    g_ourDisplay.store(display_);
    XErrorHandler previous = XSetErrorHandler(&OnXError);
    if (previous != &OnXError) g_previousHandler = previous;
  }
  ~X11System() override { Close(); }

  void Place(NativeWindow w, int32_t x, int32_t y, int32_t cx, int32_t cy,
             NativeWindow above) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!display_) return;
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = x;
    hints.y = y;
    hints.width = std::max(cx, 1);
    hints.height = std::max(cy, 1);
    XSetWMNormalHints(display_, w, &hints);
    XMoveResizeWindow(display_, w, x, y, static_cast<unsigned>(hints.width),
                      static_cast<unsigned>(hints.height));
    ShowLocked(w, above, true);
  }

  void Show(NativeWindow w, NativeWindow owner, bool show) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (display_) ShowLocked(w, owner, show);
  }

  int Fd() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return display_ ? ConnectionNumber(display_) : -1;
  }

  void ProcessEvents() override {
    struct Press {
      Window window;
      int x, y;
      Time time;
    };
    std::vector<Press> presses;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!display_) return;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ButtonPress && event.xbutton.button == Button1)
          presses.push_back({event.xbutton.window, event.xbutton.x_root, event.xbutton.y_root,
                             event.xbutton.time});
        else if (event.type == DestroyNotify)
          LogCommon("%s", "WM_DESTROY");
      }
    }
    for (const Press& p : presses)
      Click(static_cast<NativeWindow>(p.window), p.x, p.y, static_cast<uint32_t>(p.time));
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!display_) return;
    XCloseDisplay(display_);
    Display* expected = display_;
    g_ourDisplay.compare_exchange_strong(expected, nullptr);
    display_ = nullptr;
  }

 protected:
  NativeWindow DoCreate(const std::string& className) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!display_) return 0;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = background_;
    attributes.border_pixel = 0;
    attributes.event_mask = ButtonPressMask | StructureNotifyMask;
    Window w =
        XCreateWindow(display_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    if (w == 0) return 0;
    // The class name is the window's WM_CLASS.
    std::string name = className;
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(display_, w, &hint);
    // No frame, title or border from the window manager.
    struct {
      unsigned long flags, functions, decorations;
      long inputMode;
      unsigned long status;
    } motif = {2, 0, 0, 0, 0};
    XChangeProperty(display_, w, motifHints_, motifHints_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&motif), 5);
    AfterRequestsLocked();
    return static_cast<NativeWindow>(w);
  }

  void DoDestroy(NativeWindow w) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!display_) return;
    XDestroyWindow(display_, w);
    AfterRequestsLocked();
  }

  uint32_t DoubleClickMs() const override { return doubleClickMs_; }

 private:
  void ShowLocked(NativeWindow w, NativeWindow owner, bool show) {
    if (!show) {
      XWithdrawWindow(display_, w, screen_);
      XDeleteProperty(display_, w, XA_WM_TRANSIENT_FOR);
      AfterRequestsLocked();
      return;
    }
    if (owner)
      XSetTransientForHint(display_, w, owner);
    else
      XDeleteProperty(display_, w, XA_WM_TRANSIENT_FOR);
    XMapWindow(display_, w);
    if (owner) {
      // Above the owner; through the window manager when the owner is framed by it.
      XWindowChanges changes{};
      changes.sibling = owner;
      changes.stack_mode = Above;
      XReconfigureWMWindow(display_, w, screen_, CWSibling | CWStackMode, &changes);
    }
    AfterRequestsLocked();
  }

  void AfterRequestsLocked() {
    XFlush(display_);
    // A round trip may have read events that the descriptor will not announce again.
    if (XQLength(display_) > 0) Wake();
  }

  std::mutex mutex_;  // every call on the connection
  Display* display_;
  int screen_ = 0;
  Window root_ = 0;
  unsigned long background_ = 0;
  Atom motifHints_ = 0;
  uint32_t doubleClickMs_ = kDefaultDoubleClickMs;
};

std::mutex g_systemMutex;
std::unique_ptr<WindowSystem> g_system;
// Systems replaced by tests stay allocated: another thread may still hold a reference.
std::vector<std::unique_ptr<WindowSystem>> g_retired;
std::function<void(int)> g_eventSourceHook;
std::function<void()> g_wake;
bool g_useDisplayName = false;
std::string g_displayName;

std::unique_ptr<WindowSystem> OpenSystem() {
  const char* name = g_useDisplayName ? g_displayName.c_str() : std::getenv("DISPLAY");
  if (name && *name) {
    if (Display* display = XOpenDisplay(name)) return std::make_unique<X11System>(display);
    LogCommon("<%s> no X display %s: video windows are records only", "VideoWndManager", name);
  }
  return std::make_unique<HeadlessSystem>();
}

}  // namespace

WindowSystem& System() {
  std::function<void(int)> hook;
  int fd = -1;
  WindowSystem* system;
  {
    std::lock_guard<std::mutex> lock(g_systemMutex);
    if (!g_system) {
      g_system = OpenSystem();
      // Given at opening: the system calls it holding its own lock, so it must not need ours.
      g_system->SetWake(g_wake);
      fd = g_system->Fd();
      hook = g_eventSourceHook;
    }
    system = g_system.get();
  }
  if (fd >= 0 && hook) hook(fd);
  return *system;
}

}  // namespace video_windows

using video_windows::System;

namespace {
std::atomic<uint32_t> g_classCounter{0};
}

VideoWnd::VideoWnd(uint32_t uid) : uid_(uid) {}

VideoWnd::~VideoWnd() { Destroy(); }

bool VideoWnd::Create() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.handle) return true;
  state_.className = "qv" + std::to_string(g_classCounter.fetch_add(1));
  state_.handle = System().Create(state_.className, uid_);
  return state_.handle != 0;
}

void VideoWnd::SetOwnerAndShow(NativeWindow owner, bool show) {
  state_.owner = show ? owner : 0;
  state_.visible = show;
  if (show) state_.insertAfter = owner;
  System().Show(state_.handle, state_.owner, show);
}

void VideoWnd::Show(bool show) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_.handle || state_.destroyed) return;
  SetOwnerAndShow(VideoWndManager::GetInstance().ClassroomWindow(), show);
}

void VideoWnd::Place(int32_t x, int32_t y, int32_t cx, int32_t cy, NativeWindow insertAfter) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_.handle || state_.destroyed) return;
  state_.x = x;
  state_.y = y;
  state_.cx = cx;
  state_.cy = cy;
  state_.insertAfter = insertAfter;
  state_.owner = insertAfter;
  state_.visible = true;
  System().Place(state_.handle, x, y, cx, cy, insertAfter);
}

void VideoWnd::Destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_.handle || state_.destroyed) return;
  state_.owner = 0;
  state_.visible = false;
  state_.destroyed = true;
  System().Show(state_.handle, 0, false);
  System().Destroy(state_.handle);
}

NativeWindow VideoWnd::Handle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.handle;
}

VideoWndState VideoWnd::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

VideoWndManager& VideoWndManager::GetInstance() {
  // Lives to the end of the process, like the channels that render into its windows.
  static VideoWndManager* manager = new VideoWndManager();
  return *manager;
}

VideoWndManager::VideoWndManager() = default;

void VideoWndManager::SetChannelHolder(AudioChannelHolder* holder) { holder_.store(holder); }
void VideoWndManager::SetClassroomWindow(NativeWindow window) { classroom_.store(window); }
NativeWindow VideoWndManager::ClassroomWindow() const { return classroom_.load(); }
AudioChannelHolder* VideoWndManager::Holder() { return holder_.load(); }

std::shared_ptr<VideoWnd> VideoWndManager::FindVideoWnd(uint32_t uid) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = windows_.find(uid);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<VideoWnd> VideoWndManager::AddVideoWnd(uint32_t uid) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = windows_.find(uid);
  if (it != windows_.end()) return it->second;
  // Making the window is a request to the window system; it waits for no other thread.
  auto window = std::make_shared<VideoWnd>(uid);
  window->Create();
  windows_.emplace(uid, window);
  return window;
}

void VideoWndManager::MoveVideoWnd(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid) {
  if (std::shared_ptr<VideoWnd> window = FindVideoWnd(uid))
    window->Place(x, y, cx, cy, ClassroomWindow());
}

void VideoWndManager::ShowRemoteVideoWin(int32_t x, int32_t y, int32_t cx, int32_t cy,
                                         uint32_t uid) {
  std::shared_ptr<VideoWnd> window = FindVideoWnd(uid);
  if (!window) {
    window = AddVideoWnd(uid);
    LogCommon("ShowRemoteVideoWin AddVideoWnd - %u", uid);
  }
  if (AudioChannelHolder* holder = Holder()) {
    NativeWindow handle = window->Handle();
    holder->WithCurrentUnlocked([&](AudioChannel& c) { c.SetRemoteVideo(handle, uid); });
  }
  window->Place(x, y, cx, cy, VideoWndManager::GetInstance().ClassroomWindow());
}

void VideoWndManager::HideAll() {
  std::vector<std::shared_ptr<VideoWnd>> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& [uid, window] : windows_) all.push_back(window);
  }
  for (auto& window : all) window->Show(false);
}

void VideoWndManager::DestroyVideoWnd(uint32_t uid) {
  std::shared_ptr<VideoWnd> window;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = windows_.find(uid);
    if (it == windows_.end()) return;
    window = std::move(it->second);
    windows_.erase(it);
  }
  window->Destroy();
}

void VideoWndManager::DestroyAll() {
  std::map<uint32_t, std::shared_ptr<VideoWnd>> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    all.swap(windows_);
  }
  for (auto& [uid, window] : all) window->Destroy();
}

void VideoWndManager::SetEventSource(std::function<void(int fd)> watch,
                                     std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(video_windows::g_systemMutex);
  video_windows::g_eventSourceHook = std::move(watch);
  video_windows::g_wake = std::move(wake);
}

int VideoWndManager::EventFd() { return System().Fd(); }

void VideoWndManager::ProcessEvents() { System().ProcessEvents(); }

void VideoWndManager::Shutdown() {
  DestroyAll();
  std::lock_guard<std::mutex> lock(video_windows::g_systemMutex);
  if (video_windows::g_system) video_windows::g_system->Close();
}

void VideoWndManager::ResetForTesting(const std::string& displayName) {
  DestroyAll();
  std::lock_guard<std::mutex> lock(video_windows::g_systemMutex);
  if (video_windows::g_system) {
    video_windows::g_system->Close();
    video_windows::g_retired.push_back(std::move(video_windows::g_system));
  }
  video_windows::g_useDisplayName = true;
  video_windows::g_displayName = displayName;
}

void VideoWndManager::ClickForTesting(NativeWindow window, int32_t rootX, int32_t rootY,
                                      uint32_t timeMs) {
  System().Click(window, rootX, rootY, timeMs);
}

uint32_t VideoWndManager::ClassCounter() { return g_classCounter.load(); }

/*
 * Keeps one window record per uid and passes its changes on to the process's window system, which
 * is X11 when a display opens and otherwise one that only hands out handles. Manager calls look a
 * window up under lock_, then act on it under that window's own mutex_ and reach the system
 * through System(). The first System() call opens the system and passes on the callbacks stored by
 * SetEventSource, so these must be set before it. In the other direction, ProcessEvents turns
 * button presses into Click calls, and two close presses become a JSON message with the uid. Locks
 * nest as lock_, then mutex_, then slot.mu or clickMutex_.
 */
#include "video_wnd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel_holder.h"
#include "platform/json.h"
#include "platform/native_windows.h"
#include "services/json_log.h"
#include "video_window_system.h"

namespace video_windows {

// The background of every video window: RGB(20, 23, 27).
constexpr uint8_t kBackgroundRed = 20, kBackgroundGreen = 23, kBackgroundBlue = 27;
// Double clicks: two left clicks within the interval and within this distance (pixels).
constexpr uint32_t kDefaultDoubleClickMs = 500;
// Measured per axis and inclusive: a second click 4 pixels right and 4 down still pairs, one 5
// pixels off on either axis does not.
constexpr int kDoubleClickDistance = 4;

// The uid is recorded only after the window exists; until then Click finds no entry for the handle
// and ignores the press.
NativeWindow WindowSystem::Create(const std::string& className, uint32_t uid) {
  NativeWindow w = DoCreate(className);
  if (w == 0) return 0;
  std::lock_guard<std::mutex> lock(clickMutex_);
  uids_[w] = uid;
  return w;
}

// Forgets the window before destroying it, so a press still queued for it finds no uid. Clearing
// lastWindow_ keeps a later window with the same handle from pairing with an old click.
void WindowSystem::Destroy(NativeWindow w) {
  {
    std::lock_guard<std::mutex> lock(clickMutex_);
    uids_.erase(w);
    if (lastWindow_ == w) lastWindow_ = 0;
  }
  DoDestroy(w);
}

void WindowSystem::Click(NativeWindow w, int32_t rootX, int32_t rootY, uint32_t timeMs) {
  uint32_t uid = 0;
  {
    std::lock_guard<std::mutex> lock(clickMutex_);
    auto it = uids_.find(w);
    if (it == uids_.end()) return;
    // The unsigned difference survives a wrap of the 32-bit time: from 0xFFFFFF00 to 0x00000010 it
    // is 0x110, or 272 ms, which is within 500. A time that runs backwards gives a huge difference
    // and so starts a new pair.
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
  // Posted after clickMutex_ is released, so the lock is not held while the message goes out.
  PostJsonMessage(platform::ToCompactJson(event));
}

uint32_t WindowSystem::DoubleClickMs() const { return kDefaultDoubleClickMs; }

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
  // Atomic because windows can be made on more than one thread; each gets a distinct nonzero
  // handle, so Create reads it as success.
  std::atomic<NativeWindow> next_{0x00F00001};
};

// The windows on an X display. Errors on its connection are logged and survived: the classroom
// window id comes from JavaScript and may name no window.
class X11System final : public WindowSystem {
 public:
  X11System() = default;
  // Must succeed before any other call on the object, since the methods below use windows_ without
  // a check; OpenSystem discards the object when this returns false.
  bool Open(const std::string& displayName) {
    platform::NativeWindows::Options options;
    options.red = kBackgroundRed;
    options.green = kBackgroundGreen;
    options.blue = kBackgroundBlue;
    // Captures this, so the object must stay at its address. Until SetWake has been called, Wake()
    // does nothing.
    options.queued = [this] { Wake(); };
    options.error = [](const std::string& text, int request, unsigned long resource) {
      LogCommon("<%s> X error %s (request %d, resource 0x%lx)", "VideoWnd", text.c_str(), request,
                resource);
    };
    windows_ = platform::NativeWindows::Open(displayName, std::move(options));
    if (!windows_) return false;
    // The user's double-click time when the X resources give one.
    if (int ms = windows_->Resource("tavrix", "multiClickTime"); ms > 0)
      doubleClickMs_ = static_cast<uint32_t>(ms);
    return true;
  }
  ~X11System() override {
    if (windows_) windows_->Close();
  }

  void Place(NativeWindow w, int32_t x, int32_t y, int32_t cx, int32_t cy,
             NativeWindow above) override {
    windows_->Place(w, x, y, cx, cy, above);
  }
  void Show(NativeWindow w, NativeWindow owner, bool show) override {
    windows_->Show(w, owner, show);
  }
  int Fd() override { return windows_->Fd(); }

  void ProcessEvents() override {
    std::vector<platform::NativeWindows::Event> presses;
    // Takes the whole batch first, logs the destroyed windows, and only then hands the presses to
    // Click, in the order they came.
    for (const auto& e : windows_->TakeEvents()) {
      if (e.kind == platform::NativeWindows::Event::kDestroyed)
        LogCommon("%s", "WM_DESTROY");
      else
        presses.push_back(e);
    }
    for (const auto& p : presses) Click(p.window, p.rootX, p.rootY, p.timeMs);
  }

  void Close() override { windows_->Close(); }

 protected:
  NativeWindow DoCreate(const std::string& className) override {
    return windows_->Create(className);
  }
  void DoDestroy(NativeWindow w) override { windows_->Destroy(w); }
  uint32_t DoubleClickMs() const override { return doubleClickMs_; }

 private:
  std::unique_ptr<platform::NativeWindows> windows_;
  uint32_t doubleClickMs_ = kDefaultDoubleClickMs;
};

SystemSlot slot;

// Caller holds slot.mu.
std::unique_ptr<WindowSystem> OpenSystem() {
  // A display name set in the slot wins over the environment. With no name, an empty one, or one
  // that does not open, the result is the headless system, so the caller never gets null.
  const char* name = slot.displayName ? slot.displayName->c_str() : std::getenv("DISPLAY");
  if (name && *name) {
    auto system = std::make_unique<X11System>();
    if (system->Open(name)) return system;
    LogCommon("<%s> no X display %s: video windows are records only", "VideoWndManager", name);
  }
  return std::make_unique<HeadlessSystem>();
}

}  // namespace

SystemSlot& Slot() { return slot; }

// The returned reference is used without slot.mu; that works because the code here never replaces
// slot.system once it is set.
WindowSystem& System() {
  std::function<void(int)> hook;
  int fd = -1;
  WindowSystem* system;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.system) {
      slot.system = OpenSystem();
      // Given at opening: the system calls it holding its own lock, so it must not need ours.
      slot.system->SetWake(slot.wake);
      // Stays -1 on later calls, so the watch callback runs only for the call that opened the
      // system, and not at all for the headless one.
      fd = slot.system->Fd();
      hook = slot.watch;
    }
    system = slot.system.get();
  }
  // Called after slot.mu is released, so the callback may itself use System() or the slot without
  // deadlocking.
  if (fd >= 0 && hook) hook(fd);
  return *system;
}

}  // namespace video_windows

using video_windows::Slot;
using video_windows::System;

VideoWnd::VideoWnd(uint32_t uid) : uid_(uid) {}

VideoWnd::~VideoWnd() { Destroy(); }

// A second call keeps the window it has, even one already destroyed, because Destroy leaves the
// handle in place. The first class name is "qv0"; a failed attempt still uses up its number.
bool VideoWnd::Create() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.handle) return true;
  state_.className = "qv" + std::to_string(Slot().classCounter.fetch_add(1));
  state_.handle = System().Create(state_.className, uid_);
  return state_.handle != 0;
}

// Caller holds mutex_. Hiding clears the owner but leaves insertAfter at the window it was last
// stacked above.
void VideoWnd::SetOwnerAndShow(NativeWindow owner, bool show) {
  state_.owner = show ? owner : 0;
  state_.visible = show;
  if (show) state_.insertAfter = owner;
  System().Show(state_.handle, state_.owner, show);
}

void VideoWnd::Show(bool show) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before a successful Create and after Destroy there is nothing to act on; Place and Destroy
  // keep the same rule.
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
  // One argument sets both stacking and ownership, and placing also shows: a hidden window becomes
  // visible here without a call to Show.
  state_.insertAfter = insertAfter;
  state_.owner = insertAfter;
  state_.visible = true;
  System().Place(state_.handle, x, y, cx, cy, insertAfter);
}

// Runs its body once, so an explicit call followed by the destructor is harmless. The handle stays
// in the record for Handle() and State(); the destroyed flag is what blocks further window calls.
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

// The shared pointer keeps the object alive if another thread destroys the window meanwhile; Show
// and Place on it then do nothing.
std::shared_ptr<VideoWnd> VideoWndManager::FindVideoWnd(uint32_t uid) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = windows_.find(uid);
  return it == windows_.end() ? nullptr : it->second;
}

// lock_ is held from lookup to insertion, so two threads asking for the same uid get the same
// window.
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

// Unlike ShowRemoteVideoWin, makes no window: an unknown uid is ignored.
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
  // The current channel gets the handle before the window is placed and shown. Without a holder,
  // before start-up, the window is only placed.
  if (AudioChannelHolder* holder = Holder()) {
    NativeWindow handle = window->Handle();
    holder->WithCurrentUnlocked([&](AudioChannel& c) { c.SetRemoteVideo(handle, uid); });
  }
  window->Place(x, y, cx, cy, VideoWndManager::GetInstance().ClassroomWindow());
}

// Copies the pointers under lock_ and hides outside it; the windows stay in the map and can be
// shown again.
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
    // Leaves the map before it is destroyed, so no later lookup returns it; showing the same uid
    // again makes a new window with a new class name.
    window = std::move(it->second);
    windows_.erase(it);
  }
  window->Destroy();
}

void VideoWndManager::DestroyAll() {
  std::map<uint32_t, std::shared_ptr<VideoWnd>> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The swap empties the map in one step; windows added after it are not touched by this call.
    all.swap(windows_);
  }
  for (auto& [uid, window] : all) window->Destroy();
}

// Only the opening of the system reads these two, so a call after the first System() has no effect
// on the system already open.
void VideoWndManager::SetEventSource(std::function<void(int fd)> watch,
                                     std::function<void()> wake) {
  video_windows::SystemSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.watch = std::move(watch);
  slot.wake = std::move(wake);
}

// Opens the system when this is its first use.
int VideoWndManager::EventFd() { return System().Fd(); }

void VideoWndManager::ProcessEvents() { System().ProcessEvents(); }

void VideoWndManager::Shutdown() {
  // Comes before the lock on slot.mu, because destroying windows calls System(), which takes that
  // same non-recursive mutex. It also needs the display still open.
  DestroyAll();
  video_windows::SystemSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.system) slot.system->Close();
}

uint32_t VideoWndManager::ClassCounter() { return Slot().classCounter.load(); }

#pragma once
// Per-user video windows: one borderless top-level window per uid, into which a channel renders
// that user's video. Shown windows are owned by the classroom window (transient for it and
// stacked above it) and placed in screen coordinates; a double click posts
// {"MsgType":"WinDoubleClick","data":uid} to JavaScript.
//
// With an X display the windows are real X11 windows; without one each window is a record of
// ours that holds the same state and draws nothing. Windows are made on the JavaScript thread,
// which also handles their X events (ProcessEvents, driven by the module's event loop). Other
// threads (SDK callbacks) may find, show, hide and destroy windows: no operation waits for
// another thread, and none makes a window call while holding the map lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio_channel.h"

class AudioChannelHolder;

// What a video window was last told, in both modes; tests read it.
struct VideoWndState {
  NativeWindow handle = 0;
  std::string className;
  bool visible = false;
  bool destroyed = false;
  NativeWindow owner = 0;        // 0: none
  NativeWindow insertAfter = 0;  // the window it was last stacked above
  int32_t x = 0, y = 0, cx = 0, cy = 0;
};

class VideoWnd {
 public:
  explicit VideoWnd(uint32_t uid);
  ~VideoWnd();
  VideoWnd(const VideoWnd&) = delete;
  VideoWnd& operator=(const VideoWnd&) = delete;

  // Registers the class "qv<counter>" and makes the window, hidden and without owner.
  bool Create();
  // Shown: owned by the classroom window and shown normally; hidden: no owner, hidden.
  void Show(bool show);
  // Remembers the rectangle; places the window at it in screen coordinates, stacked above
  // `insertAfter`, owned by it and shown normally.
  void Place(int32_t x, int32_t y, int32_t cx, int32_t cy, NativeWindow insertAfter);
  void Destroy();

  NativeWindow Handle() const;
  uint32_t Uid() const { return uid_; }
  VideoWndState State() const;

 private:
  void SetOwnerAndShow(NativeWindow owner, bool show);

  const uint32_t uid_;
  mutable std::mutex mutex_;  // the state below; never held across another lock's wait
  VideoWndState state_;
};

class VideoWndManager {
 public:
  static VideoWndManager& GetInstance();

  // Start-up hands over the channel holder (to reach the current channel).
  void SetChannelHolder(AudioChannelHolder* holder);
  // The classroom client's window: owner of every shown video window (0: none yet).
  void SetClassroomWindow(NativeWindow window);
  NativeWindow ClassroomWindow() const;

  std::shared_ptr<VideoWnd> FindVideoWnd(uint32_t uid);
  std::shared_ptr<VideoWnd> AddVideoWnd(uint32_t uid);
  void MoveVideoWnd(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid);
  void ShowRemoteVideoWin(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid);
  void HideAll();
  void DestroyVideoWnd(uint32_t uid);
  void DestroyAll();

  // X events, on the JavaScript thread: the connection's descriptor (-1 without a display),
  // and the handler that drains every queued event. `watch` runs once, when the display
  // opens, so the module can watch the descriptor on its loop; `wake` asks the JavaScript
  // thread to run ProcessEvents when events wait that the descriptor will not announce.
  void SetEventSource(std::function<void(int fd)> watch, std::function<void()> wake);
  int EventFd();
  void ProcessEvents();
  // Process end: destroys every window and closes the display. Later calls do nothing.
  void Shutdown();

  // The number the next window's class name "qv<n>" takes.
  static uint32_t ClassCounter();

  // Test controls, built into the tests only.
  // The window system to use from now on ("" headless; a display name for X), every window
  // dropped. The class counter keeps counting.
  void ResetForTesting(const std::string& displayName);
  // A left-button press on a window at root coordinates and server time, as the window system
  // reports it (both modes).
  void ClickForTesting(NativeWindow window, int32_t rootX, int32_t rootY, uint32_t timeMs);

 private:
  VideoWndManager();
  // The channel holder; null before start-up.
  AudioChannelHolder* Holder();

  std::mutex lock_;  // the map only
  std::map<uint32_t, std::shared_ptr<VideoWnd>> windows_;
  std::atomic<AudioChannelHolder*> holder_{nullptr};
  std::atomic<NativeWindow> classroom_{0};
};

#pragma once
// The USB pen (RobotPenHolder over libRobotUsbWrapper) and the writing pad (CQVTablet over
// libQVTablet, loaded by name). Pen events and pad buttons reach JavaScript through the bridge
// window.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The pen event record's text for JavaScript; "" when the event makes none. `xRange`/`yRange`:
// the divisors of type-35 points (a range of 0 or less gives 0, never an infinite value).
std::string RobotPenEventText(const uint8_t* record, int xRange, int yRange);

class RobotPenHolder {
 public:
  static RobotPenHolder& Instance();
  // InitModule: a fresh holder bound to the bridge window, then Init(true).
  void Rebind();
  void Init(bool showError);
  // SendClose: reporting off, 100 ms, close.
  void ShutDown();
  // Process exit: closes the pen when open and destroys the library's instance.
  void Release();
  void SetDeviceMode(int mode);
  static void OnRobotPenEvent(const uint8_t* record, void* reserved, void* holder);

 private:
  std::mutex mutex_;  // one set-up of the pen's library at a time
  std::atomic<bool> initialised_{false};
  std::atomic<bool> released_{true};
};

// The JavaScript method.
void SetRobotDeviceMode(const std::string& json);

class CQVTablet {
 public:
  static CQVTablet& Instance();
  void QVLoadD();
  // SendClose: QVClose when the last QVOpen returned 0 (after the open thread ended).
  void Close();
  // Exit: joins the open thread.
  void Stop();
  int32_t LastOpenResult() const { return openResult_.load(); }

 private:
  ~CQVTablet() { Stop(); }
  void OpenThread();
  std::mutex mutex_;         // JavaScript thread and exit
  void* library_ = nullptr;  // guarded by mutex_
  // Guarded by mutex_; the open thread calls open_, set before it starts.
  int32_t (*open_)(const char*) = nullptr;
  int32_t (*close_)(const char*) = nullptr;  // guarded by mutex_
  std::thread openThread_;                   // guarded by mutex_
  std::atomic<int32_t> openResult_{-1};
  std::atomic<bool> opened_{false};
};

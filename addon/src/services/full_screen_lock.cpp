#include "services/full_screen_lock.h"

#include <memory>
#include <mutex>

#include "common/common.h"
#include "platform/crash_handler.h"
#include "platform/key_lock.h"
#include "platform/registry_store.h"
#include "services/json_log.h"

namespace full_screen_lock {
namespace {

platform::RegistryStore Store() { return platform::RegistryStore(RegistryRoot()); }

// The lock's state. Taken for a whole Lock or Undo, so the policy value, the crash path and the
// grabs change together: the JavaScript thread toggles, and the exit hook undoes on whichever
// thread ends the process.
class ScreenLock {
 public:
  bool IsLocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return grabs_ != nullptr;
  }

  void Lock(uint32_t classroomWindow) {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<platform::SwitchKeyLock> opened;
    platform::SwitchKeyLock* keys = grabs_.get();
    if (!keys) {
      opened = platform::SwitchKeyLock::Open();
      keys = opened.get();
    }
    if (keys && classroomWindow) keys->Raise(classroomWindow);
    // The policy value; a failure does not stop the other steps.
    platform::RegistryStore store = Store();
    if (store.SetDword(kPolicyKey, kPolicyValue, 1)) {
      platform::SetCrashRemovePath(store.ValuePath(kPolicyKey, kPolicyValue));
    } else {
      LogCommon("<%s> policy value not written", "ToggleScreen");
    }
    if (!keys) {
      LogCommon("<%s> no display: keys not grabbed", "ToggleScreen");
      return;
    }
    if (grabs_) return;  // one set of grabs
    opened->Grab();
    grabs_ = std::move(opened);
  }

  void Undo() {
    std::lock_guard<std::mutex> lock(mu_);
    Store().DeleteValue(kPolicyKey, kPolicyValue);
    platform::SetCrashRemovePath("");
    grabs_.reset();
  }

 private:
  std::mutex mu_;
  // Guarded by mu_. The grabs live as long as this connection.
  std::unique_ptr<platform::SwitchKeyLock> grabs_;
};

// Never destroyed: the exit hook undoes the lock while the process ends.
ScreenLock& TheLock() {
  static ScreenLock* screenLock = new ScreenLock();
  return *screenLock;
}

}  // namespace

bool IsBlockedKey(unsigned long keysym, bool control, bool alt) {
  return platform::IsSwitchKey(keysym, control, alt);
}

std::string RegistryRoot() { return GetDataDir() + "registry/HKCU"; }

bool IsLocked() { return TheLock().IsLocked(); }

void Lock(uint32_t classroomWindow) { TheLock().Lock(classroomWindow); }

void Undo() { TheLock().Undo(); }

void ToggleScreen(const std::string& text, uint32_t classroomWindow) {
  LogCommon("%s::  %s", "ToggleScreen", text.c_str());
  if (text == "1") {
    Lock(classroomWindow);
  } else if (text == "0") {
    Undo();
  }
}
}  // namespace full_screen_lock

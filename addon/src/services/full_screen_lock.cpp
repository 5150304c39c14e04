#include "services/full_screen_lock.h"

#include "common/common.h"
#include "platform/crash_handler.h"
#include "platform/key_lock.h"
#include "platform/registry_store.h"
#include "services/json_log.h"

namespace full_screen_lock {
namespace {
platform::SwitchKeyLock* g_lock = nullptr;  // the grabs live as long as this lock

platform::RegistryStore Store() { return platform::RegistryStore(RegistryRoot()); }
}  // namespace

bool IsBlockedKey(unsigned long keysym, bool control, bool alt) {
  return platform::IsSwitchKey(keysym, control, alt);
}

std::string RegistryRoot() { return GetDataDir() + "registry/HKCU"; }

bool IsLocked() { return g_lock != nullptr; }

void Lock(uint32_t classroomWindow) {
  std::unique_ptr<platform::SwitchKeyLock> opened;
  platform::SwitchKeyLock* lock = g_lock;
  if (!lock) {
    opened = platform::SwitchKeyLock::Open();
    lock = opened.get();
  }
  if (lock && classroomWindow) lock->Raise(classroomWindow);
  // The policy value; a failure does not stop the other steps.
  platform::RegistryStore store = Store();
  if (store.SetDword(kPolicyKey, kPolicyValue, 1)) {
    platform::SetCrashRemovePath(store.ValuePath(kPolicyKey, kPolicyValue));
  } else {
    LogCommon("<%s> policy value not written", "ToggleScreen");
  }
  if (!lock) {
    LogCommon("<%s> no display: keys not grabbed", "ToggleScreen");
    return;
  }
  if (g_lock) return;  // one set of grabs
  opened->Grab();
  g_lock = opened.release();
}

void Undo() {
  Store().DeleteValue(kPolicyKey, kPolicyValue);
  platform::SetCrashRemovePath("");
  delete g_lock;
  g_lock = nullptr;
}

void ToggleScreen(const std::string& text, uint32_t classroomWindow) {
  LogCommon("%s::  %s", "ToggleScreen", text.c_str());
  if (text == "1") {
    Lock(classroomWindow);
  } else if (text == "0") {
    Undo();
  }
}
}  // namespace full_screen_lock

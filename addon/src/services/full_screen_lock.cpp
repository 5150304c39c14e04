#include "services/full_screen_lock.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "common/common.h"
#include "platform/crash_handler.h"
#include "platform/registry_store.h"
#include "services/json_log.h"

namespace full_screen_lock {
namespace {
Display* g_display = nullptr;  // the grabs live as long as this connection

struct Grab {
  KeySym keysym;
  unsigned int modifiers;
};
// What IsBlockedKey swallows, as grabs: the Windows keys with any modifiers, the rest with the
// modifier that makes them switch. Each also with Caps Lock and Num Lock, which X counts.
const Grab kGrabs[] = {
    {XK_Super_L, AnyModifier}, {XK_Super_R, AnyModifier}, {XK_Escape, ControlMask},
    {XK_Escape, Mod1Mask},     {XK_Tab, Mod1Mask},
};
const unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

int XErrorIgnored(Display*, XErrorEvent*) { return 0; }

platform::RegistryStore Store() { return platform::RegistryStore(RegistryRoot()); }
}  // namespace

bool IsBlockedKey(unsigned long keysym, bool control, bool alt) {
  if (keysym == XK_Super_L || keysym == XK_Super_R) return true;
  if (keysym == XK_Escape && (control || alt)) return true;
  if (keysym == XK_Tab && alt) return true;
  return false;
}

std::string RegistryRoot() { return GetDataDir() + "registry/HKCU"; }

bool IsLocked() { return g_display != nullptr; }

void Lock(uint32_t classroomWindow) {
  Display* display = g_display ? g_display : XOpenDisplay(nullptr);
  if (display && classroomWindow) {
    auto old = XSetErrorHandler(XErrorIgnored);
    XMapRaised(display, static_cast<Window>(classroomWindow));
    XSync(display, False);
    XSetErrorHandler(old);
  }
  // The policy value; a failure does not stop the other steps.
  platform::RegistryStore store = Store();
  if (store.SetDword(kPolicyKey, kPolicyValue, 1)) {
    platform::SetCrashRemovePath(store.ValuePath(kPolicyKey, kPolicyValue));
  } else {
    LogCommon("<%s> policy value not written", "ToggleScreen");
  }
  if (!display) {
    LogCommon("<%s> no display: keys not grabbed", "ToggleScreen");
    return;
  }
  if (g_display) return;  // one set of grabs
  g_display = display;
  Window root = DefaultRootWindow(display);
  auto old = XSetErrorHandler(XErrorIgnored);
  for (const Grab& g : kGrabs) {
    KeyCode code = XKeysymToKeycode(display, g.keysym);
    if (!code) continue;
    if (g.modifiers == AnyModifier) {
      XGrabKey(display, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      continue;
    }
    for (unsigned int extra : kLockVariants)
      XGrabKey(display, code, g.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  XSetErrorHandler(old);
}

void Undo() {
  Store().DeleteValue(kPolicyKey, kPolicyValue);
  platform::SetCrashRemovePath("");
  if (!g_display) return;
  auto old = XSetErrorHandler(XErrorIgnored);
  XUngrabKey(g_display, AnyKey, AnyModifier, DefaultRootWindow(g_display));
  XSync(g_display, True);  // the swallowed keys' events are dropped with the queue
  XSetErrorHandler(old);
  XCloseDisplay(g_display);
  g_display = nullptr;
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

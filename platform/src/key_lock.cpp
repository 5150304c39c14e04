/*
 * Grabs window-switching keys on the X root window through a connection of its own, so that their
 * events come to this client, and releases them when the lock is destroyed. Open returns null
 * without a display; Grab and Raise work on the connection it made.
 */
#include "platform/key_lock.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform {
namespace {

struct KeyGrab {
  KeySym keysym;
  unsigned int modifiers;
};
// What IsSwitchKey names, as grabs: the Windows keys with any modifiers, the rest with the
// modifier that makes them switch. Each also with Caps Lock and Num Lock, which X counts.
const KeyGrab kGrabs[] = {
    {XK_Super_L, AnyModifier}, {XK_Super_R, AnyModifier}, {XK_Escape, ControlMask},
    {XK_Escape, Mod1Mask},     {XK_Tab, Mod1Mask},
};
const unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Xlib's default handler ends the process on an error such as BadAccess, which a key already
// grabbed by another client causes.
int XErrorIgnored(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct SwitchKeyLock::Connection {
  Display* display = nullptr;
};

// Must name the same combinations as kGrabs.
bool IsSwitchKey(unsigned long keysym, bool control, bool alt) {
  if (keysym == XK_Super_L || keysym == XK_Super_R) return true;
  if (keysym == XK_Escape && (control || alt)) return true;
  if (keysym == XK_Tab && alt) return true;
  return false;
}

std::unique_ptr<SwitchKeyLock> SwitchKeyLock::Open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<SwitchKeyLock> lock(new SwitchKeyLock());
  lock->conn_ = std::make_unique<Connection>();
  lock->conn_->display = display;
  return lock;
}

SwitchKeyLock::~SwitchKeyLock() {
  Display* display = conn_->display;
  auto old = XSetErrorHandler(XErrorIgnored);
  XUngrabKey(display, AnyKey, AnyModifier, DefaultRootWindow(display));
  XSync(display, True);  // the swallowed keys' events are dropped with the queue
  XSetErrorHandler(old);
  XCloseDisplay(display);
}

void SwitchKeyLock::Raise(uint32_t window) {
  Display* display = conn_->display;
  // The handler is process-wide and errors arrive late, so XSync has to collect them before the
  // old one returns. A window that is already gone is thus ignored.
  auto old = XSetErrorHandler(XErrorIgnored);
  XMapRaised(display, static_cast<Window>(window));
  XSync(display, False);
  XSetErrorHandler(old);
}

void SwitchKeyLock::Grab() {
  Display* display = conn_->display;
  Window root = DefaultRootWindow(display);
  auto old = XSetErrorHandler(XErrorIgnored);
  for (const KeyGrab& g : kGrabs) {
    KeyCode code = XKeysymToKeycode(display, g.keysym);
    // A keysym absent from the keyboard gives 0, which XGrabKey would take as AnyKey and grab the
    // whole keyboard.
    if (!code) continue;
    if (g.modifiers == AnyModifier) {
      XGrabKey(display, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      continue;
    }
    // A grab matches the exact modifier state, so Alt+Tab with Num Lock on needs its own: Mod1Mask
    // | Mod2Mask.
    for (unsigned int extra : kLockVariants)
      XGrabKey(display, code, g.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  XSetErrorHandler(old);
}

}  // namespace platform

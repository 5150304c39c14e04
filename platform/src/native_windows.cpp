/*
 * Owns one X display connection and the bare, undecorated top-level windows made on it. Open
 * connects, picks the background pixel and installs the process-wide error handler; the methods
 * after it then work under one mutex and treat a null display as closed. Requests that change
 * windows end in AfterRequestsLocked, which flushes them and calls the queued callback when events
 * already sit in Xlib's queue, so that the owner knows to call TakeEvents even though the
 * descriptor stays quiet.
 */
#include "platform/native_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace platform {

// Outlives the display: Close() only nulls the display pointer, so later calls find a closed
// connection rather than a missing one.
struct NativeWindows::Connection {
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  unsigned long background = 0;
  Atom motifHints = 0;
  std::function<void(const std::string&, int, unsigned long)> error;
};

namespace {

// Xlib's error handler is process-wide: errors on our connection are told and survived (a
// window id that comes from elsewhere may name no window); others go on to the handler that was
// installed before.
// Errors of our display arise only inside calls that hold its connection's lock, so the
// connection outlives the handler's use of it.
std::atomic<Display*> g_ourDisplay{nullptr};
std::atomic<NativeWindows::Connection*> g_ourConnection{nullptr};
XErrorHandler g_previousHandler = nullptr;

// Returning at all is what keeps the process alive, since Xlib's default handler exits. The error
// callback runs while the calling method holds the non-recursive mutex_, so it must not call back
// into NativeWindows.
int OnXError(Display* display, XErrorEvent* error) {
  if (display == g_ourDisplay.load()) {
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
    NativeWindows::Connection* conn = g_ourConnection.load();
    if (conn && conn->error)
      conn->error(text, static_cast<int>(error->request_code), error->resourceid);
    return 0;
  }
  return g_previousHandler ? g_previousHandler(display, error) : 0;
}

}  // namespace

std::unique_ptr<NativeWindows> NativeWindows::Open(const std::string& displayName,
                                                   Options options) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return nullptr;
  std::unique_ptr<NativeWindows> windows(new NativeWindows());
  auto conn = std::make_unique<Connection>();
  conn->display = display;
  conn->screen = DefaultScreen(display);
  conn->root = RootWindow(display, conn->screen);
  XColor color{};
  // X colour channels are 16 bits wide; 257 spreads an 8-bit value over the full range, so 255
  // becomes 65535 and 128 becomes 32896.
  color.red = options.red * 257;
  color.green = options.green * 257;
  color.blue = options.blue * 257;
  color.flags = DoRed | DoGreen | DoBlue;
  conn->background = XAllocColor(display, DefaultColormap(display, conn->screen), &color)
                         ? color.pixel
                         : BlackPixel(display, conn->screen);
  conn->motifHints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  conn->error = std::move(options.error);
  // The connection is published before the display, so a handler that recognises the display also
  // finds its error callback.
  g_ourConnection.store(conn.get());
  g_ourDisplay.store(display);
  windows->conn_ = std::move(conn);
  windows->queued_ = std::move(options.queued);
  XErrorHandler previous = XSetErrorHandler(&OnXError);
  // With a second Open the handler found is OnXError itself; storing that would make it call
  // itself for foreign displays.
  if (previous != &OnXError) g_previousHandler = previous;
  return windows;
}

NativeWindows::~NativeWindows() { Close(); }

void NativeWindows::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_ || !conn_->display) return;
  Display* display = conn_->display;
  // Closing still processes outstanding errors, so the globals are cleared only afterwards. They
  // are cleared only if they still name this connection, as a later Open may have replaced them.
  XCloseDisplay(display);
  g_ourDisplay.compare_exchange_strong(display, nullptr);
  Connection* conn = conn_.get();
  g_ourConnection.compare_exchange_strong(conn, nullptr);
  conn_->display = nullptr;
}

int NativeWindows::Fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_->display ? ConnectionNumber(conn_->display) : -1;
}

int NativeWindows::Resource(const char* program, const char* option) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_->display) return 0;
  // The string belongs to Xlib and is not freed here. An absent resource and text without a
  // leading number both give 0.
  const char* value = XGetDefault(conn_->display, program, option);
  return value ? std::atoi(value) : 0;
}

uint32_t NativeWindows::Create(const std::string& className) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& k = *conn_;
  if (!k.display) return 0;
  // Starts unmapped at 1x1, because X refuses a zero size; Place gives the real geometry.
  // StructureNotifyMask is what brings the DestroyNotify that TakeEvents reports.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = k.background;
  attributes.border_pixel = 0;
  attributes.event_mask = ButtonPressMask | StructureNotifyMask;
  Window w = XCreateWindow(k.display, k.root, 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  // The id is chosen on the client side, so a nonzero one doesn't prove that the server made the
  // window; a refusal arrives later through OnXError.
  if (w == 0) return 0;
  // The class name is the window's WM_CLASS.
  std::string name = className;
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(k.display, w, &hint);
  // No frame, title or border from the window manager.
  struct {
    unsigned long flags, functions, decorations;
    long inputMode;
    unsigned long status;
  } motif = {2, 0, 0, 0, 0};
  // Format 32 means an array of C longs to Xlib, even where long has 64 bits, hence the long
  // fields and a count of 5 elements rather than bytes.
  XChangeProperty(k.display, w, k.motifHints, k.motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&motif), 5);
  AfterRequestsLocked();
  return static_cast<uint32_t>(w);
}

void NativeWindows::Destroy(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_->display) return;
  XDestroyWindow(conn_->display, window);
  AfterRequestsLocked();
}

void NativeWindows::Place(uint32_t window, int32_t x, int32_t y, int32_t cx, int32_t cy,
                          uint32_t above) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_->display) return;
  XSizeHints hints{};
  // Marking position and size as the user's choice asks the window manager to keep them instead of
  // placing the window itself.
  hints.flags = USPosition | USSize | PPosition | PSize;
  hints.x = x;
  hints.y = y;
  // A width or height of 0 or less becomes 1, which the server accepts. The hints and the resize
  // use the same clamped values.
  hints.width = std::max(cx, 1);
  hints.height = std::max(cy, 1);
  XSetWMNormalHints(conn_->display, window, &hints);
  XMoveResizeWindow(conn_->display, window, x, y, static_cast<unsigned>(hints.width),
                    static_cast<unsigned>(hints.height));
  ShowLocked(window, above, true);
}

void NativeWindows::Show(uint32_t window, uint32_t owner, bool show) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_->display) ShowLocked(window, owner, show);
}

// Needs mutex_ held and an open display; both callers check this first.
void NativeWindows::ShowLocked(uint32_t window, uint32_t owner, bool show) {
  Connection& k = *conn_;
  if (!show) {
    XWithdrawWindow(k.display, window, k.screen);
    // Dropped so that a later show doesn't inherit the old owner.
    XDeleteProperty(k.display, window, XA_WM_TRANSIENT_FOR);
    AfterRequestsLocked();
    return;
  }
  // Set before mapping, because the window manager reads this property when the window is mapped.
  if (owner)
    XSetTransientForHint(k.display, window, owner);
  else
    XDeleteProperty(k.display, window, XA_WM_TRANSIENT_FOR);
  XMapWindow(k.display, window);
  if (owner) {
    // Above the owner; through the window manager when the owner is framed by it.
    XWindowChanges changes{};
    changes.sibling = owner;
    changes.stack_mode = Above;
    XReconfigureWMWindow(k.display, window, k.screen, CWSibling | CWStackMode, &changes);
  }
  AfterRequestsLocked();
}

// The queued callback runs with mutex_ held, so it may signal another turn of the loop but must
// not call TakeEvents itself.
void NativeWindows::AfterRequestsLocked() {
  XFlush(conn_->display);
  // A round trip may have read events that the descriptor will not announce again.
  if (XQLength(conn_->display) > 0 && queued_) queued_();
}

std::vector<NativeWindows::Event> NativeWindows::TakeEvents() {
  std::vector<Event> events;
  std::lock_guard<std::mutex> lock(mutex_);
  Display* display = conn_->display;
  if (!display) return events;
  // XPending reads what has arrived without blocking, so XNextEvent always has an event to return
  // here. Events other than a left press or a destroyed window are discarded.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ButtonPress && event.xbutton.button == Button1)
      events.push_back({Event::kLeftPress, static_cast<uint32_t>(event.xbutton.window),
                        event.xbutton.x_root, event.xbutton.y_root,
                        static_cast<uint32_t>(event.xbutton.time)});
    else if (event.type == DestroyNotify)
      events.push_back(
          {Event::kDestroyed, static_cast<uint32_t>(event.xdestroywindow.window), 0, 0, 0});
  }
  return events;
}

}  // namespace platform

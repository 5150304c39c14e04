// Test probe: reaches tavrix_test.node's test-control entry points (already loaded by the test) and
// runs the reference loop of the benchmark: the same events through a bare thread-safe function.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives JavaScript tests a set of functions that look up test entry points by name in the addon
// module already loaded in the process. Attach has to succeed first: until then every lookup in
// that module gives null, and a wrapper does nothing or returns its fallback value. Other
// functions work without it: an X client that makes and inspects windows, a key-grab check, a
// deliberate crash, and two timed loops that post at a set rate. Each loop is a pair of calls, the
// start launching threads and the join ending them, with the state between them held in globals.
void* g_tavrix = nullptr;

// Null before attach or when the module lacks the name, so callers test the result. Nothing checks
// the signature: Fn must match the exported function exactly. dlsym on a handle also searches the
// libraries that module depends on.
template <typename Fn>
Fn Sym(const char* name) {
  return g_tavrix ? reinterpret_cast<Fn>(dlsym(g_tavrix, name)) : nullptr;
}

// A value that is no number leaves the 0 in place, which is also how a missing argument reads.
int32_t Int(napi_env env, napi_value v) {
  int32_t out = 0;
  napi_get_value_int32(env, v, &out);
  return out;
}
std::string Str(napi_env env, napi_value v) {
  size_t len = 0;
  // The first call only measures the text, without its terminator; the second copies it. A text of
  // 4 bytes needs room for 5, and the fifth lands on the terminator std::string already keeps. A
  // value that is not a string gives an empty text.
  napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  std::string s(len, '\0');
  napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
  return s;
}
// Numbers go out as doubles, exact for whole values up to 2^53, so counters and window ids fit.
napi_value Num(napi_env env, double d) {
  napi_value v;
  napi_create_double(env, d, &v);
  return v;
}

// Reads up to six arguments. Going in, argc is the room in argv; coming out, it is the number
// actually passed. Node-API fills unused places with undefined, so reading argv[2] after a call
// with two arguments is valid.
struct Call {
  size_t argc = 6;
  napi_value argv[6];
  Call(napi_env env, napi_callback_info info) {
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  }
};

napi_value Attach(napi_env env, napi_callback_info info) {
  Call c(env, info);
  std::string path = Str(env, c.argv[0]);
  // RTLD_NOLOAD gives a handle only if the module is already in the process and never loads it.
  // The entry points found through it therefore act on the same globals as the addon under test.
  // The handle is kept for the life of the process.
  g_tavrix = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  napi_value r;
  napi_get_boolean(env, g_tavrix != nullptr, &r);
  return r;
}

napi_value StartPosters(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // The third argument may be left out and then counts as 0.
  if (auto f = Sym<void (*)(int, int, int)>("tavrix_testing_start_posters"))
    f(Int(env, c.argv[0]), Int(env, c.argv[1]), c.argc > 2 ? Int(env, c.argv[2]) : 0);
  return nullptr;
}
napi_value JoinPosters(napi_env env, napi_callback_info) {
  if (auto f = Sym<void (*)()>("tavrix_testing_join_posters")) f();
  return nullptr;
}
napi_value PostersRefused(napi_env env, napi_callback_info) {
  auto f = Sym<long long (*)()>("tavrix_testing_posters_refused");
  // A result of 0 can mean that nothing was refused or that the entry point was not found.
  return Num(env, f ? static_cast<double>(f()) : 0);
}
napi_value PostersRunning(napi_env env, napi_callback_info) {
  auto f = Sym<int (*)()>("tavrix_testing_posters_running");
  return Num(env, f ? f() : 0);
}
napi_value SetTimer(napi_env env, napi_callback_info info) {
  Call c(env, info);
  auto f = Sym<int (*)(unsigned, unsigned)>("tavrix_testing_set_timer");
  return Num(env, f ? f(Int(env, c.argv[0]), Int(env, c.argv[1])) : 0);
}
napi_value ObserveTimers(napi_env env, napi_callback_info info) {
  Call c(env, info);
  if (auto f = Sym<void (*)(int)>("tavrix_testing_observe_timers")) f(Int(env, c.argv[0]));
  return nullptr;
}
napi_value PostWritingPad(napi_env env, napi_callback_info info) {
  Call c(env, info);
  auto f = Sym<int (*)(unsigned)>("tavrix_testing_post_writing_pad");
  return Num(env, f ? f(Int(env, c.argv[0])) : 0);
}
napi_value ObserveKeyPoints(napi_env env, napi_callback_info) {
  if (auto f = Sym<void (*)()>("tavrix_testing_observe_key_points")) f();
  return nullptr;
}
napi_value PostKeyPoint(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // The temporary strings live until the end of this statement, so the pointers are valid only
  // during the call.
  if (auto f = Sym<void (*)(const char*, const char*, int)>("tavrix_testing_post_key_point"))
    f(Str(env, c.argv[0]).c_str(), Str(env, c.argv[1]).c_str(), Int(env, c.argv[2]));
  return nullptr;
}
napi_value SendFromThread(napi_env env, napi_callback_info info) {
  Call c(env, info);
  if (auto f = Sym<int (*)(const char*)>("tavrix_testing_send_json_from_thread"))
    f(Str(env, c.argv[0]).c_str());
  return nullptr;
}

napi_value RecordChannels(napi_env env, napi_callback_info) {
  if (auto f = Sym<void (*)()>("tavrix_testing_record_channels")) f();
  return nullptr;
}
// throwingChannels(kind): the recording channels throw after each call (0 stops it).
napi_value ThrowingChannels(napi_env env, napi_callback_info info) {
  Call c(env, info);
  if (auto f = Sym<void (*)(int)>("tavrix_testing_throwing_channels")) f(Int(env, c.argv[0]));
  return nullptr;
}
// postThrowingTask(): a throwing window task and an event after it, from another thread.
napi_value PostThrowingTask(napi_env env, napi_callback_info) {
  auto f = Sym<int (*)()>("tavrix_testing_post_throwing_task");
  napi_value r;
  // True only when the entry point exists and returns exactly 1.
  napi_get_boolean(env, f && f() == 1, &r);
  return r;
}
// The calls as an array of texts.
napi_value ChannelCalls(napi_env env, napi_callback_info info) {
  Call c(env, info);
  auto f = Sym<const char* (*)(int)>("tavrix_testing_channel_calls");
  // Copies the returned C text into a string at once; without the entry point the result is an
  // empty array.
  std::string text = f ? f(Int(env, c.argv[0])) : "[]";
  napi_value global, json, parse, arg, result;
  // The text goes through JavaScript's own JSON.parse, so the caller gets a real array without a
  // JSON parser in the probe.
  napi_get_global(env, &global);
  napi_get_named_property(env, global, "JSON", &json);
  napi_get_named_property(env, json, "parse", &parse);
  napi_create_string_utf8(env, text.data(), text.size(), &arg);
  napi_call_function(env, json, parse, 1, &arg, &result);
  return result;
}
napi_value SimulatedDevices(napi_env env, napi_callback_info info) {
  Call c(env, info);
  if (auto f = Sym<void (*)(int)>("tavrix_testing_simulated_devices")) f(Int(env, c.argv[0]));
  return nullptr;
}

napi_value VideoWindow(napi_env env, napi_callback_info info) {
  Call c(env, info);
  auto f = Sym<unsigned (*)(unsigned)>("tavrix_testing_video_window");
  return Num(env, f ? f(static_cast<unsigned>(Int(env, c.argv[0]))) : 0);
}

// An X client of the test's own: the classroom window, what the server shows of a window, and
// left-button presses at a given server time.
Display* g_display = nullptr;
Display* X() {
  // Opened on first use and then kept: the windows made through this connection exist only as long
  // as it does. A failed attempt is repeated on the next call.
  if (!g_display) g_display = XOpenDisplay(nullptr);
  return g_display;
}
// Makes and maps a window from x, y, width and height and returns its id, or 0 without a display.
napi_value CreateWindow(napi_env env, napi_callback_info info) {
  Call c(env, info);
  Display* d = X();
  if (!d) return Num(env, 0);
  // An optional fifth argument: the background colour (0xRRGGBB), white by default.
  unsigned long background = 0xFFFFFF;
  if (c.argc > 4) background = static_cast<unsigned long>(Int(env, c.argv[4]));
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), Int(env, c.argv[0]), Int(env, c.argv[1]),
                                 Int(env, c.argv[2]), Int(env, c.argv[3]), 0, 0, background);
  XMapWindow(d, w);
  // After this the server has handled the map request, so another client can use the id as soon as
  // JavaScript has it.
  XSync(d, False);
  return Num(env, static_cast<double>(w));
}
// Reports what the server knows of a window, not what the addon believes. The object is empty when
// there is no display or the attributes cannot be read, so a missing field differs from a 0.
napi_value WindowState(napi_env env, napi_callback_info info) {
  Call c(env, info);
  Display* d = X();
  napi_value out;
  napi_create_object(env, &out);
  if (!d) return out;
  Window w = static_cast<Window>(Int(env, c.argv[0]));
  XSync(d, False);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return out;
  int x = 0, y = 0;
  Window child, owner = 0;
  // The attributes give a position relative to the parent; translating the origin to the root
  // gives the place on the screen.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  XGetTransientForHint(d, w, &owner);
  // Mapped is 1 only for a viewable window: one that is mapped under an unmapped parent counts as
  // 0. transientFor stays 0 when no owner is set.
  const std::pair<const char*, double> fields[] = {{"mapped", a.map_state == IsViewable ? 1 : 0},
                                                   {"x", x},
                                                   {"y", y},
                                                   {"width", a.width},
                                                   {"height", a.height},
                                                   {"transientFor", static_cast<double>(owner)}};
  for (auto& [name, value] : fields) napi_set_named_property(env, out, name, Num(env, value));
  return out;
}
// How many distinct colours the server shows in a mapped window (up to 256): 1 for a window
// that only shows its background, more once video is drawn into it. 0 when it cannot be read.
napi_value WindowColours(napi_env env, napi_callback_info info) {
  Call c(env, info);
  Display* d = X();
  if (!d) return Num(env, 0);
  Window w = static_cast<Window>(Int(env, c.argv[0]));
  // A window that went away, or lies partly off the screen, reads as nothing.
  XSync(d, False);
  // The default handler would end the process if the window vanished or the image request was
  // refused. With this one the calls just fail and the image stays null.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a{};
  XImage* image = nullptr;
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
    image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  // Brings in any error still on its way before the old handler returns.
  XSync(d, False);
  XSetErrorHandler(old);
  if (!image) return Num(env, 0);
  std::vector<unsigned long> seen;
  // Every second pixel in both directions is looked at, so an 80 by 60 window gives at most 40 *
  // 30 = 1200 samples. Both loops stop at 256 colours, which also bounds the linear search.
  for (int y = 0; y < a.height && seen.size() < 256; y += 2)
    for (int x = 0; x < a.width && seen.size() < 256; x += 2) {
      unsigned long p = XGetPixel(image, x, y);
      bool known = false;
      for (unsigned long s : seen) known = known || s == p;
      if (!known) seen.push_back(p);
    }
  XDestroyImage(image);
  return Num(env, static_cast<double>(seen.size()));
}
// Sends a made-up button press to one window. The server passes it to clients that selected button
// presses there; the pointer does not move, and the coordinates in the event stay 0.
napi_value Click(napi_env env, napi_callback_info info) {
  Call c(env, info);
  Display* d = X();
  if (!d) return nullptr;
  XEvent e{};
  e.xbutton.type = ButtonPress;
  e.xbutton.display = d;
  e.xbutton.window = static_cast<Window>(Int(env, c.argv[0]));
  e.xbutton.root = DefaultRootWindow(d);
  // The time is the caller's choice, so a test can set the gap between two presses without waiting
  // for it.
  e.xbutton.time = static_cast<Time>(Int(env, c.argv[1]));
  e.xbutton.button = Button1;
  e.xbutton.same_screen = True;
  XSendEvent(d, e.xbutton.window, False, ButtonPressMask, &e);
  // Only pushes the event out; nothing here waits until the receiver has handled it.
  XFlush(d);
  return nullptr;
}

// The reference: a bare Node-API thread-safe function carrying the same texts.
napi_threadsafe_function g_tsfn = nullptr;
std::vector<std::thread> g_bare;

// Runs on the JavaScript thread for each posted text and owns it. During teardown Node-API passes
// a null env or callback; the call is then skipped, but the text is still deleted.
void CallJs(napi_env env, napi_value js_cb, void*, void* data) {
  auto* text = static_cast<std::string*>(data);
  if (env && js_cb) {
    napi_value arg, global;
    napi_create_string_utf8(env, text->data(), text->size(), &arg);
    napi_get_global(env, &global);
    napi_call_function(env, global, js_cb, 1, &arg, nullptr);
  }
  delete text;
}

// Takes the thread count, the events per thread, the rate per thread and the callback. A rate of 0
// or less posts without pauses.
napi_value BareStart(napi_env env, napi_callback_info info) {
  Call c(env, info);
  int threads = Int(env, c.argv[0]), perThread = Int(env, c.argv[1]), rate = Int(env, c.argv[2]);
  napi_value name;
  napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &name);
  // The 0 is the queue limit, meaning none, so a post is not refused for a full queue. The 1 is
  // the thread count: the posters take no reference of their own and share this one, which must
  // therefore outlast them.
  napi_create_threadsafe_function(env, c.argv[3], nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                  &CallJs, &g_tsfn);
  // Unreferenced, the function does not keep the event loop alive by itself, so the test has to do
  // that while it waits for events.
  napi_unref_threadsafe_function(env, g_tsfn);
  for (int t = 0; t < threads; ++t) {
    g_bare.emplace_back([t, perThread, rate] {
      using namespace std::chrono;
      auto start = steady_clock::now();
      char text[128];
      for (int n = 0; n < perThread; ++n) {
        // Event n is due n / rate seconds after the start: at 1000 a second, event 5 is due at 5
        // ms. Counting from the start keeps one late wake from shifting all later events. The
        // product is taken in 64 bits, as n = 3 already gives 3000000000.
        if (rate > 0)
          std::this_thread::sleep_until(start + nanoseconds(int64_t(n) * 1000000000 / rate));
        // Taken after the sleep, so oversleeping does not count as delivery time.
        long long ts = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        // Even with the largest values the text has 74 characters, well within the buffer.
        snprintf(text, sizeof(text), "{\"MsgType\":\"probe\",\"n\":%d,\"t\":%d,\"ts\":%lld}", n, t,
                 ts);
        // The string is handed over with the post; CallJs deletes it.
        napi_call_threadsafe_function(g_tsfn, new std::string(text), napi_tsfn_nonblocking);
      }
    });
  }
  return nullptr;
}

// The posters are joined before the release, since they use the function without a reference of
// their own. The join blocks the JavaScript thread, but posting does not wait for that thread, so
// the posters can finish.
napi_value BareJoin(napi_env env, napi_callback_info) {
  for (auto& t : g_bare) t.join();
  g_bare.clear();
  // Release mode lets texts still in the queue reach JavaScript, where abort would drop them.
  if (g_tsfn) napi_release_threadsafe_function(g_tsfn, napi_tsfn_release);
  g_tsfn = nullptr;
  return nullptr;
}

// The floor of the benchmark's latency: the same paced posters waking a plain thread through an
// eventfd, the way the event loop is woken, with nothing to run but the wake itself. What this
// thread waits beyond the post is the scheduler's, not the bridge's nor JavaScript's.
struct WakeFloor {
  // An eventfd is a counter: several writes before a read add up to one wake. The list of times
  // therefore carries the posts, and the counter only says that there is something to look at.
  int fd = -1;
  std::mutex mutex;
  std::vector<long long> posted;  // steady ns of posts not yet taken
  std::vector<double> latencies;  // ms, receiver only until joined
  std::atomic<bool> stop{false};
  std::thread receiver;
  std::vector<std::thread> posters;
};
WakeFloor* g_floor = nullptr;

// The steady clock does not jump when the system time is set, and its values can be compared
// between threads.
long long SteadyNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

napi_value WakeStart(napi_env env, napi_callback_info info) {
  Call c(env, info);
  int threads = Int(env, c.argv[0]), perThread = Int(env, c.argv[1]), rate = Int(env, c.argv[2]);
  auto* f = new WakeFloor;
  f->fd = eventfd(0, EFD_CLOEXEC);
  // The threads capture the pointer itself and not g_floor, which is set only after they have
  // started.
  f->receiver = std::thread([f] {
    std::vector<long long> taken;
    while (true) {
      uint64_t n = 0;
      // Blocks until the counter is above 0, then resets it. Any other result than 8 bytes ends
      // the thread.
      if (read(f->fd, &n, sizeof n) != sizeof n) break;
      const long long now = SteadyNs();
      {
        std::lock_guard<std::mutex> lock(f->mutex);
        // Swapping holds the lock only briefly and takes all waiting times at once. The list can
        // be empty here, when the previous wake already took the post that belongs to this one.
        taken.swap(f->posted);
      }
      // Nanoseconds to milliseconds: a wake 250000 ns after the post is recorded as 0.25.
      for (long long ts : taken) f->latencies.push_back(double(now - ts) / 1e6);
      taken.clear();
      if (f->stop.load()) break;
    }
  });
  for (int t = 0; t < threads; ++t) {
    f->posters.emplace_back([f, perThread, rate] {
      using namespace std::chrono;
      auto start = steady_clock::now();
      for (int n = 0; n < perThread; ++n) {
        if (rate > 0)
          std::this_thread::sleep_until(start + nanoseconds(int64_t(n) * 1000000000 / rate));
        {
          std::lock_guard<std::mutex> lock(f->mutex);
          // The time is stored before the write below, so the wake it causes cannot come ahead of
          // its entry.
          f->posted.push_back(SteadyNs());
        }
        uint64_t one = 1;
        (void)!write(f->fd, &one, sizeof one);
      }
    });
  }
  g_floor = f;
  return nullptr;
}

// Joins the floor's threads; returns its latencies (ms) as an array.
napi_value WakeJoin(napi_env env, napi_callback_info) {
  WakeFloor* f = g_floor;
  // Cleared first, so a second join finds nothing and returns an empty array.
  g_floor = nullptr;
  napi_value out;
  napi_create_array(env, &out);
  if (!f) return out;
  // The posters go first: they write to the descriptor that is closed further down.
  for (auto& t : f->posters) t.join();
  // Set before the last write. The other way round, the receiver could use up that wake while stop
  // was still false and then block in read.
  f->stop = true;
  uint64_t one = 1;
  (void)!write(f->fd, &one, sizeof one);
  f->receiver.join();
  close(f->fd);
  // No lock is needed now that the receiver, the only writer of this list, has been joined.
  for (size_t i = 0; i < f->latencies.size(); ++i)
    napi_set_element(env, out, static_cast<uint32_t>(i), Num(env, f->latencies[i]));
  delete f;
  return out;
}

// Whether this client may grab a key (by keysym name) with modifiers on the root window; a grab
// that another client holds fails with BadAccess.
bool g_grabDenied = false;
// The modifiers are a raw X mask, so 8 is Mod1 and 0 is the bare key. The result is false without
// a display too.
napi_value CanGrab(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // A connection of its own, not the shared one: closing it drops a grab that succeeded, so the
  // check leaves the key free.
  Display* d = XOpenDisplay(nullptr);
  napi_value r;
  if (!d) {
    napi_get_boolean(env, false, &r);
    return r;
  }
  g_grabDenied = false;
  auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_grabDenied = true;
    return 0;
  });
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(Str(env, c.argv[0]).c_str()));
  XGrabKey(d, code, static_cast<unsigned>(Int(env, c.argv[1])), DefaultRootWindow(d), False,
           GrabModeAsync, GrabModeAsync);
  // Makes a refusal arrive while the handler above is still set; without it the flag could be read
  // too early.
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  napi_get_boolean(env, !g_grabDenied, &r);
  return r;
}

// The pen stand-in (a dependency of the test module): one event record, delivered on its thread.
napi_value PenEvent(napi_env env, napi_callback_info info) {
  Call c(env, info);
  void* data = nullptr;
  size_t length = 0;
  napi_get_buffer_info(env, c.argv[0], &data, &length);
  // The bytes stay in the JavaScript buffer and are passed on by pointer, with the length cut to
  // an int.
  if (auto f = Sym<void (*)(const uint8_t*, int)>("robotpen_testing_InjectEvent"))
    f(static_cast<const uint8_t*>(data), static_cast<int>(length));
  if (auto f = Sym<void (*)()>("robotpen_testing_Flush")) f();
  return nullptr;
}
napi_value PenMode(napi_env env, napi_callback_info) {
  auto f = Sym<int (*)()>("robotpen_testing_LastMode");
  // The fallback of -2 says that the entry point was not found.
  return Num(env, f ? f() : -2);
}

// The pad stand-in, loaded by the addon: its button goes out as the pad's window message.
void PostPadMessage(uint32_t code) {
  if (auto f = Sym<int (*)(unsigned)>("tavrix_testing_post_writing_pad")) f(code);
}
napi_value PadButton(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // Finds the library only if it is already loaded, so the button is pressed in the copy the addon
  // uses.
  void* pad = dlopen("libQVTablet.so", RTLD_NOW | RTLD_NOLOAD);
  bool ok = false;
  if (pad) {
    auto setPoster =
        reinterpret_cast<void (*)(void (*)(uint32_t))>(dlsym(pad, "qvtablet_testing_SetPoster"));
    auto press = reinterpret_cast<void (*)(uint32_t)>(dlsym(pad, "qvtablet_testing_PressButton"));
    if (setPoster && press) {
      // The poster is set on each call, ahead of the press that needs it.
      setPoster(&PostPadMessage);
      press(static_cast<uint32_t>(Int(env, c.argv[0])));
      // True means that both entry points were found and called; it does not tell whether the
      // message was delivered.
      ok = true;
    }
    // Gives back only the reference taken above; the one that had loaded the library keeps it in
    // memory.
    dlclose(pad);
  }
  napi_value r;
  napi_get_boolean(env, ok, &r);
  return r;
}
// padCalls("Open") or padCalls("Close"): how often the addon called QVOpen or QVClose.
napi_value PadCalls(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // "Open" becomes qvtablet_testing_OpenCalls. The name is built from the argument, so its capital
  // letter matters.
  const std::string name = "qvtablet_testing_" + Str(env, c.argv[0]) + "Calls";
  void* pad = dlopen("libQVTablet.so", RTLD_NOW | RTLD_NOLOAD);
  // Stays -1 when the library is not loaded or lacks the counter, which sets that case apart from
  // a count of 0.
  int n = -1;
  if (pad) {
    if (auto f = reinterpret_cast<int (*)()>(dlsym(pad, name.c_str()))) n = f();
    dlclose(pad);
  }
  return Num(env, n);
}

// A real crash of native code in the process: a store into a page nobody may touch.
napi_value Crash(napi_env, napi_callback_info) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The volatile store cannot be optimised away, and writing to a page without access rights
  // raises SIGSEGV. If the page could not be mapped, the function simply returns.
  if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
  return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> fns[] = {{"attach", Attach},
                                                       {"startPosters", StartPosters},
                                                       {"joinPosters", JoinPosters},
                                                       {"postersRefused", PostersRefused},
                                                       {"postersRunning", PostersRunning},
                                                       {"setTimer", SetTimer},
                                                       {"observeTimers", ObserveTimers},
                                                       {"postWritingPad", PostWritingPad},
                                                       {"observeKeyPoints", ObserveKeyPoints},
                                                       {"postKeyPoint", PostKeyPoint},
                                                       {"sendFromThread", SendFromThread},
                                                       {"bareStart", BareStart},
                                                       {"bareJoin", BareJoin},
                                                       {"recordChannels", RecordChannels},
                                                       {"channelCalls", ChannelCalls},
                                                       {"throwingChannels", ThrowingChannels},
                                                       {"postThrowingTask", PostThrowingTask},
                                                       {"simulatedDevices", SimulatedDevices},
                                                       {"videoWindow", VideoWindow},
                                                       {"createWindow", CreateWindow},
                                                       {"windowState", WindowState},
                                                       {"click", Click},
                                                       {"windowColours", WindowColours},
                                                       {"canGrab", CanGrab},
                                                       {"penEvent", PenEvent},
                                                       {"penMode", PenMode},
                                                       {"padButton", PadButton},
                                                       {"padCalls", PadCalls},
                                                       {"crash", Crash},
                                                       {"wakeStart", WakeStart},
                                                       {"wakeJoin", WakeJoin}};
  // The names in the table are what the JavaScript side calls; a new function needs an entry there
  // to be visible.
  for (auto& [name, fn] : fns) {
    napi_value f;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f);
    napi_set_named_property(env, exports, name, f);
  }
  return exports;
}

}  // namespace

NAPI_MODULE(tavrix_probe, Init)

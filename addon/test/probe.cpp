// Test probe: reaches tavrix_test.node's test-control entry points (already loaded by the test) and
// runs the reference loop of the benchmark: the same events through a bare thread-safe function.
#include <dlfcn.h>
#include <node_api.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

void* g_tavrix = nullptr;

template <typename Fn>
Fn Sym(const char* name) {
  return g_tavrix ? reinterpret_cast<Fn>(dlsym(g_tavrix, name)) : nullptr;
}

int32_t Int(napi_env env, napi_value v) {
  int32_t out = 0;
  napi_get_value_int32(env, v, &out);
  return out;
}
std::string Str(napi_env env, napi_value v) {
  size_t len = 0;
  napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  std::string s(len, '\0');
  napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
  return s;
}
napi_value Num(napi_env env, double d) {
  napi_value v;
  napi_create_double(env, d, &v);
  return v;
}

struct Call {
  size_t argc = 6;
  napi_value argv[6];
  Call(napi_env env, napi_callback_info info) { napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); }
};

napi_value Attach(napi_env env, napi_callback_info info) {
  Call c(env, info);
  std::string path = Str(env, c.argv[0]);
  g_tavrix = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  napi_value r;
  napi_get_boolean(env, g_tavrix != nullptr, &r);
  return r;
}

napi_value StartPosters(napi_env env, napi_callback_info info) {
  Call c(env, info);
  if (auto f = Sym<void (*)(int, int, int)>("tavrix_testing_start_posters"))
    f(Int(env, c.argv[0]), Int(env, c.argv[1]), c.argc > 2 ? Int(env, c.argv[2]) : 0);
  return nullptr;
}
napi_value JoinPosters(napi_env env, napi_callback_info) {
  if (auto f = Sym<void (*)()>("tavrix_testing_join_posters")) f();
  return nullptr;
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

// The reference: a bare Node-API thread-safe function carrying the same texts.
napi_threadsafe_function g_tsfn = nullptr;
std::vector<std::thread> g_bare;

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

napi_value BareStart(napi_env env, napi_callback_info info) {
  Call c(env, info);
  int threads = Int(env, c.argv[0]), perThread = Int(env, c.argv[1]),
      rate = Int(env, c.argv[2]);
  napi_value name;
  napi_create_string_utf8(env, "bare", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, c.argv[3], nullptr, name, 0, 1, nullptr, nullptr,
                                  nullptr, &CallJs, &g_tsfn);
  napi_unref_threadsafe_function(env, g_tsfn);
  for (int t = 0; t < threads; ++t) {
    g_bare.emplace_back([t, perThread, rate] {
      using namespace std::chrono;
      auto start = steady_clock::now();
      char text[128];
      for (int n = 0; n < perThread; ++n) {
        if (rate > 0) std::this_thread::sleep_until(start + nanoseconds(int64_t(n) * 1000000000 / rate));
        long long ts = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        snprintf(text, sizeof(text), "{\"MsgType\":\"probe\",\"n\":%d,\"t\":%d,\"ts\":%lld}", n, t, ts);
        napi_call_threadsafe_function(g_tsfn, new std::string(text), napi_tsfn_nonblocking);
      }
    });
  }
  return nullptr;
}

napi_value BareJoin(napi_env env, napi_callback_info) {
  for (auto& t : g_bare) t.join();
  g_bare.clear();
  if (g_tsfn) napi_release_threadsafe_function(g_tsfn, napi_tsfn_release);
  g_tsfn = nullptr;
  return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> fns[] = {
      {"attach", Attach},           {"startPosters", StartPosters},
      {"joinPosters", JoinPosters}, {"setTimer", SetTimer},
      {"observeTimers", ObserveTimers}, {"postWritingPad", PostWritingPad},
      {"observeKeyPoints", ObserveKeyPoints}, {"postKeyPoint", PostKeyPoint},
      {"sendFromThread", SendFromThread}, {"bareStart", BareStart},
      {"bareJoin", BareJoin}};
  for (auto& [name, fn] : fns) {
    napi_value f;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f);
    napi_set_named_property(env, exports, name, f);
  }
  return exports;
}

}  // namespace

NAPI_MODULE(tavrix_probe, Init)

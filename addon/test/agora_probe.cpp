// Test probe of the Agora SDK stand-in for node tests: links the stand-in, so in a process that
// loaded tavrix.node it reaches the very library the addon uses, and drives its simulated room
// (devices, remote users, event timing) the way the test-control interface allows.
#include <node_api.h>

#include <string>

#include "agora/agora_testing.h"

namespace {

// A failed conversion leaves out untouched, so an argument that is absent or not a number reads as
// 0 and no JavaScript exception is raised.
int32_t Int(napi_env env, napi_value v) {
  int32_t out = 0;
  napi_get_value_int32(env, v, &out);
  return out;
}
bool Bool(napi_env env, napi_value v) {
  bool out = false;
  napi_get_value_bool(env, v, &out);
  return out;
}

// The arguments of one callback. argc goes in as the capacity of argv, four, and comes back as the
// number passed; Node-API fills unused slots with undefined, so a callback may read its slots
// without checking argc.
struct Call {
  size_t argc = 4;
  napi_value argv[4];
  Call(napi_env env, napi_callback_info info) {
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  }
};

// One simulated speaker, microphone and camera (a synthetic pattern) in place of the machine's.
napi_value SimulatedDevices(napi_env, napi_callback_info) {
  agora_testing::SetDevices(agora_testing::kPlayback, {{"Lesson Speaker", "agora-spk-1"}});
  agora_testing::SetDevices(agora_testing::kRecording, {{"Lesson Microphone", "agora-mic-1"}});
  agora_testing::SetDevices(agora_testing::kCamera, {{"Lesson Camera", "agora-cam-1"}});
  return nullptr;
}
napi_value SetEventDelay(napi_env env, napi_callback_info info) {
  Call c(env, info);
  agora_testing::SetEventDelay(Int(env, c.argv[0]));
  return nullptr;
}
napi_value SetMicLevel(napi_env env, napi_callback_info info) {
  Call c(env, info);
  agora_testing::SetSimulatedMicLevel(Int(env, c.argv[0]));
  return nullptr;
}
napi_value AddRemoteUser(napi_env env, napi_callback_info info) {
  Call c(env, info);
  // The user id passes through a signed 32-bit read. An id above 2147483647 wraps there and the
  // cast restores it: 3000000000 is read as -1294967296 and becomes 3000000000 again.
  agora_testing::AddRemoteUser(static_cast<unsigned>(Int(env, c.argv[0])), Bool(env, c.argv[1]),
                               Bool(env, c.argv[2]));
  return nullptr;
}
napi_value RemoveRemoteUser(napi_env env, napi_callback_info info) {
  Call c(env, info);
  agora_testing::RemoveRemoteUser(static_cast<unsigned>(Int(env, c.argv[0])), Int(env, c.argv[1]));
  return nullptr;
}
napi_value EnginesLive(napi_env env, napi_callback_info) {
  napi_value v;
  napi_create_int32(env, agora_testing::EnginesLive(), &v);
  return v;
}
napi_value Parameter(napi_env env, napi_callback_info info) {
  Call c(env, info);
  size_t len = 0;
  // With a null buffer the call only reports the length in bytes, without the terminator, which
  // sizes the string for the second call.
  napi_get_value_string_utf8(env, c.argv[0], nullptr, 0, &len);
  std::string key(len, '\0');
  // The capacity is len + 1 because Node-API also writes a terminating zero; it lands on the
  // string's own terminator. With a capacity of len the last byte of the key would be cut off.
  napi_get_value_string_utf8(env, c.argv[0], key.data(), len + 1, &len);
  std::string value = agora_testing::Parameter(key);
  napi_value v;
  napi_create_string_utf8(env, value.data(), value.size(), &v);
  return v;
}

napi_value Init(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> fns[] = {{"simulatedDevices", SimulatedDevices},
                                                       {"setEventDelay", SetEventDelay},
                                                       {"setMicLevel", SetMicLevel},
                                                       {"addRemoteUser", AddRemoteUser},
                                                       {"removeRemoteUser", RemoveRemoteUser},
                                                       {"enginesLive", EnginesLive},
                                                       {"parameter", Parameter}};
  // Each name in the table becomes the property JavaScript calls, so renaming one breaks the
  // scripts that use it.
  for (auto& [name, fn] : fns) {
    napi_value f;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f);
    napi_set_named_property(env, exports, name, f);
  }
  return exports;
}

}  // namespace

NAPI_MODULE(agora_probe, Init)

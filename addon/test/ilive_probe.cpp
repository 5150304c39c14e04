// Test probe for the live-room SDK stand-in that tavrix.node has loaded: remote members and
// the frames rendered for them, from JavaScript tests.
#include <node_api.h>

#include <string>

#include "ilive/ilive_testing.h"

namespace {

// Reads the first argument in two calls: with a null buffer N-API reports only the byte length,
// then the second call copies the text. A missing or non-string argument gives an empty string and
// throws nothing into JavaScript.
std::string Arg(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  size_t len = 0;
  if (argc < 1 || napi_get_value_string_utf8(env, argv[0], nullptr, 0, &len) != napi_ok) return {};
  std::string s(len, '\0');
  // The size passed counts the terminating null, so it is len + 1; with len alone the last byte of
  // the text would be cut off.
  napi_get_value_string_utf8(env, argv[0], s.data(), len + 1, &len);
  return s;
}

napi_value AddRemoteMember(napi_env env, napi_callback_info info) {
  ilive_testing::AddRemoteMember(Arg(env, info));
  return nullptr;
}

napi_value RemoveRemoteMember(napi_env env, napi_callback_info info) {
  ilive_testing::RemoveRemoteMember(Arg(env, info));
  return nullptr;
}

napi_value RenderedFrames(napi_env env, napi_callback_info info) {
  napi_value v;
  // The count crosses as a JavaScript number, exact up to 2^53.
  napi_create_double(env, static_cast<double>(ilive_testing::RenderedFrames(Arg(env, info))), &v);
  return v;
}

napi_value Calls(napi_env env, napi_callback_info) {
  std::vector<std::string> calls = ilive_testing::Calls();
  napi_value array;
  napi_create_array_with_length(env, calls.size(), &array);
  for (size_t i = 0; i < calls.size(); ++i) {
    napi_value s;
    // The length is passed explicitly, so a call text containing a null byte would arrive whole.
    napi_create_string_utf8(env, calls[i].data(), calls[i].size(), &s);
    napi_set_element(env, array, static_cast<uint32_t>(i), s);
  }
  return array;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"addRemoteMember", nullptr, AddRemoteMember, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"removeRemoteMember", nullptr, RemoveRemoteMember, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"renderedFrames", nullptr, RenderedFrames, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"calls", nullptr, Calls, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count comes from the array itself, so a new entry in props is exported with no other
  // change.
  napi_define_properties(env, exports, sizeof(props) / sizeof(props[0]), props);
  return exports;
}

}  // namespace

NAPI_MODULE(ilive_probe, Init)

#pragma once
// Test helpers beside a private PulseAudio: shell commands (pactl) and how loud a source is now.
#include <pulse/simple.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pulse_probe {

// Runs a command and returns its output without the final line feed.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Mean absolute sample of `ms` of a source as it sounds now (-1 without a sound server).
inline int Loudness(const char* source, int ms = 300) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  attr.fragsize = 16 * 20 * 2;  // 20 ms: what plays now, not what the server held back
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "pulse_probe", PA_STREAM_RECORD, source, "probe", &spec,
                               nullptr, &attr, &err);
  if (!s) return -1;
  std::vector<int16_t> buf(16 * ms);
  long sum = 0;
  if (pa_simple_read(s, buf.data(), buf.size() * 2, &err) == 0)
    for (int16_t v : buf) sum += std::abs(int(v));
  pa_simple_free(s);
  return int(sum / long(buf.size()));
}

// A module loaded for the length of a test.
struct Module {
  std::string index;
  explicit Module(const std::string& args) { index = Shell("pactl load-module " + args); }
  ~Module() {
    if (!index.empty()) Shell("pactl unload-module " + index);
  }
};

}  // namespace pulse_probe

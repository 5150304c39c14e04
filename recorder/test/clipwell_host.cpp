// A host of the recorder's test build for the tests of its end: it records, holds the audio
// thread as a device read that never returns would, and ends without releasing it.
//
//   clipwell_host LIBRARY FILE DEVICE MODE
//
// MODE: "running" returns from main while recording; "stop" stops first; "unloaded" unloads
// the plug-in, then lets the thread go on (its code must still be there) and returns.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "clipwell/clipwell.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: clipwell_host LIBRARY FILE DEVICE running|stop|unloaded\n");
    return 2;
  }
  const std::string mode = argv[4];
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::printf("cannot load: %s\n", dlerror());
    return 3;
  }
  auto start = reinterpret_cast<StartMediaRecordFn>(dlsym(lib, "StartMediaRecord"));
  auto stop = reinterpret_cast<StopMediaRecordFn>(dlsym(lib, "StopMediaRecord"));
  auto hold = reinterpret_cast<void (*)(bool)>(dlsym(lib, "ClipwellTestHoldAudioRead"));
  if (!start || !stop || !hold) {
    std::printf("missing export\n");
    return 3;
  }
  if (int code = start(argv[2], argv[3]); code != CLIPWELL_OK) {
    std::printf("start failed: %d\n", code);
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hold(true);
  if (mode == "stop") stop(true);
  if (mode == "unloaded") {
    dlclose(lib);
    hold(false);
  }
  std::printf("returning from main\n");
  std::fflush(stdout);
  return 0;
}

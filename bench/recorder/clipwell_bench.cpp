// clipwell_bench record <libClipwell.so> <out.mp4> <seconds> <source>: records through the
//   plug-in and prints the processor seconds it used.
// clipwell_bench exec <command...>: runs a command and prints the processor seconds it used.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "clipwell/clipwell.h"

static double Seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "record") == 0) {
    // RTLD_NOW resolves every symbol here, so a missing dependency shows up as a load error and
    // not in the middle of a recording.
    void* lib = dlopen(argv[2], RTLD_NOW);
    if (!lib) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    auto start = reinterpret_cast<StartMediaRecordFn>(dlsym(lib, "StartMediaRecord"));
    auto stop = reinterpret_cast<StopMediaRecordFn>(dlsym(lib, "StopMediaRecord"));
    rusage before{}, after{};
    // RUSAGE_SELF covers all threads of this process, the plug-in's included, but not child
    // processes.
    getrusage(RUSAGE_SELF, &before);
    int rc = start(argv[3], argv[5]);
    if (rc != 0) {
      std::fprintf(stderr, "StartMediaRecord = %d\n", rc);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[4])));
    // Stopping comes before the second reading, so the work done inside that call is counted too.
    stop(false);
    getrusage(RUSAGE_SELF, &after);
    std::printf("%.3f\n", Seconds(after) - Seconds(before));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "exec") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[2], argv + 2);
      // _exit leaves the stdio buffers copied from the parent unflushed; 127 is the shell's code
      // for a command that can't be run.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // Gives the usage of this child and of the descendants it has waited for.
    wait4(pid, &status, 0, &usage);
    std::printf("%.3f\n", Seconds(usage));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  std::fprintf(stderr, "usage: clipwell_bench record LIB OUT SECONDS SOURCE | exec CMD...\n");
  return 2;
}

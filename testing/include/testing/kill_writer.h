#pragma once
// Kills a writer at random points: a child process runs `write(i)` for i = 0, 1, 2, ... until
// it is killed with SIGKILL after a random delay; `check()` then inspects what it left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace testsupport {
template <class Write, class Check>
void KillWriterAtRandomPoints(int rounds, int maxDelayMicros, unsigned seed, Write write,
                              Check check) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) write(i);
      _exit(0);
    }
    if (pid < 0) return;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxDelayMicros)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    check(round);
  }
}
}  // namespace testsupport

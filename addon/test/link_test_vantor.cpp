// Stand-in for Vantor in the launcher tests: appends its pid to the file named by
// LINK_TEST_STARTS and runs until it is ended (at most a minute).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  // Never outlive a test that died: end after a minute, and hold none of its output pipes.
  alarm(60);
  close(1);
  close(2);
  if (const char* path = std::getenv("LINK_TEST_STARTS")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  for (;;) pause();
}

// Stand-in for Vantor in the launcher tests: appends its pid to the file named by
// LINK_TEST_STARTS and runs until it is ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (const char* path = std::getenv("LINK_TEST_STARTS")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  for (;;) pause();
}

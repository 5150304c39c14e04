#pragma once
// A temporary folder that a death test's child finds again: the "threadsafe" death-test style
// re-runs the test binary, so the parent makes the folder and passes it on in `var`.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {
inline std::string InheritedTempDir(const char* var) {
  if (!getenv(var)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "inherited-XXXXXX").string();
    setenv(var, mkdtemp(tmpl.data()), 1);
  }
  return getenv(var);
}

// Removes the folder and forgets it (the parent, once the child has ended).
inline void DropInheritedTempDir(const char* var) {
  if (const char* dir = getenv(var)) std::filesystem::remove_all(dir);
  unsetenv(var);
}
}  // namespace testsupport

#pragma once
// The rotation of the log files: "<path>" becomes "<path>.1", each older "<path>.i" moves up to
// "<path>.i+1" and "<path>.<keep>" is dropped. The caller closes the file first and opens a
// fresh one after; each log keeps its own limit and line form.
#include <string>

namespace platform {
void RotateFiles(const std::string& path, int keep);
}  // namespace platform

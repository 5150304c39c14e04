#pragma once
// A file opened by name without following a link at that name, and the path where the opened
// file really is: what a name says and where the file lies can differ.
#include <string>

namespace platform {

// Opens `path` for writing, creating it when absent (`created` tells whether it did) and never
// through a link at its last component. Returns the opened file's real path when it is a regular
// file, "" otherwise; a file it created is left in place either way. The file is closed again.
std::string OpenRegularFileNoFollow(const std::string& path, bool* created);

}  // namespace platform

#pragma once
// Plug-in libraries loaded by absolute path only: a bare name is never looked for on the
// library search path. A loaded library stays for the life of the process.
#include <string>

namespace platform {

// Null when `absolutePath` is not absolute or cannot be loaded.
void* LoadLibraryAt(const std::string& absolutePath);
// The address of an exported function or variable; null when absent or `library` is null.
void* LibrarySymbol(void* library, const char* name);

}  // namespace platform

#pragma once
// Shared libraries loaded at run time (LoadLibrary, GetProcAddress, FreeLibrary).
#include <string>

namespace platform {

// Loads `name` (found as the dynamic loader finds it), its symbols kept to itself; null when it
// cannot be loaded.
void* LoadLibrary(const std::string& name);
// Plug-ins loaded by absolute path only: a bare name is never looked for on the library search
// path. Null when `absolutePath` is not absolute or cannot be loaded; the library stays loaded
// for the life of the process.
void* LoadLibraryAt(const std::string& absolutePath);
// The address of an exported function or variable; null when absent or `library` is null.
void* LibrarySymbol(void* library, const char* name);
void FreeLibrary(void* library);

}  // namespace platform

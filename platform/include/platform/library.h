#pragma once
// Shared libraries loaded by name at run time (LoadLibrary, GetProcAddress, FreeLibrary).
#include <string>

namespace platform {
// Loads `name` (found as the dynamic loader finds it), its symbols kept to itself; null when it
// cannot be loaded.
void* LoadLibrary(const std::string& name);
// The address of `symbol` in a loaded library; null when it has none.
void* LibrarySymbol(void* library, const char* symbol);
void FreeLibrary(void* library);
}  // namespace platform

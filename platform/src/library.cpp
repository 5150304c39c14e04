#include "platform/library.h"

#include <dlfcn.h>

namespace platform {
void* LoadLibrary(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* LibrarySymbol(void* library, const char* symbol) {
  return library ? dlsym(library, symbol) : nullptr;
}
void FreeLibrary(void* library) {
  if (library) dlclose(library);
}
}  // namespace platform

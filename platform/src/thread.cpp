/*
 * Names threads and hands freed heap memory back to the system.
 */
#include "platform/thread.h"

#include <malloc.h>
#include <pthread.h>

#include <string>

namespace platform {

void NameThread(std::thread& thread, const char* name) {
  if (!name || !thread.joinable()) return;
  // Linux allows 15 characters plus the ending null and refuses longer names.
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(thread.native_handle(), cut.c_str());
}

void ReleaseFreedHeap() { malloc_trim(0); }

}  // namespace platform

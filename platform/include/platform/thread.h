#pragma once
// Thread names as tools show them, and giving freed heap back to the system.
#include <thread>

namespace platform {
// Names a running thread (cut to the 15 characters the system keeps).
void NameThread(std::thread& thread, const char* name);
// Returns freed heap to the system, so a burst of allocations does not stay in the process.
void ReleaseFreedHeap();
}  // namespace platform

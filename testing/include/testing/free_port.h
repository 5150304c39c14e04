#pragma once
// A loopback port nobody listens on now: bound and released at once.
#include <cstdint>

namespace testsupport {
uint16_t FreePort();
}  // namespace testsupport

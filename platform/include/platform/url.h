#pragma once
// The one URL encoder of the project (query values): ASCII letters and digits, '-', '_', '.'
// and '~' pass unchanged, a space becomes '+', every other byte "%XX" in upper-case hex.
#include <string>

namespace platform {
std::string UrlEncode(const std::string& text);
}  // namespace platform

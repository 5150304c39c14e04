#pragma once
// Whether the X display named by DISPLAY opens: asked before a toolkit that would end the
// process when it does not.
namespace platform {
bool DisplayOpens();
}  // namespace platform

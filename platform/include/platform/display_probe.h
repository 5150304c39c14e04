#pragma once
// The X display named by DISPLAY, asked without keeping a connection.
namespace platform {
// Whether it opens: asked before a toolkit that would end the process when it does not.
bool DisplayOpens();
// The size in pixels of its default screen; 0 x 0 when there is no display.
void PrimaryScreenSize(int& width, int& height);
}  // namespace platform

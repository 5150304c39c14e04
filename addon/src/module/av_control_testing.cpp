// Test-only: CAVControl back to its state at load. Built into the tests, never into tavrix.node.
#include "av_control.h"
#include "av_control_state.h"
#include "channels/video_wnd.h"
#include "room_methods.h"

namespace CAVControl {

void ResetForTesting() {
  State().presence.Clear();
  room_methods::StopTencentRoomWaiter();
  State().module.Clear();
  VideoWndManager::GetInstance().SetClassroomWindow(0);
}

}  // namespace CAVControl

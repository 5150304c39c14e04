#include "service_methods.h"

#include "av_control.h"
#include "robot_pen.h"
#include "services/full_screen_lock.h"
#include "services/screen_shot.h"
#include "system_info_worker.h"
#include "services/json_log.h"
#include "link/local_link_messages.h"
#include "link/local_link_service.h"

#include <chrono>
#include <thread>

// Each body names the service that does its work; the log lines that only echo the arguments
// are written already.
namespace methods {

void ToggleScreen(const std::string& onOff) {
  full_screen_lock::ToggleScreen(onOff, CAVControl::ClassroomWindow());
}
void GetSystemInfo() { system_info::Request(""); }
void getSystemInfoV2(const std::string& cbStr) { system_info::Request(cbStr); }
// Local link.
void sendVantor() {
  LogCommon("<%s>", "SendVantor");
  const CAVControl::Identity id = CAVControl::GetIdentity();
  link_service::PostText(MakeVantorMessage(id.mobile, id.userName));
}
void UploadLog() {
  LogCommon("%s", "UploadLog");
  link_service::SendNow(
      MakeUploadOssFileMessage(CAVControl::GetLesson().lessonId, CAVControl::GetIdentity().mobile));
}
void StartRecord(const std::string& json) {
  const std::string text = MakeStartRecordMessage(json);
  LogCommon("%s", text.c_str());
  link_service::SendNow(text);
}
void StopRecord() {
  const std::string text = MakeStopRecordMessage();
  LogCommon("%s", text.c_str());
  // Without a server nothing is sent; the wait gives Vantor time to finish the file either way.
  link_service::SendNow(text, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}
void ScreenShot(const std::string& path) { ::ScreenShot(path, CAVControl::ClassroomWindow()); }
void EnterClass() {
  LogCommon("%s", "OnEnterClass");
  link_service::PostText(kUpdateDeviceVolumeMessage);
}
void SetRobotDeviceMode(const std::string& json) { ::SetRobotDeviceMode(json); }
// Local link.
void OnUpdateSpeaker() { link_service::PostText(kUpdateSpeakerVolumeMessage); }
void OnUpdateMic() { link_service::PostText(kUpdateMicVolumeMessage); }

}  // namespace methods

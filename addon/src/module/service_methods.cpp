#include "service_methods.h"

#include "av_control.h"
#include "services/json_log.h"
#include "link/local_link_messages.h"
#include "link/local_link_service.h"

#include <chrono>
#include <thread>

// Each body names the service that does its work; the log lines that only echo the arguments
// are written already.
namespace methods {

// Full-screen lock.
void ToggleScreen(const std::string&) {}
// System-information worker.
void GetSystemInfo() {}
void getSystemInfoV2(const std::string&) {}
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
// Screenshots.
void ScreenShot(const std::string&) {}
void EnterClass() {
  LogCommon("%s", "OnEnterClass");
  link_service::PostText(kUpdateDeviceVolumeMessage);
}
// Room, media and device methods.
void EnterRoom(const std::string&) {}
void LeaveRoom() {}
void onUserLeaveRoom(const std::string& userJson) {
  LogCommon(" ReciveMsg----->onUserLeaveRoom %s", userJson.c_str());
}
void MuteVoice(const std::string&) {}
void MuteVideo(const std::string&) {}
void ShowVideo(const std::string& muteJson) { LogCommon("OnShowVideo:%s", muteJson.c_str()); }
void moveVideoWin(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t uid) {
  LogCommon("MoveVideoWin:  x,y,w,h,uid,%d,%d,%d,%d,%u", x, y, w, h, uid);
}
void showRemoteVideoWin(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid) {
  LogCommon("ShowRemoteVideoWin id %u,x:%d,y:%d cx:%d, cy:%d", uid, x, y, cx, cy);
}
void showLocalVideo(std::optional<uint32_t> classroomWindow, int32_t, const std::string&) {
  LogCommon("%s ", "showLocalVideo");
  if (classroomWindow) CAVControl::SetClassroomWindow(*classroomWindow);
}
void FaceValue(const std::string&) {}
// Pen.
void SetRobotDeviceMode(const std::string&) {}
void OnUpdateDevice(const std::string&) {}
// Local link.
void OnUpdateSpeaker() { link_service::PostText(kUpdateSpeakerVolumeMessage); }
void OnUpdateMic() { link_service::PostText(kUpdateMicVolumeMessage); }
void SwitchDevice(int32_t, const std::string&) {}
void initInstance() { LogCommon("%s ", "InitInstance"); }
void setChannelProfile(int32_t profile) {
  LogCommon("%s ,type: %d", "setChannelProfile", profile);
}
void setClientRole(int32_t role) { LogCommon("%s ,type: %d", "setClientRole", role); }
void joinRoom(const std::string&, uint32_t) { LogCommon("%s ", "JoinRoom"); }
void startAudioMixing(const std::string& file, bool loopback, bool replace, int32_t cycle) {
  LogCommon("<%s> file:%s  loopback:%d  replace:%d  cycle:%d ", "startAudioMixing",
            file.c_str(), loopback ? 1 : 0, replace ? 1 : 0, cycle);
}
void stopAudioMixing() {}
void pauseAudioMixing() {}
void resumeAudioMixing() {}
void DeviceInfo(const std::string& deviceNamesJson) {
  LogCommon("%s:: %s", "OnDeviceInfo", deviceNamesJson.c_str());
}
void getDeviceInfo() {}
void getDeviceInfoV2(const std::string&) {}
void startRecordingVantor(int32_t) { LogCommon("%s ", "StartRecordingVantor"); }
void stopRecordingVantor() { LogCommon("%s ", "StopRecordingVantor"); }
void startCaptureVantor(std::optional<uint32_t> classroomWindow, int32_t, const std::string&) {
  LogCommon("%s ", "StartCaptureVantor");
  if (classroomWindow) CAVControl::SetClassroomWindow(*classroomWindow);
}
void stopCaptureVantor(int32_t) { LogCommon("%s ", "StopCaptureVantor"); }
void startPlaybackVantor(const std::string& soundFile) {
  LogCommon("%s : name: %s", "StartPlaybackVantor", soundFile.c_str());
}
void stopPlaybackVantor() { LogCommon("%s ", "StopPlaybackVantor"); }
void enableLastmileTest() {}
void disableLastmileTest() {}
void OnTencentRoomCreate(const std::string&) { LogCommon("<%s>_1", "OnTencentRoomCreate"); }
void pushTencentStream() { LogCommon("%s", "pushTencentStream"); }

}  // namespace methods

#pragma once
// The JavaScript methods whose work belongs to the addon's services (link, screenshots and lock,
// pen and pad, system information, room and media). The module reads and converts their
// arguments; each body does its service's work once that service is built.
#include <cstdint>
#include <optional>
#include <string>

namespace methods {
void ToggleScreen(const std::string& onOff);
void GetSystemInfo();
void getSystemInfoV2(const std::string& cbStr);
void sendVantor();
void UploadLog();
void StartRecord(const std::string& json);
void StopRecord();
void ScreenShot(const std::string& pathWithoutExtension);
void EnterClass();
void EnterRoom(const std::string& lessonJson);
void LeaveRoom();
void onUserLeaveRoom(const std::string& userJson);
void MuteVoice(const std::string& muteJson);
void MuteVideo(const std::string& muteJson);
void ShowVideo(const std::string& muteJson);
void moveVideoWin(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t uid);
void showRemoteVideoWin(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t uid);
void showLocalVideo(std::optional<uint32_t> classroomWindow, int32_t uid,
                    const std::string& rectJson);
void FaceValue(const std::string& json);
void SetRobotDeviceMode(const std::string& json);
void OnUpdateDevice(const std::string& deviceChoiceJson);
void OnUpdateSpeaker();
void OnUpdateMic();
void SwitchDevice(int32_t kind, const std::string& deviceId);
void initInstance();
void setChannelProfile(int32_t profile);
void setClientRole(int32_t role);
void joinRoom(const std::string& channelName, uint32_t uid);
void startAudioMixing(const std::string& file, bool loopback, bool replace, int32_t cycle);
void stopAudioMixing();
void pauseAudioMixing();
void resumeAudioMixing();
void DeviceInfo(const std::string& deviceNamesJson);
void getDeviceInfo();
void getDeviceInfoV2(const std::string& cbStr);
void startRecordingVantor(int32_t intervalMs);
void stopRecordingVantor();
void startCaptureVantor(std::optional<uint32_t> classroomWindow, int32_t uid,
                        const std::string& rectJson);
void stopCaptureVantor(int32_t uid);
void startPlaybackVantor(const std::string& soundFile);
void stopPlaybackVantor();
void enableLastmileTest();
void disableLastmileTest();
void OnTencentRoomCreate(const std::string& roomId);
void pushTencentStream();
}  // namespace methods

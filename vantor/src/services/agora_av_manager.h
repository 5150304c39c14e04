#pragma once
// The device manager of Vantor's window: lists cameras, speakers and microphones, selects the
// device of each kind, reads and sets volumes, and runs the camera preview, the test sound and
// the microphone-level test on the RTC engine. User-interface thread only.
#include <cstdint>
#include <string>

#include "agora/agora_rtc_engine.h"
#include "platform/message_window.h"

class CAgoraAvManager {
 public:
  static CAgoraAvManager* GetInstance();

  void Init();
  void SetMsgHwnd(platform::MessageWindow* hwnd);
  void InitDevice();
  void ReleaseDevice();

  int GetVideoDeviceCount();
  int GetVideoDevice(int index, std::wstring& name, std::wstring& id);
  int SetCurVideoDevice(const std::wstring& id);
  // `view`: the preview's native window (an X11 window id); 0 with a stop.
  void TestCameraDevice(uint32_t view, bool start, int captureType);

  int GetPlayBackVolume();
  int SetPlayBackVolume(int volume);
  int GetPlayBackDeviceCount();
  int SetCurPlayBackDevice(const std::wstring& id);
  int GetPlayBackDevice(int index, std::wstring& name, std::wstring& id);
  void TestPlaybackDevice(bool start);
  void PlayBackMute();

  int GetRecordingVolume();
  int SetRecordingVolume(int volume);
  int GetRecordingDeviceCount();
  int SetCurRecordingDevice(const std::wstring& id);
  int GetRecordingDevice(int index, std::wstring& name, std::wstring& id);
  void TestRecordingDevice(bool start);
  void RecordingMute();

  bool CameraTestRunning() const { return m_cameraTestWnd != 0; }
  uint32_t CameraTestWindow() const { return m_cameraTestWnd; }
  bool PlaybackTestRunning() const { return m_bPlaybackTest; }
  bool RecordingTestRunning() const { return m_bRecordingTest; }
  // The sound file of the playback test: "test.wav" beside the program.
  static std::string TestSoundPath();

 private:
  CAgoraAvManager();
  ~CAgoraAvManager();
  static int GetDevice(agora::rtc::IDeviceCollection* c, int index, std::wstring& name,
                       std::wstring& id);

  uint32_t m_cameraTestWnd = 0;
  bool m_bPlaybackTest = false;
  bool m_bRecordingTest = false;
  agora::rtc::IVideoDeviceManager* m_ptrVideoDeviceManager = nullptr;
  agora::rtc::IDeviceCollection* m_ptrVideoDeviceCollection = nullptr;
  agora::rtc::IAudioDeviceManager* m_ptrAudioDeviceManager = nullptr;
  agora::rtc::IDeviceCollection* m_ptrPlayBackCollection = nullptr;
  agora::rtc::IDeviceCollection* m_ptrRecordingCollection = nullptr;
};

// The camera, speaker and microphone pages: their device lists, the selection, and the three
// device tests on the device manager.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

// Fills the three device lists, applies the chosen device to the device manager and runs its test.
// Each fill first renews the manager's devices if m_bDeviceListsChanged is set, then looks for the
// remembered name and otherwise falls back to the first entry. A later pick by the user arrives in
// OnComboSelChange, which finds the device by name and starts the test again. The playback and
// recording tests exclude each other. A test starts only while its page is shown, though stopping
// a sound test needs no visible page.
void CMainDlg::InitCameraCombox() {
  auto* av = CAgoraAvManager::GetInstance();
  EnableWindow(FindChildByName("canView_btn"), true);
  EnableWindow(FindChildByName("notView_btn"), true);
  if (!av->CameraTestRunning()) SetVisible(m_cameraWnd.hwnd, false);
  if (m_bDeviceListsChanged) {
    av->ReleaseDevice();
    av->InitDevice();
    m_bDeviceListsChanged = false;
  }
  m_pCameraCombox->ResetContent();
  auto noDevice = [this] {
    m_pCameraCombox->InsertItem(0, U8(kNoDevice));
    m_pCameraCombox->SetCurSel(0);
    m_strCameraName = L"unknown";
    // Set again so that the next fill enumerates anew, even if no change message arrives in
    // between.
    m_bDeviceListsChanged = true;
    EnableWindow(FindChildByName("canView_btn"), false);
  };
  const int count = av->GetVideoDeviceCount();
  if (count <= 0) {
    noDevice();
    LogPrint("<%s> GetVideoDeviceCount  = 0  return ", "CMainDlg::InitCameraCombox");
    return;
  }
  // Only cameras that the operating system lists under the same name are offered.
  const std::vector<std::wstring> systemNames =
      cameraNames ? cameraNames() : std::vector<std::wstring>();
  // inserted counts list rows, not devices: with three cameras and the second one skipped, the
  // third gets row 1, not 2.
  int inserted = 0, selection = -1;
  std::wstring selectedId, fallbackName, fallbackId;
  for (int i = 0; i < count; ++i) {
    std::wstring name, id;
    if (!av->GetVideoDevice(i, name, id)) continue;
    if (std::find(systemNames.begin(), systemNames.end(), name) == systemNames.end()) continue;
    m_pCameraCombox->InsertItem(inserted, W(name));
    // A remembered name that merely contains the device name matches too, and of two matches the
    // later one wins. The empty check is needed because find returns 0 for an empty string, which
    // would match every time.
    if (!name.empty() && m_strCameraName.find(name) != std::wstring::npos) {
      selection = inserted;
      selectedId = id;
    }
    if (i == 0) fallbackName = name, fallbackId = id;
    ++inserted;
  }
  if (inserted == 0) {
    noDevice();
    return;
  }
  if (selection < 0) {
    selection = 0;
    m_strCameraName = fallbackName;
    selectedId = fallbackId;
  }
  av->SetCurVideoDevice(selectedId);
  m_strCameraId = selectedId;
  m_pCameraCombox->SetCurSel(selection);
}

// The speaker and microphone lists share one design: refresh when the lists changed, list the
// devices, choose the remembered one or else the first, and select it (which starts its test).
// False when there is no device.
bool CMainDlg::FillAudioList(CQvCombox* combo, bool speaker, std::wstring& name,
                             std::wstring& selectedId) {
  auto* av = CAgoraAvManager::GetInstance();
  if (m_bDeviceListsChanged) {
    av->ReleaseDevice();
    av->InitDevice();
    m_bDeviceListsChanged = false;
  }
  combo->ResetContent();
  const int count = speaker ? av->GetPlayBackDeviceCount() : av->GetRecordingDeviceCount();
  if (count <= 0) {
    combo->InsertItem(0, U8(kNoDevice));
    combo->SetCurSel(0);
    name = L"unknown";
    (speaker ? m_nSpeakerVolume : m_nMicVolume) = speaker ? 127 : 205;
    m_bDeviceListsChanged = true;
    if (speaker)
      LogPrint("<%s> GetPlayBackDeviceCount  = 0  return ", "CMainDlg::InitSpeakerCombox");
    else
      LogPrint("<%s> GetRecordingDeviceCount  = 0  return ", "CMainDlg::InitMicCombox");
    return false;
  }
  int selection = -1;
  std::wstring firstName, firstId;
  for (int i = 0; i < count; ++i) {
    std::wstring deviceName, id;
    if (speaker)
      av->GetPlayBackDevice(i, deviceName, id);
    else
      av->GetRecordingDevice(i, deviceName, id);
    combo->InsertItem(i, W(deviceName));
    // Unlike a camera, an audio device must match by its full name; among equal names the last one
    // wins.
    if (deviceName == name) selection = i, selectedId = id;
    if (i == 0) firstName = deviceName, firstId = id;
  }
  if (selection < 0) {
    selection = 0;
    // name refers to the caller's member, so falling back to the first device also replaces the
    // remembered name.
    name = firstName;
    selectedId = firstId;
  }
  combo->SetCurSel(selection);
  return true;
}

void CMainDlg::InitSpeakerCombox(bool showVolume) {
  if (!m_pSpeakerCombox) return;
  std::wstring id;
  if (!FillAudioList(m_pSpeakerCombox, true, m_strSpeakerName, id)) return;
  auto* av = CAgoraAvManager::GetInstance();
  // The device is selected before the volume is set, so that the volume goes to this device and
  // not the previous one.
  av->SetCurPlayBackDevice(id);
  m_strSpeakerId = id;
  av->SetPlayBackVolume(m_nSpeakerVolume);
  av->PlayBackMute();
  if (showVolume) {
    // Integer division rounds down: 127 gives 12700 / 255 = 49.
    SetWindowText(FindChildByName("text_speaker_level"),
                  QString::number(m_nSpeakerVolume * 100 / 255));
    if (m_pSpeakerSlider) m_pSpeakerSlider->SetValue(m_nSpeakerVolume);
  }
}

void CMainDlg::InitMicCombox(bool showVolume) {
  if (!m_pMicCombox) return;
  std::wstring id;
  if (!FillAudioList(m_pMicCombox, false, m_strMicName, id)) return;
  auto* av = CAgoraAvManager::GetInstance();
  av->SetCurRecordingDevice(id);
  m_strMicId = id;
  av->RecordingMute();
  if (showVolume) {
    // A level below 127 is raised only when the volume is to be shown: 100 becomes 205, displayed
    // as 20500 / 255 = 80. The device gets its volume after this block, so it receives the raised
    // value.
    if (m_nMicVolume < 127) m_nMicVolume = 205;
    SetWindowText(FindChildByName("text_mic_level"), QString::number(m_nMicVolume * 100 / 255));
    if (m_pMicSlider) m_pMicSlider->SetValue(m_nMicVolume);
  }
  av->SetRecordingVolume(m_nMicVolume);
}

bool CMainDlg::OnComboSelChange(EventArgs* evt) {
  auto* combo = dynamic_cast<SComboBox*>(evt->sender);
  if (!combo || combo->GetCurSel() < 0) return true;
  const QString text = combo->GetLBText(combo->GetCurSel());
  const QString& from = evt->nameFrom;
  // The placeholder row is no device: the name, and for audio the volume, goes back to its default
  // and no test starts.
  if (text.isEmpty() || text.compare(U8(kNoDevice), Qt::CaseInsensitive) == 0) {
    combo->SetCurSel(0);
    if (from == "camera_combox") m_strCameraName = L"unknown";
    if (from == "speaker_combox") m_strSpeakerName = L"unknown", m_nSpeakerVolume = 127;
    if (from == "mic_combox") m_strMicName = L"unknown", m_nMicVolume = 205;
    return true;
  }
  auto* av = CAgoraAvManager::GetInstance();
  // The device is looked up by name because a list row need not equal the manager's index; the
  // camera list leaves some devices out.
  const std::wstring wanted = text.toStdWString();
  std::wstring name, id;
  if (from == "camera_combox") {
    for (int i = 0; i < av->GetVideoDeviceCount(); ++i) {
      if (!av->GetVideoDevice(i, name, id) || name != wanted) continue;
      m_strCameraName = name;
      // The running test ends before the camera is switched and a new one starts afterwards, so
      // the preview comes from the new camera.
      TestCamera(false);
      av->SetCurVideoDevice(id);
      m_strCameraId = id;
      TestCamera(true);
      break;
    }
  } else if (from == "speaker_combox") {
    for (int i = 0; i < av->GetPlayBackDeviceCount(); ++i) {
      if (!av->GetPlayBackDevice(i, name, id) || name != wanted) continue;
      m_strSpeakerName = name;
      av->SetCurPlayBackDevice(id);
      m_strSpeakerId = id;
      // The device's own volume is adopted here, not the previous device's; TestSpeaker then sets
      // this same value.
      m_nSpeakerVolume = av->GetPlayBackVolume();
      TestSpeaker(true);
      break;
    }
  } else if (from == "mic_combox") {
    for (int i = 0; i < av->GetRecordingDeviceCount(); ++i) {
      if (!av->GetRecordingDevice(i, name, id) || name != wanted) continue;
      m_strMicName = name;
      av->SetCurRecordingDevice(id);
      m_strMicId = id;
      m_nMicVolume = av->GetRecordingVolume();
      TestMic(true);
    }
  }
  return true;
}

void CMainDlg::TestCamera(bool start) {
  // A stop is ignored too while the page is hidden, so it has to come before the page is left.
  if (!m_pPages[1] || m_pPages[1]->isHidden()) return;
  // Cleared so that a frame from an earlier test does not end the new wait in OnTimer.
  m_bCameraFrameArrived = false;
  m_nCameraWaitTicks = 0;
  auto* av = CAgoraAvManager::GetInstance();
  if (start) {
    SetTabSkin("camera_page_btn", "skin_camera2");
    m_nCameraState = 2;
    SetVisible(m_cameraWnd.hwnd, true);
    uint32_t view = CameraPanel() ? CameraPanel()->NativeHandle() : 0;
    av->TestCameraDevice(view, true, m_nCaptureType);
    SetTimer(TIMER_CAMERA_WAIT, TIMER_CAMERA_WAIT_MS);
  } else if (av->CameraTestRunning()) {
    SetVisible(m_cameraWnd.hwnd, false);
    av->TestCameraDevice(0, false, m_nCaptureType);
    KillTimer(TIMER_CAMERA_WAIT);
  }
}

void CMainDlg::OnCaptureFrame() {
  // Frames still queued when the test stopped do not overrule the user's answer.
  if (!CAgoraAvManager::GetInstance()->CameraTestRunning()) return;
  m_bCameraFrameArrived = true;
  SetTabSkin("camera_page_btn", "skin_camera4");
  m_nCameraState = 4;
}

void CMainDlg::TestSpeaker(bool start) {
  auto* av = CAgoraAvManager::GetInstance();
  auto* check = FindChildByName2<SCheckBox>("test_speaker_btn");
  if (start) {
    if (!m_pPages[2] || m_pPages[2]->isHidden()) return;
    // The microphone test is ended first and given 200 ms to wind down; the sleep holds up the
    // calling thread for that time. TestMic does the same the other way round.
    if (av->RecordingTestRunning()) {
      av->TestRecordingDevice(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A test already playing is restarted, so that a newly chosen device or volume is used.
    if (av->PlaybackTestRunning()) av->TestPlaybackDevice(false);
    av->PlayBackMute();
    av->SetPlayBackVolume(m_nSpeakerVolume);
    av->TestPlaybackDevice(true);
    // The box and the hint follow what really plays: a test that could not start leaves the
    // box checked ("click to test").
    const bool playing = av->PlaybackTestRunning();
    if (check) check->setChecked(!playing);
    SetWindowText(FindChildByName("speaker_Notify"),
                  U8(playing ? "点击暂停播放" : "点击测试扬声器"));
  } else {
    // A checked box means nothing is playing, so stopping sets it.
    if (check) check->setChecked(true);
    if (av->PlaybackTestRunning()) av->TestPlaybackDevice(false);
    SetWindowText(FindChildByName("speaker_Notify"), U8("点击测试扬声器"));
  }
}

void CMainDlg::TestMic(bool start) {
  auto* av = CAgoraAvManager::GetInstance();
  av->RecordingMute();
  if (start) {
    if (!m_pPages[3] || m_pPages[3]->isHidden()) return;
    if (av->PlaybackTestRunning()) {
      av->TestPlaybackDevice(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (av->RecordingTestRunning()) av->TestRecordingDevice(false);
    if (auto* energy = FindChildByName2<SProgress>("progress_mic_energy")) energy->SetValue(0);
    av->TestRecordingDevice(true);
  } else if (av->RecordingTestRunning()) {
    av->TestRecordingDevice(false);
  }
}

void CMainDlg::OnVolumeIndication(const AgoraVolumeIndication& record) {
  // Levels that arrive after the user has left the microphone page are dropped.
  if (m_nCurPage == 3)
    if (auto* energy = FindChildByName2<SProgress>("progress_mic_energy"))
      energy->SetValue(record.totalVolume);
}

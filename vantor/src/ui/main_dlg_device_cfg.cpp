// The device choice and the results in device.ini.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

// Moves the volumes, device names, capture type and test results between the window's members and
// device.ini. InitDeviceCfg loads everything and leaves the names and capture type to
// ReadDeviceCfg, which can also run alone to refresh just those. Both record in m_storedCfg what
// the file gave, and WriteDeviceCfg compares against that record to skip unchanged keys. The
// results have no such record: WriteResultCfg writes them each time.
void CMainDlg::InitDeviceCfg() {
  ini file(DeviceIniPath());
  // Volumes run 0..255 and states 1..4: a stored number outside its range is brought inside.
  m_nSpeakerVolume = Clamp(file.ReadInt(L"speaker", L"volume", 127), 0, 255);
  m_nMicVolume = Clamp(file.ReadInt(L"mic", L"volume", 205), 0, 255);
  // Copied after clamping: a stored 300 loads as 255 and is recorded as 255, so WriteDeviceCfg
  // does not rewrite the key until the volume changes.
  m_storedCfg.speakerVolume = m_nSpeakerVolume;
  m_storedCfg.micVolume = m_nMicVolume;
  m_storedCfg.speakerVolumeRead = Holds(file, L"speaker", L"volume");
  m_storedCfg.micVolumeRead = Holds(file, L"mic", L"volume");
  ReadDeviceCfg();
  auto state = [&file](const wchar_t* key) { return Clamp(file.ReadInt(L"Result", key, 1), 1, 4); };
  m_nResult = state(L"result");
  m_nCpu = state(L"cpu");
  m_nMemory = state(L"memory");
  m_nNetWork = state(L"netWork");
  m_nCamera = state(L"camera");
  m_nSpeaker = state(L"speaker");
  m_nMic = state(L"mic");
}

void CMainDlg::ReadDeviceCfg() {
  ini file(DeviceIniPath());
  const std::wstring unknown = L"未知设备";
  m_strCameraName = file.ReadString(L"camera", L"name", unknown);
  m_strSpeakerName = file.ReadString(L"speaker", L"name", unknown);
  m_strMicName = file.ReadString(L"mic", L"name", unknown);
  m_nCaptureType = file.ReadInt(L"capture", L"type", 0);
  // A missing name is recorded as empty although the member holds the placeholder; WriteDeviceCfg
  // therefore sees it as not stored and writes it.
  m_storedCfg.cameraName = Holds(file, L"camera", L"name") ? m_strCameraName : L"";
  m_storedCfg.speakerName = Holds(file, L"speaker", L"name") ? m_strSpeakerName : L"";
  m_storedCfg.micName = Holds(file, L"mic", L"name") ? m_strMicName : L"";
  m_storedCfg.captureType = m_nCaptureType;
  m_storedCfg.captureTypeRead = Holds(file, L"capture", L"type");
}

void CMainDlg::WriteDeviceCfg() {
  ini file(DeviceIniPath());
  StoredDeviceCfg& s = m_storedCfg;
  // Each key in its order, and only when our value is not the one the file already gave us.
  auto text = [&file](const wchar_t* section, const wchar_t* key, const std::wstring& value,
                      std::wstring& stored) {
    if (value == stored && !stored.empty()) return;
    // The record moves on only after a successful write, so a failed one is tried again at the
    // next call.
    if (file.WriteString(section, key, value)) stored = value;
  };
  auto number = [&file](const wchar_t* section, const wchar_t* key, int value, int& stored,
                        bool& known) {
    // Any number could be a real value, so a separate flag, not a special value, tells that the
    // key was missing.
    if (known && value == stored) return;
    if (file.WriteInt(section, key, value)) stored = value, known = true;
  };
  text(L"camera", L"name", m_strCameraName, s.cameraName);
  if (!m_strCameraId.empty()) text(L"camera", L"id", m_strCameraId, s.cameraId);
  text(L"speaker", L"name", m_strSpeakerName, s.speakerName);
  number(L"speaker", L"volume", m_nSpeakerVolume, s.speakerVolume, s.speakerVolumeRead);
  text(L"mic", L"name", m_strMicName, s.micName);
  number(L"mic", L"volume", m_nMicVolume, s.micVolume, s.micVolumeRead);
  number(L"capture", L"type", m_nCaptureType, s.captureType, s.captureTypeRead);
}

void CMainDlg::WriteResultCfg() {
  ini file(DeviceIniPath());
  file.WriteInt(L"Result", L"result", m_nResult);
  file.WriteInt(L"Result", L"cpu", m_nCpu);
  file.WriteInt(L"Result", L"memory", m_nMemory);
  file.WriteInt(L"Result", L"netWork", m_nNetWork);
  file.WriteInt(L"Result", L"camera", m_nCamera);
  file.WriteInt(L"Result", L"speaker", m_nSpeaker);
  file.WriteInt(L"Result", L"mic", m_nMic);
}

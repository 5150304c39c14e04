// The commands of the local link (show, hide, recording, upload, volumes, close), the uploads'
// progress, and watching and ending the classroom client.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

void CMainDlg::OnUploadFileInfo(const _UploadFileInfo& info, HWND hwnd) {
  PostMessage<UploadFileInfoMessage>(hwnd, std::make_unique<_UploadFileInfo>(info));
}

void CMainDlg::OnUploadProgress(std::unique_ptr<_UploadFileInfo> info) {
  if (info->kind < 0) {
    LogPrint("<%s>: upload failed: %s", "CMainDlg::OnUploadProgress", info->text.c_str());
    if (m_pProgressDlg && m_pProgressDlg->isVisible()) m_pProgressDlg->AnimateWindow(100, false);
    if (messageBox) messageBox(QString::fromStdString(info->text), U8("提示"));
    return;
  }
  if (!m_pProgressDlg || !IsWindow(m_pProgressDlg->m_hWnd())) {
    m_pProgressDlg = std::make_shared<CProgressBarDlg>();
    m_pProgressDlg->Create();
    m_pProgressDlg->CenterWindow();
  }
  bool done = info->kind == 2;
  std::string path = info->filePath;
  PostMessage<UploadProgressMessage>(m_pProgressDlg->m_hWnd(), std::move(info));
  // The uploaded recording is deleted, and nothing outside the program's data folder.
  if (done && !path.empty()) {
    std::error_code ec;
    // The path is the file system's bytes, as the upload was given it.
    if (IsInsideFolder(path, GetDataDir()) && std::filesystem::is_regular_file(path, ec))
      std::filesystem::remove(path, ec);
  }
}

void CMainDlg::CloseDeviceWnd(bool waitForClient) {
  StopAllTests();
  hide();
  if (!waitForClient) {
    WriteDeviceCfg();
    return;
  }
  StopUploadLogThread();
  // A second "Close" while the first one's check runs changes nothing.
  if (m_pCheckThread) return;
  m_pCheckThread = std::make_shared<std::thread>(&CMainDlg::CheckProcessThread, this);
}

void CMainDlg::CheckProcessThread() {
  const std::shared_ptr<ServedProcess> served = m_pServedProcess;
  if (!served) {
    PostMessage(m_hWnd(), WM_CLOSE_EXE);
    return;
  }
  // The looks keep to the clock (one every 100 ms, about 3.1 s in all), however long each takes
  // on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  bool gone = false;
  for (int look = 1; look <= 31 && !gone; ++look) {
    std::this_thread::sleep_until(start + look * std::chrono::milliseconds(100));
    gone = !served->Running();
  }
  if (gone) {
    LogPrint("<%s> normal exit", "CMainDlg::CheckProcessThread");
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Only a kill that reached the running client is an abnormal end: one that ended by
      // itself meanwhile is not.
      if (!served->Terminate()) continue;
      LogPrint("<%s> Non-norma exit", "CMainDlg::CheckProcessThread");
      m_bClientKilled = true;
    }
  }
  PostMessage(m_hWnd(), WM_CLOSE_EXE);
}

void CMainDlg::DispatchClientCommand(const std::string& text) {
  const _ClientCommand cmd(text.c_str());
  if (cmd.code() != 0) return;
  const std::string& type = cmd.MsgType();
  if (type == "vantor") {
    if (isVisible()) {
      LogPrint("IsWindowVisible is return");
      return;
    }
    LogPrint("vantor ShowDeviceWnd");
    m_strUserId = cmd.userId();
    SetWindowText(FindChildByName("usr_id"), W(AnsiToWide(m_strUserId)));
    if (!cmd.userName().empty())
      SetWindowText(FindChildByName("usr_name"), QString::fromStdString(cmd.userName()));
    SetWindowText(FindChildByName("client_version"), W(AnsiToWide(cmd.clientVersion())));
    ShowDeviceWnd(true);
  } else if (type == "uploadFile") {
    OnUploadFile(cmd);
  } else if (type == "Close") {
    CloseDeviceWnd(true);
  } else if (type == "hide") {
    ShowDeviceWnd(false);
  } else if (type == "UpdateDeviceVolume") {
    OnUpdateDeviceVolume();
  } else if (type == "UpdateSpeakerVolume") {
    CAgoraAvManager::GetInstance()->PlayBackMute();
    m_nSpeakerVolume = 127;
    CAgoraAvManager::GetInstance()->SetPlayBackVolume(127);
    SetWindowText(FindChildByName("text_speaker_level"), QString::number(127 * 100 / 255));
    if (m_pSpeakerSlider) m_pSpeakerSlider->SetValue(127);
    LogPrint("<%s>", "CMainDlg::OnUpdateSpeakerVolume");
  } else if (type == "UpdateMicVolume") {
    m_nMicVolume = 205;
    CAgoraAvManager::GetInstance()->RecordingMute();
    CAgoraAvManager::GetInstance()->SetRecordingVolume(205);
    SetWindowText(FindChildByName("text_mic_level"), QString::number(205 * 100 / 255));
    if (m_pMicSlider) m_pMicSlider->SetValue(205);
  } else if (type == "StartRecord") {
    ShowDeviceWnd(false);
    OnStartRecord(cmd.lessonId());
  } else if (type == "StopRecord") {
    ShowDeviceWnd(false);
    if (m_pMediaManager) m_pMediaManager->StopRecord();
    // A failure just before the stop is still the client's to know.
    CheckRecording();
    KillTimer(TIMER_RECORD_WATCH);
    m_strRecordPath.clear();
  } else if (type == "UploadOssFile") {
    m_strUserId = cmd.userId();
    m_strLessonId = cmd.lessonId();
    OnUploadOssFile(m_strUserId, m_strLessonId);
  }
}

void CMainDlg::SendStartRecordReply(const std::string& path, int code, const std::string& error) {
  Json::Value reply;
  reply["MsgType"] = "StartRecord";
  reply["FilePath"] = path;
  reply["code"] = code;
  reply["errMsg"] = error;
  const std::string text = platform::ToCompactJson(reply);
  LogPrint("%s", text.c_str());
  if (m_pIocpClient) m_pIocpClient->SendMsg(text.c_str());
}

void CMainDlg::OnStartRecord(const std::string& lessonId) {
  // The lesson id names one file in the data folder, nothing else.
  if (!IsPlainFileName(lessonId)) {
    LogPrint("<%s>: lesson id is not a plain file name", "CMainDlg::OnStartRecord");
    SendStartRecordReply("", -1, Utf8ToAnsi(RecordErrorText(3)));
    return;
  }
  const std::string path = GetUserDataDir() + lessonId + ".mp4";
  std::string error;
  int code = -1;
  if (m_pMediaManager) {
    m_pMediaManager->SetActiveMicrophone(m_strMicName);
    code = m_pMediaManager->StartRecord(path, error);
  }
  // The reply carries the path as text of the code page.
  SendStartRecordReply(platform::PathToAnsi(path), code, error);
  if (code == 0) {
    m_strRecordPath = platform::PathToAnsi(path);
    SetTimer(TIMER_RECORD_WATCH, TIMER_RECORD_WATCH_MS);
  }
}

void CMainDlg::CheckRecording() {
  if (m_strRecordPath.empty() || !m_pMediaManager) return;
  const int failure = m_pMediaManager->RecordFailed();
  if (failure == 0) return;
  // The client hears of it the way it hears of a failed start: a "StartRecord" reply whose
  // code is -1.
  LogPrint("<%s>: the recording ended, its file could not be written (%d)",
           "CMainDlg::CheckRecording", failure);
  KillTimer(TIMER_RECORD_WATCH);
  const std::string path = m_strRecordPath;
  m_strRecordPath.clear();
  SendStartRecordReply(path, -1, Utf8ToAnsi(RecordWriteFailedText()));
}

void CMainDlg::OnUploadFile(const _ClientCommand& cmd) {
  if (!IsPlainFileName(cmd.lessonId())) {
    LogPrint("<%s>: lesson id is not a plain file name", "CMainDlg::OnUploadFile");
    OnUploadFileInfo(_UploadFileInfo{-2, 0, "fail to server", ""}, m_hWnd());
    return;
  }
  _RecordUploadInfo info;
  info.userName = cmd.userName();
  info.userPsw = cmd.userPsw();
  info.HostUrl = cmd.HostUrl();
  // The recording that "StartRecord" made for this lesson.
  info.filePath = GetUserDataDir() + cmd.lessonId() + ".mp4";
  info.lessonId = cmd.lessonId();
  if (m_pHttpsManager)
    m_pHttpsManager->PushRequest(
        std::make_shared<UpLoadRecordFile>(m_uploadCallback, info, services));
}

void CMainDlg::OnUpdateDeviceVolume() {
  auto* av = CAgoraAvManager::GetInstance();
  if (av->CameraTestRunning()) {
    SetVisible(m_cameraWnd.hwnd, false);
    av->TestCameraDevice(0, false, m_nCaptureType);
    KillTimer(TIMER_CAMERA_WAIT);
  }
  if (av->RecordingTestRunning()) av->TestRecordingDevice(false);
  if (av->PlaybackTestRunning()) av->TestPlaybackDevice(false);
  hide();
  // A device recording volume of 179 or less (0 when it cannot be read) becomes 205.
  av->RecordingMute();
  const int recording = av->GetRecordingVolume();
  if (recording <= 179) {
    m_nMicVolume = 205;
    av->SetRecordingVolume(m_nMicVolume);
  } else {
    m_nMicVolume = recording;
  }
  SetWindowText(FindChildByName("text_mic_level"), QString::number(m_nMicVolume * 100 / 255));
  if (m_pMicSlider) m_pMicSlider->SetValue(m_nMicVolume);
  // A device playback volume below 127 becomes 127.
  av->PlayBackMute();
  if (av->GetPlayBackVolume() < 127) {
    m_nSpeakerVolume = 127;
    av->SetPlayBackVolume(m_nSpeakerVolume);
  }
  SetWindowText(FindChildByName("text_speaker_level"),
                QString("%1%").arg(m_nSpeakerVolume * 100 / 255));
  if (m_pSpeakerSlider) m_pSpeakerSlider->SetValue(m_nSpeakerVolume);
}

void CMainDlg::OnCloseExe() {
  if (m_bDestroyed) return;
  if (m_pCheckThread && m_pCheckThread->joinable()) m_pCheckThread->join();
  m_pCheckThread.reset();
  if (m_bClientKilled) {
    Json::Value report;
    report["action"] = "ProgramAbnormal";
    report["accId"] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    report["ClientVer"] = "2.2.1";
    report["sysVer"] = GetOSName();
    if (!m_strUserId.empty())
      report["uid"] =
          m_strUserId.size() > 6 ? m_strUserId.substr(m_strUserId.size() - 6) : m_strUserId;
    const std::string info = platform::ToCompactJson(report);
    LogPrint("<%s>: info:%s", "CMainDlg::OnCloseExe", info.c_str());
    if (m_pHttpsManager) m_pHttpsManager->UploadActionData(info);
  }
  LogPrint("<%s>", "CMainDlg::OnCloseExe");
  m_bDestroyed = true;
  // The leave-anyway question and any notice end with the program.
  if (m_pLeaveDlg) m_pLeaveDlg->EndDialog(IDCANCEL);
  CloseNotices();
  KillTimer(TIMER_CAMERA_WAIT);
  KillTimer(TIMER_CLIENT_WATCH);
  KillTimer(TIMER_CPU_LOAD);
  KillTimer(TIMER_RECORD_WATCH);
  if (m_pNetWorkTest) m_pNetWorkTest->Stop();
  hide();
  if (m_pProgressDlg) m_pProgressDlg->hide();
  if (m_pDeviceTips) m_pDeviceTips->hide();
  // The window takes no more messages; what is still queued is freed.
  CloseMessageWindow();
  // Destroying the preview panel ends the UI loop.
  m_realWndHandler.OnRealWndDestroy(m_cameraWnd);
}

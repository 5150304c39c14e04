// The main window's window-message map, its timers and its event map (the controls' commands).
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

// Turns window messages, timer ticks and control events into calls on the main window.
// ProcessWindowMessage unpacks the message words and passes the content to its handler; commands
// of the link, upload progress and network results reach the window this way. OnTimer tells the
// four timers apart by id. _HandleEvent acts on control names and drives the pages, recording the
// user's answers as states 3 (no) and 4 (yes). Device changes only set m_bDeviceListsChanged, and
// the lists are renewed when a page next fills them.
LRESULT CMainDlg::ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) {
  // Handled unless a case says otherwise; the mouse move and the default case hand the message on
  // to the base.
  handled = true;
  switch (msg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return 1;
    case platform::WM_TIMER:
      OnTimer(static_cast<uint32_t>(w));
      return 0;
    case WM_MOUSEMOVE:
      // The casts to int16_t keep the sign: 0xffff is read as -1, not 65535.
      ShowDeviceTips(static_cast<int16_t>(l & 0xffff), static_cast<int16_t>((l >> 16) & 0xffff));
      handled = false;  // also the base's
      return 0;
    case DeviceChangeMessage::kId: {
      const auto rec = DeviceChangeMessage::Take(w, l);
      if ((w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE) && rec &&
          rec->deviceType == DBT_DEVTYP_DEVICEINTERFACE &&
          (rec->deviceClass == kDeviceClassAudio || rec->deviceClass == kDeviceClassVideo)) {
        // rec still owns the record while its address travels in the words, so the message has to
        // be sent, not posted: the handler is done before rec frees it.
        const auto [nw, nl] = DeviceNotifyMessage::Words(rec.get(), w);
        SendMessage(m_hWnd(), DeviceNotifyMessage::kId, nw, nl);
      }
      return 1;
    }
    case SliderChangedMessage::kId: {
      const auto info = SliderChangedMessage::Take(w, l);
      if (!info) return 0;
      // Volume from the slider: the level text rounds, the volume is kept within 5..255.
      QString level = QString::number((info->value * 100 + 127) / 255);
      // At slider 0 the text shows 0 but the volume is 5; at 255 both are at the top, the text
      // being (25500 + 127) / 255 = 100.
      int volume = std::clamp(info->value, 5, 255);
      if (info->name == L"slide_bar_speaker") {
        SetWindowText(FindChildByName("text_speaker_level"), level);
        m_nSpeakerVolume = volume;
        CAgoraAvManager::GetInstance()->SetPlayBackVolume(volume);
      } else if (info->name == L"slide_bar_mic") {
        SetWindowText(FindChildByName("text_mic_level"), level);
        m_nMicVolume = volume;
        CAgoraAvManager::GetInstance()->SetRecordingVolume(volume);
      }
      return 0;
    }
    case IocpRecvMessage::kId:
      if (const auto text = IocpRecvMessage::Take(w, l)) DispatchClientCommand(*text);
      return 0;
    case ComboxClickedMessage::kId:
      ComboxClickedMessage::Take(w, l);  // nothing to do with the name
      return 0;
    case UploadFileInfoMessage::kId:
      if (auto info = UploadFileInfoMessage::Take(w, l)) OnUploadProgress(std::move(info));
      return 0;
    case DeviceNotifyMessage::kId:
      OnDeviceNotify(w, DeviceNotifyMessage::Get(w, l));
      return 0;
    case WM_CLOSE_EXE:
      OnCloseExe();
      return 0;
    case NetworkInfoMessage::kId: {
      const auto info = NetworkInfoMessage::Take(w, l);
      // What an earlier, stopped run still posted is not this check's result.
      if (info && m_pNetWorkTest && l == m_pNetWorkTest->CurrentRun()) OnNetworkInfo(*info);
      return 0;
    }
    case NetworkIpMessage::kId: {
      const auto ip = NetworkIpMessage::Take(w, l);
      if (ip && m_pNetWorkTest && l == m_pNetWorkTest->CurrentRun()) OnNetworkIp(*ip);
      return 0;
    }
    case WM_SERVER_LIST_RESULT:
      if (m_pNetPerfSession) m_pNetPerfSession->disConnect();
      LogPrint("%s", "CMainDlg::OnServerListResult");
      return 0;
    case AgoraVolumeMessage::kId:
      if (const auto record = AgoraVolumeMessage::Take(w, l)) OnVolumeIndication(*record);
      return 0;
    case WM_AGORA_AUDIO_DEVICE_CHANGED:
      m_bDeviceListsChanged = true;
      return 0;
    case AgoraLastmileMessage::kId:
      AgoraLastmileMessage::Take(w, l);  // the quality itself is not used
      // One result is enough, so the test is switched off as soon as it arrives.
      CAgoraObject::GetAgoraObject()->DisableLastmileTest();
      return 0;
    case WM_AGORA_CAPTURE_FRAME:
      OnCaptureFrame();
      return 0;
    default:
      handled = false;
      return 0;
  }
}

void CMainDlg::OnTimer(uint32_t id) {
  if (id == TIMER_CPU_LOAD) {
    // Killed at its first tick, so it measures once per start; the load is not read if the user
    // has left page 0 by then.
    KillTimer(TIMER_CPU_LOAD);
    if (m_pSysInfo && m_nCurPage == 0) OnCpuLoad(m_pSysInfo->EndCpuUsage());
  } else if (id == TIMER_CAMERA_WAIT) {
    if (m_bCameraFrameArrived) {
      KillTimer(TIMER_CAMERA_WAIT);
      m_nCameraWaitTicks = 0;
    } else if (m_nCameraWaitTicks < 31) {
      // Counts 31 ticks; the 32nd without a frame ends the wait.
      ++m_nCameraWaitTicks;
    } else {
      // The wait ran out: the camera test stays in state 2 until the user answers.
      m_nCameraWaitTicks = 0;
      KillTimer(TIMER_CAMERA_WAIT);
    }
  } else if (id == TIMER_RECORD_WATCH) {
    CheckRecording();
  } else if (id == TIMER_CLIENT_WATCH) {
    // A missing process object counts as an ended client. The timer is killed first, so that later
    // ticks do not post the close again.
    if (!m_pServedProcess || !m_pServedProcess->Running()) {
      KillTimer(TIMER_CLIENT_WATCH);
      PostMessage(m_hWnd(), WM_CLOSE_EXE);
    }
  }
}

void CMainDlg::OnDeviceNotify(WPARAM event, const DeviceInterfaceRecord* rec) {
  // The record is borrowed from the sender and must not be kept after this call.
  if (!rec) return;
  if (rec->deviceClass == kDeviceClassAudio) {
    m_bDeviceListsChanged = true;
    std::string name = WideToAnsi(rec->name);
    if (event == DBT_DEVICEARRIVAL)
      LogPrint("<%s>:AM_KSCATEGORY_AUDIO Add,DeviceId is %s", "CMainDlg::OnDevicNotify",
               name.c_str());
    else
      LogPrint("<%s>:AM_KSCATEGORY_AUDIO remove,DeviceId is %s", "CMainDlg::OnDevicNotify",
               name.c_str());
  } else if (rec->deviceClass == kDeviceClassVideo) {
    m_bDeviceListsChanged = true;
  }
}

bool CMainDlg::_HandleEvent(EventArgs* evt) {
  if (evt->id == EVT_CB_SELCHANGE) return OnComboSelChange(evt);
  if (evt->id != EVT_CMD || evt->nameFrom.isEmpty()) return false;
  const QString& n = evt->nameFrom;
  if (n == "btn_min")
    showMinimized();
  else if (n == "btn_max")
    showMaximized();
  else if (n == "btn_restore")
    showNormal();
  else if (n == "btn_close")
    OnFinish();
  else if (n == "sysinfo_page_btn" || n == "camera_page_btn" || n == "speaker_page_btn" ||
           n == "mic_page_btn") {
    int page = n == "sysinfo_page_btn"   ? 0
               : n == "camera_page_btn"  ? 1
               : n == "speaker_page_btn" ? 2
                                         : 3;
    m_nRequestPage = page;
    // A click on the current tab only records the request; the page and its test are left as they
    // are.
    if (page != m_nCurPage) {
      m_nCurPage = page;
      ShowPage(page == 0, page == 1, page == 2, page == 3, false);
    }
  } else if (n == "test_speaker_btn") {
    auto* check = FindChildByName2<SCheckBox>("test_speaker_btn");
    // A checked box stands for silence, so this branch stops the sound; TestSpeaker sets the box
    // itself from what really plays.
    if (check && check->isChecked()) {
      auto* av = CAgoraAvManager::GetInstance();
      if (av->PlaybackTestRunning()) av->TestPlaybackDevice(false);
      SetWindowText(FindChildByName("speaker_Notify"), U8("点击测试扬声器"));
    } else {
      TestSpeaker(true);
    }
  } else if (n == "sysinfo_next_btn") {
    SwitchPage(m_nCurPage + 1);
  } else if (n == "canView_btn" || n == "notView_btn") {
    bool yes = n == "canView_btn";
    SetTabSkin("camera_page_btn", yes ? "skin_camera4" : "skin_camera3");
    // The answer overrules the test: a frame may already have set state 4, and a no still makes it
    // 3.
    m_nCameraState = yes ? 4 : 3;
    SwitchPage(m_nCurPage + 1);
  } else if (n == "SpeakerCanListen_btn" || n == "SpeakerNotListen_btn") {
    bool yes = n == "SpeakerCanListen_btn";
    SwitchPage(m_nCurPage + 1);
    // Set after the page switch, so the answer stands whatever state that switch leaves behind.
    SetTabSkin("speaker_page_btn", yes ? "skin_speaker4" : "skin_speaker3");
    m_nSpeakerState = yes ? 4 : 3;
  } else if (n == "MicCanListen_btn" || n == "MicNotListen_btn") {
    bool yes = n == "MicCanListen_btn";
    SetTabSkin("mic_page_btn", yes ? "skin_mic4" : "skin_mic3");
    // Here the state comes first, so SwitchPage, called with 4 from the microphone page, already
    // sees the answer.
    m_nMicState = yes ? 4 : 3;
    SwitchPage(m_nCurPage + 1);
  } else if (n == "again_btn") {
    OnAgain();
  } else if (n == "finish_btn") {
    OnFinish();
  } else {
    return false;
  }
  return true;
}

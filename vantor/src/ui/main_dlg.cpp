#include "main_dlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "layouts.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "common/common.h"
#include "common/ini.h"
#include "common/log.h"
#include "platform/process.h"
#include "services/agora_av_manager.h"
#include "services/capture_devices.h"
#include "services/upload_log_file.h"

using namespace SOUI;

HWND g_hMainWnd = nullptr;

namespace {
const char* const kPageNames[5] = {"sysinfo_windows", "camera_window", "speaker_window",
                                   "mic_window", "finish_window"};
const char* const kTabNames[4] = {"sysinfo_page_btn", "camera_page_btn", "speaker_page_btn",
                                  "mic_page_btn"};
const char* const kNoDevice = "未检测到设备";

QString W(const std::wstring& s) { return QString::fromStdWString(s); }
QString U8(const char* s) { return QString::fromUtf8(s); }

// A file-system path: the data folder's bytes, never converted.
std::string DeviceIniPath() { return GetUserDataDir() + "device.ini"; }

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Whether the file holds the key at all (a missing key is written at the first chance).
bool Holds(const ini& file, const wchar_t* section, const wchar_t* key) {
  const std::wstring missing = L"\x01missing\x01";
  return file.ReadString(section, key, missing) != missing;
}

}  // namespace

CMainDlg::CMainDlg() : SHostWnd(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::Tool) {
  setAttribute(Qt::WA_TranslucentBackground, false);
  messageBox = [this](const QString& text, const QString& caption) { ShowNotice(text, caption); };
  cameraNames = [this] {
    std::vector<std::wstring> names;
    EnumMFDevicesIn(deviceFolder, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, names);
    return names;
  };
  askLeave = [this](int type) {
    CUniversalTipsDlg dlg;
    dlg.SetType(type);
    m_pLeaveDlg = &dlg;
    int answer = dlg.DoModal(this);
    m_pLeaveDlg = nullptr;
    return answer;
  };
  m_pNetPerfSession = netPerf::CreateNetPerfSesson();
  m_pNetPerfTester = netPerf::CreateNetPerfTester();
}

CMainDlg::~CMainDlg() {
  // No device change is posted from here on.
  m_pDeviceWatcher.reset();
  // No session event reaches the window from here on (one running is waited for), so the
  // tester can go before the session.
  if (m_pNetPerfSession) m_pNetPerfSession->setEventHandler(nullptr);
  netPerf::DestroyNetPerfTester(&m_pNetPerfTester);
  netPerf::DestroyNetPerfSesson(&m_pNetPerfSession);
  qApp->removeEventFilter(this);
  // The engine outlives the window: its tests stop and its events go nowhere from here on.
  if (CAGEngineEventHandler::Instance().MsgHwnd() == m_hWnd()) {
    StopAllTests();
    CAgoraAvManager::GetInstance()->SetMsgHwnd(nullptr);
  }
  if (m_pCheckThread && m_pCheckThread->joinable()) m_pCheckThread->join();
  m_pCheckThread.reset();
  m_pNetWorkTest.reset();
  m_pMediaManager.reset();
  m_uploadCallback = nullptr;
  m_pIocpClient.reset();
  // Waits for an upload that is running; queued ones are dropped.
  m_pHttpsManager.reset();
  m_pProgressDlg.reset();
  m_pDeviceTips.reset();
  CloseNotices();
  if (g_hMainWnd == m_hWnd()) g_hMainWnd = nullptr;
}

// A notice runs no event loop of its own: while it is up the window goes on taking link
// messages, and the program still ends with the classroom client, closing it.
void CMainDlg::ShowNotice(const QString& text, const QString& caption) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->setWindowModality(Qt::NonModal);
  box->addButton(QCoreApplication::translate("messagebox", "ok"), QMessageBox::AcceptRole);
  std::erase_if(m_notices, [](const QPointer<QMessageBox>& open) { return open.isNull(); });
  m_notices.emplace_back(box);
  box->show();
}

void CMainDlg::CloseNotices() {
  for (const QPointer<QMessageBox>& open : m_notices) delete open.data();
  m_notices.clear();
}

void CMainDlg::Create() {
  // The processor-load reading takes its first sample now (the system readings' root is a
  // setting of the tests).
  m_pSysInfo = std::make_unique<CSysInfo>(sysRoot);
  layout::BuildMainWnd(this, m_realWndHandler, m_cameraWnd);
  setWindowIcon(QIcon(QStringLiteral(":/skins/ICON_LOGO.svg")));
  SendMessage(m_hWnd(), WM_INITDIALOG);
}

SOUI::VideoPanel* CMainDlg::CameraPanel() const {
  return dynamic_cast<SOUI::VideoPanel*>(m_cameraWnd.hwnd.data());
}

// ---- initialisation ----
void CMainDlg::OnInitDialog() {
  // Display adapters, kept for the "DisplayCard" message below.
  std::vector<std::string> displayCards;
  const bool cardsListed = m_pSysInfo->GetDisplayCards(displayCards) == 0;
  g_hMainWnd = m_hWnd();
  // Link client: the local link to the addon; it posts every received message as
  // WM_IOCP_RECV_MSG.
  static_assert(IocpClient::kRecvMessage == WM_IOCP_RECV_MSG);
  LogPrint("<%s>:m_ptrClient", "CMainDlg::OnInitDialog");
  m_pIocpClient = std::make_shared<IocpClient>(m_hWnd());
  LogPrint("<%s>:CAgoraAvManager::GetInstance()", "CMainDlg::OnInitDialog");
  CAgoraAvManager::GetInstance();
  LogPrint("<%s>:GloableInit", "CMainDlg::OnInitDialog");
  // Device-interface notifications: every sound device and camera that arrives or goes reaches
  // this window as WM_DEVICECHANGE with a record of its class and name (the window frees it).
  StartDeviceWatch();
  LogPrint("<%s>:InitCtrl", "CMainDlg::OnInitDialog");
  InitCtrl();
  LogPrint("<%s>:InitDeviceCfg", "CMainDlg::OnInitDialog");
  InitDeviceCfg();
  SetTopMost(true);
  HWND self = m_hWnd();
  m_uploadCallback = [self](_UploadFileInfo info) { OnUploadFileInfo(info, self); };
  m_pHttpsManager = std::make_unique<httpsConnectManager>(services);
  m_pProgressDlg = std::make_shared<CProgressBarDlg>();
  m_pProgressDlg->Create();
  if (!m_pDeviceTips) {
    m_pDeviceTips = std::make_shared<CDeviceTips>();
    m_pDeviceTips->Create();
  }
  LogPrint("<%s>:CAgoraAvManager::SetMsgHwnd)", "CMainDlg::OnInitDialog");
  CAgoraAvManager::GetInstance()->SetMsgHwnd(m_hWnd());
  if (m_pCameraCombox) InitCameraCombox();
  LogPrint("<%s>:InitSpeakerCombox", "CMainDlg::OnInitDialog");
  InitSpeakerCombox(true);
  LogPrint("<%s>:InitMicCombox", "CMainDlg::OnInitDialog");
  InitMicCombox(true);
  LogPrint("<%s>:WriteDeviceCfg", "CMainDlg::OnInitDialog");
  WriteDeviceCfg();
  // The recorder binding loads the recorder plug-in from the program folder.
  m_pMediaManager = clipwellPath.empty() ? std::make_shared<CMediaManager>()
                                         : std::make_shared<CMediaManager>(clipwellPath);
  StartUploadLogThread();
  if (cardsListed) {
    Json::Value msg;
    msg["MsgType"] = "DisplayCard";
    // No adapter found: "Data" is null.
    msg["Data"] = Json::Value(Json::nullValue);
    for (const auto& name : displayCards) msg["Data"].append(name);
    std::string text = platform::ToCompactJson(msg);
    LogPrint("%s", text.c_str());
    // Sent once the link is up: the addon's server may not be listening yet.
    if (m_pIocpClient) m_pIocpClient->SendWhenConnected(text);
  }
  // The media-server list: fetched once per start when "qvrtc.json" names the service.
  if (m_pNetPerfSession) m_pNetPerfSession->setEventHandler(this);
  std::string grsUrl;
  if (ReadGrsUrl(grsUrl) && m_pNetPerfSession) m_pNetPerfSession->connect(grsUrl.c_str());
  SetTimer(TIMER_CLIENT_WATCH, TIMER_CLIENT_WATCH_MS);
}

void CMainDlg::StartDeviceWatch() {
  HWND hwnd = m_hWnd();
  m_pDeviceWatcher = std::make_unique<platform::DeviceWatcher>();
  m_pDeviceWatcher->Start(
      [hwnd](const platform::DeviceChange& change) {
        auto rec = std::make_unique<DeviceInterfaceRecord>();
        rec->deviceClass =
            change.kind == platform::DeviceKind::kCamera ? kDeviceClassVideo : kDeviceClassAudio;
        rec->name = platform::Utf8ToWide(change.name);
        // A window already gone frees the record.
        PostMessage<DeviceChangeMessage>(
            hwnd, std::move(rec), change.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
      },
      deviceFolder);
}

void CMainDlg::InitCtrl() {
  for (int i = 0; i < 5; ++i) m_pPages[i] = FindChildByName(kPageNames[i]);
  for (int i = 0; i < 4; ++i) m_pTabs[i] = FindChildByName2<CQvButton>(kTabNames[i]);
  m_pCameraCombox = FindChildByName2<CQvCombox>("camera_combox");
  m_pSpeakerCombox = FindChildByName2<CQvCombox>("speaker_combox");
  m_pMicCombox = FindChildByName2<CQvCombox>("mic_combox");
  m_pSpeakerSlider = FindChildByName2<CQvSliderBar>("slide_bar_speaker");
  m_pMicSlider = FindChildByName2<CQvSliderBar>("slide_bar_mic");
  for (auto* c : {m_pCameraCombox, m_pSpeakerCombox, m_pMicCombox})
    if (c) c->SetMsgHwnd(m_hWnd());
  for (auto* s : {m_pSpeakerSlider, m_pMicSlider})
    if (s) s->SetMsgHwnd(m_hWnd());
  EnableWindow(FindChildByName("canView_btn"), true);
  EnableWindow(FindChildByName("notView_btn"), true);
  // Mouse moves over any part of the window reach ShowDeviceTips.
  setMouseTracking(true);
  for (QWidget* w : findChildren<QWidget*>()) w->setMouseTracking(true);
  qApp->installEventFilter(this);
}

// ---- message map ----
LRESULT CMainDlg::ProcessWindowMessage(uint32_t msg, WPARAM w, LPARAM l, bool& handled) {
  handled = true;
  switch (msg) {
    case WM_INITDIALOG:
      OnInitDialog();
      return 1;
    case platform::WM_TIMER:
      OnTimer(static_cast<uint32_t>(w));
      return 0;
    case WM_MOUSEMOVE:
      ShowDeviceTips(static_cast<int16_t>(l & 0xffff), static_cast<int16_t>((l >> 16) & 0xffff));
      handled = false;  // also the base's
      return 0;
    case DeviceChangeMessage::kId: {
      const auto rec = DeviceChangeMessage::Take(w, l);
      if ((w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE) && rec &&
          rec->deviceType == DBT_DEVTYP_DEVICEINTERFACE &&
          (rec->deviceClass == kDeviceClassAudio || rec->deviceClass == kDeviceClassVideo))
      {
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
    KillTimer(TIMER_CPU_LOAD);
    if (m_pSysInfo && m_nCurPage == 0) OnCpuLoad(m_pSysInfo->EndCpuUsage());
  } else if (id == TIMER_CAMERA_WAIT) {
    if (m_bCameraFrameArrived) {
      KillTimer(TIMER_CAMERA_WAIT);
      m_nCameraWaitTicks = 0;
    } else if (m_nCameraWaitTicks < 31) {
      ++m_nCameraWaitTicks;
    } else {
      // The wait ran out: the camera test stays in state 2 until the user answers.
      m_nCameraWaitTicks = 0;
      KillTimer(TIMER_CAMERA_WAIT);
    }
  } else if (id == TIMER_RECORD_WATCH) {
    CheckRecording();
  } else if (id == TIMER_CLIENT_WATCH) {
    if (!OpenClientProcess()) {
      KillTimer(TIMER_CLIENT_WATCH);
      PostMessage(m_hWnd(), WM_CLOSE_EXE);
    }
  }
}

void CMainDlg::OnDeviceNotify(WPARAM event, const DeviceInterfaceRecord* rec) {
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

// ---- event map ----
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
    if (page != m_nCurPage) {
      m_nCurPage = page;
      ShowPage(page == 0, page == 1, page == 2, page == 3, false);
    }
  } else if (n == "test_speaker_btn") {
    auto* check = FindChildByName2<SCheckBox>("test_speaker_btn");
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
    m_nCameraState = yes ? 4 : 3;
    SwitchPage(m_nCurPage + 1);
  } else if (n == "SpeakerCanListen_btn" || n == "SpeakerNotListen_btn") {
    bool yes = n == "SpeakerCanListen_btn";
    SwitchPage(m_nCurPage + 1);
    SetTabSkin("speaker_page_btn", yes ? "skin_speaker4" : "skin_speaker3");
    m_nSpeakerState = yes ? 4 : 3;
  } else if (n == "MicCanListen_btn" || n == "MicNotListen_btn") {
    bool yes = n == "MicCanListen_btn";
    SetTabSkin("mic_page_btn", yes ? "skin_mic4" : "skin_mic3");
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

void CMainDlg::SetTabSkin(const char* tab, const char* skin) {
  SetAttribute(FindChildByName(tab), "skin", skin);
}

// ---- showing, hiding, stopping ----
void CMainDlg::ShowDeviceWnd(bool show) {
  if (show) {
    showNormal();
    CenterWindow();
    raise();
    activateWindow();
    m_nResult = m_nCpu = m_nMemory = m_nNetWork = m_nCamera = m_nSpeaker = m_nMic = 1;
    LogPrint("ShowDeviceWnd  show");
    ReadDeviceCfg();
    OnAgain();
  } else {
    hide();
    CenterWindow();
    LogPrint("ShowDeviceWnd  hide");
    StopAllTests();
  }
}

void CMainDlg::StopAllTests() {
  auto* av = CAgoraAvManager::GetInstance();
  if (av->CameraTestRunning()) {
    av->TestCameraDevice(0, false, m_nCaptureType);
    SetVisible(m_cameraWnd.hwnd, false);
    KillTimer(TIMER_CAMERA_WAIT);
  }
  if (av->RecordingTestRunning()) {
    av->TestRecordingDevice(false);
  } else {
    av->SetRecordingVolume(m_nMicVolume);
    av->RecordingMute();
  }
  if (av->PlaybackTestRunning()) {
    av->TestPlaybackDevice(false);
  } else {
    av->SetPlayBackVolume(m_nSpeakerVolume);
    av->PlayBackMute();
  }
}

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

// ---- pages ----
void CMainDlg::SwitchPage(int page) {
  m_nRequestPage = page;
  if (page == m_nCurPage) return;
  m_nCurPage = page;
  if (page >= 0 && page <= 4) ShowPage(page == 0, page == 1, page == 2, page == 3, page == 4);
}

void CMainDlg::ShowPage(bool system, bool camera, bool speaker, bool mic, bool finish) {
  const bool shown[5] = {system, camera, speaker, mic, finish};
  for (int i = 0; i < 5; ++i) SetVisible(m_pPages[i], shown[i]);
  if (system) {
    SystemCheck();
  } else {
    if (!m_pNetWorkTest) m_pNetWorkTest = std::make_shared<CNetWorkTest>(m_hWnd(), services);
    m_pNetWorkTest->Stop();
    KillTimer(TIMER_CPU_LOAD);
    if (m_nSysState == 2) SetTabSkin("sysinfo_page_btn", "skin_system1");
  }
  if (camera) {
    SetTabSkin("camera_page_btn", "skin_camera2");
    m_nCameraState = 2;
    if (m_pCameraCombox) InitCameraCombox();
  } else {
    auto* av = CAgoraAvManager::GetInstance();
    if (av->CameraTestRunning()) {
      av->TestCameraDevice(0, false, m_nCaptureType);
      SetVisible(m_cameraWnd.hwnd, false);
      KillTimer(TIMER_CAMERA_WAIT);
    }
    if (m_nCameraState == 2) SetTabSkin("camera_page_btn", "skin_camera1");
  }
  if (speaker) {
    SetTabSkin("speaker_page_btn", "skin_speaker2");
    m_nSpeakerState = 2;
    InitSpeakerCombox(false);
  } else {
    if (m_nRequestPage != 3) TestSpeaker(false);
    if (m_nSpeakerState == 2) SetTabSkin("speaker_page_btn", "skin_speaker1");
  }
  if (mic) {
    SetTabSkin("mic_page_btn", "skin_mic2");
    m_nMicState = 2;
    InitMicCombox(false);
  } else {
    if (m_nRequestPage != 2) TestMic(false);
    if (m_nMicState == 2) SetTabSkin("mic_page_btn", "skin_mic1");
  }
  if (finish) BuildFinishPage();
}

// ---- device pages ----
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
  int inserted = 0, selection = -1;
  std::wstring selectedId, fallbackName, fallbackId;
  for (int i = 0; i < count; ++i) {
    std::wstring name, id;
    if (!av->GetVideoDevice(i, name, id)) continue;
    if (std::find(systemNames.begin(), systemNames.end(), name) == systemNames.end()) continue;
    m_pCameraCombox->InsertItem(inserted, W(name));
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
    if (deviceName == name) selection = i, selectedId = id;
    if (i == 0) firstName = deviceName, firstId = id;
  }
  if (selection < 0) {
    selection = 0;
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
  av->SetCurPlayBackDevice(id);
  m_strSpeakerId = id;
  av->SetPlayBackVolume(m_nSpeakerVolume);
  av->PlayBackMute();
  if (showVolume) {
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
  if (text.isEmpty() || text.compare(U8(kNoDevice), Qt::CaseInsensitive) == 0) {
    combo->SetCurSel(0);
    if (from == "camera_combox") m_strCameraName = L"unknown";
    if (from == "speaker_combox") m_strSpeakerName = L"unknown", m_nSpeakerVolume = 127;
    if (from == "mic_combox") m_strMicName = L"unknown", m_nMicVolume = 205;
    return true;
  }
  auto* av = CAgoraAvManager::GetInstance();
  const std::wstring wanted = text.toStdWString();
  std::wstring name, id;
  if (from == "camera_combox") {
    for (int i = 0; i < av->GetVideoDeviceCount(); ++i) {
      if (!av->GetVideoDevice(i, name, id) || name != wanted) continue;
      m_strCameraName = name;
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
  if (!m_pPages[1] || m_pPages[1]->isHidden()) return;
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
    if (av->RecordingTestRunning()) {
      av->TestRecordingDevice(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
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
  if (m_nCurPage == 3)
    if (auto* energy = FindChildByName2<SProgress>("progress_mic_energy"))
      energy->SetValue(record.totalVolume);
}

void CMainDlg::SystemCheck() {
  SetTabSkin("sysinfo_page_btn", "skin_system2");
  m_nSysState = 2;
  m_nSysProblem = 0;
  for (const char* name : {"net_status", "net_stabilize"}) {
    SetWindowText(FindChildByName(name), U8("检测中..."));
    SetAttribute(FindChildByName(name), "colorText", "#2eac43");
  }
  EnableWindow(FindChildByName("sysinfo_next_btn"), false);
  SetWindowText(FindChildByName("ipInfo"), U8("查询中....."));
  // The network test reports by WM_NETWORK_INFO and WM_NETWORK_IP; a run still going from an
  // earlier showing is stopped and its results ignored.
  m_bNetDone = false;
  m_bCpuDone = false;
  if (!m_pNetWorkTest) m_pNetWorkTest = std::make_shared<CNetWorkTest>(m_hWnd(), services);
  m_pNetWorkTest->Start();
  QString os = QString::fromStdString(AnsiToUtf8(GetOSName()));
  SetWindowText(FindChildByName("systemInfo"),
                os + (sizeof(void*) == 8 ? U8("(64位)") : U8("(32位)")));
  SetWindowText(FindChildByName("cpu_info"), QString::fromStdString(m_pSysInfo->GetCpuName()));

  // Processor load: the second sample is taken 200 ms later by a timer, so the window never
  // waits for it.
  if (m_pSysInfo->BeginCpuUsage())
    SetTimer(TIMER_CPU_LOAD, TIMER_CPU_LOAD_MS);
  else
    OnCpuLoad(-1);

  uint64_t totalMb = 0, availMb = 0;
  uint32_t load = 0;
  m_pSysInfo->GetMemoryInfo(totalMb, availMb, load);
  SetWindowText(FindChildByName("memory_use"),
                QString::asprintf("%0.2f/%0.2fG", availMb / 1024.0, totalMb / 1024.0));
  m_bMemoryProblem = availMb < 1024;
  auto* memBar = FindChildByName2<SProgress>("memory_process");
  if (memBar) {
    memBar->SetPosSkin(m_bMemoryProblem ? "skin_process_red" : "skin_process_green");
    memBar->SetValue(int(load));
  }
  SetVisible(FindChildByName("memory_warning"), m_bMemoryProblem);
  SetVisible(FindChildByName("memory_icon"), m_bMemoryProblem);
  if (m_bMemoryProblem) m_nSysProblem = 3;
}

void CMainDlg::OnCpuLoad(int load) {
  SetWindowText(FindChildByName("cpu_use"), QString("%1%").arg(load));
  auto* cpuBar = FindChildByName2<SProgress>("cpu_process");
  m_bCpuProblem = load > 70;
  // An unreadable load is no pass: the result keeps "not tested".
  m_bCpuUnknown = load < 0;
  if (cpuBar) {
    cpuBar->SetPosSkin(m_bCpuProblem ? "skin_process_red" : "skin_process_green");
    cpuBar->SetValue(load < 0 ? 0 : load);
  }
  SetVisible(FindChildByName("cpu_warning"), m_bCpuProblem);
  SetVisible(FindChildByName("cpu_icon"), m_bCpuProblem);
  if (m_bCpuProblem) m_nSysProblem = 2;
  m_bCpuDone = true;
  FinishSystemCheck();
}

void CMainDlg::OnNetworkInfo(const _NetWorkInfo& info) {
  m_bNetProblem = false;
  struct Look {
    QString text;
    const char* colour;
    bool problem;
  };
  const int avg = info.averageMs, failed = info.failedPings;
  const Look latency = avg <= 0    ? Look{"--", "#ee0e0e", true}
                       : avg < 150 ? Look{U8("优秀(%1ms)").arg(avg), "#2eac43", false}
                       : avg < 400 ? Look{U8("良好(%1ms)").arg(avg), "#f5a623", false}
                                   : Look{U8("差(%1ms)").arg(avg), "#ee0e0e", true};
  const Look stability = failed <= 1  ? Look{U8("稳定(失败:%1次)").arg(failed), "#2eac43", false}
                         : failed < 8 ? Look{U8("不稳定(失败:%1次)").arg(failed), "#f5a623", true}
                                      : Look{U8("不通( 失败:%1次)").arg(failed), "#ee0e0e", true};
  SetWindowText(FindChildByName("net_status"), latency.text);
  SetAttribute(FindChildByName("net_status"), "colorText", latency.colour);
  SetWindowText(FindChildByName("net_stabilize"), stability.text);
  SetAttribute(FindChildByName("net_stabilize"), "colorText", stability.colour);
  if (latency.problem || stability.problem) {
    m_bNetProblem = true;
    m_nSysProblem = 1;
  }
}

void CMainDlg::OnNetworkIp(const std::string& ip) {
  SetWindowText(FindChildByName("ipInfo"), W(AnsiToWide(ip)));
  m_bNetDone = true;
  FinishSystemCheck();
}

void CMainDlg::FinishSystemCheck() {
  if (!m_bNetDone || !m_bCpuDone) return;
  SetTabSkin("sysinfo_page_btn", m_nSysProblem != 0 ? "skin_system3" : "skin_system4");
  m_nSysState = m_nSysProblem != 0 ? 3 : 4;
  EnableWindow(FindChildByName("sysinfo_next_btn"), true);
}

void CMainDlg::ShowDeviceTips(int x, int y) {
  if (!m_pDeviceTips || m_nCurPage < 0 || m_nCurPage > 3) return;
  static const char* const kLinks[] = {"sysinfoTips", "videoTips", "speakerTips", "micTips"};
  static const char* const kSkinsOfPage[] = {"skin_sysinfoTips", "skin_cameraTips",
                                             "skin_speakerTips", "skin_micTips"};
  QWidget* link = FindChildByName(kLinks[m_nCurPage]);
  if (!link) return;
  QRect r(link->mapTo(this, QPoint(0, 0)), link->size());
  if (!r.contains(x, y)) {
    if (m_pDeviceTips->isVisible()) m_pDeviceTips->hide();
    setCursor(Qt::ArrowCursor);
    return;
  }
  setCursor(Qt::PointingHandCursor);
  QRect s(mapToGlobal(r.topLeft()), r.size());
  struct Place {
    int dx, dy, w, h;
    bool fromBottom;
  };
  static const Place kPlaces[] = {{0, 0, 400, 276, true},
                                  {0, -181, 384, 181, false},
                                  {-128, -163, 376, 163, false},
                                  {-128, -130, 384, 130, false}};
  const Place& p = kPlaces[m_nCurPage];
  m_pDeviceTips->SetNoticeSkin(kSkinsOfPage[m_nCurPage]);
  m_pDeviceTips->setGeometry(s.left() + p.dx,
                             (p.fromBottom ? s.top() + s.height() : s.top()) + p.dy, p.w, p.h);
  m_pDeviceTips->show();
  m_pDeviceTips->raise();
}

// ---- finish and results ----
void CMainDlg::BuildFinishPage() {
  auto attr = [this](const char* name, const char* a, const char* v) {
    SetAttribute(FindChildByName(name), a, U8(v));
  };
  if (m_nSysState == 4 && m_nCameraState == 4 && m_nSpeakerState == 4 && m_nMicState == 4) {
    attr("finish_icon", "pos", "350,78");
    attr("finish_icon", "skin", "skin_finish_success");
    attr("finish_tips", "pos", "230,[38");
    SetWindowText(FindChildByName("finish_tips"), U8("恭喜你，检测全部通过，棒棒哒！"));
    SetVisible(FindChildByName("finish_error_window"), false);
    for (const char* pic : {"finish_sysinfo", "finish_cam", "finish_speaker", "finish_mic"})
      attr(pic, "skin", "skin_icon_success");
    SetVisible(FindChildByName("again_btn"), false);
    attr("finish_btn", "pos", "385,{0");
    attr("finish_btn", "skin", "skin_btn_finish");
    SetVisible(FindChildByName("finish_btn"), true);
    m_bAllPassed = true;
    return;
  }
  attr("finish_icon", "pos", "350,38");
  attr("finish_icon", "skin", "skin_finish_fail");
  attr("finish_tips", "pos", "252,[12");
  SetWindowText(FindChildByName("finish_tips"), U8("很抱歉，以下检测竟然未通过"));
  SetVisible(FindChildByName("finish_error_window"), true);
  SetVisible(FindChildByName("again_btn"), true);
  attr("finish_btn", "pos", "[20,{0");
  attr("finish_btn", "skin", "skin_btn_finish2");
  SetVisible(FindChildByName("finish_btn"), true);
  m_bAllPassed = false;

  int n = 1;
  auto row = [&](const char* head, const char* error, const char* pic, int state, const char* title,
                 const char* forgot, const char* failed) {
    QWidget* h = FindChildByName(head);
    QWidget* e = FindChildByName(error);
    SetVisible(h, true);
    SetVisible(e, true);
    if (state == 4) {
      SetVisible(h, false);
      SetVisible(e, false);
      attr(pic, "skin", "skin_icon_success");
      return;
    }
    attr(pic, "skin", "skin_icon_fail");
    SetWindowText(h, QString::asprintf("%d", n++) + U8(title));
    if (state == 3 && failed)
      SetWindowText(e, U8(failed));
    else if (state != 3)
      SetWindowText(e, U8(forgot));
  };
  row("finish_sysinfo_head", "finish_sysinfo_error", "finish_sysinfo", m_nSysState, "、系统检测 - ",
      "您忘记 系统检测", nullptr);
  if (m_nSysState == 3) {
    static const char* const kText[8] = {nullptr,
                                         "内存 使用过高",
                                         "cpu 使用过高",
                                         "cpu、内存 使用过高",
                                         "网络连接较差",
                                         "网络连接较差、内存 使用过高",
                                         "网络连接较差、cpu 使用过高",
                                         "网络连接较差、cpu和内存 使用过高"};
    int k = (m_bNetProblem ? 4 : 0) | (m_bCpuProblem ? 2 : 0) | (m_bMemoryProblem ? 1 : 0);
    if (kText[k]) SetWindowText(FindChildByName("finish_sysinfo_error"), U8(kText[k]));
  }
  row("finish_cam_head", "finish_cam_error", "finish_cam", m_nCameraState, "、摄像头检测 - ",
      "您忘记 测试摄像头", "未检测到摄像头画面");
  row("finish_speaker_head", "finish_speaker_error", "finish_speaker", m_nSpeakerState,
      "、扬声器检测 - ", "您忘记 测试扬声器", "您选择听不到");
  row("finish_mic_head", "finish_mic_error", "finish_mic", m_nMicState, "、麦克风检测 - ",
      "您选择 没能量波动", "您选择 没能量波动");
  // The listed rows close up, in their order, so the list has no gaps.
  int y = 6;
  for (const char* head :
       {"finish_sysinfo_head", "finish_cam_head", "finish_speaker_head", "finish_mic_head"}) {
    QWidget* h = FindChildByName(head);
    QString errorName = QString::fromLatin1(head).replace("_head", "_error");
    QWidget* e = FindChildByName(errorName);
    if (!h || !e || h->isHidden()) continue;
    h->move(h->x(), y);
    e->move(e->x(), y);
    y += 36;
  }
}

void CMainDlg::OnFinish() {
  // One question at a time: the open one is answered first.
  if (m_bAsking || m_bDestroyed) return;
  // Every result is written as the check found it, also when all passed.
  m_nResult = m_bAllPassed ? 4 : 3;
  m_nNetWork = m_bNetProblem ? 3 : 4;
  m_nCpu = m_bCpuProblem ? 3 : m_bCpuUnknown ? 1 : 4;
  m_nMemory = m_bMemoryProblem ? 3 : 4;
  m_nCamera = m_nCameraState;
  m_nSpeaker = m_nSpeakerState;
  m_nMic = m_nMicState;
  WriteResultCfg();
  if (m_bAllPassed) {
    CloseDeviceWnd(false);
    return;
  }
  auto untested = [](int s) { return s == 1 || s == 2; };
  int type = (untested(m_nSysState) || untested(m_nCameraState) || untested(m_nSpeakerState))
                 ? CUniversalTipsDlg::kNotFinished
                 : CUniversalTipsDlg::kFailed;
  m_bAsking = true;
  const int answer = askLeave ? askLeave(type) : IDCANCEL;
  m_bAsking = false;
  // The program may have closed while the question was open.
  if (answer == IDOK && !m_bDestroyed) CloseDeviceWnd(false);
}

void CMainDlg::OnAgain() {
  SetTopMost(true);
  SetTabSkin("camera_page_btn", "skin_camera1");
  SetTabSkin("speaker_page_btn", "skin_speaker1");
  SetTabSkin("mic_page_btn", "skin_mic1");
  m_bAllPassed = false;
  m_nCurPage = -1;
  SwitchPage(0);
}

void CMainDlg::InitDeviceCfg() {
  ini file(DeviceIniPath());
  // Volumes run 0..255 and states 1..4: a stored number outside its range is brought inside.
  m_nSpeakerVolume = Clamp(file.ReadInt(L"speaker", L"volume", 127), 0, 255);
  m_nMicVolume = Clamp(file.ReadInt(L"mic", L"volume", 205), 0, 255);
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
    if (file.WriteString(section, key, value)) stored = value;
  };
  auto number = [&file](const wchar_t* section, const wchar_t* key, int value, int& stored,
                        bool& known) {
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
  bool gone = false;
  for (int look = 0; look < 31 && !gone; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !OpenClientProcess();
  }
  if (gone) {
    LogPrint("<%s> normal exit", "CMainDlg::CheckProcessThread");
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Held from look-up to ending, so a pid taken over meanwhile is never hit.
      const platform::ProcessHandle client = OpenClientProcess();
      if (!client) continue;
      LogPrint("<%s> Non-norma exit", "CMainDlg::CheckProcessThread");
      client.Terminate();
      m_bClientKilled = true;
    }
  }
  PostMessage(m_hWnd(), WM_CLOSE_EXE);
}

// ---- link commands ----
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
  LogPrint("<%s>: the recording ended, its file could not be written (%d)", "CMainDlg::CheckRecording", failure);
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

// ---- painting and input ----
void CMainDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawSkin(p, "skin_mask1_png", 0, rect());
}

void CMainDlg::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && e->position().y() < 50) {
    m_bDragging = true;
    m_dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
  }
}
void CMainDlg::mouseMoveEvent(QMouseEvent* e) {
  if (m_bDragging) move(e->globalPosition().toPoint() - m_dragOffset);
}
void CMainDlg::mouseReleaseEvent(QMouseEvent*) { m_bDragging = false; }

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseMove) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->window() == this) {
      QPoint pos = mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      LPARAM l = (pos.x() & 0xffff) | ((pos.y() & 0xffff) << 16);
      bool handled = false;
      ProcessWindowMessage(WM_MOUSEMOVE, 0, l, handled);
    }
  }
  return false;
}

// ---- network-performance session ----
bool CMainDlg::ReadGrsUrl(std::string& url) {
  std::ifstream in(programDir + "qvrtc.json", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value root;
  if (!platform::ParseJson(text.str(), root) || !root.isObject()) return false;
  const Json::Value& grs = root["grs"];
  if (!grs.isObject() || !grs["url"].isString()) return false;
  url = grs["url"].asString();
  return true;
}

void CMainDlg::onConnected(netPerf::CQvNetPerfSesson* session) {
  session->requestServerList();
  LogPrint("%s", "CMainDlg::onConnected");
}

void CMainDlg::onDisConnected(netPerf::CQvNetPerfSesson*) {
  LogPrint("%s", "CMainDlg::onDisConnected");
}

void CMainDlg::onDecisionAddress(netPerf::CQvNetPerfSesson*, const char*, int) {
  LogPrint("%s", "CMainDlg::onDecisionAddress");
}

void CMainDlg::onServerList(netPerf::CQvNetPerfSesson*) {
  char* text = nullptr;
  if (m_pNetPerfTester) m_pNetPerfTester->getTestResult(netPerf::kNetPerfServerListMessage, &text);
  if (text) {
    LogPrint("%s", text);
    // Passed on exactly as the library wrote it; kept until the link is up, so a list measured
    // before the addon listens is not lost.
    if (m_pIocpClient) m_pIocpClient->SendWhenConnected(text);
    m_pNetPerfTester->releaseTestResult(&text);
  }
  PostMessage(g_hMainWnd, WM_SERVER_LIST_RESULT);
}

void CMainDlg::onAuthenticationSuccess(netPerf::CQvNetPerfSesson*) {}

void CMainDlg::onSendTestResultSuccess(netPerf::CQvNetPerfSesson*) {
  LogPrint("%s", "CMainDlg::onSendTestResultSuccess");
}

void CMainDlg::onError(netPerf::CQvNetPerfSesson*, int errType, const char* errorInfo) {
  LogPrint("%s tErrType:%d  errorInfo: %s", "CMainDlg::onError", errType,
           errorInfo ? errorInfo : "");
}

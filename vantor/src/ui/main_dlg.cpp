// The main window: making and ending it, its initialisation, showing and hiding, and moving the
// frameless window by its caption.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

HWND g_hMainWnd = nullptr;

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

void CMainDlg::OnInitDialog() {
  // Display adapters, kept for the "DisplayCard" message below.
  std::vector<std::string> displayCards;
  const bool cardsListed = m_pSysInfo->GetDisplayCards(displayCards) == 0;
  g_hMainWnd = m_hWnd();
  // Link client: the local link to the addon; it posts every received message as
  // WM_IOCP_RECV_MSG.
  static_assert(IocpClient::kRecvMessage == WM_IOCP_RECV_MSG);
  LogPrint("<%s>:m_ptrClient", "CMainDlg::OnInitDialog");
  m_pServedProcess = std::make_shared<ServedProcess>();
  m_pIocpClient = std::make_shared<IocpClient>(
      m_hWnd(), -1, [served = m_pServedProcess](int fd) { served->OnLinkPeer(fd); });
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

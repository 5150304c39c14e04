#pragma once
// Vantor's only main window: the device check with its four test pages and the finish page, its
// window-message map, event map, timers, showing and hiding. Everything runs on the UI thread.
// Its parts live in main_dlg_*.cpp by role: messages and timers, pages, device pages, device.ini,
// the system check, and the link commands.
#include <QMessageBox>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "dialogs.h"
#include "platform/device_watcher.h"
#include "qv_controls.h"
#include "qvlibnetperf/net_perf.h"
#include "services/https_connect_manager.h"
#include "services/iocp_client.h"
#include "services/link_messages.h"
#include "services/media_manager.h"
#include "services/net_work_test.h"
#include "services/served_process.h"
#include "services/sys_info.h"
#include "window_messages.h"

class CMainDlg : public SOUI::SHostWnd, public netPerf::CQvNetPerfSessonEventHandler {
 public:
  CMainDlg();
  ~CMainDlg() override;

  // Builds the window from its layout (hidden); WM_INITDIALOG then runs OnInitDialog.
  void Create();

  LRESULT ProcessWindowMessage(uint32_t msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  bool _HandleEvent(SOUI::EventArgs* evt) override;

  void ShowDeviceWnd(bool show);
  void StopAllTests();
  // The bound upload callback: callable from any thread.
  static void OnUploadFileInfo(const _UploadFileInfo& info, HWND hwnd);

  // Pages.
  void SwitchPage(int page);
  void ShowPage(bool system, bool camera, bool speaker, bool mic, bool finish);
  void ShowDeviceTips(int x, int y);
  // Device pages: lists, selection and the three device tests on the device manager.
  void InitCameraCombox();
  void InitSpeakerCombox(bool showVolume);
  void InitMicCombox(bool showVolume);
  bool OnComboSelChange(SOUI::EventArgs* evt);
  void TestCamera(bool start);
  void TestSpeaker(bool start);
  void TestMic(bool start);
  void OnVolumeIndication(const AgoraVolumeIndication& record);
  void OnCaptureFrame();
  // Finish and results.
  void OnFinish();
  void OnAgain();
  void InitDeviceCfg();
  void ReadDeviceCfg();
  void WriteDeviceCfg();
  void WriteResultCfg();
  void CloseDeviceWnd(bool waitForClient);
  void DispatchClientCommand(const std::string& text);
  void OnStartRecord(const std::string& lessonId);
  void OnUploadFile(const _ClientCommand& cmd);
  void OnUpdateDeviceVolume();
  void CheckProcessThread();
  void OnCloseExe();
  void OnNetworkInfo(const _NetWorkInfo& info);
  void OnNetworkIp(const std::string& ip);
  // The server-selection address from "qvrtc.json" in the program's folder.
  bool ReadGrsUrl(std::string& url);

  // The network-performance session's events, on the library's thread.
  void onConnected(netPerf::CQvNetPerfSesson* session) override;
  void onDisConnected(netPerf::CQvNetPerfSesson* session) override;
  void onDecisionAddress(netPerf::CQvNetPerfSesson* session, const char* url,
                         int decisionType) override;
  void onServerList(netPerf::CQvNetPerfSesson* session) override;
  void onAuthenticationSuccess(netPerf::CQvNetPerfSesson* session) override;
  void onSendTestResultSuccess(netPerf::CQvNetPerfSesson* session) override;
  void onError(netPerf::CQvNetPerfSesson* session, int errType, const char* errorInfo) override;

  // Set before Create (tests): the services the window talks to, the root of the system
  // readings, the recorder plug-in (empty: the program folder's).
  ServiceSettings services = GetServiceSettings();
  std::string sysRoot = "/";
  std::string clipwellPath;
  // The program's folder, where "qvrtc.json" is read.
  std::string programDir = GetModuleDir();
  // Where the camera nodes appear and are listed.
  std::string deviceFolder = "/dev";

  // Read-outs for tests and the screenshot run.
  int CurrentPage() const { return m_nCurPage; }
  int CameraWaitTicks() const { return m_nCameraWaitTicks; }
  int CameraState() const { return m_nCameraState; }
  int SystemState() const { return m_nSysState; }
  int SpeakerState() const { return m_nSpeakerState; }
  int MicState() const { return m_nMicState; }
  bool DeviceListsChanged() const { return m_bDeviceListsChanged; }
  intptr_t NetworkRun() const { return m_pNetWorkTest ? m_pNetWorkTest->CurrentRun() : 0; }
  bool SystemCheckDone() const { return m_bNetDone && m_bCpuDone; }
  bool ProblemFlag(int which) const {
    return which == 1 ? m_bNetProblem : which == 2 ? m_bCpuProblem : m_bMemoryProblem;
  }
  int SpeakerVolume() const { return m_nSpeakerVolume; }
  int MicVolume() const { return m_nMicVolume; }
  CMediaManager* MediaManager() const { return m_pMediaManager.get(); }
  netPerf::CQvNetPerfSesson* NetPerfSession() const { return m_pNetPerfSession; }
  bool ClientKilled() const { return m_bClientKilled; }
  CUniversalTipsDlg* LeaveQuestion() const { return m_pLeaveDlg.data(); }
  bool Destroyed() const { return m_bDestroyed; }
  CProgressBarDlg* ProgressDlg() const { return m_pProgressDlg.get(); }
  CDeviceTips* DeviceTips() const { return m_pDeviceTips.get(); }
  SOUI::VideoPanel* CameraPanel() const;
  void SetCameraFrameArrivedForTesting(bool arrived) { m_bCameraFrameArrived = arrived; }
  void SetDeviceListsChangedForTesting(bool changed) { m_bDeviceListsChanged = changed; }
  void SetProblemFlagsForTesting(bool net, bool cpu, bool memory) {
    m_bNetProblem = net, m_bCpuProblem = cpu, m_bMemoryProblem = memory;
  }
  void SetTestStatesForTesting(int sys, int cam, int speaker, int mic) {
    m_nSysState = sys, m_nCameraState = cam, m_nSpeakerState = speaker, m_nMicState = mic;
  }
  // How message boxes and the leave-anyway question are asked (tests answer them directly).
  // A message box is shown without waiting for it (see ShowNotice).
  std::function<void(const QString& text, const QString& caption)> messageBox;
  // The notices still open, oldest first.
  std::vector<QMessageBox*> OpenNotices() const {
    std::vector<QMessageBox*> open;
    for (const auto& box : m_notices)
      if (box) open.push_back(box.data());
    return open;
  }
  std::function<int(int type)> askLeave;
  // The operating system's camera names that the camera list is checked against.
  std::function<std::vector<std::wstring>()> cameraNames;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  void InitCtrl();
  void OnTimer(uint32_t id);
  void OnUploadProgress(std::unique_ptr<_UploadFileInfo> info);
  void OnDeviceNotify(WPARAM event, const DeviceInterfaceRecord* record);
  void StartDeviceWatch();
  void SetTabSkin(const char* tab, const char* skin);
  void BuildFinishPage();
  void SystemCheck();
  void OnCpuLoad(int load);
  void FinishSystemCheck();
  void SendStartRecordReply(const std::string& path, int code, const std::string& error);
  // Tells the client once when the running recording ended for a write failure.
  void CheckRecording();
  bool FillAudioList(SOUI::CQvCombox* combo, bool speaker, std::wstring& name,
                     std::wstring& selectedId);

  // Controls, found once by name.
  QWidget* m_pPages[5] = {};
  SOUI::CQvButton* m_pTabs[4] = {};
  SOUI::CQvCombox* m_pCameraCombox = nullptr;
  SOUI::CQvCombox* m_pSpeakerCombox = nullptr;
  SOUI::CQvCombox* m_pMicCombox = nullptr;
  SOUI::CQvSliderBar* m_pSpeakerSlider = nullptr;
  SOUI::CQvSliderBar* m_pMicSlider = nullptr;
  SOUI::CSouiRealWndHandler m_realWndHandler;
  SOUI::RealWndParam m_cameraWnd;

  // Page state.
  int m_nCurPage = -1;
  int m_nRequestPage = -1;
  int m_nSysState = 1, m_nCameraState = 1, m_nSpeakerState = 1, m_nMicState = 1;
  int m_nSysProblem = 0;
  bool m_bNetProblem = false, m_bCpuProblem = false, m_bMemoryProblem = false;
  bool m_bAllPassed = false;
  bool m_bCameraFrameArrived = false;
  int m_nCameraWaitTicks = 0;
  QWidget* m_pCurTipsLink = nullptr;

  // Device choice.
  std::wstring m_strCameraName, m_strMicName, m_strSpeakerName;
  std::string m_strRecordPath;  // of the running recording (code page); empty when none runs
  std::wstring m_strCameraId, m_strSpeakerId, m_strMicId;
  int m_nCaptureType = 0;
  int m_nMicVolume = 205, m_nSpeakerVolume = 127;
  // The device choice as device.ini last held it (read or written by us): only what differs
  // from it is written back, so the rest of the file stays as the addon or the user left it.
  struct StoredDeviceCfg {
    std::wstring cameraName, cameraId, speakerName, micName;
    int speakerVolume = 0, micVolume = 0, captureType = 0;
    bool speakerVolumeRead = false, micVolumeRead = false, captureTypeRead = false;
  } m_storedCfg;

  // Results: Result, cpu, memory, netWork, camera, speaker, mic.
  int m_nResult = 1, m_nCpu = 1, m_nMemory = 1, m_nNetWork = 1, m_nCamera = 1, m_nSpeaker = 1,
      m_nMic = 1;

  // Identity of the last link commands.
  std::string m_strUserId, m_strLessonId;

  // Services.
  std::function<void(_UploadFileInfo)> m_uploadCallback;
  std::shared_ptr<CProgressBarDlg> m_pProgressDlg;
  // The classroom client, told of each link peer; made at initialisation, before the link.
  std::shared_ptr<ServedProcess> m_pServedProcess;
  // The local link to the addon; made at initialisation, closed with the window.
  std::shared_ptr<IocpClient> m_pIocpClient;
  std::shared_ptr<CDeviceTips> m_pDeviceTips;
  std::unique_ptr<httpsConnectManager> m_pHttpsManager;
  std::shared_ptr<CNetWorkTest> m_pNetWorkTest;
  std::shared_ptr<CMediaManager> m_pMediaManager;
  std::unique_ptr<CSysInfo> m_pSysInfo;
  // Device arrivals and removals, from initialisation to the destructor.
  std::unique_ptr<platform::DeviceWatcher> m_pDeviceWatcher;
  std::shared_ptr<std::thread> m_pCheckThread;
  // The server list's session and tester, from the constructor to the destructor.
  netPerf::CQvNetPerfSesson* m_pNetPerfSession = nullptr;
  netPerf::CQvNetPerfTester* m_pNetPerfTester = nullptr;
  QPointer<CUniversalTipsDlg> m_pLeaveDlg;
  // The default messageBox: a notice on screen until it is answered or the program closes.
  void ShowNotice(const QString& text, const QString& caption);
  void CloseNotices();
  std::vector<QPointer<QMessageBox>> m_notices;
  bool m_bAsking = false;
  bool m_bDeviceListsChanged = false;
  std::atomic<bool> m_bClientKilled{false};
  bool m_bDestroyed = false;

  // The system check ends once the address and the processor load are both in.
  bool m_bNetDone = false, m_bCpuDone = false;
  bool m_bCpuUnknown = false;

  // Moving the frameless window by its caption.
  QPoint m_dragOffset;
  bool m_bDragging = false;
};

// The process-wide handle of the main window, set while it initialises.
extern HWND g_hMainWnd;

// Our own timer of the system check: the second processor sample, 200 ms after the first.
constexpr uint32_t TIMER_CPU_LOAD = 2;
constexpr uint32_t TIMER_CPU_LOAD_MS = 200;

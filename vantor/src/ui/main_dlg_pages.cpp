// The main window's pages: switching between them, the device tips, and the finish page with
// its results.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

// Moves the window between its pages and turns the state each check leaves behind into the finish
// page and the written result. SwitchPage picks a page; ShowPage shows it, starts its work and
// stops what other pages left running. The checks share one scale of states: 1 or 2 counts as
// untested, 3 as failed, 4 as passed. BuildFinishPage has to run before OnFinish, because it sets
// m_bAllPassed, which decides the result and whether the user is asked before leaving.
void CMainDlg::SetTabSkin(const char* tab, const char* skin) {
  SetAttribute(FindChildByName(tab), "skin", skin);
}

void CMainDlg::SwitchPage(int page) {
  // Stored even when the page stays the same, and before ShowPage, which reads it to decide
  // whether the sound tests may keep running.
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
    // State 2 means the check was left before it ended, so the tab gets its first look back; a
    // check at 3 or 4 keeps its result skin.
    if (m_nSysState == 2) SetTabSkin("sysinfo_page_btn", "skin_system1");
  }
  if (camera) {
    SetTabSkin("camera_page_btn", "skin_camera2");
    // Each showing sets the state back to 2, so an earlier pass or failure is dropped; the speaker
    // and microphone pages do the same.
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
    // The speaker test keeps running when the microphone page is the one asked for; the microphone
    // branch below mirrors this for the way back.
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

void CMainDlg::ShowDeviceTips(int x, int y) {
  // The finish page (4) has no tip, and the tables below hold four entries, so the index must stay
  // within 0 to 3.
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
  // For pages 1 to 3 dy is minus the height, so the tip ends where the link begins: with the
  // link's top at 500, the camera tip starts at 319 and is 181 high. Page 0 hangs its tip from the
  // link's bottom edge.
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

void CMainDlg::BuildFinishPage() {
  auto attr = [this](const char* name, const char* a, const char* v) {
    SetAttribute(FindChildByName(name), a, U8(v));
  };
  if (m_nSysState == 4 && m_nCameraState == 4 && m_nSpeakerState == 4 && m_nMicState == 4) {
    attr("finish_icon", "pos", "350,78");
    attr("finish_icon", "skin", "skin_finish_success");
    // "[38" means 38 below the previous sibling's bottom as it stands at this moment, so a sibling
    // must be moved before the widgets that lean on it.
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
  // Fills one line of the list. A passed check hides its labels and takes no number, so if only
  // camera and microphone are open they become 1 and 2. In state 3 without a failed text the error
  // label is left for the caller to fill.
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
    // Network counts 4, processor 2, memory 1. Network and memory together give 5, the text naming
    // those two; 0 has no text and leaves the label alone.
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
    // isHidden reads the row's own flag, so it also holds while the page is not on screen. Two
    // open rows land at 6 and 42.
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
  // Written before the question, so the results are on record even if the user stays.
  WriteResultCfg();
  if (m_bAllPassed) {
    CloseDeviceWnd(false);
    return;
  }
  auto untested = [](int s) { return s == 1 || s == 2; };
  // An untested microphone alone gives kFailed, in line with its row above, which has one text for
  // both cases.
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
  // -1 matches no page, so SwitchPage(0) cannot return early and the system check starts again.
  m_nCurPage = -1;
  SwitchPage(0);
}

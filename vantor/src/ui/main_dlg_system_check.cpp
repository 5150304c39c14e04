// The system page's check (network, processor, memory) and the media-server list's session.
#include "main_dlg_helpers.h"

using namespace SOUI;
using namespace main_dlg;

// Runs three measurements side by side and joins them into one verdict. SystemCheck resets the
// shared flags, starts the network test and the processor sampling, and judges memory on the spot;
// OnNetworkInfo, OnNetworkIp and OnCpuLoad take the later reports. A problem found on the way sets
// m_nSysProblem, of which FinishSystemCheck asks only whether it is zero. OnNetworkInfo has to
// come before OnNetworkIp, because the address report marks the network part as done. The netPerf
// callbacks stand apart: they request the server list, pass it on and notify g_hMainWnd.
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
  // Cleared before BeginCpuUsage, because a failed start calls OnCpuLoad(-1) at once, which sets
  // it. m_bNetDone is still false then, so the check cannot finish before memory is judged below.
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
  // 1023 MB available is a problem, 1024 is not. Both values start at 0, so figures that are not
  // filled in count as a shortage.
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
  // A load of 70 still passes, 71 does not.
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
  // 149 ms gets the best rating, 150 to 399 is still no problem, 400 is one. A mean of 0 or less
  // is no usable figure and counts as a problem.
  const Look latency = avg <= 0    ? Look{"--", "#ee0e0e", true}
                       : avg < 150 ? Look{U8("优秀(%1ms)").arg(avg), "#2eac43", false}
                       : avg < 400 ? Look{U8("良好(%1ms)").arg(avg), "#f5a623", false}
                                   : Look{U8("差(%1ms)").arg(avg), "#ee0e0e", true};
  // One failed ping is tolerated. Two to seven already count as a problem, although they share the
  // middle colour with a latency that passes.
  const Look stability = failed <= 1 ? Look{U8("稳定(失败:%1次)").arg(failed), "#2eac43", false}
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
  // Whichever of the two reports comes last gets past this line; the earlier one returns here.
  if (!m_bNetDone || !m_bCpuDone) return;
  SetTabSkin("sysinfo_page_btn", m_nSysProblem != 0 ? "skin_system3" : "skin_system4");
  m_nSysState = m_nSysProblem != 0 ? 3 : 4;
  EnableWindow(FindChildByName("sysinfo_next_btn"), true);
}

bool CMainDlg::ReadGrsUrl(std::string& url) {
  std::ifstream in(programDir + "qvrtc.json", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value root;
  // JsonCpp does not accept a key lookup on an array or a number, so each level is checked to be
  // an object first. url is written only on success.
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
    // The text belongs to the tester, so it goes back through the tester's own call and must not
    // be used afterwards.
    m_pNetPerfTester->releaseTestResult(&text);
  }
  // Posted with or without a text, so the receiver hears of the end either way.
  PostMessage(g_hMainWnd, WM_SERVER_LIST_RESULT);
}

void CMainDlg::onAuthenticationSuccess(netPerf::CQvNetPerfSesson*) {}

void CMainDlg::onSendTestResultSuccess(netPerf::CQvNetPerfSesson*) {
  LogPrint("%s", "CMainDlg::onSendTestResultSuccess");
}

void CMainDlg::onError(netPerf::CQvNetPerfSesson*, int errType, const char* errorInfo) {
  // A null pointer for %s is undefined in printf-style formatting, hence the empty text.
  LogPrint("%s tErrType:%d  errorInfo: %s", "CMainDlg::onError", errType,
           errorInfo ? errorInfo : "");
}

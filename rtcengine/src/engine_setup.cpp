// The engine object, its states, the host's configuration calls and the start and stop of
// the engine and of its WebRTC module.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "platform/settings.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- construction

CQvRtcEngineInternal::CQvRtcEngineInternal() {
  LogMgr::GetInstance()->Init(getLogDir() + "qvrtc.log");
  const std::string stars(65, '*');
  QVLOG_INFO("%s", stars.c_str());
  QVLOG_INFO("*    welcome qvrtc :)   AppVer:%s, qvrtcSDKVer:%s, build time : %s",
             reporter_.appVer().c_str(), reporter_.sdkVer().c_str(), "Apr 10 2019 17:11:56");
  QVLOG_INFO("%s", stars.c_str());
  QVLOG_INFO("%s", "NetPerfModule::SetEventHandler");
  m_netPerf.SetEventHandler(this);
}

CQvRtcEngineInternal::~CQvRtcEngineInternal() {
  QVLOG_INFO("CQvRtcEngineInternal::~CQvRtcEngineInternal");
  joinWorker_.Stop();  // first: a join under way uses the socket
  closeGrs();
  stateRequest_.Stop();
  timer_.KillTimer();
  if (CQvSocket* s = m_pWebSocket.exchange(nullptr)) DestroyQvSocket(s);
}

std::string CQvRtcEngineInternal::roomName() const { return room_.roomName(); }

// ---------------------------------------------------------------- room values

void RoomValues::Set(Data d) {
  std::lock_guard<std::mutex> g(m_);
  d_ = std::move(d);
}

RoomValues::Data RoomValues::Get() const {
  std::lock_guard<std::mutex> g(m_);
  return d_;
}

std::string RoomValues::roomName() const {
  std::lock_guard<std::mutex> g(m_);
  return d_.roomName;
}

void RoomValues::ClearRoomName() {
  std::lock_guard<std::mutex> g(m_);
  d_.roomName.clear();
}

const char* RoomValues::roleName() const {
  std::lock_guard<std::mutex> g(m_);
  return RoleName(d_.roleType);
}

void RoomValues::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> g(m_);
  token_ = token;
}

std::string RoomValues::Token(int64_t* duration) const {
  std::lock_guard<std::mutex> g(m_);
  *duration = d_.duration;
  return token_;
}

std::string RoomValues::ServerRoomKey() const {
  std::lock_guard<std::mutex> g(m_);
  return serverRoomKey_;
}

void RoomValues::ClearSession() {
  std::lock_guard<std::mutex> g(m_);
  token_.clear();
  serverRoomKey_.clear();
}

void RoomValues::MarkJoinStart() {
  std::lock_guard<std::mutex> g(m_);
  joinStart_ = std::chrono::steady_clock::now();
}

std::string RoomValues::Joined(const std::string& serverRoomKey,
                               std::chrono::steady_clock::time_point* joinStart) {
  std::lock_guard<std::mutex> g(m_);
  serverRoomKey_ = serverRoomKey;
  *joinStart = joinStart_;
  return d_.roomName;
}

bool CQvRtcEngineInternal::requireClientState(const char* fn, int wanted, int alsoAccepted) {
  int now = m_client_state;
  if (now == wanted || now == alsoAccepted) return true;
  errorReport("%s - error : m_client_state != client_state::%s, current m_client_state = %s", fn,
              clientStateName(wanted), clientStateName(now));
  return false;
}

bool CQvRtcEngineInternal::requireModuleState(const char* fn, int wanted) {
  int now = m_module_state;
  if (now == wanted) return true;
  errorReport("%s - error : m_module_state != module_state::%s, current m_module_state = %s", fn,
              moduleStateName(wanted), moduleStateName(now));
  return false;
}

CQvRtcEngineInternal::WaitOutcome CQvRtcEngineInternal::timedWait(const AutoHandle& ev, int ms) {
  constexpr int kWaitFailed = -1;  // no event to wait on
  auto t0 = std::chrono::steady_clock::now();
  int w = ev ? ev->Wait(ms) : kWaitFailed;
  if (w != AutoEvent::WAIT_OBJECT_0 && w != AutoEvent::WAIT_TIMEOUT)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // abandoned or failed
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  return {w, static_cast<unsigned long>(elapsed)};
}

AutoHandle CQvRtcEngineInternal::armModuleEvent(AutoHandle* slot, const char* fn,
                                                const char* name) {
  QVLOG_INFO("> 1. CreateEvent");
  AutoHandle ev = failEventCreation_ ? nullptr : std::make_shared<AutoEvent>();
  if (!ev) {
    errorReport("%s - %s == nullptr", fn, name);
    setModuleState(module_uninitialized);
    return nullptr;
  }
  setModuleEvent(slot, ev);
  return ev;
}

void CQvRtcEngineInternal::setModuleEvent(AutoHandle* slot, AutoHandle ev) {
  std::lock_guard<std::mutex> g(eventMutex_);
  *slot = std::move(ev);
}

int CQvRtcEngineInternal::moduleWait(const AutoHandle& ev) {
  QVLOG_INFO("> 3. WaitForSingleObject");
  const auto [w, ms] = timedWait(ev, moduleWaitMs_);
  QVLOG_INFO("> 5. WaitForSingleObject returned. errInfo = %s, wait elapsed time = %lu (ms)",
             WaitResultText(w), ms);
  return w;
}

void CQvRtcEngineInternal::closeGrs() {
  report("disConnectToGrs");
  m_netPerf.CloseConnection();
}

void CQvRtcEngineInternal::clearRoomLeftovers() {
  cancelPendingJoin();
  reconnecting_ = false;
  remoteCapReported_ = false;
  room_.ClearSession();
}

void CQvRtcEngineInternal::setEngineState(int to, bool asError) {
  int from = m_engine_state.exchange(to);
  if (asError)
    errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal", engineStateName(from),
                engineStateName(to));
  else
    QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", engineStateName(from),
               engineStateName(to));
}

void CQvRtcEngineInternal::setModuleState(int to) {
  int from = m_module_state.exchange(to);
  QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", moduleStateName(from),
             moduleStateName(to));
}

void CQvRtcEngineInternal::setClientState(int to, bool asError) {
  int from = m_client_state.exchange(to);
  if (asError)
    errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal", clientStateName(from),
                clientStateName(to));
  else
    QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", clientStateName(from),
               clientStateName(to));
}

AutoHandle CQvRtcEngineInternal::getInitEvent() {
  std::lock_guard<std::mutex> g(eventMutex_);
  return m_hEventInitWebrtcModule;
}

AutoHandle CQvRtcEngineInternal::getUninitEvent() {
  std::lock_guard<std::mutex> g(eventMutex_);
  return m_hEventUnitWebrtcModule;
}

int CQvRtcEngineInternal::nextPeerId() {
  static std::atomic<int> counter{0};  // process-wide, shared by publish and subscribe
  return ++counter;
}

// ---------------------------------------------------------------- configuration

void CQvRtcEngineInternal::setConnectRateSvrInfo(const char* url, const char* topic) {
  if (!url || !topic) {
    QVLOG_ERROR("%s - url == nullptr || topic == nullptr",
                "CQvRtcEngineInternal::setConnectRateSvrInfo");
    return;
  }
  kafkaUrl_ = url;
  kafkaTopic_ = topic;
}

void CQvRtcEngineInternal::setGrsUrl(const char* url) {
  if (!url) {
    QVLOG_ERROR("%s - url == nullptr", "CQvRtcEngineInternal::setGrsUrl");
    return;
  }
  m_strGrsUrl = url;
}

bool CQvRtcEngineInternal::setCallback(QVRTC::IRtcEngineEventHandler* handler,
                                       QVRTC::IPacketObserver* observer) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::setCallback");
  m_plEngineEvent = handler;
  packetObserver_ = observer;
  return true;
}

bool CQvRtcEngineInternal::setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) {
  return m_netPerf.setNetworkNodePerfList(list, count);
}

// ---------------------------------------------------------------- engine and module set-up

bool CQvRtcEngineInternal::initEngine() {
  const char* fn = "CQvRtcEngineInternal::initEngine";
  QVLOG_INFO("## %s ##", fn);
  if (m_engine_state != engine_stoped) {
    QVLOG_ERROR(
        "%s - error : m_engine_state != engine_state::engine_stoped, current m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    return false;
  }
  reporter_.NewRun();
  // Reports built before this point (also those of an earlier run) go out now.
  reporter_.queue().start(kafkaUrl_, kafkaTopic_);
  report("initEngine");
  setEngineState(engine_starting);
  QVLOG_INFO("%s - Create m_pWebRtcManager!", fn);
  if (!m_pManager) m_pManager = GetWebrtcManager();
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr) {
    setEngineState(engine_stoped);
    return false;
  }
  bool ok = mgr->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo());
  QVLOG_INFO("%s - m_pManager->ManagerInit() called ! return value = %d", fn, ok);
  if (!ok) {
    errorReport("%s - m_pManager->ManagerInit() failed!", fn);
    setEngineState(engine_stoped);
    return false;
  }
  mgr->RegisterObserver(this);
  stateRequest_.SetHandler(this);
  setEngineState(engine_started);
  report("initEngineSuccess");
  return true;
}

bool CQvRtcEngineInternal::initModule() {
  const char* fn = "CQvRtcEngineInternal::initModule";
  QVLOG_INFO("## %s ##", fn);
  report("initModule");
  if (m_engine_state != engine_started) {
    errorReport(
        "%s - error : m_engine_state != engine_state::engine_started, current m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    return false;
  }
  if (!requireModuleState(fn, module_uninitialized)) return false;
  setModuleState(module_initializing);
  QVLOG_INFO("%s - Create m_pWebSocket!", fn);
  if (!m_pWebSocket) {
    report("beginCreateQvSocket");
    m_pWebSocket = CreateQvSocket(this);
    report("endCreateQvSocket");
  }
  AutoHandle ev = armModuleEvent(&m_hEventInitWebrtcModule, fn, "m_hEventInitWebrtcModule");
  if (!ev) return false;
  auto forget = [&] { setModuleEvent(&m_hEventInitWebrtcModule, nullptr); };
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->SetFrameCallback(this);
    QVLOG_INFO("%s - m_pManager->SetFrameCallback() called ! return value = %d", fn, r);
    r = mgr->KernelCreate(0, 0);
    QVLOG_INFO("> 2. %s - m_pManager->KernelCreate() called ! return value = %d", fn, r);
    if (!r) {
      errorReport("%s - m_pManager->KernelCreate() failed!", fn);
      forget();
      setModuleState(module_uninitialized);
      return false;
    }
  }
  const int w = moduleWait(ev);
  // A start event that arrives after this point no longer finds a waiting set-up.
  forget();
  if (w == AutoEvent::WAIT_TIMEOUT) {
    int expected = module_initializing;
    if (m_module_state.compare_exchange_strong(expected, module_uninitialized)) {
      errorReport("%s - m_pManager->KernelCreate() NOT RETURN", fn);
      QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
                 moduleStateName(module_initializing));
      return false;
    }
  }
  if (m_module_state == module_initialized) {
    QVLOG_INFO("%s - m_pManager->KernelCreate() Return success!", fn);
    stateRequest_.Start();
    report("initModuleSuccess");
    return true;
  }
  // The manager reported that the module failed to start (host error 31).
  errorReport("%s - WebRTC module failed to start, current m_module_state = %s", fn,
              moduleStateName(m_module_state));
  return false;
}

bool CQvRtcEngineInternal::unInitEngine() {
  const char* fn = "CQvRtcEngineInternal::unInitEngine";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitEngine");
  closeGrs();
  if (m_engine_state != engine_started) {
    errorReport(
        "%s - error : m_engine_state != engine_state::engine_started, current m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    return false;
  }
  setEngineState(engine_stoping);
  bool result = true;
  if (CWebrtc_Manager* mgr = m_pManager) {
    result = mgr->ManagerUnInit();
    QVLOG_INFO("%s - m_pManager->ManagerUnInit() called ! return value = %d", fn, result);
    if (!result) errorReport("%s - m_pManager->ManagerUnInit() failed!", fn);
  }
  setEngineState(engine_stoped);
  m_plEngineEvent = nullptr;
  report("unInitEngineSuccess");
  if (m_engine_state != engine_stoped) {
    errorReport(
        "%s - error in engine stoped! : m_engine_state != engine_state::engine_stoped, current "
        "m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    m_engine_state = engine_stoped;
  }
  if (m_module_state != module_uninitialized) {
    errorReport(
        "%s - error in engine stoped! : m_module_state != module_state::module_uninitialized, "
        "current m_module_state = %s",
        fn, moduleStateName(m_module_state));
    m_module_state = module_uninitialized;
  }
  if (m_client_state != client_leaved) {
    errorReport(
        "%s - error in engine stoped! : m_client_state != client_state::client_leaved, current "
        "m_client_state = %s",
        fn, clientStateName(m_client_state));
    stopStateRequest();
    m_client_state = client_leaved;
    clearStatistics();
    // The room is gone with the engine: its signalling connection must not outlive it, or
    // every later join finds the socket busy.
    if (CQvSocket* sock = m_pWebSocket) sock->disConnect();
    m_listRemoteStreams.TakeAll();
    RtcStreamInfo local;
    local.type = TYPE_PUBLISH;
    RtcRoomInfo.Set(local);
    room_.ClearRoomName();
  }
  clearRoomLeftovers();
  // Stopped last, so the reports of this call are sent with the rest (within the bound).
  reporter_.queue().stop();
  return result;
}

bool CQvRtcEngineInternal::unInitModule() {
  const char* fn = "CQvRtcEngineInternal::unInitModule";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitModule");
  closeGrs();
  if (!requireModuleState(fn, module_initialized)) return false;
  setModuleState(module_uninitializing);
  stateRequest_.Stop();
  AutoHandle ev = armModuleEvent(&m_hEventUnitWebrtcModule, fn, "m_hEventUnitWebrtcModule");
  if (!ev) return false;
  auto forget = [&] { setModuleEvent(&m_hEventUnitWebrtcModule, nullptr); };
  QVLOG_INFO("> 2. KernelDestroy()");
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->KernelDestroy();
    QVLOG_INFO("%s - m_pManager->KernelDestroy() called ! return value = %d", fn, r);
    if (!r) {
      errorReport("%s - m_pManager->KernelDestroy() failed !", fn);
      forget();
      setModuleState(module_uninitialized);
      return false;
    }
  }
  const int w = moduleWait(ev);
  forget();
  reconnecting_ = false;
  QVLOG_INFO("> 7. Finish!");
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->KernelDestroy() NOT RETURN!", fn);
    QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
               moduleStateName(m_module_state));
    m_module_state = module_uninitialized;
    return false;
  }
  report("unInitModuleSuccess");
  return true;
}

}  // namespace qvrtc

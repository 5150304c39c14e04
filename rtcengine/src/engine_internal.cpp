/*
 * Runs a classroom WebRTC session between a host application, a signalling socket, a media manager
 * and a server-selection module. Host calls check and move three state values (engine, module,
 * client) and then start work whose outcome comes back as callbacks on the same object. The
 * expected order is initEngine, initModule, joinRoom, publish or subscribe, then leaveRoom,
 * unInitModule and unInitEngine. Each stream record ties a socket stream id to a manager peerId,
 * and through that pair offers and candidates go out and answers come in. Blocking calls wait on
 * an AutoEvent that a manager event sets, while room fields used across callbacks are guarded by
 * roomMutex_.
 */
#include "engine_internal.h"

#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "log_mgr.h"
#include "platform/json.h"
#include "sys_helpers.h"

namespace qvrtc {

namespace {
constexpr const char* kReconnectNote =
    "[Note] Receiving this information only indicates that the automatic reconnection is "
    "successful at the signaling layer. If already in the classroom, audio and video may not be "
    "100%% restored, subsequent versions will provide better solutions!";

std::string CompactJson(const Json::Value& v) { return platform::ToCompactJson(v); }

// Shared by all engine objects in the process, so two engines never hand out the same peerId.
// nextPeerId increments before returning, so the first id is 1 and 0 is left to mean that a stream
// has no peer connection.
std::atomic<int> g_peerIdCounter{0};

// Up to five devices of one kind as [{"id","name"}], and the current one's id.
Json::Value DeviceList(const std::function<int(TWebrtc_DeviceInfo*, int)>& fill,
                       std::string* currentId,
                       const std::function<bool(TWebrtc_DeviceInfo*)>& current) {
  Json::Value list(Json::arrayValue);
  // The vector value-initialises its five entries, so fields that fill leaves untouched read as
  // empty text.
  std::vector<TWebrtc_DeviceInfo> entries(5);
  int n = fill(entries.data(), 5);
  // Both limits matter: a count above five is cut to the buffer size, and a zero or negative count
  // gives an empty array.
  for (int i = 0; i < n && i < 5; ++i) {
    Json::Value d(Json::objectValue);
    // strnlen stops at the end of the fixed field, so an id that fills it without a terminating
    // zero is still read within bounds. The name below is handled the same way.
    d["id"] = std::string(entries[i].id, strnlen(entries[i].id, sizeof entries[i].id));
    d["name"] = std::string(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name));
    list.append(d);
  }
  TWebrtc_DeviceInfo cur{};
  // When there is no current device, *currentId keeps what the caller put in it, which in
  // DeviceReportPara is an empty string.
  if (current(&cur)) *currentId = std::string(cur.id, strnlen(cur.id, sizeof cur.id));
  return list;
}

// Builds the "deviceInfo" payload that joinRoom reports: one object under "devices" with cameras,
// microphones and speakers. If the audio or video interface is null, the matching list key is left
// out, but the current-id key is still written with an empty value.
std::string DeviceReportPara() {
  IWebrtcAudioDevice* audio = GetWebrtcAudio();
  IWebrtcVideoDevice* video = GetWebrtcVideo();
  Json::Value devices(Json::objectValue);
  std::string camId, micId, spkId;
  IWebrtcAudioDevice* a = audio;
  IWebrtcVideoDevice* v = video;
  Json::Value cams(Json::objectValue), mics(Json::objectValue), spks(Json::objectValue);
  if (video) {
    cams["camera_devices"] =
        DeviceList([v](TWebrtc_DeviceInfo* e, int n) { return v->Cameras(e, n); }, &camId,
                   [v](TWebrtc_DeviceInfo* e) { return v->CurrentCamera(e); });
  }
  if (audio) {
    mics["microphone_devices"] =
        DeviceList([a](TWebrtc_DeviceInfo* e, int n) { return a->RecordingDevices(e, n); }, &micId,
                   [a](TWebrtc_DeviceInfo* e) { return a->CurrentRecordingDevice(e); });
    spks["speaker_devices"] =
        DeviceList([a](TWebrtc_DeviceInfo* e, int n) { return a->PlayoutDevices(e, n); }, &spkId,
                   [a](TWebrtc_DeviceInfo* e) { return a->CurrentPlayoutDevice(e); });
  }
  // The ids are copied only now because the DeviceList calls above fill them in as a side effect.
  cams["cur_camera_id"] = camId;
  mics["cur_microphone_id"] = micId;
  spks["cur_speaker_id"] = spkId;
  devices["cameras"] = cams;
  devices["microphones"] = mics;
  devices["speakers"] = spks;
  Json::Value para(Json::objectValue);
  para["devices"] = devices;
  return CompactJson(para);
}

const char* TF(bool b) { return b ? "true" : "false"; }
}  // namespace

// ---------------------------------------------------------------- StateRequestThread

void StateRequestThread::Start() {
  // Ends a thread from an earlier Start first. Replacing thread_ while it still held a joinable
  // std::thread would terminate the process.
  Stop();
  {
    std::lock_guard<std::mutex> g(m_);
    // Stop leaves stop_ set, so it has to be cleared before the new thread exists; otherwise Run
    // would leave at its first check.
    stop_ = false;
  }
  thread_ = std::make_shared<std::thread>([this] { Run(); });
}

// Ends the worker and waits for it; without a thread it does nothing, so repeated calls are fine.
// It must not be called from the worker itself, because a thread cannot join itself. The flag is
// set under m_ so that the worker cannot miss it between testing its condition and going to sleep.
void StateRequestThread::Stop() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    started_ = true;
  }
  cv_.notify_all();
  // Blocks until Run has returned, so once Stop is done no further onStateRequest call comes from
  // this thread.
  thread_->join();
  thread_.reset();
  // Puts the switch back to off, so a later Start parks the new worker until SetStarted(true) is
  // called.
  std::lock_guard<std::mutex> g(m_);
  started_ = false;
}

// Turns the periodic requests on or off without ending the thread. Turning them off does not cut
// short a running interval, as that wait looks only at stop_; the worker finishes the interval and
// then parks at its first wait. If no thread exists yet, the value is kept and applies once Start
// creates one.
void StateRequestThread::SetStarted(bool started) {
  {
    std::lock_guard<std::mutex> g(m_);
    started_ = started;
  }
  cv_.notify_all();
}

// Worker loop: park until switched on, call the handler once, wait one interval, repeat. The first
// request therefore goes out at once, not after an interval.
void StateRequestThread::Run() {
  QVLOG_INFO("The tFrontState struct request thread has been started");
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [&] { return started_ || stop_; });
    if (stop_) break;
    // The handler runs while m_ is held. It must not call Start, Stop or SetStarted on this
    // object, since each of them may lock the same non-recursive mutex, and other threads making
    // those calls wait until the handler returns.
    if (auto* h = handler_.load()) h->onStateRequest();
    // Sleep one interval, but wake at once for a stop.
    cv_.wait_for(l, std::chrono::milliseconds(interval_.load()), [&] { return stop_; });
    if (stop_) break;
  }
  l.unlock();
  QVLOG_INFO("The tFrontState struct request thread has been exited");
}

// ---------------------------------------------------------------- construction

CQvRtcEngineInternal::CQvRtcEngineInternal() {
  // Comes first because the lines below already log. The file name is appended without a
  // separator, so getLogDir has to supply one at the end of its text.
  LogMgr::GetInstance()->Init(getLogDir() + "qvrtc.log");
  appVer_ = getHostExeVersion();
  sdkVer_ = getDllVersion();
  const std::string stars(65, '*');
  QVLOG_INFO("%s", stars.c_str());
  QVLOG_INFO("*    welcome qvrtc :)   AppVer:%s, qvrtcSDKVer:%s, build time : %s", appVer_.c_str(),
             sdkVer_.c_str(), "Apr 10 2019 17:11:56");
  QVLOG_INFO("%s", stars.c_str());
  QVLOG_INFO("%s", "NetPerfModule::SetEventHandler");
  m_netPerf.SetEventHandler(this);
}

// The order matters: close the selection connection that has this object as its handler, join the
// worker that calls onStateRequest on it, and only then destroy the socket. No leaveRoom or unInit
// call is made here, so the host has to do those steps beforehand.
CQvRtcEngineInternal::~CQvRtcEngineInternal() {
  QVLOG_INFO("CQvRtcEngineInternal::~CQvRtcEngineInternal");
  m_netPerf.CloseConnection();
  stateRequest_.Stop();
  // The exchange takes the pointer out in one step, so it is destroyed once and later reads of the
  // member see null.
  if (CQvSocket* s = m_pWebSocket.exchange(nullptr)) DestroyQvSocket(s);
}

// Returns a copy made under the lock, because joinRoom and leaveRoomImpl rewrite the string.
std::string CQvRtcEngineInternal::roomName() const {
  std::lock_guard<std::mutex> g(roomMutex_);
  return roomName_;
}

// ---------------------------------------------------------------- reports and states

void CQvRtcEngineInternal::report(const char* eventName, const std::string& para) {
  // Reads the room name through roomName(), which locks roomMutex_. That mutex is not recursive,
  // so neither report, reportUid nor errorReport may be called while it is held; the blocks that
  // touch room fields therefore close before anything is reported.
  reports_.Queue({eventName, roomName(), RtcRoomInfo.uid(), para});
}

// Used for events about one particular stream: the uid in the payload is that of the stream, while
// report adds the local uid to the entry by itself.
void CQvRtcEngineInternal::reportUid(const char* eventName, uint32_t uid) {
  Json::Value p(Json::objectValue);
  p["uid"] = uid;
  report(eventName, CompactJson(p));
}

// Sends one formatted text two ways: to the local log and, as an "errorInfo" event, to the report
// queue. It does not tell the host; callers that want that call onError on the handler themselves.
void CQvRtcEngineInternal::errorReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted once and then reused, because a va_list cannot be walked a second time without
  // va_copy. The text is limited by LogMgr::kLineBuffer.
  std::string text = FormatCut(LogMgr::kLineBuffer, format, args);
  va_end(args);
  // Passed as an argument and not as the format, so percent signs in the finished text are not
  // interpreted again.
  QVLOG_ERROR("%s", text.c_str());
  Json::Value p(Json::objectValue);
  p["error"] = text;
  report("errorInfo", CompactJson(p));
}

// Stores the new state unconditionally and logs the old one that the exchange returned. Whether
// the step is allowed must be checked by the caller. With asError the same line also goes to the
// report queue.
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

// Suited to steps that the caller already owns, such as falling back to client_leaved after a
// failed join. Where two threads may compete for a step, as in joinRoom_aux and leaveRoomImpl, a
// compare-exchange on m_client_state is used instead.
void CQvRtcEngineInternal::setClientState(int to, bool asError) {
  int from = m_client_state.exchange(to);
  if (asError)
    errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal", clientStateName(from),
                clientStateName(to));
  else
    QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", clientStateName(from),
               clientStateName(to));
}

// Hands out a shared handle, so the event stays alive while onModuleEvent sets it even if
// initModule drops the member at the same moment. Null means that no set-up is waiting.
AutoHandle CQvRtcEngineInternal::getInitEvent() {
  std::lock_guard<std::mutex> g(eventMutex_);
  return m_hEventInitWebrtcModule;
}

// The same arrangement as getInitEvent, for a waiting unInitModule.
AutoHandle CQvRtcEngineInternal::getUninitEvent() {
  std::lock_guard<std::mutex> g(eventMutex_);
  return m_hEventUnitWebrtcModule;
}

int CQvRtcEngineInternal::nextPeerId() { return ++g_peerIdCounter; }

// ---------------------------------------------------------------- configuration

void CQvRtcEngineInternal::setConnectRateSvrInfo(const char* url, const char* topic) {
  // Both values are needed; if either is null, the earlier pair stays unchanged.
  if (!url || !topic) {
    QVLOG_ERROR("%s - url == nullptr || topic == nullptr",
                "CQvRtcEngineInternal::setConnectRateSvrInfo");
    return;
  }
  kafkaUrl_ = url;
  kafkaTopic_ = topic;
}

// An empty text is accepted here; joinRoom then skips server selection and joins through the
// server URL it was given.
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
  // Either pointer may be null, since the users of both test them before a call. unInitEngine
  // clears the handler and leaveRoom clears the observer, so the host has to call setCallback
  // again before the next round that needs them. Both objects are held as raw pointers and must
  // outlive their use here.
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
  // Refuses a second start. The failure paths below go back to engine_stoped, because otherwise
  // this test would block every later attempt.
  if (m_engine_state != engine_stoped) {
    QVLOG_ERROR(
        "%s - error : m_engine_state != engine_state::engine_stoped, current m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    return false;
  }
  sdkInstanceSign_ = makeGuidText();
  appVer_ = getHostExeVersion();
  sdkVer_ = getDllVersion();
  // The report queue (Kafka) takes its copies of kafkaUrl_ and kafkaTopic_ here.
  report("initEngine");
  setEngineState(engine_starting);
  QVLOG_INFO("%s - Create m_pWebRtcManager!", fn);
  // The manager pointer is kept when the engine is stopped, so a later start reuses it.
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
  // Done after ManagerInit has succeeded; from here on, manager events can reach onEvent.
  mgr->RegisterObserver(this);
  // The worker thread is not running yet. initModule starts it, so the handler is in place before
  // the first request.
  stateRequest_.SetHandler(this);
  setEngineState(engine_started);
  report("initEngineSuccess");
  return true;
}

// Makes an asynchronous kernel start look synchronous: it publishes an event, calls KernelCreate
// and blocks until onModuleEvent sets the event or the time runs out. The outcome is read from
// m_module_state and not from the wake-up, because a failed start sets the event too.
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
  if (m_module_state != module_uninitialized) {
    errorReport(
        "%s - error : m_module_state != module_state::module_uninitialized, current m_module_state "
        "= %s",
        fn, moduleStateName(m_module_state));
    return false;
  }
  // Must come before KernelCreate: onModuleEvent accepts a start result only while the state is
  // module_initializing.
  setModuleState(module_initializing);
  QVLOG_INFO("%s - Create m_pWebSocket!", fn);
  // unInitModule leaves the socket in place, so a second set-up reuses it.
  if (!m_pWebSocket) {
    report("beginCreateQvSocket");
    m_pWebSocket = CreateQvSocket(this);
    report("endCreateQvSocket");
  }
  QVLOG_INFO("> 1. CreateEvent");
  // The testing_ switch gives a null handle, which lets a test walk the failure path below.
  AutoHandle ev = testing_.failEventCreation ? nullptr : std::make_shared<AutoEvent>();
  if (!ev) {
    errorReport("%s - m_hEventInitWebrtcModule == nullptr", fn);
    setModuleState(module_uninitialized);
    return false;
  }
  {
    // Published before KernelCreate, since the start result may arrive while that call is still
    // running and would otherwise find no event to set.
    std::lock_guard<std::mutex> g(eventMutex_);
    m_hEventInitWebrtcModule = ev;
  }
  // Clears only the member; the local ev keeps the event alive for the wait. It has to run on each
  // way out after the event was published, or a later result would signal a set-up that is over.
  auto forget = [&] {
    std::lock_guard<std::mutex> g(eventMutex_);
    m_hEventInitWebrtcModule.reset();
  };
  if (CWebrtc_Manager* mgr = m_pManager) {
    // A refused frame callback is logged but does not stop the set-up.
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
  QVLOG_INFO("> 3. WaitForSingleObject");
  auto t0 = std::chrono::steady_clock::now();
  // Blocks the calling thread for up to initWaitMs. The result has to be delivered by a different
  // thread, so initModule must not be called from the one that brings manager events.
  int w = ev->Wait(testing_.initWaitMs);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  QVLOG_INFO("> 5. WaitForSingleObject returned. errInfo = %s, wait elapsed time = %lu (ms)",
             WaitResultText(w), static_cast<unsigned long>(ms));
  // A start event that arrives after this point no longer finds a waiting set-up.
  forget();
  if (w == AutoEvent::WAIT_TIMEOUT) {
    // Settles the race between the time-out and a start event arriving at the last moment. If the
    // state is still module_initializing, this call takes it back and fails. If onModuleEvent has
    // already stored module_initialized, the exchange fails and the code goes on to the success
    // branch, although the wait had timed out.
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
    // The worker starts parked and makes no requests until startStateRequest switches it on.
    stateRequest_.Start();
    report("initModuleSuccess");
    return true;
  }
  // The manager reported that the module failed to start (host error 31).
  errorReport("%s - WebRTC module failed to start, current m_module_state = %s", fn,
              moduleStateName(m_module_state));
  // No state change is needed here: onModuleEvent already moved the state back when it handled the
  // failed start.
  return false;
}

// Stops the manager and puts all three states back to their resting values. A failed ManagerUnInit
// makes the result false, but the shutdown still runs to its end.
bool CQvRtcEngineInternal::unInitEngine() {
  const char* fn = "CQvRtcEngineInternal::unInitEngine";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitEngine");
  // Placed before the state check, so the selection connection is closed even when the call is
  // refused.
  m_netPerf.CloseConnection();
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
  // Cleared after ManagerUnInit, so events raised during that call can still reach the host.
  m_plEngineEvent = nullptr;
  report("unInitEngineSuccess");
  // setEngineState has just stored engine_stoped, so this branch is taken only if another thread
  // changed the state in between.
  if (m_engine_state != engine_stoped) {
    errorReport(
        "%s - error in engine stoped! : m_engine_state != engine_state::engine_stoped, current "
        "m_engine_state = %s",
        fn, engineStateName(m_engine_state));
    m_engine_state = engine_stoped;
  }
  // For a module that was not shut down, or a client that has not left, only the state value is
  // put back here. The kernel is not destroyed, the worker is not stopped and no peer connection
  // is closed, so unInitModule and leaveRoom belong before this call.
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
    m_client_state = client_leaved;
  }
  return result;
}

// Counterpart of initModule: it asks the manager to destroy the kernel and blocks until
// onModuleEvent reports the end or the wait times out. It needs a fully started module and refuses
// any other state.
bool CQvRtcEngineInternal::unInitModule() {
  const char* fn = "CQvRtcEngineInternal::unInitModule";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitModule");
  m_netPerf.CloseConnection();
  if (m_module_state != module_initialized) {
    errorReport(
        "%s - error : m_module_state != module_state::module_initialized, current m_module_state = "
        "%s",
        fn, moduleStateName(m_module_state));
    return false;
  }
  // Has to be stored before KernelDestroy, because the stop handling in onModuleEvent moves on to
  // module_uninitialized only from this state.
  setModuleState(module_uninitializing);
  // Joins the worker before the kernel goes away, so no RequestState call from it can overlap with
  // KernelDestroy.
  stateRequest_.Stop();
  QVLOG_INFO("> 1. CreateEvent");
  AutoHandle ev = testing_.failEventCreation ? nullptr : std::make_shared<AutoEvent>();
  if (!ev) {
    errorReport("%s - m_hEventUnitWebrtcModule == nullptr", fn);
    setModuleState(module_uninitialized);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(eventMutex_);
    // Published before KernelDestroy for the same reason as in initModule: the answer may come
    // while the call is still running.
    m_hEventUnitWebrtcModule = ev;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(eventMutex_);
    m_hEventUnitWebrtcModule.reset();
  };
  QVLOG_INFO("> 2. KernelDestroy()");
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->KernelDestroy();
    QVLOG_INFO("%s - m_pManager->KernelDestroy() called ! return value = %d", fn, r);
    if (!r) {
      errorReport("%s - m_pManager->KernelDestroy() failed !", fn);
      forget();
      // Even a refused destroy ends in module_uninitialized, which lets initModule be called
      // again.
      setModuleState(module_uninitialized);
      return false;
    }
  }
  QVLOG_INFO("> 3. WaitForSingleObject");
  auto t0 = std::chrono::steady_clock::now();
  int w = ev->Wait(testing_.initWaitMs);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  QVLOG_INFO("> 5. WaitForSingleObject returned. errInfo = %s, wait elapsed time = %lu (ms)",
             WaitResultText(w), static_cast<unsigned long>(ms));
  forget();
  // Without this, the first connection after a new set-up would be taken for a reconnection in
  // onConnected.
  reconnecting_ = false;
  QVLOG_INFO("> 7. Finish!");
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->KernelDestroy() NOT RETURN!", fn);
    QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
               moduleStateName(m_module_state));
    // After a time-out the state is set here directly. A late stop event then finds no
    // module_uninitializing to replace and changes nothing.
    m_module_state = module_uninitialized;
    return false;
  }
  // A stop-failed event ends the wait as well, so true means that an answer came in time. The host
  // learns of the failed stop through error 32.
  report("unInitModuleSuccess");
  return true;
}

// ---------------------------------------------------------------- join and leave

bool CQvRtcEngineInternal::joinRoom(const char* serverUrl, const char* connType,
                                    const char* roomName, int roomType, const char* userName,
                                    int uid, int roleType, int64_t duration, const char* platform,
                                    const char* clientVersion, const char* clientBuildInfo) {
  const char* fn = "CQvRtcEngineInternal::joinRoom";
  QVLOG_INFO("## %s ##", fn);
  // Only these four arguments are required. The server URL, platform and version texts may be null
  // and are turned into empty strings further down.
  if (!userName || !roomName || roomType == 0 || roleType == 0) {
    errorReport(
        "%s - error : userName == NULL || roomName == NULL || qvRoomType == TYPE_UNKNOWN || "
        "qvRoleType == ROLE_UNKNOWN",
        fn);
    return false;
  }
  // The comparison is exact and case-sensitive: "http" gives 1, "https" gives 2, and null or
  // "HTTPS" stays 0 and is refused.
  int ct = 0;
  if (connType && std::strcmp(connType, "http") == 0)
    ct = 1;
  else if (connType && std::strcmp(connType, "https") == 0)
    ct = 2;
  if (ct == 0) {
    errorReport("joinRoom failed, connType == enumUnknown");
    return false;
  }
  // A room that is joined or being joined keeps its own name and uid.
  if (m_client_state != client_leaved) {
    errorReport(
        "%s - error : m_client_state != client_state::client_leaved, current m_client_state = %s",
        fn, clientStateName(m_client_state));
    return false;
  }
  auto s = [](const char* p) { return p ? std::string(p) : std::string(); };
  QVLOG_INFO("%s - Initialize room, user and connection information.", fn);
  {
    // Stored under the lock because a join that goes through server selection is finished later by
    // onDecisionAddress or onGRSError, which read these fields back.
    std::lock_guard<std::mutex> g(roomMutex_);
    serverUrl_ = s(serverUrl);
    roomName_ = roomName;
    userName_ = userName;
    platform_ = s(platform);
    clientVersion_ = s(clientVersion);
    clientBuildInfo_ = s(clientBuildInfo);
    roleType_ = roleType;
    duration_ = duration;
    roomType_ = roomType;
    connType_ = ct;
  }
  // The signed uid is kept as unsigned, so -1 would become 4294967295.
  RtcRoomInfo.setUid(static_cast<uint32_t>(uid));
  RtcRoomInfo.setTypePublish();

  Json::Value ver(Json::objectValue);
  ver["appVer"] = appVer_;
  ver["platform"] = getOsName();
  ver["sdkVer"] = sdkVer_;
  report("sdkVer", CompactJson(ver));
  report("deviceInfo", DeviceReportPara());

  // Joins directly with the values of this call. It captures by reference and must therefore not
  // be kept beyond joinRoom.
  auto bypass = [&](const std::string& url) {
    return joinRoom_aux(url, ct, roomName, roomType, userName, RtcRoomInfo.uid(), roleType,
                        duration, s(platform), s(clientVersion), s(clientBuildInfo));
  };
  // The client state does not move until joinRoom_aux, so a second joinRoom can get this far while
  // selection is still under way. In that case no new selection is started: the URL already
  // decided is used, or the caller's server URL if there is none.
  if (!m_netPerf.IsIdle()) {
    std::string cached = m_netPerf.DecisionUrl();
    if (cached.empty()) {
      errorReport("%s - Local cache url is EMPTY, Attempting to rejoin the room bypass GRS......",
                  fn);
      return bypass(s(serverUrl));
    }
    report("useCacheUrl");
    QVLOG_INFO("%s - useCacheUrl, url = %s", fn, cached.c_str());
    return bypass(cached);
  }
  // With no nodes to choose from, selection is pointless and the caller's server URL is used.
  if (m_netPerf.NodeListEmpty()) {
    errorReport(
        "%s - The Server node list is Empty, Attempting to rejoin the room bypass GRS......", fn);
    return bypass(s(serverUrl));
  }
  QVLOG_INFO("%s - Connecting to the GRS", fn);
  GrsAuthInfo auth;
  auth.lessonId = roomName;
  auth.uid = RtcRoomInfo.uid();
  auth.role = RoleName(roleType);
  auth.duration = duration;
  auth.clientVersion = s(clientVersion);
  // Set before OpenConnection so that the details of this lesson and user are in place when the
  // connection opens.
  m_netPerf.SetAuthInfo(auth);
  QVLOG_INFO("%s", "NetPerfModule::SetAuthInfo");
  report("beginOpenConnectionToGrs");
  // The fallback is put off until after the "endOpenConnectionToGrs" report, so that each begin
  // event has its matching end event.
  bool failed = false;
  if (m_strGrsUrl.empty()) {
    errorReport("%s - m_strGrsUrl == nullptr, Attempting to rejoin the room bypass GRS......", fn);
    failed = true;
  } else if (!m_netPerf.OpenConnection(m_strGrsUrl)) {
    errorReport(
        "%s - m_netPerf.OpenConnection failed, Attempting to rejoin the room bypass GRS......", fn);
    failed = true;
  }
  report("endOpenConnectionToGrs");
  if (failed) return bypass(s(serverUrl));
  // True means only that selection has begun. The client state is still client_leaved here, and
  // the join continues in onDecisionAddress or, for some errors, in onGRSError.
  return true;
}

// Common last stretch of each join, reached directly from joinRoom or from the selection
// callbacks. It claims the client state, fetches a token and opens the socket connection;
// onConnected then enters the room with that token. Failures after the claim return the state to
// client_leaved so that a new attempt is possible.
bool CQvRtcEngineInternal::joinRoom_aux(const std::string& serverUrl, int connType,
                                        const std::string& roomName, int roomType,
                                        const std::string& userName, uint32_t uid, int roleType,
                                        int64_t duration, const std::string& platform,
                                        const std::string& clientVersion,
                                        const std::string& clientBuildInfo) {
  const char* fn = "CQvRtcEngineInternal::joinRoom_aux";
  QVLOG_INFO("## %s ##", fn);
  // Recorded before the checks, so a test can see the chosen URL even if the join is refused.
  testing_.lastAuxUrl = serverUrl;
  if (m_module_state != module_initialized) {
    errorReport(
        "%s - error : m_module_state != module_state::module_initialized, current m_module_state = "
        "%s",
        fn, moduleStateName(m_module_state));
    return false;
  }
  int expected = client_leaved;
  // One atomic step from client_leaved to client_joining, so of two competing joins only one goes
  // on. On failure expected holds the state actually found, which the message prints.
  if (!m_client_state.compare_exchange_strong(expected, client_joining)) {
    errorReport(
        "%s - error : m_client_state != client_state::client_leaved, current m_client_state = %s",
        fn, clientStateName(expected));
    return false;
  }
  QVLOG_INFO("%s - state changed : %s --> client_joining", fn, clientStateName(client_leaved));
  // Start point for the elapsed time given to the host in onJoinRoomSuccess. Time spent on server
  // selection lies before it and is not counted.
  joinStart_ = std::chrono::steady_clock::now();
  CQvSocket* sock = m_pWebSocket;
  if (!sock) {
    errorReport("joinRoom failed, m_pWebSocket == NULL");
    m_client_state = client_leaved;
    return false;
  }
  report("getToken");
  // Role 3 asks for "viewer" and every other role for "presenter"; the exact role name is sent as
  // well.
  std::string token =
      sock->getToken(serverUrl, roomName, userName, uid, roleType == 3 ? "viewer" : "presenter",
                     RoleName(roleType), duration, platform, clientVersion, clientBuildInfo,
                     "erizo", RoomTypeName(roomType), connType);
  {
    // Kept under the lock because onConnected reads it later. An empty token is stored too, and
    // the check below then ends the attempt.
    std::lock_guard<std::mutex> g(roomMutex_);
    m_strRoomToken = token;
  }
  if (token.empty()) {
    errorReport("m_strRoomToken is empty, m_pWebSocket->getToken failed!");
    setClientState(client_leaved);
    return false;
  }
  report("getTokenSuccess");
  report("connect");
  // Success leaves the state at client_joining; it becomes client_joined in onJoinRoomSuccess.
  if (!sock->connect(token, {})) {
    setClientState(client_leaved, true);
    return false;
  }
  return true;
}

bool CQvRtcEngineInternal::leaveRoom() {
  return leaveRoomImpl("CQvRtcEngineInternal::leaveRoom", false);
}
bool CQvRtcEngineInternal::leaveRoomSync() {
  return leaveRoomImpl("CQvRtcEngineInternal::leaveRoomSync", true);
}

// Leaves the room: stops selection and state requests, disconnects the socket, then waits for each
// peer connection to end. The sync flag changes only how the socket is disconnected; the peer
// connections are waited for in both cases, so leaveRoom can block too.
bool CQvRtcEngineInternal::leaveRoomImpl(const char* fn, bool sync) {
  QVLOG_INFO("## %s ##", fn);
  int expected = client_joined;
  // Works only from client_joined. A call during a join, or a second call while the first is
  // running, is refused.
  if (!m_client_state.compare_exchange_strong(expected, client_leaving)) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        fn, clientStateName(expected));
    return false;
  }
  QVLOG_INFO("%s - state changed : %s --> client_leaving", fn, clientStateName(client_joined));
  report("leaveRoom");
  CQvSocket* sock = m_pWebSocket;
  if (!sock) {
    errorReport("leaveRoom failed, m_pWebSocket == NULL");
    m_netPerf.CloseConnection();
    packetObserver_ = nullptr;
    stopStateRequest();
    report("leaveRoomSuccess");
    return true;
  }
  m_netPerf.CloseConnection();
  // Taken away before the disconnect, so frames arriving from here on no longer reach the host's
  // observer.
  packetObserver_ = nullptr;
  stopStateRequest();
  QVLOG_INFO("m_pWebSocket->disConnect() (1)");
  if (sync)
    sock->disConnectSync();
  else
    sock->disConnect();
  QVLOG_INFO("m_pWebSocket->disConnect() (2)");
  QVLOG_INFO("&& %s - LeaveRoomSuccess &&", fn);
  // The state is client_leaved before the peers are stopped. Frame callbacks already return false
  // at this stage, as they require client_joined.
  setClientState(client_leaved);
  QVLOG_INFO("%s", "CQvRtcEngineInternal::clearInfoRelatedToCurrentClientSync");
  // Two separate calls instead of one && expression, so the remote peers are stopped even if the
  // local one timed out.
  bool local = clearLocalStreamSync();
  bool remote = clearRemoteStreamSync();
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    roomName_.clear();
  }
  RtcRoomInfo.setUid(0);
  // Drops events that may be left from earlier stops; the peers handled above have already removed
  // theirs.
  m_mapEventStopPeerConnection.Clear();
  report("leaveRoomSuccess");
  // False means that at least one peer stop timed out. The room has been left all the same.
  return local && remote;
}

// Without a local peer connection there is nothing to stop, and that counts as success.
bool CQvRtcEngineInternal::clearLocalStreamSync() {
  RtcStreamInfo local = RtcRoomInfo.Get();
  if (local.peerId <= 0) return true;
  // The copy in local was made first, so uid and streamId are still at hand for the log line after
  // the stop.
  int32_t peerId = RtcRoomInfo.TakePeerId();
  QVLOG_INFO("Destroy local peerId when leaving the room. peerId = %d", peerId);
  bool ok = StopPeerConnectionSync(peerId);
  QVLOG_INFO("StopPeerConnectionSync: (local) uid = %d, peerId = %d, streamId = %lld", local.uid,
             peerId, static_cast<long long>(local.streamId));
  return ok;
}

// Takes the whole remote list and stops the peers one after another, each with its own wait. With
// three peers that all time out, the call lasts about three times stopPeerWaitMs.
bool CQvRtcEngineInternal::clearRemoteStreamSync() {
  bool all = true;
  for (const auto& r : m_listRemoteStreams.TakeAll()) {
    // Streams that were announced but not subscribed have no peer connection and are passed over.
    if (r.peerId <= 0) continue;
    QVLOG_INFO("Destroy remote peerId when leaving the room. peerId = %d", r.peerId);
    bool ok = StopPeerConnectionSync(r.peerId);
    QVLOG_INFO("StopPeerConnectionSync: (remote) uid = %d, peerId = %d, streamId = %lld", r.uid,
               r.peerId, static_cast<long long>(r.streamId));
    // ok is computed before it is combined, so one failed stop does not keep the remaining peers
    // from being stopped.
    all = all && ok;
  }
  return all;
}

// Turns the asynchronous stop into a blocking one. An event is filed under the peerId, the manager
// is asked to stop, and onPeerStopResult looks the event up and sets it, which is step (4) in the
// log. Like the other blocking calls, it must not run on the thread that delivers manager events.
bool CQvRtcEngineInternal::StopPeerConnectionSync(int32_t peerId) {
  const char* fn = "CQvRtcEngineInternal::StopPeerConnectionSync";
  QVLOG_INFO("## %s (peerId = %d) ##", fn, peerId);
  QVLOG_INFO(" -- Step (1). CreateEvent, peerId = %d", peerId);
  // The event goes into the map before the stop request, so an answer that comes during the
  // request still finds it.
  AutoHandle ev = testing_.failEventCreation ? nullptr : std::make_shared<AutoEvent>();
  if (!ev)
    errorReport("CreateEvent failed\xEF\xBC\x81 peerId = %d", peerId);
  else
    m_mapEventStopPeerConnection.Insert(peerId, ev);
  QVLOG_INFO(" -- Step (2). StopPeerConnection\xEF\xBC\x81 peerId = %d", peerId);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection called! return value = %d, peerId = %d", fn, r,
               peerId);
    // After a refused request there may be no stop event to wait for, so the event is set here and
    // the wait below returns at once instead of using up its time limit.
    if (!r) {
      errorReport("%s - m_pManager->StopPeerConnection failed!", fn);
      if (AutoHandle h = m_mapEventStopPeerConnection.Get(peerId)) {
        QVLOG_INFO(
            " -- Step (2). m_pManager->StopPeerConnection - set SetEvent signed, peerId = %d ",
            peerId);
        h->Set();
      }
    }
  }
  QVLOG_INFO(" -- Step (3). WaitForSingleObject\xEF\xBC\x81 peerId = %d", peerId);
  constexpr int kWaitFailed = -1;  // no event to wait on
  int w = kWaitFailed;
  auto t0 = std::chrono::steady_clock::now();
  if (ev)
    w = ev->Wait(testing_.stopPeerWaitMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a failed wait pauses
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  QVLOG_INFO(
      " -- Step (5). WaitForSingleObject returned. errInfo = %s, peerId = %d, wait elapsed time = "
      "%lu (ms)",
      WaitResultText(w), peerId, static_cast<unsigned long>(ms));
  QVLOG_INFO(" -- Step (6). delete m_mapEventStopPeerConnection[peerId], peerId = %d", peerId);
  // Removed whatever the result was, so an answer after a time-out finds no entry and is merely
  // logged.
  m_mapEventStopPeerConnection.Remove(peerId);
  // Only a time-out gives false. A refused stop, a reported stop failure or a missing event is
  // passed to the error report, and the method still returns true.
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->StopPeerConnection() NOT RETURN", fn);
    return false;
  }
  QVLOG_INFO(" -- Step (7) StopPeerConnectionSync finish, peerId = %d", peerId);
  return true;
}

// Requests a stop without filing an event, so nothing waits for the result. onPeerStopResult still
// logs it and gives the host error 34 if the stop fails. A peerId of 0 or less means there is no
// connection to stop.
void CQvRtcEngineInternal::stopPeerAsync(int32_t peerId, const char* fn) {
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr || peerId <= 0) return;
  bool r = mgr->StopPeerConnection(peerId);
  QVLOG_INFO("%s - m_pManager->StopPeerConnection() called ! return value = %d", fn, r);
  if (!r) errorReport("%s - m_pManager->StopPeerConnection() failed!", fn);
}

// Called before a stream is added, to clear out old records of the same uid. The records are
// copied, removed from the list and then stopped from the copy, so events for the old peers no
// longer find a record.
void CQvRtcEngineInternal::checkAndDeleteExpiredStream(uint32_t uid, int64_t streamId) {
  const char* fn = "CQvRtcEngineInternal::checkAndDeleteExpiredStream";
  auto expired = m_listRemoteStreams.ListExpired(uid, streamId);
  if (expired.empty()) return;
  m_listRemoteStreams.RemoveExpired(uid, streamId);
  for (const auto& r : expired) {
    stopPeerAsync(r.peerId, fn);
    // Called once for each removed record, so the host can hear the same uid more than once.
    if (auto* h = host()) h->onExpiredUidDeleted(uid);
  }
}

bool CQvRtcEngineInternal::signalPassThrough(const char* text) {
  CQvSocket* sock = m_pWebSocket;
  return sock ? sock->signalPassThrough(text) : false;
}

// ---------------------------------------------------------------- publish, subscribe, mutes

bool CQvRtcEngineInternal::publish(QVRTC::HWND renderWindow,
                                   const QVRTC::RtcVideoAttribute* attribute) {
  // Starts the publishing chain, whose steps carry the report tags P1 to P5: the socket request
  // here, onStarted opening the peer connection, the offer sent from onEvent, the answer applied
  // in onAnswer, and onReady telling the host.
  const char* fn = "CQvRtcEngineInternal::publish";
  QVLOG_INFO("## %s ##", fn);
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        fn, clientStateName(m_client_state));
    return false;
  }
  RtcStreamInfo local = RtcRoomInfo.Get();
  if (local.peerId > 0) {
    // A second publish replaces the first peer connection instead of leaking it.
    QVLOG_INFO("%s - Destroy previous local peerId, peerId = %d", fn, local.peerId);
    stopPeerAsync(local.peerId, fn);
  }
  // local is a copy, so these changes take effect only with the Set call below. Without a new
  // attribute the earlier one stays in use.
  local.renderWindow = renderWindow;
  if (attribute) local.attribute = *attribute;
  local.peerId = nextPeerId();
  local.ready = false;
  QVLOG_INFO("Local peerId generation, peerId = %d", local.peerId);
  // Written back before the socket is asked to publish, because onStarted reads the peerId and the
  // render window from this record.
  RtcRoomInfo.Set(local);
  // Re-arms the first-frame reports, so each is sent once more for the new publication.
  for (auto& f : firstFrame_) f = true;
  if (CQvSocket* sock = m_pWebSocket) {
    report("P1.publish");
    if (!sock->publish(local.uid)) {
      errorReport("%s - m_pWebSocket->publish return false", fn);
      return false;
    }
  }
  return true;
}

// Only asks the server. The peer connection is stopped in onUnPublished, once the server has
// confirmed.
bool CQvRtcEngineInternal::unPublish() {
  const char* fn = "CQvRtcEngineInternal::unPublish";
  QVLOG_INFO("## %s ##", fn);
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        fn, clientStateName(m_client_state));
    return false;
  }
  if (CQvSocket* sock = m_pWebSocket) {
    report("unpublish");
    sock->unPublish(RtcRoomInfo.streamId());
  }
  return true;
}

// Remote counterpart of publish, with steps tagged S1 to S5. The uid has to be known already from
// onJoinRoomSuccess or onAddStream, since the stream id comes from that record.
bool CQvRtcEngineInternal::subscribe(QVRTC::HWND renderWindow, unsigned uid,
                                     const QVRTC::RtcVideoAttribute* attribute) {
  const char* fn = "CQvRtcEngineInternal::subscribe";
  QVLOG_INFO("## %s ##", fn);
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        fn, clientStateName(m_client_state));
    return false;
  }
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  if (r.peerId > 0) {
    QVLOG_INFO("%s - Destroy previous remote peerId, peerId = %d", fn, r.peerId);
    // The old connection is stopped without waiting, so its end may be reported after the new
    // peerId is already in use.
    stopPeerAsync(r.peerId, fn);
  }
  r.renderWindow = renderWindow;
  if (attribute) r.attribute = *attribute;
  r.peerId = nextPeerId();
  r.ready = false;
  QVLOG_INFO("Remote peerId generation. peerId = %d", r.peerId);
  // Stored before the request goes out: onStarted finds the record by uid, and the offer and
  // candidate handling finds it by the new peerId.
  m_listRemoteStreams.ReplaceByUid(r);
  if (CQvSocket* sock = m_pWebSocket) {
    reportUid("S1.subscribe", uid);
    if (!sock->subscribe(r.streamId)) {
      errorReport("%s - m_pWebSocket->subscribe return false", fn);
      return false;
    }
  }
  return true;
}

// Sends the request only; onUnSubscribed stops the peer connection later. The record stays in the
// list, so the same uid can be subscribed again.
bool CQvRtcEngineInternal::unSubscribe(unsigned uid) {
  const char* fn = "CQvRtcEngineInternal::unSubscribe";
  QVLOG_INFO("## %s ##", fn);
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        fn, clientStateName(m_client_state));
    return false;
  }
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  if (CQvSocket* sock = m_pWebSocket) {
    reportUid("unsubscribe", uid);
    sock->unSubscribe(r.streamId);
  }
  return true;
}

// Switches the local track and then tells the room. If the manager refuses, the host gets error
// 37, but the notice is still sent and the result is still true.
bool CQvRtcEngineInternal::muteLocalVideo(bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteLocalVideo";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->MuteLocalVideo(mute);
    QVLOG_INFO("%s - m_pManager->MuteLocalVideo called! return value = %d, mute = [%s]", fn, r,
               TF(mute));
    if (!r) {
      errorReport("%s - m_pManager->MuteLocalVideo failed!", fn);
      if (auto* h = host()) h->onError(37, "m_pManager->MuteLocalVideo failed!");
    }
  }
  if (CQvSocket* sock = m_pWebSocket) {
    RtcStreamInfo local = RtcRoomInfo.Get();
    // The mute flag is in the second place and the last value is 2; muteLocalAudio puts the flag
    // first and ends with 1. The two must stay in step with the field order of SocketMuteNotice.
    SocketMuteNotice n{0, static_cast<uint8_t>(mute ? 1 : 0), 0, local.uid, local.streamId, 2};
    sock->sendMuteNotice(&n);
  }
  return true;
}

// Follows the same steps as muteLocalVideo, including the result that stays true when the manager
// refuses.
bool CQvRtcEngineInternal::muteLocalAudio(bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteLocalAudio";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  if (CWebrtc_Manager* mgr = m_pManager) {
    bool r = mgr->MuteLocalAudio(mute);
    QVLOG_INFO("%s - m_pManager->MuteLocalAudio() called! return value = %d, mute = [%s]", fn, r,
               TF(mute));
    if (!r) {
      errorReport("%s - m_pManager->MuteLocalAudio failed!", fn);
      if (auto* h = host()) h->onError(37, "m_pManager->MuteLocalAudio failed!");
    }
  }
  if (CQvSocket* sock = m_pWebSocket) {
    RtcStreamInfo local = RtcRoomInfo.Get();
    SocketMuteNotice n{static_cast<uint8_t>(mute ? 1 : 0), 0, 0, local.uid, local.streamId, 1};
    sock->sendMuteNotice(&n);
  }
  return true;
}

// Affects only what is received here, so no notice goes to the room. Unlike the local mutes it
// returns the manager's answer, and true if there is no manager.
bool CQvRtcEngineInternal::muteRemoteVideo(unsigned uid, bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteRemoteVideo";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  bool result = true;
  if (CWebrtc_Manager* mgr = m_pManager) {
    result = mgr->MuteRemoteVideo(r.peerId, mute);
    QVLOG_INFO(
        "%s - m_pManager->MuteRemoteVideo() called! return value = %d, uid = %u, mute = [%s]", fn,
        result, uid, TF(mute));
    if (!result) {
      errorReport("%s - m_pManager->MuteRemoteVideo failed!", fn);
      if (auto* h = host()) h->onError(38, "m_pManager->MuteRemoteVideo failed!");
    }
  }
  return result;
}

// Audio version of muteRemoteVideo, with the same result rule and the same host error 38.
bool CQvRtcEngineInternal::muteRemoteAudio(unsigned uid, bool mute) {
  const char* fn = "CQvRtcEngineInternal::muteRemoteAudio";
  QVLOG_INFO("## %s (%d) ##", fn, mute);
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return false;
  }
  bool result = true;
  if (CWebrtc_Manager* mgr = m_pManager) {
    result = mgr->MuteRemoteAudio(r.peerId, mute);
    QVLOG_INFO(
        "%s - m_pManager->MuteRemoteAudio() called! return value = %d, uid = %u,   mute = [%s]", fn,
        result, uid, TF(mute));
    if (!result) {
      errorReport("%s - m_pManager->MuteRemoteAudio failed!", fn);
      if (auto* h = host()) h->onError(38, "m_pManager->MuteRemoteAudio failed!");
    }
  }
  return result;
}

// ---------------------------------------------------------------- statistics (interval and
// requests)

void CQvRtcEngineInternal::setTimerInterval(int ms) { timerInterval_ = ms; }
int CQvRtcEngineInternal::getTimerInterval() { return timerInterval_; }

// Switches on the worker, which then calls onStateRequest once per interval. The thread itself
// comes from initModule; before that, the switch is only remembered.
bool CQvRtcEngineInternal::startStateRequest(bool serverReport) {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startStateRequest");
  serverReport_ = serverReport;
  stateRequest_.SetStarted(true);
  startTimer();
  requesting_ = true;
  return true;
}

// Parks the worker but does not end it; unInitModule does that. leaveRoomImpl calls this, so
// requests have to be started again after the next join.
bool CQvRtcEngineInternal::stopStateRequest() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopStateRequest");
  stateRequest_.SetStarted(false);
  stopTimer();
  requesting_ = false;
  return true;
}

bool CQvRtcEngineInternal::isStateRequesting() { return requesting_; }

bool CQvRtcEngineInternal::sendSessionState(const QVRTC::SessionState* state) {
  QVLOG_INFO("## %s  ##", "CQvRtcEngineInternal::sendSessionState");
  CQvSocket* sock = m_pWebSocket;
  if (!sock || !state) return false;
  SocketStateInfo info;
  // A non-null head must point to at least three values. With null, the fresh info keeps its
  // initial head.
  if (state->head) std::copy(state->head, state->head + 3, info.head);
  // triples is one flat array with three values per row. With a count of 2, row 0 is read from
  // places 0 to 2 and row 1 from places 3 to 5, so the array must hold three times count values.
  for (int i = 0; state->triples && i < state->count; ++i)
    info.triples.push_back(
        {state->triples[3 * i], state->triples[3 * i + 1], state->triples[3 * i + 2]});
  // Each of the three groups is optional. A null group keeps its initial values, and a null text
  // inside a group becomes an empty one.
  for (int g = 0; g < 3; ++g) {
    if (const auto* grp = state->group[g]) {
      info.group[g].text0 = grp->text0 ? grp->text0 : "";
      info.group[g].text1 = grp->text1 ? grp->text1 : "";
      info.group[g].value = grp->value;
    }
  }
  sock->sendSessionState(info);
  return true;
}

// The statistics timer and the per-stream counters arrive with the statistics work.
void CQvRtcEngineInternal::startTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::startTimer");
}
void CQvRtcEngineInternal::stopTimer() {
  QVLOG_INFO("## [STATE] %s  ##", "CQvRtcEngineInternal::stopTimer");
}
void CQvRtcEngineInternal::onTimer() {}

// Runs on the worker thread while the StateRequestThread mutex is held, so this call should stay
// short and must not switch the requests on or off.
void CQvRtcEngineInternal::onStateRequest() {
  if (CWebrtc_Manager* mgr = m_pManager) mgr->RequestState();
}

bool CQvRtcEngineInternal::onState(tFrontState*, int) {
  if (m_client_state != client_joined) {
    errorReport(
        "%s - error : m_client_state != client_state::client_joined, current m_client_state = %s",
        "CQvRtcEngineInternal::onState", clientStateName(m_client_state));
    return false;
  }
  return true;
}

void CQvRtcEngineInternal::onStateSendInverval(void*, bool start, int intervalMs) {
  // Rejected before anything is stored, so a negative value leaves both the interval and the
  // running requests as they were.
  if (intervalMs < 0) {
    errorReport("%s - Time interval should not be less than 0!",
                "CQvRtcEngineInternal::onStateSendInverval");
    return;
  }
  setTimerInterval(intervalMs);
  // Set before the requests start, so the first wait already uses the new value.
  stateRequest_.setInterval(intervalMs);
  // start is passed on as the serverReport flag. The requests are switched on for either value of
  // it.
  startStateRequest(start);
}

// ---------------------------------------------------------------- signalling events

void CQvRtcEngineInternal::onConnected(void*) {
  const char* fn = "CQvRtcEngineInternal::onConnected";
  CQvSocket* sock = m_pWebSocket;
  // The flag was raised by onError. Reading and clearing it in one step makes sure that a single
  // reconnection is handled once.
  if (reconnecting_.exchange(false)) {
    QVLOG_INFO("&& %s - sock.io reconnected! &&", fn);
    if (auto* h = host()) h->onNeedReJoinRoom(std::string(kReconnectNote));
    std::string key;
    {
      // Copied out so that the lock is released before the socket is called.
      std::lock_guard<std::mutex> g(roomMutex_);
      key = serverRoomKey_;
    }
    if (sock) sock->resumeRoom(key);
    // A client that had already joined needs only the resume above. If the connection dropped
    // during a join, the state is still client_joining, and the code goes on to enter the room
    // with the token.
    if (m_client_state != client_joining) {
      QVLOG_INFO("%s - info : m_client_state != client_state::client_joining", fn);
      return;
    }
  }
  QVLOG_INFO("&& %s &&", fn);
  report("connectSuccess");
  // A connection that comes up after the join was given up is left unused.
  if (m_client_state != client_joining) {
    QVLOG_INFO("%s - info : m_client_state != client_state::client_joining", fn);
    return;
  }
  if (!sock) return;
  report("joinRoom");
  std::string token;
  int64_t duration;
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    token = m_strRoomToken;
    duration = duration_;
  }
  // Uses the token that joinRoom_aux fetched. A refusal puts the state back to client_leaved, so
  // joinRoom can be tried again.
  if (!sock->joinRoom(token, duration)) {
    errorReport("m_pWebSocket->joinRoom failed");
    setClientState(client_leaved);
  }
}

void CQvRtcEngineInternal::onJoinRoomSuccess(void*, SocketRoomInfo info) {
  const char* fn = "CQvRtcEngineInternal::onJoinRoomSuccess";
  QVLOG_INFO("&& %s &&", fn);
  report("joinRoomSuccess");
  // Set before the host is told, so the host can call publish or subscribe from inside its
  // onJoinRoom, as both need client_joined.
  setClientState(client_joined);
  const uint32_t localUid = RtcRoomInfo.uid();
  for (const SocketStreamDesc* d : info.streams) {
    // The list can contain null entries, and the local user's own stream is not recorded as a
    // remote one.
    if (!d || d->uid == localUid) continue;
    // Old records of the uid go first. If the exact uid and stream id is already listed, for
    // instance through onAddStream, it is not added twice.
    checkAndDeleteExpiredStream(d->uid, d->streamId);
    if (m_listRemoteStreams.Has(d->uid, d->streamId)) continue;
    RtcStreamInfo r;
    r.uid = d->uid;
    r.streamId = d->streamId;
    r.type = TYPE_SUBSCRIBE;
    m_listRemoteStreams.Append(r);
    QVLOG_INFO(" - m_listRemoteStreams.push_back: uid = %d, type = %d, peerid = %d", r.uid, r.type,
               r.peerId);
  }
  std::vector<QVRTC::RtcRemoteUser> users;
  // Built from the whole remote list and not from info.streams, so streams recorded earlier are
  // included as well.
  for (const auto& r : m_listRemoteStreams.Copy()) users.push_back({r.uid, {0, 0, 0, 0}});
  std::string room;
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    // Kept for onConnected, which passes it to resumeRoom after a reconnection.
    serverRoomKey_ = info.serverRoomKey;
    room = roomName_;
  }
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr) return;
  QVLOG_INFO("[STATE] : AddStateRequest");
  bool r = mgr->AddStateRequest(0, 0);
  QVLOG_INFO("%s - m_pManager->AddStateRequest() called! return value = %d", fn, r);
  if (auto* h = host()) {
    // Milliseconds since joinRoom_aux claimed the join. The cast to int cuts the fraction, so
    // 812.7 is passed on as 812.
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - joinStart_)
            .count();
    // The room text and the user array are locals, so the host must copy what it wants to keep. An
    // empty list is passed as null with a count of 0.
    h->onJoinRoom(room.c_str(), localUid, static_cast<int>(elapsed),
                  users.empty() ? nullptr : users.data(), static_cast<int>(users.size()));
  } else {
    errorReport("%s : m_plEngineEvent is NULL", fn);
  }
  if (CQvSocket* sock = m_pWebSocket) sock->joinCompleted();
  report("disConnectToGrs");
  m_netPerf.CloseConnection();
}

// Passes the news on only; leaveRoomImpl has its own handling of the state and the streams.
void CQvRtcEngineInternal::onLeaveRoomSuccess(void*) {
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onLeaveRoomSuccess");
  if (auto* h = host()) h->onLeaveRoom();
}

void CQvRtcEngineInternal::onAddStream(void*, const SocketStreamDesc* d) {
  const char* fn = "CQvRtcEngineInternal::onAddStream";
  QVLOG_INFO("&& %s &&", fn);
  if (!d) {
    report("onAddStream");
    errorReport("%s - pAddInfo == NULL", fn);
    return;
  }
  reportUid("onAddStream", d->uid);
  if (d->uid == RtcRoomInfo.uid()) {
    QVLOG_INFO("%s - Local stream, do nothing.", fn);
    return;
  }
  checkAndDeleteExpiredStream(d->uid, d->streamId);
  if (m_listRemoteStreams.Has(d->uid, d->streamId)) {
    QVLOG_INFO("%s - New stream already exist: uid = %d, streamId = %lld", fn, d->uid,
               static_cast<long long>(d->streamId));
    return;
  }
  RtcStreamInfo r;
  r.uid = d->uid;
  r.streamId = d->streamId;
  r.type = TYPE_SUBSCRIBE;
  // Listed before the host hears of it, so the host can call subscribe for this uid from within
  // onRemoteJoined. The record has no peer connection until then.
  m_listRemoteStreams.Append(r);
  if (auto* h = host()) h->onRemoteJoined(QVRTC::RtcRemoteUser{d->uid, {0, 0, 0, 0}});
}

void CQvRtcEngineInternal::onRemoveStream(void*, int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onRemoveStream";
  QVLOG_INFO("&& %s && streamId = %lld, uid = %u", fn, static_cast<long long>(streamId), uid);
  reportUid("onRemoveStream", uid);
  // The end of the local stream is dealt with in onUnPublished.
  if (uid == RtcRoomInfo.uid()) return;
  RtcStreamInfo r;
  // Hands back the removed record, whose peerId is still needed below. An unknown uid ends here,
  // and the host is not told.
  if (!m_listRemoteStreams.RemoveUid(uid, &r)) {
    errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    return;
  }
  CWebrtc_Manager* mgr = m_pManager;
  // The stream may never have been subscribed, in which case there is no connection to stop, but
  // the host is still told that the user left.
  if (r.peerId > 0 && mgr) {
    QVLOG_INFO("Passive destroy remote peerId, peerId = %d", r.peerId);
    bool ok = mgr->StopPeerConnection(r.peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    if (!ok) {
      errorReport("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
  }
  if (auto* h = host()) h->onRemoteLeaved(uid);
}

void CQvRtcEngineInternal::onError(void* ctx, int errorType, const SocketErrorInfo* info) {
  const char* fn = "CQvRtcEngineInternal::onError";
  // A null context or a null info drops the error without a log line or a host call.
  if (!ctx || !info) return;
  errorReport("%s - error-type = %s, error-info = %s", fn, info->errorType.c_str(),
              info->errorInfo.c_str());
  int code = 0;
  // Maps the socket's error numbers to host codes. Some pairs share a code: 4 and 9 both give 24,
  // 5 and 10 both give 25. An unlisted number gives 0 and is still passed to the host.
  switch (errorType) {
    case 1:
    case 2:
      report("reConnect");
      errorReport("%s - ERROR_RECONNECTING || ERROR_RECONNECT", fn);
      // Makes the next onConnected resume the room instead of treating the connection as a new
      // one.
      reconnecting_ = true;
      code = 19;
      break;
    case 3:
      errorReport("%s - ERROR_SOCKET_FAILED", fn);
      // The connection is lost for good, so the next one must not count as a reconnection.
      // leaveRoom acts only if the client had joined; in other states it is refused and reported.
      // It also clears the peers before the host gets code 20.
      reconnecting_ = false;
      leaveRoom();
      code = 20;
      break;
    case 6:
      errorReport("%s - ERR_SOCKET_JOIN_ROOM", fn);
      code = 21;
      break;
    case 7:
      code = 22;
      break;
    case 8:
      code = 23;
      break;
    case 4:
    case 9:
      errorReport("%s - ERR_SOCKET_PUBLISH", fn);
      code = 24;
      break;
    case 5:
    case 10:
      errorReport("%s - ERR_SOCKET_SUBSCRIBE", fn);
      code = 25;
      break;
    case 11:
      code = 26;
      break;
    case 12:
      code = 27;
      break;
    case 13:
      errorReport("%s - ERR_SOCKET_GET_TOKEN", fn);
      code = 28;
      break;
    default:
      code = 0;
      break;
  }
  if (auto* h = host()) h->onError(code, info->errorInfo.c_str());
}

void CQvRtcEngineInternal::onMediaMuted(void*, const SocketMuteNotice* n) {
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onMediaMuted");
  if (!n) return;
  // A kind outside 0 to 3 is passed on as 0, so 5 becomes 0. The structure lives on the stack, so
  // the host must copy it if it wants to keep it.
  QVRTC::MediaMuteInfo m{n->audio, n->video, n->extra, n->uid,
                         (n->kind >= 0 && n->kind <= 3) ? n->kind : 0};
  if (auto* h = host()) h->onMediaMuted(&m);
}

// ---------------------------------------------------------------- publish and subscribe steps

void CQvRtcEngineInternal::onPublished(void*, int64_t streamId) {
  // Marks progress only: the server has accepted the request, but no media connection exists yet.
  // The host's onPublished call comes from onReady.
  QVLOG_INFO("&& %s streamId = %lld &&", "CQvRtcEngineInternal::onPublished",
             static_cast<long long>(streamId));
  report("P1.publishSuccess");
}

void CQvRtcEngineInternal::onSubscribed(void*) {
  // As with onPublished, the host hears of the subscription later, from onReady.
  QVLOG_INFO("&& %s &&", "CQvRtcEngineInternal::onSubscribed");
  report("S1.subscribeSuccess");
}

void CQvRtcEngineInternal::onUnPublished(void*, int64_t) {
  const char* fn = "CQvRtcEngineInternal::onUnPublished";
  if (CWebrtc_Manager* mgr = m_pManager) {
    int32_t peerId = RtcRoomInfo.TakePeerId();
    QVLOG_INFO("Active destroy local peerId, peerId = %d", peerId);
    bool ok = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    if (!ok) {
      QVLOG_INFO("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
  }
  // The host is told even if the stop was refused; it then gets error 34 first.
  if (auto* h = host()) h->onUnPublished();
}

// Stops the peer connection of an ended subscription but keeps the stream record, as the remote
// user is still in the room.
void CQvRtcEngineInternal::onUnSubscribed(void*, int64_t streamId) {
  const char* fn = "CQvRtcEngineInternal::onUnSubscribed";
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByStreamId(streamId, &r)) {
    errorReport("%s - No corresponding stream was found. streamId = %lld", fn,
                static_cast<long long>(streamId));
    return;
  }
  if (CWebrtc_Manager* mgr = m_pManager) {
    int32_t peerId = r.peerId;
    // The id is saved above and cleared in the list before the stop request, so later offers or
    // candidates of the old peer no longer match this stream, and a new subscribe sees no
    // connection to replace.
    r.peerId = 0;
    r.ready = false;
    m_listRemoteStreams.ReplaceByUid(r);
    QVLOG_INFO("Active destroy remote peerId, peerId = %d", peerId);
    bool ok = mgr->StopPeerConnection(peerId);
    QVLOG_INFO("%s - m_pManager->StopPeerConnection() called! return value = %d", fn, ok);
    if (!ok) {
      QVLOG_INFO("%s - m_pManager->StopPeerConnection() failed!", fn);
      if (auto* h = host()) h->onError(34, "m_pManager->StopPeerConnection() failed");
    }
  }
  if (auto* h = host()) h->onUnSubscribed(r.uid);
}

namespace {
// The braces zero all fields first, so those not set here have a defined value when the manager
// gets the structure.
TWebrtc_VideoSetting Setting(int w, int h, int fps) {
  TWebrtc_VideoSetting s{};
  s.width = w;
  s.height = h;
  s.frameRate = fps;
  return s;
}
}  // namespace

// Second step of publishing and subscribing: opens the peer connection under the peerId chosen
// earlier. Publishing uses mode 1 with the window as third argument, subscribing mode 2 with it as
// fourth; the unused one stays 0. Other kinds are ignored.
void CQvRtcEngineInternal::onStarted(void*, int kind, int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onStarted";
  CWebrtc_Manager* mgr = m_pManager;
  RtcStreamInfo s;
  int mode = 0;
  intptr_t third = 0, fourth = 0;
  if (kind == QVSOCKET_KIND_PUBLISH) {
    report("P2.started");
    QVLOG_INFO("%s for TYPE_PUBLISH", fn);
    s = RtcRoomInfo.Get();
    // This is where the local stream learns its id. It is saved before the connection starts,
    // because the offer and candidate handling and unPublish send it to the socket.
    s.streamId = streamId;
    RtcRoomInfo.Set(s);
    if (!mgr) return;
    // The result is logged only; a refusal does not stop the publication.
    bool r = mgr->SetPublishMode(4);
    QVLOG_INFO("%s - m_pManager->SetPublishMode() called! return value = %d", fn, r);
    mode = 1;
    third = reinterpret_cast<intptr_t>(s.renderWindow);
  } else if (kind == QVSOCKET_KIND_SUBSCRIBE) {
    reportUid("S2.started", uid);
    QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
    if (!m_listRemoteStreams.FindByUid(uid, &s)) {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
      return;
    }
    if (!mgr) return;
    mode = 2;
    fourth = reinterpret_cast<intptr_t>(s.renderWindow);
  } else {
    return;
  }
  // The order is deliberate for the call below: the first setting takes the attribute fields
  // ending in 1, the second those ending in 0.
  TWebrtc_VideoSetting first = Setting(s.attribute.width1, s.attribute.height1, s.attribute.fps1);
  TWebrtc_VideoSetting second = Setting(s.attribute.width0, s.attribute.height0, s.attribute.fps0);
  bool r = mgr->SetVideoAttribute(&first, &second, 0);
  QVLOG_INFO("%s - m_pManager->SetVideoAttribute() called! return value = %d", fn, r);
  // True means that the request was accepted. The result arrives as a peer-started event, which
  // leads to the offer, or as a peer-start-failed event.
  r = mgr->StartPeerConnection(s.peerId, mode, third, fourth);
  QVLOG_INFO("%s - m_pManager->StartPeerConnection() called! return value = %d", fn, r);
  if (!r) {
    errorReport("%s - m_pManager->StartPeerConnection() failed!", fn);
    if (auto* h = host()) h->onError(33, "call m_pManager->StartPeerConnection() failed");
  }
}

// Fourth step: hands the remote side's SDP answer to the peer connection that made the offer. The
// uid decides whether that is the local stream or one from the remote list.
void CQvRtcEngineInternal::onAnswer(void*, const SocketAnswerInfo* a) {
  const char* fn = "CQvRtcEngineInternal::onAnswer";
  if (!a) return;
  int32_t peerId = 0;
  if (a->uid == RtcRoomInfo.uid()) {
    report("P4.answer");
    QVLOG_INFO("%s for TYPE_PUBLISH", fn);
    peerId = RtcRoomInfo.Get().peerId;
  } else {
    RtcStreamInfo r;
    if (!m_listRemoteStreams.FindByUid(a->uid, &r)) {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, a->uid);
      return;
    }
    reportUid("S4.answer", a->uid);
    QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
    peerId = r.peerId;
  }
  QVLOG_INFO("%s - peerId = %d, uid = %d, Answer = \n%s", fn, peerId, a->uid, a->sdp.c_str());
  // The peerId is 0 if the stream was unpublished or unsubscribed before the answer came, so there
  // is no connection to apply it to.
  if (peerId <= 0) {
    errorReport("%s - no corresponding peerId find When receive answer", fn);
    return;
  }
  auto desc = std::make_unique<TWebrtc_SessionDescription>();
  // The zeroed buffer and the size minus one in the copies below belong together: strncpy adds no
  // terminator to a text that fills its limit, so the last byte has to be zero already. Longer
  // text is cut.
  std::memset(desc.get(), 0, sizeof *desc);
  desc->peerId = peerId;
  std::strncpy(desc->type, a->sdpType.c_str(), sizeof desc->type - 1);
  std::strncpy(desc->sdp, a->sdp.c_str(), sizeof desc->sdp - 1);
  CWebrtc_Manager* mgr = m_pManager;
  if (!mgr) return;
  bool r = mgr->SetSdpInfo(2, desc.get());
  QVLOG_INFO("%s - m_pManager->SetSdpInfo() called! return value = %d, uid = %d", fn, r, a->uid);
  if (!r) {
    errorReport("%s - m_pManager->SetSdpInfo() failed!", fn);
    if (auto* h = host()) h->onError(35, "m_pManager->SetSdpInfo() failed!");
  }
}

// Last step of the chain: media is set up, and only now does the host hear that the stream is
// published or subscribed.
void CQvRtcEngineInternal::onReady(void*, int kind, int64_t streamId, uint32_t uid) {
  const char* fn = "CQvRtcEngineInternal::onReady";
  if (kind == QVSOCKET_KIND_PUBLISH && uid == RtcRoomInfo.uid()) {
    QVLOG_INFO("%s : publish stream success, uid = %u, streamId = %lld", fn, uid,
               static_cast<long long>(streamId));
    RtcStreamInfo s = RtcRoomInfo.Get();
    // Ends the candidate reports in onEvent for this stream; the candidates themselves are still
    // sent.
    s.ready = true;
    RtcRoomInfo.Set(s);
    if (auto* h = host()) {
      report("P5.ready");
      QVLOG_INFO("%s for TYPE_PUBLISH", fn);
      h->onPublished();
    }
  } else if (kind == QVSOCKET_KIND_SUBSCRIBE) {
    QVLOG_INFO("%s : subscribe stream success, uid = %u, streamId = %lld", fn, uid,
               static_cast<long long>(streamId));
    RtcStreamInfo r;
    // A missing record is reported, but the host is told about the subscription in either case.
    if (m_listRemoteStreams.FindByUid(uid, &r)) {
      r.ready = true;
      m_listRemoteStreams.ReplaceByUid(r);
    } else {
      errorReport("%s - No corresponding stream was found. uid = %d", fn, uid);
    }
    if (auto* h = host()) {
      reportUid("S5.ready", uid);
      QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
      h->onSubscribed(uid);
    }
  }
}

// ---------------------------------------------------------------- manager events

void CQvRtcEngineInternal::onModuleEvent(int code) {
  const char* fn = "CQvRtcEngineInternal::onEvent";
  switch (code) {
    case WEBRTC_EVENT_MODULE_STARTED: {
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onInitWebRtcModuleSuccess");
      // Only a set-up that is still waiting may be marked started; a late event after a
      // time-out leaves the module uninitialised.
      int expected = module_initializing;
      // On failure expected holds the state actually found. The method then returns without
      // setting an event, since no set-up is waiting for this result.
      if (!m_module_state.compare_exchange_strong(expected, module_initialized)) {
        QVLOG_ERROR("%s - module start reported outside set-up, current m_module_state = %s", fn,
                    moduleStateName(expected));
        return;
      }
      QVLOG_INFO("%s - state changed : %s --> module_initialized", fn,
                 moduleStateName(module_initializing));
      // The state was stored before this point, because initModule reads it as soon as the wait
      // ends.
      if (AutoHandle ev = getInitEvent()) {
        QVLOG_INFO("> 4. %s - SetEvent signed", "CQvRtcEngineInternal::onInitWebRtcModuleSuccess");
        ev->Set();
      }
      break;
    }
    case WEBRTC_EVENT_MODULE_START_FAILED: {
      errorReport("@@ %s @@", "CQvRtcEngineInternal::onInitWebRtcModuleFailed");
      // The host gets this error before the waiting initModule is released and returns false.
      if (auto* h = host()) h->onError(31, "onInitWebRtcModuleFailed");
      int expected = module_initializing;
      m_module_state.compare_exchange_strong(expected, module_uninitialized);
      QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn, moduleStateName(expected));
      if (AutoHandle ev = getInitEvent()) {
        QVLOG_INFO("> 4. %s - SetEvent signed", "CQvRtcEngineInternal::onInitWebRtcModuleFailed");
        // A failed start wakes the waiting call too; otherwise initModule would sit out its whole
        // time limit.
        ev->Set();
      }
      break;
    }
    case WEBRTC_EVENT_MODULE_STOPPED:
    case WEBRTC_EVENT_MODULE_STOP_FAILED: {
      // Both results end the shutdown in the same way: the state becomes module_uninitialized and
      // the waiting unInitModule is released. A failure adds an error report and host error 32.
      bool ok = code == WEBRTC_EVENT_MODULE_STOPPED;
      if (ok) {
        QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onUninitWebRtcModuleSuccess");
      } else {
        errorReport("@@ %s @@", "CQvRtcEngineInternal::onUninitWebRtcModuleFailed");
        if (auto* h = host()) h->onError(32, "onUninitWebRtcModuleFailed");
      }
      int expected = module_uninitializing;
      if (m_module_state.compare_exchange_strong(expected, module_uninitialized))
        QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
                   moduleStateName(module_uninitializing));
      if (AutoHandle ev = getUninitEvent()) {
        QVLOG_INFO(ok ? "> 4. OnUninitWebRtcModuleSuccess - SetEvent signed"
                      : "> 4. OnUninitWebRtcModuleFailed - SetEvent signed");
        ev->Set();
      }
      break;
    }
    default:
      break;
  }
}

// Receives the outcome of every stop request, whether somebody waits for it or not.
void CQvRtcEngineInternal::onPeerStopResult(int code, int32_t peerId) {
  const char* fn = code == WEBRTC_EVENT_PEER_STOPPED
                       ? "CQvRtcEngineInternal::onStopPeerConnectionSuccess"
                       : "CQvRtcEngineInternal::onStopPeerConnectionFailed";
  if (code == WEBRTC_EVENT_PEER_STOPPED) {
    QVLOG_INFO("@@ %s peerId = %d @@", fn, peerId);
    QVLOG_INFO("%s - peerId Destroy Completed Successful. peerId = %d", fn, peerId);
  } else {
    errorReport("@@ %s peerId = %d @@", fn, peerId);
    QVLOG_INFO("%s - peerId Destroy Completed Failure. peerId = %d", fn, peerId);
  }
  // An event exists only for stops made through StopPeerConnectionSync that have not timed out
  // yet. The copied handle keeps it alive even if the waiting side removes its map entry just now.
  if (AutoHandle ev = m_mapEventStopPeerConnection.Get(peerId)) {
    QVLOG_INFO(code == WEBRTC_EVENT_PEER_STOPPED
                   ? " -- Step (4). OnStopPeerConnectionSuccess - set SetEvent signed, peerId = %d "
                   : " -- Step (4). OnStopPeerConnectionFailed - set SetEvent signed, peerId = %d ",
               peerId);
    ev->Set();
  }
  // Sent after the waiting call was released, so leaveRoom may go on while the host handles the
  // error.
  if (code == WEBRTC_EVENT_PEER_STOP_FAILED)
    if (auto* h = host()) h->onError(34, "onStopPeerConnectionFailed");
}

// Entry point for manager events. False means only that a required payload was missing; a failed
// step inside a case is reported there, and the result is still true.
bool CQvRtcEngineInternal::onEvent(int code, void* data) {
  // These codes read data in the second switch, so a null pointer has to be turned away first. The
  // module and device codes carry on without a payload.
  switch (code) {
    case WEBRTC_EVENT_ICE_CANDIDATE:
    case WEBRTC_EVENT_OFFER:
    case WEBRTC_EVENT_PEER_STARTED:
    case WEBRTC_EVENT_PEER_START_FAILED:
    case WEBRTC_EVENT_PEER_STOPPED:
    case WEBRTC_EVENT_PEER_STOP_FAILED:
      if (!data) return false;
      break;
    default:
      break;
  }
  CWebrtc_Manager* mgr = m_pManager;
  CQvSocket* sock = m_pWebSocket;
  switch (code) {
    case WEBRTC_EVENT_MODULE_STARTED:
    case WEBRTC_EVENT_MODULE_START_FAILED:
    case WEBRTC_EVENT_MODULE_STOPPED:
    case WEBRTC_EVENT_MODULE_STOP_FAILED:
      onModuleEvent(code);
      break;
    case WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onAudioDeviceInserted");
      if (auto* h = host()) h->onAudioDeviceInserted();
      break;
    case WEBRTC_EVENT_AUDIO_DEVICE_REMOVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onAudioDeviceRemoved");
      if (auto* h = host()) h->onAudioDeviceRemoved();
      break;
    case WEBRTC_EVENT_VIDEO_DEVICE_ARRIVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onVideoDeviceInserted");
      if (auto* h = host()) h->onVideoDeviceInserted();
      break;
    case WEBRTC_EVENT_VIDEO_DEVICE_REMOVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onVideoDeviceRemoved");
      if (auto* h = host()) h->onVideoDeviceRemoved();
      break;
    case WEBRTC_EVENT_PEER_STARTED: {
      const char* fn = "CQvRtcEngineInternal::onStartPeerConnectionSuccess";
      int32_t peerId = static_cast<const TWebrtc_PeerEvent*>(data)->peerId;
      QVLOG_INFO("@@ %s @@", fn);
      if (!mgr) break;
      // Third step begins: the connection exists, so an offer is requested. It comes back as a
      // separate WEBRTC_EVENT_OFFER.
      bool r = mgr->CreateOffer(peerId);
      QVLOG_INFO("%s - m_pManager->CreateOffer() called! return value = %d", fn, r);
      if (!r) {
        errorReport("%s - m_pManager->CreateOffer() failed!", fn);
        if (auto* h = host()) h->onError(36, "m_pManager->CreateOffer() failed!");
      }
      // These settings follow even if CreateOffer was refused. Their results are not looked at.
      mgr->SetTrackOption(1, 1);
      mgr->SetTrackOption(1, 16);
      mgr->SetTrackFlag(1, 1, 1);
      mgr->SetTrackFlag(1, 16, 1);
      mgr->SetTrackPriority(1, 1);
      mgr->SetTrackPriority(1, 16);
      mgr->SetTrackLimit(1, 16);
      mgr->SetTrackLimit(1, 1);
      break;
    }
    case WEBRTC_EVENT_PEER_START_FAILED:
      errorReport("@@ %s @@", "CQvRtcEngineInternal::onStartPeerConnectionFailed");
      if (auto* h = host())
        h->onError(33,
                   "onStartPeerConnectionFailed - init peer connection failed, may be occupied or "
                   "no device detected!");
      break;
    case WEBRTC_EVENT_PEER_STOPPED:
    case WEBRTC_EVENT_PEER_STOP_FAILED:
      onPeerStopResult(code, static_cast<const TWebrtc_PeerEvent*>(data)->peerId);
      break;
    case WEBRTC_EVENT_OFFER: {
      const char* fn = "CQvRtcEngineInternal::onOffer";
      if (!sock) break;
      const auto* d = static_cast<const TWebrtc_SessionDescription*>(data);
      RtcStreamInfo local = RtcRoomInfo.Get();
      int64_t streamId = -1;
      // The peerId is the only link back to a stream, so the local record is tried first and the
      // remote list after it. A peer that matches neither leaves streamId at -1 and its offer is
      // not sent.
      bool isLocal = local.peerId == d->peerId;
      RtcStreamInfo r;
      if (isLocal) {
        streamId = local.streamId;
        report("P3.sendOffer");
        QVLOG_INFO("%s for TYPE_PUBLISH", fn);
      } else if (m_listRemoteStreams.FindByPeerId(d->peerId, &r)) {
        streamId = r.streamId;
        reportUid("S3.sendOffer", r.uid);
        QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
      }
      // Bounded by the buffer size, so a text without a terminating zero is not read past its end.
      std::string sdp(d->sdp, strnlen(d->sdp, sizeof d->sdp));
      QVLOG_INFO("%s - streamID = %lld, peerId = %d, Offer = \n%s", fn,
                 static_cast<long long>(streamId), d->peerId, sdp.c_str());
      if (streamId == -1) {
        errorReport("%s - No corresponding stream was found. peerId = %d", fn, d->peerId);
        break;
      }
      // Success means that the offer was handed over; the answer comes later through onAnswer.
      if (sock->sendOffer(streamId, sdp))
        report(isLocal ? "P3.sendOfferSuccess" : "S3.sendOfferSuccess");
      else
        errorReport("%s - m_pWebSocket->sendOffer return false", fn);
      break;
    }
    case WEBRTC_EVENT_ICE_CANDIDATE: {
      const char* fn = "CQvRtcEngineInternal::onCandidate";
      const auto* c = static_cast<const TWebrtc_IceCandidate*>(data);
      // Adds the prefix of an SDP attribute line: "candidate:1 1 udp" becomes "a=candidate:1 1
      // udp".
      std::string cand =
          "a=" + std::string(c->candidate, strnlen(c->candidate, sizeof c->candidate));
      QVLOG_INFO("@@ %s @@ peerId = %d, Candidate = %s", fn, c->peerId, cand.c_str());
      RtcStreamInfo local = RtcRoomInfo.Get();
      RtcStreamInfo r;
      int64_t streamId = -1;
      if (local.peerId == c->peerId) {
        streamId = local.streamId;
        // Limits only the reports to the time before the stream is ready. Candidates found
        // afterwards are still sent below.
        if (!local.ready) {
          report("P.candidate");
          QVLOG_INFO("%s for TYPE_PUBLISH", fn);
        }
      } else if (m_listRemoteStreams.FindByPeerId(c->peerId, &r)) {
        streamId = r.streamId;
        if (!r.ready) {
          reportUid("S.candidate", r.uid);
          QVLOG_INFO("%s for TYPE_SUBSCRIBE", fn);
        }
      } else {
        errorReport("%s - No corresponding stream was found. peerId = %d", fn, c->peerId);
      }
      if (sock)
        sock->sendCandidate(streamId, cand, std::string(c->mid, strnlen(c->mid, sizeof c->mid)),
                            c->mlineIndex);
      break;
    }
    default:
      break;
  }
  // Prints only the low 32 bits of the pointer, as %08x takes an unsigned int, so on a 64-bit
  // build the value does not identify the address.
  printf("onEvent: event=%d,data=0x%08x\n", code,
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
  return true;
}

// ---------------------------------------------------------------- frames

bool CQvRtcEngineInternal::localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  // The exchange lets one frame through, so the event is reported once per publication; publish
  // sets the flag again. The same pattern with other indexes is used for the captured video and
  // the sent frames.
  if (firstFrame_[0].exchange(false)) report("localCaptureAudioFrame");
  // The pointer is loaded once and then used, so leaveRoom clearing the member in between cannot
  // turn it into null. The observer object itself has to stay alive until the call returns.
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    // Copies the words one by one because the layouts differ: source word 6 is skipped, so
    // info.word[6] comes from frame->word[7]. Words not filled stay zero.
    const int map[7] = {0, 1, 2, 3, 4, 5, 7};
    for (int i = 0; i < 7; ++i) info.word[i] = frame->word[map[i]];
    o->onLocalCaptureAudioFrame(&info, length);
  }
  return true;
}

bool CQvRtcEngineInternal::localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  if (firstFrame_[1].exchange(false)) report("localCaptureVideoFrame");
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    // Here source words 2 and 3 are skipped, so info.word[2] comes from frame->word[4] and
    // info.word[7] from frame->word[9].
    const int map[8] = {0, 1, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; ++i) info.word[i] = frame->word[map[i]];
    o->onLocalCaptureVideoFrame(&info, length);
  }
  return true;
}

bool CQvRtcEngineInternal::localSendFrame(int kind, int32_t, int32_t) {
  if (m_client_state != client_joined) return false;
  // The kind is tested first, so an audio frame never uses up the video flag on the next line, and
  // the other way round.
  if (kind == WEBRTC_MEDIA_AUDIO && firstFrame_[2].exchange(false)) report("localSendAudioFrame");
  if (kind == WEBRTC_MEDIA_VIDEO && firstFrame_[3].exchange(false)) report("localSendVideoFrame");
  return true;
}

bool CQvRtcEngineInternal::onRenderReceiverFrame(int, int32_t, int32_t, int peerId) {
  if (m_client_state != client_joined) return false;
  // Null is passed for the record because only its existence matters here.
  if (!m_listRemoteStreams.FindByPeerId(peerId, nullptr)) {
    errorReport("%s - No corresponding stream was found. peerId = %d",
                "CQvRtcEngineInternal::onRenderReceiverFrame", peerId);
    return false;
  }
  return true;
}

// Passes a received packet to the observer, translating the manager's peerId into the uid that the
// host knows.
bool CQvRtcEngineInternal::onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data,
                                               int length, int peerId, int32_t last) {
  if (m_client_state != client_joined) return false;
  QVRTC::IPacketObserver* o = packetObserver_.load();
  // Without an observer the packet counts as handled, and the peer is not even looked up.
  if (!o) return true;
  // Starts as all zeros, so a missing header reaches the observer as an empty one and not as
  // leftover stack data.
  QVRTC::RtcPacketHeader h{};
  if (header) {
    // All of the header but the three bytes after its first one.
    h.bytes[0] = header[0];
    // Bytes 1 to 3 stay zero. The copy runs to the end of h.bytes, so a non-null header must have
    // at least that many readable bytes.
    std::memcpy(h.bytes + 4, header + 4, sizeof h.bytes - 4);
  }
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByPeerId(peerId, &r)) {
    errorReport("%s - No corresponding stream was found. peerId = %d",
                "CQvRtcEngineInternal::onRtpReceiverPacket", peerId);
    return false;
  }
  if (kind == WEBRTC_MEDIA_AUDIO)
    o->onRemoteRecvAudioFrame(&h, data, length, r.uid, last);
  else if (kind == WEBRTC_MEDIA_VIDEO)
    o->onRemoteRecvVideoFrame(&h, data, length, r.uid, last);
  return true;
}

// ---------------------------------------------------------------- server selection results

void CQvRtcEngineInternal::onDecisionAddress(const char* url, int) {
  QVLOG_INFO("[GRS] %s, Decision result is: url = %s", "CQvRtcEngineInternal::onDecisionAddress",
             url ? url : "");
  // Copies the values that joinRoom stored, so the lock can be released before joinRoom_aux. That
  // method and the reports lock roomMutex_ themselves and would block for ever if it were still
  // held here.
  std::string room, user, platform, cv, cb;
  int roomType, roleType, ct;
  int64_t duration;
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    room = roomName_;
    user = userName_;
    platform = platform_;
    cv = clientVersion_;
    cb = clientBuildInfo_;
    roomType = roomType_;
    roleType = roleType_;
    ct = connType_;
    duration = duration_;
  }
  // The result is not used: joinRoom_aux reports its own failures, and the original joinRoom call
  // has long returned. A null URL is passed on as an empty text.
  joinRoom_aux(url ? url : "", ct, room, roomType, user, RtcRoomInfo.uid(), roleType, duration,
               platform, cv, cb);
  report("byGrsDecision");
}

// Tells the host about a selection error and, for some of them, carries on with the join through
// the server URL given to joinRoom.
void CQvRtcEngineInternal::onGRSError(int errorType, const char*) {
  const char* fn = "CQvRtcEngineInternal::onGRSError";
  // Indexed by errorType, so the order of the rows has to match the error numbers. An errorType of
  // 2 gives "err_authentication", host code 40 and a direct join, while 0 gives code 39 and no
  // join.
  static const struct {
    const char* name;
    int code;
    bool rejoin;
  } table[] = {{"err_reconnect", 39, false},     {"err_connection_failed", 41, true},
               {"err_authentication", 40, true}, {"err_requestServerList", 42, false},
               {"err_sendTestResult", 43, true}, {"err_requestUrl", 44, false}};
  const char* name = "unknown error";
  int code = 0;
  bool rejoin = false;
  // Numbers outside 0 to 5 keep the defaults: code 0, "unknown error" and no new attempt. The host
  // is still told.
  if (errorType >= 0 && errorType < 6) {
    name = table[errorType].name;
    code = table[errorType].code;
    rejoin = table[errorType].rejoin;
  }
  errorReport("%s - %s", fn, name);
  if (auto* h = host()) h->onError(code, name);
  if (!rejoin) return;
  errorReport("%s - Communication error with GRS, trying to rejoin room bypass GRS.......", fn);
  // Copied out under the lock for the same reason as in onDecisionAddress. If a join is already
  // under way or done, the compare-exchange in joinRoom_aux refuses this one.
  std::string url, room, user, platform, cv, cb;
  int roomType, roleType, ct;
  int64_t duration;
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    url = serverUrl_;
    room = roomName_;
    user = userName_;
    platform = platform_;
    cv = clientVersion_;
    cb = clientBuildInfo_;
    roomType = roomType_;
    roleType = roleType_;
    ct = connType_;
    duration = duration_;
  }
  joinRoom_aux(url, ct, room, roomType, user, RtcRoomInfo.uid(), roleType, duration, platform, cv,
               cb);
}

}  // namespace qvrtc

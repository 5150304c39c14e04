// The engine object: its parts, the host's configuration calls, the start and stop of the
// engine and of its WebRTC module, and the manager's events handed to the parts.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- the shared links

void EngineLinks::setEngineState(int to, bool asError) {
  // The exchange stores the new state and fetches the old one in one step, so the logged pair is a
  // real transition even if two threads set the state. Whether the move is allowed is up to the
  // caller; nothing is checked here.
  int from = m_engine_state.exchange(to);
  if (asError)
    reports.errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal",
                        engineStateName(from), engineStateName(to));
  else
    QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", engineStateName(from),
               engineStateName(to));
}

void EngineLinks::setModuleState(int to) {
  int from = m_module_state.exchange(to);
  QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", moduleStateName(from),
             moduleStateName(to));
}

void EngineLinks::setClientState(int to, bool asError) {
  // This store is unconditional. Where a move depends on the current state, as in leaveRoomImpl,
  // compare_exchange_strong on m_client_state is used instead.
  int from = m_client_state.exchange(to);
  if (asError)
    reports.errorReport("%s - state changed : %s --> %s", "CQvRtcEngineInternal",
                        clientStateName(from), clientStateName(to));
  else
    QVLOG_INFO("%s - state changed : %s --> %s", "CQvRtcEngineInternal", clientStateName(from),
               clientStateName(to));
}

bool EngineLinks::requireClientState(const char* fn, int wanted, int alsoAccepted) {
  // Loaded once, so the test and the error text speak of the same value. The answer is a snapshot:
  // another thread may change the state right after it, so a caller that must claim a state needs
  // an exchange.
  int now = m_client_state;
  if (now == wanted || now == alsoAccepted) return true;
  reports.errorReport(
      "%s - error : m_client_state != client_state::%s, current m_client_state = %s", fn,
      clientStateName(wanted), clientStateName(now));
  return false;
}

bool EngineLinks::requireModuleState(const char* fn, int wanted) {
  // One load serves both the comparison and the message, as in requireClientState.
  int now = m_module_state;
  if (now == wanted) return true;
  reports.errorReport(
      "%s - error : m_module_state != module_state::%s, current m_module_state = %s", fn,
      moduleStateName(wanted), moduleStateName(now));
  return false;
}

// ---------------------------------------------------------------- construction

CQvRtcEngineInternal::CQvRtcEngineInternal()
    : statistics_(links_), media_(links_, statistics_), room_(links_, media_, statistics_) {
  // Reports read the room name, role and uid through these two pointers, so this comes before
  // anything here can report. They point into room_ and media_ and are valid only as long as those
  // parts live.
  links_.reports.Bind(&room_.values(), &media_.localRecord());
  // The file name is appended directly, so getLogDir() has to end with a separator for the log to
  // land in that directory.
  LogMgr::GetInstance()->Init(getLogDir() + "qvrtc.log");
  const std::string stars(65, '*');
  QVLOG_INFO("%s", stars.c_str());
  QVLOG_INFO("*    welcome qvrtc :)   AppVer:%s, qvrtcSDKVer:%s, build time : %s",
             links_.reports.appVer().c_str(), links_.reports.sdkVer().c_str(),
             "Apr 10 2019 17:11:56");
  QVLOG_INFO("%s", stars.c_str());
  room_.ListenToServerSelection();
}

CQvRtcEngineInternal::~CQvRtcEngineInternal() {
  QVLOG_INFO("CQvRtcEngineInternal::~CQvRtcEngineInternal");
  room_.Stop();  // first: a join under way uses the socket
  // With the join worker already stopped, a selection answer that still arrives before the close
  // can't start a join: Post drops its task.
  room_.closeGrs();
  statistics_.StopThreads();
  // Swapping in null first means that a later load of the pointer finds no socket instead of a
  // destroyed one. It follows the stop of the join worker and the statistics threads, so neither
  // is left running when the socket goes.
  if (CQvSocket* s = links_.m_pWebSocket.exchange(nullptr)) DestroyQvSocket(s);
}

void CQvRtcEngineInternal::errorReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A variadic call can't pass its arguments on to another variadic function, so they go to the
  // va_list form.
  links_.reports.errorReportV(format, args);
  va_end(args);
}

void CQvRtcEngineInternal::stopThreadsAtExit() {
  // Unlike the destructor, this method doesn't destroy the socket or close the server selection
  // itself; it is about ending the threads.
  room_.StopAtExit();
  statistics_.StopThreads();
}

// ---------------------------------------------------------------- module waits

void ModuleEvents::Set(Kind k, AutoHandle ev) {
  std::lock_guard<std::mutex> g(m_);
  (k == kStart ? m_hEventInitWebrtcModule : m_hEventUnitWebrtcModule) = std::move(ev);
}

AutoHandle ModuleEvents::Get(Kind k) const {
  std::lock_guard<std::mutex> g(m_);
  // The returned handle shares ownership, so an event fetched here can still be signalled after
  // the set-up has emptied the slot and dropped its own handle.
  return k == kStart ? m_hEventInitWebrtcModule : m_hEventUnitWebrtcModule;
}

AutoHandle CQvRtcEngineInternal::armModuleEvent(ModuleEvents::Kind kind, const char* fn,
                                                const char* name) {
  QVLOG_INFO("> 1. CreateEvent");
  // A fresh event for each wait keeps a late signal meant for an earlier, timed-out wait from
  // ending this one.
  AutoHandle ev = links_.failEventCreation_ ? nullptr : std::make_shared<AutoEvent>();
  if (!ev) {
    errorReport("%s - %s == nullptr", fn, name);
    // The module state is put back here, so the callers only have to return on a null handle.
    links_.setModuleState(module_uninitialized);
    return nullptr;
  }
  // Stored before the caller starts the kernel operation, because the manager's answer may come
  // before moduleWait is reached and must find an event to signal.
  moduleEvents_.Set(kind, ev);
  return ev;
}

int CQvRtcEngineInternal::moduleWait(const AutoHandle& ev) {
  // The numbers in the log follow one operation: 1 creates the event, 2 calls the kernel, 3 begins
  // the wait, 4 signals and 5 returns. Step 4 comes from onModuleEvent and can appear before 3
  // when the manager answers quickly.
  QVLOG_INFO("> 3. WaitForSingleObject");
  // The wait is bounded by moduleWaitMs_. A signal only says that the manager answered, as its
  // failure events signal too; initModule therefore reads the module state for the outcome.
  const auto [w, ms] = TimedWait(ev, moduleWaitMs_);
  QVLOG_INFO("> 5. WaitForSingleObject returned. errInfo = %s, wait elapsed time = %lu (ms)",
             WaitResultText(w), ms);
  return w;
}

// ---------------------------------------------------------------- configuration

void CQvRtcEngineInternal::setConnectRateSvrInfo(const char* url, const char* topic) {
  // Both or neither: a call with one null argument keeps the earlier pair.
  if (!url || !topic) {
    QVLOG_ERROR("%s - url == nullptr || topic == nullptr",
                "CQvRtcEngineInternal::setConnectRateSvrInfo");
    return;
  }
  // initEngine hands this pair to the report queue when it starts it, so the host has to set it
  // before that call.
  kafkaUrl_ = url;
  kafkaTopic_ = topic;
}

bool CQvRtcEngineInternal::setCallback(QVRTC::IRtcEngineEventHandler* handler,
                                       QVRTC::IPacketObserver* observer) {
  QVLOG_INFO("## %s ##", "CQvRtcEngineInternal::setCallback");
  // Plain pointers that are not owned: the host must keep both objects alive while they are set.
  // leaveRoomImpl clears the observer and unInitEngine the handler, so a later room or run needs
  // them set again.
  links_.m_plEngineEvent = handler;
  links_.packetObserver_ = observer;
  return true;
}

// ---------------------------------------------------------------- engine and module set-up

bool CQvRtcEngineInternal::initEngine() {
  const char* fn = "CQvRtcEngineInternal::initEngine";
  QVLOG_INFO("## %s ##", fn);
  // Refused before NewRun, so a second call leaves the running engine's sign and its report queue
  // alone.
  if (links_.m_engine_state != engine_stoped) {
    QVLOG_ERROR(
        "%s - error : m_engine_state != engine_state::engine_stoped, current m_engine_state = %s",
        fn, engineStateName(links_.m_engine_state));
    return false;
  }
  // Comes before the first report of this run, so that "initEngine" already carries the new sign.
  links_.reports.NewRun();
  // Reports built before this point (also those of an earlier run) go out now.
  links_.reports.queue().start(kafkaUrl_, kafkaTopic_);
  report("initEngine");
  links_.setEngineState(engine_starting);
  QVLOG_INFO("%s - Create m_pWebRtcManager!", fn);
  // unInitEngine keeps this pointer, so a later run reuses the same manager.
  if (!links_.m_pManager) links_.m_pManager = GetWebrtcManager();
  CWebrtc_Manager* mgr = links_.m_pManager;
  if (!mgr) {
    links_.setEngineState(engine_stoped);
    return false;
  }
  bool ok = mgr->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo());
  QVLOG_INFO("%s - m_pManager->ManagerInit() called ! return value = %d", fn, ok);
  if (!ok) {
    errorReport("%s - m_pManager->ManagerInit() failed!", fn);
    // Back to stopped, otherwise the host's next attempt would be refused by the check at the top.
    links_.setEngineState(engine_stoped);
    return false;
  }
  mgr->RegisterObserver(this);
  // Set once the observer is registered. initModule requires this state, so a module can't be
  // started before its events have somewhere to go.
  links_.setEngineState(engine_started);
  report("initEngineSuccess");
  return true;
}

bool CQvRtcEngineInternal::initModule() {
  const char* fn = "CQvRtcEngineInternal::initModule";
  QVLOG_INFO("## %s ##", fn);
  report("initModule");
  if (links_.m_engine_state != engine_started) {
    errorReport(
        "%s - error : m_engine_state != engine_state::engine_started, current m_engine_state = %s",
        fn, engineStateName(links_.m_engine_state));
    return false;
  }
  if (!links_.requireModuleState(fn, module_uninitialized)) return false;
  // Must precede KernelCreate: onModuleEvent accepts a start only from module_initializing, so an
  // answer that came before this move would be rejected.
  links_.setModuleState(module_initializing);
  QVLOG_INFO("%s - Create m_pWebSocket!", fn);
  // unInitModule leaves the socket in place, so a second initModule reuses it; the destructor
  // destroys it.
  if (!links_.m_pWebSocket) {
    report("beginCreateQvSocket");
    links_.m_pWebSocket = CreateQvSocket(this);
    report("endCreateQvSocket");
  }
  AutoHandle ev = armModuleEvent(ModuleEvents::kStart, fn, "m_hEventInitWebrtcModule");
  if (!ev) return false;
  // Empties the slot, so an event that comes later finds no handle and signals nobody.
  auto forget = [&] { moduleEvents_.Set(ModuleEvents::kStart, nullptr); };
  if (CWebrtc_Manager* mgr = links_.m_pManager) {
    bool r = mgr->SetFrameCallback(this);
    QVLOG_INFO("%s - m_pManager->SetFrameCallback() called ! return value = %d", fn, r);
    // A true result only means that the start was accepted. The outcome arrives as a module event,
    // which the wait below is for.
    r = mgr->KernelCreate(0, 0);
    QVLOG_INFO("> 2. %s - m_pManager->KernelCreate() called ! return value = %d", fn, r);
    if (!r) {
      errorReport("%s - m_pManager->KernelCreate() failed!", fn);
      forget();
      links_.setModuleState(module_uninitialized);
      return stopAfterFailedStart(fn);
    }
  }
  const int w = moduleWait(ev);
  // A start event that arrives after this point no longer finds a waiting set-up.
  forget();
  if (w == AutoEvent::WAIT_TIMEOUT) {
    // The start event can arrive just as the wait runs out. If the exchange succeeds, nobody
    // answered and the start has failed. If it fails, onModuleEvent changed the state first and
    // the check below decides: module_initialized still counts as success despite the time-out.
    int expected = module_initializing;
    if (links_.m_module_state.compare_exchange_strong(expected, module_uninitialized)) {
      errorReport("%s - m_pManager->KernelCreate() NOT RETURN", fn);
      QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
                 moduleStateName(module_initializing));
      return stopAfterFailedStart(fn);
    }
  }
  if (links_.m_module_state == module_initialized) {
    QVLOG_INFO("%s - m_pManager->KernelCreate() Return success!", fn);
    // Started only once the module is up; unInitModule stops these requests before it destroys the
    // kernel.
    statistics_.StartRequests();
    report("initModuleSuccess");
    return true;
  }
  // The manager reported that the module failed to start (host error 31).
  errorReport("%s - WebRTC module failed to start, current m_module_state = %s", fn,
              moduleStateName(links_.m_module_state));
  return stopAfterFailedStart(fn);
}

bool CQvRtcEngineInternal::stopAfterFailedStart(const char* fn) {
  // Left started, the engine would refuse the host's next initEngine and the next initModule
  // would meet a manager in an unknown state: the next set-up starts over from initEngine. The
  // handler stays, so the host still hears what the manager reports meanwhile.
  links_.setEngineState(engine_stoping);
  // A failure of the manager is reported but doesn't stop the sequence: the engine still ends in
  // engine_stoped, the only state from which initEngine starts.
  if (CWebrtc_Manager* mgr = links_.m_pManager) {
    const bool r = mgr->ManagerUnInit();
    QVLOG_INFO("%s - m_pManager->ManagerUnInit() called ! return value = %d", fn, r);
    if (!r) errorReport("%s - m_pManager->ManagerUnInit() failed!", fn);
  }
  links_.setEngineState(engine_stoped);
  // Stopped last, so the reports of this start are sent with the rest (within the bound).
  links_.reports.queue().stop();
  // The constant result lets the callers return this call directly as the outcome of initModule.
  return false;
}

bool CQvRtcEngineInternal::unInitEngine() {
  const char* fn = "CQvRtcEngineInternal::unInitEngine";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitEngine");
  // Runs before the state check, so the server selection is closed even when the call is then
  // refused.
  room_.closeGrs();
  if (links_.m_engine_state != engine_started) {
    errorReport(
        "%s - error : m_engine_state != engine_state::engine_started, current m_engine_state = %s",
        fn, engineStateName(links_.m_engine_state));
    return false;
  }
  links_.setEngineState(engine_stoping);
  // Stays true without a manager. A failed ManagerUnInit becomes the return value, but the
  // clean-up below still runs to its end.
  bool result = true;
  if (CWebrtc_Manager* mgr = links_.m_pManager) {
    result = mgr->ManagerUnInit();
    QVLOG_INFO("%s - m_pManager->ManagerUnInit() called ! return value = %d", fn, result);
    if (!result) errorReport("%s - m_pManager->ManagerUnInit() failed!", fn);
  }
  links_.setEngineState(engine_stoped);
  // Cleared after ManagerUnInit, so the host still hears events raised during it. The event code
  // tests the handler for null before calling it.
  links_.m_plEngineEvent = nullptr;
  report("unInitEngineSuccess");
  // The state was stored just above, so a difference here means that another thread changed it in
  // between; it is forced back.
  if (links_.m_engine_state != engine_stoped) {
    errorReport(
        "%s - error in engine stoped! : m_engine_state != engine_state::engine_stoped, current "
        "m_engine_state = %s",
        fn, engineStateName(links_.m_engine_state));
    links_.m_engine_state = engine_stoped;
  }
  // Reached with the module still up when the host skipped unInitModule. Left that way, the next
  // run's initModule would be refused, as it requires module_uninitialized.
  if (links_.m_module_state != module_uninitialized) {
    errorReport(
        "%s - error in engine stoped! : m_module_state != module_state::module_uninitialized, "
        "current m_module_state = %s",
        fn, moduleStateName(links_.m_module_state));
    links_.m_module_state = module_uninitialized;
  }
  // Covers a host that stops the engine without leaving its room. For example, with client_joined
  // the steps below end the state requests, the connection, the streams and the room name in place
  // of leaveRoom.
  if (links_.m_client_state != client_leaved) {
    errorReport(
        "%s - error in engine stoped! : m_client_state != client_state::client_leaved, current "
        "m_client_state = %s",
        fn, clientStateName(links_.m_client_state));
    statistics_.stopStateRequest();
    links_.m_client_state = client_leaved;
    statistics_.clearStatistics();
    // The room is gone with the engine: its signalling connection must not outlive it, or
    // every later join finds the socket busy.
    if (CQvSocket* sock = links_.m_pWebSocket) sock->disConnect();
    media_.DropStreams();
    room_.ClearRoomName();
  }
  // Outside the branch above on purpose: a join that is only pending still shows client_leaved,
  // and this call is what cancels it.
  room_.clearRoomLeftovers();
  // Stopped last, so the reports of this call are sent with the rest (within the bound).
  links_.reports.queue().stop();
  return result;
}

bool CQvRtcEngineInternal::unInitModule() {
  const char* fn = "CQvRtcEngineInternal::unInitModule";
  QVLOG_INFO("%s", std::string(35, '-').c_str());
  QVLOG_INFO("## %s ##", fn);
  report("unInitModule");
  room_.closeGrs();
  if (!links_.requireModuleState(fn, module_initialized)) return false;
  // Set before KernelDestroy, because the stop event moves the state on only from
  // module_uninitializing.
  links_.setModuleState(module_uninitializing);
  statistics_.StopRequests();
  AutoHandle ev = armModuleEvent(ModuleEvents::kStop, fn, "m_hEventUnitWebrtcModule");
  if (!ev) return false;
  auto forget = [&] { moduleEvents_.Set(ModuleEvents::kStop, nullptr); };
  QVLOG_INFO("> 2. KernelDestroy()");
  if (CWebrtc_Manager* mgr = links_.m_pManager) {
    bool r = mgr->KernelDestroy();
    QVLOG_INFO("%s - m_pManager->KernelDestroy() called ! return value = %d", fn, r);
    if (!r) {
      errorReport("%s - m_pManager->KernelDestroy() failed !", fn);
      forget();
      // A refused destroy also ends in module_uninitialized, not back in module_initialized, so
      // initModule can be called again.
      links_.setModuleState(module_uninitialized);
      return false;
    }
  }
  const int w = moduleWait(ev);
  // Follows the wait on both outcomes, so a stop event arriving after a time-out finds no handle
  // to signal.
  forget();
  room_.StopReconnecting();
  QVLOG_INFO("> 7. Finish!");
  if (w == AutoEvent::WAIT_TIMEOUT) {
    errorReport("%s - m_pManager->KernelDestroy() NOT RETURN!", fn);
    QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
               moduleStateName(links_.m_module_state));
    // A plain store is enough here: a late stop event would set the same value, so it doesn't
    // matter which comes first.
    links_.m_module_state = module_uninitialized;
    return false;
  }
  report("unInitModuleSuccess");
  return true;
}

// ---------------------------------------------------------------- the manager's events

void CQvRtcEngineInternal::onModuleEvent(int code) {
  std::atomic<int>& m_module_state = links_.m_module_state;
  switch (code) {
    case WEBRTC_EVENT_MODULE_STARTED: {
      const char* fn = "CQvRtcEngineInternal::onInitWebRtcModuleSuccess";
      QVLOG_INFO("@@ %s @@", fn);
      // Only a set-up that is still waiting may be marked started; a late event after a
      // time-out leaves the module uninitialised.
      int expected = module_initializing;
      // On failure expected receives the state actually found, which is what the log line prints.
      // For example, after a time-out it shows module_uninitialized.
      if (!m_module_state.compare_exchange_strong(expected, module_initialized)) {
        QVLOG_ERROR("%s - module start reported outside set-up, current m_module_state = %s", fn,
                    moduleStateName(expected));
        return;
      }
      QVLOG_INFO("%s - state changed : %s --> module_initialized", fn,
                 moduleStateName(module_initializing));
      // The state is changed before the signal, so initModule reads module_initialized as soon as
      // it wakes. In the other order it could wake to module_initializing and treat the start as
      // failed.
      if (AutoHandle ev = moduleEvents_.Get(ModuleEvents::kStart)) {
        QVLOG_INFO("> 4. %s - SetEvent signed", fn);
        ev->Set();
      }
      break;
    }
    case WEBRTC_EVENT_MODULE_START_FAILED: {
      const char* fn = "CQvRtcEngineInternal::onInitWebRtcModuleFailed";
      errorReport("@@ %s @@", fn);
      // The host is told before the waiting set-up is signalled, so a handler that takes long here
      // also delays the return of initModule, up to its time-out.
      if (auto* h = links_.host()) h->onError(31, "onInitWebRtcModuleFailed");
      int expected = module_initializing;
      // The result isn't needed: if the exchange fails, the set-up has already ended and its state
      // must stay. The log line then shows the state that was found.
      m_module_state.compare_exchange_strong(expected, module_uninitialized);
      QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn, moduleStateName(expected));
      if (AutoHandle ev = moduleEvents_.Get(ModuleEvents::kStart)) {
        QVLOG_INFO("> 4. %s - SetEvent signed", fn);
        ev->Set();
      }
      break;
    }
    case WEBRTC_EVENT_MODULE_STOPPED:
    case WEBRTC_EVENT_MODULE_STOP_FAILED: {
      // Both answers end in module_uninitialized and wake the waiter; a failure adds the error
      // report and host error 32.
      const bool ok = code == WEBRTC_EVENT_MODULE_STOPPED;
      const char* fn = ok ? "CQvRtcEngineInternal::onUninitWebRtcModuleSuccess"
                          : "CQvRtcEngineInternal::onUninitWebRtcModuleFailed";
      if (ok) {
        QVLOG_INFO("@@ %s @@", fn);
      } else {
        errorReport("@@ %s @@", fn);
        if (auto* h = links_.host()) h->onError(32, "onUninitWebRtcModuleFailed");
      }
      int expected = module_uninitializing;
      // After a time-out unInitModule has already stored module_uninitialized, so the exchange
      // fails and no second transition is logged.
      if (m_module_state.compare_exchange_strong(expected, module_uninitialized))
        QVLOG_INFO("%s - state changed : %s --> module_uninitialized", fn,
                   moduleStateName(module_uninitializing));
      // Not tied to the exchange above: whoever still waits is woken whatever the state was.
      if (AutoHandle ev = moduleEvents_.Get(ModuleEvents::kStop)) {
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

bool CQvRtcEngineInternal::onEvent(int code, void* data) {
  switch (code) {
    case WEBRTC_EVENT_ICE_CANDIDATE:
    case WEBRTC_EVENT_OFFER:
    case WEBRTC_EVENT_PEER_STARTED:
    case WEBRTC_EVENT_PEER_START_FAILED:
    case WEBRTC_EVENT_PEER_STOPPED:
    case WEBRTC_EVENT_PEER_STOP_FAILED:
    case WEBRTC_EVENT_PEER_LOST:
      // The peer events need their data, so a null pointer is refused with false. It is the only
      // case in which this method returns false.
      if (!data) return false;
      media_.onPeerEvent(code, data);
      return true;
    case WEBRTC_EVENT_MODULE_STARTED:
    case WEBRTC_EVENT_MODULE_START_FAILED:
    case WEBRTC_EVENT_MODULE_STOPPED:
    case WEBRTC_EVENT_MODULE_STOP_FAILED:
      onModuleEvent(code);
      break;
    case WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onAudioDeviceInserted");
      // The handler is fetched once into a local, so the null test and the call use the same
      // pointer even if unInitEngine clears the shared one meanwhile.
      if (auto* h = links_.host()) h->onAudioDeviceInserted();
      break;
    case WEBRTC_EVENT_AUDIO_DEVICE_REMOVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onAudioDeviceRemoved");
      if (auto* h = links_.host()) h->onAudioDeviceRemoved();
      break;
    case WEBRTC_EVENT_VIDEO_DEVICE_ARRIVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onVideoDeviceInserted");
      if (auto* h = links_.host()) h->onVideoDeviceInserted();
      break;
    case WEBRTC_EVENT_VIDEO_DEVICE_REMOVED:
      QVLOG_INFO("@@ %s @@", "CQvRtcEngineInternal::onVideoDeviceRemoved");
      if (auto* h = links_.host()) h->onVideoDeviceRemoved();
      break;
    // Unknown codes are ignored and still answered with true.
    default:
      break;
  }
  return true;
}

bool CQvRtcEngineInternal::onState(tFrontState* records, int count) {
  // The statistics part is built before the media part and is given no reference to it here, so
  // the two peer look-ups are passed in as functions that ask media_ for a peer's owner and uid.
  return statistics_.onState(
      records, count, [this](int32_t peerId) { return media_.ownerOfPeer(peerId); },
      [this](int32_t peerId) { return media_.getUidForPeerID(peerId); });
}

}  // namespace qvrtc

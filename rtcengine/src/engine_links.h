#pragma once
// What every part of the engine reaches: the outside components, the host's callbacks, the
// three state machines and the reports.
#include <atomic>
#include <cstdarg>
#include <string>

#include "engine_reports.h"
#include "engine_types.h"
#include "peerconnection/webrtc_manager.h"
#include "qvlibwebsocket/qv_socket.h"
#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

// Atomics and an object that owns its locks only: a part reaches them without a lock of its own
// held, and no lock of a part is taken through them.
class EngineLinks {
 public:
  QVRTC::IRtcEngineEventHandler* host() const { return m_plEngineEvent.load(); }
  void setEngineState(int to, bool asError = false);
  void setModuleState(int to);
  void setClientState(int to, bool asError = false);
  // False (after the error report naming the current state) unless the client state is one of
  // the two given.
  bool requireClientState(const char* fn, int wanted, int alsoAccepted = -1);
  bool requireModuleState(const char* fn, int wanted);

  // The outside components (set up by the host's thread) and the host's callbacks.
  std::atomic<CQvSocket*> m_pWebSocket{nullptr};                         // atomic
  std::atomic<CWebrtc_Manager*> m_pManager{nullptr};                     // atomic
  std::atomic<QVRTC::IRtcEngineEventHandler*> m_plEngineEvent{nullptr};  // atomic
  std::atomic<QVRTC::IPacketObserver*> packetObserver_{nullptr};         // atomic
  // The three state machines.
  std::atomic<int> m_engine_state{engine_stoped};         // atomic
  std::atomic<int> m_module_state{module_uninitialized};  // atomic
  std::atomic<int> m_client_state{client_leaved};         // atomic
  bool failEventCreation_ = false;                        // tests only, host thread
  // Reports; first to be built and last to go: every thread of the engine reports until it
  // is joined.
  EngineReporter reports;  // owns its locks
};

// The base of the engine's parts: the shared links under the names the engine's code uses.
class EnginePart {
 protected:
  explicit EnginePart(EngineLinks& links)
      : links_(links),
        m_pWebSocket(links.m_pWebSocket),
        m_pManager(links.m_pManager),
        packetObserver_(links.packetObserver_),
        m_module_state(links.m_module_state),
        m_client_state(links.m_client_state) {}
  EnginePart(const EnginePart&) = delete;
  EnginePart& operator=(const EnginePart&) = delete;

  QVRTC::IRtcEngineEventHandler* host() const { return links_.host(); }
  void report(const char* eventName, const std::string& para = std::string()) {
    links_.reports.report(eventName, para);
  }
  void reportUid(const char* eventName, uint32_t uid) { links_.reports.reportUid(eventName, uid); }
  __attribute__((format(printf, 2, 3))) void errorReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    links_.reports.errorReportV(format, args);
    va_end(args);
  }
  void setClientState(int to, bool asError = false) { links_.setClientState(to, asError); }
  bool requireClientState(const char* fn, int wanted, int alsoAccepted = -1) {
    return links_.requireClientState(fn, wanted, alsoAccepted);
  }

  EngineLinks& links_;
  std::atomic<CQvSocket*>& m_pWebSocket;
  std::atomic<CWebrtc_Manager*>& m_pManager;
  std::atomic<QVRTC::IPacketObserver*>& packetObserver_;
  std::atomic<int>& m_module_state;
  std::atomic<int>& m_client_state;
};

}  // namespace qvrtc

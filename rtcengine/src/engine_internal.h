#pragma once
// The one engine object of the library: implements the host's engine interface and the
// callback interfaces of the signalling socket, the WebRTC manager and the server selection.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "connecting_rate.h"
#include "engine_types.h"
#include "net_perf_module.h"
#include "peerconnection/webrtc_manager.h"
#include "qvlibwebsocket/qv_socket.h"
#include "qvrtc/IRtcEngine.h"
#include "simple_timer.h"
#include "stream_stats.h"

namespace Json {
class Value;
}

namespace qvrtc {

class StateRequestThreadEventHandler {
 public:
  virtual void onStateRequest() = 0;

 protected:
  ~StateRequestThreadEventHandler() = default;
};

// Asks the manager for fresh counters every interval while started; ends on Stop.
class StateRequestThread {
 public:
  virtual ~StateRequestThread() { Stop(); }
  virtual void setInterval(int ms) { interval_ = ms; }
  virtual int getInterval() { return interval_; }
  void SetHandler(StateRequestThreadEventHandler* h) { handler_ = h; }
  // Starting over a running thread stops and joins that one first.
  void Start();
  void Stop();
  void SetStarted(bool started);
  bool Running() const { return thread_ != nullptr; }

 private:
  std::shared_ptr<std::thread> thread_;
  bool stop_ = false;
  bool started_ = false;
  std::atomic<int> interval_{500};
  std::condition_variable cv_;
  std::mutex m_;
  std::atomic<StateRequestThreadEventHandler*> handler_{nullptr};
  void Run();
};

// Runs the engine's room connections one after the other on its own thread, so neither the
// host's thread nor the server selection's waits for a token request or a connect. Started on
// the first task; Stop ends it (a task under way finishes first) and drops what is queued.
class JoinWorker {
 public:
  ~JoinWorker() { Stop(); }
  void Post(std::function<void()> task);
  void Stop();
  // Stop, calling `nudge` (outside the lock) at once and every 50 ms while a task is under way,
  // for a task that waits on something the nudge ends.
  void Stop(const std::function<void()>& nudge);

 private:
  void Run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool running_ = false;  // a task is under way
  std::thread thread_;
};

// PeerIds whose failed stream look-up a frame handler has already written: a peer that keeps
// sending after its record went away is written once, not once per frame or packet. Remembers
// the last kSize peers without allocating; peerIds are never reused.
class ReportedPeers {
 public:
  // True the first time a peerId is seen.
  bool First(int32_t peerId);

 private:
  static constexpr int kSize = 32;
  std::mutex m_;
  int32_t ids_[kSize] = {};
  int used_ = 0;
  int next_ = 0;
};

// The room the host asked for and what signalling gave it for that room: written by the host's
// thread and the signalling thread at distinct times, read from any thread. Owns its lock.
class RoomValues {
 public:
  // The values joinRoom keeps.
  struct Data {
    std::string serverUrl, roomName, userName, platform, clientVersion, clientBuildInfo;
    int roomType = 0, roleType = 0, connType = 0;
    int64_t duration = 0;
  };
  void Set(Data d);
  Data Get() const;
  std::string roomName() const;
  void ClearRoomName();
  // The role's name for reports ("teacher", "student", "watcher" or "unknown").
  const char* roleName() const;
  void SetToken(const std::string& token);
  // The token and the duration of the join request.
  std::string Token(int64_t* duration) const;
  std::string ServerRoomKey() const;
  // Forgets the token and the room key of a room that is over.
  void ClearSession();
  void MarkJoinStart();
  // The room is joined: keeps its key; the room name and when the join began.
  std::string Joined(const std::string& serverRoomKey,
                     std::chrono::steady_clock::time_point* joinStart);

 private:
  mutable std::mutex m_;
  Data d_;                                             // under m_
  std::string token_, serverRoomKey_;                  // under m_
  std::chrono::steady_clock::time_point joinStart_{};  // under m_
};

// The engine's reports: the identity of each engine run that every report carries (its sign
// and the versions), the record tests read, and the queue to Kafka. Any thread reports; the
// identity has its own lock, the record and the queue theirs.
class EngineReporter {
 public:
  // Reads the versions of the library and of the host (as the process carries it).
  EngineReporter();
  // A new engine run: a new sign, the versions read again (the host's as the process carries
  // it, else as the host gave it to a join).
  void NewRun();
  // The host's version as it gives it to joinRoom; appVer from now on where the process
  // carries none. True when appVer changed.
  bool SetHostVersion(const std::string& version);
  std::string appVer() const;
  std::string sdkVer() const;
  std::string sign() const;
  // Builds one report (this run's identity, the local time) and queues it; the caller's
  // thread never touches Kafka.
  void Event(uint32_t uid, const std::string& lessonID, const char* role, const char* eventName,
             const std::string& para);
  EventReports& recorded() { return recorded_; }
  ConnectingRateThread& queue() { return queue_; }

 private:
  mutable std::mutex idMutex_;
  std::string appVer_;           // under idMutex_
  std::string hostVersion_;      // under idMutex_; as the host gave it to joinRoom
  std::string sdkVer_;           // under idMutex_
  std::string sdkInstanceSign_;  // under idMutex_
  EventReports recorded_;        // its own lock; test programs only
  // The report queue and its Kafka producer (their own locks); started by initEngine, stopped
  // by unInitEngine.
  ConnectingRateThread queue_;
};

class CQvRtcEngineInternal : public QVRTC::IRtcEngine,
                             public CQvSocketEventHandler,
                             public CWebrtc_ManagerObserver,
                             public CWebrtc_FrameObserver,
                             public SimpleTimerHandler,
                             public StateRequestThreadEventHandler,
                             public NetPerfModule::NetPerfModuleEventHandler {
 public:
  CQvRtcEngineInternal();
  ~CQvRtcEngineInternal() override;

  // QVRTC::IRtcEngine
  void setConnectRateSvrInfo(const char* url, const char* topic) override;
  void setGrsUrl(const char* url) override;
  bool initEngine() override;
  bool initModule() override;
  bool unInitEngine() override;
  bool unInitModule() override;
  bool setCallback(QVRTC::IRtcEngineEventHandler* handler,
                   QVRTC::IPacketObserver* observer) override;
  bool setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) override;
  bool joinRoom(const char* serverUrl, const char* connType, const char* roomName, int roomType,
                const char* userName, int uid, int roleType, int64_t duration, const char* platform,
                const char* clientVersion, const char* clientBuildInfo) override;
  bool leaveRoom() override;
  bool leaveRoomSync() override;
  bool signalPassThrough(const char* text) override;
  bool publish(QVRTC::HWND renderWindow, const QVRTC::RtcVideoAttribute* attribute) override;
  bool unPublish() override;
  bool subscribe(QVRTC::HWND renderWindow, unsigned uid,
                 const QVRTC::RtcVideoAttribute* attribute) override;
  bool unSubscribe(unsigned uid) override;
  bool reserved17() override { return true; }
  bool reserved18() override { return true; }
  bool muteLocalVideo(bool mute) override;
  bool muteRemoteVideo(unsigned uid, bool mute) override;
  bool muteLocalAudio(bool mute) override;
  bool muteRemoteAudio(unsigned uid, bool mute) override;
  bool reserved23(int32_t) override { return true; }
  bool reserved24(int32_t) override { return true; }
  void setTimerInterval(int ms) override;
  int getTimerInterval() override;
  bool startStateRequest(bool serverReport) override;
  bool stopStateRequest() override;
  bool isStateRequesting() override;
  bool sendSessionState(const QVRTC::SessionState* state) override;
  virtual void startTimer();
  virtual void stopTimer();

  // CQvSocketEventHandler
  void onConnected(void* ctx) override;
  void onJoinRoomSuccess(void* ctx, SocketRoomInfo info) override;
  void onLeaveRoomSuccess(void* ctx) override;
  void onPublished(void* ctx, int64_t streamId) override;
  void onSubscribed(void* ctx) override;
  void onUnPublished(void* ctx, int64_t streamId) override;
  void onUnSubscribed(void* ctx, int64_t streamId) override;
  void onStarted(void* ctx, int kind, int64_t streamId, uint32_t uid) override;
  void onAnswer(void* ctx, const SocketAnswerInfo* answer) override;
  void onAddStream(void* ctx, const SocketStreamDesc* stream) override;
  void onRemoveStream(void* ctx, int64_t streamId, uint32_t uid) override;
  void onReady(void* ctx, int kind, int64_t streamId, uint32_t uid) override;
  void onError(void* ctx, int errorType, const SocketErrorInfo* info) override;
  void onReserved13(void*, int32_t, int32_t) override {}
  void onReserved14(void*) override {}
  void onReserved15(void*, std::string) override {}
  void onMediaMuted(void* ctx, const SocketMuteNotice* notice) override;
  void onStateSendInverval(void* ctx, bool start, int intervalMs) override;
  void onReserved18(void*) override {}
  void onReserved19(void*) override {}
  void onReserved20(void*) override {}

  // CWebrtc_ManagerObserver
  bool onEvent(int code, void* data) override;
  bool onState(tFrontState* records, int count) override;
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }

  // CWebrtc_FrameObserver
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) override;
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) override;
  bool localSendFrame(int kind, int32_t, int32_t) override;
  bool onRenderReceiverFrame(int kind, int32_t, int32_t, int peerId) override;
  bool onReserved4(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data, int length,
                           int peerId, int32_t last) override;
  bool onReserved6(int32_t, int32_t) override { return true; }
  bool onReserved7(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onReserved8(int32_t, int32_t, int32_t, int32_t) override { return true; }

  void onTimer() override;
  void onStateRequest() override;

  // NetPerfModule::NetPerfModuleEventHandler
  void onDecisionAddress(const char* url, int decisionType) override;
  void onGRSError(int errorType, const char* text) override;
  void onGRSTimeout() override;

  // The join once the client state is client_joining (runJoin): token request and connect. A
  // failure is reported to the host (onError) unless the room was left meanwhile.
  bool connectRoom(const std::string& serverUrl, int connType, const std::string& roomName,
                   int roomType, const std::string& userName, uint32_t uid, int roleType,
                   int64_t duration, const std::string& platform, const std::string& clientVersion,
                   const std::string& clientBuildInfo);
  void checkAndDeleteExpiredStream(uint32_t uid, int64_t streamId);
  bool StopPeerConnectionSync(int32_t peerId);
  // The process ends: the statistics timer and the state-request thread end with it, and a
  // join under way ends at once (its token request is ended as a leave ends it), unreported.
  void stopThreadsAtExit();

 private:
  friend class EngineTestAccess;  // tests only; defined beside them

  std::string roomName() const;
  // Reports and error reports.
  void report(const char* eventName, const std::string& para = std::string());
  void reportUid(const char* eventName, uint32_t uid);
  void errorReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool muteRemote(unsigned uid, bool mute, bool video);
  // One report with the current role (EngineReporter::Event).
  void reportEvent(uint32_t uid, const std::string& lessonID, const char* eventName,
                   const std::string& para);
  // An "errorInfo" report: the formatted text (at most kReportErrorBuffer - 1 bytes) as the
  // error para, and the same text as an error line.
  void reportError(const std::string& lessonID, uint32_t uid, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void reportErrorV(const std::string& lessonID, uint32_t uid, const char* format, va_list args);
  // The "sdkVer" and "deviceInfo" reports of a join.
  void versionReport(uint32_t uid, const std::string& lessonID);
  void deviceReport(uint32_t uid, const std::string& lessonID);
  void setEngineState(int to, bool asError = false);
  void setModuleState(int to);
  void setClientState(int to, bool asError = false);
  QVRTC::IRtcEngineEventHandler* host() const { return m_plEngineEvent.load(); }
  bool leaveRoomImpl(const char* name, bool sync);
  // False (after the error report naming the current state) unless the client state is one of
  // the two given.
  bool requireClientState(const char* fn, int wanted, int alsoAccepted = -1);
  bool requireModuleState(const char* fn, int wanted);
  // Waits for an event at most `ms`; the wait result and the time it took. An abandoned or
  // failed wait pauses 100 ms.
  struct WaitOutcome {
    int result;
    unsigned long elapsedMs;
  };
  WaitOutcome timedWait(const AutoHandle& ev, int ms);
  // The module start and stop waits: the event made and published in its slot (false after
  // the error report and the state change), the wait with its log lines.
  AutoHandle armModuleEvent(AutoHandle* slot, const char* fn, const char* name);
  void setModuleEvent(AutoHandle* slot, AutoHandle ev);
  int moduleWait(const AutoHandle& ev);
  // Adds an announced remote stream unless the room holds kMaxRemoteStreams; a refusal is
  // reported once per room.
  bool addRemoteStream(const RtcStreamInfo& r, const char* fn);
  std::atomic<bool> remoteCapReported_{false};
  // The stream record of a peer connection: the local one or a remote one.
  bool streamOfPeer(int32_t peerId, RtcStreamInfo* out, bool* local);
  // Report "disConnectToGrs" and close the server-selection session.
  void closeGrs();
  // Opens the signalling connection; an old session that is still closing is waited for.
  bool connectSocket(CQvSocket* sock, const std::string& token);
  // The pending join: accepted by joinRoom, completed on the join worker. Each gets a number;
  // a worker task or a selection result goes on only with the number still pending, and
  // claims it together with the move to client_joining, under joinMutex_, so a leave finds
  // either the pending join (and calls it off) or the joining room (and leaves it).
  uint64_t armPendingJoin();
  void cancelPendingJoin();
  bool joinIsPending(uint64_t gen);
  void postJoin(uint64_t gen, const std::string& serverUrl);
  void runJoin(uint64_t gen, const std::string& serverUrl);
  // A join that failed after joinRoom returned true: the host hears it.
  void joinFailed(int code, const char* text);
  // The join is still in progress; otherwise false, with the info line naming `fn`.
  bool stillJoining(const char* fn) const;
  // Ends a join in progress (client_joining -> client_leaved); false when it was left already.
  bool endJoin();
  // Forgets what a room or a reconnection left: token, room key, reconnecting flag, pending
  // selection.
  void clearRoomLeftovers();
  // A join that failed after joinRoom returned: the connection is closed and the client is
  // back in client_leaved.
  void abortJoin(const char* fn);
  bool clearLocalStreamSync();
  bool clearRemoteStreamSync();
  void stopPeerAsync(int32_t peerId, const char* name);
  void onModuleEvent(int code);
  void onPeerStopResult(int code, int32_t peerId);
  AutoHandle getInitEvent();
  AutoHandle getUninitEvent();
  int nextPeerId();
  // Statistics of streams that ended and of a room that was left.
  uint32_t getUidForPeerID(int32_t peerId);
  void deleteFrontState(uint32_t uid);
  void deleteFrontState();
  void dropPeerStatistics(int32_t peerId);
  void clearStatistics();
  // True while joined; false otherwise, with the error report while statistics are requested
  // and the room is not being left.
  bool statisticsWanted(const char* fn);

  // Each member says what guards it: a lock named beside it, "atomic", an object that owns
  // its lock, or the one thread that touches it.

  // Set-up (host thread): the outside components, the host's settings and callbacks.
  std::atomic<CQvSocket*> m_pWebSocket{nullptr};                         // atomic
  std::atomic<CWebrtc_Manager*> m_pManager{nullptr};                     // atomic
  StateRequestThread stateRequest_;                                      // owns its lock
  std::string kafkaUrl_, kafkaTopic_;                                    // host thread only
  std::string m_strGrsUrl;                                               // host thread only
  std::atomic<QVRTC::IRtcEngineEventHandler*> m_plEngineEvent{nullptr};  // atomic
  std::atomic<QVRTC::IPacketObserver*> packetObserver_{nullptr};         // atomic

  // Media: the local stream and the remote ones, each holder owning its lock.
  RoomInfoHolder RtcRoomInfo;
  RemoteStreamList m_listRemoteStreams;

  // Room and signalling.
  RoomValues room_;                        // owns its lock
  std::atomic<bool> reconnecting_{false};  // atomic
  // A join is pending (waits for server selection or for the join worker).
  std::atomic<bool> grsJoinPending_{false};  // atomic; changed under joinMutex_
  std::mutex joinMutex_;
  uint64_t pendingJoin_ = 0;          // under joinMutex_; 0: none
  uint64_t lastJoin_ = 0;             // under joinMutex_
  std::atomic<uint64_t> grsJoin_{0};  // atomic; the join that waits for the selection's answer
  // Tests only, set before the join: runs on the join worker right after a pending join was
  // claimed.
  std::function<void()> joinClaimedHold_;

  // Module start and stop, and the peer-connection stops.
  std::mutex eventMutex_;
  AutoHandle m_hEventUnitWebrtcModule, m_hEventInitWebrtcModule;  // under eventMutex_
  StopEventMap m_mapEventStopPeerConnection;                      // owns its lock

  // Statistics requests.
  std::atomic<bool> serverReport_{false};  // atomic
  std::atomic<int> timerInterval_{1000};   // atomic
  std::atomic<bool> requesting_{false};    // atomic

  // The three state machines.
  std::atomic<int> m_engine_state{engine_stoped};         // atomic
  std::atomic<int> m_module_state{module_uninitialized};  // atomic
  std::atomic<int> m_client_state{client_leaved};         // atomic

  // Frames.
  std::atomic<bool> firstFrame_[4] = {false, false, false, false};  // atomic
  ReportedPeers unknownRenderPeers_, unknownPacketPeers_;           // own their locks

  NetPerfModule m_netPerf;  // server selection; owns its locks
  // Reports; before the threads below: they report until they are joined.
  EngineReporter reporter_;
  // Waits (host thread; tests shorten them before the engine starts).
  int moduleWaitMs_ = 15000;   // initModule and unInitModule
  int peerStopWaitMs_ = 7000;  // the synchronous peer-connection stop
  // An old signalling session still closing: the socket's own leave bound (2 s) plus a close
  // handshake on a slow machine.
  int socketBusyWaitMs_ = 8000;
  bool failEventCreation_ = false;  // tests only, host thread
  // The process is ending: a join under way neither connects nor reports its failure.
  std::atomic<bool> exiting_{false};  // atomic
  // The join worker is inside the token request.
  std::atomic<bool> tokenRequest_{false};  // atomic
  // Last: the timer's thread uses the members above until it is joined.
  StreamStatistics stats_;
  SimpleTimer timer_;
  JoinWorker joinWorker_;
};

std::string CompactJson(const Json::Value& v);
// An offer, answer or candidate as the log may show it: ICE password, fingerprint and
// addresses masked, every line kept.
std::string MaskSessionText(const std::string& text);
std::string DeviceReportPara();

// Remote streams one room may hold: far above the largest lesson, so a server announcing
// streams without end cannot make the engine (and its host) keep them all.
constexpr size_t kMaxRemoteStreams = 64;

// Error texts of reports are cut to this buffer (the terminating NUL included).
constexpr size_t kReportErrorBuffer = 102400;

// The ten members of a report; "platform" is always "windows".
struct ReportFields {
  std::string appVer, eventName, lessonID, para, roleType, sdkInstanceSign, sdkVer, timestamp;
  uint32_t uid = 0;
};
// The report as its Kafka message: compact JSON, members in byte order, a final line feed.
std::string ReportText(const ReportFields& f);
// The same members as views, for building a report without copying them.
struct ReportView {
  std::string_view appVer, eventName, lessonID, para, roleType, sdkInstanceSign, sdkVer, timestamp;
  uint32_t uid = 0;
};
// The same bytes as ReportText, written into `out` (cleared first; its storage is reused).
void WriteReportText(const ReportView& f, std::string& out);
std::string UidPara(uint32_t uid);
std::string ErrorPara(const std::string& text);
std::string VersionPara(const std::string& appVer, const std::string& sdkVer);

}  // namespace qvrtc

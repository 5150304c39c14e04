#pragma once
// The room and signalling part: the room the host asked for, the join (server selection, token
// request, connect) and leave, and the signalling server's room events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine_links.h"
#include "engine_media.h"
#include "engine_stats.h"
#include "net_perf_module.h"

namespace qvrtc {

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

// Lock order: joinMutex_ is held while the room values' lock and the socket's own are taken
// (the claim of a pending join); nothing takes joinMutex_ while holding another lock. The
// media and statistics parts are called with no lock of this part held.
class EngineRoom : public EnginePart, public NetPerfModule::NetPerfModuleEventHandler {
 public:
  EngineRoom(EngineLinks& links, EngineMedia& media, EngineStatistics& statistics)
      : EnginePart(links), media_(media), statistics_(statistics) {}
  // Ends the join worker first: a join under way uses the socket.
  ~EngineRoom() { joinWorker_.Stop(); }

  // Server selection answers this part from now on.
  void ListenToServerSelection();
  const RoomValues& values() const { return values_; }
  void setGrsUrl(const char* url);
  bool setNetworkNodePerfList(const QVRTC::NodePerf* list, int count) {
    return m_netPerf.setNetworkNodePerfList(list, count);
  }

  // The host's room calls.
  bool joinRoom(const char* serverUrl, const char* connType, const char* roomName, int roomType,
                const char* userName, int uid, int roleType, int64_t duration, const char* platform,
                const char* clientVersion, const char* clientBuildInfo);
  bool leaveRoom();
  bool leaveRoomImpl(const char* fn, bool sync);
  bool signalPassThrough(const char* text);

  // Signalling's room events.
  void onConnected();
  void onJoinRoomSuccess(const SocketRoomInfo& info);
  void onLeaveRoomSuccess();
  void onError(void* ctx, int errorType, const SocketErrorInfo* info);
  void onMediaMuted(const SocketMuteNotice* notice);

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
  // Report "disConnectToGrs" and close the server-selection session.
  void closeGrs();
  // Forgets what a room or a reconnection left: token, room key, reconnecting flag, pending
  // selection.
  void clearRoomLeftovers();
  void ClearRoomName() { values_.ClearRoomName(); }
  void StopReconnecting() { reconnecting_ = false; }
  // The process ends: a join under way ends at once (its token request is ended as a leave ends
  // it), unreported.
  void StopAtExit();
  // The engine ends: the join worker with it.
  void Stop() { joinWorker_.Stop(); }

 private:
  friend class EngineTestAccess;  // tests only; defined beside them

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
  // A join that failed after joinRoom returned: the connection is closed and the client is
  // back in client_leaved. False when no join was in progress (it had ended already).
  bool abortJoin(const char* fn);

  EngineMedia& media_;
  EngineStatistics& statistics_;
  RoomValues values_;                      // owns its lock
  std::string m_strGrsUrl;                 // host thread only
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
  NetPerfModule m_netPerf;  // server selection; owns its locks
  // An old signalling session still closing: the socket's own leave bound (2 s) plus a close
  // handshake on a slow machine. Host thread (tests shorten it).
  int socketBusyWaitMs_ = 8000;
  // The process is ending: a join under way neither connects nor reports its failure.
  std::atomic<bool> exiting_{false};  // atomic
  // The join worker is inside the token request.
  std::atomic<bool> tokenRequest_{false};  // atomic
  // Last: its thread uses the members above until it is joined.
  JoinWorker joinWorker_;
};

}  // namespace qvrtc

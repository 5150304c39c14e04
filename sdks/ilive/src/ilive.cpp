// libiLiveSDK: a simulated live-room service. Log-in, rooms, pushes and members live in this
// process; every result and event runs on the SDK's own thread, after the call returned, with
// no lock of the SDK held. Camera frames are synthetic (16x16 I420) and counted by the root
// views that render them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ilive/ilive_sdk.h"
#include "ilive/ilive_testing.h"

// A size of 0 is raised to 1 because malloc(0) may return null, which a caller could not tell from
// a failed allocation.
void* iliveMalloc(size_t size) { return std::malloc(size ? size : 1); }
void iliveFree(void* p) { std::free(p); }
size_t iliveStrLen(const char* s) { return s ? std::strlen(s) : 0; }
void iliveMemCpy(void* dst, const void* src, size_t size) {
  // memcpy with a null pointer is undefined even for size 0, so an empty copy is skipped
  // altogether.
  if (size) std::memcpy(dst, src, size);
}

namespace {

using Clock = std::chrono::steady_clock;
// About 15 ticks a second (1000 / 66).
constexpr auto kFramePeriod = std::chrono::milliseconds(66);

// The SDK thread: tasks in time order, and the frame tick while frames flow.
class EventLoop {
 public:
  using Task = std::function<void()>;
  // The thread starts inside this initialiser and uses the mutex, queue and flags at once. That
  // works because thread_ is declared last, so the other members are already constructed; keep it
  // last.
  EventLoop() : thread_([this] { Run(); }) {}
  ~EventLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock so that Run cannot miss it between testing its wait condition and going
      // to sleep. A task already running is finished before join returns; tasks still queued are
      // dropped.
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(Task task, int delayMs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The key is the due time, and a multimap keeps equal keys in insertion order, so tasks with
      // one delay run in the order they were posted. A shorter delay can overtake: posted at 0 ms
      // with delay 10 is due at 10, posted at 5 ms with delay 0 is due at 5 and runs first.
      queue_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(task));
    }
    wake_.notify_all();
  }
  void SetFrameSource(std::function<void()> tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = std::move(tick);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops only waiting tasks. One that Run has already taken out carries on, so follow with
    // Drain when its effects matter.
    queue_.clear();
  }
  bool Drain(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for an empty queue and no running task or tick, so tasks posted during the wait are
    // waited for as well. From inside a callback it can only time out, because running_ stays true
    // until that callback returns.
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return queue_.empty() && !running_; });
  }

 private:
  // Each pass does one thing: run the earliest due task, else run a due frame tick, else sleep.
  // Due tasks go first, so a backlog of results delays frames rather than the reverse. The lock is
  // held except while a task or tick runs and while waiting.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point nextFrame = Clock::now() + kFramePeriod;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      if (!queue_.empty() && queue_.begin()->first <= now) {
        Task task = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // Marks work in progress for Drain, since the queue may already look empty. The lock is
        // then released so that the task can call Post or take other locks without deadlock.
        running_ = true;
        lock.unlock();
        task();
        lock.lock();
        running_ = false;
        if (queue_.empty()) idle_.notify_all();
        continue;
      }
      if (now >= nextFrame) {
        // Counted from now and not from the missed time, so late ticks are not made up: with a
        // tick due at 132 ms but reached at 200 ms, the next is at 266 ms.
        nextFrame = now + kFramePeriod;
        // Copied under the lock, so SetFrameSource may replace tick_ while the copy runs.
        std::function<void()> tick = tick_;
        running_ = true;
        lock.unlock();
        if (tick) tick();
        lock.lock();
        running_ = false;
        if (queue_.empty()) idle_.notify_all();
        continue;
      }
      Clock::time_point until = nextFrame;
      if (!queue_.empty()) until = std::min(until, queue_.begin()->first);
      wake_.wait_until(lock, until, [this, until] {
        // Wakes early only for a task due before the planned time. The comparison must be strict:
        // the task that set until would satisfy "<=" at once, and the loop would spin until it was
        // due.
        return stop_ || (!queue_.empty() && queue_.begin()->first < until);
      });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::multimap<Clock::time_point, Task> queue_;
  std::function<void()> tick_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// count is the number of failures still to hand out. In a local Failure it doubles as a flag:
// non-zero means an error has already been chosen.
struct Failure {
  int code = 0;
  std::string desc;
  int count = 0;
};

// Guards the two counters below, which all root views share. A view's own mutex_ guards its window
// and identifiers, and doRender takes the two one after the other, never nested.
std::mutex g_renderMutex;
std::map<std::string, uint64_t> g_rendered;
int g_rootViews = 0;

class RootView final : public ilive::iLiveRootView {
 public:
  RootView() {
    std::lock_guard<std::mutex> lock(g_renderMutex);
    ++g_rootViews;
  }
  bool init(uintptr_t window) override {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    return true;
  }
  void uninit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = 0;
    // The identifiers go along with the window, so after another init nothing is drawn until
    // setUserIds is called again.
    ids_.clear();
  }
  void destroy() override {
    {
      std::lock_guard<std::mutex> lock(g_renderMutex);
      --g_rootViews;
    }
    // Must stay the last statement, since no member may be touched after it.
    delete this;
  }
  int getRenderKind() override { return 1; }
  bool doRender(const ilive::LiveVideoFrame* frame) override {
    if (!frame) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Frames that are refused here are not counted, so g_rendered holds only what a view with a
      // window accepted.
      if (!window_ || !ids_.count(frame->identifier)) return false;
    }
    std::lock_guard<std::mutex> lock(g_renderMutex);
    ++g_rendered[frame->identifier];
    return true;
  }
  bool setUserIds(const ilive::String* ids, int count, const ilive::RenderLayout*, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.clear();
    for (int i = 0; ids && i < count; ++i) ids_.insert(ids[i].c_str());
    return true;
  }

 private:
  // Private, so a view can live only on the heap and end only through destroy, which keeps
  // g_rootViews correct.
  ~RootView() override = default;
  std::mutex mutex_;
  uintptr_t window_ = 0;
  std::set<std::string> ids_;
};

class Sdk final : public ilive::iLive {
 public:
  Sdk() {
    ResetState();
    // The loop's thread is already running here, but its ticks do nothing until this source is
    // set, which happens after the state is filled in.
    loop_.SetFrameSource([this] { FrameTick(); });
  }

  // Restores the test defaults. The registered callbacks, the last room's listeners and roomId_
  // are left as they are, so listeners need not be registered again.
  void ResetState() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
    delayMs_ = 10;
    devices_[0] = {{"cam-0", "Synthetic Camera"}};
    devices_[1] = {{"mic-0", "Synthetic Microphone"}};
    devices_[2] = {{"spk-0", "Synthetic Speaker"}};
    listResult_[0] = listResult_[1] = listResult_[2] = 0;
    open_[0] = open_[1] = open_[2] = false;
    opened_[0].clear(), opened_[1].clear(), opened_[2].clear();
    calls_.clear();
    members_.clear();
    initialised_ = loggedIn_ = inRoom_ = false;
    user_.clear();
    nextChannel_ = 1000;
    pushes_.clear();
  }

  // --- the interface ---
  const char* getVersion() override { return "1.9.6.stand-in"; }
  int init(int appId, int accountType, bool, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("init " + std::to_string(appId) + " " + std::to_string(accountType));
    Failure f;
    // The code is returned at once and initialised_ keeps its value, so a failed first init still
    // leaves log-in refused. The failure's description is not used here.
    if (TakeFailure(ilive_testing::Op::Init, f)) return f.code;
    initialised_ = true;
    return 0;
  }
  void release(ilive::SuccessCallback suc, ilive::ErrorCallback, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("release");
    // These flags drop during the call itself, whereas logout changes its flags only when its
    // result is delivered.
    initialised_ = loggedIn_ = inRoom_ = false;
    open_[0] = open_[1] = open_[2] = false;
    user_.clear();
    if (suc) Later([suc, data] { suc(data); });
  }
  void setChannelMode(int mode, const ilive::String&) override {
    Set("setChannelMode " + std::to_string(mode));
  }
  void setForceOfflineListener(ilive::ForceOfflineCallback cb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    forceOffline_ = cb;
  }
  void setMessageCallBack(ilive::MessageCallback cb, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = cb, messageData_ = data;
  }
  void setConnCallBack(ilive::NoArgCallback, ilive::ErrorCallback, void*) override {}
  void setLocalVideoCallBack(ilive::VideoCallback cb, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    localVideo_ = cb, localVideoData_ = data;
  }
  void setRemoteVideoCallBack(ilive::VideoCallback cb, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteVideo_ = cb, remoteVideoData_ = data;
  }
  void setDeviceOperationCallback(ilive::NoArgCallback, void*) override {}
  void setDeviceDetectCallback(ilive::NoArgCallback, void*) override {}
  void setRenderMode(int mode) override { Set("setRenderMode " + std::to_string(mode)); }
  void login(const char* userId, const char* sig, ilive::SuccessCallback suc,
             ilive::ErrorCallback err, void* data, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied because the task below runs after this call has returned, when the caller's userId
    // may be gone.
    std::string id = userId ? userId : "";
    Record("login " + id);
    Failure f;
    if (!initialised_)
      f = {6013, "not initialised", 1};
    else if (!sig || !*sig)
      f = {70001, "signature is empty", 1};
    // State errors are tested first, and the short circuit then leaves a prepared failure unspent.
    // With one Login failure prepared, a log-in before init reports 6013, and the first valid
    // log-in afterwards reports the prepared code.
    if (f.count || TakeFailure(ilive_testing::Op::Login, f)) {
      // f is captured by value so that the description passed to err stays alive through the
      // callback.
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    Later([this, suc, data, id] {
      {
        // The state changes just before the callback, so suc can enter a room straight away. The
        // inner scope releases mutex_ first: it is not recursive, and an SDK call from suc would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        loggedIn_ = true;
        user_ = id;
      }
      suc(data);
    });
  }
  void logout(ilive::SuccessCallback suc, ilive::ErrorCallback err, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("logout");
    Failure f;
    if (TakeFailure(ilive_testing::Op::Logout, f)) {
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    Later([this, suc, data] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        loggedIn_ = inRoom_ = false;
      }
      suc(data);
    });
  }
  void createRoom(const ilive::RoomOption& option, ilive::SuccessCallback suc,
                  ilive::ErrorCallback err, void* data) override {
    Enter("createRoom", ilive_testing::Op::CreateRoom, option, suc, err, data);
  }
  void joinRoom(const ilive::RoomOption& option, ilive::SuccessCallback suc,
                ilive::ErrorCallback err, void* data) override {
    Enter("joinRoom", ilive_testing::Op::JoinRoom, option, suc, err, data);
  }
  void quitRoom(ilive::SuccessCallback suc, ilive::ErrorCallback err, void* data, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("quitRoom");
    Failure f;
    if (!inRoom_) f = {8001, "not in a room", 1};
    if (f.count || TakeFailure(ilive_testing::Op::QuitRoom, f)) {
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    Later([this, suc, data] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        inRoom_ = false;
        members_.clear();
        // Leaving ends the room's pushes too, so stopping one of them afterwards reports 8002.
        pushes_.clear();
      }
      suc(data);
    });
  }
  void startPushStream(const ilive::PushStreamOption&, ilive::PushSuccessCallback suc,
                       ilive::ErrorCallback err, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("startPushStream");
    Failure f;
    if (!inRoom_) f = {8001, "not in a room", 1};
    if (f.count || TakeFailure(ilive_testing::Op::StartPush, f)) {
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    // The id is taken and registered during the call, not when the result arrives. The first push
    // after a reset gets 1000 and the next 1001; a start that fails uses up no number.
    uint64_t channel = nextChannel_++;
    pushes_.insert(channel);
    // The room number is copied now, under the lock, so the result names the room the push was
    // started in. For room 1234 the URL ends in 1234.
    Later([suc, data, channel, room = roomId_] {
      ilive::PushStreamRsp rsp;
      rsp.urls.push_back("rtmp://live.invalid/" + std::to_string(room));
      rsp.channelId = channel;
      suc(rsp, data);
    });
  }
  void stopPushStream(uint64_t channelId, uint32_t, ilive::SuccessCallback suc,
                      ilive::ErrorCallback err, void* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("stopPushStream " + std::to_string(channelId));
    Failure f;
    // erase returns how many entries it removed, so 0 means an id that was never given out or is
    // already stopped.
    if (!pushes_.erase(channelId)) f = {8002, "no such push", 1};
    if (f.count || TakeFailure(ilive_testing::Op::StopPush, f)) {
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    Later([suc, data] { suc(data); });
  }
  void setVideoQuality(int level) override { Set("setVideoQuality " + std::to_string(level)); }
  void setAudioQuality(int level) override { Set("setAudioQuality " + std::to_string(level)); }
  int getCameraList(ilive::DeviceList& out) override { return List(0, out); }
  int getMicList(ilive::DeviceList& out) override { return List(1, out); }
  int getPlayerList(ilive::DeviceList& out) override { return List(2, out); }
  void openCamera(const ilive::String& id) override { Open(0, id.c_str()); }
  void closeCamera() override { Close(0); }
  void openMic(const ilive::String& id) override { Open(1, id.c_str()); }
  void closeMic() override { Close(1); }
  void openPlayer(const ilive::String& id) override { Open(2, id.c_str()); }
  void setPlayerVolume(uint32_t volume) override {
    Set("setPlayerVolume " + std::to_string(volume));
  }
  void closePlayer() override { Close(2); }
  bool getCurCameraState() override { return IsOpen(0); }
  bool getCurMicState() override { return IsOpen(1); }
  bool getCurPlayerState() override { return IsOpen(2); }

  // --- test control ---
  void Fail(ilive_testing::Op op, int code, const std::string& desc, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what was prepared for this operation and does not add to it: a count of 3 followed
    // by a count of 1 leaves one failure.
    failures_[op] = {code, desc, count};
  }
  void SetDelay(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
  }
  void SetDevices(int kind, const ilive::DeviceList& list, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // kind indexes fixed arrays of three, so it must be 0, 1 or 2 here and in the other calls that
    // take one.
    devices_[kind] = list;
    listResult_[kind] = result;
  }
  bool DeviceOpen(int kind) { return IsOpen(kind); }
  std::string Opened(int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_[kind];
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void AddMember(const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      members_.insert(id);
    }
    // Called outside the scope above because RaiseMember locks the same non-recursive mutex.
    // members_ is a set, so adding an id twice still gives one stream of frames, though the event
    // is raised again.
    RaiseMember(ilive::kEndpointHasCameraVideo, {id});
  }
  void RemoveMember(const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      members_.erase(id);
    }
    RaiseMember(ilive::kEndpointNoCameraVideo, {id});
  }
  void RaiseMember(int event, std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listener and data are captured as a pair when the event is raised, so a change made before
    // delivery does not affect it. Until a room has been entered the listener is null and the
    // event is dropped.
    Later([cb = memberCb_, data = roomData_, event, ids] {
      if (cb) cb(event, ids, data);
    });
  }
  void RaiseMessage(const ilive::Message& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    Later([cb = message_, data = messageData_, m] {
      if (cb) cb(m, data);
    });
  }
  void RaiseDisconnect(int code, const std::string& desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The room is left at once and the listener is told later, so by the time it runs,
    // startPushStream already fails and a new room can be entered.
    inRoom_ = false;
    members_.clear();
    pushes_.clear();
    Later([cb = disconnectCb_, data = roomData_, code, desc] {
      if (cb) cb(code, desc.c_str(), data);
    });
  }
  void RaiseForceOffline() {
    std::lock_guard<std::mutex> lock(mutex_);
    loggedIn_ = false;
    Later([cb = forceOffline_] {
      if (cb) cb();
    });
  }
  void RaiseFrame(bool local, const std::string& id, uint32_t srcType) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike the other raised events, this looks up the video callback at delivery time. It also
    // works outside a room, because Deliver does not test inRoom_.
    Later([this, local, id, srcType] { Deliver(local, id, srcType); });
  }
  // Neither this nor ClearQueue takes mutex_. Holding it while draining would block the very task
  // being waited for, as most tasks lock it themselves.
  bool Drain(int timeoutMs) { return loop_.Drain(timeoutMs); }
  void ClearQueue() { loop_.Clear(); }

 private:
  // Under mutex_.
  void Record(const std::string& call) { calls_.push_back(call); }
  void Set(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record(call);
  }
  // Called with mutex_ held, which makes the lock order mutex_ first and the loop's own second.
  // The loop runs tasks with its lock released, so the reverse order does not arise.
  void Later(std::function<void()> task) { loop_.Post(std::move(task), delayMs_); }
  bool TakeFailure(ilive_testing::Op op, Failure& out) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.count <= 0) return false;
    out = it->second;
    // The entry goes with its last use: a count of 2 makes two calls fail, and the third finds
    // nothing and proceeds.
    if (--it->second.count == 0) failures_.erase(it);
    return true;
  }

  // Shared by createRoom and joinRoom, which differ only in the recorded name and in which
  // prepared failure applies. No room list is kept, so joining does not require that the room was
  // created.
  void Enter(const char* name, ilive_testing::Op op, const ilive::RoomOption& option,
             ilive::SuccessCallback suc, ilive::ErrorCallback err, void* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record(std::string(name) + " " + std::to_string(option.roomId) + " " + option.role.c_str());
    Failure f;
    if (!loggedIn_)
      f = {8003, "not logged in", 1};
    else if (inRoom_)
      f = {1003, "already in a room", 1};
    if (f.count || TakeFailure(op, f)) {
      Later([err, f, data] { err(f.code, f.desc.c_str(), data); });
      return;
    }
    // The option is captured by value, including its texts, because the caller's object may be
    // gone when this runs. Listeners are installed before suc, so they are ready for events raised
    // from inside it.
    Later([this, suc, data, option] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        inRoom_ = true;
        roomId_ = option.roomId;
        memberCb_ = option.memberStatusListener;
        disconnectCb_ = option.roomDisconnectListener;
        roomData_ = option.data;
      }
      suc(data);
    });
  }

  int List(int kind, ilive::DeviceList& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listResult_[kind] != 0) return listResult_[kind];
    out = devices_[kind];
    return 0;
  }
  void Open(int kind, const std::string& id) {
    static const char* kNames[] = {"openCamera ", "openMic ", "openPlayer "};
    std::lock_guard<std::mutex> lock(mutex_);
    Record(kNames[kind] + id);
    open_[kind] = true;
    // The id is stored as given, without a check against devices_. Close leaves it in place, so
    // Opened still names the last device used.
    opened_[kind] = id;
  }
  void Close(int kind) {
    static const char* kNames[] = {"closeCamera", "closeMic", "closePlayer"};
    std::lock_guard<std::mutex> lock(mutex_);
    Record(kNames[kind]);
    open_[kind] = false;
  }
  bool IsOpen(int kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_[kind];
  }

  // SDK thread: the frames of this tick (own camera when open in a room, each member's).
  void FrameTick() {
    // Left empty when there is no own frame to send, which is what the test before the first
    // Deliver relies on.
    std::string own;
    std::vector<std::string> remote;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inRoom_) return;
      if (open_[0]) own = user_;
      // Works on a copy because Deliver takes mutex_ itself and the video callback may call back
      // into the SDK. A member removed after this point can still get one last frame in this tick.
      remote.assign(members_.begin(), members_.end());
    }
    if (!own.empty()) Deliver(true, own, 1);
    for (const std::string& id : remote) Deliver(false, id, 1);
  }
  void Deliver(bool local, const std::string& id, uint32_t srcType) {
    ilive::VideoCallback cb;
    void* data;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Callback and data are read under one lock so that they belong to the same registration,
      // then used after it is released.
      cb = local ? localVideo_ : remoteVideo_;
      data = local ? localVideoData_ : remoteVideoData_;
    }
    if (!cb) return;
    // I420 needs 256 luma bytes and two chroma planes of 64, 384 in all. Being static, the buffer
    // outlives the callback, but the frame struct is on the stack and its pointer is valid only
    // during the call.
    static uint8_t pixels[16 * 16 * 3 / 2] = {};
    ilive::LiveVideoFrame frame;
    frame.identifier = id;
    frame.width = 16, frame.height = 16;
    frame.srcType = srcType;
    frame.data = pixels;
    frame.dataSize = sizeof(pixels);
    cb(&frame, data);
  }

  std::mutex mutex_;
  std::map<ilive_testing::Op, Failure> failures_;
  int delayMs_ = 10;
  ilive::DeviceList devices_[3];
  int listResult_[3] = {};
  bool open_[3] = {};
  std::string opened_[3];
  std::vector<std::string> calls_;
  std::set<std::string> members_;
  bool initialised_ = false, loggedIn_ = false, inRoom_ = false;
  std::string user_;
  uint32_t roomId_ = 0;
  uint64_t nextChannel_ = 1000;
  std::set<uint64_t> pushes_;
  ilive::ForceOfflineCallback forceOffline_ = nullptr;
  ilive::MessageCallback message_ = nullptr;
  void* messageData_ = nullptr;
  ilive::VideoCallback localVideo_ = nullptr, remoteVideo_ = nullptr;
  void* localVideoData_ = nullptr;
  void* remoteVideoData_ = nullptr;
  ilive::MemStatusCallback memberCb_ = nullptr;
  ilive::RoomDisconnectCallback disconnectCb_ = nullptr;
  void* roomData_ = nullptr;
  // Last: its thread ends before the state above goes.
  EventLoop loop_;
};

Sdk& TheSdk() {
  // Built on the first call, which also starts the SDK thread; C++ guarantees that concurrent
  // first calls construct it once.
  static Sdk sdk;
  return sdk;
}

}  // namespace

ilive::iLive* GetILive() { return &TheSdk(); }
// The caller owns the view and must end it with destroy.
ilive::iLiveRootView* iLiveCreateRootView() { return new RootView(); }

namespace ilive_testing {

void Reset() {
  // The order matters: drop what is waiting, let a running task finish, then reset. Otherwise a
  // log-in result in progress could set loggedIn_ again after the reset. Call it from outside the
  // SDK thread, where Drain can succeed.
  TheSdk().ClearQueue();
  TheSdk().Drain(5000);
  TheSdk().ResetState();
  std::lock_guard<std::mutex> lock(g_renderMutex);
  // Only the frame counts are cleared. g_rootViews stays, because views still held by callers will
  // lower it when they are destroyed.
  g_rendered.clear();
}
void Fail(Op op, int code, const std::string& desc, int count) {
  TheSdk().Fail(op, code, desc, count);
}
void SetResultDelay(int ms) { TheSdk().SetDelay(ms); }
void SetDevices(int kind, const ilive::DeviceList& devices, int listResult) {
  TheSdk().SetDevices(kind, devices, listResult);
}
bool DeviceOpen(int kind) { return TheSdk().DeviceOpen(kind); }
std::string OpenedDevice(int kind) { return TheSdk().Opened(kind); }
std::vector<std::string> Calls() { return TheSdk().Calls(); }
void AddRemoteMember(const std::string& id) { TheSdk().AddMember(id); }
void RemoveRemoteMember(const std::string& id) { TheSdk().RemoveMember(id); }
void RaiseMemberEvent(int event, const std::vector<std::string>& ids) {
  TheSdk().RaiseMember(event, ids);
}
void RaiseMessage(const ilive::Message& message) { TheSdk().RaiseMessage(message); }
void RaiseRoomDisconnect(int code, const std::string& desc) {
  TheSdk().RaiseDisconnect(code, desc);
}
void RaiseForceOffline() { TheSdk().RaiseForceOffline(); }
void RaiseFrame(bool local, const std::string& identifier, uint32_t srcType) {
  TheSdk().RaiseFrame(local, identifier, srcType);
}
uint64_t RenderedFrames(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(g_renderMutex);
  // find is used instead of operator[] so that asking about an unknown identifier gives 0 without
  // adding an entry.
  auto it = g_rendered.find(identifier);
  return it == g_rendered.end() ? 0 : it->second;
}
int LiveRootViews() {
  std::lock_guard<std::mutex> lock(g_renderMutex);
  return g_rootViews;
}
bool Drain(int timeoutMs) { return TheSdk().Drain(timeoutMs); }

}  // namespace ilive_testing

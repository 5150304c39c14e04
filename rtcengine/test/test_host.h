/*
 * Records what an engine reports to its host, so that a test can wait for it and inspect it. Each
 * event callback of TestHost turns its arguments into a HostEvent and appends it to one list under
 * a mutex, waking the threads blocked in WaitFor or WaitCount. Its public observer member keeps
 * frame counts, the last captured frames and received packets under a separate mutex; nothing
 * signals their arrival, so a test has to poll them. Getters return copies, which stay valid while
 * callbacks go on arriving.
 */
#pragma once
// A host of the engine for tests: records every event; every reserved or never-called slot
// aborts, so a call into a wrong slot fails the test.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvrtc/IRtcEngine.h"

namespace qvrtc_test {

// Being noreturn lets the bool overrides that call it end without a return statement. The name
// goes to stderr, which is unbuffered, because abort need not flush streams.
[[noreturn]] inline void WrongSlot(const char* name) {
  std::fprintf(stderr, "engine called the wrong slot: %s\n", name);
  std::abort();
}

// One record type serves every event, and fields an event does not fill stay zero or empty. The
// defaulted constructor arguments allow short forms such as {"onRemoteLeaved", 0, uid}, where the
// 0 only skips the code.
struct HostEvent {
  HostEvent() = default;
  HostEvent(std::string n, int c = 0, unsigned u = 0, std::string t = {})
      : name(std::move(n)), code(c), uid(u), text(std::move(t)) {}
  std::string name;
  int code = 0;
  unsigned uid = 0;
  std::string text;
  // Filled by onJoinRoom only: the uids of the users passed with the join.
  std::vector<unsigned> users;
  QVRTC::MediaMuteInfo mute{};
  QVRTC::RtcStats stats{};
};

// A packet as the host received it.
struct HostPacket {
  bool video = false;
  QVRTC::RtcPacketHeader header{};
  // Only the pointer is kept, while the header is copied. The bytes belong to the caller, so read
  // them later only if that buffer is known to be still alive.
  const uint8_t* data = nullptr;
  int length = 0;
  unsigned uid = 0;
  int32_t last = 0;
};

class TestObserver final : public QVRTC::IPacketObserver {
 public:
  bool onReserved0(int32_t, int32_t, int32_t) override { WrongSlot("observer onReserved0"); }
  bool onReserved1(int32_t, int32_t) override { WrongSlot("observer onReserved1"); }
  bool onLocalCaptureAudioFrame(const QVRTC::RtcFrameInfo* f, int length) override {
    return KeepFrame(f, length, &lastAudio_, &lastAudioLength_, &audioFrames_);
  }
  bool onLocalCaptureVideoFrame(const QVRTC::RtcFrameInfo* f, int length) override {
    return KeepFrame(f, length, &lastVideo_, &lastVideoLength_, &videoFrames_);
  }
  bool onRemoteRenderAudioFrame(int32_t, int32_t) override {
    WrongSlot("onRemoteRenderAudioFrame");
  }
  bool onRemoteRenderVideoFrame(int32_t, int32_t) override {
    WrongSlot("onRemoteRenderVideoFrame");
  }
  bool onRemoteRecvAudioFrame(const QVRTC::RtcPacketHeader* h, const uint8_t* data, int length,
                              unsigned uid, int32_t last) override {
    return Keep(false, h, data, length, uid, last, &remoteAudio_);
  }
  bool onRemoteRecvVideoFrame(const QVRTC::RtcPacketHeader* h, const uint8_t* data, int length,
                              unsigned uid, int32_t last) override {
    return Keep(true, h, data, length, uid, last, &remoteVideo_);
  }
  bool onReserved8(int32_t) override { WrongSlot("observer onReserved8"); }
  bool onReserved9(int32_t) override { WrongSlot("observer onReserved9"); }
  bool onReserved10(int32_t) override { WrongSlot("observer onReserved10"); }
  bool onReserved11(int32_t) override { WrongSlot("observer onReserved11"); }

  // 0 captured audio, 1 captured video, 2 received audio, 3 received video.
  int Frames(int which) {
    // Any number other than 0, 1 or 2 gives the received video count.
    std::lock_guard<std::mutex> g(m_);
    return which == 0   ? audioFrames_
           : which == 1 ? videoFrames_
           : which == 2 ? remoteAudio_
                        : remoteVideo_;
  }
  // The last captured frame of a kind and its length.
  QVRTC::RtcFrameInfo LastFrame(bool video, int* length = nullptr) {
    // Frame and length are read under one lock, so they belong to the same callback. Before the
    // first frame of that kind both are zero.
    std::lock_guard<std::mutex> g(m_);
    if (length) *length = video ? lastVideoLength_ : lastAudioLength_;
    return video ? lastVideo_ : lastAudio_;
  }
  // Received packets in order of arrival (the first kMaxPackets).
  std::vector<HostPacket> Packets() {
    std::lock_guard<std::mutex> g(m_);
    return packets_;
  }
  void ClearPackets() {
    // The counts behind Frames are not reset, so after a clear they still include the removed
    // packets.
    std::lock_guard<std::mutex> g(m_);
    packets_.clear();
  }

 private:
  // Bounds the memory of a long run. Packets beyond this are counted but not stored, so the
  // received counts can exceed the size of Packets().
  static constexpr size_t kMaxPackets = 20000;
  std::mutex m_;
  int audioFrames_ = 0, videoFrames_ = 0, remoteAudio_ = 0, remoteVideo_ = 0;
  QVRTC::RtcFrameInfo lastAudio_{}, lastVideo_{};
  int lastAudioLength_ = 0, lastVideoLength_ = 0;
  std::vector<HostPacket> packets_;
  // Shared by captured audio and video: the caller passes the addresses of the members for its
  // kind, and they are read and written only under the lock taken here.
  bool KeepFrame(const QVRTC::RtcFrameInfo* f, int length, QVRTC::RtcFrameInfo* last,
                 int* lastLength, int* n) {
    std::lock_guard<std::mutex> g(m_);
    *last = *f;
    *lastLength = length;
    ++*n;
    return true;
  }
  bool Keep(bool video, const QVRTC::RtcPacketHeader* h, const uint8_t* data, int length,
            unsigned uid, int32_t last, int* n) {
    std::lock_guard<std::mutex> g(m_);
    // Counted before the size check, so a packet that is no longer stored still shows in Frames.
    ++*n;
    if (packets_.size() < kMaxPackets) packets_.push_back({video, *h, data, length, uid, last});
    return true;
  }
};

class TestHost final : public QVRTC::IRtcEngineEventHandler {
 public:
  TestObserver observer;

  // Event handler.
  void onJoinRoom(const char* roomName, unsigned uid, int elapsedMs,
                  const QVRTC::RtcRemoteUser* users, int count) override {
    // A null room name is recorded as an empty text, since a std::string must not be built from
    // null.
    HostEvent e{"onJoinRoom", elapsedMs, uid, roomName ? roomName : ""};
    for (int i = 0; i < count; ++i) e.users.push_back(users[i].uid);
    Add(e);
  }
  void onLeaveRoom() override { Add({"onLeaveRoom"}); }
  void onNeedReJoinRoom(const std::string& note) override { Add({"onNeedReJoinRoom", 0, 0, note}); }
  void onRemoteJoined(QVRTC::RtcRemoteUser user) override {
    // The reserved words must arrive as zero; anything else counts as a wrong call and aborts like
    // a wrong slot.
    if (user.reserved[0] || user.reserved[1] || user.reserved[2] || user.reserved[3])
      WrongSlot("onRemoteJoined words");
    Add({"onRemoteJoined", 0, user.uid});
  }
  void onRemoteLeaved(unsigned uid) override { Add({"onRemoteLeaved", 0, uid}); }
  void onExpiredUidDeleted(unsigned uid) override { Add({"onExpiredUidDeleted", 0, uid}); }
  void onPublished() override { Add({"onPublished"}); }
  void onSubscribed(unsigned uid) override { Add({"onSubscribed", 0, uid}); }
  void onUnPublished() override { Add({"onUnPublished"}); }
  void onUnSubscribed(unsigned uid) override { Add({"onUnSubscribed", 0, uid}); }
  void onReserved10(int32_t) override { WrongSlot("onReserved10"); }
  void onReserved11(int32_t) override { WrongSlot("onReserved11"); }
  void onAudioDeviceInserted() override { Add({"onAudioDeviceInserted"}); }
  void onAudioDeviceRemoved() override { Add({"onAudioDeviceRemoved"}); }
  void onVideoDeviceInserted() override { Add({"onVideoDeviceInserted"}); }
  void onVideoDeviceRemoved() override { Add({"onVideoDeviceRemoved"}); }
  void onReserved16(int32_t, int32_t, int32_t) override { WrongSlot("onReserved16"); }
  void onReserved17(int32_t, int32_t, int32_t) override { WrongSlot("onReserved17"); }
  void onReserved18(int32_t, int32_t, int32_t) override { WrongSlot("onReserved18"); }
  void onReserved19(int32_t, int32_t, int32_t) override { WrongSlot("onReserved19"); }
  void onReserved20(int32_t, int32_t) override { WrongSlot("onReserved20"); }
  void onReserved21(int32_t, int32_t) override { WrongSlot("onReserved21"); }
  void onReserved22(int32_t, int32_t) override { WrongSlot("onReserved22"); }
  void onReserved23(int32_t, int32_t) override { WrongSlot("onReserved23"); }
  void onError(int code, const char* text) override { Add({"onError", code, 0, text ? text : ""}); }
  void onRtcStats(const QVRTC::RtcStats* stats) override {
    HostEvent e{"onRtcStats"};
    // The struct is copied, so the record does not depend on the caller's memory after the
    // callback returns.
    e.stats = *stats;
    Add(e);
  }
  void onReserved26(int32_t, int32_t) override { WrongSlot("onReserved26"); }
  void onMediaMuted(const QVRTC::MediaMuteInfo* info) override {
    HostEvent e{"onMediaMuted"};
    e.mute = *info;
    Add(e);
  }

  // Waits until an event of that name (and matching `pred`) has arrived; returns it.
  bool WaitFor(const std::string& name, HostEvent* out = nullptr, int timeoutMs = 30000,
               std::function<bool(const HostEvent&)> pred = nullptr) {
    std::unique_lock<std::mutex> l(m_);
    // Starts at the oldest recorded event, so one that arrived before the call also matches, and a
    // repeated call finds the same event again. Each wake-up goes on from this index instead of
    // rescanning, which works only while the list grows: do not call Clear during a wait.
    size_t seen = 0;
    // The predicate runs with m_ held, so `pred` must not call Events, CountOf or other methods
    // here that lock it. On a timeout the result is false and `out` is left untouched.
    bool found = cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (; seen < events_.size(); ++seen) {
        if (events_[seen].name == name && (!pred || pred(events_[seen]))) {
          if (out) *out = events_[seen];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `count` events of that name have arrived.
  bool WaitCount(const std::string& name, int count, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      // Counted afresh at each wake-up over all events since the last Clear, including those from
      // before the call. With two recorded and a count of 3, one more arrival ends the wait.
      int n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  // Call it before the action under test, so that later waits and counts do not match older
  // events.
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }
  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  int CountOf(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }

 private:
  // Guards events_ and pairs with cv_. The observer has its own mutex, so the order between an
  // event and a packet is not recorded.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HostEvent> events_;

  // Appending at the end keeps the order of arrival and the indexes WaitFor has already passed.
  void Add(const HostEvent& e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
    // Wakes all waiters, since each may be waiting for a different name or count.
    cv_.notify_all();
  }
};

}  // namespace qvrtc_test

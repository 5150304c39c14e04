/*
 * Turns calls on a channel into lines of text that a test can compare. The overrides hand their
 * name, result and arguments to one private template, which builds the line, probes the watched
 * mutex, stores the line and then runs the optional thrower. The list, the thrower and what Init
 * stores share one internal mutex, so calls may arrive on one thread while the test reads copies
 * on another. That mutex is not recursive, so no step may enter the template while holding it.
 */
#pragma once
// Tests: a channel that records every operation it receives as "Name[:arg...]" (booleans as 0
// or 1). With a mutex to watch, each call made while that mutex is held gets " [locked]".
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "channels/audio_channel.h"

class RecordingChannel : public AudioChannel {
 public:
  RecordingChannel() = default;
  // The mutex is borrowed, so it must outlive this channel. Without one, no call gets the suffix.
  explicit RecordingChannel(std::mutex* watch) : watch_(watch) {}

  // Returns a copy, so the caller can compare it while other threads go on recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // From now on every operation, once recorded, runs `thrower` (null: none).
  void ThrowAfterEachCall(std::function<void()> thrower) {
    std::lock_guard<std::mutex> lock(mutex_);
    thrower_ = std::move(thrower);
  }
  // The parameters and windows the last Init gave.
  ChannelParams Params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  NativeWindow Classroom() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return classroomWindow_;
  }

  int Init(MainWindowHandle main, NativeWindow classroom, ChannelParams params) override {
    {
      // The base Init runs under the lock because Params and Classroom read its results under the
      // same one. The block ends before Record, which locks mutex_ again and would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      AudioChannel::Init(main, classroom, params);
    }
    // Only two of the parameters are recorded: room "r2" and user 21 give "Init:r2:21".
    return Record("Init", 0, params.roomId, params.userId);
  }
  int Unit() override { return Record("Unit", 0); }
  int JoinChannel(const std::string& room, uint32_t uid, int role, int duration) override {
    return Record("JoinChannel", 0, room, uid, role, duration);
  }
  int LeaveChannel(int reason) override { return Record("LeaveChannel", 0, reason); }
  int OnMuteVideo(bool mute, uint32_t uid) override { return Record("OnMuteVideo", 0, mute, uid); }
  int OnMuteAudio(bool mute, uint32_t uid) override { return Record("OnMuteAudio", 0, mute, uid); }
  void Reserved1(uint32_t v) override { Record("Reserved1", 0, v); }
  int SetRemoteVideo(NativeWindow w, uint32_t uid) override {
    return Record("SetRemoteVideo", 0, w, uid);
  }
  void CloseMediaDevice() override { Record("CloseMediaDevice", 0); }
  void OnUpdateDevice(const std::string& json) override { Record("OnUpdateDevice", 0, json); }
  void OnSwitchDevice(int type, const std::string& id) override {
    Record("OnSwitchDevice", 0, type, id);
  }
  void SetChannelProfile(int p) override { Record("SetChannelProfile", 0, p); }
  void SetClientRole(int r) override { Record("SetClientRole", 0, r); }
  bool StartAudioMixing(const std::string& f, bool loopback, bool replace, int cycle) override {
    // The false both fixes the template's result type as bool and is what the caller gets.
    return Record("StartAudioMixing", false, f, loopback, replace, cycle);
  }
  bool StopAudioMixing() override { return Record("StopAudioMixing", false); }
  bool PauseAudioMixing() override { return Record("PauseAudioMixing", false); }
  bool ResumeAudioMixing() override { return Record("ResumeAudioMixing", false); }
  void OnFaceValue(int level) override { Record("OnFaceValue", 0, level); }
  void Reserved2(uint32_t v) override { Record("Reserved2", 0, v); }
  void OnTencentRoomCreate(const std::string& room) override {
    Record("OnTencentRoomCreate", 0, room);
  }
  // The middle argument is left out of the record. The id is written as a signed number, so -1
  // stays "-1".
  int OnLocalNotify(uint32_t m, uintptr_t, intptr_t id) override {
    return Record("OnLocalNotify", 0, m, static_cast<long long>(id));
  }
  void LogOut() override { Record("LogOut", 0); }
  void PushTencentStream() override { Record("PushTencentStream", 0); }
  void onUserLeaveRoom(const std::string& json) override { Record("onUserLeaveRoom", 0, json); }
  void OnAgoraJoinChannleSuc() override { Record("OnAgoraJoinChannleSuc", 0); }
  void OnJoinRoomTimeout() override { Record("OnJoinRoomTimeout", 0); }
  void OnLocalVideoTimeout() override { Record("OnLocalVideoTimeout", 0); }
  void OnLocalAudioTimeout() override { Record("OnLocalAudioTimeout", 0); }
  void OnRemoteVideoTimeout() override { Record("OnRemoteVideoTimeout", 0); }
  void OnRemoteAudioTimeout() override { Record("OnRemoteAudioTimeout", 0); }
  int InitInstance() override { return Record("InitInstance", 0); }
  void StartRecordingVantor(int ms) override { Record("StartRecordingVantor", 0, ms); }
  void StopRecordingVantor() override { Record("StopRecordingVantor", 0); }
  void StartCaptureVantor(NativeWindow w) override { Record("StartCaptureVantor", 0, w); }
  void StopCaptureVantor() override { Record("StopCaptureVantor", 0); }
  void StartPlaybackVantor(std::string file) override { Record("StartPlaybackVantor", 0, file); }
  void StopPlaybackVantor() override { Record("StopPlaybackVantor", 0); }
  void EnableLastmileTest() override { Record("EnableLastmileTest", 0); }
  void DisableLastmileTest() override { Record("DisableLastmileTest", 0); }

 private:
  static std::string Text(const std::string& s) { return s; }
  // Without this overload a C string would pick the template below, and std::to_string does not
  // take one.
  static std::string Text(const char* s) { return s; }
  static std::string Text(bool b) { return b ? "1" : "0"; }
  template <typename T>
  static std::string Text(T v) {
    return std::to_string(v);
  }
  // Asked from another thread: a mutex held by the caller cannot be tried from its own thread.
  bool WatchedHeld() const {
    if (!watch_) return false;
    std::mutex* m = watch_;
    // The async policy forces a new thread; a deferred task would run inside get() on the calling
    // thread. Waiting for the result also ensures that the probe has released the mutex again.
    return !std::async(std::launch::async, [m] {
              if (!m->try_lock()) return false;
              m->unlock();
              return true;
            }).get();
  }
  template <typename R, typename... A>
  R Record(const char* name, R result, const A&... args) {
    // The fold below appends the arguments from left to right: "r2", 21, 2 and 30 after
    // "JoinChannel" give "JoinChannel:r2:21:2:30".
    std::string call = name;
    ((call += ":" + Text(args)), ...);
    if (WatchedHeld()) call += " [locked]";
    std::function<void()> thrower;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      // Copied so that it can run after the lock is released; a thrower may then call Calls() or
      // throw without blocking later calls.
      thrower = thrower_;
    }
    // An exception from here replaces the result, but the call is already in the list.
    if (thrower) thrower();
    return result;
  }
  std::mutex* watch_ = nullptr;
  std::function<void()> thrower_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The bare interface, for the base bodies.
class BareChannel : public AudioChannel {
 public:
  // Only these four operations are overridden here; a call to another one, Init included, runs the
  // inherited body.
  int LeaveChannel(int) override { return 0; }
  int OnMuteVideo(bool, uint32_t) override { return 0; }
  int OnMuteAudio(bool, uint32_t) override { return 0; }
  int SetRemoteVideo(NativeWindow, uint32_t) override { return 0; }
};

#pragma once
// Tests: a channel that records the operations it receives, by name.
#include <mutex>
#include <string>
#include <vector>

#include "channels/audio_channel.h"

class RecordingChannel : public AudioChannel {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int LeaveChannel(int reason) override { return Record("LeaveChannel:" + std::to_string(reason), 0); }
  int OnMuteVideo(bool, uint32_t) override { return Record("OnMuteVideo", 0); }
  int OnMuteAudio(bool, uint32_t) override { return Record("OnMuteAudio", 0); }
  int SetRemoteVideo(NativeWindow, uint32_t) override { return Record("SetRemoteVideo", 0); }
  int Unit() override { return Record("Unit", 0); }
  void CloseMediaDevice() override { Record("CloseMediaDevice", 0); }
  int OnLocalNotify(uint32_t m, uintptr_t, intptr_t id) override {
    return Record("OnLocalNotify:" + std::to_string(m) + ":" + std::to_string(id), 0);
  }
  void LogOut() override { Record("LogOut", 0); }
  void OnAgoraJoinChannleSuc() override { Record("OnAgoraJoinChannleSuc", 0); }
  void OnJoinRoomTimeout() override { Record("OnJoinRoomTimeout", 0); }
  void OnLocalVideoTimeout() override { Record("OnLocalVideoTimeout", 0); }
  void OnLocalAudioTimeout() override { Record("OnLocalAudioTimeout", 0); }
  void OnRemoteVideoTimeout() override { Record("OnRemoteVideoTimeout", 0); }
  void OnRemoteAudioTimeout() override { Record("OnRemoteAudioTimeout", 0); }

 private:
  int Record(const std::string& call, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return result;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The bare interface, for the base bodies.
class BareChannel : public AudioChannel {
 public:
  int LeaveChannel(int) override { return 0; }
  int OnMuteVideo(bool, uint32_t) override { return 0; }
  int OnMuteAudio(bool, uint32_t) override { return 0; }
  int SetRemoteVideo(NativeWindow, uint32_t) override { return 0; }
};

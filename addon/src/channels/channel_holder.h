#pragma once
// The channel holder: one channel object per type for the life of the process (1 Agora,
// 2 Tencent, 4 own RTC), the current one, and the channel mutex that guards the choice.
// Callers run on the JavaScript thread (and the Tencent room waiter). The mutex is not
// recursive: never call SetChannelType while holding it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio_channel.h"

constexpr int kChannelAgora = 1;
constexpr int kChannelTencent = 2;
constexpr int kChannelQvRtc = 4;

// "agora", "tencent1", "qvrtc"; "" for any other type.
std::string ChannelTypeName(int type);

// Makes the channel object of one type; each concrete channel registers its maker.
using ChannelMaker = std::function<std::shared_ptr<AudioChannel>()>;

class AudioChannelHolder {
 public:
  static AudioChannelHolder& Instance();

  // The factory: the maker for a type (1, 2 or 4). A type without a maker yields no channel.
  void SetChannelMaker(int type, ChannelMaker maker);

  void SetChannelType(int type);
  // The current channel (a new reference) and type, read under the mutex.
  std::shared_ptr<AudioChannel> Current() const;
  int CurrentType() const;
  // LogOut: the type becomes `type`, the current channel stays.
  void SetCurrentTypeOnly(int type);
  // The kept instance of a type, without making it; empty when never made.
  std::shared_ptr<AudioChannel> KeptInstance(int type) const;
  std::mutex& ChannelMutex() const { return mutex_; }

  // Calls fn(channel) with the current channel while holding the channel mutex; false when
  // there is no current channel.
  template <typename Fn>
  bool WithCurrentLocked(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return false;
    fn(*current_);
    return true;
  }
  // The same without holding the mutex during the call (the reference keeps the object).
  template <typename Fn>
  bool WithCurrentUnlocked(Fn&& fn) {
    std::shared_ptr<AudioChannel> channel = Current();
    if (!channel) return false;
    fn(*channel);
    return true;
  }

  // Process exit, once the threads that use the channels have stopped: the current reference,
  // then the Agora, Tencent and own-RTC objects are released, each outside the mutex, in that
  // order. No channel is made afterwards, until Reopen.
  void ReleaseAll();

  // A new owner of the addon after the old one's ReleaseAll: channels are made again.
  void Reopen();

  // Tests: drop every instance and maker.
  void ResetForTesting();

 private:
  AudioChannelHolder();
  // Under the mutex.
  std::shared_ptr<AudioChannel> CreateAudioChannel(int type);

  mutable std::mutex mutex_;
  std::shared_ptr<AudioChannel> current_;  // guarded by mutex_
  int currentType_ = 0;                    // guarded by mutex_
  std::shared_ptr<AudioChannel> agora_;    // guarded by mutex_
  std::shared_ptr<AudioChannel> tencent_;  // guarded by mutex_
  std::shared_ptr<AudioChannel> qvrtc_;    // guarded by mutex_
  ChannelMaker makers_[5];                 // guarded by mutex_
  bool released_ = false;                  // guarded by mutex_
};

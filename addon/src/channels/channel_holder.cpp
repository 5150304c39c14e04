#include "channel_holder.h"

std::string ChannelTypeName(int type) {
  switch (type) {
    case kChannelAgora:
      return "agora";
    case kChannelTencent:
      return "tencent1";
    case kChannelQvRtc:
      return "qvrtc";
    default:
      return "";
  }
}

AudioChannelHolder& AudioChannelHolder::Instance() {
  // Never freed; its channels are released by ReleaseAll when the owner ends, not earlier.
  static AudioChannelHolder* holder = new AudioChannelHolder();
  return *holder;
}

AudioChannelHolder::AudioChannelHolder() {
  // The concrete channels register here as they are built:
  //   makers_[kChannelAgora]   = AudioChannelAgora
  //   makers_[kChannelTencent] = AudioChannelTencent
  //   makers_[kChannelQvRtc]   = AudioChannelQvRtc
}

void AudioChannelHolder::SetChannelMaker(int type, ChannelMaker maker) {
  if (type != kChannelAgora && type != kChannelTencent && type != kChannelQvRtc) return;
  std::lock_guard<std::mutex> lock(mutex_);
  makers_[type] = std::move(maker);
}

std::shared_ptr<AudioChannel> AudioChannelHolder::CreateAudioChannel(int type) {
  std::shared_ptr<AudioChannel>* kept = nullptr;
  switch (type) {
    case kChannelAgora:
      kept = &agora_;
      break;
    case kChannelTencent:
      kept = &tencent_;
      break;
    case kChannelQvRtc:
      kept = &qvrtc_;
      break;
    default:
      return nullptr;
  }
  if (!*kept && makers_[type] && !released_) *kept = makers_[type]();
  return *kept;
}

void AudioChannelHolder::SetChannelType(int type) {
  std::shared_ptr<AudioChannel> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentType_ = type;
    previous = std::move(current_);
    current_ = CreateAudioChannel(type);
  }
  // `previous` is only a reference: the kept instance lives on.
}

std::shared_ptr<AudioChannel> AudioChannelHolder::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

int AudioChannelHolder::CurrentType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentType_;
}

void AudioChannelHolder::SetCurrentTypeOnly(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  currentType_ = type;
}

std::shared_ptr<AudioChannel> AudioChannelHolder::KeptInstance(int type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (type) {
    case kChannelAgora:
      return agora_;
    case kChannelTencent:
      return tencent_;
    case kChannelQvRtc:
      return qvrtc_;
    default:
      return nullptr;
  }
}

void AudioChannelHolder::ReleaseAll() {
  std::shared_ptr<AudioChannel> channels[4];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    channels[0] = std::move(current_);
    channels[1] = std::move(agora_);
    channels[2] = std::move(tencent_);
    channels[3] = std::move(qvrtc_);
    currentType_ = 0;
  }
  // A channel's destructor may take the mutex (through the device code): none is held here.
  for (auto& channel : channels) channel.reset();
}

void AudioChannelHolder::Reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = false;
}

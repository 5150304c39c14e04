#pragma once
// Speakers and microphones of the machine through PulseAudio: lists, volume and mute, the
// playback test (a WAV file played over and over on a sink) and the recording test (the level of
// a source, reported every interval), and a watcher of devices coming and going.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agora_sdk {

struct MachineDevice {
  std::string name;  // the description people read
  std::string id;    // PulseAudio's own name of the sink or source
};

// Sinks (playback) or sources other than monitors (recording), in the server's order, and the
// server's default of that kind. False when no sound server answers.
bool ListPulseDevices(bool sinks, std::vector<MachineDevice>& out, std::string* defaultId);
// Volume 0-255 (PulseAudio's 100 % is 255; a boosted device reads above 255) and mute.
bool GetPulseVolume(bool sink, const std::string& id, int* volume, bool* mute);
bool SetPulseVolume(bool sink, const std::string& id, int volume);
bool SetPulseMute(bool sink, const std::string& id, bool mute);

// A 16-bit PCM WAV file in memory.
struct WavSound {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};
bool LoadWav(const std::string& path, WavSound& out);

// One background worker that runs until Stop(): Stop() returns within about 50 ms.
class Worker {
 public:
  ~Worker() { Stop(); }
  bool Running() const { return running_.load(); }
  void Stop();

 protected:
  void Launch(std::function<void()> body);
  bool Stopping() const { return stop_.load(); }
  // Sleeps up to `ms`; false when stopping.
  bool Pause(int ms);

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Plays a sound on a sink (empty: the server's default) until stopped. `simulated`: a listed
// test device, nothing is played.
class PlaybackTest : public Worker {
 public:
  void Start(const std::string& sinkId, WavSound sound, bool simulated);
};

// Reads a source (empty: default) and reports its peak level 0-255 every interval. `simulated`:
// a listed test device whose level comes from `simulatedLevel`.
class RecordingTest : public Worker {
 public:
  void Start(const std::string& sourceId, int intervalMs, bool simulated,
             std::function<int()> simulatedLevel, std::function<void(int level)> report);
};

// Calls `changed`(id, device type 0 playback / 1 recording, state 1 active / 8 unplugged)
// whenever a sink or source is added or removed, from its own thread.
class PulseWatcher : public Worker {
 public:
  void Start(std::function<void(const std::string& id, int type, int state)> changed);
};

}  // namespace agora_sdk

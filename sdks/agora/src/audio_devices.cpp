/*
 * Talks to PulseAudio in two ways. Volume, mute and list calls block their caller for one short
 * query and answer with a bool, while the two device tests and the watcher run on a Worker thread
 * of their own with a main loop or stream private to it. A Worker body has to poll Stopping() or
 * Pause(), because Stop() raises the flag, wakes a sleeper and then joins. LoadWav supplies the
 * samples the playback test loops over, and test levels and device changes leave through callbacks
 * made on the worker's thread.
 */
#include "audio_devices.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/device_lists.h"

namespace agora_sdk {
namespace {

using Clock = std::chrono::steady_clock;
// How long a query waits for a sound server that is there but slow (a busy machine); one that is
// not there at all fails at once.
constexpr auto kPulseTimeout = std::chrono::seconds(5);

// One connection to the sound server for the length of a query, on a private main loop.
class PulseSession {
 public:
  // Drives the connection by hand until the context is ready, has failed or the deadline passes.
  // Failure shows only as ready_ staying false, so a caller has to check Ready() before it uses
  // Context(). NOAUTOSPAWN keeps a mere query from starting a sound server.
  PulseSession() {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "agora_rtc_sdk");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    const auto deadline = Clock::now() + kPulseTimeout;
    while (Clock::now() < deadline) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(st) || !Iterate()) return;
    }
  }
  // The context goes before the loop because it was built on that loop's API table. Either may be
  // null after a constructor that gave up early.
  ~PulseSession() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  bool Ready() const { return ready_; }
  pa_context* Context() { return ctx_; }
  // Runs the loop until `op` ends (or the time-out passes); false when it did not finish.
  bool Wait(pa_operation* op) {
    // PulseAudio returns a null operation when a request could not even be sent, which counts as a
    // failure here.
    if (!op) return false;
    const auto deadline = Clock::now() + kPulseTimeout;
    bool done = false;
    while (Clock::now() < deadline) {
      // An operation leaves RUNNING as either DONE or CANCELLED, for example when the connection
      // drops, and only DONE counts as finished.
      if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
        done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        break;
      }
      if (!Iterate()) break;
    }
    // Wait consumes the caller's reference on the way out, finished or not, so `op` must not be
    // used or released again afterwards.
    pa_operation_unref(op);
    return done;
  }

 private:
  // One turn of the loop. The 50000 is in microseconds, so a silent server holds the poll for 50
  // ms at most and the callers get to look at their deadlines again.
  bool Iterate() {
    return pa_mainloop_prepare(loop_, 50000) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
           pa_mainloop_dispatch(loop_) >= 0;
  }
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

// Linear against PA_VOLUME_NORM (65536) and not clamped at the top: 32768 gives 127.5, rounded to
// 128, and a boosted 98304 gives 383.
int ToScale(pa_volume_t v) {
  return static_cast<int>(std::lround(double(v) * 255.0 / double(PA_VOLUME_NORM)));
}
// The inverse, clamped first, so this path cannot boost a device above 100 %. 128 becomes 32897,
// which ToScale turns back into 128.
pa_volume_t FromScale(int v) {
  v = std::clamp(v, 0, 255);
  return static_cast<pa_volume_t>(std::lround(double(v) * double(PA_VOLUME_NORM) / 255.0));
}

// `found` tells a real answer from a query that ended without delivering a record, as it does for
// an unknown device name.
struct VolumeReply {
  bool found = false;
  pa_cvolume volume{};
  bool mute = false;
};

// One body serves sinks and sources because both info structs have `volume` and `mute`. PulseAudio
// calls it once per record and once more with `eol` set (negative on error), when there is no
// record to read.
template <class Info>
void KeepVolume(pa_context*, const Info* i, int eol, void* u) {
  auto* r = static_cast<VolumeReply*>(u);
  if (eol || !i) return;
  r->found = true;
  r->volume = i->volume;
  r->mute = i->mute != 0;
}

// Needs a session that is Ready(). A finished operation is not enough, since asking for a name the
// server does not know also finishes, so `found` has to be set as well.
bool ReadVolume(PulseSession& s, bool sink, const std::string& id, VolumeReply& r) {
  pa_operation* op =
      sink ? pa_context_get_sink_info_by_name(s.Context(), id.c_str(), KeepVolume<pa_sink_info>, &r)
           : pa_context_get_source_info_by_name(s.Context(), id.c_str(), KeepVolume<pa_source_info>,
                                                &r);
  return s.Wait(op) && r.found;
}

void OnDone(pa_context*, int success, void* u) { *static_cast<int*>(u) = success; }

}  // namespace

// `out` and `defaultId` are written only after the server has answered, so a failed call leaves
// the caller's values as they were.
bool ListPulseDevices(bool sinks, std::vector<MachineDevice>& out, std::string* defaultId) {
  platform::SoundDevices found = platform::ListSoundDevices(
      "agora_rtc_sdk", std::chrono::duration_cast<std::chrono::milliseconds>(kPulseTimeout));
  if (!found.Ok()) return false;
  out.clear();
  // The loop refers to the chosen list inside `found` and moves its strings out; the default ids
  // are separate members and are still intact below.
  for (auto& d : sinks ? found.sinks : found.sources)
    out.push_back({std::move(d.name), std::move(d.id)});
  if (defaultId) *defaultId = sinks ? found.defaultSink : found.defaultSource;
  return true;
}

// Either pointer may be null when that value is not wanted. The channels are averaged, so a left
// channel at 65536 with a silent right one reads as 32768, hence 128.
bool GetPulseVolume(bool sink, const std::string& id, int* volume, bool* mute) {
  PulseSession s;
  if (!s.Ready()) return false;
  VolumeReply r;
  if (!ReadVolume(s, sink, id, r)) return false;
  if (volume) *volume = ToScale(pa_cvolume_avg(&r.volume));
  if (mute) *mute = r.mute;
  return true;
}

// Reads before writing because the new volume must have as many channels as the device. All
// channels get the same value, so a left/right balance is levelled out.
bool SetPulseVolume(bool sink, const std::string& id, int volume) {
  PulseSession s;
  if (!s.Ready()) return false;
  VolumeReply r;  // keeps the device's channel count
  if (!ReadVolume(s, sink, id, r)) return false;
  pa_cvolume v;
  pa_cvolume_set(&v, r.volume.channels ? r.volume.channels : 2, FromScale(volume));
  int ok = 0;
  pa_operation* op =
      sink ? pa_context_set_sink_volume_by_name(s.Context(), id.c_str(), &v, OnDone, &ok)
           : pa_context_set_source_volume_by_name(s.Context(), id.c_str(), &v, OnDone, &ok);
  // The operation ending only means the server replied; `ok` holds whether it accepted the change.
  return s.Wait(op) && ok;
}

// Mute is one flag for the whole device, so unlike the volume it needs no read of the channel
// count first.
bool SetPulseMute(bool sink, const std::string& id, bool mute) {
  PulseSession s;
  if (!s.Ready()) return false;
  int ok = 0;
  pa_operation* op =
      sink ? pa_context_set_sink_mute_by_name(s.Context(), id.c_str(), mute, OnDone, &ok)
           : pa_context_set_source_mute_by_name(s.Context(), id.c_str(), mute, OnDone, &ok);
  return s.Wait(op) && ok;
}

// Reads the whole file and walks its chunks, skipping unknown ones. The format chunk has to come
// before the data chunk, otherwise the data is passed over and the result is false. A false result
// may still have changed the rate and channel count in `out`.
bool LoadWav(const std::string& path, WavSound& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
  // Copied with memcpy because a chunk can start at an address not aligned for the type. Neither
  // reader checks its range, so the caller must know the bytes are there.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, data.data() + at, 2);
    return v;
  };
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) ||
      std::memcmp(data.data() + 8, "WAVE", 4))
    return false;
  bool haveFormat = false;
  // `at` is the offset of a chunk's 8-byte header. It starts at 12, behind RIFF, the file size and
  // WAVE, and the walk ends once no full header fits.
  for (size_t at = 12; at + 8 <= data.size();) {
    uint32_t size = u32(at + 4);
    size_t body = at + 8;
    // A chunk that claims more than the file holds is cut to what is left: with 1000 bytes and the
    // body at 44, a claimed 5000 becomes 956.
    if (size > data.size() - body) size = static_cast<uint32_t>(data.size() - body);
    if (!std::memcmp(data.data() + at, "fmt ", 4) && size >= 16) {
      if (u16(body) != 1 || u16(body + 14) != 16) return false;  // 16-bit PCM only
      out.channels = u16(body + 2);
      out.rate = static_cast<int>(u32(body + 4));
      haveFormat = out.channels >= 1 && out.channels <= 8 && out.rate >= 8000 && out.rate <= 192000;
    } else if (!std::memcmp(data.data() + at, "data", 4) && haveFormat) {
      // Halving drops an odd last byte, so 101 bytes give 50 samples and the copy stays inside the
      // buffer.
      out.samples.resize(size / 2);
      std::memcpy(out.samples.data(), data.data() + body, out.samples.size() * 2);
      // A data chunk without a single sample counts as failure; the playback loop needs something
      // to advance through.
      return !out.samples.empty();
    }
    // RIFF pads chunks to an even length without counting the pad: a chunk at 12 with size 5 has
    // its body at 20 and the next header at 26.
    at = body + size + (size & 1);
  }
  return false;
}

// Ends an earlier run first, because assigning over a joinable std::thread terminates the process.
// running_ is set before the thread exists, so Running() does not read false just after a start.
void Worker::Launch(std::function<void()> body) {
  Stop();
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    running_ = false;
  });
}

// May be called again or without a run. It blocks until the body returns, so it must not be called
// from the body or from a callback the body makes.
void Worker::Stop() {
  {
    // Setting the flag under the mutex closes the gap in Pause between testing the flag and going
    // to sleep, where the notification would otherwise be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

bool Worker::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

// The sound is moved into the thread's closure, so the caller need not keep it. A simulated
// device, a missing server and a failed stream all end up idling until Stop(), which keeps
// Running() true for the length of the test.
void PlaybackTest::Start(const std::string& sinkId, WavSound sound, bool simulated) {
  Launch([this, sinkId, sound = std::move(sound), simulated] {
    if (simulated) {
      while (Pause(1000)) {
      }
      return;
    }
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(sound.rate),
                        static_cast<uint8_t>(sound.channels)};
    // A short buffer: a stop is heard at once.
    const uint32_t chunkBytes = static_cast<uint32_t>(sound.rate / 50) * sound.channels * 2;
    // The value -1 leaves a field to the server. Only the target length is set, to four chunks of
    // 20 ms: 48000 Hz stereo gives 960 * 2 * 2 = 3840 bytes a chunk and 15360 bytes, or 80 ms,
    // queued.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = chunkBytes * 4;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "agora_rtc_sdk", PA_STREAM_PLAYBACK,
                                 sinkId.empty() ? nullptr : sinkId.c_str(), "playback device test",
                                 &spec, nullptr, &attr, &err);
    if (!s) {
      // No sound server: the test runs silently until stopped, as a device that plays nothing.
      while (Pause(1000)) {
      }
      return;
    }
    const size_t chunk = chunkBytes / 2;
    size_t at = 0;
    while (!Stopping()) {
      // `at` and `n` count samples over all channels. The last piece of the file is shorter than a
      // chunk, then the position wraps to the start.
      size_t n = std::min(chunk, sound.samples.size() - at);
      if (pa_simple_write(s, sound.samples.data() + at, n * 2, &err) < 0) break;
      at += n;
      if (at >= sound.samples.size()) at = 0;
    }
    // Flushing throws away what is still queued; draining would play it out and delay the stop.
    pa_simple_flush(s, &err);
    pa_simple_free(s);
    while (!Stopping() && Pause(1000)) {
    }
  });
}

namespace {
// What the record stream's callback keeps: the loudest sample since the last report.
struct Meter {
  pa_stream* stream = nullptr;
  int peak = 0;
  size_t samples = 0;  // since the last report
  bool failed = false;
};

// Runs inside the main loop's dispatch on the test's thread, so Meter needs no lock. It empties
// the stream at each call.
void OnRecordData(pa_stream* st, size_t, void* u) {
  auto* m = static_cast<Meter*>(u);
  const void* data;
  size_t bytes;
  while (pa_stream_readable_size(st) > 0) {
    if (pa_stream_peek(st, &data, &bytes) < 0) {
      m->failed = true;
      return;
    }
    if (bytes == 0) break;
    // A null pointer with a length is a hole in the recording: it is dropped below but not
    // counted, so it does not pass for silence.
    if (data) {
      const auto* v = static_cast<const int16_t*>(data);
      m->samples += bytes / 2;
      // The magnitude of -32768 is 32768, one above the top of the scale, so it is held at 32767.
      for (size_t i = 0; i < bytes / 2; ++i)
        m->peak = std::max(m->peak, v[i] == INT16_MIN ? 32767 : std::abs(int(v[i])));
    }
    // Without the drop, the next peek would return the same fragment and the loop would not end.
    pa_stream_drop(st);
  }
}
}  // namespace

// Both callbacks run on the test's thread. Without a context, whether simulated or for lack of a
// server, the loop is paced by Pause instead of the main loop's poll.
void RecordingTest::Start(const std::string& sourceId, int intervalMs, bool simulated,
                          std::function<int()> simulatedLevel,
                          std::function<void(int level)> report) {
  if (intervalMs < 10) intervalMs = 10;
  Launch([this, sourceId, intervalMs, simulated, simulatedLevel = std::move(simulatedLevel),
          report = std::move(report)] {
    // The record stream runs on a main loop of this thread, polled in short steps, so a stop is
    // seen at once even while the source delivers nothing.
    pa_mainloop* loop = simulated ? nullptr : pa_mainloop_new();
    pa_context* ctx = loop ? pa_context_new(pa_mainloop_get_api(loop), "agora_rtc_sdk") : nullptr;
    Meter meter;
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    auto next = Clock::now() + std::chrono::milliseconds(intervalMs);
    // A source may deliver in blocks longer than the interval: between blocks the level of the
    // last audio holds, for at most three seconds.
    int level = 0;
    auto lastAudio = Clock::now();
    while (!Stopping()) {
      if (ctx) {
        // The stream can be made only once the context is ready, which takes several turns of this
        // loop; until then the reports carry level 0.
        if (!meter.stream && pa_context_get_state(ctx) == PA_CONTEXT_READY) {
          pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
          meter.stream = pa_stream_new(ctx, "recording device test", &spec, nullptr);
          if (meter.stream) {
            pa_stream_set_read_callback(meter.stream, OnRecordData, &meter);
            pa_buffer_attr attr;
            attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
            attr.fragsize = 16000 / 50 * 2;  // 20 ms
            pa_stream_connect_record(meter.stream, sourceId.empty() ? nullptr : sourceId.c_str(),
                                     &attr, PA_STREAM_ADJUST_LATENCY);
          }
        }
        if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
          // The sound server went away: the level reads as silence from now on.
          if (meter.stream) pa_stream_unref(meter.stream);
          meter.stream = nullptr;
          pa_context_unref(ctx);
          ctx = nullptr;
        }
      } else {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (wait.count() > 0 && !Pause(static_cast<int>(wait.count()))) break;
        meter.peak = simulated && simulatedLevel ? simulatedLevel() * 32767 / 255 : 0;
        // Marks the value as fresh, so the report below takes it at once instead of holding the
        // previous level.
        meter.samples = 1;
      }
      if (Clock::now() >= next) {
        if (meter.samples > 0) {
          // Scales the peak to 0-255 in whole numbers: 16384 gives 127 and 32767 gives 255.
          level = std::clamp(meter.peak * 255 / 32767, 0, 255);
          lastAudio = Clock::now();
        } else if (Clock::now() - lastAudio > std::chrono::seconds(3)) {
          level = 0;
        }
        report(level);
        meter.peak = 0;
        meter.samples = 0;
        next += std::chrono::milliseconds(intervalMs);
        // After a stall longer than an interval the schedule restarts from now, so missed reports
        // are not made up in a burst.
        if (next < Clock::now()) next = Clock::now() + std::chrono::milliseconds(intervalMs);
      }
    }
    if (meter.stream) {
      pa_stream_disconnect(meter.stream);
      pa_stream_unref(meter.stream);
    }
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  });
}

namespace {
// Keeps names by server index, because a removal event carries only the index and the device can
// no longer be asked for its name.
struct Watch {
  std::map<uint32_t, std::string> sinks, sources;
  std::function<void(const std::string&, int, int)> changed;
};

// Learns the name of a new sink or source and announces it.
void AnnounceNew(pa_context* c, Watch* w, bool sink, uint32_t idx) {
  pa_operation* op;
  if (sink)
    op = pa_context_get_sink_info_by_index(
        c, idx,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          if (eol || !i) return;
          auto* w = static_cast<Watch*>(u);
          w->sinks[i->index] = i->name;
          w->changed(i->name, 0, 1);
        },
        w);
  else
    op = pa_context_get_source_info_by_index(
        c, idx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
          auto* w = static_cast<Watch*>(u);
          w->sources[i->index] = i->name;
          w->changed(i->name, 1, 1);
        },
        w);
  // Only drops this reference. The query goes on and its callback fires in a later dispatch, so
  // the Watch must outlive the connection.
  if (op) pa_operation_unref(op);
}

void OnSubscription(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* u) {
  auto* w = static_cast<Watch*>(u);
  auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
  if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  auto& known = sink ? w->sinks : w->sources;
  if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
    AnnounceNew(c, w, sink, idx);
  } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    auto it = known.find(idx);
    // Monitor sources were not recorded, so their removal ends here without an announcement.
    if (it == known.end()) return;
    std::string id = it->second;
    known.erase(it);
    w->changed(id, sink ? 0 : 1, 8);
  }
}
}  // namespace

// The outer loop makes one connection per turn with an empty Watch. After a reconnect the devices
// are listed afresh, and what changed in between is not announced.
void PulseWatcher::Start(std::function<void(const std::string&, int, int)> changed) {
  Launch([this, changed = std::move(changed)] {
    while (!Stopping()) {
      pa_mainloop* loop = pa_mainloop_new();
      pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "agora_rtc_sdk watcher");
      Watch watch{{}, {}, changed};
      bool subscribed = false;
      if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!Stopping()) {
          pa_context_state_t st = pa_context_get_state(ctx);
          if (!PA_CONTEXT_IS_GOOD(st)) break;
          if (st == PA_CONTEXT_READY && !subscribed) {
            subscribed = true;
            // What exists now is known without being announced.
            pa_operation* op = pa_context_get_sink_info_list(
                ctx,
                [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                  if (!eol && i) static_cast<Watch*>(u)->sinks[i->index] = i->name;
                },
                &watch);
            if (op) pa_operation_unref(op);
            op = pa_context_get_source_info_list(
                ctx,
                [](pa_context*, const pa_source_info* i, int eol, void* u) {
                  if (!eol && i && i->monitor_of_sink == PA_INVALID_INDEX)
                    static_cast<Watch*>(u)->sources[i->index] = i->name;
                },
                &watch);
            if (op) pa_operation_unref(op);
            pa_context_set_subscribe_callback(ctx, OnSubscription, &watch);
            op = pa_context_subscribe(
                ctx,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr);
            if (op) pa_operation_unref(op);
          }
          if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 ||
              pa_mainloop_dispatch(loop) < 0)
            break;
        }
        // Cleared before disconnecting so that no further subscription event reaches the Watch.
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
      }
      if (ctx) pa_context_unref(ctx);
      // Dispatching the disconnect ends the info queries still open: their records are freed.
      pa_mainloop_free(loop);
      // Sound server gone or never there: look again a little later.
      if (!Pause(2000)) break;
    }
  });
}

}  // namespace agora_sdk

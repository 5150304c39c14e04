// Device modules of the WebRTC stand-in: PulseAudio's sources and sinks where a server runs
// (this test runs beside a private one), simulated devices otherwise; devices arriving and
// going while the module runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"
#include "quiet_observers.h"
#include "testing/event_recorder.h"
#include "testing/polling.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"

namespace {

namespace pct = peerconnection_testing;

using AudioList = bool (IWebrtcAudioDevice::*)(TWebrtc_DeviceInfo*, int, int*);

// The ids a list call gives, with the count it passed back.
std::vector<std::string> Ids(AudioList list, int capacity = 5) {
  std::vector<TWebrtc_DeviceInfo> e(capacity);
  int count = -1;
  EXPECT_TRUE((GetWebrtcAudio()->*list)(e.data(), capacity, &count));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(e[i].id);
  return out;
}

TEST(Devices, PulseAudioSourcesAndSinks) {
  pct::ForceSimulatedDevices(false);
  auto sources = Ids(&IWebrtcAudioDevice::ListRecordingDevices);
  auto sinks = Ids(&IWebrtcAudioDevice::ListPlayoutDevices);
  EXPECT_NE(std::find(sources.begin(), sources.end(), "tavrix_sine"), sources.end());
  EXPECT_NE(std::find(sinks.begin(), sinks.end(), "tavrix_null"), sinks.end());
  TWebrtc_DeviceInfo cur{};
  ASSERT_TRUE(GetWebrtcAudio()->CurrentRecordingDevice(&cur));
  EXPECT_STREQ(cur.id, "tavrix_sine");
  EXPECT_STREQ(cur.name, "Sine Microphone");
  EXPECT_TRUE(GetWebrtcAudio()->SelectPlayoutDevice("tavrix_null"));
  EXPECT_FALSE(GetWebrtcAudio()->SelectRecordingDevice("no-such-device"));
  // The caller's capacity bounds the entries filled.
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::ListPlayoutDevices, 1).size(), 1u);
  int count = -1;
  EXPECT_FALSE(GetWebrtcAudio()->ListRecordingDevices(nullptr, 4, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(GetWebrtcAudio()->RecordingDevices(nullptr, 4), 0);
}

// The interface's slots are where callers built apart look for them.
TEST(Devices, OperationsSitInTheirSlots) {
  auto slot = [](auto pmf) {
    // Itanium ABI: a virtual member pointer holds 1 + the slot's byte offset.
    std::ptrdiff_t raw;
    std::memcpy(&raw, &pmf, sizeof raw);
    return static_cast<int>((raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
  };
  EXPECT_EQ(slot(&IWebrtcAudioDevice::ListRecordingDevices), 1);
  EXPECT_EQ(slot(&IWebrtcAudioDevice::CurrentRecordingDevice), 2);
  EXPECT_EQ(slot(&IWebrtcAudioDevice::ListPlayoutDevices), 11);
  EXPECT_EQ(slot(&IWebrtcAudioDevice::CurrentPlayoutDevice), 12);
  EXPECT_EQ(slot(&IWebrtcVideoDevice::ListCameras), 1);
  EXPECT_EQ(slot(&IWebrtcVideoDevice::CurrentCamera), 3);
}

TEST(Devices, SimulatedWhenAskedAndCamerasAlwaysListed) {
  pct::ForceSimulatedDevices(true);
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::ListRecordingDevices), std::vector<std::string>{"sim-mic-0"});
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::ListPlayoutDevices),
            std::vector<std::string>{"sim-speaker-0"});
  TWebrtc_DeviceInfo cams[5] = {};
  int count = -1;
  EXPECT_TRUE(GetWebrtcVideo()->ListCameras(cams, 5, &count));
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(cams[0].name, "Simulated Camera");
  EXPECT_TRUE(GetWebrtcVideo()->SelectCamera("sim-camera-0"));
  pct::ForceSimulatedDevices(false);
}

// Manager events as texts: "64", "65", ...
class EventLog final : public CWebrtc_ManagerObserver {
 public:
  testsupport::EventRecorder events;
  bool onEvent(int code, void*) override {
    events.Add(std::to_string(code));
    return true;
  }
  bool onState(tFrontState*, int) override { return true; }
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }
  size_t Count(const std::string& code) {
    auto e = events.Events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), code));
  }
  // Waits until `code` has arrived `n` times.
  bool WaitCount(const std::string& code, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Count(code) >= n) return true;
      events.WaitFor(events.Size() + 1, std::chrono::milliseconds(20));
    }
    return Count(code) >= n;
  }
};

TEST(DeviceEvents, SoundServerAndVideoFolderChanges) {
  pct::Reset();
  pct::ForceSimulatedDevices(false);
  testsupport::TempDir nodes;
  pct::SetVideoDeviceFolder(nodes.path());
  EventLog log;
  CWebrtc_Manager* m = GetWebrtcManager();
  ASSERT_TRUE(m->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
  m->RegisterObserver(&log);
  ASSERT_TRUE(m->KernelCreate(0, 0));
  ASSERT_TRUE(log.WaitCount("33", 1));

  struct Case {
    const char* module;
  } cases[] = {{"module-null-sink sink_name=plug_sink"},
               {"module-sine-source source_name=plug_source"}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    ++n;
    {
      pulse_probe::Module loaded(c.module);
      ASSERT_FALSE(loaded.index.empty());
      EXPECT_TRUE(log.WaitCount("64", n));
    }
    EXPECT_TRUE(log.WaitCount("65", n));
  }
  testsupport::WriteFile(nodes / "notes", "");  // not a video node
  testsupport::WriteFile(nodes / "video3", "");
  EXPECT_TRUE(log.WaitCount("80", 1));
  ::unlink((nodes / "video3").c_str());
  EXPECT_TRUE(log.WaitCount("81", 1));
  // A sink's monitor source is no device of its own; the other file is no video node.
  EXPECT_EQ(log.Count("64"), 2u);
  EXPECT_EQ(log.Count("80"), 1u);

  // Once the module stopped, changes go unheard.
  ASSERT_TRUE(m->KernelDestroy());
  ASSERT_TRUE(log.WaitCount("49", 1));
  {
    pulse_probe::Module late("module-null-sink sink_name=late_sink");
    testsupport::WriteFile(nodes / "video4", "");
    EXPECT_FALSE(log.events.WaitFor(log.events.Size() + 1, std::chrono::milliseconds(300)));
  }
  m->ManagerUnInit();
  pct::SetVideoDeviceFolder("/dev");
}

// Counts captured pictures and sound blocks.
class CaptureCounter final : public QuietFrameObserver {
 public:
  std::atomic<int> video{0}, audio{0};
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame*, int) override { return ++audio, true; }
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame*, int) override { return ++video, true; }
};

// The pictures come at the camera's rate rather than in bursts cut down by the queue before the
// encoder, and the sound keeps coming while the publisher has no answer yet.
TEST(Capture, PicturesKeepTheirRateBesideASoundServerSource) {
  pct::Reset();
  pct::ForceSimulatedDevices(false);
  ASSERT_TRUE(GetWebrtcAudio()->SelectRecordingDevice("tavrix_sine"));
  EventLog log;
  CaptureCounter frames;
  CWebrtc_Manager* m = GetWebrtcManager();
  ASSERT_TRUE(m->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
  m->RegisterObserver(&log);
  m->SetFrameCallback(&frames);
  ASSERT_TRUE(m->KernelCreate(0, 0));
  ASSERT_TRUE(log.WaitCount("33", 1));
  TWebrtc_VideoSetting v{320, 240, 15, {}};
  m->SetVideoAttribute(&v, &v, 0);
  ASSERT_TRUE(m->StartPeerConnection(1, 1, 0, 0));
  ASSERT_TRUE(log.WaitCount("4113", 1)) << "the publisher did not start";
  // 45 pictures take 3 s at 15 fps; bursts cut to the queue kept about 10 in 6 s, too few to
  // reach 45 within the bound.
  const int before = frames.video;
  EXPECT_TRUE(testsupport::Eventually([&] { return frames.video - before >= 45; },
                                      std::chrono::seconds(12)))
      << frames.video - before << " pictures";
  // No answer has come, so the sender has taken nothing for seconds; the sound goes on.
  const int audioLater = frames.audio;
  EXPECT_TRUE(testsupport::Eventually([&] { return frames.audio > audioLater; }))
      << "the sound stopped";
  EXPECT_TRUE(m->StopPeerConnection(1));
  ASSERT_TRUE(log.WaitCount("4129", 1));
  ASSERT_TRUE(m->KernelDestroy());
  ASSERT_TRUE(log.WaitCount("49", 1));
  m->SetFrameCallback(nullptr);
  m->RegisterObserver(nullptr);
  m->ManagerUnInit();
  pct::Reset();
}

// A microphone whose sound never comes (a pipe source nobody writes) must not hold up the
// start: the publisher starts on its camera and its offer is made.
TEST(Capture, APublisherStartsWithoutWaitingForTheSoundServer) {
  FILE* p = popen(
      "pactl load-module module-pipe-source source_name=tavrix_silent "
      "file=\"$PULSE_RUNTIME_PATH/silent.fifo\" format=s16le rate=48000 channels=1",
      "r");
  ASSERT_NE(p, nullptr);
  int module = -1;
  if (fscanf(p, "%d", &module) != 1) module = -1;
  pclose(p);
  ASSERT_GE(module, 0) << "pipe source not loaded";
  pct::Reset();
  pct::ForceSimulatedDevices(false);
  ASSERT_TRUE(testsupport::Eventually(
      [] { return GetWebrtcAudio()->SelectRecordingDevice("tavrix_silent"); }));
  EventLog log;
  CWebrtc_Manager* m = GetWebrtcManager();
  ASSERT_TRUE(m->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
  m->RegisterObserver(&log);
  ASSERT_TRUE(m->KernelCreate(0, 0));
  ASSERT_TRUE(log.WaitCount("33", 1));
  TWebrtc_VideoSetting v{320, 240, 15, {}};
  m->SetVideoAttribute(&v, &v, 0);
  ASSERT_TRUE(m->StartPeerConnection(1, 1, 0, 0));
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Count("4113") + log.Count("4114") > 0; }));
  EXPECT_EQ(log.Count("4113"), 1u);
  EXPECT_EQ(log.Count("4114"), 0u);
  EXPECT_TRUE(m->CreateOffer(1));
  EXPECT_TRUE(log.WaitCount("97", 1)) << "no offer";
  EXPECT_TRUE(m->StopPeerConnection(1));
  ASSERT_TRUE(log.WaitCount("4129", 1));
  ASSERT_TRUE(m->KernelDestroy());
  ASSERT_TRUE(log.WaitCount("49", 1));
  m->RegisterObserver(nullptr);
  m->ManagerUnInit();
  pct::Reset();
  EXPECT_EQ(std::system(("pactl unload-module " + std::to_string(module)).c_str()), 0);
}

}  // namespace
